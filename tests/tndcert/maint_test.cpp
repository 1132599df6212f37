// Object maintenance and the module and token descriptions through the real
// registrar and dispatch: renames, deletions, PIN changes, ModuleInfo and
// TokenInfo, and the undo of a change when a later step fails.
#include "commit_stop.h"
#include "key_material.h"
#include "TndCertImpl.h"
#include "orb_call.h"
#include "shell.h"
#include "tcengine.h"
#include "tclookup.h"
#include "tcmaint.h"
#include "tctoken.h"
#include "token_objects.h"
#include "tctrust.h"
#include "tndpkcs11_steps.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>
#include "store_suite.h"

namespace {

using tndcert_test::bytes_of;

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

const std::string &kToken = tndcert_test::kStoreToken;

using tndcert_test::so_pin;
using tndcert_test::user_pin;

std::vector<Value> fail(int32_t err) { return {Value::Bool(false), Value::Long(err)}; }
std::vector<Value> ok() { return {Value::Bool(true), Value::Long(0)}; }


bool has_cert(const std::string &label) {
    TcEngineLock lock;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    int32_t err = 0;
    return tc_getCertByLabel(label.c_str(), &object, &err) == 1;
}

bool has_key(const std::string &label) {
    TcEngineLock lock;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    int32_t err = 0;
    return tc_getPrivKeyByLabel(label.c_str(), &object, &err) == 1;
}

// The trust byte of a CA, -1 when it cannot be read.
int trust_of(const std::string &label) {
    TcEngineLock lock;
    int32_t trust = 0;
    int32_t err = 0;
    return tc_getCATrustInfo(label.c_str(), &trust, &err) ? trust : -1;
}

uint32_t trust_count() {
    TcEngineLock lock;
    int32_t err = 0;
    EXPECT_EQ(tc__getTrustInfo(&err), 1);
    return tc_trustData ? tc_trustData->count : 0;
}

using qeltest::ChangeFailures;
using qeltest::CommitFailures;

class Maintenance : public tndcert_test::StoreSuite<Maintenance> {
public:
    static void PrepareSuite() {
        EnterFolders(true);
        if (HasFatalFailure()) return;
        GetContext();
        if (HasFatalFailure()) return;
        Object cert("QelSecurity/TndCert");
        Reply login = cert.call("Login", {Value::Long(ref_), Value::Octets(user_pin()),
                                          Value::Long(static_cast<int32_t>(user_pin().size())), Value::Long(1)});
        ASSERT_EQ(login.values, ok()) << qeltest::describe(login.values);
    }
protected:
    Reply call(const char *operation, std::vector<Value> arguments) const {
        arguments.insert(arguments.begin(), Value::Long(ref_));
        return cert_.call(operation, arguments);
    }
    Reply login(const std::string &pin, int32_t type = 1) const {
        return call("Login", {Value::Octets(pin), Value::Long(static_cast<int32_t>(pin.size())), Value::Long(type)});
    }
    Reply change_pin(const std::string &old_pin, const std::string &new_pin) const {
        return call("ChangePin", {Value::Octets(old_pin), Value::Long(static_cast<int32_t>(old_pin.size())),
                                  Value::Octets(new_pin), Value::Long(static_cast<int32_t>(new_pin.size()))});
    }

