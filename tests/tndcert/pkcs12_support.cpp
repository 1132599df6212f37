/*
 * Reads the token through the PKCS#11 function list on the library's own session, so the store
 * must be running, and logged in where private keys are wanted. The single-attribute read is the
 * base: the state listing finds every object, then reads its attributes one by one into a line of
 * text. Lookups by label go through the library and hand back a handle for those reads or for
 * signing. A search has to be closed before the next one, as a session holds one at a time.
 */
#include "pkcs12_support.h"

#include "../pki/hex_text.h"
#include "tclookup.h"
#include "tctoken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace pkcs12_test {

namespace {

std::string hex(const Bytes &bytes) { return hex_text::lower(bytes); }

// Fetches everything in one call, so the token may hold at most 512 objects. The null template
// matches every object the session can see.
std::vector<CK_OBJECT_HANDLE> all_objects() {
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    std::vector<CK_OBJECT_HANDLE> objects(512);
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjectsInit(tc_sessionHandle(), nullptr, 0), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(tc_sessionHandle(), objects.data(), objects.size(), &count), CKR_OK);
    // Without this the next C_FindObjectsInit on the session would answer that an operation is
    // active.
    f->C_FindObjectsFinal(tc_sessionHandle());
    objects.resize(count);
    return objects;
}

}  // namespace

// Asks twice: with a null pValue for the length, then with a buffer of that size. Missing,
// unreadable and zero-length attributes all come back empty.
Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f->C_GetAttributeValue(tc_sessionHandle(), object, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (f->C_GetAttributeValue(tc_sessionHandle(), object, &a, 1) != CKR_OK) return {};
    return value;
}

std::vector<std::string> token_state() {
    std::vector<std::string> lines;
    for (CK_OBJECT_HANDLE object : all_objects()) {
        const Bytes cls = attribute(object, CKA_CLASS);
        const Bytes label = attribute(object, CKA_LABEL);
        std::string line = hex(cls) + "|" + std::string(label.begin(), label.end()) + "|" +
                           hex(attribute(object, CKA_ID)) + "|" + hex(attribute(object, CKA_SUBJECT));
        // An unreadable class comes back empty and must not be copied into the integer.
        if (cls.size() == sizeof(CK_OBJECT_CLASS)) {
            CK_OBJECT_CLASS value = 0;
            std::copy(cls.begin(), cls.end(), reinterpret_cast<uint8_t *>(&value));
            if (value == CKO_DATA) line += "|" + hex(attribute(object, CKA_VALUE));
            // An exportable key ends in "0001": not sensitive, extractable.
            if (value == CKO_PRIVATE_KEY)
                line += "|" + hex(attribute(object, CKA_SENSITIVE)) + hex(attribute(object, CKA_EXTRACTABLE));
        }
        lines.push_back(line);
    }
    // The order in which objects are found is not fixed, so unsorted lists could differ for the
    // same token.
    std::sort(lines.begin(), lines.end());
    return lines;
}

CK_OBJECT_HANDLE private_key(const std::string &label) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    int32_t err = 0;
    return tc_getPrivKeyByLabel(label.c_str(), &object, &err) ? object : CK_INVALID_HANDLE;
}

CK_OBJECT_HANDLE certificate(const std::string &label) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    int32_t err = 0;
    return tc_getCertByLabel(label.c_str(), &object, &err) ? object : CK_INVALID_HANDLE;
}

// Returns void because the ASSERT macros need it. CKM_RSA_PKCS pads the data without hashing it,
// so openssl can recover the very text that was signed.
void expect_key_signs(const certops_test::OpensslWork &work, CK_OBJECT_HANDLE key, const std::string &cert_pem) {
    ASSERT_NE(key, CK_INVALID_HANDLE);
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(tc_sessionHandle(), &mechanism, key), CKR_OK);
    std::string data = "signed by an imported key";
    // Room for a signature by a key of up to 4096 bits; C_Sign then sets the real length.
    Bytes signature(512);
    CK_ULONG length = signature.size();
    ASSERT_EQ(f->C_Sign(tc_sessionHandle(), reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(),
                        signature.data(), &length),
              CKR_OK);
    signature.resize(length);
    qeltest::write_file(work.file("signature.bin"), signature);
    int status = -1;
    // The file names are relative, so the command has to run in the work folder. Error output is
    // merged in, and a failure below prints what openssl said.
    const std::string recovered = work.capture("openssl x509 -in '" + cert_pem +
                                                   "' -pubkey -noout > signer.pub && openssl pkeyutl -verifyrecover "
                                                   "-pubin -inkey signer.pub -in signature.bin 2>&1",
                                               &status);
    EXPECT_EQ(status, 0) << recovered;
    EXPECT_EQ(recovered, data);
}

std::vector<std::string> sorted_labels(const std::string &operation) {
    std::vector<std::string> out = certops_test::labels(operation);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace pkcs12_test
