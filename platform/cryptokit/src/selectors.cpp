// Selector constants, method objects and which methods each algorithm needs.
#include "internal.h"

namespace cryptokit {
namespace {

// Defines the algorithm and key selectors that C callers name, the method objects they list, and
// the check that such a list covers an intended operation. Each selector is a constant holding an
// enum tag, and the extern "C" section exposes it through a pointer. CheckMethods finds the row of
// kRequirements for an algorithm and purpose, then has ListHolds search the null-terminated method
// list for each method that row names. IsCipher and IsRsaCipher sort algorithm ids into two groups
// that do not overlap. All the data is constant, so the functions share no mutable state and need
// no call order.
constexpr B_AlgorithmInfoType kAlgMD2{AlgId::kMD2};
constexpr B_AlgorithmInfoType kAlgMD5{AlgId::kMD5};
constexpr B_AlgorithmInfoType kAlgSHA1{AlgId::kSHA1};
constexpr B_AlgorithmInfoType kAlgHMAC{AlgId::kHMAC};
constexpr B_AlgorithmInfoType kAlgMD5Random{AlgId::kMD5Random};
constexpr B_AlgorithmInfoType kAlgRSAKeyGen{AlgId::kRSAKeyGen};
constexpr B_AlgorithmInfoType kAlgRSAPKCS1{AlgId::kRSAPKCS1};
// Public-key and private-key RSA are separate algorithms, not one algorithm with a flag. The table
// maps this one to the private methods in both directions, so a list holding only
// MethodRSAPublicEncrypt fails for it.
constexpr B_AlgorithmInfoType kAlgRSAPrivatePKCS1{AlgId::kRSAPrivatePKCS1};
constexpr B_AlgorithmInfoType kAlgRSARaw{AlgId::kRSARaw};
constexpr B_AlgorithmInfoType kAlgRSAPrivateRaw{AlgId::kRSAPrivateRaw};
constexpr B_AlgorithmInfoType kAlgMD2WithRSA{AlgId::kMD2WithRSA};
constexpr B_AlgorithmInfoType kAlgMD5WithRSA{AlgId::kMD5WithRSA};
constexpr B_AlgorithmInfoType kAlgSHA1WithRSA{AlgId::kSHA1WithRSA};
constexpr B_AlgorithmInfoType kAlgDESCBCPad{AlgId::kDESCBCPad};
constexpr B_AlgorithmInfoType kAlgDESCBC{AlgId::kDESCBC};
constexpr B_AlgorithmInfoType kAlgPBESHA1DESCBC{AlgId::kPBESHA1DESCBC};
constexpr B_AlgorithmInfoType kAlgDES3CBC{AlgId::kDES3CBC};
constexpr B_AlgorithmInfoType kAlgDES3CBCSSL{AlgId::kDES3CBCSSL};
constexpr B_AlgorithmInfoType kAlgRC2CBC{AlgId::kRC2CBC};
constexpr B_AlgorithmInfoType kAlgRC4{AlgId::kRC4};
constexpr B_AlgorithmInfoType kAlgDHKeyAgree{AlgId::kDHKeyAgree};

// Key selectors carry only a KeyForm tag, never key bytes. CheckMethods does not look at them: the
// methods required depend on algorithm and purpose alone.
constexpr B_KeyInfoType kKeyItem{KeyForm::kItem};
constexpr B_KeyInfoType kKeyDES8{KeyForm::kDES8};
constexpr B_KeyInfoType kKeyDES3{KeyForm::kDES3};
constexpr B_KeyInfoType kKeyDES3SSL{KeyForm::kDES3SSL};
constexpr B_KeyInfoType kKeyRSAPublic{KeyForm::kRSAPublic};
constexpr B_KeyInfoType kKeyRSAPrivate{KeyForm::kRSAPrivate};
constexpr B_KeyInfoType kKeyRSAPrivateModExp{KeyForm::kRSAPrivateModExp};
constexpr B_KeyInfoType kKeyRSAPublicBER{KeyForm::kRSAPublicBER};
constexpr B_KeyInfoType kKeyRSAPrivateBER{KeyForm::kRSAPrivateBER};

// One row per algorithm and purpose: the methods a list must hold.
struct Requirement {
    // Together with purpose this is the lookup key. A pair should appear in one row only, because
    // the search stops at the first match.
    AlgId alg;
    Purpose purpose;
    MethodId first;
    // kNone when one method is enough. An operation needing three methods would need another field
    // here and in the loop of CheckMethods.
    MethodId second;
};

// Row order does not matter while the pairs stay unique. Signing needs the digest plus the RSA
// private encrypt method, verifying the same digest plus the public decrypt method. Variants that
// differ only in padding or key form share methods: kDESCBCPad and kDESCBC both need the DES CBC
// ones. A pair left out is an operation the algorithm does not support.
constexpr Requirement kRequirements[] = {
    {AlgId::kMD2, Purpose::kDigest, MethodId::kMD2, MethodId::kNone},
    {AlgId::kMD5, Purpose::kDigest, MethodId::kMD5, MethodId::kNone},
    {AlgId::kSHA1, Purpose::kDigest, MethodId::kSHA1, MethodId::kNone},
    {AlgId::kHMAC, Purpose::kDigest, MethodId::kHMAC, MethodId::kNone},
    {AlgId::kMD5Random, Purpose::kRandom, MethodId::kMD5Random, MethodId::kNone},
    {AlgId::kRSAKeyGen, Purpose::kGenerate, MethodId::kRSAKeyGen, MethodId::kNone},
    {AlgId::kRSAPKCS1, Purpose::kEncrypt, MethodId::kRSAPublicEncrypt, MethodId::kNone},
    {AlgId::kRSAPKCS1, Purpose::kDecrypt, MethodId::kRSAPublicDecrypt, MethodId::kNone},
    {AlgId::kRSARaw, Purpose::kEncrypt, MethodId::kRSAPublicEncrypt, MethodId::kNone},
    {AlgId::kRSARaw, Purpose::kDecrypt, MethodId::kRSAPublicDecrypt, MethodId::kNone},
    {AlgId::kRSAPrivatePKCS1, Purpose::kEncrypt, MethodId::kRSAPrivateEncrypt, MethodId::kNone},
    {AlgId::kRSAPrivatePKCS1, Purpose::kDecrypt, MethodId::kRSAPrivateDecrypt, MethodId::kNone},
    {AlgId::kRSAPrivateRaw, Purpose::kEncrypt, MethodId::kRSAPrivateEncrypt, MethodId::kNone},
    {AlgId::kRSAPrivateRaw, Purpose::kDecrypt, MethodId::kRSAPrivateDecrypt, MethodId::kNone},
    {AlgId::kMD2WithRSA, Purpose::kSign, MethodId::kMD2, MethodId::kRSAPrivateEncrypt},
    {AlgId::kMD5WithRSA, Purpose::kSign, MethodId::kMD5, MethodId::kRSAPrivateEncrypt},
    {AlgId::kSHA1WithRSA, Purpose::kSign, MethodId::kSHA1, MethodId::kRSAPrivateEncrypt},
    {AlgId::kMD2WithRSA, Purpose::kVerify, MethodId::kMD2, MethodId::kRSAPublicDecrypt},
    {AlgId::kMD5WithRSA, Purpose::kVerify, MethodId::kMD5, MethodId::kRSAPublicDecrypt},
    {AlgId::kSHA1WithRSA, Purpose::kVerify, MethodId::kSHA1, MethodId::kRSAPublicDecrypt},
    {AlgId::kDESCBCPad, Purpose::kEncrypt, MethodId::kDESCBCEncrypt, MethodId::kNone},
    {AlgId::kDESCBCPad, Purpose::kDecrypt, MethodId::kDESCBCDecrypt, MethodId::kNone},
    {AlgId::kDESCBC, Purpose::kEncrypt, MethodId::kDESCBCEncrypt, MethodId::kNone},
    {AlgId::kDESCBC, Purpose::kDecrypt, MethodId::kDESCBCDecrypt, MethodId::kNone},
    {AlgId::kPBESHA1DESCBC, Purpose::kEncrypt, MethodId::kDESCBCEncrypt, MethodId::kNone},
    {AlgId::kPBESHA1DESCBC, Purpose::kDecrypt, MethodId::kDESCBCDecrypt, MethodId::kNone},
    {AlgId::kDES3CBC, Purpose::kEncrypt, MethodId::kDES3CBCEncrypt, MethodId::kNone},
    {AlgId::kDES3CBC, Purpose::kDecrypt, MethodId::kDES3CBCDecrypt, MethodId::kNone},
    {AlgId::kDES3CBCSSL, Purpose::kEncrypt, MethodId::kDES3CBCEncrypt, MethodId::kNone},
    {AlgId::kDES3CBCSSL, Purpose::kDecrypt, MethodId::kDES3CBCDecrypt, MethodId::kNone},
    {AlgId::kRC2CBC, Purpose::kEncrypt, MethodId::kRC2CBCEncrypt, MethodId::kNone},
    {AlgId::kRC2CBC, Purpose::kDecrypt, MethodId::kRC2CBCDecrypt, MethodId::kNone},
    {AlgId::kRC4, Purpose::kEncrypt, MethodId::kRC4, MethodId::kNone},
    {AlgId::kRC4, Purpose::kDecrypt, MethodId::kRC4, MethodId::kNone},
    {AlgId::kDHKeyAgree, Purpose::kKeyAgree, MethodId::kDHKeyAgree, MethodId::kNone},
};

// 1 when the list holds the method, 0 when not, -1 for a list without its
// terminator within the bound.
int ListHolds(const B_ALGORITHM_METHOD *const *methods, MethodId id) {
    // The bound limits how far a list lacking its null is read. The null must fall within the
    // first kMaxMethodListEntries slots, so a list filling all of them with other methods gives
    // -1. A match found earlier returns 1 without looking for the terminator.
    for (size_t i = 0; i < kMaxMethodListEntries; ++i) {
        // Must come before the id test, which dereferences the entry.
        if (methods[i] == nullptr) return 0;
        if (methods[i]->id == id) return 1;
    }
    return -1;
}

}  // namespace

// Answers B_OK when the list holds what the operation needs. For kMD5WithRSA with kSign and the
// list {&MethodMD5, nullptr}, the first search gives 1, the second reaches the null and gives 0,
// and the result is B_ERR_METHOD_MISSING. Extra methods in the list do no harm, and their order is
// irrelevant.
int CheckMethods(AlgId alg, Purpose purpose, const B_ALGORITHM_METHOD *const *methods) {
    // Tested before the table, so a null list gives B_ERR_ARGUMENT even for an unsupported pair.
    // ListHolds relies on this and does not test the pointer itself.
    if (methods == nullptr) return B_ERR_ARGUMENT;
    for (const Requirement &r : kRequirements) {
        if (r.alg != alg || r.purpose != purpose) continue;
        for (MethodId id : {r.first, r.second}) {
            // Without this skip, every single-method row would search for kNone and be reported as
            // missing a method.
            if (id == MethodId::kNone) continue;
            const int held = ListHolds(methods, id);
            // A malformed list is a caller error, kept distinct from a well-formed list that lacks
            // a method.
            if (held < 0) return B_ERR_ARGUMENT;
            if (held == 0) return B_ERR_METHOD_MISSING;
        }
        return B_OK;
    }
    // No row matched, for example kRC4 with kSign.
    return B_ERR_WRONG_OPERATION;
}

// True for the symmetric ciphers: the CBC algorithms and RC4. RSA encryption is left to
// IsRsaCipher.
bool IsCipher(AlgId id) {
    switch (id) {
        case AlgId::kDESCBCPad:
        case AlgId::kDESCBC:
        case AlgId::kPBESHA1DESCBC:
        case AlgId::kDES3CBC:
        case AlgId::kDES3CBCSSL:
        case AlgId::kRC2CBC:
        case AlgId::kRC4:
            return true;
        // An algorithm added to AlgId counts as no cipher until it is listed above.
        default:
            return false;
    }
}

// Covers RSA used directly for encryption or decryption. The digest-with-RSA signature algorithms
// and kRSAKeyGen give false.
bool IsRsaCipher(AlgId id) {
    return id == AlgId::kRSAPKCS1 || id == AlgId::kRSAPrivatePKCS1 || id == AlgId::kRSARaw ||
           id == AlgId::kRSAPrivateRaw;
}

}  // namespace cryptokit

