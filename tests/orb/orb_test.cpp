/*
 * Exercises the ORB runtime through its C interface and its C++ mapping, from parent-linked memory
 * blocks and strings to object references, requests, logging and forks beside held locks. The
 * request tests share one route: the fixture registers a component, a lookup of its name yields an
 * object reference, arguments are written to a stream, and invoke runs the handler registered for
 * the operation. The handler reads and answers on a stream too, and the test then reads status and
 * reply values from the stream it wrote to. A component therefore has to be registered before its
 * name is looked up, and a stream invoked before its reply is read.
 */
#include "child.h"
#include "corba.h"
#include "orv.h"
#include "lock_hold.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Blocks made with this record carry the line of this definition, not that of the allocating call.
// It has static lifetime, so its address outlives them all.
const OrvAllocRecord kRecord = {0, "test", __FILE__, __LINE__};

TEST(OrvMemory, BlocksBelongingToAParentAreFreedWithIt) {
    void *parent = OrvMemory__alloc(&kRecord, 10, nullptr);
    ASSERT_NE(parent, nullptr);
    // The requested size is a lower bound: a block asked for with 10 bytes may report more.
    EXPECT_GE(OrvMemory_size(parent), 10u);
    void *child = OrvMemory__alloc(&kRecord, 100, parent);
    // A third level, so that freeing the parent has to reach a block that is not its direct child.
    void *grandchild = OrvMemory__alloc(&kRecord, 1, child);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(grandchild, nullptr);
    std::memset(child, 0xab, OrvMemory_size(child));  // the whole usable size is ours
    // Freeing a child alone unlinks it; the parent later frees only what is left.
    void *other = OrvMemory__alloc(&kRecord, 5, parent);
    OrvMemory__free(other, 1);
    OrvMemory__free(parent, 1);  // ASan reports a leak or double free if this is wrong
    OrvMemory__free(nullptr, 1);
}

TEST(OrvMemory, SizesAndStrings) {
    void *empty = OrvMemory__alloc(&kRecord, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    // A request for zero bytes still yields a real block with at least one usable byte, not null.
    EXPECT_GE(OrvMemory_size(empty), 1u);
    OrvMemory__free(empty, 1);
    // Only 8 more bytes fit below SIZE_MAX, so a larger header added to this size would wrap to a
    // small total. The expected answer is null, not a block that is too short.
    EXPECT_EQ(OrvMemory__alloc(&kRecord, SIZE_MAX - 8, nullptr), nullptr);

    char *copy = OrvString_dup("tndpkcs11");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "tndpkcs11");
    OrvMemory__free(copy, 1);
    EXPECT_EQ(OrvString_dup(nullptr), nullptr);
    char *blank = OrvString_alloc(4);
    EXPECT_STREQ(blank, "");
    // Four characters asked for plus the terminator make five bytes.
    EXPECT_GE(OrvMemory_size(blank), 5u);
    OrvMemory__free(blank, 1);
}

TEST(CorbaStringVar, OwnsAndHandsOver) {
    CORBA::String_var a("abc");
    CORBA::String_var b = a;
    EXPECT_STREQ(b.in(), "abc");
    // The copy needs its own buffer, because both variables free what they hold when they go out
    // of scope.
    EXPECT_NE(a.in(), b.in());
    // _retn passes the string to the caller and leaves b null, so the explicit string_free below
    // is the one release of that buffer.
    char *taken = b._retn();
    EXPECT_EQ(b.in(), nullptr);
    CORBA::string_free(taken);
    {
        // Binding a to the out parameter empties it at once, and the assignment then stores into a
        // itself. The new string is still there after out has gone.
        CORBA::String_out out(a);
        EXPECT_EQ(a.in(), nullptr);
        out = CORBA::string_dup("new");
    }
    EXPECT_STREQ(a.in(), "new");
}

TEST(CorbaExceptions, CarryNameAndCode) {
    try {
        CORBA::raise_system_exception(20);
        FAIL();
    } catch (const CORBA::NO_MEMORY &e) {
        EXPECT_STREQ(e.name(), "CORBA::NO_MEMORY");
        // The number given to raise_system_exception selects the class that is thrown and comes
        // back through code(): 20 gives NO_MEMORY.
        EXPECT_EQ(e.code(), 20);
        EXPECT_EQ(e.minor(), 0u);
        EXPECT_EQ(e.completed(), 1);
    }
    // Numbers with no exception of their own here, on either side of the range and inside it, come
    // back as code 30 instead of the number passed.
    for (CORBA::Long code : {0, 1, 31, -4}) {
        try {
            CORBA::raise_system_exception(code);
        } catch (const CORBA::SystemException &e) {
            EXPECT_EQ(e.code(), 30) << code;
        }
    }
    EXPECT_STREQ(OrvSystemException_name(23), "CORBA::NO_PERMISSION");
}

