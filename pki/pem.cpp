// Reading the PEM-style text container from memory or a stdio stream, the
// name tables and the item list.  Text is read line by line into fixed
// areas; every byte of a memory text is read through a bounded reader.
#include "pem.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base64.h"
#include "bytes.h"

// Turns PEM-style text into a linked list of PEMItem records and offers helpers to search, extend
// and free such a list. The parse loop takes one line at a time and tries it as an attribute, then
// as a BEGIN line, and otherwise as a separator; a BEGIN line hands control to the body reader,
// which collects lines up to the END line and decodes them. Memory and stream input share this
// code through the LineSource interface, so they differ only in how a line is fetched, how large a
// body may grow and whether unknown names are reported. Names are matched against the two tables
// without regard to ASCII case, and the null name in a table's last row stops the scan. An item
// belongs to a local owner until it is linked, and to the list from then on.
const PEMBlockType PEMBlockTypes[] = {
    {PEM_BLOCK_ENCRYPTED_PRIVATE_KEY, "ENCRYPTED PRIVATE KEY"},
    {PEM_BLOCK_PUBLIC_KEY, "PUBLIC KEY"},
    {PEM_BLOCK_CERTIFICATE, "CERTIFICATE"},
    {PEM_BLOCK_CERTIFICATE, "X.509 CERTIFICATE"},
    {PEM_BLOCK_CERTIFICATE_REQUEST, "NEW CERTIFICATE REQUEST"},
    {PEM_BLOCK_UNKNOWN, nullptr},
};

// OID ids follow the attribute codes: code + 12 up to 46, code + 13 for 47
// to 56, none for the server's own names from 57 on.
const PEMAttributeType PEMAttributeTypes[] = {
    {0, "EmailAddress", 12},
    {1, "UnstructuredName", 13},
    {2, "ContentType", 14},
    {3, "MessageDigest", 15},
    {4, "SigningTime", 16},
    {5, "CounterSignature", 17},
    {6, "ChallengePassword", 18},
    {7, "UnstructuredAddress", 19},
    {8, "ExtendedCertificateAttributes", 20},
    {9, "Common-name", 21},
    {9, "CommonName", 21},
    {10, "SurName", 22},
    {11, "SerialNumber", 23},
    {12, "Country", 24},
    {12, "CountryName", 24},
    {13, "Locality", 25},
    {13, "LocalityName", 25},
    {13, "City", 25},
    {14, "State", 26},
    {14, "StateProvinceName", 26},
    {14, "Province", 26},
    {15, "StreetAddress", 27},
    {16, "Organization", 28},
    {16, "OrganizationName", 28},
    {17, "Organization Unit", 29},
    {17, "OrganizationalUnitName", 29},
    {17, "OrganizationalUnit", 29},
    {18, "Title", 30},
    {19, "Description", 31},
    {20, "BusinessCategory", 32},
    {21, "PostalAddress", 33},
    {22, "PostalCode", 34},
    {23, "PostOfficeBox", 35},
    {23, "POBox", 35},
    {24, "PhysicalDeliveryOffice", 36},
    {24, "PhysicalDeliveryOfficeName", 36},
    {25, "Phone", 37},
    {25, "TelephoneNumber", 37},
    {26, "TelexNumber", 38},
    {27, "TelexTerminalIdentifier", 39},
    {28, "FacsimileTelephoneNumber", 40},
    {29, "X_121Address", 41},
    {30, "InternationalISDNNumber", 42},
    {31, "RegisteredAddress", 43},
    {32, "DestinationIndicator", 44},
    {33, "PreferredDeliveryMethod", 45},
    {34, "PresentationAddress", 46},
    {35, "SupportedApplicationContext", 47},
    {36, "Member", 48},
    {37, "Owner", 49},
    {38, "RoleOccupant", 50},
    {39, "KeyUsage", 51},
    {40, "BasicConstraints", 52},
    {41, "AuthorityKeyId", 53},
    {42, "SubjectKeyId", 54},
    {43, "SubjectAlternateName", 55},
    {44, "IssuerAlternateName", 56},
    {45, "CrlDistributionPoints", 57},
    {46, "ExtendedKeyUsage", 58},
    {47, "NetscapeCertType", 60},
    {48, "NetscapeBaseUrl", 61},
    {49, "NetscapeRevocationUrl", 62},
    {50, "NetscapeCaRevocationUrl", 63},
    {51, "NetscapeCertRenewalUrl", 64},
    {52, "NetscapeCaPolicyUrl", 65},
    {53, "NetscapeSslServerName", 66},
    {54, "NetscapeComment", 67},
    {55, "NetscapeSgcKeyUsage", 68},
    {56, "MicrosoftSgckeyUsage", 69},
    {57, "Webmaster", 0},
    {58, "Server", 0},
    {59, "StartValidity", 0},
    {60, "EndValidity", 0},
    {PEM_ATTRIBUTE_UNKNOWN, nullptr, 0},
};

