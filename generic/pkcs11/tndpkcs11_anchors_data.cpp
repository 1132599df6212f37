// The built-in trust anchors.  The certificate bytes come from
// data/builtin-roots/NN.pem through scripts/embed_anchors.py (see the top of
// tndpkcs11_anchors_data.inc for the command); labels and trust bytes are
// kept here.
#include "tndpkcs11_anchors_data.h"

namespace {
#include "tndpkcs11_anchors_data.inc"
} // namespace

// Addresses and sizes only, so the table is constant-initialised and safe to
// read from any other static initialiser.
const TNDCKIAnchorData TNDCKIBuiltinAnchors[TNDCKI_BUILTIN_ANCHOR_COUNT] = {
    {"VeriSign Class 1 Primary CA", kAnchorDer01, sizeof kAnchorDer01, false},
    {"VeriSign Class 2 Primary CA", kAnchorDer02, sizeof kAnchorDer02, true},
    {"VeriSign Class 3 Primary CA", kAnchorDer03, sizeof kAnchorDer03, true},
    {"RSA/VeriSign Secure Server CA", kAnchorDer04, sizeof kAnchorDer04, true},
    {"Thawte Personal Basic CA", kAnchorDer05, sizeof kAnchorDer05, false},
    {"Thawte Personal Freemail CA", kAnchorDer06, sizeof kAnchorDer06, false},
    {"Thawte Personal Premium CA", kAnchorDer07, sizeof kAnchorDer07, true},
    {"Thawte Server CA", kAnchorDer08, sizeof kAnchorDer08, true},
    // The label keeps this wording although the certificate's common name
    // reads "Thawte Premium Server CA".
    {"Thawte Server Premium CA", kAnchorDer09, sizeof kAnchorDer09, true},
};