// A test component: "echo" returns its long and string arguments, "fail"
// raises a user exception reply, counters track servants.
int g_created = 0;
// Both counters run on through the whole process, so a test saves their values first and checks
// differences, not totals.
int g_destroyed = 0;

// Answers a long one higher and the same string: 41 and "hello" come back as 42 and "hello". The
// reads must follow the order in which the client wrote.
void echo(OrvStream *s, void *) {
    CORBA_Long value = 0;
    char *text = nullptr;
    s->ops->read_long(s, &value);
    s->ops->read_string(s, &text, 0);
    // Values still unread at this point turn the status into a marshal error, so this call has to
    // come before the status check that decides whether to reply.
    s->ops->end_in_args(s);
    if (s->status == 0) {
        value += 1;
        s->ops->write_long(s, &value);
        s->ops->write_string(s, &text, 0);
    }
    // Runs on the failure path too, where text may still be null. The client reads the echoed
    // string after this free, so the reply cannot depend on this buffer.
    OrvMemory__free(text, 1);
}

// Writes a long before starting the exception to show that begin_user_exception discards it: the
// client finds one reply value, the id string, and not the 7.
void user_failure(OrvStream *s, void *) {
    s->ops->end_in_args(s);
    CORBA_Long partial = 7;
    s->ops->write_long(s, &partial);
    s->ops->begin_user_exception(s);
    char *id = const_cast<char *>("IDL:Test/Oops:1.0");
    s->ops->write_string(s, &id, 0);
}

// The numeric types of a request stream, each with a write and a read of
// one value; "as_<name>" reads its one in-argument as that type.
struct NumericType {
    const char *name;
    // Used twice: registrar registers read_as under this name, and read_as compares the running
    // operation with it to pick the reader.
    const char *read_operation;
    void (*write)(OrvStream *s);
    void (*read)(OrvStream *s);
};

// kWrite is a pointer to a member of the operations table that is itself a function pointer, so
// the call first fetches that entry from s->ops and then calls it. A T that does not match the
// entry's signature fails to compile.
template <typename T, void (*OrvStreamOps::*kWrite)(OrvStream *, const T *)>
void write_one(OrvStream *s) {
    // One is representable in every listed type, boolean and char included, so only the type can
    // make a read fail.
    const T v = 1;
    (s->ops->*kWrite)(s, &v);
}

// The value read is dropped; what the tests look at is the status the read leaves in the stream.
template <typename T, void (*OrvStreamOps::*kRead)(OrvStream *, T *)>
void read_one(OrvStream *s) {
    T v{};
    (s->ops->*kRead)(s, &v);
}

// Builds a whole row from one name, so its parts cannot drift apart: short gives "short",
// "as_short", write_short and read_short.
#define NUMERIC_TYPE(name, T) \
    { #name, "as_" #name, write_one<T, &OrvStreamOps::write_##name>, read_one<T, &OrvStreamOps::read_##name> }
const NumericType kNumericTypes[] = {
    NUMERIC_TYPE(short, CORBA_Short), NUMERIC_TYPE(ushort, CORBA_UShort), NUMERIC_TYPE(char, CORBA_Char),
    NUMERIC_TYPE(long, CORBA_Long),   NUMERIC_TYPE(ulong, CORBA_ULong),   NUMERIC_TYPE(double, CORBA_Double),
    NUMERIC_TYPE(octet, CORBA_Octet), NUMERIC_TYPE(boolean, CORBA_Boolean),
};
#undef NUMERIC_TYPE

// One handler serves all the "as_" operations and tells them apart by the operation name the
// stream carries. It writes no reply, so the status alone shows whether the types agreed.
void read_as(OrvStream *s, void *) {
    const std::string operation = OrvStream_operation(s);
    for (const NumericType &type : kNumericTypes)
        if (operation == type.read_operation) type.read(s);
    s->ops->end_in_args(s);
}

// For "_create" the second argument is the place to store the new servant, while destroy gets the
// servant itself. The servant is just an int holding its creation number.
void create(OrvStream *, void *slot) {
    ++g_created;
    *static_cast<void **>(slot) = new int(g_created);
}

void destroy(OrvStream *, void *servant) {
    ++g_destroyed;
    // The cast has to name the type that create allocated, since the servant travels as a void
    // pointer.
    delete static_cast<int *>(servant);
}

// Tells the registry which function serves each operation name. "_create" and "_destroy" are not
// called by clients: the first runs when a lookup makes a servant, the second when its last
// reference is released.
void registrar(OrvSkeletonRegistry *r) {
    r->ops->register_operation(r, "echo", echo);
    r->ops->register_operation(r, "fail", user_failure);
    for (const NumericType &type : kNumericTypes) r->ops->register_operation(r, type.read_operation, read_as);
    r->ops->register_operation(r, "_create", create);
    r->ops->register_operation(r, "_destroy", destroy);
}

class OrbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list ends with a null pointer. The first id is the one a reference reports as its
        // own, and the second is a further interface it can be narrowed to.
        static const char *const ids[] = {"IDL:Test/Echo:1.0", "IDL:Test/Base:1.0", nullptr};
        // A user's component, as the host registers the tests' callback.
        ASSERT_EQ(OrvHost_registerComponent("pseudo://cpp/echo", registrar, ids), 0);
        orb_ = new_OrvORB(&status_, 0, nullptr);
        ASSERT_EQ(status_, 0);
    }
    // Runs after each test, before the next SetUp registers the same component name again and
    // expects 0.
    void TearDown() override { OrvHost_reset(); }

    // The result belongs to the caller, who releases it with delete_OrvObjectRef. On failure it is
    // null and the reason is in status_.
    OrvObjectRef *resolve(const char *name) { return OrvORB_string_to_object(&status_, orb_, name); }

    OrvORB *orb_ = nullptr;
    CORBA_Long status_ = 0;
};

