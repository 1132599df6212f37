// Raising the property exceptions of the SSL components: a refused
// property name or a refused value, with its message.
#ifndef SSLREFUSE_H
#define SSLREFUSE_H

#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_InvalidValueException.h"

// Raises QelSecurity::InvalidPropertyException naming the property (null
// is named by the empty text).
[[noreturn]] inline void refuseProperty(const char *message, const char *name) {
    QelSecurity_InvalidPropertyException e;
    e.message = message;
    e.property = name ? name : "";
    throw e;
}

// Raises QelSecurity::InvalidValueException carrying the refused value
// (null as the empty text).
[[noreturn]] inline void refuseValue(const char *message, const char *value) {
    QelSecurity_InvalidValueException e;
    e.message = message;
    e.value = value ? value : "";
    throw e;
}

#endif
