// End to end through the host stand-in: orvhost loads libqelsecsrv.so, runs
// the registrars and answers request lines.
#include "peer.h"
#include "shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the orvhost binary as a child process and checks what a user of it would see: the replies
// on standard output, the messages on standard error and the exit status. Each test writes its
// request lines into a scratch folder through run_orvhost, gets the printed text and wait status
// back in a HostRun, and reads err.txt with slurp. One call is one process, so properties, sockets
// and named objects last from line to line within a run but not into the next. status is in the
// form pclose gives, or -1 if the shell could not be started.
struct HostRun {
    std::string out;
    int status;
};

// Runs orvhost in folder with options and input on standard input; standard
// error goes to err.txt there.
HostRun run_orvhost(const std::string &folder, const std::string &input, const std::string &options = "") {
    // in.txt and err.txt are rewritten by every run in the same folder, so a test that runs
    // orvhost twice must read err.txt before the second run.
    std::string in_path = folder + "/in.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes
    // in.txt before the shell opens it.
    std::ofstream(in_path) << input;
    // The cd makes relative names, such as err.txt or a request's @folder, resolve inside folder.
    // The path stands in single quotes and so must not contain one. options is left unquoted on
    // purpose: the shell splits it, and a caller quotes whatever has to stay one argument.
    std::string command = "cd '" + folder + "' && TNDPKCS11TOKEN='" + folder + "' '" QEL_BINARY_DIR
                          "/bin/orvhost' " + options + " < in.txt 2> err.txt";
    HostRun run{{}, -1};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    // Reads to end of file before pclose, so that the child can't block on a full pipe or be cut
    // off while it still has replies to print.
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    // This is a wait status, not an exit code: an exit code of 2 has to be taken out with
    // WEXITSTATUS. Comparing with 0 works directly.
    run.status = pclose(pipe);
    return run;
}

// A file that can't be opened gives an empty string, so a comparison with "" holds for a missing
// file as well as for an empty one.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Orvhost, AnswersTheFrontDoorAndKeepsGoingAfterABadLine) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/orvhostXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    HostRun run = run_orvhost(folder,
                          "TndCert GetErrMsg l:44\n"
                          "TndCert GetErrMsg l:nope\n"
                          "# a comment\n"
                          "QelSecurity/TndCert GetModules\n"
                          "TndCert GetTokens s:tndpkcs11\n"
                          "TndCert GetTokens l:3\n"
                          "TndCert NoSuchOperation\n");
    EXPECT_NE(run.status, 0) << "a malformed line makes the exit status non-zero";
    // The second GetTokens passes a long where a string is expected. Its reply carries the MARSHAL
    // status but still lists a full set of result values, whereas the unknown operation has a
    // status line alone. The token name is expected with its trailing blanks.
    EXPECT_EQ(run.out,
              "TndCert GetErrMsg\n"
              "status 0\n"
              "  boolean true\n"
              "  string \"This session is read-only. Certificate/Key DB is write protected.\"\n"
              "QelSecurity/TndCert GetModules\n"
              "status 0\n"
              "  boolean true\n"
              "  count 1\n"
              "  string \"tndpkcs11\"\n"
              "  long 0\n"
              "TndCert GetTokens\n"
              "status 0\n"
              "  boolean true\n"
              "  count 1\n"
              "  string \"TANDOR                          \"\n"
              "  long 0\n"
              "TndCert GetTokens\n"
              "status 18 (CORBA::MARSHAL)\n"
              "  boolean false\n"
              "  count 0\n"
              "  long 0\n"
              "TndCert NoSuchOperation\n"
              "status 5 (CORBA::BAD_OPERATION)\n");
    // Lines are numbered from 1. The whole file is compared, so the comment line and the two
    // exception replies must have written nothing here.
    EXPECT_EQ(slurp(std::string(folder) + "/err.txt"), "orvhost: line 2: 'nope' is not a decimal number of type l:\n");
    // Only the two calls that were carried out are logged: GetErrMsg, the GetTokens refused for
    // its argument type and the unknown operation leave no line.
    EXPECT_EQ(slurp(std::string(folder) + "/TNDCERT.LOG"), "GetModules ret=1,err=0\nGetTokens ret=1,err=0\n");
    // The comparisons above are EXPECTs, so a mismatch still reaches this clean-up.
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

