// The store's security-layer start, the key-size policy and the profile
// operations: against the real layer through the registrar and dispatch,
// and against a scripted layer for the answers the real one never gives.
#include "TndCertImpl.h"
#include "orb_call.h"
#include "rlx.h"
#include "tcengine.h"
#include "tcrlx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include "suite_setup.h"

// PrepareSuite hands this function to the registrar. It has C linkage, so the declaration must
// keep exactly this name.
extern "C" void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry);

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

// Holds its own copies of the texts, because the layer's strings are not used after the context
// has ended.
struct LayerProfile {
    std::string name;
    std::string description;
};

// The real layer's profiles and descriptions, read from a context of our own.
std::vector<LayerProfile> layer_profiles() {
    RLX_INIT_TABLE table{};
    RLX_CTX context = 0;
    std::vector<LayerProfile> profiles;
    // A failed start gives an empty list, so tests that need profiles assert on the size before
    // relying on it.
    if (rlx_init(0, RLX_VERSION, &table, &context, nullptr) != 1) return profiles;
    const RLX_PREDEF_PROFILE *list = nullptr;
    // The layer hands back a pointer to its own array, hence the size of a pointer as length. The
    // array has no count; an entry with a null name closes it.
    if (rlx_property(context, RLX_MODE_GET, RLX_PROP_PREDEF_PROFILES, &list, sizeof list, nullptr, nullptr) == 1)
        for (const RLX_PREDEF_PROFILE *p = list; p->name; ++p) {
            // Descriptions are looked up like error texts: the profile's desc_id goes into the
            // record's first field, rlxerr, and the other codes stay 0.
            RLX_ERROR record{p->desc_id, 0, 0, 0};
            char *text = nullptr;
            rlx_get_comp_str(context, 0, 0, &record, &text);
            // The text is copied before it goes back to the layer on the next line. If the lookup
            // set no text, the pointer is still null and "(none)" is stored.
            profiles.push_back({p->name, text ? text : "(none)"});
            rlx_free_comp_str(context, 0, 0, text);
        }
    rlx_exit(context, RLX_EXIT_NORMAL, nullptr);
    return profiles;
}

// Counts the store's calls into the real layer.
struct CallCounts {
    int init = 0;
    int exit = 0;
} g_real;

// Start and end are counted and then forwarded; the other four entries are the real functions
// themselves. The lambdas become plain function pointers and so cannot capture anything, which is
// why the counters are global.
const TcRlxCalls kCountingLayer = {
    [](RLX_CTX p, uint32_t v, const RLX_INIT_TABLE *t, RLX_CTX *c, RLX_ERROR *e) {
        ++g_real.init;
        return rlx_init(p, v, t, c, e);
    },
    [](RLX_CTX c, uint32_t code, RLX_ERROR *e) {
        ++g_real.exit;
        return rlx_exit(c, code, e);
    },
    rlx_property, rlx_get_comp_str, rlx_free_comp_str, rlx_get_comn_ctx};

// A layer that answers as a test scripts it.
struct ScriptedLayer {
    // Makes the start return 0 without writing a context, although the attempt is still counted in
    // inits.
    bool init_fails = false;
    bool profiles_fail = false;
    bool no_common = false;        // rlx_get_comn_ctx finds no common context
    bool entrust_fails = false;    // ENTRUSTREADY cannot be read
    int32_t domestic = 1;
    int32_t entrust_ready = 0;
    int common_taken = 0;          // references rlx_get_comn_ctx handed out
    std::vector<RLX_PREDEF_PROFILE> profiles;  // without the closing entry
    // Keyed by a profile's desc_id. An id without an entry makes the lookup fail, which is how a
    // profile without a description is scripted.
    std::map<int32_t, std::string> descriptions;
    // texts_out goes up with each description handed out and down with each one given back, so a
    // balance other than 0 after the store has stopped means a leak or a double release.
    int inits = 0, exits = 0, texts_out = 0;
} g_layer;

