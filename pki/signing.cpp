// Signing data and to-be-signed structures with RSA (PKCS #1 v1.5 over MD2,
// MD5 or SHA-1, RFC 8017 8.2), checking signed objects such as certificates
// (RFC 5280 4.1.1), and PKCS #10 certification requests (RFC 2986 4).
#include "pkcs.h"

#include "asn_values.h"
#include "oid.h"
#include "pkcs_internal.h"

#include <cstring>

using namespace pkcs_internal;

namespace {

// Context number of the attributes element of CertificationRequestInfo.
constexpr uint32_t kRequestAttributesTag = 0;

const B_ALGORITHM_METHOD *const kSignMethods[] = {&MethodMD5, &MethodMD2, &MethodSHA1, &MethodRSAPrivateEncrypt,
                                                  nullptr};
const B_ALGORITHM_METHOD *const kVerifyMethods[] = {&MethodMD5, &MethodMD2, &MethodSHA1, &MethodRSAPublicDecrypt,
                                                    nullptr};

// The toolkit selector of a signature algorithm id, or null.
B_ALG_INFO_TYPE signature_selector(uint32_t id) {
    switch (id) {
    case 5: return AlgInfoMD2WithRSA;
    case 7: return AlgInfoMD5WithRSA;
    case 8: return AlgInfoSHA1WithRSA;
    default: return nullptr;
    }
}

// Makes the node AlgorithmIdentifier SEQUENCE {OBJECT IDENTIFIER id, NULL}.
int set_algorithm_identifier(uint32_t id, ASNNode *node) {
    if (int rc = ASNMakeSequence(node, 2)) return rc;
    if (int rc = ASNSetOID(id, ASNGetChild(node, 1))) return rc;
    return ASNSetNull(ASNGetChild(node, 2));
}

// Makes the node a copy of the given attributes as [0] IMPLICIT SET OF
// Attribute, or an empty one when none are given.
int set_request_attributes(const ASNNode *attributes, ASNNode *node) {
    if (attributes) {
        const uint32_t tag = ASNGetTag(attributes);
        if (tag != ASN_SEQUENCE && tag != ASN_SET) return ASN_E_ARGUMENT;
        if (int rc = ASNCopyNode(attributes, node)) return rc;
        ASNFreeBuffer(&node->contents);  // a decoded element's contents are its children
    } else if (int rc = ASNMakeSet(node, 0)) {
        return rc;
    }
    node->explicitTag = 1;
    node->tagClass = ASN_CLASS_CONTEXT;
    node->innerTag = ASN_SET;
    node->tag = kRequestAttributesTag;
    return ASN_OK;
}

// Whether the contents octets of a signed object, when it has them, begin
// with der.  A DER element is a prefix of received octets only as their
// whole first element: its definite length fixes where that element ends.
bool received_as_der(const ASNBuffer &contents, const ASNBuffer &der) {
    if (!contents.data || contents.length == 0) return true;  // built here, never received
    return contents.length >= der.length && std::memcmp(contents.data, der.data, der.length) == 0;
}

}  // namespace

int X509SignData(const ASNBuffer *data, B_KEY_OBJ privateKey, uint32_t algorithmId, ASNBuffer *signature) {
    const B_ALG_INFO_TYPE selector = signature_selector(algorithmId);
    if (!IsReadable(data) || !privateKey || !signature || !selector) return ASN_E_ARGUMENT;
    ASNClearBuffer(signature);
    AlgorithmPtr signer;
    if (int rc = NewAlgorithm(selector, nullptr, &signer)) return rc;
    if (int rc = B_SignInit(signer.get(), privateKey, kSignMethods, nullptr)) return rc;
    if (int rc = B_SignUpdate(signer.get(), data->data, data->length, nullptr)) return rc;
    uint32_t modulus_len = 0;
    if (int rc = RSAGetModulusLength(privateKey, &modulus_len)) return rc;
    ScopedBuffer out(false);
    if (int rc = ASNAllocBuffer(out.get(), modulus_len)) return rc;
    unsigned int length = 0;
    if (int rc = B_SignFinal(signer.get(), out->data, &length, out->length, nullptr, nullptr)) return rc;
    out->length = length;
    *signature = out.release();
    return ASN_OK;
}