TEST_F(OrbTest, EachLookupMakesAFreshServantAndTheLastReleaseDestroysIt) {
    int created = g_created, destroyed = g_destroyed;
    OrvObjectRef *a = resolve("pseudo://cpp/echo");
    OrvObjectRef *b = resolve("pseudo://cpp/echo");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_created, created + 2);
    // A duplicate shares the servant of a, so deleting a leaves the destroy count unchanged and
    // deleting a2 raises it by one.
    OrvObjectRef *a2 = OrvObjectRef_dup(a);
    delete_OrvObjectRef(a);
    EXPECT_EQ(g_destroyed, destroyed);
    delete_OrvObjectRef(a2);
    EXPECT_EQ(g_destroyed, destroyed + 1);
    delete_OrvObjectRef(b);
    EXPECT_EQ(g_destroyed, destroyed + 2);
}

TEST_F(OrbTest, NamesAndNarrowing) {
    EXPECT_EQ(resolve("pseudo://cpp/none"), nullptr);
    EXPECT_EQ(status_, ORV_OBJECT_NOT_EXIST);
    // A name registered without a target but with a status makes each lookup of it fail with that
    // status.
    ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", nullptr, ORV_NO_PERMISSION), 0);
    EXPECT_EQ(resolve("SSLServiceProvider"), nullptr);
    EXPECT_EQ(status_, ORV_NO_PERMISSION);
    ASSERT_EQ(OrvHost_registerName("Echo", "pseudo://cpp/echo", 0), 0);
    OrvObjectRef *ref = resolve("Echo");
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(OrvObjectRef_repository_id(ref), "IDL:Test/Echo:1.0");

    OrvObjectRef *base = OrvObjectRef_narrow(&status_, ref, "IDL:Test/Base:1.0");
    EXPECT_NE(base, nullptr);
    // Narrowing to an interface the object lacks answers null but leaves the status at 0, so a
    // caller has to check the pointer.
    EXPECT_EQ(OrvObjectRef_narrow(&status_, ref, "IDL:Test/Other:1.0"), nullptr);
    EXPECT_EQ(status_, 0);
    // The narrowed reference is released separately from the one it came from.
    delete_OrvObjectRef(base);
    delete_OrvObjectRef(ref);
}

// Holds one request stream for the length of a scope. The status of its creation is not kept, and
// the destructor calls through s, so s must not be null.
struct Request {
    explicit Request(OrvObjectRef *target, const char *op) {
        CORBA_Long status = 0;
        s = new_OrvStream(&status, target, 0, op);
    }
    ~Request() { s->ops->release(s); }
    OrvStream *s;
};

// The same stream carries the request out and the reply back, and the reply can be read as soon as
// invoke returns.
TEST_F(OrbTest, RequestAndReplyTravelTyped) {
    OrvObjectRef *ref = resolve("pseudo://cpp/echo");
    Request r(ref, "echo");
    CORBA_Long v = 41;
    char *text = const_cast<char *>("hello");
    r.s->ops->write_long(r.s, &v);
    r.s->ops->write_string(r.s, &text, 0);
    r.s->ops->invoke(r.s);
    EXPECT_EQ(r.s->status, 0);
    CORBA_Long out = 0;
    char *echoed = nullptr;
    r.s->ops->read_long(r.s, &out);
    r.s->ops->read_string(r.s, &echoed, 0);
    EXPECT_EQ(out, 42);
    EXPECT_STREQ(echoed, "hello");
    OrvMemory__free(echoed, 1);
    // With both values read, the type of the next one is reported as none.
    EXPECT_EQ(OrvStream_peek(r.s), ORV_T_NONE);
    delete_OrvObjectRef(ref);
}

