// TNDCERT.LOG: the certificate store's log file in the working directory.
#ifndef TCLOG_H
#define TCLOG_H

#include <stdint.h>

// Opens the log on its first call only; later calls do nothing.
void tndcert_log_init();
// Creates or truncates TNDCERT.LOG, unbuffered, and switches logging on.
void tndcert_log_open();
// Writes text as plain text when logging is on.  Control bytes, other than
// a line feed that ends the text, are escaped as the server's log escapes
// them (OrvLog_escape: \n, \r, \xHH; a backslash doubled), so no caller
// text can start a line of its own.
void tndcert_log(const char *text);

// "<name> ret=<ret>,err=<err>\n"
void tndcert_log_result(const char *name, int ret, int32_t err);
// "<call>" then "<unit>:<line>:PKCS11_ERROR:0X<rv>\n"
void tndcert_log_pkcs11(const char *call, const char *unit, int line, unsigned long rv);
// "<call>" then "<unit>:<line>:BSAFE_ERROR:0X<status>\n"
void tndcert_log_toolkit(const char *call, const char *unit, int line, unsigned int status);
// "<call>" then "<unit>:<line>:SSLERROR:<code>\n"
void tndcert_log_codec(const char *call, const char *unit, int line, int code);
// "<message>" then " <unit>:<line>:<detail>\n"
void tndcert_log_message(const char *message, const char *unit, int line, int detail);
#endif  // TCLOG_H
