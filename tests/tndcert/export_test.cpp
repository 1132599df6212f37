// Certificate export, digests, private-key descriptions and base64 through
// the registrar and dispatch; every output is read back by the openssl
// command line.
#include "certops_support.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace certops_test;

// These tests install certificates made by the openssl command line, ask the store for them in its
// different export forms, and compare the replies with what openssl makes of the same files. Most
// replies pass through answer(), which turns the three returned values into an Output, and
// get_cert() wraps that for GetCert. The fixture starts the store, and each test then creates its
// own OpensslWork folder if it needs files. Labels returned by install() link the openssl files to
// the later calls, so installation has to come first. Binary results are often piped through
// base64 so that a mismatch prints as text.
struct Output {
    bool ok = false;
    std::string data;  // octets or text
    // No test expects -1, so a reply that could not be read fails a comparison with an expected
    // code instead of passing as 0.
    int32_t err = -1;
};

// An operation answering {boolean, one value, error code}.
Output answer(const Reply &r) {
    Output out;
    EXPECT_EQ(r.status, 0);
    // The shape is checked before any value is indexed. The middle type is left open, since some
    // operations answer a string there and others octets. On a mismatch the failure is recorded
    // and the default Output goes back, with ok false and err -1, so the test goes on without
    // reading past the end.
    if (r.values.size() != 3 || r.values[0].type != ORV_T_BOOLEAN || r.values[2].type != ORV_T_LONG) {
        ADD_FAILURE() << qeltest::describe(r.values);
        return out;
    }
    out.ok = r.values[0].integer != 0;
    out.data = r.values[1].bytes;
    out.err = static_cast<int32_t>(r.values[2].integer);
    return out;
}

// A ref of 0 stands for the current token context, so this helper cannot send a reference of 0
// itself.
Output get_cert(const std::string &label, int32_t format, int32_t ref = 0) {
    Reply r = call("GetCert", {Value::Long(ref ? ref : token_context()), Value::Str(label), Value::Long(format)});
    // answer() does not look at the middle type, so it is checked here: GetCert replies with
    // octets even for its text forms. A reply of the wrong length is let through, because answer()
    // reports that one.
    EXPECT_TRUE(r.values.size() != 3 || r.values[1].type == ORV_T_OCTET_SEQ) << qeltest::describe(r.values);
    return answer(r);
}

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The PEM blocks of an openssl output, in order.
std::vector<std::string> pem_blocks(const std::string &text) {
    // Whatever stands between the blocks, such as the subject and issuer lines of -print_certs, is
    // dropped. Each block keeps both marker lines and the final newline, so it can be compared
    // directly with the text of a PEM file.
    std::vector<std::string> blocks;
    const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const size_t stop = text.find(end, at);
        // A block without its end marker is not returned, and the search stops there.
        if (stop == std::string::npos) break;
        blocks.push_back(text.substr(at, stop + end.size() - at));
        // The search resumes at the end marker, which cannot match the begin marker, so the next
        // hit is the following block.
        at = stop;
    }
    return blocks;
}

class TndCertExport : public qeltest::SharedSetUpTest<TndCertExport> {
public:
    static void PrepareSuite() { start_store(); }

protected:
    // openssl's output of command, which must succeed.
    static std::string openssl(const OpensslWork &work, const std::string &command) {
        // Starting at -1 makes the call count as failed if capture never sets a status.
        int status = -1;
        const std::string out = work.capture(command, &status);
        // This has to be EXPECT, because gtest's ASSERT macros return without a value and so
        // cannot be used in a function that returns a string.
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }
};