// Whether the n octets at what lie anywhere in the stream's own block.
bool StreamHolds(OrvStream *s, const char *what, size_t n) {
    const auto *block = reinterpret_cast<const unsigned char *>(s);
    // Needs s to be the start of a malloc block. The usable size covers all of it, beyond the
    // declared size of OrvStream.
    const size_t size = malloc_usable_size(s);
    // Written as a sum because size - n would wrap for a block shorter than n.
    for (size_t i = 0; i + n <= size; ++i)
        if (std::memcmp(block + i, what, n) == 0) return true;
    return false;
}

// A short value carried in the stream itself (a PIN of a few octets) is
// wiped when it goes: once read, and when the stream is kept for the next
// request with the value unread.
TEST_F(OrbTest, AShortValueCarriedInPlaceIsWipedWhenItGoes) {
    OrvObjectRef *ref = resolve("pseudo://cpp/echo");
    const char secret[] = "Pq7#";
    const size_t n = std::strlen(secret);
    // The three states in which the stream is released: everything read, arguments written but not
    // invoked, and a reply not read.
    enum class Leave { kNothing, kRequestUnread, kReplyUnread };
    for (Leave leave : {Leave::kNothing, Leave::kRequestUnread, Leave::kReplyUnread}) {
        SCOPED_TRACE(static_cast<int>(leave));
        CORBA_Long status = 0;
        OrvStream *s = new_OrvStream(&status, ref, 0, "echo");
        ASSERT_NE(s, nullptr);
        CORBA_Long v = 1;
        char *text = const_cast<char *>(secret);
        s->ops->write_long(s, &v);
        s->ops->write_string(s, &text, 0);
        // Checked first because the later searches would succeed without proving anything if the
        // string were held in a separate block.
        ASSERT_TRUE(StreamHolds(s, secret, n)) << "the value is not carried in place";
        if (leave != Leave::kRequestUnread) {
            s->ops->invoke(s);
            ASSERT_EQ(s->status, 0);
        }
        if (leave == Leave::kNothing) {
            CORBA_Long out = 0;
            char *echoed = nullptr;
            s->ops->read_long(s, &out);
            s->ops->read_string(s, &echoed, 0);
            EXPECT_STREQ(echoed, secret);
            OrvMemory__free(echoed, 1);
            EXPECT_FALSE(StreamHolds(s, secret, n)) << "read values stay";
        }
        s->ops->release(s);
        // The stream released is the one kept for the next request.
        OrvStream *next = new_OrvStream(&status, ref, 0, "echo");
        // Getting the same address back is what gives the next search its meaning: it looks at the
        // very memory that held the value.
        ASSERT_EQ(next, s);
        EXPECT_FALSE(StreamHolds(next, secret, n)) << "the kept stream holds the value";
        next->ops->release(next);
    }
    delete_OrvObjectRef(ref);
}

TEST_F(OrbTest, MarshalFaults) {
    OrvObjectRef *ref = resolve("pseudo://cpp/echo");
    {  // wrong type: the handler's read of a long meets a string
        Request r(ref, "echo");
        char *text = const_cast<char *>("x");
        r.s->ops->write_string(r.s, &text, 0);
        // Two strings match the number of values echo reads, so the type of the first is the only
        // thing wrong.
        r.s->ops->write_string(r.s, &text, 0);
        r.s->ops->invoke(r.s);
        EXPECT_EQ(r.s->status, ORV_MARSHAL);
    }
    {  // a value left unread at the end of the in-arguments
        Request r(ref, "echo");
        CORBA_Long v = 1;
        char *text = const_cast<char *>("x");
        r.s->ops->write_long(r.s, &v);
        r.s->ops->write_string(r.s, &text, 0);
        // The handler's two reads succeed here; it is end_in_args that meets this third value and
        // sets the marshal status.
        r.s->ops->write_long(r.s, &v);
        r.s->ops->invoke(r.s);
        EXPECT_EQ(r.s->status, ORV_MARSHAL);
    }
    {  // missing arguments
        Request r(ref, "echo");
        r.s->ops->invoke(r.s);
        EXPECT_EQ(r.s->status, ORV_MARSHAL);
    }
    {  // reading past the reply
        Request r(ref, "fail");
        r.s->ops->invoke(r.s);
        EXPECT_EQ(r.s->status, ORV_USER_EXCEPTION);
        // The one value left is the exception's id; the long written ahead of it is gone.
        EXPECT_EQ(OrvStream_remaining(r.s), 1u);
        char *id = nullptr;
        // Nothing is read while the status says user exception.
        r.s->ops->read_string(r.s, &id, 0);
        EXPECT_EQ(id, nullptr);
        EXPECT_EQ(r.s->status, ORV_USER_EXCEPTION);
        // Clearing the status by hand is what lets the client read the id out of an exception
        // reply.
        r.s->status = 0;
        r.s->ops->read_string(r.s, &id, 0);
        EXPECT_EQ(OrvStream_remaining(r.s), 0u);
        EXPECT_STREQ(id, "IDL:Test/Oops:1.0");  // values before the exception are dropped
        OrvMemory__free(id, 1);
        CORBA_Long more = 0;
        r.s->ops->read_long(r.s, &more);
        EXPECT_EQ(r.s->status, ORV_MARSHAL);
    }
    {
        // Creating the stream does not check the operation name; the refusal comes from invoke.
        Request r(ref, "NoSuchOperation");
        r.s->ops->invoke(r.s);
        EXPECT_EQ(r.s->status, ORV_BAD_OPERATION);
    }
    delete_OrvObjectRef(ref);
}

