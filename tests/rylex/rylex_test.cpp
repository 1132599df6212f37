// The security layer's contexts, properties, texts and comparisons.
#include "child.h"
#include "rlx.h"
#include "lock_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The three memory upcalls all use the C heap, so a block from one can go to another. Their first
// argument is not needed here.
void *test_alloc(void *, size_t size) { return std::malloc(size); }
void test_free(void *, void *block) { std::free(block); }
void *test_realloc(void *, void *block, size_t size) { return std::realloc(block, size); }
// The transport and trust stubs only have to be present: no session in these tests gets far enough
// to move a byte, and rlx_init looks at which pointers are set.
int test_read(void *, void *, uint32_t, unsigned char **, uint32_t *, uint32_t, uint32_t, void *, void *) {
    return 0;
}
int test_write(void *, void *, uint32_t, const unsigned char *, uint32_t, int32_t, void *) { return 0; }
int test_trust(void *, uint32_t, const RLX_BUFFER *, void *, void *, void *, const RLX_ERROR *) { return 0; }

// The certificate store's table: length word 0, memory upcalls only.
RLX_INIT_TABLE store_table() {
    // Zeroing matters: a reserved word that is not 0 makes rlx_init refuse the table, as
    // RefusesMalformedStarts shows.
    RLX_INIT_TABLE t{};
    t.alloc = test_alloc;
    t.free = test_free;
    t.realloc = test_realloc;
    return t;
}

// The SSL sockets' table: length word 48, transport and trust upcalls too.
RLX_INIT_TABLE socket_table() {
    RLX_INIT_TABLE t = store_table();
    t.length = RLX_INIT_TABLE_LENGTH;
    // read and write are set together, because a table with only read is refused.
    t.read = test_read;
    t.write = test_write;
    t.trust = test_trust;
    return t;
}

// Probes a handle by asking for a property that a running context answers. It takes no reference,
// so it can be called at any point without changing when the context ends.
bool alive(RLX_CTX context) {
    int32_t domestic = 0;
    return rlx_property(context, RLX_MODE_GET, RLX_PROP_DOMESTIC, &domestic, sizeof domestic, nullptr, nullptr) ==
           1;
}

// Tells whether a common context exists. A successful rlx_get_comn_ctx adds a reference, which is
// given back at once so that the probe leaves the count as it was.
bool has_common_context() {
    RLX_CTX common = 0;
    RLX_ERROR error{};
    if (rlx_get_comn_ctx(&common, &error) != 1) {
        // The probe must fail for this reason alone; any other code is a test failure, not a plain
        // "no".
        EXPECT_EQ(error.rlxerr, RLX_ERR_NO_COMMON_CONTEXT);
        return false;
    }
    rlx_exit(common, RLX_EXIT_NORMAL, nullptr);
    return true;
}

// Ends whatever a test started, so that no common context outlives it.
class RylexContext : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(has_common_context()) << "a context outlived an earlier test"; }
    void TearDown() override {
        // A context ends with its last reference, and a test may have left several, so each handle
        // is exited until that fails. A handle the test already ended fails on the first call,
        // which does no harm.
        for (RLX_CTX c : started_)
            while (rlx_exit(c, RLX_EXIT_NORMAL, nullptr) == 1) {
            }
        EXPECT_FALSE(has_common_context());
    }
    // Starts a context and notes it for TearDown, so a test may leave it running or end it itself.
    // The result must be the new handle, which rules out ASSERT in here.
    RLX_CTX start(const RLX_INIT_TABLE &table) {
        RLX_CTX context = 0;
        // Filled with 7 so that the zeros checked below must have been written by a successful
        // start.
        RLX_ERROR error{7, 7, 7, 7};
        EXPECT_EQ(rlx_init(0, RLX_VERSION, &table, &context, &error), 1);
        EXPECT_EQ(error.rlxerr, 0);
        EXPECT_EQ(error.oserr, 0);
        EXPECT_NE(context, 0u);
        started_.push_back(context);
        return context;
    }
    std::vector<RLX_CTX> started_;
};

