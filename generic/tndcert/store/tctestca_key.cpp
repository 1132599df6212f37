// The test CA's key copy: the password-based encryption of its record and
// the data object that keeps it.
#include "tctestca.h"

#include "bytes.h"
#include "tcattribute.h"
#include "tcerrors.h"
#include "tclog.h"
#include "tclookup.h"
#include "tcrandom.h"
#include "tctoken.h"
#include "tcutil.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

// Keeps the test CA's private key and serial counter as one password-encrypted data object on the
// token. tc__saveTestCAPrivKey joins digest, counter and key into a record, encrypts it and writes
// salt and ciphertext as the object's value; tc__verifyTestCAPrivKey finds the object, undoes
// these steps and hands out results only when the digest matches. Both directions of the
// encryption run through run_pbe, steered by a table of toolkit calls. Record bytes sit in
// WipedBlock, so early returns wipe them too. Saving and reading must agree on the record layout,
// the label and the application name.
constexpr const char *kUnit = "tcpkcs11";

struct AlgorithmFree {
    // The toolkit's destroy call takes the address of the handle; the deleter's own parameter
    // serves for that.
    void operator()(B_AlgorithmObject *object) const { B_DestroyAlgorithmObject(&object); }
};
using AlgorithmObject = std::unique_ptr<B_AlgorithmObject, AlgorithmFree>;

struct KeyObjectFree {
    void operator()(B_KeyObject *key) const { B_DestroyKeyObject(&key); }
};
using KeyObject = std::unique_ptr<B_KeyObject, KeyObjectFree>;

// A block of engine memory that may hold key material: wiped, then freed.
class WipedBlock {
public:
    WipedBlock() = default;
    WipedBlock(uint8_t *data, size_t length) : data_(data), length_(length) {}
    // Not copyable, since two owners would free the same block twice.
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
    ~WipedBlock() { reset(); }

    // The old block goes first, so data must not be the block already held. length has to cover
    // every byte worth wiping, because only that many are cleared.
    void reset(uint8_t *data = nullptr, size_t length = 0) {
        if (data_) {
            // Unlike a plain memset before a free, this call is not dropped by an optimising
            // compiler.
            OPENSSL_cleanse(data_, length_);
            TNDCERT_FREE(data_);
        }
        data_ = data;
        length_ = length;
    }
    uint8_t *get() const { return data_; }
    size_t length() const { return length_; }
    // Hands the block over unwiped; from here the receiver has to wipe and free it.
    uint8_t *release() {
        uint8_t *data = data_;
        data_ = nullptr;
        length_ = 0;
        return data;
    }

private:
    uint8_t *data_ = nullptr;
    size_t length_ = 0;
};

int toolkit_failure(const char *call, int line, int status, int32_t *err) {
    *err = TC_E_TOOLKIT;
    // The toolkit's status survives only in this log entry; callers see the one code TC_E_TOOLKIT.
    tndcert_log_toolkit(call, kUnit, line, static_cast<unsigned int>(status));
    return 0;
}

// The short names a PBE step logs under, for each direction.
struct PbeDirection {
    const char *init_name;
    const char *update_name;
    const char *final_name;
    // The method and the three calls must belong to the same direction. Encrypting and decrypting
    // calls share their signatures, which lets run_pbe use either set unchanged.
    const B_ALGORITHM_METHOD *method;
    int (*init)(B_ALGORITHM_OBJ, B_KEY_OBJ, const B_ALGORITHM_METHOD *const *, B_SURRENDER_CTX *);
    int (*update)(B_ALGORITHM_OBJ, unsigned char *, unsigned int *, unsigned int, const unsigned char *,
                  unsigned int, B_ALGORITHM_OBJ, B_SURRENDER_CTX *);
    int (*final)(B_ALGORITHM_OBJ, unsigned char *, unsigned int *, unsigned int, B_ALGORITHM_OBJ,
                 B_SURRENDER_CTX *);
};

