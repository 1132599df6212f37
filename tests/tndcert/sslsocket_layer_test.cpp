// The SSL socket layer's one-time start, each case in a forked child that
// starts it first: the start table of the socket's upcalls, the common
// context taken over, a refused Rylex start kept for the process, and the
// Rylex trace settings from the environment.  Nothing in this process
// starts the layer itself.
#include "SSLServiceProviderImpl.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketUpcalls.h"
#include "child.h"
#include "library_components.h"
#include "orb_call.h"
#include "sslprovider_state.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What the replaced Rylex calls saw.
std::string g_seen;
// Switches for the replacement calls below; while both are false the calls go through to Rylex.
// Tests set them inside the forked child, so a changed value does not reach the next test.
bool g_refuseInit = false;
bool g_noCommonContext = false;

// Reporting that no common context exists sends the start down the path where it initialises Rylex
// itself, and so through fake_init.
int fake_get_comn_ctx(RLX_CTX *context, RLX_ERROR *error) {
    if (g_noCommonContext) {
        *error = RLX_ERROR{RLX_ERR_NO_COMMON_CONTEXT, 0, 0, 0};
        return 0;
    }
    return rlx_get_comn_ctx(context, error);
}

// A refusal fills in 2, 3 and 4 as the protocol, driver and system errors, so the log line shows
// whether each field lands in its place.
int fake_init(RLX_CTX parent, uint32_t version, const RLX_INIT_TABLE *table, RLX_CTX *context, RLX_ERROR *error) {
    if (g_refuseInit) {
        *error = RLX_ERROR{RLX_ERR_VERSION, 2, 3, 4};
        return 0;
    }
    return rlx_init(parent, version, table, context, error);
}

// Notes only the setting of the two trace properties, in the order they arrive, and then forwards
// every call so that the start proceeds as usual.
int fake_property(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length, uint32_t *out_length,
                  RLX_ERROR *error) {
    if (mode == RLX_MODE_SET && id == RLX_PROP_TRACE_FLAGS)
        g_seen += "flags " + std::to_string(*static_cast<int32_t *>(value)) + ";";
    // The value is read as a C string, so it must be NUL-terminated; the length is noted too, to
    // show that the caller passes the marker for such strings.
    if (mode == RLX_MODE_SET && id == RLX_PROP_TRACE_FILE)
        g_seen += std::string("file ") + static_cast<const char *>(value) + " " + std::to_string(length) + ";";
    return rlx_property(context, mode, id, value, length, out_length, error);
}

// Points to a vector local to the child's function. It must be set before the sink is installed,
// and the sink must be removed before that vector goes out of scope.
std::vector<std::string> *g_log = nullptr;
void collect(const char *line, void *) { g_log->push_back(line); }

// Has to run before sslSocketGlobalInit, which starts the layer once per process; calls replaced
// later would miss that start.
void replaceCalls() { sslSocketLayerSetCalls({fake_get_comn_ctx, fake_init, fake_property}); }

class SSLSocketLayerStart : public ::testing::Test {
protected:
    // Runs in the parent, and the forked child inherits the environment. Clearing the trace
    // variables keeps settings of the surrounding shell from showing up in g_seen.
    void SetUp() override {
        token_ = std::make_unique<qeltest::ScratchDir>();
        setenv("TNDPKCS11TOKEN", token_->path().c_str(), 1);
        unsetenv("SSLSOCKET_RLX_TRACE_FLAGS");
        unsetenv("SSLSOCKET_RLX_TRACE_FILE");
    }
    std::unique_ptr<qeltest::ScratchDir> token_;
};