// Must not be 0, because the store's context variable is 0 while the layer is stopped. The
// callbacks compare against it to see that the store passes its context back unchanged.
const RLX_CTX kScriptedContext = 0x10000042;

// Answers from g_layer and checks the store's arguments on the way. These callbacks return int, so
// they use EXPECT; a failing ASSERT needs a function that returns void.
const TcRlxCalls kScriptedCalls = {
    [](RLX_CTX, uint32_t, const RLX_INIT_TABLE *table, RLX_CTX *context, RLX_ERROR *) {
        ++g_layer.inits;
        // The store is expected to supply its memory functions and to leave the read, write and
        // trust callbacks empty.
        EXPECT_EQ(table->length, 0u);
        EXPECT_TRUE(table->alloc && table->free && table->realloc);
        EXPECT_FALSE(table->read || table->write || table->trust);
        if (g_layer.init_fails) return 0;
        *context = kScriptedContext;
        return 1;
    },
    [](RLX_CTX context, uint32_t code, RLX_ERROR *) {
        ++g_layer.exits;
        EXPECT_EQ(context, kScriptedContext);
        EXPECT_EQ(code, 300u);
        return 1;
    },
    [](RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length, uint32_t *, RLX_ERROR *) {
        EXPECT_EQ(context, kScriptedContext);
        EXPECT_EQ(mode, 0x21u);
        // An answer needs both the right id and the right value length. Every other combination,
        // like a property scripted to fail, falls through to the final return of 0.
        if (id == RLX_PROP_DOMESTIC && length == 4) {
            *static_cast<int32_t *>(value) = g_layer.domestic;
            return 1;
        }
        if (id == RLX_PROP_ENTRUSTREADY && length == 4 && !g_layer.entrust_fails) {
            *static_cast<int32_t *>(value) = g_layer.entrust_ready;
            return 1;
        }
        if (id == RLX_PROP_PREDEF_PROFILES && length == sizeof(void *) && !g_layer.profiles_fail) {
            // Static, because the store walks the array after this call has returned. Each query
            // refills it, so a pointer from an earlier query must not be used any longer.
            static std::vector<RLX_PREDEF_PROFILE> list;
            list = g_layer.profiles;
            // Adds the closing entry with its null name, which the scripted profiles leave out;
            // with no profiles the list consists of this entry alone.
            list.push_back({0, nullptr});
            *static_cast<const RLX_PREDEF_PROFILE **>(value) = list.data();
            return 1;
        }
        return 0;
    },
    [](RLX_CTX, uint32_t, uint32_t, const RLX_ERROR *record, char **text) {
        // The text handed out points into the map and is not allocated, so the matching release
        // below just lowers the count. It stays usable as long as the map entry does.
        auto it = g_layer.descriptions.find(record->rlxerr);
        if (it == g_layer.descriptions.end()) return 0;
        ++g_layer.texts_out;
        *text = const_cast<char *>(it->second.c_str());
        return 1;
    },
    [](RLX_CTX, uint32_t, uint32_t, char *) {
        --g_layer.texts_out;
        return 1;
    },
    [](RLX_CTX *context, RLX_ERROR *) {
        // A reference is counted only when it is really handed out, so the tests can demand
        // exactly as many exits as references.
        if (g_layer.no_common) return 0;
        ++g_layer.common_taken;
        *context = kScriptedContext;
        return 1;
    }};