namespace {

// Items are allocated with calloc, so they go back through free, and the owned value has to be
// released before the record that holds it.
struct ItemDeleter {
    void operator()(PEMItem *item) const {
        ASNFreeBuffer(&item->value);
        std::free(item);
    }
};
using ItemPtr = std::unique_ptr<PEMItem, ItemDeleter>;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Works on ASCII only and so does not depend on the locale, unlike toupper.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_letter_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_base64_char(char c) { return is_letter_or_digit(c) || c == '+' || c == '/' || c == '='; }
// The white space the base64 decoder skips; any other would end or break decoding.
bool is_body_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The space is allowed because table names such as "Organization Unit" contain one; the colon is
// not, which is what ends a name.
bool is_name_char(char c) { return is_letter_or_digit(c) || c == '-' || c == '_' || c == ' '; }

// Several names may share a code: "X.509 Certificate" and "CERTIFICATE" both give 3. A name
// without a row, such as "RSA PRIVATE KEY", gives 0.
uint32_t block_code(const char *name) {
    for (const PEMBlockType *row = PEMBlockTypes; row->name; ++row) {
        if (PEMStrCaseCmp(name, row->name) == 0) return row->code;
    }
    return PEM_BLOCK_UNKNOWN;
}

uint32_t attribute_code(const char *name) {
    for (const PEMAttributeType *row = PEMAttributeTypes; row->name; ++row) {
        if (PEMStrCaseCmp(name, row->name) == 0) return row->code;
    }
    return PEM_ATTRIBUTE_UNKNOWN;
}

// The end of the text and malformed text are kept apart because parse treats the first as success,
// while read_body fails on both.
enum class Line { kGot, kEnd, kMalformed };

// Where lines come from.  A NUL byte ends the text when only NUL bytes
// follow it; otherwise the text is malformed (a C-text reader would drop
// the rest of that line unseen).
class LineSource {
public:
    virtual ~LineSource() = default;
    // Next piece of a line, at most size - 1 characters with a terminating
    // NUL; *length counts the characters.
    virtual Line read(char *area, size_t size, size_t *length) = 0;
    // Most body characters the rest of the source can hold.
    virtual size_t body_room() const = 0;
    // Whether names missing from the tables are reported on standard error.
    virtual bool reports() const = 0;
};

class CursorSource : public LineSource {
public:
    explicit CursorSource(PEMCursor *cursor) : cursor_(cursor) {}

    // PEMReadLine copies NUL bytes like any other, so a NUL shows up as a string shorter than the
    // distance the cursor moved. For "AB" followed by two NULs the cursor moves 4 but strlen gives
    // 2; the remaining bytes are all zero, so "AB" is returned as the last piece and the next call
    // reports the end.
    Line read(char *area, size_t size, size_t *length) override {
        const uint32_t before = cursor_->offset;
        if (!PEMReadLine(area, static_cast<int>(size), cursor_)) return Line::kEnd;
        const size_t n = std::strlen(area);
        if (n < cursor_->offset - before) {
            ByteReader rest(cursor_->data, cursor_->length);
            // Scanning restarts at the first NUL, not at the cursor, because the piece itself may
            // hold further bytes after it.
            if (!rest.skip(before + n)) return Line::kMalformed;
            for (uint8_t c = 0; rest.read_u8(&c);) {
                if (c != 0) return Line::kMalformed;
            }
            cursor_->offset = cursor_->length;
            // With nothing before the NUL this is the end of the text; returning an empty piece
            // would make it look like a blank line.
            if (n == 0) return Line::kEnd;
        }
        *length = n;
        return Line::kGot;
    }
    size_t body_room() const override {
        // An offset beyond the length counts as no room, since the unsigned subtraction would
        // otherwise wrap to a huge value.
        const size_t left = cursor_->offset < cursor_->length ? cursor_->length - cursor_->offset : 0;
        return left < kPemMaxBodyChars ? left : kPemMaxBodyChars;
    }
    bool reports() const override { return false; }

private:
    PEMCursor *cursor_;
};

class StreamSource : public LineSource {
public:
    explicit StreamSource(FILE *stream) : stream_(stream) {}