using namespace cryptokit;

extern "C" {

// A const at namespace scope has internal linkage in C++, even inside extern "C" braces, unless an
// earlier declaration made it extern. Each exported name therefore depends on such a declaration
// being visible here. The objects pointed to have static storage, so the pointers stay valid for
// the whole run.
const B_ALG_INFO_TYPE AlgInfoMD2 = &kAlgMD2;
const B_ALG_INFO_TYPE AlgInfoMD5 = &kAlgMD5;
const B_ALG_INFO_TYPE AlgInfoSHA1 = &kAlgSHA1;
const B_ALG_INFO_TYPE AlgInfoHMAC = &kAlgHMAC;
const B_ALG_INFO_TYPE AlgInfoMD5Random = &kAlgMD5Random;
const B_ALG_INFO_TYPE AlgInfoRSAKeyGen = &kAlgRSAKeyGen;
const B_ALG_INFO_TYPE AlgInfoRSAPKCS1 = &kAlgRSAPKCS1;
const B_ALG_INFO_TYPE AlgInfoRSAPrivatePKCS1 = &kAlgRSAPrivatePKCS1;
const B_ALG_INFO_TYPE AlgInfoRSARaw = &kAlgRSARaw;
const B_ALG_INFO_TYPE AlgInfoRSAPrivateRaw = &kAlgRSAPrivateRaw;
const B_ALG_INFO_TYPE AlgInfoMD2WithRSA = &kAlgMD2WithRSA;
const B_ALG_INFO_TYPE AlgInfoMD5WithRSA = &kAlgMD5WithRSA;
const B_ALG_INFO_TYPE AlgInfoSHA1WithRSA = &kAlgSHA1WithRSA;
const B_ALG_INFO_TYPE AlgInfoDESCBCPad = &kAlgDESCBCPad;
const B_ALG_INFO_TYPE AlgInfoDESCBC = &kAlgDESCBC;
const B_ALG_INFO_TYPE AlgInfoPBESHA1DESCBC = &kAlgPBESHA1DESCBC;
const B_ALG_INFO_TYPE AlgInfoDES3CBC = &kAlgDES3CBC;
const B_ALG_INFO_TYPE AlgInfoDES3CBCSSL = &kAlgDES3CBCSSL;
const B_ALG_INFO_TYPE AlgInfoRC2CBC = &kAlgRC2CBC;
const B_ALG_INFO_TYPE AlgInfoRC4 = &kAlgRC4;
const B_ALG_INFO_TYPE AlgInfoDHKeyAgree = &kAlgDHKeyAgree;

const B_KEY_INFO_TYPE KeyInfoItem = &kKeyItem;
const B_KEY_INFO_TYPE KeyInfoDES8 = &kKeyDES8;
const B_KEY_INFO_TYPE KeyInfoDES3 = &kKeyDES3;
const B_KEY_INFO_TYPE KeyInfoDES3SSL = &kKeyDES3SSL;
const B_KEY_INFO_TYPE KeyInfoRSAPublic = &kKeyRSAPublic;
const B_KEY_INFO_TYPE KeyInfoRSAPrivate = &kKeyRSAPrivate;
const B_KEY_INFO_TYPE KeyInfoRSAPrivateModExp = &kKeyRSAPrivateModExp;
const B_KEY_INFO_TYPE KeyInfoRSAPublicBER = &kKeyRSAPublicBER;
const B_KEY_INFO_TYPE KeyInfoRSAPrivateBER = &kKeyRSAPrivateBER;

// Lists hold the addresses of these objects, but ListHolds compares the id, so identity of the
// object does not matter.
const B_ALGORITHM_METHOD MethodMD2{MethodId::kMD2};
const B_ALGORITHM_METHOD MethodMD5{MethodId::kMD5};
const B_ALGORITHM_METHOD MethodSHA1{MethodId::kSHA1};
const B_ALGORITHM_METHOD MethodHMAC{MethodId::kHMAC};
const B_ALGORITHM_METHOD MethodMD5Random{MethodId::kMD5Random};
const B_ALGORITHM_METHOD MethodRSAKeyGen{MethodId::kRSAKeyGen};
const B_ALGORITHM_METHOD MethodRSAPublicEncrypt{MethodId::kRSAPublicEncrypt};
const B_ALGORITHM_METHOD MethodRSAPublicDecrypt{MethodId::kRSAPublicDecrypt};
const B_ALGORITHM_METHOD MethodRSAPrivateEncrypt{MethodId::kRSAPrivateEncrypt};
const B_ALGORITHM_METHOD MethodRSAPrivateDecrypt{MethodId::kRSAPrivateDecrypt};
const B_ALGORITHM_METHOD MethodDESCBCEncrypt{MethodId::kDESCBCEncrypt};
const B_ALGORITHM_METHOD MethodDESCBCDecrypt{MethodId::kDESCBCDecrypt};
const B_ALGORITHM_METHOD MethodDES3CBCEncrypt{MethodId::kDES3CBCEncrypt};
const B_ALGORITHM_METHOD MethodDES3CBCDecrypt{MethodId::kDES3CBCDecrypt};
const B_ALGORITHM_METHOD MethodRC2CBCEncrypt{MethodId::kRC2CBCEncrypt};
const B_ALGORITHM_METHOD MethodRC2CBCDecrypt{MethodId::kRC2CBCDecrypt};
// One object serves both directions, unlike the CBC ciphers, which have separate encrypt and
// decrypt methods.
const B_ALGORITHM_METHOD MethodRC4{MethodId::kRC4};
const B_ALGORITHM_METHOD MethodDHKeyAgree{MethodId::kDHKeyAgree};

}  // extern "C"