// Tries all 64 pairs of the eight types. Types of equal width must not be interchangeable either:
// a long read as an unsigned long is a marshal error.
TEST_F(OrbTest, EveryNumericTypeIsReadOnlyAsItself) {
    OrvObjectRef *ref = resolve("pseudo://cpp/echo");
    for (const NumericType &written : kNumericTypes) {
        for (const NumericType &read : kNumericTypes) {
            Request r(ref, read.read_operation);
            written.write(r.s);
            r.s->ops->invoke(r.s);
            // Both loops walk the same array, so equal addresses mean the same type.
            const CORBA_Long expected = &written == &read ? 0 : ORV_MARSHAL;
            EXPECT_EQ(r.s->status, expected) << written.name << " written, read as " << read.name;
        }
    }
    delete_OrvObjectRef(ref);
}

TEST_F(OrbTest, RemainingCountsWhatIsLeftToRead) {
    OrvObjectRef *ref = resolve("pseudo://cpp/echo");
    Request r(ref, "echo");
    CORBA_Long v = 1;
    char *text = const_cast<char *>("x");
    r.s->ops->write_long(r.s, &v);
    EXPECT_EQ(OrvStream_remaining(r.s), 0u);  // a client that writes has nothing to read
    r.s->ops->write_string(r.s, &text, 0);
    r.s->ops->invoke(r.s);
    // Counts values, not bytes: echo's long and string make two.
    EXPECT_EQ(OrvStream_remaining(r.s), 2u);
    r.s->ops->read_long(r.s, &v);
    EXPECT_EQ(OrvStream_remaining(r.s), 1u);
    delete_OrvObjectRef(ref);
}

TEST_F(OrbTest, InjectedAnswersEndRequestsBeforeTheServant) {
    OrvObjectRef *ref = resolve("pseudo://cpp/echo");
    // The last argument is how many requests get this answer. With 2, the first two fail as
    // transient and the third reaches echo.
    ASSERT_EQ(OrvHost_injectStatus("pseudo://cpp/echo", "echo", ORV_TRANSIENT, 2), 0);
    for (CORBA_Long expected : {CORBA_Long{ORV_TRANSIENT}, CORBA_Long{ORV_TRANSIENT}, CORBA_Long{0}}) {
        Request r(ref, "echo");
        CORBA_Long v = 1;
        char *text = const_cast<char *>("x");
        r.s->ops->write_long(r.s, &v);
        r.s->ops->write_string(r.s, &text, 0);
        r.s->ops->invoke(r.s);
        EXPECT_EQ(r.s->status, expected);
        // An injected failure carries no reply values, while a real answer from echo has two.
        EXPECT_EQ(OrvStream_remaining(r.s), expected ? 0u : 2u);
    }
    EXPECT_EQ(OrvHost_injectedLeft("pseudo://cpp/echo", "echo"), 0u);
    // Another operation of the same component is not touched.
    ASSERT_EQ(OrvHost_injectStatus("pseudo://cpp/echo", "fail", ORV_NO_PERMISSION, 1), 0);
    EXPECT_EQ(OrvHost_injectedLeft("pseudo://cpp/echo", "echo"), 0u);
    {
        Request r(ref, "fail");
        r.s->ops->invoke(r.s);
        // The handler would have answered with a user exception, so this status shows that the
        // injected one took its place.
        EXPECT_EQ(r.s->status, ORV_NO_PERMISSION);
    }
    delete_OrvObjectRef(ref);
}

// A second component whose "echo" answers its long doubled, and nothing else.
void doubling_echo(OrvStream *s, void *) {
    CORBA_Long value = 0;
    s->ops->read_long(s, &value);
    s->ops->end_in_args(s);
    value *= 2;
    if (s->status == 0) s->ops->write_long(s, &value);
}

// Registers neither "_create" nor "_destroy"; an object of this component can still be looked up.
void doubling_registrar(OrvSkeletonRegistry *r) { r->ops->register_operation(r, "echo", doubling_echo); }

