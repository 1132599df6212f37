// The certificate store's error codes and their texts.
#ifndef TCERRORS_H
#define TCERRORS_H

#include <stdint.h>

// The codes of tc_errorTable, in its order: what each one says went wrong.
enum tc_errorCode : int32_t {
    // The Entrust operations also write this on success, clearing a code that an earlier step left
    // in the slot.
    TC_OK = 0,
    TC_E_TOKEN_REF = 1,
    TC_E_MODULE_NAME = 3,
    TC_E_TOKEN_NAME = 4,
    TC_E_IN_USE = 5,
    TC_E_MEMORY = 6,
    TC_E_CERT_FORMAT = 21,
    TC_E_USER_TYPE = 22,
    TC_E_KEY_STRENGTH = 23,
    TC_E_LABEL = 24,
    TC_E_INPUT_BUFFER = 25,
    TC_E_USER_LOGIN_REQUIRED = 26,
    TC_E_SO_LOGIN_REQUIRED = 27,
    TC_E_INSTALL_CERT = 28,
    TC_E_DECODE_CERT = 29,
    TC_E_INSTALL_USER_CERT = 30,
    TC_E_INSTALL_CA_CERT = 31,
    TC_E_NO_MATCHING_KEY = 32,
    // tc_verifyEntrustCert gives this for a chain that fails the local checks, whichever check it
    // was; the status text tells which.
    TC_E_VERIFY_CERT = 33,
    TC_E_PARSE_CERT = 34,
    TC_E_ALREADY_PRESENT = 35,
    TC_E_NOT_CA_LABEL = 36,
    TC_E_NO_OBJECT_FOR_LABEL = 37,
    TC_E_REQUEST_INFO = 38,
    TC_E_LABEL_NOT_UNIQUE = 39,
    TC_E_TEST_CA_PRESENT = 40,
    TC_E_TEST_CA_ABSENT = 41,
    TC_E_PARSE_TEST_CA = 42,
    TC_E_BAD_DIGEST = 43,
    TC_E_READ_ONLY = 44,
    TC_E_ATTRIBUTE_CHARS = 45,
    TC_E_IMPORT_KEY_STRENGTH = 46,
    TC_E_PBE_UNSUPPORTED = 47,
    TC_E_NO_PRIVATE_KEY_BER = 48,
    TC_E_DUPLICATE_OBJECT = 49,
    TC_E_PKCS12_PASSWORD = 50,
    TC_E_PKCS12_VERSION = 51,
    // Reported on each Entrust call once the single load attempt has failed.
    TC_E_ENTRUST_UNAVAILABLE = 52,
    TC_E_PKCS11_INIT = 100,
    TC_E_PKCS11_SLOT = 101,
    TC_E_PKCS11_NO_TOKEN = 102,
    TC_E_PKCS11_SESSION = 103,
    TC_E_PKCS11_LOGIN = 111,
    TC_E_PKCS11_LOGOUT = 112,
    TC_E_PKCS11_SEARCH = 114,
    TC_E_PKCS11_READ = 115,
    TC_E_PKCS11_KEYGEN = 116,
    TC_E_PKCS11_WRITE = 119,
    TC_E_PKCS11_CREATE_KEY = 120,
    TC_E_KEY_NOT_EXPORTABLE = 121,
    TC_E_PIN_LENGTH = 122,
    TC_E_PKCS11_INTERNAL = 199,
    TC_E_BASE64_ENCODE = 201,
    TC_E_BASE64_DECODE = 202,
    TC_E_ASN_ALLOC = 203,
    TC_E_ASN_COPY = 204,
    TC_E_ASN_ENCODE = 205,
    TC_E_ASN_DECODE = 206,
    TC_E_SIGN_ALGORITHM = 207,
    TC_E_PARSE_REQUEST = 208,
    TC_E_BAD_REQUEST = 209,
    TC_E_SIGN_CERT = 210,
    TC_E_ASN_INTERNAL = 211,
    TC_E_DIGEST_ALGORITHM = 212,
    TC_E_TOOLKIT = 399,
    TC_E_ENCODE_REQUEST = 499,
    TC_E_NOT_IMPLEMENTED = 998,
    TC_E_INTERNAL = 999,
    // From here the declarations leave numeric order: 501 follows 999, and 53 follows 504. As they
    // mirror the table, a search must not assume ascending codes.
    TC_E_RLX_PROFILES = 501,
    TC_E_RLX_PROFILE_NAME = 502,
    TC_E_RLX_INIT = 503,
    TC_E_ENTRUST_QUERY = 504,
    TC_E_PKCS12_ITERATIONS = 53,
    // Marks the table's last row, so a new code belongs before it.
    TC_E_INVALID_CODE = 1000,
};

// The table is declared without a size, so a loop over it has to stop at the row with code 1000.
struct tc_errorEntry {
    // A plain integer of the enum's underlying type, so it compares directly with an error slot,
    // which can also carry values that have no enumerator, such as a bridge's own code.
    int32_t code;
    const char *text;
};

// 74 rows; the row with code 1000 ends the table.
extern const tc_errorEntry tc_errorTable[];

// The text of code; "Invalid error code" for a code the table lacks.
const char *tc_getErrMsg(int32_t code);

#endif  // TCERRORS_H
