// The SSL socket object: construction from the provider's settings, the
// property table with its refusals and case rules, the trace and its
// streams, the filling of its exceptions, close; and the caches of the
// layer: the profile key, the profile-descriptor cache, the session IDs of
// a real handshake against `openssl s_server` and which of them fit a
// socket, and the trust cache.
#include "SSLServiceProviderImpl.h"
#include "SSLSessionRecord.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"
#include "certops_support.h"
#include "child.h"
#include "library_components.h"
#include "orb_call.h"
#include "peer.h"
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A property call as text: the answer, or the exception with its members.
std::string prop(SSLSocketImpl &socket, const char *name, const char *value, bool set) {
    // The message and the refused name or value are joined by a bar, so one comparison checks
    // both, as in "IPE Property unknown|pinx". Exceptions of other types are not turned into text
    // and fail the test.
    try {
        CORBA::String_var answer(socket.propertyHandler(name, value, set));
        return answer.in();
    } catch (const QelSecurity_InvalidPropertyException &e) {
        return std::string("IPE ") + e.message.in() + "|" + e.property.in();
    } catch (const QelSecurity_InvalidValueException &e) {
        return std::string("IVE ") + e.message.in() + "|" + e.value.in();
    } catch (const QelSecurity_SSLException &e) {
        return std::string("SSL ") + e.message.in();
    }
}
std::string set(SSLSocketImpl &s, const char *name, const char *value) { return prop(s, name, value, true); }
// A get passes an empty text as the value and leaves the choice to the flag.
std::string get(SSLSocketImpl &s, const char *name) { return prop(s, name, "", false); }

// An unset text has a null pointer and gives "(none)", while a text that was set to nothing gives
// "".
std::string text(const SSLText &t) { return t.text ? std::string(t.text, t.length) : "(none)"; }

std::string file_text(const std::string &path) {
    qeltest::Bytes b = qeltest::read_file(path);
    return std::string(b.begin(), b.end());
}

// Fixture for the tests that need no peer. Its scratch folder is static, so it is shared with the
// tests of SSLSocketSessions, which derives from it; trace files therefore need names of their
// own.
class SSLSocket : public qeltest::SharedSetUpTest<SSLSocket> {
public:
    // The tests construct SSLSocketImpl directly, so neither a socket component nor a callback is
    // registered here. The layer must be started before a test uses its context, its tables or its
    // trust mutex.
    static void PrepareSuite() {
        certops_test::start_store();
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSessionInfo), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider), 0);
        scratch_ = new qeltest::ScratchDir;
        ASSERT_EQ(sslSocketGlobalInit(), 0);
    }

protected:
    // A trace file of this test, switched back off at the end.
    std::string trace_to(const std::string &name) {
        const std::string path = scratch_->file(name);
        // The trace belongs to the process, so a throwaway socket can switch it on. That socket
        // exists before the switch, so its own "Created Object" line is not in the file, which
        // matters to a test that counts those lines.
        SSLSocketImpl socket;
        EXPECT_EQ(set(socket, "logFile", path.c_str()).find("IVE"), std::string::npos);
        return path;
    }
    void TearDown() override {
        std::string ignored;
        // The trace is pointed at a file called off in the scratch folder, so sockets of later
        // tests add nothing to this test's file.
        sslTraceSwitch((scratch_->file("off")).c_str(), &ignored);
    }
    static inline qeltest::ScratchDir *scratch_ = nullptr;
};

TEST_F(SSLSocket, ANewSocketCopiesTheProvidersSettings) {
    EXPECT_EQ(
        qeltest::run_in_child([] {
            // These settings belong to the provider and would be copied by the sockets of later
            // tests, so they are changed in a child process that ends with the check.
            for (auto [name, value] :
                 std::vector<std::pair<const char *, const char *>>{{"tokenName", "tok"},
                                                                    {"qop", "tndpks_intl"},
                                                                    {"entrustIniFile", "e.ini"},
                                                                    {"entrustUserProfile", "u.epf"},
                                                                    {"entrustPassword", "epw"},
                                                                    {"useEntrustId", "yes"},
                                                                    {"userdata", "ud"},
                                                                    {"pin", "tandor"}})
                delete SSLServiceProviderImpl::globalProperty(name, value, true);
            // Made after the settings, since the constructor is what copies them.
            SSLSocketImpl socket;
            const SSLSocketDesc *d = socket.descriptor();
            const ProfDesc *p = d->profile;
            // The module and the label are not among the settings above: the answer expects the
            // module tndpkcs11 and no label. "yes" for useEntrustId has become the number 1, and
            // owned 1 says that the descriptor belongs to this socket and not to the cache.
            return text(p->module) + " " + text(p->tokenName) + " " + text(p->qop) + " " + text(p->pin) + " " +
                   text(p->certificateLabel) + " " + std::to_string(p->useEntrustId) + " " + text(p->entrustIniFile) +
                   " " + text(p->entrustUserProfile) + " " + text(p->entrustPassword) + " owned " +
                   std::to_string(p->owned) + " | " + text(d->userdata) + " reuse " + std::to_string(d->reuseSession) +
                   " port " + std::to_string(d->port) +
                   (d->session || d->endpoint || d->driverError || d->sessionInfo || d->host.text ? " set" : " empty");
        }),
        "tndpkcs11 tok tndpks_intl tandor (none) 1 e.ini u.epf epw owned 1 | ud reuse 1 port 0 empty");
}