const PbeDirection kEncrypt = {"B_EncryptInit", "B_EncryptUpd", "B_EncryptFin", &MethodDESCBCEncrypt,
                               B_EncryptInit,   B_EncryptUpdate, B_EncryptFinal};
const PbeDirection kDecrypt = {"B_DecryptInit", "B_DecryptUpd", "B_DecryptFin", &MethodDESCBCDecrypt,
                               B_DecryptInit,   B_DecryptUpdate, B_DecryptFinal};

// Sets up an algorithm object with salt and iteration count, turns the password into a key object,
// then runs init, update and final of the given direction into one new block. Both outputs stay
// null and 0 unless the last step succeeds.
int run_pbe(const PbeDirection &direction, const uint8_t salt[kTcTestCASaltLen], const uint8_t *data,
            uint32_t length, const uint8_t *password, uint32_t password_len, uint8_t **out, uint32_t *out_len,
            int32_t *err) {
    *out = nullptr;
    *out_len = 0;
    // Empty input counts as success with no block, so callers must be ready for a null result. A
    // stored value of just the 8 salt bytes passes here and is then refused by
    // tc__verifyTestCAPrivKey for its missing header.
    if (!data || length == 0) return 1;

    B_ALGORITHM_OBJ raw_algorithm = nullptr;
    int status = B_CreateAlgorithmObject(&raw_algorithm);
    AlgorithmObject algorithm(raw_algorithm);
    if (status != 0) return toolkit_failure("B_CreateAlgoObj", __LINE__, status, err);
    uint8_t salt_copy[kTcTestCASaltLen];
    std::memcpy(salt_copy, salt, sizeof salt_copy);
    // The DES key and the initial vector are both derived from password, salt and count, so no
    // vector is stored. Another count would make the copies already on tokens unreadable.
    const B_PBE_PARAMS params = {salt_copy, kTcTestCAIterations};
    status = B_SetAlgorithmInfo(algorithm.get(), AlgInfoPBESHA1DESCBC, &params);
    if (status != 0) return toolkit_failure("B_SetAlgoInfo", __LINE__, status, err);
    B_KEY_OBJ raw_key = nullptr;
    status = B_CreateKeyObject(&raw_key);
    KeyObject key(raw_key);
    if (status != 0) return toolkit_failure("B_CreateObj", __LINE__, status, err);
    // ITEM has no const pointer, hence the cast; the password bytes are used as given, without a
    // terminating zero.
    const ITEM secret = {const_cast<unsigned char *>(password), password_len};
    status = B_SetKeyInfo(key.get(), KeyInfoItem, &secret);
    if (status != 0) return toolkit_failure("B_SetKeyInfo", __LINE__, status, err);

    // Room for the padding block of an encryption.
    const size_t capacity = static_cast<size_t>(length) + 8;
    // The toolkit counts in 32 bits. With a 64-bit size_t a length of 0xFFFFFFFC shows up here as
    // too large instead of wrapping to 4.
    if (capacity > UINT32_MAX) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_encrypt", kUnit, __LINE__, 0);
        return 0;
    }
    WipedBlock block(static_cast<uint8_t *>(TNDCERT_MALLOC(capacity)), capacity);
    if (!block.get()) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_encrypt", kUnit, __LINE__, 0);
        return 0;
    }
    // The toolkit reads this list up to the null entry.
    const B_ALGORITHM_METHOD *const methods[] = {direction.method, nullptr};
    status = direction.init(algorithm.get(), key.get(), methods, nullptr);
    if (status != 0) return toolkit_failure(direction.init_name, __LINE__, status, err);
    unsigned int first = 0;
    status = direction.update(algorithm.get(), block.get(), &first, static_cast<unsigned int>(capacity), data,
                              length, nullptr, nullptr);
    if (status != 0) return toolkit_failure(direction.update_name, __LINE__, status, err);
    unsigned int last = 0;
    // The final call writes behind what update produced, with only the rest of the room: for 30
    // bytes, if update put out 24, 38 - 24 = 14 bytes remain for the last block of 8. When
    // decrypting, this is where the padding is checked and a wrong password normally fails.
    status = direction.final(algorithm.get(), block.get() + first, &last,
                             static_cast<unsigned int>(capacity - first), nullptr, nullptr);
    if (status != 0) return toolkit_failure(direction.final_name, __LINE__, status, err);

    *out_len = first + last;
    *out = block.release();
    return 1;
}