    // An RSA key made with openssl and its self-signed certificate, stored
    // on the token through its function list under label; the certificate
    // gets cert_id as its CKA_ID when given, else the key identifier.
    void make_key_pair(const std::string &label, const std::string &cert_id = "") const {
        qeltest::ScratchDir dir;
        ASSERT_EQ(dir.run("openssl req -x509 -newkey rsa:1024 -nodes -keyout key.pem -outform DER -out cert.der "
                          "-subj /CN=maint-test -days 30 2>/dev/null"),
                  0);
        EVP_PKEY *key = tndcert_test::read_private_key(dir.file("key.pem"));
        ASSERT_NE(key, nullptr);
        const std::vector<uint8_t> key_id = tndcert_test::key_id_of(key);
        const std::vector<uint8_t> cert_key_id = cert_id.empty() ? key_id : bytes_of(cert_id);
        tndcert_test::create_rsa_private_key(label, key_id, key, {/*sign=*/true, /*decrypt=*/true, /*crt=*/true});
        EVP_PKEY_free(key);
        tndcert_test::create_cert_object(label, qeltest::read_file(dir.file("cert.der")), cert_key_id);
    }

};

// Defined first, so it runs before the fixture's suite starts the engine.
TEST(MaintenanceWithoutContext, EveryEngineFunctionFailsWith26NotNoError) {
    TcEngineLock lock;
    int32_t err = 0;
    const TcModuleInfo *module = nullptr;
    const TcTokenInfo *token = nullptr;
    const uint8_t pin[] = "abcdefgh";
    std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"rename", [&] { return tc_renameLabel("a", "b", &err); }},
        {"deleteCert", [&] { return tc_deleteCert("a", &err); }},
        {"deletePrivKey", [&] { return tc_deletePrivKey("a", &err); }},
        {"deleteBoth", [&] { return tc_deleteCertAndPrivKey("a", &err); }},
        {"changePin", [&] { return tc_ChangePin(pin, 8, pin, 8, &err); }},
        {"initUserPin", [&] { return tc_initUserPin(pin, 8, &err); }},
        {"moduleInfo", [&] { return tc_getModuleInfo(&module, &err); }},
        {"tokenInfo", [&] { return tc_getTokenInfo(&token, &err); }},
    };
    for (auto &c : calls) {
        err = 0;
        EXPECT_EQ(c.second(), 0) << c.first;
        EXPECT_EQ(err, 26) << c.first;
    }
}

