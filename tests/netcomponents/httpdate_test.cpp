// HTTP date texts: the accepted forms and the refused ones, checked against
// python's email.utils for every text we accept, and format-parse round trips.
#include "httpdate.h"
#include "net_fixture.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *text;
    bool accepted;
    int year, month, day, hour, minute, second;
};

const Case kCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", true, 1994, 11, 6, 8, 49, 37},
    {"Sunday, 06-Nov-94 08:49:37 GMT", true, 1994, 11, 6, 8, 49, 37},
    {"Monday, 07-Nov-05 08:49:37 GMT", true, 2005, 11, 7, 8, 49, 37},
    {"Saturday, 01-Jan-00 00:00:00 GMT", true, 2000, 1, 1, 0, 0, 0},
    {"Friday, 31-Dec-68 23:59:59 GMT", true, 2068, 12, 31, 23, 59, 59},
    {"Thursday, 01-Jan-69 00:00:00 GMT", true, 1969, 1, 1, 0, 0, 0},
    {"Sun, 06 NOV 1994 08:49:37 UT", true, 1994, 11, 6, 8, 49, 37},
    {"Sun, 06 nOv 1994 08:49:37 Z", true, 1994, 11, 6, 8, 49, 37},
    {"Sun, 06 Nov 1994 08:49 GMT", true, 1994, 11, 6, 8, 49, 0},
    {"Wed, 9 Jun 2021 10:18:14 GMT", true, 2021, 6, 9, 10, 18, 14},
    {"6 Nov 1994 08:49:37 UT", true, 1994, 11, 6, 8, 49, 37},
    {"Sun Nov  6 08:49:37 1994", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 November 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:60 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 00 Nov 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 gmt", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 +0000", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 EST", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Xyz 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 0000 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov", false, 0, 0, 0, 0, 0, 0},
    {"", false, 0, 0, 0, 0, 0, 0},
};

// email.utils.parsedate_tz of each text: "y m d H M S offset", or "None".
std::vector<std::string> python_dates(const std::vector<std::string> &texts) {
    qeltest::ScratchDir dir;
    std::string input;
    for (const std::string &t : texts) input += t + "\n";
    qeltest::write_file(dir.file("dates.txt"), input);
    qeltest::write_file(dir.file("parse.py"),
                        std::string("import email.utils, sys\n"
                                    "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
                                    "    t = email.utils.parsedate_tz(line)\n"
                                    "    print('None' if t is None else ' '.join(str(v) for v in t[:6] + (t[9],)))\n"));
    int status = -1;
    const std::string out = qeltest::capture_command("python3 " + dir.file("parse.py") + " " + dir.file("dates.txt"), &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ours(const XDT_TimeInstant &t) {
    std::ostringstream s;
    s << t.datePart.year << " " << int(t.datePart.month) << " " << int(t.datePart.day) << " " << int(t.timePart.hour)
      << " " << int(t.timePart.minute) << " " << int(t.timePart.second) << " " << t.timeZone.offset;
    return s.str();
}

TEST(HttpDate, TableOfForms) {
    std::vector<std::string> accepted;
    for (const Case &c : kCases) {
        XDT::TimeInstant_var t(parseHttpDate(c.text));
        ASSERT_EQ(t.in() != nullptr, c.accepted) << c.text;
        if (!c.accepted) continue;
        accepted.push_back(c.text);
        EXPECT_EQ(t->datePart.year, c.year) << c.text;
        EXPECT_EQ(t->datePart.month, c.month) << c.text;
        EXPECT_EQ(t->datePart.day, c.day) << c.text;
        EXPECT_EQ(t->timePart.hour, c.hour) << c.text;
        EXPECT_EQ(t->timePart.minute, c.minute) << c.text;
        EXPECT_EQ(t->timePart.second, c.second) << c.text;
        EXPECT_EQ(t->timeZone.offset, 0);
        EXPECT_EQ(t->timePart.fsec.value.length(), 0u);
    }
    EXPECT_EQ(parseHttpDate(nullptr), nullptr);
}

// Every text we accept is read as python's email.utils reads it, over
// random dates in the RFC 1123 and RFC 850 forms and our own format.
TEST(HttpDate, AgreesWithPythonEmailUtils) {
    static const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char *kZones[] = {"GMT", "UT", "Z"};
    std::mt19937 random(1994);
    std::vector<std::string> texts;
    for (const Case &c : kCases)
        if (c.accepted) texts.push_back(c.text);
    for (int i = 0; i < 300; ++i) {
        char text[80];
        const int day = 1 + int(random() % 28), month = int(random() % 12), hour = int(random() % 24);
        const int minute = int(random() % 60), second = int(random() % 60);
        const char *zone = kZones[random() % 3];
        switch (i % 3) {
        case 0:
            std::snprintf(text, sizeof text, "Mon, %02d %s %d %02d:%02d:%02d %s", day, kMonthNames[month],
                          1900 + int(random() % 200), hour, minute, second, zone);
            break;
        case 1:
            std::snprintf(text, sizeof text, "Monday, %02d-%s-%02d %02d:%02d:%02d %s", day, kMonthNames[month],
                          int(random() % 100), hour, minute, second, zone);
            break;
        default:
            std::snprintf(text, sizeof text, "%d %s %d %02d:%02d %s", day, kMonthNames[month],
                          1000 + int(random() % 9000), hour, minute, zone);
        }
        texts.push_back(text);
    }
    const std::vector<std::string> expected = python_dates(texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        XDT::TimeInstant_var t(parseHttpDate(texts[i].c_str()));
        ASSERT_NE(t.in(), nullptr) << texts[i];
        EXPECT_EQ(ours(*t.in()), expected[i]) << texts[i];
    }
}

TEST(HttpDate, FormatAndRoundTrip) {
    XDT_TimeInstant t;
    nettest::set_instant(t, 1994, 11, 6, 8, 49, 37);
    CORBA::String_var text(formatHttpDate(t));
    EXPECT_STREQ(text.in(), "6 Nov 1994 08:49:37 UT");
    for (int month : {0, 13}) {
        t.datePart.month = static_cast<CORBA::Octet>(month);
        EXPECT_EQ(formatHttpDate(t), nullptr);
    }
    std::mt19937 random(7);
    for (int i = 0; i < 500; ++i) {
        XDT_TimeInstant in;
        const int year = 1000 + int(random() % 9000), month = int(1 + random() % 12), day = int(1 + random() % 31);
        const int hour = int(random() % 24), minute = int(random() % 60), second = int(random() % 60);
        nettest::set_instant(in, year, month, day, hour, minute, second);
        CORBA::String_var formatted(formatHttpDate(in));
        XDT::TimeInstant_var back(parseHttpDate(formatted));
        ASSERT_NE(back.in(), nullptr) << formatted.in();
        EXPECT_EQ(ours(*back.in()), ours(in)) << formatted.in();
    }
}

TEST(HttpDate, CopyTakesEveryField) {
    XDT_TimeInstant from;
    from.datePart = {2001, 2, 3};
    from.timePart.hour = 4;
    from.timePart.fsec.value.length(2);
    from.timePart.fsec.value[0] = 5;
    from.timePart.fsec.value[1] = 6;
    from.timeZone.offset = -60;
    XDT_TimeInstant to;
    copyTimeInstant(&to, &from);
    EXPECT_EQ(ours(to), ours(from));
    ASSERT_EQ(to.timePart.fsec.value.length(), 2u);
    EXPECT_EQ(to.timePart.fsec.value[1], 6);
    copyTimeInstant(nullptr, &from);
    copyTimeInstant(&to, nullptr);
}

}  // namespace