    Line read(char *area, size_t size, size_t *length) override {
        size_t n = 0;
        // One byte stays free for the terminating NUL.
        while (n + 1 < size) {
            const int c = std::getc(stream_);
            // Characters already collected are still returned as a last line without a line feed;
            // the next call then reports the end.
            if (c == EOF) break;
            if (c == 0) {
                // Reads the stream to its end, because a single nonzero byte after the NUL makes
                // the text malformed.
                for (int rest = std::getc(stream_); rest != EOF; rest = std::getc(stream_)) {
                    if (rest != 0) return Line::kMalformed;
                }
                break;
            }
            area[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        if (n == 0) return Line::kEnd;
        area[n] = '\0';
        *length = n;
        return Line::kGot;
    }
    // The remaining length of a stream is not known in advance, so the fixed limit is used.
    size_t body_room() const override { return kPemMaxBodyChars; }
    bool reports() const override { return true; }

private:
    FILE *stream_;
};

// Next line piece without its line feed.
Line read_line(LineSource &source, char *area, size_t size, size_t *length) {
    // A line longer than the area arrives in pieces, and only the last one carries the line feed.
    // A base64 line of 1500 characters comes as 1021 and then 479, which read_body joins again.
    const Line got = source.read(area, size, length);
    if (got == Line::kGot && *length > 0 && area[*length - 1] == '\n') area[--*length] = '\0';
    return got;
}

int read_body(LineSource &source, PEMItem *item) {
    const size_t room = source.body_room();
    // malloc(0) may return null, which would be mistaken for a lack of memory.
    std::unique_ptr<char, FreeDeleter> work(static_cast<char *>(std::malloc(room ? room : 1)));
    if (!work) return ASN_E_MEMORY;
    size_t collected = 0;
    char line[kPemLineArea];
    for (;;) {
        size_t length = 0;
        const Line got = read_line(source, line, sizeof line, &length);
        if (got != Line::kGot) return ASN_E_MALFORMED;  // no END line, or a NUL inside
        // Must come before the checks of line[0], where the NUL of an empty line would be refused
        // as a character that is not base64.
        if (length == 0) continue;
        // '-' is outside the accepted base64 characters, so the first character alone is enough to
        // end the body.
        if (line[0] == '-') break;
        if (!is_base64_char(line[0])) return ASN_E_MALFORMED;
        // collected never exceeds room, so the subtraction cannot wrap. With room 20480 and 20000
        // collected, a line of 480 characters still fits and one of 481 is refused.
        if (length > room - collected) return ASN_E_MALFORMED;
        std::memcpy(work.get() + collected, line, length);
        collected += length;
    }
    const char *text = work.get();
    for (size_t i = 0; i < collected; ++i) {
        if (!is_base64_char(text[i]) && !is_body_space(text[i])) return ASN_E_MALFORMED;
    }

    ASNBuffer value{};
    // Four characters carry at most three bytes, so 64 characters need 48; padding and white space
    // only make the result shorter. The body limit keeps the product far below 32 bits.
    if (int rc = ASNAllocBuffer(&value, static_cast<uint32_t>(collected * 3 / 4))) return rc;
    // Holds the size of the output area going in and is taken as the number of decoded bytes
    // afterwards.
    uint32_t written = value.length;
    const int rc = DecodeBase64Text(reinterpret_cast<const uint8_t *>(text), value.data,
                                    static_cast<uint32_t>(collected), &written);
    if (rc != ASN_OK) {
        ASNFreeBuffer(&value);
        return rc;
    }
    value.length = written;
    // The old value is released only once the new one is complete, so a failed read leaves the
    // item as it was.
    ASNFreeBuffer(&item->value);
    item->value = value;
    return ASN_OK;
}

// Appends behind whatever the list already holds and remembers the kind of the last item, so runs
// of blank or unrecognised lines collapse. An attribute, two blank lines and a block give
// attribute, separator, block; the second blank line is dropped, as is one at the start of an
// empty list.
int parse(LineSource &source, PEMItem **list) {
    PEMItem *tail = *list;
    while (tail && tail->next) tail = tail->next;
    uint32_t previous = tail ? tail->kind : 0;

    char line[kPemLineArea];
    for (;;) {
        size_t length = 0;
        const Line got = read_line(source, line, sizeof line, &length);
        if (got == Line::kEnd) return ASN_OK;
        if (got == Line::kMalformed) return ASN_E_MALFORMED;

        // Zeroed memory gives the item an empty value, so the deleter can run on it at any exit,
        // including the continue below.
        ItemPtr item(static_cast<PEMItem *>(std::calloc(1, sizeof(PEMItem))));
        if (!item) return ASN_E_MEMORY;
        // Trying the attribute form first does not swallow BEGIN lines: their dashes, letters and
        // spaces can pass as a name, but no colon follows.
        int rc = PEMParseAttribute(line, item.get());
        if (rc == ASN_OK && item->code == PEM_ATTRIBUTE_UNKNOWN && source.reports()) {
            std::fprintf(stderr, "Attribute not understood: \"%s\", ignoring.\n", line);
        } else if (rc == ASN_E_MALFORMED) {
            rc = PEMParseBlockHeader(line, item.get());
            if (rc == ASN_OK) {
                if (item->code == PEM_BLOCK_UNKNOWN && source.reports()) {
                    std::fprintf(stderr, "Block not understood: \"%s\", ignoring.\n", line);
                }
                // The body is read for an unknown block type too; otherwise its base64 lines would
                // be parsed as lines of their own.
                rc = read_body(source, item.get());
            } else if (rc == ASN_E_MALFORMED) {
                // Neither: one separator closes a run after an attribute or block.
                if (previous != PEM_KIND_BLOCK && previous != PEM_KIND_ATTRIBUTE) continue;
                item->kind = PEM_KIND_SEPARATOR;
                rc = ASN_OK;
            }
        }
        if (rc != ASN_OK) return rc;

        previous = item->kind;
        // Ownership passes to the list only here, after the last step that can fail.
        PEMItem *added = item.release();
        if (tail) tail->next = added;
        else *list = added;
        tail = added;
    }
}

// Null data with length 0 is accepted as an empty text.
bool bad_cursor(const PEMCursor *cursor) { return !cursor || (!cursor->data && cursor->length); }

}  // namespace

int PEMStrCaseCmp(const char *a, const char *b) { return PEMStrNCaseCmp(a, b, SIZE_MAX); }

// Compares as unsigned char so that bytes above 127 order as in strcmp. A shorter string differs
// at its NUL, so neither string is read past its end: "City" against "CITYHALL" compares NUL with
// 'H' and gives -1.
int PEMStrNCaseCmp(const char *a, const char *b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char ua = static_cast<unsigned char>(upper(a[i]));
        const unsigned char ub = static_cast<unsigned char>(upper(b[i]));
        if (ua != ub) return ua < ub ? -1 : 1;
        if (ua == '\0') return 0;
    }
    return 0;
}

char *PEMReadLine(char *line, int size, PEMCursor *cursor) {
    if (!line || size < 1 || bad_cursor(cursor)) return nullptr;
    ByteReader text(cursor->data, cursor->length);
    if (!text.skip(cursor->offset) || text.empty()) return nullptr;
    size_t n = 0;
    uint8_t c = 0;
    while (n + 1 < static_cast<size_t>(size) && text.read_u8(&c)) {
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    // Advances by the bytes copied, not by the string length; CursorSource relies on this to
    // notice NUL bytes.
    cursor->offset += static_cast<uint32_t>(n);
    return line;
}

// The item is written only after every check and the allocation have succeeded, so parse can offer
// the same item to PEMParseBlockHeader. For "City : Bonn" the colon is at 5, the name is cut to 4
// characters and gives code 13, and the value is the 4 bytes "Bonn" without a NUL.
int PEMParseAttribute(const char *line, PEMItem *item) {
    if (!line || !item) return ASN_E_ARGUMENT;
    const size_t length = std::strlen(line);
    // The shortest line accepted is a one-character name, the colon and one more character; in "a:
    // " that character is trimmed and the value is empty.
    if (length < 3) return ASN_E_MALFORMED;
    size_t colon = 0;
    while (colon < length && is_name_char(line[colon])) ++colon;
    // The scan stops at the first character that cannot be in a name, so later colons belong to
    // the value, as in "Phone: 1:2".
    if (colon == 0 || colon == length || line[colon] != ':') return ASN_E_MALFORMED;
    size_t name_len = colon;
    while (name_len > 0 && line[name_len - 1] == ' ') --name_len;
    if (name_len < 1 || name_len > kPemMaxNameChars) return ASN_E_MALFORMED;

    size_t start = colon + 1;
    while (start < length && (line[start] == ' ' || line[start] == '\t')) ++start;
    size_t end = length;
    while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    if (end - start > UINT32_MAX) return ASN_E_MALFORMED;

    ASNBuffer value{};
    if (int rc = ASNAllocBuffer(&value, static_cast<uint32_t>(end - start))) return rc;
    // memcpy needs valid pointers even for zero bytes, so an empty value skips it.
    if (end > start) std::memcpy(value.data, line + start, end - start);
    char name[kPemMaxNameChars + 1];
    std::memcpy(name, line, name_len);
    name[name_len] = '\0';

    item->kind = PEM_KIND_ATTRIBUTE;
    item->code = attribute_code(name);
    // The item takes over the buffer. Its former value is not freed here, so the item should come
    // in without one, as parse passes it.
    item->value = value;
    return ASN_OK;
}

int PEMParseBlockHeader(const char *line, PEMItem *item) {
    if (!line || !item) return ASN_E_ARGUMENT;
    // Two dashes, "BEGIN ", a one-character name and two closing dashes make 11.
    if (std::strlen(line) < 11) return ASN_E_MALFORMED;
    size_t dashes = 0;
    while (line[dashes] == '-') ++dashes;
    if (dashes < 2 || PEMStrNCaseCmp(line + dashes, "BEGIN ", 6) != 0) return ASN_E_MALFORMED;
    const char *name_start = line + dashes + 6;
    // The first double dash ends the name, so a single hyphen may be part of it. In "-----BEGIN
    // CERTIFICATE-----" the name starts at 11 and is 11 characters long, which gives code 3.
    const char *name_end = std::strstr(name_start, "--");
    if (!name_end) return ASN_E_MALFORMED;
    const size_t name_len = static_cast<size_t>(name_end - name_start);
    if (name_len < 1 || name_len > kPemMaxNameChars) return ASN_E_MALFORMED;
    char name[kPemMaxNameChars + 1];
    std::memcpy(name, name_start, name_len);
    name[name_len] = '\0';

    item->kind = PEM_KIND_BLOCK;
    item->code = block_code(name);
    // read_body later frees whatever the value holds, so it must be left in a valid empty state.
    ASNClearBuffer(&item->value);
    return ASN_OK;
}

// The cursor must stand just after the BEGIN line; on success it stands after the END line. The
// item's kind and code are not touched, and a former value is replaced.
int PEMReadBlockBody(PEMCursor *cursor, PEMItem *item) {
    if (bad_cursor(cursor) || !item) return ASN_E_ARGUMENT;
    CursorSource source(cursor);
    return read_body(source, item);
}

int PEMReadBlockBodyFile(FILE *stream, PEMItem *item) {
    if (!stream || !item) return ASN_E_ARGUMENT;
    StreamSource source(stream);
    return read_body(source, item);
}

int PEMParseBuffer(PEMCursor *cursor, PEMItem **list) {
    if (bad_cursor(cursor) || !list) return ASN_E_ARGUMENT;
    CursorSource source(cursor);
    return parse(source, list);
}

// Reads on to the end of the stream and leaves it open for the caller.
int PEMParseFile(FILE *stream, PEMItem **list) {
    if (!stream || !list) return ASN_E_ARGUMENT;
    StreamSource source(stream);
    return parse(source, list);
}

// The result still belongs to the list. To find further items of the same kind and code, call
// again with the result's next pointer.
PEMItem *PEMFindItem(PEMItem *list, uint32_t kind, uint32_t code) {
    for (PEMItem *item = list; item; item = item->next) {
        if (item->kind == kind && item->code == code) return item;
    }
    return nullptr;
}

int PEMFreeItems(PEMItem *list) {
    while (list) {
        // The link has to be read before the item that holds it is freed.
        PEMItem *next = list->next;
        ItemDeleter()(list);
        list = next;
    }
    return ASN_OK;
}

int PEMInsertItem(PEMItem **list, uint32_t kind, uint32_t code, const ASNBuffer *value, PEMItem **cursor) {
    if (!list) return ASN_E_ARGUMENT;
    ItemPtr item(static_cast<PEMItem *>(std::calloc(1, sizeof(PEMItem))));
    if (!item) return ASN_E_MEMORY;
    item->kind = kind;
    item->code = code;
    if (value) {
        // The copy is made before linking, so on failure the new item is freed and the list stays
        // unchanged.
        if (int rc = ASNCopyBuffer(value, &item->value)) return rc;
    }
    // Passing the same cursor to successive calls avoids walking the list each time. The cursor is
    // not looked at when the list is empty, and it must otherwise point into this list, as only
    // its null next pointer is checked.
    PEMItem *tail = (*list && cursor && *cursor && !(*cursor)->next) ? *cursor : nullptr;
    if (!tail) {
        tail = *list;
        while (tail && tail->next) tail = tail->next;
    }
    PEMItem *added = item.release();
    if (tail) tail->next = added;
    else *list = added;
    if (cursor) *cursor = added;
    return ASN_OK;
}
