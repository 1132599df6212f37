// The QelSecurity data types and user exceptions: sequence growth and
// ownership, stream forms, counts that cannot fit, and the exception
// classes' names, copies and members.
#include "MJD_Date.h"
#include "QelSecurity_BooleanSeq.h"
#include "QelSecurity_CertInfo.h"
#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_NoCertificateException.h"
#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_SSLException.h"
#include "QelSecurity_StringSeq.h"
#include "QelSecurity_TransportException.h"
#include "QelSecurity_X509CertificateChain.h"
#include "orb_call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A default sequence reports length 0 but already holds a buffer of at least one slot, so going to
// length 1 must not reallocate. Going past the maximum must move to a new buffer, and text
// elements are then duplicated, not handed over by pointer.
TEST(QelSecuritySequences, DefaultOwnsOneSlotAndGrowsByCopying) {
    QelSecurity::StringSeq_var seq(new QelSecurity::StringSeq);
    EXPECT_EQ(seq->length(), 0u);
    EXPECT_TRUE(seq->release());
    EXPECT_GE(seq->maximum(), 1u);
    // Kept for address comparison; once the sequence has grown, this buffer is gone and must not
    // be read through the pointer.
    const auto *first_buffer = seq->get_buffer();
    seq->length(1);
    EXPECT_EQ(seq->get_buffer(), first_buffer);  // within the maximum: same buffer
    seq[0] = CORBA::string_dup("label");
    const char *old_text = seq[0];
    // One more than the maximum is the smallest length that forces growth, whatever the initial
    // maximum is. With a maximum of 1 this gives 2, and the last loop checks slot 1.
    const CORBA::ULong grown = seq->maximum() + 1;
    seq->length(grown);
    EXPECT_NE(seq->get_buffer(), first_buffer);
    EXPECT_STREQ(seq[0], "label");
    EXPECT_NE(seq[0], old_text);  // a fresh copy; the old one went with its buffer
    for (CORBA::ULong i = 1; i < grown; ++i) EXPECT_EQ(seq[i], nullptr);
}

TEST(QelSecuritySequences, OctetReadIntoABorrowingSequenceLeavesTheBorrowedBuffer) {
    CORBA::Octet borrowed[4] = {1, 2, 3, 4};
    // The final false leaves ownership with the stack array, so the sequence must not free it.
    // Three incoming octets would fit into these four slots, yet the read has to switch to a
    // buffer of its own.
    QelSecurity::OctetSeq seq(4, 4, borrowed, false);
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([](OrvStream *out) {
        QelSecurity::OctetSeq data(3);
        data.length(3);
        for (int i = 0; i < 3; ++i) data[i] = CORBA::Octet(0xa0 + i);
        data._marshal(out);
    });
    seq._unmarshal(s);
    EXPECT_EQ(s->status, 0);
    // Ownership has passed from the caller's array to a buffer the sequence frees itself. A read
    // into the array would have turned borrowed[0] from 1 into 0xa0.
    EXPECT_TRUE(seq.release());
    ASSERT_EQ(seq.length(), 3u);
    EXPECT_EQ(seq[2], 0xa2);
    EXPECT_EQ(borrowed[0], 1);
}

// The element count comes from the stream, so a reader has to weigh it against the data that is
// left before sizing a buffer from it. A refused count shows as ORV_MARSHAL on the stream.
TEST(QelSecuritySequences, CountsThatCannotFitAreRefusedBeforeAllocation) {
    // A count of four billion texts followed by one text.
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([](OrvStream *out) {
        CORBA::ULong count = 4000000000u;
        out->ops->write_ulong(out, &count);
        char *text = const_cast<char *>("x");
        out->ops->write_string(out, &text, 0);
    });
    QelSecurity::StringSeq strings;
    strings._unmarshal(s);
    EXPECT_EQ(s->status, ORV_MARSHAL);
    EXPECT_EQ(strings.length(), 0u);

    qeltest::ReplyLoopback loop2;
    OrvStream *b = loop2.reply([](OrvStream *out) {
        // Short by a single element: two booleans are announced and one is written, so a check
        // that catches just absurd counts would not be enough.
        CORBA::ULong count = 2;
        out->ops->write_ulong(out, &count);
        CORBA::Boolean t = 1;
        out->ops->write_boolean(out, &t);
    });
    QelSecurity::BooleanSeq booleans;
    booleans._unmarshal(b);
    EXPECT_EQ(b->status, ORV_MARSHAL);
}