TEST_F(OrbTest, EachRequestStartsFromAnEmptyStream) {
    // Requests one after another, as a head read a few octets at a time
    // makes them: nothing one left unread, nor its operation or object,
    // reaches the next.
    static const char *const ids[] = {"IDL:Test/Doubling:1.0", nullptr};
    ASSERT_EQ(OrvHost_registerComponent("pseudo://cpp/doubling", doubling_registrar, ids), 0);
    OrvObjectRef *objects[] = {resolve("pseudo://cpp/echo"), resolve("pseudo://cpp/doubling")};
    ASSERT_NE(objects[0], nullptr);
    ASSERT_NE(objects[1], nullptr);
    // The order of the steps is part of the test, since each starts after whatever the one before
    // left behind.
    struct Step {
        const char *reason;
        int object;  // into objects
        const char *operation;
        CORBA_Long in;     // echo's long
        const char *text;  // echo's string
        bool extra;        // one more long, which echo leaves unread
        CORBA_Long status;
        CORBA_ULong remaining;  // reply values
        CORBA_Long out;         // the first of them
        bool text_unread;       // the echoed string is not read
    } steps[] = {
        {"an in-argument left unread", 0, "echo", 1, "a", true, ORV_MARSHAL, 0, 0, false},
        {"a reply whose string is left unread", 0, "echo", 41, "hello", false, 0, 2, 42, true},
        {"after it, a reply of its own", 0, "echo", 1, "b", false, 0, 2, 2, false},
        {"another operation", 0, "fail", 0, nullptr, false, ORV_USER_EXCEPTION, 1, 0, false},
        {"an operation no component has", 0, "NoSuchOperation", 0, nullptr, false, ORV_BAD_OPERATION, 0, 0, false},
        {"the same operation of another component", 1, "echo", 5, nullptr, false, 0, 1, 10, false},
        {"and of the first again", 0, "echo", 5, "c", false, 0, 2, 6, false},
    };
    for (const Step &k : steps) {
        SCOPED_TRACE(k.reason);
        Request r(objects[k.object], k.operation);
        // The step before may have ended in an error, so a new request has to start with its
        // status cleared.
        ASSERT_EQ(r.s->status, 0);
        if (std::strcmp(k.operation, "echo") == 0) r.s->ops->write_long(r.s, &k.in);
        char *text = const_cast<char *>(k.text);
        if (k.text) r.s->ops->write_string(r.s, &text, 0);
        if (k.extra) r.s->ops->write_long(r.s, &k.in);
        r.s->ops->invoke(r.s);
        EXPECT_EQ(r.s->status, k.status);
        EXPECT_EQ(OrvStream_remaining(r.s), k.remaining);
        if (k.status != 0) continue;
        CORBA_Long out = 0;
        r.s->ops->read_long(r.s, &out);
        EXPECT_EQ(out, k.out);
        // Leaving "hello" unread here prepares the next step, which sends 1 and must find exactly
        // its own 2 and "b".
        if (!k.text || k.text_unread) continue;
        char *echoed = nullptr;
        r.s->ops->read_string(r.s, &echoed, 0);
        EXPECT_STREQ(echoed, k.text);
        OrvMemory__free(echoed, 1);
        EXPECT_EQ(OrvStream_remaining(r.s), 0u);
    }
    for (OrvObjectRef *object : objects) delete_OrvObjectRef(object);
}

TEST_F(OrbTest, NamesThatCouldNameFilesAreRefusedBeforeAnyLookup) {
    // Registered under the path-like name, it must still not resolve.
    static const char *const ids[] = {"IDL:Test/Echo:1.0", nullptr};
    // The registration itself succeeds, so the refusal below cannot come from the name being
    // unknown.
    ASSERT_EQ(OrvHost_registerComponent("pseudo://cpp/../echo", registrar, ids), 0);
    for (const char *name : {"pseudo://cpp/../echo", "pseudo://cpp//tmp/evil", "pseudo://cpp/", "pseudo://cpp/a/./b",
                             "pseudo://cpp/a\\b", "pseudo://java/../x", "pseudo://cpp/echo/"}) {
        // Cleared each time so that the error seen belongs to this lookup and not to the previous
        // one.
        status_ = 0;
        EXPECT_EQ(resolve(name), nullptr) << name;
        EXPECT_EQ(status_, ORV_BAD_PARAM) << name;
    }
}