TEST_F(SSLSocketLayerStart, StartsRylexWithTheSocketsUpcallsWhenNoContextIsShared) {
    EXPECT_EQ(qeltest::run_in_child([] {
                  g_noCommonContext = true;
                  replaceCalls();
                  if (sslSocketGlobalInit() != 0) return std::string("start failed");
                  const SSLSocketLayer &l = sslSocketLayer();
                  const RLX_INIT_TABLE &t = l.upcallTable;
                  std::string out = "shared " + std::to_string(l.contextShared);
                  out += l.context && l.SSLSessionIDMutex && l.profileDescMutex && l.trustMutex && l.SessionIDHT &&
                                 l.ProfileDescHT && l.TrustHT
                             ? " made"
                             : " missing";
                  // Compares the upcall slots one by one with the socket's functions and requires
                  // the reserved slots to be empty. Any difference changes the single word added
                  // to the result.
                  out += t.length == 48 && t.alloc == SSLSocketMallocUpcall && t.free == SSLSocketFreeUpcall &&
                                 t.realloc == SSLSocketReallocUpcall && t.read == ReadUpcall &&
                                 t.write == writeUpcall && t.trust == TrustCheck && !t.reserved8 && !t.reserved9 &&
                                 !t.reserved11
                             ? " table"
                             : " other table";
                  // The trust check can digest a certificate, though no certificate
                  // component was registered here.
                  std::string key;
                  // The shortest DER SEQUENCE, with no content. Together with the host "h" it must
                  // give a key of 21 octets.
                  const unsigned char der[] = {0x30, 0x00};
                  out += trustCacheKey(der, sizeof der, "h", &key) && key.size() == 21 ? " digests" : " no digest";
                  // The provider's start ran too, and sets through the ORB are not read-only.
                  out += SSLServiceProviderImpl::context() ? " provider" : " no provider";
                  // An exception here would keep the child from returning the expected text. The
                  // result is deleted unseen, which does nothing if it is null.
                  delete SSLServiceProviderImpl::globalProperty("tokenName", "t", true);
                  return out + (sslSocketGlobalInit() == 0 ? " kept" : " changed");
              }),
              "shared 0 made table digests provider kept");
}

TEST_F(SSLSocketLayerStart, TakesOverTheCommonContext) {
    EXPECT_EQ(qeltest::run_in_child([] {
                  RLX_INIT_TABLE table{};
                  RLX_CTX common = 0;
                  // The context must exist before the layer starts, and the calls are not replaced
                  // here, so the real lookup finds it. Equal context values then show that the
                  // layer uses this one rather than a second of its own.
                  if (rlx_init(0, RLX_VERSION, &table, &common, nullptr) != 1) return std::string("no context");
                  if (sslSocketGlobalInit() != 0) return std::string("start failed");
                  const SSLSocketLayer &l = sslSocketLayer();
                  return std::string(l.contextShared == 1 && l.context == common ? "shared" : "not shared");
              }),
              "shared");
}

TEST_F(SSLSocketLayerStart, ARefusedRylexStartIsLoggedAndKeptForTheProcess) {
    EXPECT_EQ(qeltest::run_in_child([] {
                  g_noCommonContext = true;
                  g_refuseInit = true;
                  replaceCalls();
                  std::vector<std::string> log;
                  g_log = &log;
                  OrvHost_setLogSink(collect, nullptr);
                  const int32_t first = sslSocketGlobalInit();
                  // Rylex would now accept a start, so a second attempt would return 0. That the
                  // second call also gives 1 shows that the first result is kept, and the single
                  // log line shows that no further attempt was logged.
                  g_refuseInit = false;
                  const int32_t second = sslSocketGlobalInit();
                  OrvHost_setLogSink(nullptr, nullptr);
                  std::string out = std::to_string(first) + " " + std::to_string(second);
                  for (const std::string &line : log) out += "\n" + line;
                  // A socket can still be constructed after the failed start; the failure appears
                  // as INITIALIZE when it is used.
                  SSLSocketImpl socket;
                  try {
                      CORBA::String_var value(socket.getProperty("qop"));
                      out += "\nanswered";
                  } catch (const CORBA::INITIALIZE &) {
                      out += "\nINITIALIZE";
                  }
                  return out;
              }),
              "1 1\nFATAL:SSLSocket: RLX init failed: rlxerr: 4, proterr: 2, drverr: 3, oserr: 4\nINITIALIZE");
}