int damaged_copy(int line, int32_t *err) {
    *err = TC_E_BAD_DIGEST;
    // Too short a value, too short a record and a wrong digest share one code; the line passed in
    // tells them apart in the log.
    tndcert_log_message("tc__verifyTestCAPrivKey", kUnit, line, 0);
    return 0;
}

}  // namespace

int tc_findTestCAPrivKey(const char *label, CK_OBJECT_HANDLE *object, int32_t *err) {
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    // CKA_PRIVATE is left out so that private and public copies both match. The token shows
    // private objects only to a logged-in user, so without a login a private copy counts as
    // absent. The application name is compared with its terminating zero (13 bytes), the label
    // without one, just as tc__saveTestCAPrivKey writes them.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &data_class, sizeof data_class},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_APPLICATION, const_cast<char *>(kTcTestCAApplication), sizeof kTcTestCAApplication},
        {CKA_LABEL, const_cast<char *>(label), std::strlen(label)},
    };
    return tc_findFirstObject(templ, sizeof templ / sizeof templ[0], object, err);
}

int tc_encrypt(const uint8_t salt[kTcTestCASaltLen], const uint8_t *data, uint32_t length, const uint8_t *password,
               uint32_t password_len, uint8_t **out, uint32_t *out_len, int32_t *err) {
    return run_pbe(kEncrypt, salt, data, length, password, password_len, out, out_len, err);
}

// Success does not yet prove the password right: by chance about one wrong password in 256 leaves
// valid-looking padding. The digest check in tc__verifyTestCAPrivKey settles it.
int tc_decrypt(const uint8_t salt[kTcTestCASaltLen], const uint8_t *data, uint32_t length, const uint8_t *password,
               uint32_t password_len, uint8_t **out, uint32_t *out_len, int32_t *err) {
    return run_pbe(kDecrypt, salt, data, length, password, password_len, out, out_len, err);
}

