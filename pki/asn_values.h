// Typed setters and getters of ASN.1 leaves: times, INTEGERs, BIT STRING,
// OCTET STRING and other strings, NULL, BMPString; calendar conversions.
// Object identifiers and the OID table are in oid.h.
//
// Setters free the node's old contents, store the new ones (an owned copy
// unless said otherwise), put the tag number into innerTag when explicitTag
// is 1 and into tag otherwise, and make the class universal.  A setter that
// cannot allocate leaves the node with empty contents and returns 3004.
// Getters look at the effective tag and refuse a node of another kind.
#ifndef PKI_ASN_VALUES_H
#define PKI_ASN_VALUES_H

#include "asn.h"
#include "oid.h"

#include <cstdint>

// Broken-down UTC time.
struct ASNDate {
    int32_t year;    // year minus 1900
    int32_t month;   // 0 to 11
    int32_t day;     // 1 to 31
    int32_t hour;
    int32_t minute;
    int32_t second;
};

// Seconds since 1970-01-01 00:00:00 UTC of a UTCTime (YYMMDDhhmm[ss] with
// "Z" or +hhmm/-hhmm; YY below 50 is 20YY, else 19YY) or a GeneralizedTime
// (YYYYMMDDhhmm[ss], same zones), read from the flattened contents.  Before
// 1970 gives 0, after 2106-02-07 06:28:15 gives 0xFFFFFFFF.  0; 3000 for a
// null argument; 3007 for an effective tag other than 23 or 24; 3008 for a
// malformed time.  RFC 5280 4.1.2.5.
[[nodiscard]] int ASNGetUTCTime(const ASNNode *node, uint32_t *seconds);

// Makes the node a UTCTime YYMMDDhhmmssZ (tag 23) for a year before 2050 and
// a GeneralizedTime YYYYMMDDhhmmssZ (tag 24) from 2050 on (RFC 5280
// 4.1.2.5): 0, 3000, 3004.
[[nodiscard]] int ASNSetUTCTime(uint32_t seconds, ASNNode *node);

// Two ASCII digits of the flattened contents at offset as 0 to 99; -1 when
// either is not a digit or lies past the end.
int ASNReadTwoDigits(const ASNNode *node, uint32_t offset);

// Writes value (0 to 99) as two digits at offset into a leaf's contents when
// both lie inside them; else writes nothing.
void ASNWriteTwoDigits(ASNNode *node, uint32_t offset, int32_t value);

// INTEGER of an unsigned value in the shortest two's-complement form (00 in
// front from 0x80000000 on): 0, 3000, 3004.
[[nodiscard]] int ASNSetInteger(uint32_t value, ASNNode *node);

// The INTEGER as a 32-bit value: 0; 3000 for a null argument, an effective
// tag other than 2 or no contents; 3012 for a negative value or one that
// does not fit in 32 bits.
[[nodiscard]] int ASNGetInteger(const ASNNode *node, uint32_t *value);

// INTEGER of unsigned big-endian bytes, 00 put in front when the first byte
// has bit 8 set; leading zero bytes are kept and no bytes give 00: 0, 3000,
// 3004.
[[nodiscard]] int ASNSetBigInteger(const ASNBuffer *bytes, ASNNode *node);

// View (owned 0) of an INTEGER's contents without one leading 00 octet:
// 0; 3000 for a null argument, an effective tag other than 2 or no contents.
[[nodiscard]] int ASNGetBigInteger(const ASNNode *node, ASNBuffer *bytes);

// BIT STRING of the unused-bits octet 0 followed by the bytes: 0, 3000, 3004.
[[nodiscard]] int ASNSetBitString(const ASNBuffer *bytes, ASNNode *node);

// View of a BIT STRING's bytes after its unused-bits octet: 0; 3000 for a
// null argument, an effective tag other than 3 or no contents; 3008 when the
// unused-bits octet is not 0.
[[nodiscard]] int ASNGetBitString(const ASNNode *node, ASNBuffer *bytes);

// Primitive of the given tag holding a copy of the bytes (OCTET STRING,
// PrintableString, IA5String and so on): 0, 3000, 3004.
[[nodiscard]] int ASNSetPrimitive(const ASNBuffer *bytes, ASNNode *node, uint32_t tag);

// NULL with empty contents: 0, 3000.
[[nodiscard]] int ASNSetNull(ASNNode *node);

// BMPString of a text (ending at its NUL or at the buffer's length): each
// character becomes 00 and the character, no terminator: 0, 3000, 3004.
[[nodiscard]] int ASNSetBMPString(const ASNBuffer *text, ASNNode *node);

// Owned text of a BMPString: the second octet of every two-octet unit, then
// one NUL (a final 00 00 unit serves as it); a trailing odd octet is
// ignored; the length counts the NUL.  0; 3000 for a null argument, an
// effective tag other than 30 or no contents; 3004.
[[nodiscard]] int ASNGetBMPString(const ASNNode *node, ASNBuffer *text);

// Seconds since 1970-01-01 00:00:00 UTC of a broken-down time; 0xFFFFFFFF
// when its day lies before 1970 or after 2106-02-06, or for a null date.
// The day is not checked against the month: a 31st of February counts on
// into March, a month 12 is January of the next year.
uint32_t ASNDateToTime(const ASNDate *date);

// UTC calendar date and time of the seconds; nothing for a null date.
void ASNTimeToDate(uint32_t seconds, ASNDate *date);

// Gregorian leap year of a full year number.
bool ASNIsLeapYear(int32_t year);

#endif  // PKI_ASN_VALUES_H