// Each test starts from a store that has not started the layer.
class TndCertRlx : public qeltest::SharedSetUpTest<TndCertRlx> {
public:
    static void PrepareSuite() {
        // Static, so the list outlives this function; the null pointer closes it.
        static const char *const ids[] = {"IDL:QelSecurity/TndCert:1.0", nullptr};
        qeltest::register_component("QelSecurity", "TndCert", _sk_QelSecurity_TndCert, ids);
    }
protected:
    void SetUp() override {
        reset();
    }
    void TearDown() override {
        // The store may hold descriptions for as long as its table exists, so the balance can be
        // checked only after the layer has been stopped.
        reset();
        EXPECT_EQ(g_layer.texts_out, 0) << "descriptions not given back";
    }
    // The layer is stopped first, while the calls that started it are still in place; otherwise a
    // scripted context would be ended by the real layer. Passing null then puts the real layer
    // back. The policy and the profile count are cleared by hand, since they can outlast a failed
    // start and would answer the next test's queries.
    static void reset() {
        tc__exitRLX();
        tc_setRLXCalls(nullptr);
        tc_maxRSAKeySize = 0;
        tc_rlxProfileCount = 0;
        tc_strongKeyMax = 0;
        tc_strongKeyAllowed = 0;
    }
    // Replaces the whole scripted state, counters included, so counts start again from 0. Tests
    // that must keep the counters change g_layer directly instead.
    static void script(const ScriptedLayer &layer) {
        g_layer = layer;
        tc_setRLXCalls(&kScriptedCalls);
    }
    Object cert_{"QelSecurity/TndCert"};
};

// The reply carries the result flag, the number of names, the names in the layer's own order, and
// the error number last.
TEST_F(TndCertRlx, GetRLXProfilesListsTheLayersProfilesInOrder) {
    std::vector<LayerProfile> profiles = layer_profiles();
    ASSERT_GE(profiles.size(), 3u);
    std::vector<Value> expected = {Value::Bool(true), Value::Count(static_cast<uint32_t>(profiles.size()))};
    for (const LayerProfile &p : profiles) expected.push_back(Value::Str(p.name));
    expected.push_back(Value::Long(0));
    Reply r = cert_.call("GetRLXProfiles");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.values, expected) << qeltest::describe(r.values);
}

TEST_F(TndCertRlx, GetRLXProfileInfoGivesTheDescriptionOfAnExactName) {
    for (const LayerProfile &p : layer_profiles()) {
        Reply r = cert_.call("GetRLXProfileInfo", {Value::Str(p.name)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(true), Value::Str(p.description), Value::Long(0)}))
            << p.name;
    }
    // Different case, a trailing blank, a mere prefix and an empty name must all miss: the
    // comparison is exact, and a miss gives 502.
    for (const char *unknown : {"TNDPKS_DOMESTIC", "tndpks_domestic ", "tndpks", "", "unknown"}) {
        Reply r = cert_.call("GetRLXProfileInfo", {Value::Str(unknown)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(false), Value::Str(""), Value::Long(502)})) << unknown;
    }
    // A number where a text is expected cannot be read as the argument. The reply then has the
    // marshal status and the default values, with error 0 rather than the 502 of an unknown name.
    Reply malformed = cert_.call("GetRLXProfileInfo", {Value::Long(1)});
    EXPECT_EQ(malformed.status, ORV_MARSHAL);
    EXPECT_EQ(malformed.values, (std::vector<Value>{Value::Bool(false), Value::Str(""), Value::Long(0)}));
}

// Starting is repeatable, and contexts are shared by reference: the counting layer shows how often
// the store reaches the real one, and direct calls show whether the context is still alive.
TEST_F(TndCertRlx, RepeatedStartsReuseTheContextAndTheStoreEndsOnlyItsShare) {
    g_real = {};
    tc_setRLXCalls(&kCountingLayer);
    ASSERT_EQ(tc__initRLX(), 1);
    const RLX_CTX context = tc_rlxContext;
    ASSERT_NE(context, 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tc__initRLX(), 1);
        EXPECT_EQ(tc_rlxContext, context);
    }
    // Four starts by now, but one call into the layer.
    EXPECT_EQ(g_real.init, 1);
    EXPECT_EQ(tc_maxRSAKeySize, 1024);
    EXPECT_EQ(tc_rlxProfileCount, static_cast<int32_t>(layer_profiles().size()));

    // The store started first, so its context is the common one; the SSL
    // services take it over and keep it when the store gives its share up.
    RLX_CTX common = 0;
    // This takes a second reference to the same context. The store's exit therefore leaves it
    // usable, and it ends with the rlx_exit below, after which the property query fails. These
    // direct calls bypass the counters.
    ASSERT_EQ(rlx_get_comn_ctx(&common, nullptr), 1);
    EXPECT_EQ(common, context);
    tc__exitRLX();
    EXPECT_EQ(tc_rlxContext, 0u);
    EXPECT_EQ(g_real.exit, 1);
    int32_t domestic = 0;
    EXPECT_EQ(rlx_property(common, RLX_MODE_GET, RLX_PROP_DOMESTIC, &domestic, 4, nullptr, nullptr), 1);
    EXPECT_EQ(rlx_exit(common, RLX_EXIT_NORMAL, nullptr), 1);
    EXPECT_EQ(rlx_property(common, RLX_MODE_GET, RLX_PROP_DOMESTIC, &domestic, 4, nullptr, nullptr), 0);

    // Profile queries start the layer again on their own.
    int32_t count = 0, slot = 0;
    ASSERT_EQ(tc_getRLXProfileCount(&count, &slot), 1);
    // On success this query writes -1 into the slot.
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(count, tc_rlxProfileCount);
    EXPECT_NE(tc_rlxContext, 0u);
    EXPECT_EQ(g_real.init, 2);
}