int tc__saveTestCAPrivKey(const char *label, CK_OBJECT_HANDLE object, const uint8_t *key_der, uint32_t key_der_len,
                          uint32_t serial, const uint8_t *password, uint32_t password_len, CK_OBJECT_HANDLE *made,
                          int32_t *err) {
    // Stays invalid when an existing object is overwritten, since the caller already has that
    // handle.
    if (made) *made = CK_INVALID_HANDLE;
    // Every way out passes here to log the result. Nothing in this function clears err on success,
    // so the caller has to set it beforehand.
    auto finish = [err](int ret) {
        tndcert_log_result("tc__saveTestCAPrivKey end.", ret, *err);
        return ret;
    };
    auto no_memory = [err, &finish](int line) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_saveTestCAPrivKey:memory alloc failed", kUnit, line, 0);
        return finish(0);
    };

    uint8_t digest[kTcTestCADigestLen];
    unsigned int digest_len = 0;
    // Only the key DER is digested, so writing the copy again with a new serial gives the same
    // digest.
    const int status = ts_computeSHA1Digest(key_der, key_der_len, digest, sizeof digest, &digest_len);
    if (status != 0 || digest_len != sizeof digest) {
        toolkit_failure("ts_computeSHA1Digest", __LINE__, status, err);
        return finish(0);
    }

    // Keeps plain_len from wrapping and leaves the 8 bytes that run_pbe adds for padding.
    if (key_der_len > UINT32_MAX - kTcTestCARecordHeaderLen - 8) return no_memory(__LINE__);
    const uint32_t plain_len = kTcTestCARecordHeaderLen + key_der_len;
    WipedBlock plain(static_cast<uint8_t *>(TNDCERT_MALLOC(plain_len)), plain_len);
    if (!plain.get()) return no_memory(__LINE__);
    std::memcpy(plain.get(), digest, sizeof digest);
    // Most significant byte first, at offsets 20 to 23: serial 300 is stored as 00 00 01 2C, which
    // read_be32 turns back into 300.
    for (int i = 0; i < 4; ++i) plain.get()[kTcTestCADigestLen + i] = static_cast<uint8_t>(serial >> (24 - 8 * i));
    std::memcpy(plain.get() + kTcTestCARecordHeaderLen, key_der, key_der_len);

    // A salt of its own for every copy written; the record carries it.
    uint8_t salt[kTcTestCASaltLen];
    // The generator exists only between initPKCSModule and relPKCSModule. Without it an error
    // status is put in, so that the failure takes the same path as a failing draw and no copy is
    // written with an unset salt.
    const int random_status = tc_randomObject ? B_GenerateRandomBytes(tc_randomObject, salt, sizeof salt, nullptr)
                                              : static_cast<int>(B_ERR_ARGUMENT);
    if (random_status != 0) {
        toolkit_failure("B_GenerateRandomBytes", __LINE__, random_status, err);
        return finish(0);
    }

    uint8_t *raw_cipher = nullptr;
    uint32_t cipher_len = 0;
    if (!tc_encrypt(salt, plain.get(), plain_len, password, password_len, &raw_cipher, &cipher_len, err))
        return finish(0);
    WipedBlock cipher(raw_cipher, cipher_len);
    // The plain key is no longer needed once the ciphertext exists, so it is wiped before the
    // token is called.
    plain.reset();

    // For a key DER of 600 bytes the record is 624, its ciphertext 632 and the value 640.
    const uint32_t value_len = kTcTestCASaltLen + cipher_len;
    WipedBlock value(static_cast<uint8_t *>(TNDCERT_MALLOC(value_len)), value_len);
    if (!value.get()) return no_memory(__LINE__);
    std::memcpy(value.get(), salt, sizeof salt);
    if (cipher_len) std::memcpy(value.get() + kTcTestCASaltLen, cipher.get(), cipher_len);

    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    if (object != CK_INVALID_HANDLE) {
        // Only the value is replaced. Label, application and the private flag stay as they were,
        // so a public copy remains public when its serial is updated.
        CK_ATTRIBUTE templ = {CKA_VALUE, value.get(), value_len};
        const CK_RV rv = functions->C_SetAttributeValue(session, object, &templ, 1);
        if (rv != CKR_OK) {
            *err = TC_E_PKCS11_WRITE;
            tndcert_log_pkcs11("C_SETATTRIBUTEVALUE", kUnit, __LINE__, rv);
            return finish(0);
        }
        return finish(1);
    }

    // Private, so that the copy is kept in the token's PIN-encrypted file.
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    // The class, label and application here are what tc_findTestCAPrivKey searches for; a change
    // to one side alone would make new copies impossible to find.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &data_class, sizeof data_class},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char *>(label), std::strlen(label)},
        {CKA_APPLICATION, const_cast<char *>(kTcTestCAApplication), sizeof kTcTestCAApplication},
        {CKA_VALUE, value.get(), value_len},
    };
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    const CK_RV rv = functions->C_CreateObject(session, templ, sizeof templ / sizeof templ[0], &created);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_INTERNAL;
        tndcert_log_pkcs11("C_CREATEOBJECT", kUnit, __LINE__, rv);
        return finish(0);
    }
    if (made) *made = created;
    return finish(1);
}