// Both certificate registrars are exported and registered: an empty
// component answers through each.
TEST(Orvhost, RegistersBothCertificateComponents) {
    qeltest::ScratchDir folder;
    HostRun run = run_orvhost(folder.path(),
                              "QelSecurity/X509Certificate getEncoded\n"
                              "QelSecurityInternal/X509Certificate getBasicConstraints\n"
                              "QelSecurity/X509Certificate setInternalCertData x:01020304\n");
    // Two of the three replies are exceptions, yet the exit status is 0: a reply with an exception
    // counts as an answered request, unlike a malformed line.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "QelSecurity/X509Certificate getEncoded\n"
              "status 1 (user exception)\n"
              "  string \"IDL:QelSecurity/CertificateEncodingException:1.0\"\n"
              "  string \"getEncoded\"\n"
              "QelSecurityInternal/X509Certificate getBasicConstraints\n"
              "status 0\n"
              "  long -1\n"
              "QelSecurity/X509Certificate setInternalCertData\n"
              "status 5 (CORBA::BAD_OPERATION)\n");
}

// The global properties are shared by the lines of one run. A value set as tokenName is found as
// TOKENNAME, so case does not matter in the lookup, and setting it a second time is refused with
// the name as the request spelled it. The session information is asked for with no connection
// made, hence port "0" and a chain length of 0.
TEST(Orvhost, ServesTheSSLServiceProviderAndSessionInformation) {
    // folder points into pattern's own storage, which mkdtemp edits in place, so pattern must stay
    // alive and unchanged until the folder is removed.
    std::string pattern = QEL_BINARY_DIR "/orvhost-sslXXXXXX";
    char *folder = mkdtemp(&pattern[0]);
    ASSERT_NE(folder, nullptr);
    HostRun run = run_orvhost(folder,
                              "SSLServiceProvider setGlobalProperty s:tokenName s:tok\n"
                              "SSLServiceProvider getGlobalProperty s:TOKENNAME\n"
                              "SSLServiceProvider setGlobalProperty s:tokenName s:again\n"
                              "QelSecurityInternal/SSLSessionInfo getProperty s:port\n"
                              "SSLSessionInfo getCertificate\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "SSLServiceProvider setGlobalProperty\n"
              "status 0\n"
              "  string \"\"\n"
              "SSLServiceProvider getGlobalProperty\n"
              "status 0\n"
              "  count 1\n"
              "  string \"tok\"\n"
              "SSLServiceProvider setGlobalProperty\n"
              "status 1 (user exception)\n"
              "  string \"IDL:QelSecurity/InvalidPropertyException:1.0\"\n"
              "  string \"Value has already been set.\"\n"
              "  string \"tokenName\"\n"
              "QelSecurityInternal/SSLSessionInfo getProperty\n"
              "status 0\n"
              "  string \"0\"\n"
              "SSLSessionInfo getCertificate\n"
              "status 1 (user exception)\n"
              "  string \"IDL:QelSecurity/NoCertificateException:1.0\"\n"
              "  string \"Chain length is 0\"\n");
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

// The property set by the first line is read back by the second, so both reach the same component.
// The bare "s:" sends an empty string, not a missing argument, and the exception's last string is
// that empty name.
TEST(Orvhost, ServesTheHttpsConnectionWithItsDeclaredExceptions) {
    qeltest::ScratchDir scratch;
    const std::string folder = scratch.path();
    HostRun run = run_orvhost(folder,
                              "HttpsURLConnection setSSLProperty s:qop s:tndpks_intl\n"
                              "HttpsURLConnection getSSLProperty s:qop\n"
                              "HttpsURLConnection getSSLProperty s:\n"
                              "HttpsURLConnection getGlobalProperty s:availableVersions\n");
    EXPECT_EQ(run.status, 0) << slurp(std::string(folder) + "/err.txt");
    EXPECT_EQ(run.out,
              "HttpsURLConnection setSSLProperty\n"
              "status 0\n"
              "HttpsURLConnection getSSLProperty\n"
              "status 0\n"
              "  string \"tndpks_intl\"\n"
              "HttpsURLConnection getSSLProperty\n"
              "status 1 (user exception)\n"
              "  string \"IDL:QelSecurity/InvalidPropertyException:1.0\"\n"
              "  string \"Property must be non-null and non-empty\"\n"
              "  string \"\"\n"
              "HttpsURLConnection getGlobalProperty\n"
              "status 0\n"
              "  count 1\n"
              "  string \"3\"\n");
}

// A reply's object named and used as a later request's target and
// argument, a fresh socket where the closed one cannot open again, the
// trust callback printing each question (reason 3: a self-signed peer),
// and a page read as text.
TEST(Orvhost, FollowsNamedObjectsAndFreshSocketsWithTheTrustCallback) {
    qeltest::ScratchDir work;
    // The common name and the subjectAltName both match the host name used in the open requests,
    // and the certificate signs itself, which is what the expected trust question reports.
    ASSERT_EQ(work.run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -keyout srv.key -out srv.pem -days 30 "
                       "-subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null"),
              0);
    // The expected question below spells the name with blanks around the equals sign. The check
    // after this stops the test early if the local openssl formats names differently.
    const std::string subject =
        work.capture("openssl x509 -in srv.pem -noout -subject | sed 's/^subject=//' | tr -d '\\n'");
    ASSERT_EQ(subject, "CN = localhost");
    qeltest::LoopbackPeer server;
    ASSERT_TRUE(server.start(work.path(),
                             "openssl s_server -quiet -www -tls1_2 -accept 127.0.0.1:PORT -cert srv.pem "
                             "-key srv.key >s_server.log 2>&1 </dev/null"));
    // The port is known only once the server has started. It goes into all three open requests, so
    // they address the same server.
    const std::string port = std::to_string(server.port());
    // Order matters: the two global properties come before the first open, info must be named
    // before cert can be taken from it, and copy needs its certificate before it is compared. The
    // script has 17 lines, and the error expected at the end names the last.
    HostRun run = run_orvhost(work.path(),
                              "SSLServiceProvider setGlobalProperty s:qop s:tndpks_domestic\n"
                              "SSLServiceProvider setGlobalProperty s:callbackImpl s:TrustCallback\n"
                              "SSLSocket open s:localhost s:" +
                                  port +
                                  " b:0\n"
                                  "SSLSocket write \"x:474554202f20485454502f312e300d0a0d0a\"\n"
                                  "SSLSocket read l:17 l:17\n"
                                  "=info SSLSocket getSessionInfo\n"
                                  "=cert info getPeerCertificate\n"
                                  "cert getSubjectDN\n"
                                  "=copy new X509Certificate\n"
                                  "copy setCertificate r:cert\n"
                                  "copy equals r:cert\n"
                                  "SSLSocket close b:0\n"
                                  "SSLSocket open s:localhost s:" +
                                  port +
                                  " b:0\n"
                                  "=fresh new SSLSocket\n"
                                  "fresh open s:localhost s:" +
                                  port +
                                  " b:0\n"
                                  "=nothing TndCert GetErrMsg l:1\n"
                                  "nothing GetErrMsg l:1\n",
                              "--trust-answer 1");
    const std::string question =
        "  trust question: reason 3, subject \"CN = localhost\", issuer \"CN = localhost\"; "
        "answer 1\n";
    // The output is searched for pieces instead of being compared whole. Each piece includes the
    // request's own line, which ties the status to the right reply.
    auto has = [&](const std::string &part) { return run.out.find(part) != std::string::npos; };
    // The question stands between the request line and its status because the callback runs while
    // open is still in progress.
    EXPECT_TRUE(has("SSLSocket open\n" + question + "status 0\n")) << run.out;
    // The 17 octets asked for are exactly the first line of the page: 15 characters of text and
    // the CR LF.
    EXPECT_TRUE(has("SSLSocket read\nstatus 0\n  octets 17 \"HTTP/1.0 200 ok\\r\\n\"\n")) << run.out;
    EXPECT_TRUE(
        has("SSLSocket getSessionInfo\nstatus 0\n  object IDL:QelSecurityInternal/SSLSessionInfo:1.0 as info\n"))
        << run.out;
    EXPECT_TRUE(has("cert getSubjectDN\nstatus 0\n  string \"" + subject + "\"\n")) << run.out;
    EXPECT_TRUE(has("new X509Certificate\n  object IDL:QelSecurity/X509Certificate:1.0 as copy\n")) << run.out;
    EXPECT_TRUE(has("copy equals\nstatus 0\n  boolean true\n")) << run.out;
    // The closed socket refuses; the fresh one opens, asked again (answer 1
    // holds for one open only).
    EXPECT_TRUE(has("SSLSocket open\nstatus 1 (user exception)\n")) << run.out;
    EXPECT_TRUE(has("fresh open\n" + question + "status 0\n")) << run.out;
    EXPECT_TRUE(
        has("TndCert GetErrMsg\nstatus 0\n  boolean true\n  string \"The Token Reference supplied is invalid\"\n  (no "
            "object to name nothing)\n"))
        << run.out;
    EXPECT_EQ(slurp(work.file("err.txt")), "orvhost: line 17: no component or named object 'nothing'\n");
    EXPECT_NE(run.status, 0);
}

