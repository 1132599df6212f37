// The TndCert data types: sequence growth and ownership, stream forms,
// allocation failures and the holders.
#include "TndCert_BINARY.h"
#include "TndCert_CERTINFO.h"
#include "TndCert_CERTREQINFO.h"
#include "TndCert_LABELS.h"
#include "TndCert_MODULEINFO.h"
#include "TndCert_NAMES.h"
#include "TndCert_PBEALGOS.h"
#include "TndCert_RLXPROFILES.h"
#include "TndCert_TOKENINFO.h"
#include "next_symbol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

// ------------------------------------------------------------------
// ORB memory seen from the test: every allocation and free passes through
// here on its way to the ORB, so a test can watch the records used, make
// allocations of one record fail and see blocks that were never freed.
// ------------------------------------------------------------------

namespace {

// The one state shared by the two functions below and the fixture. An allocation that succeeds
// adds one entry to types and one to files, so the two lists stay in step; a failed one leaves no
// trace. A block sits in live from its allocation until its free.
struct MemoryWatch {
    std::string fail_type;           // allocations with this type name fail
    std::vector<std::string> types;  // type names of the allocations made
    std::vector<std::string> files;
    std::set<void *> live;
};

// A static inside the function is built on first use, so an allocation made while another file's
// globals are being built still finds it ready.
MemoryWatch &watch() {
    static MemoryWatch w;
    return w;
}

using qeltest::next_symbol;

}  // namespace

// Defined under the ORB's own name, so calls bound to this definition can be counted, refused or
// passed on without any change to the code under test.
extern "C" void *OrvMemory__alloc(const OrvAllocRecord *record, size_t size, void *parent) {
    using AllocFn = void *(*)(const OrvAllocRecord *, size_t, void *);
    // Looked up once, on the first call. The ORB's function cannot be called by its name here,
    // since that name now means this function and the call would recurse.
    static const AllocFn real = next_symbol<AllocFn>("OrvMemory__alloc");
    MemoryWatch &w = watch();
    // A missing record or type name becomes an empty string, because building a std::string from a
    // null pointer is undefined.
    const char *type = record && record->type_name ? record->type_name : "";
    // An empty fail_type means that nothing fails. Without the first test it would match the
    // allocations that carry no type name. The comparison is exact, so "CORBA_Char**" does not
    // touch the "char *" allocations of single texts.
    if (!w.fail_type.empty() && w.fail_type == type) return nullptr;
    void *block = real(record, size, parent);
    if (block) {
        w.types.push_back(type);
        w.files.push_back(record && record->file ? record->file : "");
        w.live.insert(block);
    }
    return block;
}

extern "C" void OrvMemory__free(void *block, int flag) {
    using FreeFn = void (*)(void *, int);
    static const FreeFn real = next_symbol<FreeFn>("OrvMemory__free");
    // Taken out of the set before the real free, since the address may be handed out again
    // afterwards. A null pointer or a block that was never recorded is simply not found.
    watch().live.erase(block);
    real(block, flag);
}

// ------------------------------------------------------------------
// A request stream of the test's own: it records every write and serves
// reads from a script.  A read of another kind than the next scripted
// value sets MARSHAL (18) and consumes nothing.
// ------------------------------------------------------------------