TEST_F(SSLSocket, PropertiesAnswerTheirPreviousValueAndRefuseAsTheTableSays) {
    // One socket takes all the steps in order, so an answer depends on the rows above it: qop
    // answers "", then tndpks_intl, then tndpks_none. Names match in either case, while a refusal
    // repeats the name as the caller wrote it.
    SSLSocketImpl s;
    struct Step {
        const char *name;
        const char *value;  // null: a get
        const char *answer;
    } steps[] = {
        {"qop", "tndpks_intl", ""},
        {"QOP", "tndpks_none", "tndpks_intl"},
        {"Qop", nullptr, "tndpks_none"},
        {"reuseSession", nullptr, "TRUE"},
        {"REUSESESSION", "FALSE", "IPE Property cannot be set|REUSESESSION"},
        {"loginTimeout", nullptr, "IPE Not implemented|loginTimeout"},
        {"module", "m", "IPE Not implemented|module"},
        {"pin", nullptr, "IPE Pin can only be set.|pin"},
        {"PIN", "s3cret", ""},
        {"pinx", "1", "IPE Property unknown|pinx"},
        {"entrustPassword", nullptr, "IPE Entrust password can only be set.|entrustPassword"},
        {"entrustpassword", "pw", ""},
        {"useEntrustId", "yes", "false"},
        {"useEntrustId", nullptr, "true"},
        {"certificateLabel", "", ""},
        {"useEntrustId", nullptr, "true"},  // an empty label leaves it
        {"certificateLabel", "me", ""},
        {"useEntrustId", nullptr, "false"},  // a label clears it
        {"useEntrustId", "T", "false"},
        {"useEntrustId", "no", "true"},
        {"useEntrustId", "", "false"},
        {"userdata", "data", ""},
        {"entrustIniFile", "a.ini", ""},
        {"entrustUserProfile", "p", ""},
        {"WebProxyHost", "proxy", ""},
        {"HttpExtraHeader", "X-A: 1", ""},
        {"WebProxyPort", nullptr, "0"},
        {"WebProxyPort", "8080abc", "0"},
        {"webproxyport", "http", "IVE Invalid webProxyPort http|http"},
        {"WebProxyPort", "a-very-long-proxy-port-text-of-40-chars",
         "IVE Invalid webProxyPort |a-very-long-proxy-port-text-of-40-chars"},
        {"WebProxyPort", nullptr, "8080"},
        {"isClientAuthUsed", nullptr, "IPE Error occurred while retrieving RLX_SERVICES|isClientAuthUsed"},
        {"numericCiphersuite", nullptr, "IPE Error occurred while retrieving RLX_CIPHERSUITE|numericCiphersuite"},
        {"numericCiphersuite", "4", "IPE Property cannot be set|numericCiphersuite"},
        {"colour", nullptr, "IPE Property unknown|colour"},
    };
    // A row with a null value is a get. For WebProxyPort the set of "8080abc" keeps the leading
    // digits and answers the old 0; the two refused values after it change nothing, so the later
    // get still gives 8080. The overlong text is left out of the message but is still in the
    // exception's value member.
    for (const Step &step : steps)
        EXPECT_EQ(prop(s, step.name, step.value ? step.value : "", step.value != nullptr), step.answer)
            << step.name << " " << (step.value ? step.value : "(get)");
    // The PIN and the Entrust password cannot be read back as properties, so what was stored is
    // checked in the descriptor.
    const SSLSocketDesc *d = s.descriptor();
    EXPECT_EQ(text(d->profile->pin), "s3cret");
    EXPECT_EQ(text(d->profile->entrustPassword), "pw");
    EXPECT_EQ(text(d->profile->qop), "tndpks_none");
    EXPECT_EQ(text(d->WebProxyHost) + text(d->HttpExtraHeader) + text(d->userdata), "proxyX-A: 1data");
    EXPECT_EQ(d->WebProxyPort, 8080u);

    // A null name is refused before any lookup could use it, and the exception's property member
    // is then an empty text. A null value is refused in the same way, but as an invalid value.
    EXPECT_EQ(prop(s, nullptr, "", false), "IPE Property cannot be null|");
    EXPECT_EQ(prop(s, "qop", nullptr, true), "IVE Value cannot be null|");
}