TEST_F(RylexContext, AcceptsTheStoreAndSocketTables) {
    RLX_INIT_TABLE provider = store_table();  // length 48, memory upcalls only
    provider.length = RLX_INIT_TABLE_LENGTH;
    // All three contexts run at the same time, so three different handles are expected in the set.
    std::set<RLX_CTX> handles = {start(store_table()), start(provider), start(socket_table())};
    EXPECT_EQ(handles.size(), 3u);
    for (RLX_CTX c : handles) EXPECT_TRUE(alive(c));
}

TEST_F(RylexContext, RefusesMalformedStarts) {
    // Each row states one departure from a valid start, so the expected code can only come from
    // that departure. The table's length word is a fixed value and not the size of the struct,
    // which is why sizeof is among the refused ones.
    struct Case {
        const char *what;
        RLX_CTX parent;
        uint32_t version;
        void (*change)(RLX_INIT_TABLE &);
        int32_t rlxerr;
    } cases[] = {
        {"parent", 5, RLX_VERSION, [](RLX_INIT_TABLE &) {}, RLX_ERR_ARGUMENT},
        {"version", 0, 1000, [](RLX_INIT_TABLE &) {}, RLX_ERR_VERSION},
        {"length 12", 0, RLX_VERSION, [](RLX_INIT_TABLE &t) { t.length = 12; }, RLX_ERR_INIT_TABLE},
        {"length of the struct", 0, RLX_VERSION, [](RLX_INIT_TABLE &t) { t.length = sizeof t; },
         RLX_ERR_INIT_TABLE},
        {"word 1", 0, RLX_VERSION, [](RLX_INIT_TABLE &t) { t.reserved1 = 1; }, RLX_ERR_INIT_TABLE},
        {"word 9", 0, RLX_VERSION, [](RLX_INIT_TABLE &t) { t.reserved9 = &t; }, RLX_ERR_INIT_TABLE},
        {"free missing", 0, RLX_VERSION, [](RLX_INIT_TABLE &t) { t.free = nullptr; }, RLX_ERR_INIT_TABLE},
        {"read without write", 0, RLX_VERSION, [](RLX_INIT_TABLE &t) { t.read = test_read; },
         RLX_ERR_INIT_TABLE},
    };
    for (const Case &c : cases) {
        // A fresh valid table for each row keeps one row's change out of the next.
        RLX_INIT_TABLE table = store_table();
        c.change(table);
        // A recognisable value, to show that a refused start leaves the caller's handle alone.
        RLX_CTX context = 0xabcd;
        RLX_ERROR error{};
        EXPECT_EQ(rlx_init(c.parent, c.version, &table, &context, &error), 0) << c.what;
        EXPECT_EQ(error.rlxerr, c.rlxerr) << c.what;
        EXPECT_EQ(context, 0xabcdu) << c.what;
    }
    RLX_INIT_TABLE table = store_table();
    RLX_CTX context = 0;
    RLX_ERROR error{};
    // The table and the place for the handle are both required; leaving out either is an argument
    // error, not a table error.
    EXPECT_EQ(rlx_init(0, RLX_VERSION, nullptr, &context, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_ARGUMENT);
    EXPECT_EQ(rlx_init(0, RLX_VERSION, &table, nullptr, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_ARGUMENT);
}

TEST_F(RylexContext, HandlesEndWithTheirLastReference) {
    RLX_CTX context = start(store_table());
    ASSERT_TRUE(alive(context));
    RLX_ERROR error{};
    EXPECT_EQ(rlx_exit(context, RLX_EXIT_NORMAL, &error), 1);
    EXPECT_FALSE(alive(context));
    // The start's single reference is gone, so a second exit finds no context and answers with a
    // handle error.
    EXPECT_EQ(rlx_exit(context, RLX_EXIT_NORMAL, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_HANDLE);
    // Neither 0 nor a handle given out before nor a bare serial number names a context.
    RLX_CTX next = start(store_table());
    EXPECT_NE(next, context);
    // The mask clears the top four bits of a live handle, and next + 1 is a number not handed out.
    // Both must miss, so a lookup has to compare the whole handle.
    for (RLX_CTX bogus : {RLX_CTX{0}, context, next & 0x0fffffffu, next + 1}) {
        EXPECT_FALSE(alive(bogus)) << bogus;
        EXPECT_EQ(rlx_exit(bogus, RLX_EXIT_NORMAL, &error), 0) << bogus;
    }
}

TEST_F(RylexContext, FirstStartBecomesTheCommonContextAndSharingCounts) {
    // Only the first start becomes the common context while it lives; the second runs beside it
    // and must not be affected when the first ends.
    RLX_CTX first = start(store_table());
    RLX_CTX second = start(socket_table());
    RLX_CTX common = 0;
    ASSERT_EQ(rlx_get_comn_ctx(&common, nullptr), 1);
    EXPECT_EQ(common, first);

    // The starter's exit leaves the context to the one that shares it.
    EXPECT_EQ(rlx_exit(first, RLX_EXIT_NORMAL, nullptr), 1);
    EXPECT_TRUE(alive(first));
    ASSERT_EQ(rlx_get_comn_ctx(&common, nullptr), 1);
    EXPECT_EQ(common, first);
    // The count on first: 1 from its start, 2 after the first share, 1 after the starter's exit,
    // and 2 after the second share. These two exits bring it to 0, and only then does the handle
    // die.
    EXPECT_EQ(rlx_exit(first, RLX_EXIT_NORMAL, nullptr), 1);
    EXPECT_EQ(rlx_exit(first, RLX_EXIT_NORMAL, nullptr), 1);
    EXPECT_FALSE(alive(first));

    // With the common context ended, a running context does not become it;
    // the next start does.
    EXPECT_TRUE(alive(second));
    RLX_ERROR error{};
    // Shows that a failed call leaves the caller's variable untouched.
    common = 0x5555;
    EXPECT_EQ(rlx_get_comn_ctx(&common, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_NO_COMMON_CONTEXT);
    EXPECT_EQ(common, 0x5555u);
    RLX_CTX third = start(store_table());
    ASSERT_EQ(rlx_get_comn_ctx(&common, nullptr), 1);
    EXPECT_EQ(common, third);
    // Returns the reference taken by rlx_get_comn_ctx above. The one from the start itself is left
    // to TearDown, as is the one on second.
    EXPECT_EQ(rlx_exit(common, RLX_EXIT_NORMAL, nullptr), 1);
}

// Eight threads run 300 rounds each, 2400 starts in all, while contexts become common, are shared
// and end. The handles are not noted in started_, so the threads must return each reference
// themselves; TearDown would find a common context left over.
TEST_F(RylexContext, ConcurrentStartsSharesAndExits) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            RLX_INIT_TABLE table = store_table();
            for (int i = 0; i < kRounds; ++i) {
                RLX_CTX own = 0, shared = 0;
                if (rlx_init(0, RLX_VERSION, &table, &own, nullptr) != 1 || !alive(own)) ++failures;
                // No common context is a valid answer here: the one that was common when this
                // thread started its own may have ended since, and a running context does not take
                // its place.
                if (rlx_get_comn_ctx(&shared, nullptr) == 1) {
                    // The reference just taken must keep the context alive even if the thread that
                    // started it exits now.
                    if (!alive(shared)) ++failures;
                    if (rlx_exit(shared, RLX_EXIT_NORMAL, nullptr) != 1) ++failures;
                }
                if (rlx_exit(own, RLX_EXIT_NORMAL, nullptr) != 1) ++failures;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RylexContext, PropertiesAnswerThePolicyAndThePredefinedProfiles) {
    RLX_CTX context = start(store_table());
    struct Case {
        uint32_t id;
        int32_t expected;
    } fixed[] = {{RLX_PROP_DOMESTIC, 1}, {RLX_PROP_ENTRUSTREADY, 0}};
    for (const Case &c : fixed) {
        // Neither expected value is -1, so a call that reported success without writing would be
        // noticed.
        int32_t value = -1;
        uint32_t out_length = 0;
        // Preset to ones: a successful call has to clear all four fields for the sum below to be
        // 0.
        RLX_ERROR error{1, 1, 1, 1};
        ASSERT_EQ(rlx_property(context, RLX_MODE_GET, c.id, &value, sizeof value, &out_length, &error), 1) << c.id;
        EXPECT_EQ(value, c.expected) << c.id;
        EXPECT_EQ(out_length, 4u);
        EXPECT_EQ(error.rlxerr + error.proterr + error.drverr + error.oserr, 0);
    }

    // This property yields a pointer to the layer's own list, so the value length is that of a
    // pointer. Nothing here frees the list.
    const RLX_PREDEF_PROFILE *list = nullptr;
    uint32_t out_length = 0;
    ASSERT_EQ(rlx_property(context, RLX_MODE_GET, RLX_PROP_PREDEF_PROFILES, &list, sizeof list, &out_length,
                           nullptr),
              1);
    EXPECT_EQ(out_length, sizeof list);
    ASSERT_NE(list, nullptr);
    std::set<std::string> names, descriptions;
    // The list has no count; an entry without a name ends it.
    for (const RLX_PREDEF_PROFILE *p = list; p->name; ++p) {
        names.insert(p->name);
        // A profile's description is fetched like an error text, with its desc_id standing where
        // an error code would.
        RLX_ERROR record{p->desc_id, 0, 0, 0};
        char *text = nullptr;
        ASSERT_EQ(rlx_get_comp_str(context, 0, 0, &record, &text), 1) << p->name;
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        // The set keeps a copy, so the text can be handed back to the layer right after.
        descriptions.insert(text);
        EXPECT_EQ(rlx_free_comp_str(context, 0, 0, text), 1);
    }
    // Equal sizes mean that no two differently named profiles share a description.
    EXPECT_EQ(names.size(), descriptions.size());
    for (const char *expected : {"tndpks_domestic", "tndpks_intl", "tndpks_none"})
        EXPECT_EQ(names.count(expected), 1u) << expected;
}

TEST_F(RylexContext, PropertiesRefuseUnknownIdsWritesAndWrongLengths) {
    RLX_CTX context = start(store_table());
    // Lengths must match exactly, so 8 bytes for a 4-byte number are refused as well as 2. The
    // writes use a fitting length, which leaves the read-only rule as the reason for the refusal.
    struct Case {
        uint32_t mode;
        uint32_t id;
        uint32_t length;
        int32_t rlxerr;
    } cases[] = {
        {RLX_MODE_GET, 0x99, 4, RLX_ERR_PROPERTY},
        {RLX_MODE_GET, 0, 4, RLX_ERR_PROPERTY},
        {RLX_MODE_GET, 0x4e, 4, RLX_ERR_PROPERTY},
        {RLX_MODE_SET, RLX_PROP_DOMESTIC, 4, RLX_ERR_READ_ONLY},
        {RLX_MODE_SET, RLX_PROP_PREDEF_PROFILES, 8, RLX_ERR_READ_ONLY},
        {0x23, RLX_PROP_DOMESTIC, 4, RLX_ERR_MODE},
        {RLX_MODE_GET, RLX_PROP_DOMESTIC, 8, RLX_ERR_VALUE_LENGTH},
        {RLX_MODE_GET, RLX_PROP_ENTRUSTREADY, 2, RLX_ERR_VALUE_LENGTH},
        // A pointer does not fit 4 bytes here.
        {RLX_MODE_GET, RLX_PROP_PREDEF_PROFILES, 4, RLX_ERR_VALUE_LENGTH},
    };
    for (const Case &c : cases) {
        unsigned char value[16];
        // The pattern covers the whole buffer, beyond the length passed, so the loop below catches
        // a stray write anywhere in it.
        std::memset(value, 0xee, sizeof value);
        uint32_t out_length = 0x77;
        RLX_ERROR error{};
        EXPECT_EQ(rlx_property(context, c.mode, c.id, value, c.length, &out_length, &error), 0) << c.id;
        EXPECT_EQ(error.rlxerr, c.rlxerr) << std::hex << c.mode << " " << c.id;
        EXPECT_EQ(out_length, 0x77u);
        for (unsigned char b : value) ASSERT_EQ(b, 0xee) << c.id;
    }
    int32_t value = 0;
    RLX_ERROR error{};
    // With the property, mode and length all valid, the missing value pointer is what is refused.
    EXPECT_EQ(rlx_property(context, RLX_MODE_GET, RLX_PROP_DOMESTIC, nullptr, 4, nullptr, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_ARGUMENT);
    EXPECT_EQ(rlx_property(0, RLX_MODE_GET, RLX_PROP_DOMESTIC, &value, 4, nullptr, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_HANDLE);
}

TEST(RylexText, ErrorRecordsHaveTextsAndForeignPointersAreRefused) {
    RLX_CTX context = 0;
    RLX_ERROR failed{};
    // A start that is bound to fail provides a real error record and leaves no context behind, so
    // the next call shows that a text can be had without one.
    ASSERT_EQ(rlx_init(0, 999, nullptr, &context, &failed), 0);
    char *text = nullptr;
    ASSERT_EQ(rlx_get_comp_str(0, 0, 0, &failed, &text), 1);  // no context needed
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_EQ(rlx_free_comp_str(0, 0, 0, text), 1);

    // A code without a text makes the call fail, and the pointer stays null, so there is nothing
    // to free.
    RLX_ERROR unknown{0x7777, 0, 0, 0};
    text = nullptr;
    EXPECT_EQ(rlx_get_comp_str(0, 0, 0, &unknown, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(rlx_get_comp_str(0, 1, 0, &failed, &text), 0);
    EXPECT_EQ(rlx_get_comp_str(0, 0, 0, nullptr, &text), 0);
    // An array on the stack. The layer has to recognise the texts it handed out, because passing
    // this one to a deallocator would be undefined behaviour.
    char foreign[] = "not the layer's";
    EXPECT_EQ(rlx_free_comp_str(0, 0, 0, foreign), 0);
    // Null is accepted as nothing to do, just as free accepts it.
    EXPECT_EQ(rlx_free_comp_str(0, 0, 0, nullptr), 1);
}

// Reduces a comparison result to -1, 0 or 1, so the cases test its direction and not its size: 32
// gives 1 - 0 = 1, and -5 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(RylexText, ComparisonsAreUnsignedWithAndWithoutCase) {
    // "[" is 0x5b and "A" is 0x41, so with case "[" is greater; folded to "a", 0x61, the letter is
    // greater. Folding to upper case would fail that row. A signed comparison would put 0xe9 below
    // "z". A null string sorts before an empty one and equals another null.
    struct Case {
        const char *a;
        const char *b;
        int without_case;  // rlx_unsignstricmp
        int with_case;     // rlx_unsignstrcmp
    } cases[] = {
        {"tndpks_intl", "tndpks_intl", 0, 0},
        {"tndpks_intl", "TNDPKS_INTL", 0, 1},
        {"Module", "module", 0, -1},
        {"abc", "abd", -1, -1},
        {"abc", "ab", 1, 1},
        {"", "", 0, 0},
        {"\xe9", "z", 1, 1},  // bytes above 0x7f sort last
        {"[", "A", -1, 1},    // letters fold to lower case
        {"\xc9", "\xe9", -1, -1},  // only ASCII letters fold
        {nullptr, nullptr, 0, 0},
        {nullptr, "", -1, -1},
        {"", nullptr, 1, 1},
    };
    for (const Case &c : cases) {
        const std::string label = std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)");
        EXPECT_EQ(sign(rlx_unsignstricmp(c.a, c.b)), c.without_case) << label;
        EXPECT_EQ(sign(rlx_unsignstrcmp(c.a, c.b)), c.with_case) << label;
    }
}

}  // namespace

namespace {

// Runs without the RylexContext fixture, so it must end its own context; the loop at the end does
// that, and a context left running would make the next fixture test fail in SetUp.
TEST(RylexProfiles, NamesTextsAndReferences) {
    RLX_INIT_TABLE table = socket_table();
    RLX_CTX context = 0;
    RLX_ERROR error{};
    ASSERT_EQ(rlx_init(0, RLX_VERSION, &table, &context, &error), 1);
    RLX_PROFILE profile = 0;
    EXPECT_EQ(rlx_profile_alloc(context, "tndpks_secret", RLX_LENGTH_NUL_TERMINATED, &profile, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_PROFILE_NAME);
    for (const char *name : {"tndpks_domestic", "tndpks_none"}) {
        ASSERT_EQ(rlx_profile_alloc(context, name, RLX_LENGTH_NUL_TERMINATED, &profile, &error), 1) << name;
        // The drop returns the only reference, so profile can be reused for the next name.
        EXPECT_EQ(rlx_profile_drop(profile, &error), 1);
    }
    // A name with its own length: "tndpks_intl" out of a longer text.
    ASSERT_EQ(rlx_profile_alloc(context, "tndpks_intl_and_more", 11, &profile, &error), 1);

    // One character over the limit, to test its upper edge.
    const std::string too_long(RLX_MAX_TEXT_LENGTH + 1, 'x');
    EXPECT_EQ(rlx_profile_props(profile, RLX_MODE_SET, RLX_PROF_KEY_CONT_NAME, const_cast<char *>(too_long.c_str()),
                                RLX_LENGTH_NUL_TERMINATED, nullptr, &error),
              0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_VALUE_LENGTH);
    // An explicit length of 3 takes in the zero byte, and a text with a zero inside is refused.
    EXPECT_EQ(rlx_profile_props(profile, RLX_MODE_SET, RLX_PROF_KEY_CONT_NAME, const_cast<char *>("a\0b"), 3,
                                nullptr, &error),
              0);
    ASSERT_EQ(rlx_profile_props(profile, RLX_MODE_SET, RLX_PROF_KEY_CONT_NAME, const_cast<char *>("my key"),
                                RLX_LENGTH_NUL_TERMINATED, nullptr, &error),
              1);
    char label[8];
    uint32_t length = 0;
    // Three bytes are too few for the six of "my key". The call fails but still reports the
    // length, so a caller can retry with enough room.
    EXPECT_EQ(rlx_profile_props(profile, RLX_MODE_GET, RLX_PROF_KEY_CONT_NAME, label, 3, &length, &error), 0);
    EXPECT_EQ(length, 6u);  // the length it needs
    ASSERT_EQ(rlx_profile_props(profile, RLX_MODE_GET, RLX_PROF_KEY_CONT_NAME, label, sizeof label, &length, &error),
              1);
    // Built from the reported length, so the check does not rely on a closing zero in label.
    EXPECT_EQ(std::string(label, length), "my key");
    // A cache size of 0 is refused as a value.
    int32_t zero = 0;
    EXPECT_EQ(rlx_profile_props(profile, RLX_MODE_SET, RLX_PROF_SESSION_CACHE_SIZE, &zero, 4, nullptr, &error), 0);

    // Sessions: no host, then no profile are refused before any byte moves.
    RLX_SESSION session = 0;
    ASSERT_EQ(rlx_sess_alloc(context, &session, &error), 1);
    int32_t state = -1;
    EXPECT_EQ(rlx_sess_connect(session, &state, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_ARGUMENT);  // no profile
    ASSERT_EQ(rlx_sess_props(session, RLX_MODE_SET, RLX_SESS_PROFILE, &profile, sizeof profile, nullptr, &error), 1);
    EXPECT_EQ(rlx_sess_connect(session, &state, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_NO_HOST);
    // A refused connect leaves the session new, so it can still be given what was missing and
    // tried again.
    EXPECT_EQ(state, RLX_STATE_NEW);
    unsigned char token[8];
    EXPECT_EQ(rlx_sess_props(session, RLX_MODE_GET, RLX_SESS_SESSION_ID, token, sizeof token, &length, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_STATE);
    EXPECT_EQ(rlx_sess_props(session, RLX_MODE_SET, RLX_SESS_SESSION_ID, token, 9, nullptr, &error), 0);
    unsigned char buffer[4];
    unsigned char *p = buffer;
    uint32_t count = 0;
    // Reading before a handshake is an error of state, whatever the buffer offers.
    EXPECT_EQ(rlx_sess_read(session, 0, &p, 4, 1, &count, nullptr, 1, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_STATE);

    // The session holds the profile: it lives after the caller's drop.
    EXPECT_EQ(rlx_profile_drop(profile, &error), 1);
    EXPECT_EQ(rlx_profile_use(profile, &error), 1);
    EXPECT_EQ(rlx_profile_drop(profile, &error), 1);
    // The profile's count: 1 from the alloc, 2 once the session holds it, 1 after the caller's
    // drop, then 2 and 1 again through the use and drop above. Closing the session takes the last
    // one, so the handle is dead below.
    EXPECT_EQ(rlx_sess_close(session, 0, 0, &error), 1);
    EXPECT_EQ(rlx_profile_use(profile, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_HANDLE);
    EXPECT_EQ(rlx_sess_close(session, 0, 0, &error), 0);
    while (rlx_exit(context, RLX_EXIT_NORMAL, nullptr) == 1) {
    }
}

// ---- A host's fork beside the layer's locks ----

// Far beyond a fork and a call on a busy machine.
constexpr std::chrono::milliseconds kForkBound(30000);

// Runs both in the thread that holds the lock and in the forked child. The outcome is a string
// because the child's answer has to travel back to the parent, and a failure gets a text of its
// own.
std::string StartAContext() {
    const RLX_INIT_TABLE table = store_table();
    RLX_CTX context = 0;
    if (rlx_init(0, RLX_VERSION, &table, &context, nullptr) != 1) return "not started";
    rlx_exit(context, RLX_EXIT_NORMAL, nullptr);
    return "answered";
}

// Needs no context, so it can reach the lock of the handed-out texts without a start before it.
std::string TextOfARecord() {
    const RLX_ERROR record{RLX_ERR_ARGUMENT, 0, 0, 0};
    char *text = nullptr;
    if (rlx_get_comp_str(0, 0, 0, &record, &text) != 1) return "no text";
    rlx_free_comp_str(0, 0, 0, text);
    return "answered";
}

// Another thread is inside a lock's section when the host forks: the fork
// waits for it, and the child's first call that takes the lock answers.
TEST(RylexFork, AChildForkedBesideACallInsideALockAnswersItsOwn) {
    // A forked child has only the thread that forked. A lock held by another thread at that moment
    // would stay locked in the child for good, and the child's first call would hang. Each row
    // pairs a lock with a call that takes it.
    const struct {
        const char *lock;
        QtkLockPoint point;
        std::string (*call)();
    } cases[] = {
        {"the state", QTK_LOCK_POINT_RLX_STATE, StartAContext},
        {"the texts handed out", QTK_LOCK_POINT_RLX_TEXTS, TextOfARecord},
    };
    for (const auto &c : cases) {
        const std::string answered = qeltest::ForkWhileInside(
            [&c] {
                // The point is stored before the hook is installed, so the hook cannot run with
                // the previous row's point.
                qeltest::held_point.store(c.point);
                rlx_set_test_hook(qeltest::HoldAtPoint);
                (void)c.call();
            },
            c.call, kForkBound);
        // Any other text fails too, such as "not started" from a child whose call returned but did
        // not succeed.
        EXPECT_EQ(answered, "answered") << "a fork while another thread holds " << c.lock;
    }
}

}  // namespace