// Only an answer of exactly 1 allows 1024 bits and strong keys. Other values, including the
// nonzero 2 and -1, give 512 bits and no strong keys.
TEST_F(TndCertRlx, TheDomesticAnswerSetsTheKeySizePolicy) {
    struct Case {
        int32_t domestic;
        int32_t bits;
        int strong;
    } cases[] = {{1, 1024, 1}, {0, 512, 0}, {2, 512, 0}, {-1, 512, 0}};
    for (const Case &c : cases) {
        // The policy is remembered once it has been read, so without a reset the second case would
        // get the first one's answer.
        reset();
        ScriptedLayer layer;
        layer.domestic = c.domestic;
        script(layer);
        // A value the policy never gives, so a query that leaves the output untouched would be
        // noticed.
        int32_t bits = -7;
        EXPECT_NE(tc_getMaxRSAKeySize(&bits), 0) << c.domestic;
        EXPECT_EQ(bits, c.bits) << c.domestic;
        EXPECT_EQ(tc__isStrongKeyAllowed(), c.strong) << c.domestic;
        // The key-size query starts the layer, and the strong-key question is then answered
        // without another start.
        EXPECT_EQ(g_layer.inits, 1) << c.domestic;
    }
}

TEST_F(TndCertRlx, FailedStartsLeaveTheLayerStoppedAndAreTriedAgain) {
    ScriptedLayer layer;
    layer.init_fails = true;
    script(layer);
    int32_t bits = -7;
    EXPECT_EQ(tc_getMaxRSAKeySize(&bits), 0);
    // The failed query has overwritten the -7 with 0.
    EXPECT_EQ(bits, 0);
    EXPECT_EQ(tc__isStrongKeyAllowed(), 0);
    EXPECT_EQ(tc__isStrongKeyAllowed(), 0);
    EXPECT_EQ(g_layer.inits, 3);  // each call asks again
    EXPECT_EQ(g_layer.exits, 0);  // nothing was started
    Reply none = cert_.call("GetRLXProfiles");
    EXPECT_EQ(none.values, (std::vector<Value>{Value::Bool(false), Value::Count(0), Value::Long(501)}));

    // A start that fails on the profile list has read the policy already:
    // the first query fails with it, later ones answer it without a start.
    layer.init_fails = false;
    layer.profiles_fail = true;
    // Scripting again sets the counters back to 0, so the counts below cover this second part
    // alone.
    script(layer);
    // The return value and the output disagree here: the call reports failure while bits already
    // holds 1024. A caller has to go by the return value.
    EXPECT_EQ(tc_getMaxRSAKeySize(&bits), 0);
    EXPECT_EQ(bits, 1024);
    // The start itself had succeeded, so the context had to be ended again when the profile list
    // could not be read.
    EXPECT_EQ(g_layer.exits, 1);
    EXPECT_EQ(tc_rlxContext, 0u);
    EXPECT_EQ(tc_getMaxRSAKeySize(&bits), 1);
    EXPECT_EQ(bits, 1024);
    EXPECT_EQ(tc__isStrongKeyAllowed(), 1);
    EXPECT_EQ(g_layer.inits, 1);
}