// The flags are read as hexadecimal: "1f" is 1 * 16 + 15 = 31. Text without a hex digit counts as
// 0 but is still set, and the file goes with it. Without the flags variable the file name alone
// has no effect.
TEST_F(SSLSocketLayerStart, TraceSettingsComeFromTheEnvironmentOnlyWithFlags) {
    struct Case {
        const char *flags;
        const char *file;
        std::string seen;
    } cases[] = {
        {"1f", nullptr, "flags 31;"},
        {"zz", "rlx.trace", "flags 0;file rlx.trace " + std::to_string(RLX_LENGTH_NUL_TERMINATED) + ";"},
        {nullptr, "rlx.trace", ""},
    };
    for (const Case &c : cases) {
        // Each case needs a process of its own, because the start runs once and the variables set
        // here would carry over to the next case.
        EXPECT_EQ(qeltest::run_in_child([&] {
                      if (c.flags) setenv("SSLSOCKET_RLX_TRACE_FLAGS", c.flags, 1);
                      if (c.file) setenv("SSLSOCKET_RLX_TRACE_FILE", c.file, 1);
                      replaceCalls();
                      const int32_t result = sslSocketGlobalInit();
                      // The result is 0 in all three cases, so unreadable flags do not stop the
                      // start.
                      return std::to_string(result) + " " + g_seen;
                  }),
                  "0 " + c.seen)
            << (c.flags ? c.flags : "(no flags)");
    }
}

// The provider's start with one Rylex step refused.
uint32_t g_refusedProperty = 0;
// Refuses one property whatever the mode and forwards the others. Its error values 1, 2, 3 differ
// from the 2, 3, 4 of fake_init, so the log line also tells which replacement refused.
int provider_property(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length, uint32_t *out_length,
                      RLX_ERROR *error) {
    if (id == g_refusedProperty) {
        *error = RLX_ERROR{RLX_ERR_PROPERTY, 1, 2, 3};
        return 0;
    }
    return rlx_property(context, mode, id, value, length, out_length, error);
}

// Each case stops the provider's start at another step and expects the log line naming that step.
// The component is created all the same, but its calls fail and the default values stay unset.
TEST_F(SSLSocketLayerStart, AFailedProviderStartIsLoggedAndRaisesInitializeFromThenOn) {
    struct Case {
        uint32_t refused;  // 0: Rylex itself refuses to start
        const char *line;
    } cases[] = {
        {0, "FATAL: SSLServiceProvider: RLX INIT: rlxerr: 4, proterr: 2, drverr: 3, oserr: 4"},
        {RLX_PROP_PREDEF_PROFILES,
         "FATAL: SSLServiceProvider: RLX property: GET Predefined profiles: rlxerr: 6, proterr: 1, drverr: 2, oserr: "
         "3"},
        {RLX_PROP_DOMESTIC,
         "FATAL: SSLServiceProvider: RLX property: GET: DOMESTIC: rlxerr: 6, proterr: 1, drverr: 2, oserr: 3"},
        {RLX_PROP_ENTRUSTREADY,
         "FATAL: SSLServiceProvider: RLX property: GET: ENTRUSTREADY: rlxerr: 6, proterr: 1, drverr: 2, oserr: 3"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            qeltest::run_in_child([&] {
                g_noCommonContext = true;
                // Only the first case refuses Rylex itself; the others must get past the
                // initialisation to reach the property they refuse.
                g_refuseInit = c.refused == 0;
                g_refusedProperty = c.refused;
                // The provider has a call table of its own, apart from the one replaceCalls fills.
                // It must be in place before the component is created below.
                sslprovider::setCalls({fake_get_comn_ctx, fake_init, provider_property});
                QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider);
                std::vector<std::string> log;
                g_log = &log;
                OrvHost_setLogSink(collect, nullptr);
                std::string out;
                {
                    // The inner block releases the provider before the log is read, so anything
                    // logged up to then is included.
                    qeltest::Object provider("QelSecurity/SSLServiceProvider");  // made all the same
                    out += provider.ref() ? "made" : "not made";
                    // Reading and setting must fail with the same status, 17, so a failed start
                    // blocks both directions.
                    out +=
                        " " + std::to_string(provider.call("getGlobalProperty", {qeltest::Value::Str("qop")}).status);
                    out += " " + std::to_string(provider
                                                    .call("setGlobalProperty", {qeltest::Value::Str("qop"),
                                                                                qeltest::Value::Str("tndpks_intl")})
                                                    .status);
                }
                // Neither value may exist after a failed start; both pointers must be null.
                out += getDefaultSSLQop() ? " default" : " no default";
                out += getSSLServiceProviderQop() ? " qop" : " no qop";
                OrvHost_setLogSink(nullptr, nullptr);
                // Every collected line goes into the result, so the comparison also proves that
                // the failure was logged once, although two calls failed after it.
                for (const std::string &line : log) out += "\n" + line;
                return out;
            }),
            std::string("made 17 17 no default no qop\n") + c.line)
            << c.line;
    }
}

}  // namespace
