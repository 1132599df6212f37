// Readers of an Extension's parts shared by the certificate record's
// accessors and the policies on it, so that both read an extension alike.
// Not for use outside pki/.
#ifndef PKI_X509_INTERNAL_H
#define PKI_X509_INTERNAL_H

#include "asn.h"
#include "x509.h"

namespace x509_internal {

// The value node of an Extension {extnID, [critical], extnValue}; null when
// the Extension has another number of children.
ASNNode *value_node(const ASNNode *extension);

// Whether an Extension's critical flag is present and its first contents
// octet is not zero, whatever its type or length: the accessors' critical
// field.  An empty flag, or one of more octets whose first is zero, reads as
// not critical here.
bool critical_flag(const ASNNode *extension);

// Whether contents are those of a BIT STRING (X.690 8.6.2): the count of
// unused bits, at most 7, then the octets, and no unused bits without them.
bool bit_string_contents(const ASNBuffer &contents);

// The SEQUENCE OF Extension of the record, or null without extensions.
const ASNNode *extension_list(const X509CertificateData *record);

}  // namespace x509_internal

#endif  // PKI_X509_INTERNAL_H