TEST_F(TndCertRlx, ProfileTablesFromAScriptedLayer) {
    ScriptedLayer layer;
    // Covers two awkward tables at once: "alpha" appears twice, at positions 0 and 2, and "gamma"
    // has desc_id 9, for which there is no description.
    layer.profiles = {{1, "alpha"}, {2, "beta"}, {3, "alpha"}, {9, "gamma"}};
    layer.descriptions = {{1, "first alpha"}, {2, "the beta"}, {3, "second alpha"}};
    script(layer);
    Reply list = cert_.call("GetRLXProfiles");
    EXPECT_EQ(list.values, (std::vector<Value>{Value::Bool(true), Value::Count(4), Value::Str("alpha"),
                                                Value::Str("beta"), Value::Str("alpha"), Value::Str("gamma"),
                                                Value::Long(0)}));
    struct Case {
        const char *name;
        const char *description;
    } cases[] = {{"alpha", "first alpha"}, {"beta", "the beta"}, {"gamma", "Message string not found."}};
    // A duplicate name resolves to its first entry, so "alpha" gives the text of id 1 and not of
    // id 3. A missing description does not fail the query; "gamma" succeeds with a fixed text.
    for (const Case &c : cases) {
        Reply r = cert_.call("GetRLXProfileInfo", {Value::Str(c.name)});
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(true), Value::Str(c.description), Value::Long(0)}))
            << c.name;
    }
    int32_t slot = 0;
    // Valid positions are 0 to 3, so 4 and -1 lie just outside at either end.
    EXPECT_EQ(tc_getRLXProfileName(4, &slot), nullptr);
    EXPECT_EQ(tc_getRLXProfileName(-1, &slot), nullptr);
    EXPECT_EQ(tc_getRLXProfileInfo(nullptr, &slot), nullptr);
    // Ids 1, 2 and 3 had texts, and the table still holds them. The fixed text for id 9 did not
    // come from the layer, so it is neither counted nor given back; otherwise the balance below
    // would end at -1.
    EXPECT_EQ(g_layer.texts_out, 3);

    // A later table with fewer profiles: the count kept from the first
    // table does not reach past the new one.
    g_layer.profiles_fail = true;
    // Starting a running store rebuilds its table. The old descriptions are released even though
    // the new list cannot be read, while the count stays at 4.
    EXPECT_EQ(tc__initRLX(), 0);
    EXPECT_EQ(g_layer.texts_out, 0);
    EXPECT_EQ(tc_rlxProfileCount, 4);
    g_layer.profiles_fail = false;
    g_layer.profiles = {{2, "beta"}};
    // Position 2 is within the old count of 4 but beyond the new table's single entry. The query
    // has to rebuild the table before it checks the position.
    EXPECT_EQ(tc_getRLXProfileName(2, &slot), nullptr);
    EXPECT_STREQ(tc_getRLXProfileName(0, &slot), "beta");
    EXPECT_EQ(tc_rlxProfileCount, 1);
}

// The start succeeds, yet listing reports failure with 501, the same answer as after a failed
// start, so the reply alone does not tell the two apart.
TEST_F(TndCertRlx, ALayerWithoutProfiles) {
    script(ScriptedLayer{});
    EXPECT_EQ(tc__initRLX(), 1);
    Reply list = cert_.call("GetRLXProfiles");
    EXPECT_EQ(list.values, (std::vector<Value>{Value::Bool(false), Value::Count(0), Value::Long(501)}));
    Reply info = cert_.call("GetRLXProfileInfo", {Value::Str("tndpks_domestic")});
    EXPECT_EQ(info.values, (std::vector<Value>{Value::Bool(false), Value::Str(""), Value::Long(502)}));
    EXPECT_EQ(g_layer.inits, 1);  // an empty table counts as built
}

