// The certificate store's error codes and their texts.
#ifndef TCERRORS_H
#define TCERRORS_H

#include <stdint.h>

struct tc_errorEntry {
    int32_t code;
    const char *text;
};

// 73 rows; the row with code 1000 ends the table.
extern const tc_errorEntry tc_errorTable[];

// The text of code; "Invalid error code" for a code the table lacks.
const char *tc_getErrMsg(int32_t code);

#endif  // TCERRORS_H
