// UTCTime and GeneralizedTime leaves, and conversions between seconds since
// 1970 and calendar dates (UTC).
#include "asn_values.h"

namespace {

// Converts between time leaves, seconds since 1970 and calendar fields. Reading parses digits
// through ASNReadTwoDigits and ASNGetByte, which also work on strings split into pieces, then
// turns the date into a day count and applies the zone. Writing goes the other way: ASNTimeToDate
// splits the seconds and ASNSetUTCTime puts the digits into a fresh leaf. Sums are made in 64 bits
// and clamped at the end, because a date or zone can lead outside the unsigned 32-bit range.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kLastDay = 49709;  // 2106-02-06, the last whole day in 32 bits
constexpr int64_t kMaxSeconds = 0xFFFFFFFF;

// Gregorian day count from 1970-01-01 of a full year, month 0 to 11 and
// day; every division truncates toward zero.
int64_t day_count(int64_t y, int64_t m, int64_t d) {
    // The term (m + 10) / 12 turns 1 from March on, and (m - 8) / 7 is -1 in January and February
    // only, so a leap day counts from March. For 1970-01-01 the terms are 722990 + 30 - 3447 - 15
    // + 1 - 719559 = 0.
    return 367 * y + (275 * (m + 1)) / 9 - (7 * (y + (m + 10) / 12)) / 4 - (3 * ((y + (m - 8) / 7) / 100 + 1)) / 4 + d -
           719559;
}

uint32_t saturate(int64_t seconds) {
    if (seconds < 0) return 0;
    if (seconds > kMaxSeconds) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(seconds);
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Two digits within [low, high], or -1.
int field(const ASNNode *node, uint32_t offset, int low, int high) {
    int v = ASNReadTwoDigits(node, offset);
    // The -1 of a failed read falls below low, which is never negative in the calls here, so bad
    // digits and values out of range give the same result.
    return v >= low && v <= high ? v : -1;
}

}  // namespace

int ASNReadTwoDigits(const ASNNode *node, uint32_t offset) {
    if (!node) return -1;
    uint32_t n = ASNGetFlatLength(node);
    // The first test keeps n - offset from wrapping, and offset + 1 is then inside the contents
    // too.
    if (offset >= n || n - offset < 2) return -1;
    uint8_t tens = ASNGetByte(node, offset);
    uint8_t ones = ASNGetByte(node, offset + 1);
    if (!is_digit(tens) || !is_digit(ones)) return -1;
    return (tens - '0') * 10 + (ones - '0');
}

void ASNWriteTwoDigits(ASNNode *node, uint32_t offset, int32_t value) {
    // Works on a leaf only and changes its contents in place; a value that does not fit two digits
    // is dropped without a report.
    if (!node || node->firstChild || !node->contents.data || value < 0 || value > 99) return;
    uint32_t n = node->contents.length;
    if (offset >= n || n - offset < 2) return;
    node->contents.data[offset] = static_cast<uint8_t>('0' + value / 10);
    node->contents.data[offset + 1] = static_cast<uint8_t>('0' + value % 10);
}

int ASNGetUTCTime(const ASNNode *node, uint32_t *seconds) {
    if (!node || !seconds) return ASN_E_ARGUMENT;
    uint32_t tag = ASNGetTag(node);
    if (tag != ASN_UTC_TIME && tag != ASN_GENERALIZED_TIME) return ASN_E_NOT_UTCTIME;
    const uint32_t n = ASNGetFlatLength(node);
    // UTCTime has a two-digit year, GeneralizedTime four.
    const uint32_t p = tag == ASN_UTC_TIME ? 2 : 4;
    // The shortest form is month, day, hour and minute after the year plus one zone character: 11
    // octets for UTCTime, 13 for GeneralizedTime.
    if (n < p + 9) return ASN_E_MALFORMED;

    int64_t year = 0;
    if (tag == ASN_UTC_TIME) {
        int yy = field(node, 0, 0, 99);
        if (yy < 0) return ASN_E_MALFORMED;
        // Two-digit years below 70 are 20YY: times this library wrote before
        // it switched to GeneralizedTime for 2050 on read back unchanged.
        year = yy < 70 ? 2000 + yy : 1900 + yy;
    } else {
        int century = field(node, 0, 0, 99);
        int yy = field(node, 2, 0, 99);
        if (century < 0 || yy < 0) return ASN_E_MALFORMED;
        year = century * 100 + yy;
    }
    // The day is checked against 31 only, not against the month; day_count carries a 30th of
    // February on into March.
    int month = field(node, p, 1, 12);
    int day = field(node, p + 2, 1, 31);
    int hour = field(node, p + 4, 0, 23);
    int minute = field(node, p + 6, 0, 59);
    if (month < 0 || day < 0 || hour < 0 || minute < 0) return ASN_E_MALFORMED;

    uint32_t at = p + 8;
    int second = 0;
    // Seconds are optional: a digit here starts them, anything else must be the zone.
    if (is_digit(ASNGetByte(node, at))) {
        second = field(node, at, 0, 59);
        // Two digits must still be followed by at least one zone character, so the switch below
        // reads inside the contents.
        if (n < at + 3 || second < 0) return ASN_E_MALFORMED;
        at += 2;
    }
    int64_t offset = 0;
    switch (ASNGetByte(node, at)) {
    case 'Z':
        // The exact length refuses trailing octets after the zone; the signed form needs four
        // digits after its sign.
        if (n != at + 1) return ASN_E_MALFORMED;
        break;
    case '+':
    case '-': {
        if (n != at + 5) return ASN_E_MALFORMED;
        int hours = field(node, at + 1, 0, 23);
        int minutes = field(node, at + 3, 0, 59);
        if (hours < 0 || minutes < 0) return ASN_E_MALFORMED;
        offset = (hours * 60 + minutes) * 60;
        if (ASNGetByte(node, at) == '-') offset = -offset;
        break;
    }
    default: return ASN_E_MALFORMED;
    }
    // A zone ahead of UTC is subtracted: 12:00+0200 has offset 7200 and becomes 10:00 UTC. This
    // can carry the time before 1970 or past the last 32-bit second, where saturate steps in.
    int64_t total = day_count(year, month - 1, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    *seconds = saturate(total);
    return ASN_OK;
}

int ASNSetUTCTime(uint32_t seconds, ASNNode *node) {
    if (!node) return ASN_E_ARGUMENT;
    ASNDate date{};
    ASNTimeToDate(seconds, &date);
    const int32_t year = date.year + 1900;
    const bool generalized = year >= 2050;
    // YYMMDDhhmmssZ, or YYYYMMDDhhmmssZ from 2050 on.
    uint8_t text[15] = {};
    // A local view of the right length with only the Z in place. ASNSetPrimitive copies it into
    // the node, and the digits are then written into that copy.
    ASNBuffer bytes{generalized ? 15u : 13u, text, 0};
    bytes.data[bytes.length - 1] = 'Z';
    if (int rc = ASNSetPrimitive(&bytes, node, generalized ? ASN_GENERALIZED_TIME : ASN_UTC_TIME)) return rc;
    uint32_t at = 0;
    if (generalized) {
        // Only the four-digit form writes the century; for 2050 this gives 20, and the first entry
        // of fields gives 50.
        ASNWriteTwoDigits(node, at, year / 100);
        at += 2;
    }
    const int32_t fields[] = {year % 100, date.month + 1, date.day, date.hour, date.minute, date.second};
    for (int32_t value : fields) {
        ASNWriteTwoDigits(node, at, value);
        at += 2;
    }
    return ASN_OK;
}

uint32_t ASNDateToTime(const ASNDate *date) {
    if (!date) return 0xFFFFFFFFu;
    int64_t days = day_count(int64_t{date->year} + 1900, date->month, date->day);
    // Checked before multiplying, so the product stays small whatever the year. On the last
    // accepted day 23:59:59 still fits in 32 bits; saturate deals with hours, minutes or seconds
    // outside their usual ranges.
    if (days < 0 || days > kLastDay) return 0xFFFFFFFFu;
    return saturate(days * kSecondsPerDay + int64_t{date->hour} * 3600 + int64_t{date->minute} * 60 + date->second);
}

// The century rule matters within the 32-bit range: 2000 is a leap year, 2100 is not.
bool ASNIsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void ASNTimeToDate(uint32_t seconds, ASNDate *date) {
    if (!date) return;
    uint32_t days = seconds / 86400;
    int32_t year = 1970;
    // Takes off whole years until the rest is a day index within the year. The largest input ends
    // in 2106, so the loop stays short.
    for (;;) {
        uint32_t length = ASNIsLeapYear(year) ? 366 : 365;
        if (days < length) break;
        days -= length;
        ++year;
    }
    static const uint32_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t month = 0;
    // Stops at December, which takes what is left. Day index 59 of 1970 loses 31 and then 28,
    // leaving 0 in month 2, the 1st of March; in a leap year it would be the 29th of February.
    for (; month < 11; ++month) {
        uint32_t length = kMonthDays[month] + (month == 1 && ASNIsLeapYear(year) ? 1 : 0);
        if (days < length) break;
        days -= length;
    }
    date->year = year - 1900;
    date->month = month;
    date->day = static_cast<int32_t>(days) + 1;
    date->hour = static_cast<int32_t>(seconds % 86400 / 3600);
    // Whole minutes since 1970 modulo 60 are the minute of the hour, since days and hours are
    // whole multiples of 60 minutes.
    date->minute = static_cast<int32_t>(seconds / 60 % 60);
    date->second = static_cast<int32_t>(seconds % 60);
}