// Both sequences share one reply, and the second read starts where the first stopped. A text read
// that consumed too much or too little would therefore also spoil the booleans.
TEST(QelSecuritySequences, StringAndBooleanRoundTripsReplaceOldTexts) {
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([](OrvStream *out) {
        QelSecurity::StringSeq texts;
        texts.length(2);
        texts[0] = CORBA::string_dup("1.2.3");
        texts[1] = CORBA::string_dup("2.5.29.15");
        texts._marshal(out);
        QelSecurity::BooleanSeq bits;
        bits.length(3);
        bits[0] = 1, bits[1] = 0, bits[2] = 1;
        bits._marshal(out);
    });
    QelSecurity::StringSeq texts;
    // The target already has the incoming length, with a text in slot 0 and null in slot 1, so the
    // read has to replace both kinds of slot.
    texts.length(2);
    texts[0] = CORBA::string_dup("old");  // freed by the read (ASan checks)
    texts._unmarshal(s);
    ASSERT_EQ(texts.length(), 2u);
    EXPECT_STREQ(texts[0], "1.2.3");
    EXPECT_STREQ(texts[1], "2.5.29.15");
    QelSecurity::BooleanSeq bits;
    bits._unmarshal(s);
    ASSERT_EQ(bits.length(), 3u);
    // Packs the three flags into one number: 1 + 0 * 2 + 1 * 4 = 5, which confirms values and
    // order together.
    EXPECT_EQ(bits[0] + bits[1] * 2 + bits[2] * 4, 5);
    EXPECT_EQ(s->status, 0);
}

// Reading a count of zero must leave the chain as usable as a newly made one: it owns its buffer,
// and the slots beyond the length still hold nil proxies.
TEST(QelSecuritySequences, EmptyCertificateChainKeepsItsNilSlot) {
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([](OrvStream *out) {
        QelSecurity::X509CertificateChain chain;
        chain._marshal(out);
    });
    QelSecurity::X509CertificateChain chain;
    chain._unmarshal(s);
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(chain.length(), 0u);
    EXPECT_TRUE(chain.release());
    ASSERT_GE(chain.maximum(), 1u);
    // Slot 0 lies beyond the length of 0 but inside the maximum checked just above. It must hold a
    // real pointer to a proxy that is nil, which is not the same as a null pointer.
    ASSERT_NE(chain[0], nullptr);
    EXPECT_TRUE(CORBA::is_nil(chain[0]));
    // Two past the maximum forces a new buffer; from a maximum of 1 the length becomes 3.
    chain.length(chain.maximum() + 2);  // growth fills the new slots with nil proxies
    for (CORBA::ULong i = 0; i < chain.length(); ++i) EXPECT_TRUE(CORBA::is_nil(chain[i]));
}