TEST_F(SSLSocket, GetSessionInfoBeforeASessionAndCallsAfterCloseAreRefused) {
    SSLSocketImpl s;
    // An answer instead of an exception would be a proxy that has to be released, hence the holder
    // around the call.
    try {
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(s.getSessionInfo());
        ADD_FAILURE() << "answered";
    } catch (const QelSecurity_SSLException &e) {
        EXPECT_STREQ(e.message.in(), "Security session not established.");
        // The four numbers are -1 when no error record lies behind the exception, which tells this
        // refusal from one that Rylex reported.
        EXPECT_EQ(std::vector<int>({e.rlxerr, e.proterr, e.drverr, e.oserr}), std::vector<int>({-1, -1, -1, -1}));
    }
    // The first close gives up the descriptor, so the second finds nothing left to do.
    s.close(false);
    s.close(true);  // harmless
    EXPECT_EQ(s.descriptor(), nullptr);
    // Without a descriptor a property call still throws its own exception type, with the name it
    // was given, while getSessionInfo throws the SSL exception. Callers that catch one type depend
    // on this split.
    EXPECT_EQ(get(s, "qop"), "IPE Security session not established.|qop");
    EXPECT_EQ(set(s, "pin", "x"), "IPE Security session not established.|pin");
    EXPECT_THROW(s.getSessionInfo(), QelSecurity_SSLException);
}