TEST_F(TndCertExport, GetCertFormatsAreReadByOpenssl) {
    OpensslWork work;
    // The chain is xroot, xinter, xleaf. The second pair exists only to give xorphan an issuer
    // that the token will not have.
    ASSERT_EQ(work.run("root xroot '/O=Export Org/CN=Export Root'\n"
                       "issue xinter '/O=Export Org/CN=Export Intermediate' xroot v3_ca 2\n"
                       "issue xleaf '/C=DE/O=Export Leaves/OU=Export Unit/CN=export leaf' xinter v3_leaf 3\n"
                       "root xghost '/O=Export Ghost/CN=Ghost Root'\n"
                       "issue xorphan '/O=Export Leaves/CN=export orphan' xghost v3_leaf 4"),
              0);
    std::vector<std::string> labels;
    // xghost is left out here, which is what makes xorphan an orphan in the checks below. The
    // order fixes the indexes used for labels: 0 root, 1 intermediate, 2 leaf, 3 orphan.
    for (const char *name : {"xroot", "xinter", "xleaf", "xorphan"}) {
        const Installed installed = install(work.read(std::string(name) + ".der"));
        ASSERT_TRUE(installed.ok) << name << " " << installed.err;
        labels.push_back(installed.label);
    }
    const std::string &root = labels[0], &leaf = labels[2], &orphan = labels[3];
    // Leaf first, then each issuer up to the root. The PKCS#7 and Netscape forms below have to
    // keep this order, since vectors are compared element by element.
    const std::vector<std::string> chain_pem = {text_of(work.read("xleaf.pem")), text_of(work.read("xinter.pem")),
                                                text_of(work.read("xroot.pem"))};

    // DER, also with 4 set beside 2.
    for (int32_t format : {2, 6}) {
        // 6 is 4 + 2. The 2 decides: the result is the single certificate's DER, byte for byte,
        // with no chain.
        const Output der = get_cert(leaf, format);
        EXPECT_TRUE(der.ok) << format << " " << der.err;
        EXPECT_EQ(der.data, text_of(work.read("xleaf.der"))) << format;
    }

    // The name summary and PEM, for 3 and for 0.
    const Output text = get_cert(leaf, 3);
    ASSERT_TRUE(text.ok) << text.err;
    EXPECT_EQ(get_cert(leaf, 0).data, text.data);
    // The name parts come out in the reverse of the order given to openssl, CN first and C last,
    // each followed by a space. The issuer has no OU or C, and nothing is printed for them. The
    // body is taken from openssl base64, so the line length has to agree as well.
    EXPECT_EQ(text.data, "Subject Details: CN:export leaf OU:Export Unit O:Export Leaves C:DE \n"
                         "Issuer Details: CN:Export Intermediate O:Export Org \n\n-----BEGIN CERTIFICATE-----\n" +
                             openssl(work, "openssl base64 -in xleaf.der") + "-----END CERTIFICATE-----\n");
    // The file still begins with the summary lines. openssl skips text ahead of the begin marker,
    // so the whole answer can be used as a PEM file.
    qeltest::write_file(work.file("text.pem"), text.data);
    EXPECT_EQ(openssl(work, "openssl x509 -in text.pem -outform DER | openssl base64"),
              openssl(work, "openssl base64 -in xleaf.der"));

    // PKCS#7 SignedData of the chain, DER and in PEM lines.
    const Output pkcs7 = get_cert(leaf, 4);
    ASSERT_TRUE(pkcs7.ok) << pkcs7.err;
    qeltest::write_file(work.file("chain.p7b"), pkcs7.data);
    EXPECT_EQ(pem_blocks(openssl(work, "openssl pkcs7 -inform DER -in chain.p7b -print_certs")), chain_pem);
    const std::string signed_data_start = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02\xA0";
    // The first 4 octets are the outer SEQUENCE tag and a length in the long form with two length
    // octets, which DER uses for contents of 256 to 65535 octets. A chain outside that range would
    // move the offset.
    EXPECT_EQ(pkcs7.data.substr(4, signed_data_start.size()), signed_data_start);
    const Output pkcs7_pem = get_cert(leaf, 5);
    ASSERT_TRUE(pkcs7_pem.ok) << pkcs7_pem.err;
    const std::string begin = "\n-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    ASSERT_EQ(pkcs7_pem.data.rfind(begin, 0), 0u);
    // The prefix just checked is 29 characters long and the end marker 26, so the subtraction
    // cannot wrap below zero.
    ASSERT_EQ(pkcs7_pem.data.substr(pkcs7_pem.data.size() - end.size()), end);
    // Only the base64 lines between the markers are written, because openssl base64 -d expects
    // bare base64.
    qeltest::write_file(work.file("chain.b64"),
                        pkcs7_pem.data.substr(begin.size(), pkcs7_pem.data.size() - begin.size() - end.size()));
    // Decoding and encoding again makes both sides text. They agree only if format 5 wraps the
    // same octets that format 4 returned.
    EXPECT_EQ(openssl(work, "openssl base64 -d -in chain.b64 | openssl base64"),
              openssl(work, "openssl base64 -in chain.p7b"));

    // A self-signed CA alone; a certificate whose issuer is not on the token
    // comes without it.
    const std::pair<std::string, std::string> lone[] = {{root, chain_pem[2]},
                                                        {orphan, text_of(work.read("xorphan.pem"))}};
    for (const auto &[label, pem] : lone) {
        const Output alone = get_cert(label, 4);
        ASSERT_TRUE(alone.ok) << label << " " << alone.err;
        qeltest::write_file(work.file("alone.p7b"), alone.data);
        EXPECT_EQ(pem_blocks(openssl(work, "openssl pkcs7 -inform DER -in alone.p7b -print_certs")),
                  std::vector<std::string>{pem}) << label;
    }

    // Netscape certificate sequence: DER (put into PEM lines here) and PEM.
    const Output sequence = get_cert(leaf, 8);
    ASSERT_TRUE(sequence.ok) << sequence.err;
    qeltest::write_file(work.file("chain.nseq"), sequence.data);
    // openssl nseq reads PEM, so the DER answer is wrapped in marker lines by the shell before it
    // is piped in.
    EXPECT_EQ(pem_blocks(openssl(work, "(echo -----BEGIN CERTIFICATE-----; openssl base64 -in chain.nseq; "
                                       "echo -----END CERTIFICATE-----) | openssl nseq")),
              chain_pem);
    const Output sequence_pem = get_cert(leaf, 9);
    ASSERT_TRUE(sequence_pem.ok) << sequence_pem.err;
    qeltest::write_file(work.file("chain-nseq.pem"), sequence_pem.data);
    EXPECT_EQ(pem_blocks(openssl(work, "openssl nseq -in chain-nseq.pem")), chain_pem);

    // An unusable format gives 21, an unknown label 24 in both the single and the chain form, and
    // a wrong token reference 1. The last row uses a valid label and format, so only the reference
    // can be the cause.
    const struct {
        std::string label;
        int32_t format;
        int32_t ref;
        int32_t err;
    } failures[] = {
        {leaf, 1, 0, 21},
        {leaf, 16, 0, 21},
        {"no certificate has this label", 2, 0, 24},
        {"no certificate has this label", 4, 0, 24},
        {leaf, 2, token_context() + 1, 1},
    };
    for (const auto &f : failures) {
        const Output out = get_cert(f.label, f.format, f.ref);
        EXPECT_FALSE(out.ok) << f.label << " " << f.format;
        EXPECT_EQ(out.err, f.err) << f.label << " " << f.format;
        EXPECT_EQ(out.data, "") << f.label << " " << f.format;
    }
}

