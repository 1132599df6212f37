// QelSecurity::SSLServiceProvider: the client proxy of the process-wide SSL settings.
#ifndef QELSECURITY_SSLSERVICEPROVIDER_H
#define QELSECURITY_SSLSERVICEPROVIDER_H

#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_InvalidValueException.h"
#include "QelSecurity_StringSeq.h"
#include "qel_stub.h"

// Turns each call on a global property into a request on the object's reference, and the reply
// into a value the caller owns. Both methods hand qel_stub::call the same kinds of parts: a table
// of the user exceptions the operation declares, a lambda that writes the arguments, and a reader
// for the result. No property is kept in this class, so a read asks the object again each time.
class QelSecurity_SSLServiceProvider : public virtual CORBA_Object {
    QEL_PROXY_COMMON(QelSecurity_SSLServiceProvider, "QelSecurity_SSLServiceProvider*",
                     "IDL:QelSecurity/SSLServiceProvider:1.0")

    // The previous value; the caller frees it.
    virtual char *setGlobalProperty(const char *name, const char *value) {
        // Pairs a repository id with the function that raises the matching C++ type. An exception
        // added to the IDL operation needs a row here too, or it falls under the unknown user
        // exception text below.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_InvalidPropertyException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_InvalidPropertyException>},
            {QelSecurity_InvalidValueException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_InvalidValueException>},
        };
        return qel_stub::call(
                   _reference(), "setGlobalProperty",
                   "QelSecurity::SSLServiceProvider::setGlobalProperty -- unknown user exception '%.100s'", kDeclared,
                   [&](OrvStream *s) {
                       // Name must go before value: the CORBA encoding carries no parameter names,
                       // so the receiver tells the two strings apart by position alone.
                       qel_stub::write_string(s, name);
                       qel_stub::write_string(s, value);
                   },
                   qel_stub::read_string)
            .release();
    }
    // A new sequence; the caller deletes it.
    virtual QelSecurity_StringSeq *getGlobalProperty(const char *name) {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_InvalidPropertyException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_InvalidPropertyException>},
        };
        return qel_stub::call(
                   _reference(), "getGlobalProperty",
                   "QelSecurity::SSLServiceProvider::getGlobalProperty -- unknown user exception '%.100s'", kDeclared,
                   [&](OrvStream *s) { qel_stub::write_string(s, name); }, qel_stub::read_new<QelSecurity_StringSeq>)
            .release();
    }
};

namespace QelSecurity {
typedef QelSecurity_SSLServiceProvider SSLServiceProvider;
typedef QelSecurity_SSLServiceProvider *SSLServiceProvider_ptr;
typedef orv::ProxyVar<QelSecurity_SSLServiceProvider, true> SSLServiceProvider_var;
}  // namespace QelSecurity

#endif  // QELSECURITY_SSLSERVICEPROVIDER_H