int X509VerifyData(const ASNBuffer *data, B_KEY_OBJ publicKey, uint32_t algorithmId, const ASNBuffer *signature) {
    const B_ALG_INFO_TYPE selector = signature_selector(algorithmId);
    if (!IsReadable(data) || !publicKey || !IsReadable(signature) || !selector) return ASN_E_ARGUMENT;
    AlgorithmPtr verifier;
    if (int rc = NewAlgorithm(selector, nullptr, &verifier)) return rc;
    if (int rc = B_VerifyInit(verifier.get(), publicKey, kVerifyMethods, nullptr)) return rc;
    if (int rc = B_VerifyUpdate(verifier.get(), data->data, data->length, nullptr)) return rc;
    const int rc = B_VerifyFinal(verifier.get(), signature->data, signature->length, nullptr, nullptr);
    if (rc == B_ERR_SIGNATURE || rc == B_ERR_SIGNATURE_FORMAT) return ASN_E_SIGNATURE;
    return rc;
}

int X509SignObject(const ASNNode *toBeSigned, B_KEY_OBJ privateKey, ASNNode *signedObject) {
    if (!toBeSigned || !privateKey || !signedObject) return ASN_E_ARGUMENT;
    ScopedBuffer der(false);
    if (int rc = EncodeDetached(toBeSigned, der.get())) return rc;
    if (int rc = ASNMakeSequence(signedObject, 3)) return rc;
    if (int rc = ASNCopyNode(toBeSigned, ASNGetChild(signedObject, 1))) return rc;
    if (int rc = set_algorithm_identifier(kOidMd5WithRsa, ASNGetChild(signedObject, 2))) return rc;
    ScopedBuffer signature(false);
    if (int rc = X509SignData(der.get(), privateKey, kOidMd5WithRsa, signature.get())) return rc;
    return ASNSetBitString(signature.get(), ASNGetChild(signedObject, 3));
}

int X509VerifySignature(const ASNNode *signedObject, B_KEY_OBJ publicKey) {
    if (!signedObject || !publicKey) return ASN_E_ARGUMENT;
    if (ASNGetTag(signedObject) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    const ASNNode *toBeSigned = ASNGetChild(signedObject, 1);
    const ASNNode *algorithm = ASNGetChild(signedObject, 2);
    const ASNNode *bits = ASNGetChild(signedObject, 3);
    if (!toBeSigned || !algorithm || !bits || !algorithm->firstChild) return ASN_E_MALFORMED;

    ScopedBuffer der(false);
    if (int rc = EncodeDetached(toBeSigned, der.get())) return rc;
    uint32_t id = 0;
    if (int rc = ASNGetOID(algorithm->firstChild, &id)) return rc;
    if (!signature_selector(id)) return ASN_E_UNSUPPORTED;
    ASNBuffer signature{};
    if (int rc = ASNGetBitString(bits, &signature)) return rc;
    // The signer signed the octets received.  A decoded object, and a
    // certificate record, still hold them as the contents octets, which
    // begin with the to-be-signed part: unless that part is the DER just
    // made, the signature is not checked over what was signed.
    if (!received_as_der(signedObject->contents, *der.get())) return ASN_E_SIGNATURE;
    return X509VerifyData(der.get(), publicKey, id, &signature);
}

int PKCS10BuildRequest(const ASNNode *subject, const ASNNode *attributes, B_KEY_OBJ privateKey, ASNNode *request) {
    if (!subject || !privateKey || !request) return ASN_E_ARGUMENT;
    NodePtr info;
    if (int rc = NewNode(&info)) return rc;
    if (int rc = ASNMakeSequence(info.get(), 4)) return rc;
    if (int rc = ASNSetInteger(0, ASNGetChild(info.get(), 1))) return rc;
    if (int rc = ASNCopyNode(subject, ASNGetChild(info.get(), 2))) return rc;

    ASNNode *key_info = ASNGetChild(info.get(), 3);
    if (int rc = ASNMakeSequence(key_info, 2)) return rc;
    if (int rc = set_algorithm_identifier(kOidRsaEncryption, ASNGetChild(key_info, 1))) return rc;
    if (int rc = X509EncodePublicKey(privateKey, ASNGetChild(key_info, 2))) return rc;

    if (int rc = set_request_attributes(attributes, ASNGetChild(info.get(), 4))) return rc;
    return X509SignObject(info.get(), privateKey, request);
}