// A chain that the depth limit cuts is not the certificate's chain: one
// deeper than 20 levels, and two CAs that issue each other, fail with 5000
// in every form that carries the chain (PKCS#12 included), as VerifyCert
// finds them too long; a chain of 20 goes out whole.
TEST_F(TndCertExport, ChainsCutByTheDepthLimitAreNotExported) {
    OpensslWork work;
    // cut0 is a root and each later cut is issued by the one before, so the chain of cut N holds N
    // + 1 certificates: 20 for cut19, 21 for cut20, 22 for cut21. loopa and loopb name each other
    // as issuer, so following their issuers never reaches a self-signed certificate. The last line
    // writes the expected chain from cut19 down to cut0.
    ASSERT_EQ(work.run("root cut0 '/O=Export Depth/CN=cut 0'\n"
                       "for n in $(seq 1 21); do issue cut$n \"/O=Export Depth/CN=cut $n\" cut$((n - 1)) v3_ca "
                       "$((n + 1)); done\n"
                       // Each CA's key signs the other's certificate.
                       "root loopa_self '/O=Export Loop/CN=loop A'\n"
                       "root loopb_self '/O=Export Loop/CN=loop B'\n"
                       "cp loopa_self.key loopa.key; cp loopb_self.key loopb.key\n"
                       "issue loopa '/O=Export Loop/CN=loop A' loopb_self v3_ca_keyid 2\n"
                       "issue loopb '/O=Export Loop/CN=loop B' loopa_self v3_ca_keyid 3\n"
                       "for n in $(seq 19 -1 0); do cat cut$n.pem; done > cut19-chain.pem"),
              0);
    std::vector<std::string> labels;
    // labels[n] ends up as the label of cut n, which the picks of 19, 20 and 21 below rely on.
    for (int n = 0; n <= 21; ++n) {
        const Installed installed = install(work.read("cut" + std::to_string(n) + ".der"));
        ASSERT_TRUE(installed.ok) << n << " " << installed.err;
        labels.push_back(installed.label);
    }
    // These are the first length over the limit and one beyond it. The two looping CAs are added
    // next.
    std::vector<std::string> cut = {labels[20], labels[21]};
    // The self-signed loopa_self and loopb_self are not installed, as they would offer the issuer
    // search a place to end.
    for (const char *name : {"loopa", "loopb"}) {
        const Installed installed = install(work.read(std::string(name) + ".der"));
        ASSERT_TRUE(installed.ok) << name << " " << installed.err;
        cut.push_back(installed.label);
    }
    // Only the label and the chain flag vary, so a difference between two calls on one label comes
    // from the chain alone.
    auto pkcs12 = [](const std::string &label, bool with_chain) {
        return answer(call("ExportPKCS12CertAndKey",
                           {Value::Long(token_context()), Value::Bool(false), Value::Octets("pw"), Value::Octets(""),
                            Value::Str(label), Value::Bool(false), Value::Bool(with_chain), Value::Long(1),
                            Value::Long(4), Value::Long(1), Value::Long(1)}));
    };

    const std::vector<std::string> twenty = pem_blocks(text_of(work.read("cut19-chain.pem")));
    // This checks the test's own material: the comparison below would mean nothing if the script
    // had written another number of certificates.
    ASSERT_EQ(twenty.size(), 20u);
    const Output whole = get_cert(labels[19], 4);
    ASSERT_TRUE(whole.ok) << whole.err;
    qeltest::write_file(work.file("whole.p7b"), whole.data);
    EXPECT_EQ(pem_blocks(openssl(work, "openssl pkcs7 -inform DER -in whole.p7b -print_certs")), twenty);
    const Output whole_pfx = pkcs12(labels[19], true);
    ASSERT_TRUE(whole_pfx.ok) << whole_pfx.err;
    qeltest::write_file(work.file("whole.p12"), whole_pfx.data);
    // Here the number of certificates is checked, not their order. -legacy lets OpenSSL 3 read the
    // older PKCS#12 ciphers, and -nokeys keeps the private key out of the output.
    EXPECT_EQ(pem_blocks(openssl(work, "openssl pkcs12 -legacy -in whole.p12 -passin pass:pw -nokeys")).size(), 20u);

    for (const std::string &label : cut) {
        Reply verified = call("VerifyCert", {Value::Long(token_context()), Value::Str(label)});
        ASSERT_EQ(verified.values.size(), 3u) << qeltest::describe(verified.values);
        EXPECT_EQ(verified.values[0], Value::Bool(false)) << label;
        EXPECT_EQ(verified.values[1], Value::Str("Certificate chain too long")) << label;
        // 4 and 5 are the PKCS#7 forms, 8 and 9 the Netscape sequence, each as DER and PEM.
        for (int32_t format : {4, 5, 8, 9}) {
            const Output out = get_cert(label, format);
            EXPECT_FALSE(out.ok) << label << " " << format;
            EXPECT_EQ(out.err, 5000) << label << " " << format;
            EXPECT_TRUE(out.data.empty()) << label << " " << format << ": " << out.data.size() << " bytes";
        }
        const Output pfx = pkcs12(label, true);
        EXPECT_FALSE(pfx.ok) << label;
        EXPECT_EQ(pfx.err, 5000) << label;
        EXPECT_TRUE(pfx.data.empty()) << label << ": " << pfx.data.size() << " bytes";
        // The certificate alone still goes out.
        EXPECT_TRUE(get_cert(label, 2).ok) << label;
        // Success without the chain shows that the 5000 above comes from the chain and not from
        // the key or the label.
        EXPECT_TRUE(pkcs12(label, false).ok) << label;
    }
}

