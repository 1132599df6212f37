// The PEM-style text container: lines that are blocks ("-----BEGIN
// <type>-----", base64 lines, an END line, RFC 7468 framing) of a known
// type, attribute lines ("<name>: <value>") of a known name, or neither.
// Readers turn text into a list of PEMItem records; writers turn a list
// back into text.  Results are 0 or a codec code of asn.h.
#ifndef PKI_PEM_H
#define PKI_PEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "asn.h"

// Item kinds.
enum : uint32_t { PEM_KIND_SEPARATOR = 1, PEM_KIND_BLOCK = 2, PEM_KIND_ATTRIBUTE = 3 };

// Block codes; 0 is a block type not in the table.
enum : uint32_t {
    PEM_BLOCK_UNKNOWN = 0,
    PEM_BLOCK_ENCRYPTED_PRIVATE_KEY = 1,
    PEM_BLOCK_PUBLIC_KEY = 2,
    PEM_BLOCK_CERTIFICATE = 3,
    PEM_BLOCK_CERTIFICATE_REQUEST = 4
};

// Attribute code of a name not in the table.
constexpr uint32_t PEM_ATTRIBUTE_UNKNOWN = 0xFFFFFFFF;

// Limits that keep a reader's work bounded.
constexpr size_t kPemLineArea = 1022;        // line area: at most 1021 characters a piece
constexpr size_t kPemMaxBodyChars = 20480;   // base64 characters of one block
constexpr size_t kPemMaxNameChars = 79;      // block type and attribute names

// One element of an item list.
struct PEMItem {
    PEMItem *next;
    uint32_t kind;    // PEM_KIND_*
    uint32_t code;    // block or attribute code
    ASNBuffer value;  // owned: a block's decoded bytes or an attribute's value text; empty for a separator
};

// Text for the memory reader.  The caller sets offset to 0; the readers
// advance it past what they consumed.
struct PEMCursor {
    uint32_t offset;
    uint32_t length;
    const uint8_t *data;
};

// Rows of the name tables; each table ends with a row of the terminating
// code (0 for blocks, PEM_ATTRIBUTE_UNKNOWN for attributes) and a null name.
// A code's first row gives the name the writer uses.
struct PEMBlockType {
    uint32_t code;
    const char *name;
};
struct PEMAttributeType {
    uint32_t code;
    const char *name;
    uint32_t oid;  // id in the OID table, 0 for none
};
extern const PEMBlockType PEMBlockTypes[];
extern const PEMAttributeType PEMAttributeTypes[];

// Reads the text at the cursor and appends its items to *list (which may be
// empty).  A text ends at its end or at NUL bytes that run to its end; a NUL
// byte followed by anything else is malformed.  0 at the end of the text;
// 3000 for a null argument; 3004; 3008 for malformed text.  Items read
// before a failure stay in the list; the caller frees it with PEMFreeItems.
[[nodiscard]] int PEMParseBuffer(PEMCursor *cursor, PEMItem **list);

// The same over a stdio stream.  Names not in the tables are reported on
// standard error and kept (code PEM_ATTRIBUTE_UNKNOWN or 0).
[[nodiscard]] int PEMParseFile(FILE *stream, PEMItem **list);

// Copies the next line, its line feed included, as at most size - 1
// characters and a terminating NUL, and advances the cursor.  Returns line,
// or null at the end of the text, for a null argument or a size below 1.
char *PEMReadLine(char *line, int size, PEMCursor *cursor);

// Fills item as an attribute (kind 3, owned copy of the value) from one line
// without its line feed.  0; 3008 when the line is no attribute line; 3000;
// 3004.
[[nodiscard]] int PEMParseAttribute(const char *line, PEMItem *item);

// Fills item as a block without value (kind 2) from a BEGIN line.  0; 3008
// when the line is no BEGIN line; 3000.
[[nodiscard]] int PEMParseBlockHeader(const char *line, PEMItem *item);

// Reads the base64 lines of a block up to its END line and sets item->value
// to the decoded bytes (owned).  0; 3000; 3004; 3008 for a missing END
// line, a line or character that is no base64, an overlong body or bad
// base64.
[[nodiscard]] int PEMReadBlockBody(PEMCursor *cursor, PEMItem *item);
[[nodiscard]] int PEMReadBlockBodyFile(FILE *stream, PEMItem *item);

// The first item of the kind and code, or null.
PEMItem *PEMFindItem(PEMItem *list, uint32_t kind, uint32_t code);

// Frees every item of the list and its owned value; 0.
int PEMFreeItems(PEMItem *list);

// Appends an item with an owned copy of value (empty for null).  When
// *cursor is the list's last item it serves as the tail, else the list is
// walked; *cursor is then set to the new item.  cursor may be null.  0;
// 3000; 3004.
[[nodiscard]] int PEMInsertItem(PEMItem **list, uint32_t kind, uint32_t code, const ASNBuffer *value,
                                PEMItem **cursor);

// Writers.  0; 3000 for a null argument; 3005 for a kind or code without a
// name; 3013 when a write fails; a code of EncodeBase64Buffer.
[[nodiscard]] int PEMWriteFile(const PEMItem *list, FILE *stream);  // stops at the first failure
[[nodiscard]] int PEMWriteItem(const PEMItem *item, FILE *stream);
[[nodiscard]] int PEMWriteBlankLine(FILE *stream);
[[nodiscard]] int PEMWriteBlock(const PEMItem *item, FILE *stream);
[[nodiscard]] int PEMWriteAttribute(const PEMItem *item, FILE *stream);

// Compare after upper-casing each ASCII letter (the second at most count
// characters); 0 when equal, else negative or positive as strcmp.
int PEMStrCaseCmp(const char *a, const char *b);
int PEMStrNCaseCmp(const char *a, const char *b, size_t count);

#endif  // PKI_PEM_H