TEST_F(Maintenance, ModuleAndTokenInfoDescribeTheSoftwareToken) {
    Reply module = call("ModuleInfo", {});
    ASSERT_EQ(module.values.size(), 8u) << qeltest::describe(module.values);
    EXPECT_EQ(module.values[0], Value::Bool(true));
    EXPECT_EQ(module.values[1], Value::Str("tndpkcs11"));
    EXPECT_EQ(module.values[2], Value::Str("2.01"));  // CryptoKeyVersion
    EXPECT_EQ(module.values[3].bytes.size(), 32u);    // manufacturer, blank padding kept
    EXPECT_EQ(module.values[4].bytes.size(), 32u);    // library description
    EXPECT_EQ(module.values[5], Value::Str("1.00"));  // LibVersion
    EXPECT_EQ(module.values[6], Value::Str("2.01"));  // PKCS11Version
    EXPECT_EQ(module.values[7], Value::Long(0));

    CK_FUNCTION_LIST_PTR functions = nullptr;
    ASSERT_EQ(C_GetFunctionList(&functions), CKR_OK);
    CK_INFO info{};
    ASSERT_EQ(functions->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(module.values[3].bytes, std::string(reinterpret_cast<char *>(info.manufacturerID), 32));

    Reply token = call("TokenInfo", {});
    ASSERT_EQ(token.values.size(), 14u) << qeltest::describe(token.values);
    CK_TOKEN_INFO ti{};
    CK_SLOT_INFO si{};
    CK_SLOT_ID slot = 0;
    {
        TcEngineLock lock;
        slot = tc_getSlotId();
    }
    ASSERT_EQ(functions->C_GetTokenInfo(slot, &ti), CKR_OK);
    ASSERT_EQ(functions->C_GetSlotInfo(slot, &si), CKR_OK);
    auto text = [](const CK_UTF8CHAR *bytes, size_t n) { return std::string(reinterpret_cast<const char *>(bytes), n); };
    char version[16];
    std::snprintf(version, sizeof version, "%d.%02d", ti.hardwareVersion.major, ti.hardwareVersion.minor);
    std::vector<Value> expected = {
        Value::Bool(true),
        Value::Str(kToken),
        Value::Str(text(si.slotDescription, 64)),
        Value::Str(text(si.manufacturerID, 32)),
        token.values[4],
        token.values[5],
        Value::Str(text(ti.model, 16)),
        Value::Str(text(ti.serialNumber, 16)),
        Value::Str(text(ti.manufacturerID, 32)),
        Value::Str(version),
        token.values[10],
        Value::Str("Login Required"),
        Value::Str("Ready"),
        Value::Long(0),
    };
    EXPECT_EQ(token.values, expected) << qeltest::describe(token.values);
    EXPECT_EQ(ti.flags & CKF_LOGIN_REQUIRED, CKF_LOGIN_REQUIRED);

    // A reference that is not the context: error 1 and a struct of empty strings.
    Reply bad = cert_.call("TokenInfo", {Value::Long(ref_ + 1)});
    ASSERT_EQ(bad.values.size(), 14u);
    EXPECT_EQ(bad.values.front(), Value::Bool(false));
    for (size_t i = 1; i < 13; ++i) EXPECT_EQ(bad.values[i], Value::Str("")) << i;
    EXPECT_EQ(bad.values.back(), Value::Long(1));
    EXPECT_EQ(cert_.call("ModuleInfo", {Value::Long(ref_ + 1)}).values.back(), Value::Long(1));
}

TEST_F(Maintenance, RenameLabelOfABuiltInCA) {
    const std::string old_label = "VeriSign Class 2 Primary CA";
    const std::string new_label = "Renamed Class 2 CA";
    const int trust = trust_of(old_label);
    // Taken labels, the old label itself included, are refused before any change.
    EXPECT_EQ(call("RenameLabel", {Value::Str(old_label), Value::Str("VeriSign Class 1 Primary CA")}).values,
              fail(39));
    EXPECT_EQ(call("RenameLabel", {Value::Str(old_label), Value::Str(old_label)}).values, fail(39));
    EXPECT_TRUE(has_cert(old_label));
    EXPECT_EQ(call("RenameLabel", {Value::Str("no such object"), Value::Str("x")}).values, fail(37));

    EXPECT_EQ(call("RenameLabel", {Value::Str(old_label), Value::Str(new_label)}).values, ok());
    EXPECT_FALSE(has_cert(old_label));
    EXPECT_TRUE(has_cert(new_label));
    EXPECT_EQ(trust_of(new_label), trust);  // the trust list follows the key, not the label
    EXPECT_EQ(cert_.call("RenameLabel", {Value::Long(0), Value::Str(new_label), Value::Str("y")}).values, fail(1));
}

TEST_F(Maintenance, RenameMovesKeyAndCertificateOrNeither) {
    make_key_pair("pair-a");
    ASSERT_TRUE(has_key("pair-a") && has_cert("pair-a"));
    {
        // The key's relabel is made; the certificate's fails.
        ChangeFailures failure({2});
        EXPECT_EQ(call("RenameLabel", {Value::Str("pair-a"), Value::Str("pair-b")}).values, fail(119));
    }
    {
        // Both are made; their one commit fails.
        CommitFailures failure({1});
        EXPECT_EQ(call("RenameLabel", {Value::Str("pair-a"), Value::Str("pair-b")}).values, fail(119));
    }
    EXPECT_TRUE(has_key("pair-a"));
    EXPECT_TRUE(has_cert("pair-a"));
    EXPECT_FALSE(has_key("pair-b"));
    EXPECT_FALSE(has_cert("pair-b"));

    EXPECT_EQ(call("RenameLabel", {Value::Str("pair-a"), Value::Str("pair-b")}).values, ok());
    EXPECT_TRUE(has_key("pair-b") && has_cert("pair-b"));
    EXPECT_FALSE(has_key("pair-a") || has_cert("pair-a"));
    // A key alone is renamed too.
    EXPECT_EQ(call("DeleteCert", {Value::Str("pair-b")}).values, ok());
    EXPECT_EQ(call("RenameLabel", {Value::Str("pair-b"), Value::Str("pair-c")}).values, ok());
    EXPECT_TRUE(has_key("pair-c"));
    EXPECT_EQ(call("DeletePrivateKey", {Value::Str("pair-c")}).values, ok());
    EXPECT_FALSE(has_key("pair-c"));
    EXPECT_EQ(call("DeletePrivateKey", {Value::Str("pair-c")}).values, fail(24));
}

// Another process (on a lock file put in place of this one's) installs the
// user certificate of a key between this process's look at the key's label
// and its rename: the key changed (it took the certificate's subject), so
// the rename is refused on that view of the token, looks again and renames
// the key and its new certificate.
TEST_F(Maintenance, ARenameLooksAgainAtAKeyAnotherProcessChangedSinceTheLook) {
    qeltest::ScratchDir dir;
    ASSERT_EQ(dir.run("openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 "
                      "-subj '/O=Maint Test CA/CN=Maint Test CA' 2>/dev/null && "
                      "openssl req -newkey rsa:1024 -nodes -keyout key.pem -out key.csr -subj /CN=looked-at "
                      "2>/dev/null && openssl x509 -req -in key.csr -CA ca.pem -CAkey ca.key -set_serial 5 "
                      "-days 30 -out cert.pem 2>/dev/null"),
              0);
    EVP_PKEY *key = tndcert_test::read_private_key(dir.file("key.pem"));
    ASSERT_NE(key, nullptr);
    tndcert_test::create_rsa_private_key("looked-at", tndcert_test::key_id_of(key), key,
                                         {/*sign=*/true, /*decrypt=*/true, /*crt=*/true});
    EVP_PKEY_free(key);
    std::vector<std::string> theirs;
    Reply renamed;
    {
        tndcert_test::FunctionListOverride override;
        using BeforeSet = tndcert_test::SeamBefore<&CK_FUNCTION_LIST::C_SetAttributeValue>;
        BeforeSet::arm(override, [&] {
            theirs = tndcert_test::run_on_a_replaced_lock(
                token_dir_->path(), ref_,
                {"TndCert InstallCert l:" + std::to_string(ref_) + " @" + dir.file("cert.pem") + " l:1"});
        });
        renamed = call("RenameLabel", {Value::Str("looked-at"), Value::Str("looked-again")});
        EXPECT_TRUE(BeforeSet::ran()) << "no label written";
    }
    EXPECT_EQ(tndcert_test::last_reply(theirs, 3),
              (std::vector<std::string>{"  boolean true", "  string \"looked-at\"", "  long 0"}));
    EXPECT_EQ(renamed.values, ok());
    EXPECT_TRUE(has_key("looked-again") && has_cert("looked-again"));
    EXPECT_FALSE(has_key("looked-at") || has_cert("looked-at"));
    EXPECT_EQ(call("DeleteCertAndPrivateKey", {Value::Str("looked-again")}).values, ok());
}

// Another process (on a lock file put in place of this one's) commits a
// change as this process's rename begins its commit, after the rename read
// the files: the commit refuses files changed since, before anything is
// renamed, and the rename looks again on the token as it is now.  Both
// renames are made.
TEST_F(Maintenance, ARenameWhoseCommitAnotherProcessOvertookLooksAgain) {
    make_key_pair("overtaken");
    make_key_pair("overtaking");
    std::vector<std::string> theirs;
    Reply renamed;
    {
        qeltest::BeforeFirstCommit seam([&] {
            theirs = tndcert_test::run_on_a_replaced_lock(
                token_dir_->path(), ref_,
                {"TndCert RenameLabel l:" + std::to_string(ref_) + " s:overtaking s:overtook"});
        });
        renamed = call("RenameLabel", {Value::Str("overtaken"), Value::Str("overtaken-renamed")});
        EXPECT_TRUE(seam.ran()) << "no commit";
    }
    EXPECT_EQ(tndcert_test::last_reply(theirs, 2), (std::vector<std::string>{"  boolean true", "  long 0"}));
    EXPECT_EQ(renamed.values, ok());
    EXPECT_TRUE(has_key("overtaken-renamed") && has_cert("overtaken-renamed"));
    EXPECT_TRUE(has_key("overtook") && has_cert("overtook"));
    EXPECT_FALSE(has_key("overtaken") || has_cert("overtaken") || has_key("overtaking") || has_cert("overtaking"));
    for (const char *label : {"overtaken-renamed", "overtook"})
        EXPECT_EQ(call("DeleteCertAndPrivateKey", {Value::Str(label)}).values, ok()) << label;
}

TEST_F(Maintenance, DeleteCertRemovesTheCAAndItsTrustEntry) {
    const std::string label = "VeriSign Class 3 Primary CA";
    ASSERT_EQ(trust_of(label), 1);
    const uint32_t before = trust_count();
    {
        // The trust list is changed, the destroy fails: neither is kept.
        ChangeFailures failure({2});
        EXPECT_EQ(call("DeleteCert", {Value::Str(label)}).values, fail(199));
    }
    EXPECT_TRUE(has_cert(label));
    EXPECT_EQ(trust_of(label), 1);
    EXPECT_EQ(trust_count(), before);

    EXPECT_EQ(call("DeleteCert", {Value::Str(label)}).values, ok());
    EXPECT_FALSE(has_cert(label));
    EXPECT_EQ(trust_count(), before - 1);
    EXPECT_EQ(call("DeleteCert", {Value::Str(label)}).values, fail(114));
}

TEST_F(Maintenance, DeleteCertAndPrivateKey) {
    make_key_pair("pair-d");
    {
        TcEngineLock lock;
        int32_t err = 0;
        ASSERT_EQ(tc_modifyCATrustInfo("pair-d", 1, &err), 1) << err;  // self-signed: a CA
    }
    const uint32_t before = trust_count();
    {
        // The trust list and the certificate's destroy are made; the key's
        // destroy fails: none of the three is kept.
        ChangeFailures failure({3});
        EXPECT_EQ(call("DeleteCertAndPrivateKey", {Value::Str("pair-d")}).values, fail(199));
    }
    EXPECT_TRUE(has_key("pair-d"));
    EXPECT_TRUE(has_cert("pair-d"));
    EXPECT_EQ(trust_of("pair-d"), 1);
    EXPECT_EQ(trust_count(), before);

    EXPECT_EQ(call("DeleteCertAndPrivateKey", {Value::Str("pair-d")}).values, ok());
    EXPECT_FALSE(has_key("pair-d") || has_cert("pair-d"));
    EXPECT_EQ(trust_count(), before - 1);

    // Different identifiers: nothing is removed.
    make_key_pair("pair-e", "another id");
    EXPECT_EQ(call("DeleteCertAndPrivateKey", {Value::Str("pair-e")}).values, fail(199));
    EXPECT_TRUE(has_key("pair-e") && has_cert("pair-e"));
    EXPECT_EQ(call("DeleteCertAndPrivateKey", {Value::Str("no such pair")}).values, fail(24));
}

TEST_F(Maintenance, ChangePin) {
    const std::string pin = user_pin();
    const std::string new_pin = "changed-pin-1";
    EXPECT_EQ(change_pin(pin, std::string(101, 'x')).values, fail(999));
    EXPECT_EQ(change_pin(pin, "abc").values, fail(122));  // below the token's minimum
    EXPECT_EQ(change_pin("wrong-pin", new_pin).values, fail(199));
    EXPECT_EQ(change_pin(pin, new_pin).values, ok());

    EXPECT_EQ(call("Logout", {}).values, ok());
    EXPECT_EQ(login(pin).values, fail(111));
    EXPECT_EQ(login(new_pin).values, ok());
    EXPECT_EQ(change_pin(new_pin, pin).values, ok());
    EXPECT_EQ(call("Logout", {}).values, ok());
    EXPECT_EQ(login(pin).values, ok());
    // Without a USER login.
    EXPECT_EQ(call("Logout", {}).values, ok());
    EXPECT_EQ(change_pin(pin, new_pin).values, fail(26));
    EXPECT_EQ(login(pin).values, ok());

    qeltest::Bytes log = qeltest::read_file(work_dir_->file("TNDCERT.LOG"));
    const std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("tc_ChangePin"), std::string::npos);
    EXPECT_EQ(text.find(new_pin), std::string::npos);
}