int tc__verifyTestCAPrivKey(const char *label, const uint8_t *password, uint32_t password_len,
                            CK_OBJECT_HANDLE *object, uint8_t **key_der, uint32_t *key_der_len, uint32_t *serial,
                            int32_t *err) {
    // Outputs are cleared before the first step that can fail and filled only after the digest has
    // matched, so a failure never leaves a stale handle or serial behind.
    if (object) *object = CK_INVALID_HANDLE;
    if (key_der) *key_der = nullptr;
    if (key_der_len) *key_der_len = 0;
    if (serial) *serial = 0;

    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    if (!tc_findTestCAPrivKey(label, &found, err)) return 0;

    unsigned char *raw_value = nullptr;
    CK_ULONG value_len = 0;
    CK_RV rv = CKR_OK;
    // A block exists to be owned only in the OK case; the other three return before value takes it
    // over.
    switch (tc_readAttribute(tc_sessionHandle(), found, CKA_VALUE, 0, &raw_value, &value_len, &rv)) {
    case TC_ATTR_OK: break;
    case TC_ATTR_LENGTH_FAILED:
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("KS_GETATTR", kUnit, __LINE__, rv);
        return 0;
    case TC_ATTR_NO_MEMORY:
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_VerifyTestCAPrivKey:memory alloc failed", kUnit, __LINE__, 0);
        return 0;
    case TC_ATTR_VALUE_FAILED:
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("InitSession", kUnit, __LINE__, rv);
        return 0;
    }
    WipedBlock value(raw_value, value_len);

    ByteReader stored(value.get(), value.length());
    uint8_t salt[kTcTestCASaltLen];
    // Takes the salt off the front; what remains is the ciphertext, whose length must fit the
    // 32-bit parameter of tc_decrypt.
    if (!stored.copy_bytes(salt, sizeof salt) || stored.remaining() > UINT32_MAX) return damaged_copy(__LINE__, err);
    uint8_t *raw_plain = nullptr;
    uint32_t plain_len = 0;
    if (!tc_decrypt(salt, stored.data(), static_cast<uint32_t>(stored.remaining()), password, password_len,
                    &raw_plain, &plain_len, err))
        return 0;
    WipedBlock plain(raw_plain, plain_len);
    // The reader named stored points into this block and must not be used after this.
    value.reset();

    ByteReader record(plain.get(), plain.length());
    uint8_t stored_digest[kTcTestCADigestLen];
    uint32_t counter = 0;
    // The header needs 20 + 4 = 24 bytes; a record of 23 is refused here.
    if (!record.copy_bytes(stored_digest, sizeof stored_digest) || !record.read_be32(4, &counter))
        return damaged_copy(__LINE__, err);
    // The reader now stands behind the header, so this copy of it covers just the key DER.
    const ByteReader key = record;

    uint8_t digest[kTcTestCADigestLen];
    unsigned int digest_len = 0;
    // An empty key skips the digest and leaves digest unset; the test for empty comes first in the
    // condition below, so those bytes are never compared.
    const int status = key.empty() ? 0
                                   : ts_computeSHA1Digest(key.data(), static_cast<unsigned int>(key.remaining()),
                                                          digest, sizeof digest, &digest_len);
    if (status != 0) return toolkit_failure("ts_computeSHA1Digest", __LINE__, status, err);
    // CRYPTO_memcmp takes the same time wherever the digests differ. This also catches a wrong
    // password whose padding passed by chance.
    if (key.empty() || digest_len != sizeof digest || CRYPTO_memcmp(digest, stored_digest, sizeof digest) != 0)
        return damaged_copy(__LINE__, err);

    // A caller that only wants the password checked, or the handle and serial, leaves these null
    // and no further copy of the key is made.
    if (key_der && key_der_len) {
        // The key needs a block of its own because plain, which holds it now, is wiped on return.
        WipedBlock copy(static_cast<uint8_t *>(TNDCERT_MALLOC(key.remaining())), key.remaining());
        if (!copy.get()) {
            *err = TC_E_MEMORY;
            tndcert_log_message("tc_VerifyTestCAPrivKey:memory alloc failed", kUnit, __LINE__, 0);
            return 0;
        }
        std::memcpy(copy.get(), key.data(), key.remaining());
        *key_der_len = static_cast<uint32_t>(key.remaining());
        *key_der = copy.release();
    }
    // Set after the last allocation, so running out of memory above hands out neither handle nor
    // serial.
    if (object) *object = found;
    if (serial) *serial = counter;
    return 1;
}