namespace {

// Count is kept apart from Long so that the element count of a sequence cannot pass for one of its
// elements, though both are held in the same number field.
enum class Kind { Count, Long, String, Octets };

// One item on the stream. Only the field that belongs to kind carries data and the others keep
// their empty defaults, which lets the comparison below test all the fields without looking at the
// kind.
struct Value {
    Kind kind;
    CORBA::Long number = 0;
    std::string text;
    std::vector<CORBA::Octet> octets;
};

Value count_value(CORBA::ULong n) { return {Kind::Count, CORBA::Long(n), {}, {}}; }
Value long_value(CORBA::Long n) { return {Kind::Long, n, {}, {}}; }
Value string_value(const std::string &text) { return {Kind::String, 0, text, {}}; }
Value octets_value(std::vector<CORBA::Octet> octets) { return {Kind::Octets, 0, {}, std::move(octets)}; }

bool operator==(const Value &a, const Value &b) {
    return a.kind == b.kind && a.number == b.number && a.text == b.text && a.octets == b.octets;
}
// Used by googletest to print values that differ. Octets show only their number, so two runs of
// equal length print alike even when their bytes differ.
std::ostream &operator<<(std::ostream &os, const Value &v) {
    switch (v.kind) {
    case Kind::Count: return os << "count " << v.number;
    case Kind::Long: return os << "long " << v.number;
    case Kind::String: return os << "string \"" << v.text << "\"";
    case Kind::Octets: return os << "octets[" << v.octets.size() << "]";
    }
    return os;
}

// With both flags clear the read succeeds. allocate_first matters only together with fail and only
// for octets: a successful octet read allocates anyway, and read_string does not look at it.
struct ReadStep {
    Value value;
    bool fail = false;            // the read fails with MARSHAL
    bool allocate_first = false;  // ... after handing out a fresh buffer
};

// A type name of its own keeps the stream's buffers out of the failures set for "CORBA_Octet*",
// which are meant for the sequences' own buffers.
const OrvAllocRecord kStreamRecord = {0, "stream read", __FILE__, __LINE__};

class FakeStream {
public:
    FakeStream() {
        stream_.ops = &kOps;
        // The way back from the plain OrvStream, which is what the operations receive, to this
        // object; of() reads it.
        stream_.orb_private1 = this;
        stream_.orb_private2 = nullptr;
        stream_.status = 0;
    }
    // A copy would carry an orb_private1 that still points at the original, so its reads and
    // writes would land there.
    FakeStream(const FakeStream &) = delete;
    FakeStream &operator=(const FakeStream &) = delete;

    OrvStream *get() { return &stream_; }
    CORBA::Long status() const { return stream_.status; }
    void set_status(CORBA::Long status) { stream_.status = status; }

    std::vector<Value> written;
    // Counts failed writes too, while written holds only those that went through. The difference
    // shows whether a caller went on after a failure.
    int write_attempts = 0;
    int fail_write_at = -1;  // this write attempt (from 0) fails with MARSHAL
    std::deque<ReadStep> script;
    int read_attempts = 0;

private:
    static FakeStream &of(OrvStream *s) { return *static_cast<FakeStream *>(s->orb_private1); }

    void write(Value v) {
        // The old value is compared, so attempts are numbered from 0, and the default of -1
        // matches none. With fail_write_at 2, attempts 0 and 1 are recorded and the third sets
        // MARSHAL. Later writes are recorded again: the stream does not stop by itself, so
        // stopping is up to the code under test.
        if (write_attempts++ == fail_write_at) {
            stream_.status = ORV_MARSHAL;
            return;
        }
        written.push_back(std::move(v));
    }
    // The next step when it reads kind; otherwise MARSHAL and null.
    const ReadStep *next(Kind kind) {
        // Counted before the check, so reads that find no fitting step are counted as well.
        ++read_attempts;
        if (script.empty() || script.front().value.kind != kind) {
            stream_.status = ORV_MARSHAL;
            return nullptr;
        }
        // The pointer leads into the front of script, so a reader must finish with the step before
        // it calls pop_front.
        return &script.front();
    }

    static void write_ulong(OrvStream *s, const CORBA_ULong *v) { of(s).write(count_value(*v)); }
    static void write_long(OrvStream *s, const CORBA_Long *v) { of(s).write(long_value(*v)); }
    // A null text is recorded as "", so an empty slot and an empty text look the same in written.
    static void write_string(OrvStream *s, char *const *text, int) { of(s).write(string_value(*text ? *text : "")); }
    static void write_octet_seq(OrvStream *s, CORBA_Octet *const *buffer, const CORBA_ULong *length) {
        std::vector<CORBA::Octet> octets;
        // The buffer is not touched when the length is 0, because a sequence without a buffer
        // passes a null pointer here.
        if (*length) octets.assign(*buffer, *buffer + *length);
        of(s).write(octets_value(std::move(octets)));
    }
    static void read_string(OrvStream *s, char **text, int) {
        FakeStream &f = of(s);
        const ReadStep *step = f.next(Kind::String);
        if (!step) return;
        if (step->fail) {
            f.stream_.status = ORV_MARSHAL;
        } else {
            *text = OrvString_dup(step->value.text.c_str());
        }
        // The step is used up whether the read worked or failed; only a read of the wrong kind
        // leaves it in place. A failed read leaves the caller's pointer as it was.
        f.script.pop_front();
    }
    static void read_octet_seq(OrvStream *s, CORBA_Octet **buffer, CORBA_ULong *length) {
        FakeStream &f = of(s);
        const ReadStep *step = f.next(Kind::Octets);
        if (!step) return;
        const std::vector<CORBA::Octet> &octets = step->value.octets;
        // With allocate_first the caller gets a buffer and a length and then a failed status. The
        // block comes from the watched allocator, so a caller that forgets to free it is caught in
        // TearDown.
        if (!step->fail || step->allocate_first) {
            *buffer = static_cast<CORBA_Octet *>(OrvMemory__alloc(&kStreamRecord, octets.size(), nullptr));
            if (!octets.empty()) std::memcpy(*buffer, octets.data(), octets.size());
            *length = CORBA_ULong(octets.size());
        }
        if (step->fail) f.stream_.status = ORV_MARSHAL;
        f.script.pop_front();
    }