TEST_F(SSLSocket, LogFileSwitchesTheProcessWideTraceToAFile) {
    const std::string path = trace_to("trace.txt");
    {
        SSLSocketImpl a;
        EXPECT_EQ(get(a, "LOGFILE"), path);
        // Both secrets end in the same words, so the one search at the end covers the PIN and the
        // password.
        EXPECT_EQ(set(a, "pin", "pin-never-traced"), "");
        EXPECT_EQ(set(a, "entrustPassword", "password-never-traced"), "");
        // The lookup is made for its trace line, "mode: Get", and for the key it builds from the
        // settings, secrets among them.
        EXPECT_EQ(a.getProfileDesc(), nullptr);  // a miss; the key is never traced
        // The argument true is what the trace shows as "mode: force".
        a.Close(true);
    }
    const std::string trace = file_text(path);
    EXPECT_NE(trace.find("Created Object\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("profileHTHandler: mode: Get\n"), std::string::npos) << trace;
    // The lines are searched as one run of text, so their order is checked as well. The search
    // stops after 0x because the address differs from run to run.
    EXPECT_NE(trace.find("Close: mode: force\nClose: Drop RLX Session\nClose: me: 0x"), std::string::npos) << trace;
    EXPECT_NE(trace.find(": Drop Transport Session /0\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("never-traced"), std::string::npos) << trace;

    // A file that cannot be opened: refused with the system's text; the
    // trace is off and keeps its name.
    SSLSocketImpl b;
    const std::string missing = scratch_->file("no/such/folder/trace");
    // The folder does not exist, so opening the file fails and the system's text becomes the
    // message, with the path as the refused value.
    EXPECT_EQ(set(b, "logFile", missing.c_str()), "IVE No such file or directory|" + missing);
    // The name answered is that of the last file opened, although nothing is written to it now.
    EXPECT_EQ(get(b, "logFile"), path);
    SSLSocketImpl c;  // traced nowhere
    const std::string after = file_text(path);
    size_t created = 0;
    // The search starts again one character after the last hit, so it moves on and ends when no
    // further line is found.
    for (size_t at = after.find("Created Object"); at != std::string::npos; at = after.find("Created Object", at + 1))
        ++created;
    // The socket inside trace_to came before the trace was on and c came after it went off, which
    // leaves two lines.
    EXPECT_EQ(created, 2u) << after;  // a and b
}

TEST_F(SSLSocket, LogFileStderrAndStdoutAreMatchedExactly) {
    // Redirecting the standard streams and changing the folder affect the whole process, so this
    // happens in a child.
    EXPECT_EQ(qeltest::run_in_child([] {
                  const std::string out = scratch_->file("stdout.txt"), err = scratch_->file("stderr.txt");
                  // An empty answer cannot equal the expected text, so a failed preparation shows
                  // up as a failed test.
                  if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) return std::string();
                  // "STDOUT" is a relative name, and this puts the file it creates into the
                  // scratch folder.
                  if (chdir(scratch_->path().c_str()) != 0) return std::string();
                  {
                      // Made before the first switch, so it leaves no line itself. Each of the
                      // three sockets below then writes one "Created Object" to the target set
                      // just before it.
                      SSLSocketImpl s;
                      set(s, "logFile", "stdout");
                      SSLSocketImpl to_stdout;
                      set(s, "logFile", "stderr");
                      SSLSocketImpl to_stderr;
                      set(s, "logFile", "STDOUT");  // a file of that name
                      SSLSocketImpl to_file;
                      set(s, "logFile", "off");
                  }
                  // A stream that goes to a file is buffered, so without the flush the file could
                  // still be empty when it is read below.
                  fflush(stdout);
                  fflush(stderr);
                  return file_text(out) + "|" + file_text(err) + "|" + file_text(scratch_->file("STDOUT"));
              }),
              "Created Object\n|Created Object\n|Created Object\n");
}

TEST_F(SSLSocket, ExceptionsCarryTheRylexTextAndNumbers) {
    SSLSocketImpl s;
    QelSecurity_SSLException plain;
    // A null error record leaves the message as it is and sets the four numbers to -1.
    s.setException(plain, nullptr, "Open: No SSL descriptor available");
    EXPECT_STREQ(plain.message.in(), "Open: No SSL descriptor available");
    EXPECT_EQ(std::vector<int>({plain.rlxerr, plain.proterr, plain.drverr, plain.oserr}),
              std::vector<int>({-1, -1, -1, -1}));

    // Without a session or a profile handle Rylex is not asked for a text.
    RLX_ERROR error{RLX_ERR_HANDSHAKE, 5, 6, 7};
    QelSecurity_SSLException bare;
    s.setException(bare, &error, "step");
    EXPECT_STREQ(bare.message.in(), "step");
    // The numbers are handed over unchanged, the first being the value of RLX_ERR_HANDSHAKE.
    EXPECT_EQ(std::vector<int>({bare.rlxerr, bare.proterr, bare.drverr, bare.oserr}),
              std::vector<int>({0x2e, 5, 6, 7}));

    // With a profile: the message, ":" and Rylex's own text for the record.
    RLX_PROFILE profile = 0;
    ASSERT_EQ(rlx_profile_alloc(sslSocketLayer().context, "tndpks_intl", RLX_LENGTH_NUL_TERMINATED, &profile, nullptr),
              1);
    s.descriptor()->profile->profile = profile;  // dropped by close
    char *rlx_text = nullptr;
    // The expected text is asked from Rylex with the same record and profile, so the test does not
    // depend on its wording. Rylex allocated the text, so it goes back through its own free call.
    ASSERT_EQ(rlx_get_comp_str(0, 0, profile, &error, &rlx_text), 1);
    const std::string expected = std::string("step:") + rlx_text;
    rlx_free_comp_str(0, 0, profile, rlx_text);
    QelSecurity_SSLException full;
    s.setException(full, &error, "step");
    EXPECT_EQ(std::string(full.message.in()), expected);

    NET_DRVERR driver{5, 10061};
    QelSecurity_TransportException transport;
    s.setTransportException(transport, &driver);
    EXPECT_STREQ(transport.message.in(), "");
    // The code comes from the second number of the driver record, 10061, and not from the 5.
    EXPECT_EQ(transport.code, 10061);
    // The exception object is used again on purpose: a missing driver record has to overwrite the
    // old 10061 with 0.
    s.setTransportException(transport, nullptr);
    EXPECT_EQ(transport.code, 0);
}

TEST_F(SSLSocket, TheProfileKeyPrefixesEachTextWithItsLength) {
    auto key_of = [](const char *ini, const char *user) {
        // Zeroed, so the texts that are not set below have length 0 and still take their place in
        // the key.
        ProfDesc p{};
        EXPECT_TRUE(sslTextSet(p.module, "tndpkcs11"));
        EXPECT_TRUE(sslTextSet(p.entrustIniFile, ini));
        EXPECT_TRUE(sslTextSet(p.entrustUserProfile, user));
        // The key is a copy, so it must be built before the texts are released but may be used
        // after that.
        std::string key = profileKey(p);
        sslTextClear(p.module);
        sslTextClear(p.entrustIniFile);
        sslTextClear(p.entrustUserProfile);
        return key;
    };
    // Without the lengths both would run together as "abc", and two different profiles would share
    // one cache entry.
    EXPECT_NE(key_of("ab", "c"), key_of("a", "bc"));
    EXPECT_EQ(key_of("ab", "c"), key_of("ab", "c"));
    // Read in pieces this is 9:tndpkcs11, three empty texts as 0:, a bare 0, then 2:ab, 1:c and a
    // last empty text as 0:.
    EXPECT_EQ(key_of("ab", "c"), "9:tndpkcs110:0:0:0:02:ab1:c0:");
}

// Sockets with the given settings for the cache tests.
struct Settings {
    // A null member means the setting is absent, which the session cache tells apart from a
    // setting with a value.
    const char *qop = "tndpks_intl";
    const char *pin = nullptr;
    const char *label = nullptr;
    const char *ini = nullptr;
    const char *user = nullptr;
};
// Writes into the descriptor's profile directly, past the property rules, and replaces what the
// constructor copied from the provider. The other settings stay as copied. It has to run before a
// cache lookup or a put, since these go by the settings found in the profile.
void configure(SSLSocketImpl &s, const Settings &c) {
    ProfDesc *p = s.descriptor()->profile;
    EXPECT_TRUE(sslTextSet(p->qop, c.qop));
    EXPECT_TRUE(sslTextSet(p->pin, c.pin, true));
    EXPECT_TRUE(sslTextSet(p->certificateLabel, c.label));
    EXPECT_TRUE(sslTextSet(p->entrustIniFile, c.ini));
    EXPECT_TRUE(sslTextSet(p->entrustUserProfile, c.user));
}

TEST_F(SSLSocket, TheProfileCacheSharesOneDescriptorPerCombinationOfSettings) {
    // The first two have equal settings; the third has the same characters, divided differently
    // between the two texts.
    SSLSocketImpl a, b, c;
    configure(a, {"tndpks_none", nullptr, nullptr, "ab", "c"});
    configure(b, {"tndpks_none", nullptr, nullptr, "ab", "c"});
    configure(c, {"tndpks_none", nullptr, nullptr, "a", "bc"});
    // The cache lives as long as the process, so this miss also shows that no earlier test used
    // the same combination.
    ASSERT_EQ(b.getProfileDesc(), nullptr);
    ProfDesc *own = a.descriptor()->profile;
    ASSERT_EQ(
        rlx_profile_alloc(sslSocketLayer().context, "tndpks_none", RLX_LENGTH_NUL_TERMINATED, &own->profile, nullptr),
        1);
    // With the put the descriptor passes to the cache: a keeps using it, but owned drops to 0, so
    // it has to be treated as shared from here on.
    a.putProfileDesc();
    EXPECT_EQ(own->owned, 0);
    // A hit is the very same descriptor and not a copy, and it comes with a reference that the
    // finder must drop.
    ProfDesc *found = b.getProfileDesc();
    EXPECT_EQ(found, own);
    EXPECT_EQ(c.getProfileDesc(), nullptr);  // the same characters, split otherwise
    // b's reference goes back with b's own descriptor left alone.
    if (found) dropProfDesc(found);
}

TEST_F(SSLSocket, ASocketSharingACachedProfileChangesOnlyItsOwnCopy) {
    SSLSocketImpl a, b;
    configure(a, {"tndpks_none", "shared-pin", nullptr, "x.ini", nullptr});
    configure(b, {"tndpks_none", "shared-pin", nullptr, "x.ini", nullptr});
    // Kept to compare with later, since the descriptor stays at this address when the cache takes
    // it over.
    ProfDesc *own = a.descriptor()->profile;
    ASSERT_EQ(
        rlx_profile_alloc(sslSocketLayer().context, "tndpks_none", RLX_LENGTH_NUL_TERMINATED, &own->profile, nullptr),
        1);
    a.putProfileDesc();
    ProfDesc *cached = b.getProfileDesc();
    ASSERT_EQ(cached, own);
    ProfDesc *b_own = b.descriptor()->profile;
    b.descriptor()->profile = cached;  // as an open with the cached profile leaves it
    // Nothing points to the old descriptor once the socket uses the cached one, so it is freed
    // here. It was never put in the cache.
    freeProfDesc(b_own);
    EXPECT_EQ(get(b, "qop"), "tndpks_none");  // reading shares
    EXPECT_EQ(b.descriptor()->profile, cached);
    // A set on a shared descriptor first gives the socket a copy. Changing it in place would alter
    // the PIN for the other sockets and leave the entry under a key that no longer fits.
    EXPECT_EQ(set(b, "pin", "changed"), "");
    ProfDesc *copy = b.descriptor()->profile;
    ASSERT_NE(copy, cached);
    EXPECT_EQ(copy->owned, 1);
    // The Rylex handle stays with the cached descriptor and is not copied, so the changed settings
    // start without one.
    EXPECT_EQ(copy->profile, 0u);
    // The copy takes over the settings that were not changed, here the qop and the ini file.
    EXPECT_EQ(text(copy->pin) + " " + text(copy->qop) + " " + text(copy->entrustIniFile), "changed tndpks_none x.ini");
    EXPECT_EQ(text(cached->pin), "shared-pin");  // the cache keeps its descriptor
    ProfDesc *again = a.getProfileDesc();        // still found under its key
    EXPECT_EQ(again, cached);
    if (again) dropProfDesc(again);
}

// ---- Session IDs of a real handshake ------------------------------------------

int read_upcall(void *, void *user_data, uint32_t, unsigned char **buffer, uint32_t *count, uint32_t minimum,
                uint32_t maximum, void *, void *) {
    // The user data is the address of the descriptor number that handshake set as a session
    // property.
    const int fd = *static_cast<int *>(user_data);
    uint32_t got = 0;
    // Rylex asks for at least minimum and at most maximum bytes, and recv may bring fewer. With 5
    // and 100, a first recv of 3 bytes leads to a second that allows 97. A closed connection or an
    // error answers 0 and leaves the count untouched.
    while (got < minimum) {
        const ssize_t n = recv(fd, *buffer + got, maximum - got, 0);
        if (n <= 0) return 0;
        got += static_cast<uint32_t>(n);
    }
    *count = got;
    return 1;
}
int write_upcall(void *, void *user_data, uint32_t, const unsigned char *buffer, uint32_t length, int32_t, void *) {
    const int fd = *static_cast<int *>(user_data);
    for (uint32_t sent = 0; sent < length;) {
        // send may take part of the data, so the rest goes in the next round. MSG_NOSIGNAL turns a
        // connection closed by the server into an error return, where SIGPIPE would end the test
        // process.
        const ssize_t n = send(fd, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        sent += static_cast<uint32_t>(n);
    }
    return 1;
}
// The server's certificate is self-signed, so the handshake needs a trust answer of 1; the trust
// decision is not what these tests look at.
int accept_upcall(void *, uint32_t, const RLX_BUFFER *, void *, void *, void *, const RLX_ERROR *) { return 1; }

// Adds a real TLS server to the fixture above. Its handshake function fills a socket's descriptor
// without calling open, so the caches can be tested apart from it.
class SSLSocketSessions : public qeltest::SharedSetUpTest<SSLSocketSessions, SSLSocket> {
public:
    static void PrepareSuite() {
        work_ = new certops_test::OpensslWork;
        ASSERT_EQ(work_->run("key self 2048\n"
                             "openssl req -new -x509 -key self.key -subj '/O=Session Test/CN=Self Signed' -days 30 "
                             "-sha256 -addext subjectAltName=IP:127.0.0.1 -out self.pem 2>>openssl.err\n"),
                  0);
        server_ = new qeltest::LoopbackPeer;
        // The protocol is held at TLS 1.2, where the server sends the session ID within the
        // handshake; in TLS 1.3 the means to resume arrive after it. The server runs in the folder
        // that holds the certificate and chooses its own port.
        ASSERT_TRUE(server_->start(work_->path(), "exec openssl s_server -tls1_2 -www -accept 127.0.0.1:0 "
                                                  "-cert self.pem -key self.key"))
            << server_->failure();
        port_ = server_->port();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

protected:
    // Gives the socket a Rylex profile and a session, handshaken with the
    // server through the test's own transport.
    void handshake(SSLSocketImpl &s) {
        // The socket must be configured and must not have a session yet. A failed ASSERT returns
        // from here alone and leaves the descriptor partly filled.
        SSLSocketDesc *d = s.descriptor();
        const RLX_CTX context = sslSocketLayer().context;
        ASSERT_EQ(rlx_profile_alloc(context, "tndpks_intl", RLX_LENGTH_NUL_TERMINATED, &d->profile->profile, nullptr),
                  1);
        // The session keeps the address of this number, so it has a heap cell of its own: a plain
        // int in the vector would move when the vector grows.
        fds_.push_back(std::make_unique<int>(qeltest::connect_loopback(port_)));
        void *user = fds_.back().get();
        RLX_READ_UPCALL read = read_upcall;
        RLX_WRITE_UPCALL write = write_upcall;
        RLX_TRUST_UPCALL trust = accept_upcall;
        int32_t sync = 1;
        ASSERT_EQ(rlx_sess_alloc(context, &d->session, nullptr), 1);
        // Values go in by address and size, so a function pointer is first put in a local variable
        // whose address can be taken. The host is the exception, a text given directly with the
        // marker for NUL-terminated.
        auto put = [&](uint32_t id, void *value, uint32_t length) {
            return rlx_sess_props(d->session, RLX_MODE_SET, id, value, length, nullptr, nullptr);
        };
        ASSERT_EQ(put(RLX_SESS_USER_DATA, &user, sizeof user), 1);
        ASSERT_EQ(put(RLX_SESS_READ_UPCALL, &read, sizeof read), 1);
        ASSERT_EQ(put(RLX_SESS_WRITE_UPCALL, &write, sizeof write), 1);
        ASSERT_EQ(put(RLX_SESS_TRUST_UPCALL, &trust, sizeof trust), 1);
        ASSERT_EQ(put(RLX_SESS_PROFILE, &d->profile->profile, sizeof(RLX_PROFILE)), 1);
        // All the properties have to be in place before the connect below, which calls the upcalls
        // as it runs.
        ASSERT_EQ(put(RLX_SESS_SYNC, &sync, sizeof sync), 1);
        ASSERT_EQ(put(RLX_SESS_PEER_HOST, const_cast<char *>("127.0.0.1"), RLX_LENGTH_NUL_TERMINATED), 1);
        int32_t state = 0;
        RLX_ERROR error{};
        ASSERT_EQ(rlx_sess_connect(d->session, &state, &error), 1) << error.rlxerr << " " << error.oserr;
        // The session ID is known at once; the server serves one connection
        // at a time, so this one ends here.
        close(*fds_.back());
        *fds_.back() = -1;
        ASSERT_TRUE(sslTextSet(d->host, "127.0.0.1"));
        d->port = uint32_t(port_);
    }
    std::string port_text() const { return std::to_string(port_); }
    ~SSLSocketSessions() override {
        // Closes what a failed handshake left open. A connection that ended normally was set to -1
        // and is passed over, since its number may by now belong to something else.
        for (auto &fd : fds_)
            if (*fd >= 0) close(*fd);
    }

    std::vector<std::unique_ptr<int>> fds_;
    static inline certops_test::OpensslWork *work_ = nullptr;
    static inline int port_ = 0;
    static inline qeltest::LoopbackPeer *server_ = nullptr;
};

TEST_F(SSLSocketSessions, ASessionIdFitsOnlySocketsWithTheSameSettingsSecretsIncluded) {
    const std::string path = trace_to("sessions.txt");
    SSLSocketImpl first;
    configure(first, {"tndpks_intl", "tandor", nullptr, nullptr, nullptr});
    handshake(first);
    unsigned char id[RLX_SESSION_TOKEN_LENGTH];
    uint32_t id_length = 0;
    // Read from the session itself, so that the cached copy is compared with an independent
    // source.
    ASSERT_EQ(rlx_sess_props(first.descriptor()->session, RLX_MODE_GET, RLX_SESS_SESSION_ID, id, sizeof id, &id_length,
                             nullptr),
              1);
    // The profile goes first, so that the stored session ID refers to the descriptor the cache
    // shares; the check of entry->profile below relies on it.
    first.putProfileDesc();
    first.putSessionID();

    // A row departs from the stored settings in one point, so a wrong fit names the setting that
    // was not compared. The PIN counts too: a session made with one PIN is not given to a socket
    // that has another or none.
    struct Case {
        Settings settings;
        const char *port;  // null: the server's port
        bool fits;
        const char *why;
    } cases[] = {
        {{"tndpks_intl", "tandor"}, nullptr, true, "the same settings"},
        {{"tndpks_intl", nullptr}, nullptr, false, "no PIN where the entry has one"},
        {{"tndpks_intl", "other"}, nullptr, false, "another PIN"},
        {{"tndpks_intl", "tandor", "label"}, nullptr, false, "a label where the entry has none"},
        {{"tndpks_none", "tandor"}, nullptr, false, "another qop"},
        {{"tndpks_intl", "tandor"}, "0", false, "another port"},
    };
    for (const Case &c : cases) {
        SSLSocketImpl s;
        configure(s, c.settings);
        const std::string port = c.port ? c.port : port_text();
        // The answer is a descriptor that belongs to the caller, with a reference to the shared
        // profile.
        SSLSocketDesc *entry = s.getSessionID("127.0.0.1", port.c_str());
        EXPECT_EQ(entry != nullptr, c.fits) << c.why;
        // Misses have nothing to release.
        if (!entry) continue;
        // Compared by length, since a session ID is binary and may contain zero bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(entry->sessionID.data), entry->sessionID.length),
                  std::string(reinterpret_cast<char *>(id), id_length));
        EXPECT_EQ(entry->profile, first.descriptor()->profile);
        EXPECT_EQ(entry->reuseSession, 1);
        // The profile pointer is read from the entry, so this must come before the entry is freed.
        dropProfDesc(entry->profile);  // the reference the lookup took
        freeSSLSocketDesc(entry);
    }
    // "0443" is not "443": the looked-up key is the text given to open.
    SSLSocketImpl padded;
    // With the settings of the stored entry, so that the port text alone can cause the miss.
    configure(padded, {"tndpks_intl", "tandor"});
    EXPECT_EQ(padded.getSessionID("127.0.0.1", ("0" + port_text()).c_str()), nullptr);

    const std::string trace = file_text(path);
    EXPECT_NE(trace.find("putSessionID: Key: 127.0.0.1:" + port_text() + "\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("SessionID: len = 8, "), std::string::npos) << trace;
    EXPECT_NE(trace.find("putSessionID: succeeded\n"), std::string::npos) << trace;
    // The PIN took part in the comparisons above, yet it must not show up in what was traced.
    EXPECT_EQ(trace.find("tandor"), std::string::npos) << trace;
}

TEST_F(SSLSocketSessions, OnlyTheNewestSessionIdsOfAPeerAreKept) {
    std::vector<std::string> ids;
    // The sockets stay alive to the end, because the check below still reads the first one's
    // descriptor.
    std::vector<std::unique_ptr<SSLSocketImpl>> sockets;
    // Two more than the limit, so the two oldest IDs have to drop out.
    for (size_t i = 0; i < kMaxSessionIDsPerPeer + 2; ++i) {
        sockets.push_back(std::make_unique<SSLSocketImpl>());
        SSLSocketImpl &s = *sockets.back();
        // The PIN differs from that of the other tests, whose entries may lie under the same host
        // and port.
        configure(s, {"tndpks_intl", "chain-pin"});
        handshake(s);
        // The first socket supplies the cached profile and the later ones switch to it, so all the
        // stored IDs refer to one descriptor. The filter on the chain below recognises them by
        // that pointer.
        if (i == 0) {
            s.putProfileDesc();
        } else {
            // Later sockets use the cached descriptor, as a resumed open does.
            ProfDesc *cached = s.getProfileDesc();  // with a reference for s
            ASSERT_NE(cached, nullptr);
            ProfDesc *own = s.descriptor()->profile;
            s.descriptor()->profile = cached;
            // The socket's former descriptor is released after the swap, when the socket no longer
            // points to it.
            dropProfDesc(own);
        }
        s.putSessionID();
        unsigned char id[RLX_SESSION_TOKEN_LENGTH];
        uint32_t length = 0;
        ASSERT_EQ(
            rlx_sess_props(s.descriptor()->session, RLX_MODE_GET, RLX_SESS_SESSION_ID, id, sizeof id, &length, nullptr),
            1);
        ids.emplace_back(reinterpret_cast<char *>(id), length);
    }
    // The chain holds the newest ones, newest first.
    const SSLSocketLayer &layer = sslSocketLayer();
    const std::string key = "127.0.0.1:" + port_text();
    // The key holds a length and a pointer into the string, so the string has to outlive it; the
    // closing NUL is not counted.
    OrvHashKey k{CORBA_ULong(key.size()), key.data()};
    std::vector<std::string> chain;
    for (auto *e = static_cast<const SSLSocketDesc *>(OrvHashTable_get(layer.SessionIDHT, &k)); e; e = e->next)
        if (e->profile == sockets[0]->descriptor()->profile)
            chain.emplace_back(reinterpret_cast<char *>(e->sessionID.data), e->sessionID.length);
    // Taken from the back, so the last handshake comes first. With a limit of 4 there would be six
    // IDs, 0 to 5, and the chain would hold 5, 4, 3, 2.
    std::vector<std::string> newest(ids.rbegin(), ids.rbegin() + kMaxSessionIDsPerPeer);
    EXPECT_EQ(chain, newest);
}

TEST_F(SSLSocketSessions, AnEstablishedSessionAnswersItsSuiteAndItsSessionInformation) {
    SSLSocketImpl s;
    configure(s, {"tndpks_intl"});
    handshake(s);
    uint32_t suite = 0;
    ASSERT_EQ(rlx_sess_props(s.descriptor()->session, RLX_MODE_GET, RLX_SESS_CIPHERSUITE, &suite, sizeof suite, nullptr,
                             nullptr),
              1);
    // The property gives the suite as a decimal number in text form; without a session the same
    // call is refused.
    EXPECT_EQ(get(s, "numericCiphersuite"), std::to_string(suite));
    // The server was started without an option that asks for a client certificate.
    EXPECT_EQ(get(s, "IsClientAuthUsed"), "FALSE");
    // Having a session makes the property readable, but setting it is still refused.
    EXPECT_EQ(set(s, "isClientAuthUsed", "TRUE"), "IPE Property cannot be set|isClientAuthUsed");

    // The session information of the handshake: the public view, whose
    // suite is a TLS code outside the table of names.
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(s.descriptor(), 1, 0, nullptr), 1);
    // The object exists because createSSLSessionInfo was called just above; handshake alone does
    // not make one.
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(s.getSessionInfo());
    ASSERT_FALSE(CORBA::is_nil(info.get()));
    CORBA::String_var name(info->getProperty("cipherSuite"));
    // The name is compared with the lookup for the suite Rylex reported, so the test holds
    // whichever suite the two sides agree on.
    EXPECT_STREQ(name.in(), cipherSuiteName(suite));
    CORBA::String_var port(info->getProperty("port"));
    // The port comes from the descriptor, where handshake recorded it as a number, and is answered
    // as text.
    EXPECT_EQ(std::string(port.in()), port_text());
}

TEST_F(SSLSocket, TheTrustCacheKeysOnTheEndEntityAndTheHost) {
    // The two arrays differ in their last byte alone, which must be enough to give another key.
    const unsigned char leaf[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    const unsigned char other[] = {0x30, 0x03, 0x02, 0x01, 0x02};
    std::string a, b, c;
    ASSERT_TRUE(trustCacheKey(leaf, sizeof leaf, "one.example", &a));
    ASSERT_TRUE(trustCacheKey(leaf, sizeof leaf, "two.example", &b));
    ASSERT_TRUE(trustCacheKey(other, sizeof other, "one.example", &c));
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    // A fixed part of 20 bytes stands for the certificate and the host follows as it is: 20 and 11
    // make 31 here.
    EXPECT_EQ(a.size(), 20u + std::strlen("one.example"));
    // Without a certificate there is no key, so no decision can be stored for such a peer.
    EXPECT_FALSE(trustCacheKey(nullptr, 0, "one.example", &a));

    const SSLSocketLayer &layer = sslSocketLayer();
    // The cache functions are called with this mutex held by the caller. From here to the unlock
    // the checks are EXPECT, since an ASSERT would return with the mutex still locked.
    ASSERT_EQ(qtk_mutex_lock(layer.trustMutex), 0);
    // 0 means that no decision is stored, so an answer of 0 could not be told from a miss.
    EXPECT_EQ(trustCacheGet(a), 0);
    EXPECT_TRUE(trustCachePut(a, 5));
    EXPECT_TRUE(trustCachePut(b, 6));
    EXPECT_EQ(trustCacheGet(a), 5);
    EXPECT_EQ(trustCacheGet(b), 6);
    EXPECT_EQ(trustCacheGet(c), 0);
    // Once full, the oldest decision goes first.
    for (size_t i = 0; i < kMaxTrustDecisions; ++i) EXPECT_TRUE(trustCachePut("k" + std::to_string(i), 3));
    // The loop added exactly as many decisions as the cache holds, so both earlier ones are gone
    // while k0, the oldest of the new ones, is still there.
    EXPECT_EQ(trustCacheGet(a), 0);
    EXPECT_EQ(trustCacheGet(b), 0);
    EXPECT_EQ(trustCacheGet("k0"), 3);
    qtk_mutex_unlock(layer.trustMutex);
}

}  // namespace
