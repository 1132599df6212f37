// The DER bytes of the nine root certificates a new token is given, with the
// label and the trust byte each one is installed with.
#ifndef TNDPKCS11_ANCHORS_DATA_H
#define TNDPKCS11_ANCHORS_DATA_H

#include <cstddef>
#include <cstdint>

// One built-in anchor.  `label` is the CKA_LABEL text (stored without its
// terminating zero); `der` and `length` are the certificate as published;
// `trusted` is the anchor's byte in the trust list.
struct TNDCKIAnchorData {
    const char* label;
    const uint8_t* der;
    size_t length;
    bool trusted;
};

constexpr size_t TNDCKI_BUILTIN_ANCHOR_COUNT = 9;

// The anchors in installation order, which is also the order of the
// trust-list entries.  Constant data, valid for the life of the process.
extern const TNDCKIAnchorData TNDCKIBuiltinAnchors[TNDCKI_BUILTIN_ANCHOR_COUNT];

#endif // TNDPKCS11_ANCHORS_DATA_H