// Help goes to standard output with exit status 0 and needs no request lines. Only telling pieces
// are looked for, so the wording around them may change.
TEST(Orvhost, HelpListsTheFormsAndTheComponentsServed) {
    qeltest::ScratchDir work;
    HostRun run = run_orvhost(work.path(), "", "--help");
    EXPECT_EQ(run.status, 0);
    for (const char *part : {"=NAME REQUEST", "=NAME new COMPONENT", "r:NAME", "--trust-answer N",
                             "s:callbackImpl s:TrustCallback", "\nComponents:\n", "  QelSecurity/TndCert\n",
                             "  QelSecurityInternal/SSLSocket\n", "  NetComponents/HttpsURLConnection\n"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
    // A name that is a component's, or a bad trust answer, is refused.
    run = run_orvhost(work.path(), "=TndCert TndCert GetErrMsg l:1\n");
    EXPECT_EQ(slurp(work.file("err.txt")), "orvhost: line 1: 'TndCert' is a component's name\n");
    run = run_orvhost(work.path(), "", "--trust-answer x");
    // A bad option value gives exit status 2, while a bad request line gives 1, as the table in
    // the next test shows.
    EXPECT_EQ(WEXITSTATUS(run.status), 2);
}


// What orvhost makes of each argument form: what it sends (the reply it
// prints, against the reply to the plain form), or its message, and its
// exit status.  A refused request sends nothing.
TEST(Orvhost, ReadsEachArgumentFormAsTyped) {
    qeltest::ScratchDir work;
    ASSERT_EQ(::mkdir(work.file("folder").c_str(), 0755), 0);
    // Each call is a run of its own. Expected replies come from the plain decimal form, so the
    // table compares argument forms without repeating message texts.
    auto reply = [&](const std::string &request) { return run_orvhost(work.path(), request + "\n").out; };
    const std::string code43 = reply("TndCert GetErrMsg l:43"), code8 = reply("TndCert GetErrMsg l:8");
    const std::string code1 = reply("TndCert GetErrMsg l:1");
    // If these replies were equal, a number misread as the other would go unnoticed. Read as
    // octal, 043 would be 35 and not 43.
    ASSERT_NE(code43, code8);
    // 1 << 20 is 1048576 digits. With the x in front the word has 1048577 characters, and the
    // message keeps the first 80: the x and 79 sevens.
    const std::string longWord(1 << 20, '7');
    const struct Case {
        const char *name;
        std::string input;    // standard input
        std::string options;  // the command line, for the shell
        std::string out;      // what it prints on standard output
        std::string err;      // standard error, whole
        int status;
    } cases[] = {
        {"a leading zero is decimal", "TndCert GetErrMsg l:043\n", "", code43, "", 0},
        {"08 is eight", "TndCert GetErrMsg l:08\n", "", code8, "", 0},
        {"no hexadecimal", "TndCert GetErrMsg l:0x2b\n", "", "",
         "orvhost: line 1: '0x2b' is not a decimal number of type l:\n", 1},
        {"nor for u:", "TndCert GetErrMsg u:0x2b\n", "", "",
         "orvhost: line 1: '0x2b' is not a decimal number of type u:\n", 1},
        {"a folder is no file", "TndCert GetErrMsg @folder\n", "", "",
         "orvhost: line 1: cannot read folder: Is a directory\n", 1},
        {"a missing file", "TndCert GetErrMsg @missing\n", "", "",
         "orvhost: line 1: cannot read missing: No such file or directory\n", 1},
        {"a CR LF line end", "TndCert GetErrMsg l:1\r\n", "", code1, "", 0},
        {"a control character shown escaped", std::string("TndCert GetErrMsg l:1\x01\n"), "", "",
         "orvhost: line 1: '1\\x01' is not a decimal number of type l:\n", 1},
        {"a long word cut short", "TndCert GetErrMsg l:x" + longWord + "\n", "", "",
         "orvhost: line 1: 'x" + longWord.substr(0, 79) + "... (1048577 characters)' is not a decimal "
         "number of type l:\n", 1},
        {"--trust-answer without a value", "", "--trust-answer", "",
         "orvhost: --trust-answer needs a value\n", 2},
        {"--library without a value", "", "--library", "", "orvhost: --library needs a value\n", 2},
        {"--deny without a value", "", "--deny", "", "orvhost: --deny needs a value\n", 2},
        {"an unknown option", "", "--bogus", "",
         "orvhost: unknown option --bogus (orvhost --help lists them)\n", 2},
        {"-- ends the options", "", "-- 'TndCert GetErrMsg l:1'", code1, "", 0},
        {"an exception in a reply", "TndCert NoSuchOperation\n", "",
         "TndCert NoSuchOperation\nstatus 5 (CORBA::BAD_OPERATION)\n", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder and each run replaces err.txt, so it is checked before the
        // loop goes on.
        const HostRun run = run_orvhost(work.path(), c.input, c.options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(slurp(work.file("err.txt")), c.err);
        // WEXITSTATUS means something only after a normal exit. Being an ASSERT, this ends the
        // whole test if orvhost was killed by a signal, and the remaining cases do not run.
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), c.status);
    }
}

}  // namespace