TEST_F(OrbTest, CppMappingOfObjectsAndTheOrb) {
    int argc = 0;
    CORBA::ORB_ptr orb = CORBA::ORB_init(argc, nullptr, "");
    ASSERT_NE(orb, nullptr);
    EXPECT_EQ(CORBA::ORB_init(argc, nullptr), orb);  // one ORB for the process
    int destroyed = g_destroyed;
    CORBA::Object_ptr object = orb->string_to_object("pseudo://cpp/echo");
    EXPECT_FALSE(CORBA::is_nil(object));
    // Adds a reference to the same servant, which therefore outlives the first release and is
    // destroyed by the second.
    CORBA::Object_ptr copy = CORBA::Object::_duplicate(object);
    CORBA::release(object);
    EXPECT_EQ(g_destroyed, destroyed);
    CORBA::release(copy);
    EXPECT_EQ(g_destroyed, destroyed + 1);

    CORBA::Object_ptr nil = CORBA::Object::_nil();
    EXPECT_TRUE(CORBA::is_nil(nil));
    EXPECT_TRUE(CORBA::is_nil(nullptr));
    // Releasing a nil object or a null pointer is allowed and does nothing the caller has to care
    // about.
    CORBA::release(nil);
    CORBA::release(nullptr);

    ASSERT_EQ(OrvHost_registerName("Denied", nullptr, ORV_NO_PERMISSION), 0);
    // Where the C interface returns null and a status, the C++ mapping throws the exception class
    // that matches the status.
    EXPECT_THROW(orb->string_to_object("Denied"), CORBA::NO_PERMISSION);
    EXPECT_THROW(orb->string_to_object("pseudo://cpp/missing"), CORBA::OBJECT_NOT_EXIST);
}

class Oops : public CORBA::UserException {
public:
    Oops() { set_name("Test::Oops"); }
};

TEST(CorbaUserException, CarriesNameAndFlagThroughCopies) {
    try {
        throw Oops();
    } catch (const CORBA::Exception &e) {
        // The handler catches the common base, so the cast shows that the object kept its derived
        // type on the way.
        auto *user = dynamic_cast<const CORBA::UserException *>(&e);
        ASSERT_NE(user, nullptr);
        EXPECT_STREQ(user->name(), "Test::Oops");
        EXPECT_EQ(user->flag(), 1);
    }
    CORBA::UserException plain;
    EXPECT_STREQ(plain.name(), "");
    EXPECT_EQ(plain.flag(), 1);
}

// The sink is a plain function and is registered with a null context, so it finds the vector
// through this pointer.
std::vector<std::string> *g_lines = nullptr;
void collect(const char *line, void *) { g_lines->push_back(line); }

TEST(OrvLog, HostSinkGetsEscapedLines) {
    std::vector<std::string> lines;
    g_lines = &lines;
    OrvHost_setLogSink(collect, nullptr);
    OrvORB_log("id '%.5s'\n", "abcdefgh\n");
    // The sink has to go before lines leaves scope, or a later log call would push into a
    // destroyed vector.
    OrvHost_setLogSink(nullptr, nullptr);
    // The precision cuts the text to five characters, and the newline ending the format is not
    // part of the line handed to the sink.
    EXPECT_EQ(lines, std::vector<std::string>{"id 'abcde'"});
}

TEST(OrvHashTable, KeysAreCopiedAndValuesFound) {
    OrvHashTable *t = new_OrvHashTable();
    ASSERT_NE(t, nullptr);
    char key[] = "host:443";
    OrvHashKey k = {static_cast<CORBA_ULong>(std::strlen(key)), key};
    int value = 5;
    EXPECT_EQ(OrvHashTable_put(t, &k, &value), 0);
    // k still points at this buffer, so from here on it describes "Xost:443" and must no longer
    // match, while a fresh "host:443" does.
    key[0] = 'X';  // the table holds its own copy
    OrvHashKey same = {8, "host:443"};
    EXPECT_EQ(OrvHashTable_get(t, &same), &value);
    EXPECT_EQ(OrvHashTable_get(t, &k), nullptr);
    // Removing returns the stored pointer. The value is a local variable, so the table must not
    // free it.
    EXPECT_EQ(OrvHashTable_remove(t, &same), &value);
    EXPECT_EQ(OrvHashTable_get(t, &same), nullptr);
    delete_OrvHashTable(t);

    // The first argument is an exclusive upper bound for the result.
    EXPECT_LT(OrvHash(0x7fffffff, "abc", 3, 0), 0x7fffffffu);
    EXPECT_EQ(OrvHash(0x7fffffff, "abc", 3, 0), OrvHash(0x7fffffff, "abc", 3, 0));
    EXPECT_NE(OrvHash(0x7fffffff, "abc", 3, 0), OrvHash(0x7fffffff, "abd", 3, 0));
}