TEST_F(TndCertExport, DigestIsTheKeyIdentifierAndLeadsBackToTheLabel) {
    OpensslWork work;
    ASSERT_EQ(work.run("root droot '/O=Digest Org/CN=Digest Root'"), 0);
    const Installed installed = install(work.read("droot.der"));
    ASSERT_TRUE(installed.ok) << installed.err;
    // The SHA-1 runs over the DER public key that openssl pkey writes, not over the certificate,
    // so two certificates for one key would share a digest.
    const std::string key_digest = "openssl x509 -in droot.pem -pubkey -noout | openssl pkey -pubin -outform DER | "
                                   "openssl dgst -sha1 -binary";
    const std::string expected_text = openssl(work, key_digest + " | openssl base64");
    const std::string expected_bytes = openssl(work, key_digest);
    ASSERT_EQ(expected_bytes.size(), 20u);

    // This reply has four values, the digest as text and as octets, so answer() cannot take it.
    Reply digest = call("GetCertificateDigest", {Value::Long(token_context()), Value::Str(installed.label)});
    ASSERT_EQ(digest.values.size(), 4u) << qeltest::describe(digest.values);
    EXPECT_EQ(digest.values[0], Value::Bool(true));
    EXPECT_EQ(digest.values[1], Value::Str(expected_text));
    // 20 octets make 7 groups of 4 characters, 28 in all, and the newline that openssl adds is the
    // 29th. The text form carries that newline too.
    EXPECT_EQ(expected_text.size(), 29u);
    EXPECT_EQ(digest.values[2], Value::Octets(expected_bytes));
    EXPECT_EQ(digest.values[3], Value::Long(0));

    auto by_digest = [](const std::string &text, int32_t ref = 0) {
        return answer(call("GetCertificateByDigest", {Value::Long(ref ? ref : token_context()), Value::Str(text)}));
    };
    // The lookup has to take the digest both as it was handed out, with the newline, and as the
    // bare 28 characters.
    for (const std::string &text : {expected_text, expected_text.substr(0, 28)}) {
        const Output found = by_digest(text);
        EXPECT_TRUE(found.ok) << found.err;
        EXPECT_EQ(found.data, installed.label);
        EXPECT_EQ(found.err, 0);
    }
    // 24 characters with two pads decode to 16 octets and fail on length, with 25. 28 characters
    // with one pad decode to 20, the right length, and fail only in the search, with 37. Text that
    // is not base64 gives 202.
    const struct {
        std::string text;
        int32_t ref;
        int32_t err;
    } failures[] = {
        {std::string(22, 'A') + "==", 0, 25},  // 16 bytes
        {std::string(27, 'A') + "=", 0, 37},  // 20 bytes of no certificate
        {"AAA!", 0, 202},
        {expected_text, token_context() + 1, 1},
    };
    for (const auto &f : failures) {
        const Output out = by_digest(f.text, f.ref);
        EXPECT_FALSE(out.ok) << f.text;
        EXPECT_EQ(out.err, f.err) << f.text;
        EXPECT_EQ(out.data, "") << f.text;
    }

    // A failed lookup still answers all four values, with both digest forms empty.
    Reply missing = call("GetCertificateDigest", {Value::Long(token_context()), Value::Str("no such label")});
    ASSERT_EQ(missing.values.size(), 4u) << qeltest::describe(missing.values);
    EXPECT_EQ(missing.values[0], Value::Bool(false));
    EXPECT_EQ(missing.values[1], Value::Str(""));
    EXPECT_EQ(missing.values[2], Value::Octets(""));
    EXPECT_EQ(missing.values[3], Value::Long(24));
}

