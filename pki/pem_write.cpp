// Writing the PEM-style text container to a stdio stream: blocks in
// 64-character base64 lines, attribute lines under the first name of their
// code, and blank lines for separators.
#include <cstring>
#include <initializer_list>

#include "base64.h"
#include "pem.h"

namespace {

// Writes a linked list of PEM items to a stdio stream. PEMWriteFile walks the list and
// PEMWriteItem picks a writer by kind; blocks and attributes first turn their numeric code into a
// name through the two tables. Output goes through the put helpers, which turn a short write into
// ASN_E_FILE, and the first error ends the run. Text already written stays in the stream, and only
// PEMWriteFile flushes it.
const char *block_name(uint32_t code) {
    for (const PEMBlockType *row = PEMBlockTypes; row->name; ++row) {
        if (row->code == code) return row->name;
    }
    return nullptr;
}

// Like block_name, this returns the first row with a matching code, so when several names share a
// code the table order decides which one is written.
const char *attribute_name(uint32_t code) {
    for (const PEMAttributeType *row = PEMAttributeTypes; row->name; ++row) {
        if (row->code == code) return row->name;
    }
    return nullptr;
}

int put(FILE *stream, const void *bytes, size_t n) {
    // The zero test comes first so that an empty value, whose data may be null, does not reach
    // fwrite. With an element size of 1 the result of fwrite is a byte count, and anything below n
    // is a failure.
    return n == 0 || std::fwrite(bytes, 1, n, stream) == n ? ASN_OK : ASN_E_FILE;
}

int put(FILE *stream, const char *text) { return put(stream, text, std::strlen(text)); }

// Writes each text in turn, stopping at the first failure.
int put_all(FILE *stream, std::initializer_list<const char *> texts) {
    for (const char *text : texts) {
        if (int rc = put(stream, text)) return rc;
    }
    return ASN_OK;
}

// A null pointer is acceptable only together with length 0.
bool bad_value(const ASNBuffer &value) { return value.length && !value.data; }

}  // namespace

int PEMWriteBlankLine(FILE *stream) {
    if (!stream) return ASN_E_ARGUMENT;
    return put(stream, "\n");
}

int PEMWriteBlock(const PEMItem *item, FILE *stream) {
    if (!item || !stream || bad_value(item->value)) return ASN_E_ARGUMENT;
    const char *name = block_name(item->code);
    // The name is looked up before anything is encoded or written, so an unknown code leaves the
    // stream untouched.
    if (!name) return ASN_E_UNSUPPORTED;
    ASNBuffer text{};
    int rc = EncodeBase64Buffer(&item->value, &text);
    if (rc == ASN_OK) rc = put_all(stream, {"-----BEGIN ", name, "-----\n"});
    // No newline is added between this text and the END line, so the encoded text has to end its
    // own last line.
    if (rc == ASN_OK) rc = put(stream, text.data, text.length);
    if (rc == ASN_OK) rc = put_all(stream, {"-----END ", name, "-----\n"});
    // Reached on success and failure alike, because the steps above are chained on rc instead of
    // returning early.
    ASNFreeBuffer(&text);
    return rc;
}

int PEMWriteAttribute(const PEMItem *item, FILE *stream) {
    if (!item || !stream || bad_value(item->value)) return ASN_E_ARGUMENT;
    const char *name = attribute_name(item->code);
    if (!name) return ASN_E_UNSUPPORTED;
    if (int rc = put_all(stream, {name, ": "})) return rc;
    if (int rc = put(stream, item->value.data, item->value.length)) return rc;
    return put(stream, "\n");
}

int PEMWriteItem(const PEMItem *item, FILE *stream) {
    if (!item || !stream) return ASN_E_ARGUMENT;
    switch (item->kind) {
    case PEM_KIND_SEPARATOR:
        return PEMWriteBlankLine(stream);
    case PEM_KIND_BLOCK:
        return PEMWriteBlock(item, stream);
    case PEM_KIND_ATTRIBUTE:
        return PEMWriteAttribute(item, stream);
    default:
        return ASN_E_UNSUPPORTED;
    }
}

int PEMWriteFile(const PEMItem *list, FILE *stream) {
    if (!stream) return ASN_E_ARGUMENT;
    // A null list runs no iterations and counts as success once the flush succeeds.
    for (const PEMItem *item = list; item; item = item->next) {
        if (int rc = PEMWriteItem(item, stream)) return rc;
    }
    // Buffered bytes that cannot be written are a failed write too.
    return std::fflush(stream) == 0 ? ASN_OK : ASN_E_FILE;
}