TEST_F(Maintenance, InitUserPinIsNotOfferedAndTheEngineNeedsTheSO) {
    EXPECT_EQ(call("InitUserPin", {Value::Octets(user_pin()), Value::Long(6)}).values, fail(998));
    EXPECT_EQ(cert_.call("InitUserPin", {Value::Long(0), Value::Octets(""), Value::Long(0)}).values, fail(998));

    const std::string pin = user_pin();
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(pin.data());
    {
        TcEngineLock lock;
        int32_t err = 0;
        EXPECT_EQ(tc_initUserPin(bytes, pin.size(), &err), 0);
        EXPECT_EQ(err, 27);
    }
    EXPECT_EQ(call("Logout", {}).values, ok());
    ASSERT_EQ(login(so_pin(), 2).values, ok());
    {
        // As the SO the call reaches the token, which keeps the user's PIN
        // while private objects exist: its refusal is error 199.
        TcEngineLock lock;
        int32_t err = 0;
        EXPECT_EQ(tc_initUserPin(bytes, pin.size(), &err), 0);
        EXPECT_EQ(err, 199);
    }
    // The SO may not change the user's objects.
    EXPECT_EQ(call("DeleteCert", {Value::Str("VeriSign Class 1 Primary CA")}).values, fail(26));
    EXPECT_EQ(call("Logout", {}).values, ok());
    EXPECT_EQ(login(pin).values, ok());
}

}  // namespace