    static OrvStreamOps make_ops();
    static const OrvStreamOps kOps;
    OrvStream stream_;
};

// A member function, because the operations it takes the addresses of are private. Starting from
// ops{} leaves the entries not set here empty, so code that needs another operation has to have it
// added first.
OrvStreamOps FakeStream::make_ops() {
    OrvStreamOps ops{};
    ops.write_ulong = &FakeStream::write_ulong;
    ops.write_long = &FakeStream::write_long;
    ops.write_string = &FakeStream::write_string;
    ops.write_octet_seq = &FakeStream::write_octet_seq;
    ops.read_string = &FakeStream::read_string;
    ops.read_octet_seq = &FakeStream::read_octet_seq;
    return ops;
}
const OrvStreamOps FakeStream::kOps = make_ops();

// Every test starts with no allocation failing and ends with every block
// it took back in the ORB.
class TypesTest : public ::testing::Test {
protected:
    void SetUp() override {
        watch().fail_type.clear();
        watch().types.clear();
        watch().files.clear();
        // Blocks that were alive before the test, such as those of globals, are part of the
        // snapshot and so are not counted against it.
        live_before_ = watch().live;
    }
    void TearDown() override {
        // Also runs after a test that stopped early on a failed assertion, so its allocation
        // failure does not outlast it. The test body's local sequences and holders are already
        // destroyed here, which is why the set must match the snapshot again.
        watch().fail_type.clear();
        EXPECT_EQ(watch().live, live_before_) << "ORB blocks left behind";
    }
    // Takes the full type name of the allocation record; an empty name lets allocations succeed
    // again.
    static void fail_allocations_of(const char *type) { watch().fail_type = type; }

private:
    std::set<void *> live_before_;
};

bool ends_with(const std::string &text, const std::string &end) {
    // The size test must come first: for a text shorter than end, the unsigned subtraction would
    // wrap to a huge position and compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

template <class Seq>
void set_texts(Seq &seq, const std::vector<const char *> &texts) {
    seq.length(CORBA::ULong(texts.size()));
    for (CORBA::ULong i = 0; i < texts.size(); ++i) {
        // The slots are plain pointers, so the old text is freed by hand before the new copy is
        // stored, or it would leak. For a slot that is still empty this passes null, which the
        // CORBA C++ mapping allows.
        CORBA::string_free(seq[i]);
        seq[i] = CORBA::string_dup(texts[i]);
    }
}

// ------------------------------------------------------------------
// Allocation records
// ------------------------------------------------------------------

TEST_F(TypesTest, ObjectsAndBuffersCarryTheirTypesRecords) {
    struct Case {
        const char *header;
        std::function<void()> make;
        std::vector<std::string> types;  // object record, then buffer record
    };
    const Case cases[] = {
        {"TndCert_BINARY.h", [] { delete new TndCert_BINARY; }, {"TndCert_BINARY*", "CORBA_Octet*"}},
        {"TndCert_NAMES.h", [] { delete new TndCert_NAMES; }, {"TndCert_NAMES*", "CORBA_Char**"}},
        {"TndCert_LABELS.h", [] { delete new TndCert_LABELS; }, {"TndCert_LABELS*", "CORBA_Char**"}},
        {"TndCert_RLXPROFILES.h", [] { delete new TndCert_RLXPROFILES; },
         {"TndCert_RLXPROFILES*", "CORBA_Char**"}},
        {"TndCert_PBEALGOS.h", [] { delete new TndCert_PBEALGOS; }, {"TndCert_PBEALGOS*", "CORBA_Long*"}},
        {"TndCert_MODULEINFO.h", [] { delete new TndCert_MODULEINFO; }, {"TndCert_MODULEINFO*"}},
        {"TndCert_TOKENINFO.h", [] { delete new TndCert_TOKENINFO; }, {"TndCert_TOKENINFO*"}},
        {"TndCert_CERTINFO.h", [] { delete new TndCert_CERTINFO; }, {"TndCert_CERTINFO*"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        watch().types.clear();
        watch().files.clear();
        c.make();
        // The whole list is compared, so an additional allocation fails the test as well as a
        // wrong name. The sequences take an object and a buffer, the structs only the object.
        EXPECT_EQ(watch().types, c.types);
        // Only the end is compared, since the path in front of the header's name depends on how
        // the build names its files.
        for (const std::string &file : watch().files) EXPECT_TRUE(ends_with(file, c.header)) << file;
    }
}

TEST_F(TypesTest, OperatorNewWithoutMemoryRaisesNoMemory) {
    fail_allocations_of("TndCert_LABELS*");
    EXPECT_THROW(delete new TndCert_LABELS, CORBA::NO_MEMORY);
    fail_allocations_of("TndCert_CERTINFO*");
    // EXPECT_THROW checks just the type; catching the exception by its base class lets the test
    // look at its code and name too.
    try {
        delete new TndCert_CERTINFO;
        FAIL() << "no exception";
    } catch (const CORBA::SystemException &e) {
        EXPECT_EQ(e.code(), 20);
        EXPECT_STREQ(e.name(), "CORBA::NO_MEMORY");
    }
}

// ------------------------------------------------------------------
// Construction and length(n)
// ------------------------------------------------------------------

TEST_F(TypesTest, NewSequencesOwnABufferSizedByTheOrb) {
    TndCert_BINARY binary;
    EXPECT_EQ(binary.length(), 0u);
    EXPECT_GE(binary.maximum(), 1u);
    // The maximum follows the size the ORB reports for the block, not the size asked for. That is
    // why the requested sizes are tested only as lower bounds.
    EXPECT_EQ(binary.maximum(), OrvMemory_size(binary.get_buffer()));
    EXPECT_TRUE(binary.release());

    TndCert_BINARY sized(100);
    EXPECT_EQ(sized.length(), 0u);
    EXPECT_GE(sized.maximum(), 100u);

    TndCert_LABELS labels;
    EXPECT_EQ(labels.maximum(), OrvMemory_size(labels.get_buffer()) / sizeof(char *));
    // The slots past the length must be null too, because a later length() within the maximum
    // exposes them without a new buffer.
    for (CORBA::ULong i = 0; i < labels.maximum(); ++i) EXPECT_EQ(labels.get_buffer()[i], nullptr) << i;

    TndCert_PBEALGOS algos;
    EXPECT_EQ(algos.maximum(), OrvMemory_size(algos.get_buffer()) / sizeof(CORBA::Long));
}

TEST_F(TypesTest, TextSlotsUpToTheMaximumAreEmptyAndReusedInPlace) {
    TndCert_LABELS labels;
    labels.length(5);
    // Taken after length(5), which may itself have replaced the buffer. The later changes stay
    // within the maximum, so the address must hold.
    const char *const *buffer = labels.get_buffer();
    for (CORBA::ULong i = 0; i < 5; ++i) EXPECT_EQ(labels[i], nullptr) << i;

    set_texts(labels, {"a", "b", "c", "d", "e"});
    // Shrinking to 2 and growing back to 5 must lose "c", "d" and "e": the same slots come back
    // into use, and they have to read as empty.
    labels.length(2);
    labels.length(5);
    EXPECT_EQ(labels.get_buffer(), buffer);
    EXPECT_STREQ(labels[0], "a");
    EXPECT_STREQ(labels[1], "b");
    for (CORBA::ULong i = 2; i < 5; ++i) EXPECT_EQ(labels[i], nullptr) << "stale text at " << i;
}

TEST_F(TypesTest, GrowingTextsMovesNewCopiesIntoAFreshBuffer) {
    TndCert_NAMES names;
    names.length(3);
    names[0] = CORBA::string_dup("first module");
    names[2] = CORBA::string_dup("third module");  // slot 1 stays empty
    const char *old0 = names[0];
    const CORBA::ULong old_maximum = names.maximum();

    // One more than the maximum is the smallest length that forces a new buffer.
    names.length(old_maximum + 1);
    EXPECT_EQ(names.length(), old_maximum + 1);
    EXPECT_GE(names.maximum(), old_maximum + 1);
    EXPECT_EQ(names.maximum(), OrvMemory_size(names.get_buffer()) / sizeof(char *));
    EXPECT_STREQ(names[0], "first module");
    // old0 is compared as an address only; the text it pointed to went away with the old buffer.
    // The copies are made while the old texts still exist, so the addresses must differ.
    EXPECT_NE(names[0], old0);
    EXPECT_EQ(names[1], nullptr);
    EXPECT_STREQ(names[2], "third module");
    for (CORBA::ULong i = 3; i < names.maximum(); ++i) EXPECT_EQ(names.get_buffer()[i], nullptr) << i;
}

TEST_F(TypesTest, GrowingPlainValuesCopiesThem) {
    TndCert_BINARY binary;
    binary.length(3);
    binary[0] = 0xde;
    binary[1] = 0xad;
    binary[2] = 0xbe;
    binary.length(binary.maximum() + 5);
    EXPECT_EQ(binary[0], 0xde);
    EXPECT_EQ(binary[1], 0xad);
    EXPECT_EQ(binary[2], 0xbe);

    TndCert_PBEALGOS algos;
    algos.length(2);
    algos[0] = -1;
    algos[1] = 0x7fffffff;
    algos.length(algos.maximum() + 1);
    EXPECT_EQ(algos[0], -1);
    EXPECT_EQ(algos[1], 0x7fffffff);
}

TEST_F(TypesTest, FailedGrowthRaisesNoMemoryAndChangesNothing) {
    TndCert_LABELS labels;
    set_texts(labels, {"one", "two"});
    const char *const *buffer = labels.get_buffer();
    const char *one = labels[0];
    const CORBA::ULong maximum = labels.maximum();

    // Growth can fail in two places, first at the new pointer buffer and then at a text copied
    // into it. Both must leave the old buffer, its texts, the length and the maximum as they were,
    // so the old parts may be given up only once the copies are complete.
    fail_allocations_of("CORBA_Char**");
    EXPECT_THROW(labels.length(maximum + 1), CORBA::NO_MEMORY);
    // A text copy that fails halfway takes the half-filled buffer with it.
    fail_allocations_of("char *");
    EXPECT_THROW(labels.length(maximum + 1), CORBA::NO_MEMORY);

    EXPECT_EQ(labels.get_buffer(), buffer);
    EXPECT_EQ(labels.length(), 2u);
    EXPECT_EQ(labels.maximum(), maximum);
    EXPECT_EQ(labels[0], one);
    EXPECT_STREQ(labels[1], "two");

    TndCert_BINARY binary;
    binary.length(1);
    binary[0] = 7;
    fail_allocations_of("CORBA_Octet*");
    EXPECT_THROW(binary.length(1000), CORBA::NO_MEMORY);
    EXPECT_EQ(binary.length(), 1u);
    EXPECT_EQ(binary[0], 7);
}

TEST_F(TypesTest, SequenceWhoseBufferFailedHasNoneUntilItGrows) {
    // A constructor whose buffer cannot be had does not throw. It leaves a null buffer with length
    // and maximum 0, and the error comes up only when a length above 0 is asked for.
    fail_allocations_of("CORBA_Octet*");
    TndCert_BINARY binary;
    TndCert_BINARY sized(64);
    fail_allocations_of("CORBA_Char**");
    TndCert_LABELS labels;
    for (const auto *seq : {&binary, &sized}) {
        EXPECT_EQ(seq->get_buffer(), nullptr);
        EXPECT_EQ(seq->length(), 0u);
        EXPECT_EQ(seq->maximum(), 0u);
    }
    EXPECT_EQ(labels.get_buffer(), nullptr);
    EXPECT_EQ(labels.maximum(), 0u);

    // Still no memory: the length stays 0; an empty length needs no buffer.
    EXPECT_THROW(labels.length(1), CORBA::NO_MEMORY);
    EXPECT_EQ(labels.length(), 0u);
    labels.length(0);

    FakeStream stream;
    labels._marshal(stream.get());
    binary._marshal(stream.get());
    // Both can be sent without a buffer: the labels as a bare count of 0, the binary as an empty
    // run of octets.
    EXPECT_EQ(stream.written, (std::vector<Value>{count_value(0), octets_value({})}));

    fail_allocations_of("");
    binary.length(3);
    EXPECT_NE(binary.get_buffer(), nullptr);
    EXPECT_GE(binary.maximum(), 3u);
    labels.length(2);
    EXPECT_EQ(labels[0], nullptr);
    EXPECT_EQ(labels[1], nullptr);
}

// ------------------------------------------------------------------
// Stream forms
// ------------------------------------------------------------------

TEST_F(TypesTest, SequencesMarshalCountThenElements) {
    TndCert_LABELS labels;
    set_texts(labels, {"Server-Cert", "", "CA root"});
    labels.length(4);  // an empty slot goes out as ""
    TndCert_LABELS empty;
    TndCert_PBEALGOS algos;
    algos.length(2);
    algos[0] = 3;
    algos[1] = -7;
    TndCert_BINARY binary;
    binary.length(2);
    binary[0] = 0x30;
    binary[1] = 0x82;

    struct Case {
        const char *name;
        std::function<void(OrvStream *)> marshal;
        std::vector<Value> expected;
    };
    // The binary has no count of its own in the expected list, because its length and bytes go out
    // in a single octet sequence write.
    const Case cases[] = {
        {"labels", [&](OrvStream *s) { labels._marshal(s); },
         {count_value(4), string_value("Server-Cert"), string_value(""), string_value("CA root"),
          string_value("")}},
        {"empty labels", [&](OrvStream *s) { empty._marshal(s); }, {count_value(0)}},
        {"algorithms", [&](OrvStream *s) { algos._marshal(s); }, {count_value(2), long_value(3), long_value(-7)}},
        {"binary", [&](OrvStream *s) { binary._marshal(s); }, {octets_value({0x30, 0x82})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeStream stream;
        c.marshal(stream.get());
        EXPECT_EQ(stream.written, c.expected);
        EXPECT_EQ(stream.status(), 0);
    }
}

TEST_F(TypesTest, ElementWritesStopWhenTheStatusTurns) {
    TndCert_NAMES names;
    set_texts(names, {"a", "b", "c", "d"});
    TndCert_PBEALGOS algos;
    algos.length(4);

    // Write 0 is the count and writes 1 to 4 are the elements. With fail_at 2 the count and the
    // first element go out and the second element fails, which makes 3 attempts; a loop that
    // ignored the status would make 5.
    for (int fail_at = 0; fail_at <= 4; ++fail_at) {
        SCOPED_TRACE(fail_at);
        FakeStream text_stream, long_stream;
        text_stream.fail_write_at = long_stream.fail_write_at = fail_at;
        names._marshal(text_stream.get());
        algos._marshal(long_stream.get());
        EXPECT_EQ(text_stream.write_attempts, fail_at + 1);
        EXPECT_EQ(long_stream.write_attempts, fail_at + 1);
        EXPECT_EQ(text_stream.status(), ORV_MARSHAL);
    }
}

TEST_F(TypesTest, StructsMarshalEveryMemberInOrderWithoutStatusTests) {
    TndCert_CERTINFO cert;
    cert.CertLabel = "my label";
    cert.SerialNum = "01 a2";
    cert.Signature = "5f 3c";
    TndCert_MODULEINFO module;
    module.ModuleName = "Software Token";
    module.PKCS11Version = "2.1";
    TndCert_TOKENINFO token;
    token.TokenName = "tndcert";
    token.State = "Initialized";

    struct Case {
        const char *name;
        std::function<void(OrvStream *)> marshal;
        size_t members;
        std::string first, last;
    };
    const Case cases[] = {
        {"CERTINFO", [&](OrvStream *s) { cert._marshal(s); }, 29, "my label", "5f 3c"},
        {"MODULEINFO", [&](OrvStream *s) { module._marshal(s); }, 6, "Software Token", "2.1"},
        {"TOKENINFO", [&](OrvStream *s) { token._marshal(s); }, 12, "tndcert", "Initialized"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeStream stream;
        c.marshal(stream.get());
        ASSERT_EQ(stream.written.size(), c.members);
        for (const Value &v : stream.written) EXPECT_EQ(v.kind, Kind::String);
        EXPECT_EQ(stream.written.front().text, c.first);
        EXPECT_EQ(stream.written.back().text, c.last);

        FakeStream failing;
        // The opposite of the sequences: the first write fails and the remaining members must
        // still be attempted, so the attempts equal the member count.
        failing.fail_write_at = 0;
        c.marshal(failing.get());
        EXPECT_EQ(failing.write_attempts, int(c.members));
    }
    FakeStream stream;
    cert._marshal(stream.get());
    EXPECT_EQ(stream.written[15].text, "01 a2");  // SerialNum: 16th member
    EXPECT_EQ(stream.written[1].text, "");        // empty SubjectCountry
}

TEST_F(TypesTest, CertReqInfoReadsElevenStringsIntoItsMembers) {
    static const char *const kTexts[] = {"Common", "User", "Email", "Org", "Unit", "Locality",
                                         "State", "Country", "Request", "Admin", "Phone"};
    TndCert_CERTREQINFO info;
    info.CommonName = "old name";
    info.Phone = "old phone";

    FakeStream stream;
    for (const char *text : kTexts) stream.script.push_back({string_value(text)});
    info._unmarshal(stream.get());
    EXPECT_EQ(stream.status(), 0);
    EXPECT_TRUE(stream.script.empty());
    const char *const got[] = {info.CommonName.in(), info.UserID.in(),  info.EmailID.in(),
                               info.Org.in(),        info.OrgUnit.in(), info.Locality.in(),
                               info.State.in(),      info.Country.in(), info.ReqName.in(),
                               info.SvrAdmn.in(),    info.Phone.in()};
    for (size_t i = 0; i < 11; ++i) EXPECT_STREQ(got[i], kTexts[i]) << i;

    // A failing read in the middle: every member is still visited, and the
    // ones that were not read are empty.
    FakeStream failing;
    failing.script.push_back({string_value("Common")});
    // UserID fails on this step, and the nine members after it find the script empty, which gives
    // 11 attempts. The texts left from the first pass must be gone, so the members that were not
    // read are null.
    failing.script.push_back({string_value(""), true});
    info._unmarshal(failing.get());
    EXPECT_EQ(failing.read_attempts, 11);
    EXPECT_EQ(failing.status(), ORV_MARSHAL);
    EXPECT_STREQ(info.CommonName.in(), "Common");
    EXPECT_EQ(info.UserID.in(), nullptr);
    EXPECT_EQ(info.Phone.in(), nullptr);
}

TEST_F(TypesTest, BinaryUnmarshalTakesTheReadBuffer) {
    TndCert_BINARY binary;
    binary.length(1);
    const CORBA::Octet *old = binary.get_buffer();

    FakeStream stream;
    std::vector<CORBA::Octet> der(300, 0x5a);
    stream.script.push_back({octets_value(der)});
    binary._unmarshal(stream.get());
    EXPECT_EQ(stream.status(), 0);
    EXPECT_NE(binary.get_buffer(), old);
    EXPECT_EQ(binary.length(), 300u);
    // The sequence adopts the stream's block as it is, so its maximum is the block's size as the
    // ORB reports it, which need not be exactly 300.
    EXPECT_EQ(binary.maximum(), OrvMemory_size(binary.get_buffer()));
    EXPECT_TRUE(binary.release());
    EXPECT_EQ(std::vector<CORBA::Octet>(binary.get_buffer(), binary.get_buffer() + 300), der);
}

TEST_F(TypesTest, FailedBinaryUnmarshalChangesNothing) {
    struct Case {
        const char *name;
        ReadStep step;
        bool status_already_set;
    };
    const Case cases[] = {
        {"read fails", {octets_value({1, 2, 3}), true, false}, false},
        {"read fails after allocating", {octets_value({1, 2, 3}), true, true}, false},
        {"status failed before the read", {octets_value({1, 2, 3})}, true},
        {"next value is no octet sequence", {string_value("x")}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TndCert_BINARY binary;
        binary.length(2);
        binary[0] = 0xaa;
        binary[1] = 0xbb;
        const CORBA::Octet *buffer = binary.get_buffer();
        const CORBA::ULong maximum = binary.maximum();

        FakeStream stream;
        stream.script.push_back(c.step);
        // Here the scripted read itself would succeed, but the stream does not clear an earlier
        // status. Whatever such a read hands out must not replace the sequence's own data, nor be
        // left unfreed.
        if (c.status_already_set) stream.set_status(ORV_COMM_FAILURE);
        binary._unmarshal(stream.get());
        EXPECT_NE(stream.status(), 0);
        EXPECT_EQ(binary.get_buffer(), buffer);
        EXPECT_EQ(binary.length(), 2u);
        EXPECT_EQ(binary.maximum(), maximum);
        EXPECT_TRUE(binary.release());
        EXPECT_EQ(binary[0], 0xaa);
        EXPECT_EQ(binary[1], 0xbb);
    }
}

// ------------------------------------------------------------------
// Holders
// ------------------------------------------------------------------

// A servant fills its out value as the generated code expects: allocate,
// fill through a local holder, hand over with _retn.
void get_labels(TndCert_LABELS_out labels) {
    TndCert_LABELS_var result(new TndCert_LABELS);
    result->length(2);
    result[0] = CORBA::string_dup("user cert");
    result[1] = CORBA::string_dup("ca cert");
    // _retn empties the local holder, so its destructor does not free the sequence the caller now
    // owns. Until then the holder would free it if a step above threw.
    labels = result._retn();
}

TEST_F(TypesTest, HoldersOwnAndHandOver) {
    const size_t live_at_start = watch().live.size();
    {
        TndCert_LABELS_var labels;
        EXPECT_EQ(labels.in(), nullptr);
        get_labels(labels);
        ASSERT_NE(labels.in(), nullptr);
        EXPECT_EQ(labels->length(), 2u);
        EXPECT_STREQ(labels[0], "user cert");
        EXPECT_STREQ(labels[1], "ca cert");

        // An out reference on the holder frees what it held.
        get_labels(labels);
        EXPECT_STREQ(labels[1], "ca cert");

        TndCert_LABELS *given = labels._retn();
        EXPECT_EQ(labels.in(), nullptr);
        // The holder owns the sequence again from here, so given must not be deleted separately.
        labels = given;
        EXPECT_EQ(labels.in(), given);

        // Frees the held sequence at once, along with its buffer and texts, which is why the block
        // count is back at its start before the scope ends.
        labels.out();
        EXPECT_EQ(labels.in(), nullptr);
        EXPECT_EQ(watch().live.size(), live_at_start);

        // Left in the holder on purpose: the count after the scope shows that the destructor frees
        // it.
        labels = new TndCert_LABELS;
    }
    EXPECT_EQ(watch().live.size(), live_at_start);

    // An out reference on a plain pointer empties it and stores what it is given.
    TndCert_CERTINFO earlier;
    // slot points at a local object, which must not be deleted. An out reference on a plain
    // pointer only clears it, unlike one on a holder, which frees the old value.
    TndCert_CERTINFO *slot = &earlier;
    {
        TndCert_CERTINFO_out out(slot);
        EXPECT_EQ(slot, nullptr);
        out = new TndCert_CERTINFO;
        out->CertLabel = "label";
    }
    // Takes over the object stored through the out reference; without it nothing would free that
    // object.
    TndCert_CERTINFO_var cert(slot);
    EXPECT_STREQ(cert->CertLabel.in(), "label");

    TndCert_BINARY_var binary(new TndCert_BINARY(16));
    binary[0] = 9;
    EXPECT_EQ((*binary.in())[0], 9);
    TndCert_BINARY_out binary_out(binary);
    EXPECT_EQ(binary.in(), nullptr);
}

// A buffer handed in with release clear stays its owner's: it is neither
// freed nor changed, and growth makes the sequence own a copy.
struct BorrowRecords {
    static constexpr OrvAllocRecord object{0, "borrowing labels", __FILE__, __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Char**", __FILE__, __LINE__};
};
// Gives the test a constructor that takes a foreign buffer; the false passed on is the release
// flag.
class BorrowingLabels : public orv::TextSequence<BorrowRecords> {
public:
    BorrowingLabels(CORBA::ULong maximum, CORBA::ULong length, char **buffer)
        : orv::TextSequence<BorrowRecords>(maximum, length, buffer, false) {}
};

TEST_F(TypesTest, BorrowedBufferStaysWithItsOwner) {
    // Both the text and the pointer array are local variables, so freeing either one would be an
    // error and not just a leak.
    char first[] = "lent";
    char *lent[2] = {first, nullptr};
    {
        BorrowingLabels labels(2, 1, lent);
        EXPECT_FALSE(labels.release());
        EXPECT_EQ(labels.maximum(), 2u);
        // In a sequence that owns its texts this would leave slot 0 empty. Here the lent pointer
        // must still be there, as the sequence may not free or clear it.
        labels.length(0);
        labels.length(1);
        EXPECT_EQ(labels[0], first);

        // Length 3 exceeds the lent maximum of 2, so the text is copied into a buffer of the
        // sequence's own and release turns true. The destructor then frees only those copies.
        labels.length(3);
        EXPECT_TRUE(labels.release());
        EXPECT_STREQ(labels[0], "lent");
        EXPECT_NE(labels[0], first);
    }
    EXPECT_EQ(lent[0], first);
    EXPECT_STREQ(first, "lent");
}

}  // namespace