TEST(OrvClient, LoadLibraryRefusesPaths) {
    for (const char *name : {"../libc", "/lib/libc", "sub\\lib", "", ".."})
        EXPECT_EQ(OrvClient_LoadLibrary(name), nullptr) << name;
    // An acceptable name with no library behind it also answers null.
    EXPECT_EQ(OrvClient_LoadLibrary("liborvnosuchlibrary"), nullptr);
    EXPECT_EQ(OrvPseudoJava_getJNIEnv(), nullptr);
}

// The one escaping of the server's logs (the store's log uses it too).
TEST(OrvLog, EscapesControlBytesAndBoundsItsOutput) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\\b", "a\\\\b"},
        {"\n\r\t", "\\n\\r\\x09"},
        {std::string("\0\x1f\x7f", 3), "\\x00\\x1F\\x7F"},
        {"\x80\xc3\xa9 ~", "\x80\xc3\xa9 ~"},  // bytes from 0x80 on are caller text as they are
        {"", ""},
    };
    for (const auto &c : cases) {
        // A byte grows to at most four characters, as in \x09, and one more position is kept to
        // show that nothing is written past the end. Newline, return and tab take 2 + 2 + 4 = 8 of
        // 13 positions, so the ninth is still '#'.
        std::string out(4 * c.text.size() + 1, '#');
        const size_t n = OrvLog_escape(c.text.data(), c.text.size(), out.data(), out.size());
        EXPECT_EQ(n, c.escaped.size()) << c.escaped;
        EXPECT_EQ(out.substr(0, n), c.escaped);
        EXPECT_EQ(out[n], '#') << "no terminator, nothing past the form";
    }
    // A short area gets the beginning of the form; the length is the whole form's.
    char area[4] = {'#', '#', '#', '#'};
    // The full form has four characters but the area is given as three, so "a\n" is stored in
    // escaped form and the fourth position stays untouched.
    EXPECT_EQ(OrvLog_escape("a\nb", 3, area, 3), 4u);
    EXPECT_EQ(std::string(area, 4), "a\\n#");
    // A null area of size zero just measures the form.
    EXPECT_EQ(OrvLog_escape("\x01", 1, nullptr, 0), 4u);
}

TEST(OrvLog, LinesCannotBeSplitByCallerText) {
    char path[] = "/tmp/orvlogXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The log stream is chosen on first use; run the check in a child.
    ASSERT_EXIT(
        {
            setenv("ORV_LOG_FILE", path, 1);
            OrvORB_log("label=%s", "a\nforged line\\\x1b[2J");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    FILE *f = std::fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    // The embedded newline, backslash and escape byte appear in escaped form; the single real
    // newline is the one the log adds.
    EXPECT_STREQ(line, "label=a\\nforged line\\\\\\x1B[2J\n");
    EXPECT_EQ(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    std::remove(path);
}

// ---- A host's fork beside the ORB's locks ----

// Far beyond a fork and a call on a busy machine.
constexpr std::chrono::milliseconds kForkBound(30000);

// A block with a parent, made and freed with it: the links change twice.
std::string LinkABlock() {
    void *parent = OrvMemory__alloc(&kRecord, 8, nullptr);
    // Skipped without a parent, because a null parent would make a block of its own that the free
    // below does not reach.
    void *child = parent ? OrvMemory__alloc(&kRecord, 8, parent) : nullptr;
    OrvMemory__free(parent, 1);
    return child ? "answered" : "no block";
}

// The lookup of a name nothing is registered under.
std::string LookUpANameOfNone() {
    CORBA_Long status = 0;
    OrvObjectRef *ref = OrvORB_string_to_object(&status, new_OrvORB(nullptr, 0, nullptr), "pseudo://cpp/libnone/None");
    if (ref) delete_OrvObjectRef(ref);
    // Any other outcome is returned as text with its status number, so the parent process can show
    // what the child got.
    return !ref && status == ORV_OBJECT_NOT_EXIST ? "answered" : "status " + std::to_string(status);
}

// Another thread is inside a lock's section when the host forks: the fork
// waits for it, and the child's first call that takes the lock answers.
TEST(OrvFork, AChildForkedBesideACallInsideALockAnswersItsOwn) {
    const struct {
        const char *lock;
        QtkLockPoint point;
        std::string (*call)();
    } cases[] = {
        {"the blocks' links", QTK_LOCK_POINT_ORB_LINKS, LinkABlock},
        {"the registry", QTK_LOCK_POINT_ORB_REGISTRY, LookUpANameOfNone},
    };
    for (const auto &c : cases) {
        const std::string answered = qeltest::ForkWhileInside(
            [&c] {
                // The point is stored before the hook is installed, so the hook does not run with
                // the point of the previous case.
                qeltest::held_point.store(c.point);
                OrvHost_setTestHook(qeltest::HoldAtPoint);
                (void)c.call();
            },
            c.call, kForkBound);
        EXPECT_EQ(answered, "answered") << "a fork while another thread holds " << c.lock;
    }
}

}  // namespace