TEST_F(TndCertExport, Base64AgreesWithOpenssl) {
    OpensslWork work;
    std::string bytes;
    // 151 is odd, so the values repeat only after 256 steps and the data holds every octet value,
    // zero included.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 151 + 7) & 0xFF);
    // 1, 2 and 3 cover the three padding cases. 48 octets fill one line of 64 characters, so 47
    // and 49 lie on either side of the line break, and 1000 octets need 21 lines.
    for (size_t size : {0, 1, 2, 3, 47, 48, 49, 1000}) {
        const std::string data = bytes.substr(0, size);
        qeltest::write_file(work.file("data.bin"), data);
        const std::string expected = openssl(work, "openssl base64 -in data.bin");
        const Output encoded = answer(call("Base64Encode", {Value::Octets(data)}));
        EXPECT_TRUE(encoded.ok) << size;
        EXPECT_EQ(encoded.data, expected) << size;
        EXPECT_EQ(encoded.err, 0) << size;
        // The encoder's own text is fed back with its newlines, so the decoder has to skip them.
        const Output decoded = answer(call("Base64Decode", {Value::Str(encoded.data)}));
        EXPECT_TRUE(decoded.ok) << size;
        EXPECT_EQ(decoded.data, data) << size;
    }
    // The first group is well formed and the bad character comes last, so the empty result shows
    // that nothing decoded earlier is handed out.
    const Output bad = answer(call("Base64Decode", {Value::Str("QUJDRA=!")}));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.err, 202);
    EXPECT_EQ(bad.data, "");
}

