// The NetComponents and XDT types: name-value sequences that grow by
// copies, Binary assignment, the stream forms of a time instant and of a
// transport exception, and the build identification.
#include "NetComponents_ProtocolException.h"
#include "NetComponents_RequestHeaders.h"
#include "NetComponents_TransportException.h"
#include "XDT_Binary.h"
#include "XDT_StringValue.h"
#include "XDT_TimeInstant.h"
#include "net_fixture.h"
#include "orb_call.h"
#include "orv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Declared by hand with C linkage, so the linker matches the plain name alone and would not notice
// a changed return type.
extern "C" const char *_tandor_DLL_info();

namespace {

TEST(NetTypes, NameValueSequenceGrowsByCopies) {
    // The constructor argument is the maximum, not the length: the sequence starts empty with room
    // for five.
    NetComponents::RequestHeaders_var list(new NetComponents_RequestHeaders(5));
    EXPECT_EQ(list->length(), 0u);
    list->length(5);
    for (CORBA::ULong i = 0; i < 5; ++i) {
        // New elements hold null, not an empty string.
        EXPECT_EQ(list[i].name.in(), nullptr);
        // The temporary string is gone after this statement, so the assignment has to copy its
        // text.
        list[i].name = ("n" + std::to_string(i)).c_str();
        list[i].value = ("v" + std::to_string(i)).c_str();
    }
    // Kept only as an address to compare. It must not be read after the growth, which may free the
    // old text.
    const char *old_text = list[0].name.in();
    list->length(6);  // past the maximum: a new buffer
    EXPECT_GE(list->maximum(), 6u);
    for (CORBA::ULong i = 0; i < 5; ++i) {
        EXPECT_STREQ(list[i].name.in(), ("n" + std::to_string(i)).c_str());
        EXPECT_STREQ(list[i].value.in(), ("v" + std::to_string(i)).c_str());
    }
    // A different address shows that the text itself was copied into the new buffer, not just its
    // pointer.
    EXPECT_NE(list[0].name.in(), old_text);
    EXPECT_EQ(list[5].name.in(), nullptr);
    EXPECT_EQ(list[5].value.in(), nullptr);
}

TEST(NetTypes, BinaryAssignmentGrowsAndCopies) {
    XDT_Binary seven;
    seven.length(7);
    for (CORBA::ULong i = 0; i < 7; ++i) seven[i] = static_cast<CORBA::Octet>(i + 1);
    // Room for one octet, so the assignment of seven has to enlarge the buffer.
    XDT_Binary target(1);
    target = seven;
    ASSERT_EQ(target.length(), 7u);
    EXPECT_EQ(std::memcmp(target.get_buffer(), seven.get_buffer(), 7), 0);
    XDT_Binary empty;
    // Assigning an empty sequence must reset the length, although the target still has room for
    // seven.
    target = empty;
    EXPECT_EQ(target.length(), 0u);
}

TEST(NetTypes, TimeInstantStreamForm) {
    XDT_TimeInstant t;
    nettest::set_instant(t, 1999, 12, 31, 23, 59, 58);
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([&](OrvStream *w) { t._marshal(w); });
    // A long, five octets, an octet sequence and a short.
    EXPECT_EQ(OrvStream_remaining(s), 8u);
    EXPECT_EQ(OrvStream_peek(s), ORV_T_LONG);
    XDT_TimeInstant back;
    back._unmarshal(s);
    EXPECT_EQ(s->status, 0);
    // Reading must use up the whole form, or whatever follows an instant in a longer stream would
    // be read from the wrong place.
    EXPECT_EQ(OrvStream_peek(s), ORV_T_NONE);
    EXPECT_EQ(back.datePart.year, 1999);
    EXPECT_EQ(back.datePart.month, 12);
    EXPECT_EQ(back.datePart.day, 31);
    EXPECT_EQ(back.timePart.hour, 23);
    EXPECT_EQ(back.timePart.minute, 59);
    EXPECT_EQ(back.timePart.second, 58);
    EXPECT_EQ(back.timePart.fsec.value.length(), 0u);
    EXPECT_EQ(back.timeZone.offset, 0);
}

TEST(NetTypes, TransportExceptionRoundTrip) {
    NetComponents_TransportException e = NetComponents_TransportException::network("Network Read Failed", 10054);
    // Four different numbers, so that two fields swapped between writing and reading would show.
    e.rlxerr = 1;
    e.proterr = 2;
    e.drverr = 3;
    e.oserr = 4;
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([&](OrvStream *w) { e._marshal(w); });
    NetComponents_TransportException back;
    back._unmarshal(s);
    EXPECT_EQ(s->status, 0);
    EXPECT_STREQ(back.message.in(), "Network Read Failed");
    EXPECT_TRUE(back.networkError);
    EXPECT_FALSE(back.sslError);
    EXPECT_EQ(back.code, 10054);
    EXPECT_EQ(back.rlxerr, 1);
    EXPECT_EQ(back.proterr, 2);
    EXPECT_EQ(back.drverr, 3);
    EXPECT_EQ(back.oserr, 4);
    const CORBA::UserException &base = back;
    // Called through the base class, the name is the scoped one with "::", not the repository id
    // that a reply carries.
    EXPECT_STREQ(base.name(), "NetComponents::TransportException");
}

TEST(NetTypes, CopiedExceptionKeepsItsText) {
    auto *original = new NetComponents_ProtocolException("Invalid request method", 7);
    NetComponents_ProtocolException copy(*original);
    // The original is deleted before the copy is read, so a copy that merely shared the text
    // pointer would be left with freed memory.
    delete original;
    EXPECT_STREQ(copy.message.in(), "Invalid request method");
    EXPECT_EQ(copy.code, 7);
}

TEST(NetTypes, BuildIdentification) {
    const char *info = _tandor_DLL_info();
    // Pointers are compared here, not texts: repeated calls must return the same string.
    EXPECT_EQ(info, _tandor_DLL_info());
    const std::string text = info;
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("libqelsecsrv/Version ", 0), 0u) << text;
    EXPECT_NE(text.find(" (Build "), std::string::npos) << text;
    EXPECT_NE(text.find(")/B/PC Intel/Windows NT 4.0/DEBUG/"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ';');
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
}

}  // namespace
