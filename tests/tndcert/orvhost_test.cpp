// End to end through the host stand-in: orvhost loads libqelsecsrv.so, runs
// the registrars and answers request lines.
#include "shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct HostRun {
    std::string out;
    int status;
};

// Runs orvhost in folder with input on standard input; standard error goes
// to err.txt there.
HostRun run_orvhost(const std::string &folder, const std::string &input) {
    std::string in_path = folder + "/in.txt";
    std::ofstream(in_path) << input;
    std::string command = "cd '" + folder + "' && '" QEL_BINARY_DIR "/bin/orvhost' < in.txt 2> err.txt";
    HostRun run{{}, -1};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Orvhost, AnswersTheFrontDoorAndKeepsGoingAfterABadLine) {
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
    EXPECT_EQ(slurp(std::string(folder) + "/err.txt"), "orvhost: line 2: 'nope' is not a number of type l:\n");
    EXPECT_EQ(slurp(std::string(folder) + "/TNDCERT.LOG"), "GetModules ret=1,err=0\nGetTokens ret=1,err=0\n");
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

TEST(Orvhost, ServesTheSSLServiceProviderAndSessionInformation) {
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

}  // namespace