TEST_F(TndCertExport, PrivateKeyInfoTellsSizeAndProtection) {
    for (const bool sensitive : {false, true}) {
        const std::string label = sensitive ? "export sensitive key" : "export plain key";
        ASSERT_FALSE(request_new_key(label, sensitive, "2").empty());

        // The __1 form puts the sensitivity flag between the result and the text. The plain form,
        // called below, has three values and fits answer().
        Reply info = call("GetPrivateKeyInfo__1", {Value::Long(token_context()), Value::Str(label)});
        EXPECT_EQ(info.values, (std::vector<Value>{Value::Bool(true), Value::Bool(sensitive),
                                                   Value::Str("512 bit RSA Key"), Value::Long(0)}))
            << qeltest::describe(info.values);
        EXPECT_EQ(answer(call("GetPrivateKeyInfo", {Value::Long(token_context()), Value::Str(label)})).data,
                  "512 bit RSA Key");
    }
    Reply missing = call("GetPrivateKeyInfo__1", {Value::Long(token_context()), Value::Str("no such key")});
    EXPECT_EQ(missing.values,
              (std::vector<Value>{Value::Bool(false), Value::Bool(false), Value::Str(""), Value::Long(37)}));
    // The loop above created this key, so the wrong reference is the only reason for the call to
    // fail.
    const Output stale =
        answer(call("GetPrivateKeyInfo", {Value::Long(token_context() + 1), Value::Str("export plain key")}));
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.data, "");
    EXPECT_EQ(stale.err, 1);
}

}  // namespace