// The texts are numbered, so each one shows which member received it: m0 goes to the first member
// and m13 to the fourteenth. The next read finds no data and fails, and serialNum stays null.
TEST(QelSecurityCertInfo, TravelsInMemberOrderAndEveryMemberIsVisited) {
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([](OrvStream *out) {
        for (int i = 0; i < 14; ++i) {  // half the members, then the reply ends
            std::string text = "m" + std::to_string(i);
            char *t = text.data();
            out->ops->write_string(out, &t, 0);
        }
    });
    QelSecurity::CertInfo info;
    // This member comes after the point where the data ends. A reader that returned at the first
    // failure would leave the old text here, where it could pass for received data.
    info.signature = CORBA::string_dup("stale");
    info._unmarshal(s);
    EXPECT_EQ(s->status, ORV_MARSHAL);
    EXPECT_STREQ(info.subjectCountry, "m0");
    EXPECT_STREQ(info.issuerCommonName, "m12");
    EXPECT_STREQ(info.certFingerPrint, "m13");
    EXPECT_EQ(info.serialNum.in(), nullptr);
    EXPECT_EQ(info.signature.in(), nullptr);  // emptied although the stream had failed

    MJD::Date date;
    // The value has an exact binary form, so the round trip can be compared with plain equality.
    date.dateValue = 51544.5;
    qeltest::ReplyLoopback loop2;
    OrvStream *d = loop2.reply([&](OrvStream *out) { date._marshal(out); });
    MJD::Date back;
    back._unmarshal(d);
    EXPECT_EQ(back.dateValue, 51544.5);
}

TEST(QelSecurityExceptions, NamesCopiesAndDefaults) {
    QelSecurity::SSLException fresh;
    EXPECT_EQ(fresh.message.in(), nullptr);
    EXPECT_EQ(fresh.rlxerr + fresh.proterr + fresh.drverr + fresh.oserr, 0);
    EXPECT_STREQ(QelSecurity::SSLException::kRepositoryId, "IDL:QelSecurity/SSLException:1.0");

    auto *original = new QelSecurity::InvalidPropertyException;
    original->message = CORBA::string_dup("Unknown property");
    original->property = CORBA::string_dup("qop");
    QelSecurity::InvalidPropertyException copy(*original);
    // The original goes before the copy is read, so a copy that merely shared its texts would be
    // reading freed memory.
    delete original;
    EXPECT_STREQ(copy.message, "Unknown property");
    EXPECT_STREQ(copy.property, "qop");
    EXPECT_EQ(copy.flag(), 1);

    // Catching by reference to the base keeps the thrown object whole. name() then answers for the
    // concrete class, and dynamic_cast can get back to its members.
    try {
        QelSecurity::SSLException e;
        e.message = CORBA::string_dup("Open");
        throw e;
    } catch (const CORBA::UserException &e) {
        EXPECT_STREQ(e.name(), "QelSecurity::SSLException");
        auto *ssl = dynamic_cast<const QelSecurity::SSLException *>(&e);
        ASSERT_NE(ssl, nullptr);
        EXPECT_STREQ(ssl->message, "Open");
    }
}

TEST(QelSecurityExceptions, SslExceptionMembersTravelInOrder) {
    qeltest::ReplyLoopback loop;
    OrvStream *s = loop.reply([](OrvStream *out) {
        QelSecurity::SSLException e;
        e.message = CORBA::string_dup("RLX Session Connect:verify failed");
        // Four different codes, so two members swapped between writing and reading would be
        // noticed.
        e.rlxerr = 45, e.proterr = 16, e.drverr = 3, e.oserr = 4;
        e._marshal(out);
        QelSecurity::TransportException t;
        t.code = 10054;
        t._marshal(out);
    });
    // The next item is already the message text: _marshal writes the members without a repository
    // id in front. Peeking does not consume the item, since the read below still gets it.
    EXPECT_EQ(OrvStream_peek(s), ORV_T_STRING);
    QelSecurity::SSLException e;
    e._unmarshal(s);
    EXPECT_STREQ(e.message, "RLX Session Connect:verify failed");
    EXPECT_EQ(e.rlxerr, 45);
    EXPECT_EQ(e.proterr, 16);
    EXPECT_EQ(e.drverr, 3);
    EXPECT_EQ(e.oserr, 4);
    QelSecurity::TransportException t;
    t._unmarshal(s);
    EXPECT_STREQ(t.message, "");  // a null message travels as the empty text
    EXPECT_EQ(t.code, 10054);
    EXPECT_EQ(s->status, 0);
}

}  // namespace