TEST_F(TndCertRlx, IsEntrustAvailableAsksTheCommonContext) {
    // The real layer has no Entrust support.
    EXPECT_EQ(cert_.call("IsEntrustAvailable").values, (std::vector<Value>{Value::Bool(false), Value::Long(0)}));

    struct Case {
        const char *reason;
        // Applied to a fresh layer in each round, so a case differs from the defaults in one
        // setting and nothing carries over to the next.
        void (*change)(ScriptedLayer &);
        bool result;
        int32_t err;
    };
    // The answer is taken from the low byte of the value: 0x101 ends in 01 and means yes, while
    // 0x100 ends in 00 and means no although the whole number is not zero. A failed start gives
    // 503; a missing common context or an unreadable property gives 504.
    const Case cases[] = {
        {"ready", [](ScriptedLayer &l) { l.entrust_ready = 1; }, true, 0},
        {"not ready", [](ScriptedLayer &l) { l.entrust_ready = 0; }, false, 0},
        {"the low byte answers", [](ScriptedLayer &l) { l.entrust_ready = 0x101; }, true, 0},
        {"a zero low byte", [](ScriptedLayer &l) { l.entrust_ready = 0x100; }, false, 0},
        {"no start", [](ScriptedLayer &l) { l.init_fails = true; }, false, 503},
        {"no common context", [](ScriptedLayer &l) { l.no_common = true; }, false, 504},
        {"no answer", [](ScriptedLayer &l) { l.entrust_fails = true; }, false, 504},
    };
    for (const Case &c : cases) {
        reset();
        ScriptedLayer layer;
        c.change(layer);
        script(layer);
        Reply r = cert_.call("IsEntrustAvailable");
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(c.result), Value::Long(c.err)})) << c.reason;
        // The reference that came with the common context is given back; the
        // store's own context stays.
        EXPECT_EQ(g_layer.exits, g_layer.common_taken) << c.reason;
        // A 503 means the layer never started, so there is no context. After a 504 the store's own
        // context is still in place.
        EXPECT_EQ(tc_rlxContext, c.err == 503 ? 0u : kScriptedContext) << c.reason;
    }
}

// Queries read the table while another thread rebuilds it; the engine lock
// keeps them apart (a reader of a released table shows under the sanitizers).
TEST_F(TndCertRlx, QueriesAndRestartsOnSeveralThreads) {
    // Read before the threads exist and not changed afterwards, so they can share it without a
    // lock.
    const std::vector<LayerProfile> profiles = layer_profiles();
    ASSERT_FALSE(profiles.empty());
    // Threads add to this counter, and the main thread checks it once they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Each repeated start rebuilds the profile table, so this thread keeps replacing what the four
    // readers are using.
    threads.emplace_back([&wrong] {
        for (int i = 0; i < 200; ++i)
            if (tc__initRLX() != 1) ++wrong;
    });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&wrong, &profiles] {
            // Each reader has its own object and calls it directly, without a request through the
            // broker; what the threads contend for is the store's shared table.
            TndCertImpl impl;
            for (int i = 0; i < 200; ++i) {
                // Cycles through the profiles: with three of them, pass 4 picks position 1.
                const LayerProfile &p = profiles[static_cast<size_t>(i) % profiles.size()];
                // Declared inside the loop, so the text returned in one pass is freed before the
                // next.
                CORBA::String_var description;
                CORBA::Long err = -1;
                if (!impl.GetRLXProfileInfo(p.name.c_str(), description.out(), err) || err != 0 ||
                    p.description != description.in())
                    ++wrong;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // The hooks run while another thread holds the engine lock.
    TcEngineLock held;
    // Run on a second thread so that the lock is held by somebody else. A hook that tried to take
    // it would not finish, and the ten-second wait below would not report ready.
    auto hooks = std::async(std::launch::async, [] {
        RLX_ERROR error{};
        return tc__rlxPreInitHook2() + tc__rlxPreInitHook() + tc__rlxPostInitHook(0, &error);
    });
    ASSERT_EQ(hooks.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Each of the three hooks returns 1.
    EXPECT_EQ(hooks.get(), 3);
}

}  // namespace
