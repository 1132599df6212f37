/*
 * Converts between date texts and time instants. The parser walks one index from left to right
 * through day, month, year, time and zone, and returns null at the first part that does not fit.
 * It allocates the instant only after the last check, so a refused text leaves nothing to free.
 * The formatter shares the month table and writes neither weekday nor comma, which the parser does
 * not require, so its text for a four-digit year can be read back.
 */
#include "httpdate.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lower case, because the parser lowers its three letters before comparing; the index is the month
// number minus 1.
constexpr const char *kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// Compared as a whole and with case, so "gmt" and "GMT+1" are both refused.
constexpr const char *kZones[] = {"UT", "GMT", "Z"};
// A two-digit year below this is of the 2000s, else of the 1900s.
constexpr int kCenturyPivot = 69;

// A bounded reader over the text: any position past the end reads as NUL.
class Cursor {
public:
    explicit Cursor(const char *text) : text_(text), length_(std::strlen(text)) {}
    char at(size_t i) const { return i < length_ ? text_[i] : '\0'; }
    bool end(size_t i) const { return i >= length_; }
    // atoi of at most count characters from i.
    int number(size_t i, size_t count) const {
        // The copy stops atoi after count characters: two characters of "0649" give 6, not 649.
        // Text without a leading number gives 0, and a sign is honoured.
        std::string piece;
        for (size_t k = 0; k < count && !end(i + k); ++k) piece += text_[i + k];
        return std::atoi(piece.c_str());
    }
    size_t skip_space(size_t i) const {
        while (!end(i) && std::isspace(static_cast<unsigned char>(text_[i]))) ++i;
        return i;
    }

private:
    const char *text_;
    size_t length_;
};

// The cast matters where char is signed: the ctype functions are undefined for negative values
// other than EOF.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

XDT_TimeInstant *parseHttpDate(const char *text) {
    if (!text) return nullptr;
    const Cursor c(text);
    const char *comma = std::strchr(text, ',');
    // Starts behind the weekday's comma, or at the beginning when there is none.
    size_t i = comma ? static_cast<size_t>(comma - text) + 1 : 0;

    // Day: the first digit run of one or two digits.
    while (!c.end(i) && !is_digit(c.at(i))) ++i;
    if (c.end(i)) return nullptr;
    const size_t day_len = is_digit(c.at(i + 1)) ? 2 : 1;
    const int day = c.number(i, day_len);
    i += day_len;
    if (c.end(i)) return nullptr;

    // Month: after blanks, or after a '-', three letters.
    i = c.skip_space(i);
    if (c.at(i) == '-') {
        ++i;
        if (c.end(i)) return nullptr;
    } else if (!is_alpha(c.at(i))) {
        return nullptr;
    }
    // The fourth element stays NUL and ends the text for strcmp. A text that ends early yields NUL
    // from at, which is no letter, and is refused.
    char name[4] = {};
    for (int k = 0; k < 3; ++k) {
        const char ch = c.at(i + static_cast<size_t>(k));
        if (!is_alpha(ch)) return nullptr;
        name[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (std::strcmp(name, kMonths[m]) == 0) month = m + 1;
    if (month == 0) return nullptr;
    i += 3;

    // Year: after blanks a digit, or whatever follows a '-'; two characters
    // when a blank follows them, else four.
    i = c.skip_space(i);
    if (c.at(i) == '-') {
        ++i;
    } else if (!is_digit(c.at(i))) {
        return nullptr;
    }
    if (!is_digit(c.at(i + 1))) return nullptr;
    int year = 0;
    // "94 " becomes 1994 and "68 " becomes 2068. "00 " becomes 2000 and so passes the later test
    // for year 0.
    if (is_space(c.at(i + 2))) {
        year = c.number(i, 2);
        if (is_digit(c.at(i))) year += year < kCenturyPivot ? 2000 : 1900;
        i += 2;
    } else {
        year = c.number(i, 4);
        for (int k = 0; k < 4 && !c.end(i); ++k) ++i;
    }
    if (day < 1 || day > 31 || year == 0) return nullptr;

    // Time: hh:mm, then :ss when given.
    i = c.skip_space(i);
    if (c.end(i) || !is_digit(c.at(i))) return nullptr;
    const int hour = c.number(i, 2);
    // The colon must stand two places on, so the hour needs two digits: "8:49" is refused.
    if (c.at(i + 2) != ':') return nullptr;
    i += 3;
    const int minute = c.number(i, 2);
    int second = 0;
    i += 2;
    if (c.at(i) == ':') {
        second = c.number(i + 1, 2);
        i += 3;
    }
    // The lower bounds count for minute and second, where a text such as "-5" reaches number and
    // comes back negative.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return nullptr;

    // Zone: a run of letters, digits, '+' and '-'.
    i = c.skip_space(i);
    if (c.end(i)) return nullptr;
    std::string zone;
    while (!c.end(i) && (std::isalnum(static_cast<unsigned char>(c.at(i))) || c.at(i) == '+' || c.at(i) == '-'))
        zone += c.at(i++);
    bool known = false;
    for (const char *z : kZones) known = known || zone == z;
    if (!known) return nullptr;

    // The _var frees the instant if a later step throws; _retn then hands ownership to the caller.
    XDT::TimeInstant_var instant(new XDT_TimeInstant);
    instant->datePart.year = year;
    instant->datePart.month = static_cast<CORBA::Octet>(month);
    instant->datePart.day = static_cast<CORBA::Octet>(day);
    instant->timePart.hour = static_cast<CORBA::Octet>(hour);
    instant->timePart.minute = static_cast<CORBA::Octet>(minute);
    instant->timePart.second = static_cast<CORBA::Octet>(second);
    instant->timePart.fsec.value.length(0);
    instant->timeZone.offset = 0;
    return instant._retn();
}

// Neither the offset nor the fraction is looked at and "UT" is fixed text, so the caller must pass
// an instant already in UTC.
char *formatHttpDate(const XDT_TimeInstant &t) {
    const int month = t.datePart.month;
    if (month < 1 || month > 12) return nullptr;
    const char *name = kMonths[month - 1];
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%d %c%c%c %d %02d:%02d:%02d UT", t.datePart.day,
                                std::toupper(static_cast<unsigned char>(name[0])), name[1], name[2],
                                static_cast<int>(t.datePart.year), t.timePart.hour, t.timePart.minute,
                                t.timePart.second);
    // snprintf returns the length the full text needs, so a value of at least the buffer size
    // means the line was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return nullptr;
    char *text = CORBA::string_dup(line);
    if (!text) throw CORBA::NO_MEMORY();
    return text;
}

void copyTimeInstant(XDT_TimeInstant *destination, const XDT_TimeInstant *source) {
    if (!destination || !source) return;
    destination->datePart = source->datePart;
    destination->timePart.hour = source->timePart.hour;
    destination->timePart.minute = source->timePart.minute;
    destination->timePart.second = source->timePart.second;
    // Assigning a sequence copies its elements, so the two instants share no storage.
    destination->timePart.fsec.value = source->timePart.fsec.value;
    destination->timeZone = source->timeZone;
}
