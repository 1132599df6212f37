// HTTP date texts: the value of a Date, Last-Modified or Expires field read
// into a time instant, and the text of If-Modified-Since written from one.
// Only UTC instants: the offset written is 0 and the fraction empty.
#ifndef HTTPDATE_H
#define HTTPDATE_H

#include "XDT_TimeInstant.h"

// A new instant owned by the caller, or null when the text is no valid
// date.  Accepts the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT") and
// the RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"), whose two-digit year
// gets a century: below 69 is 20xx, else 19xx.  Seconds may be left out;
// the zone must be "UT", "GMT" or "Z".
XDT_TimeInstant *parseHttpDate(const char *text);

// A new ORB text owned by the caller ("6 Nov 1994 08:49:37 UT"), or null
// when the month is outside 1 to 12.
char *formatHttpDate(const XDT_TimeInstant &instant);

// Copies every field, the fraction included; nothing when either is null.
void copyTimeInstant(XDT_TimeInstant *destination, const XDT_TimeInstant *source);

#endif  // HTTPDATE_H
