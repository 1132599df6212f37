// The token files: record layout, the object-stream codec, refusal of
// damaged files, and load/save cost.
#include "tndpkcs11_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kitcallbacks.h"
#include "shell.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_steps.h"
#include "token_fixture.h"
#include "token_test_support.h"

namespace {

using qeltest::Bytes;

// ---- building stream bytes by hand ----------------------------------------

void PutU32(Bytes *out, uint32_t v) {
  // Shifting from 24 down to 0 puts the high byte first whatever the host's byte order, so 0x110
  // is appended as 00 00 01 10. Each number in these files, lengths included, is built this way.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One attribute: length-prefixed unless `bare`.
Bytes Attr(uint32_t type, const Bytes &value, bool bare = false) {
  // A prefixed attribute is type, length, value: type 0x03 with "lbl" takes 4 + 4 + 3 = 11 bytes.
  // The bare form drops the length because the type alone fixes the size, so a date takes 4 + 8 =
  // 12 bytes.
  Bytes out;
  PutU32(&out, type);
  if (!bare) PutU32(&out, static_cast<uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Word(uint32_t v) {
  Bytes out;
  PutU32(&out, v);
  return out;
}

// An entry: L, reserved, class, attributes, marker.
Bytes Entry(uint32_t cls, const std::vector<Bytes> &attrs, uint32_t marker,
            uint32_t reserved = 0) {
  Bytes body;
  for (const Bytes &a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes out;
  // L counts the reserved word, the class and the attributes, but neither itself nor the marker.
  // An entry without attributes therefore has L = 8 and takes 16 bytes in all; the whole entry is
  // always L + 8 bytes.
  PutU32(&out, static_cast<uint32_t>(body.size() + 8));
  PutU32(&out, reserved);
  PutU32(&out, cls);
  out.insert(out.end(), body.begin(), body.end());
  PutU32(&out, marker);
  return out;
}

Bytes Join(const std::vector<Bytes> &parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reverses PutU32. There is no bounds check, so the caller must know that four bytes from `at` lie
// inside b; the tests assert the size first or walk a file they have just saved.
uint32_t ReadU32(const Bytes &b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// A field with a null pointer becomes an empty vector, so unset and zero-length fields compare
// equal here. A test that cares about the difference has to look at `data` itself.
Bytes Of(const TNDCKI_BYTES &b) { return b.data ? Bytes(b.data, b.data + b.len) : Bytes(); }

// Releases the old value before storing the new one, so a field can be set twice. The copy comes
// from TNDCKIMalloc because the record owns it from then on and the token's own cleanup has to
// release it.
void SetBytes(TNDCKI_BYTES *field, const Bytes &value) {
  TNDCKIReleaseBytes(field, false);
  field->data = static_cast<CK_BYTE *>(TNDCKIMalloc(value.size()));
  std::memcpy(field->data, value.data(), value.size());
  field->len = static_cast<uint32_t>(value.size());
}

char *Application(const char *text) {
  // The extra byte holds the terminating zero, which is part of what a data object writes to its
  // stream. The caller hands the copy over to a record and does not free it.
  char *copy = static_cast<char *>(TNDCKIMalloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

// A token record in a test, freed at the end.
struct ScopedToken {
  // The braces zero the whole record, so the counts, lists and blobs start out empty and the
  // destructor can run even if the test stops before filling anything.
  TNDCKIToken token{};
  CK_BBOOL loaded = CK_FALSE;
  // Handles are given out from this counter. It has to start at 1 because 0 is the invalid handle
  // in PKCS #11, and the tests below count on the first parsed object getting 1.
  ScopedToken() { token.nextObjectHandle = 1; }
  // A failed ASSERT returns from the test body at once; the destructor still runs then, so early
  // exits release the objects as well.
  ~ScopedToken() { TNDCKIFreeToken(&token, &loaded); }
  TNDCKIToken *operator->() { return &token; }
  TNDCKIToken *get() { return &token; }
};

class TokenFilesCodec : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, not before each test.
  static void SetUpTestSuite() { KitInstallCallbacks(); }
};

// ---- layout ----------------------------------------------------------------

TEST_F(TokenFilesCodec, EmptyTokenFilesHaveTheFixedLayout) {
  ScopedToken t;
  std::memcpy(t->tokenInfo.label, TNDCKIFirstUseLabel, TNDCKI_LABEL_LEN);
  // Only the key header gets a version here. The certificate file takes its version from
  // tokenInfo, which stays zero, so the two files are expected to differ in their first version
  // byte.
  t->keyHeader.version[0] = 1;
  std::memcpy(t->keyHeader.label, TNDCKIFirstUseLabel, TNDCKI_LABEL_LEN);

  std::vector<uint8_t> cert, key;
  ASSERT_EQ(TNDCKIBuildCertFile(t.get(), &cert), CKR_OK);
  // The first record is 2 version bytes and a 32-byte label, 34 in all. With its own length word
  // in front and the zero length of the empty object stream behind, the file has 38 bytes.
  ASSERT_EQ(cert.size(), 4u + 34 + 4);
  EXPECT_EQ(ReadU32(cert, 0), 34u);
  EXPECT_EQ(cert[4], 0);
  EXPECT_EQ(cert[5], 0);
  // The label starts after the length word and the version, at 4 + 2 = 6. It is filled with blanks
  // to 32 characters and has no terminating zero, so it has to be read by length.
  EXPECT_EQ(std::string(cert.begin() + 6, cert.begin() + 38),
            std::string("TANDOR") + std::string(26, ' '));
  EXPECT_EQ(ReadU32(cert, 38), 0u);

  ASSERT_EQ(TNDCKIBuildKeyFile(&t->keyHeader, &t->userBlob, &t->soBlob,
                               &t->encryptedPrivateStream, &key),
            CKR_OK);
  // The key header is 42 fixed bytes followed by the two blob lengths U and S, 50 bytes while both
  // blobs are empty. Two record length words bring the file to 58.
  ASSERT_EQ(key.size(), 4u + 50 + 4);
  EXPECT_EQ(ReadU32(key, 0), 50u);
  EXPECT_EQ(key[4], 1);
  EXPECT_EQ(key[5], 0);
  // S stands right behind U only because the user blob is empty; otherwise the blob's bytes come
  // between them and S moves back by U.
  EXPECT_EQ(ReadU32(key, 4 + 42), 0u);  // U
  EXPECT_EQ(ReadU32(key, 4 + 46), 0u);  // S
  EXPECT_EQ(ReadU32(key, 54), 0u);      // private record
}

TEST_F(TokenFilesCodec, EntriesHaveTheSizesAndFormsOfTheirClass) {
  ScopedToken t;
  // A certificate with only a label and a value.
  auto *cert = static_cast<TNDCKI_X509CERT *>(TNDCKINewObject(CKO_CERTIFICATE));
  // The certificate is added before the public key on purpose: the stream is expected to be
  // ordered by class, not by the order in which objects were added.
  cert->flags = TNDCKI_FLAG_TOKEN;
  SetBytes(&cert->label, Text("lbl"));
  SetBytes(&cert->value, Bytes(100, 0xAB));
  ASSERT_EQ(TNDCKIAddObject(t.get(), cert, CKO_CERTIFICATE, nullptr), CKR_OK);
  // A public key with nothing set: dates and bit count are still written.
  auto *pub = static_cast<TNDCKI_RSAPUBLICKEY *>(TNDCKINewObject(CKO_PUBLIC_KEY));
  ASSERT_EQ(TNDCKIAddObject(t.get(), pub, CKO_PUBLIC_KEY, nullptr), CKR_OK);

  CK_BYTE *stream = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(TNDCKIWritePublicObjects(t.get(), &stream, &len), CKR_OK);
  Bytes s(stream, stream + len);
  // The writer allocates the stream and the caller frees it. It is copied into a vector first, so
  // the pointer and length can be used again for the private stream.
  TNDCKIFree(stream);

  // Public keys come first: 56 bytes, L = 48.
  const Bytes expectedKey =
      Entry(2, {Attr(0x80000000, Word(0), true), Attr(0x110, Bytes(8, 0), true),
                Attr(0x111, Bytes(8, 0), true), Attr(0x121, Word(0), true)},
            TNDCKI_PUBLIC_END_MARKER);
  // The four bare attributes take 8 + 12 + 12 + 8 = 40 bytes, and the framing of L, reserved word,
  // class and marker adds 16.
  ASSERT_EQ(expectedKey.size(), 56u);
  // Byte fields that were never set, such as the subject or issuer, are left out altogether
  // instead of being written with length 0. The flags word is written in any case.
  const Bytes expectedCert =
      Entry(1, {Attr(0x80000000, Word(TNDCKI_FLAG_TOKEN), true), Attr(0x03, Text("lbl")),
                Attr(0x11, Bytes(100, 0xAB))},
            TNDCKI_PUBLIC_END_MARKER);
  // The 24 is 16 bytes of framing plus 8 for the flags. Label and value each add their length plus
  // 8 for type and length word: 24 + 11 + 108 = 143, so L is 135.
  ASSERT_EQ(expectedCert.size(), 24u + (3 + 8) + (100 + 8));
  EXPECT_EQ(s, Join({expectedKey, expectedCert}));
  EXPECT_EQ(ReadU32(s, 56), expectedCert.size() - 8);

  // A data object stores its application with the terminating zero.
  auto *data = static_cast<TNDCKI_DATA *>(TNDCKINewObject(CKO_DATA));
  data->application = Application("ab");
  ASSERT_EQ(TNDCKIAddObject(t.get(), data, CKO_DATA, nullptr), CKR_OK);
  ASSERT_EQ(TNDCKIWritePrivateObjects(t.get(), &stream, &len), CKR_OK);
  Bytes p(stream, stream + len);
  TNDCKIFree(stream);
  EXPECT_EQ(p, Entry(0, {Attr(0x80000000, Word(0), true), Attr(0x10, Bytes{'a', 'b', 0})},
                     TNDCKI_PRIVATE_END_MARKER));
}

// Every class written and read back gives the same fields, in order, with
// handles in stream order.
TEST_F(TokenFilesCodec, StreamsRoundTripEveryClass) {
  ScopedToken src;
  // Dates are eight digits without a terminating zero, which is why they are copied and compared
  // with memcpy and memcmp and never as strings.
  const CK_BYTE start[8] = {'2', '0', '2', '4', '0', '1', '0', '2'};
  const CK_BYTE end[8] = {'2', '0', '3', '0', '1', '2', '3', '1'};
  auto *pub = static_cast<TNDCKI_RSAPUBLICKEY *>(TNDCKINewObject(CKO_PUBLIC_KEY));
  pub->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_VERIFY | TNDCKI_FLAG_WRAP;
  SetBytes(&pub->label, Text("pub"));
  SetBytes(&pub->id, Bytes(20, 7));
  std::memcpy(pub->startDate, start, 8);
  std::memcpy(pub->endDate, end, 8);
  SetBytes(&pub->subject, Text("subject"));
  SetBytes(&pub->modulus, Bytes(64, 0xC1));
  pub->modulusBits = 512;
  SetBytes(&pub->publicExponent, Bytes{1, 0, 1});
  auto *cert = static_cast<TNDCKI_X509CERT *>(TNDCKINewObject(CKO_CERTIFICATE));
  cert->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_MODIFIABLE;
  // Member pointers let the filling loop and the comparing loop run over the same list, so a field
  // added here is both set and checked.
  TNDCKI_BYTES TNDCKI_X509CERT::*const certFields[] = {
      &TNDCKI_X509CERT::label,  &TNDCKI_X509CERT::subject,      &TNDCKI_X509CERT::id,
      &TNDCKI_X509CERT::issuer, &TNDCKI_X509CERT::serialNumber, &TNDCKI_X509CERT::value};
  // Each field gets its own length and its own fill byte, from one byte of 0 to six bytes of 5, so
  // two fields swapped by the codec cannot compare equal.
  for (size_t i = 0; i < 6; ++i)
    SetBytes(&(cert->*certFields[i]), Bytes(i + 1, static_cast<uint8_t>(i)));
  auto *priv = static_cast<TNDCKI_RSAPRIVKEY *>(TNDCKINewObject(CKO_PRIVATE_KEY));
  priv->flags = TNDCKI_DEFAULT_PRIVKEY_FLAGS | TNDCKI_FLAG_SENSITIVE;
  std::memcpy(priv->startDate, start, 8);
  std::memcpy(priv->endDate, end, 8);
  TNDCKI_BYTES TNDCKI_RSAPRIVKEY::*const privFields[] = {
      &TNDCKI_RSAPRIVKEY::label,     &TNDCKI_RSAPRIVKEY::id,
      &TNDCKI_RSAPRIVKEY::subject,   &TNDCKI_RSAPRIVKEY::modulus,
      &TNDCKI_RSAPRIVKEY::privateExponent, &TNDCKI_RSAPRIVKEY::publicExponent,
      &TNDCKI_RSAPRIVKEY::prime1,    &TNDCKI_RSAPRIVKEY::prime2,
      &TNDCKI_RSAPRIVKEY::exponent1, &TNDCKI_RSAPRIVKEY::exponent2,
      &TNDCKI_RSAPRIVKEY::coefficient};
  // The same scheme with lengths 2 to 12 and fill bytes 0x40 to 0x4A.
  for (size_t i = 0; i < 11; ++i)
    SetBytes(&(priv->*privFields[i]), Bytes(i + 2, static_cast<uint8_t>(0x40 + i)));
  auto *data = static_cast<TNDCKI_DATA *>(TNDCKINewObject(CKO_DATA));
  data->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_PRIVATE;
  SetBytes(&data->label, Text("data"));
  data->application = Application("app");
  // 300 is 0x12C, so this length needs more than the lowest byte of its length word.
  SetBytes(&data->value, Bytes(300, 0x5A));
  // The certificate goes in before the public key, so the handles 1 for the key and 2 for the
  // certificate expected further down can come only from the order in the stream.
  for (auto [rec, cls] : {std::pair<void *, CK_OBJECT_CLASS>{cert, CKO_CERTIFICATE},
                          {pub, CKO_PUBLIC_KEY}, {priv, CKO_PRIVATE_KEY}, {data, CKO_DATA}})
    ASSERT_EQ(TNDCKIAddObject(src.get(), rec, cls, nullptr), CKR_OK);

  CK_BYTE *pubStream = nullptr, *privStream = nullptr;
  CK_ULONG pubLen = 0, privLen = 0;
  ASSERT_EQ(TNDCKIWritePublicObjects(src.get(), &pubStream, &pubLen), CKR_OK);
  ASSERT_EQ(TNDCKIWritePrivateObjects(src.get(), &privStream, &privLen), CKR_OK);
  ScopedToken dst;
  // EXPECT rather than ASSERT, so that both streams are freed even if parsing fails. They are
  // freed before the fields are compared, which means the parsed records must hold their own
  // copies and not point into the stream.
  EXPECT_EQ(TNDCKIParsePublicObjects(dst.get(), pubStream, pubLen), CKR_OK);
  EXPECT_EQ(TNDCKIParsePrivateObjects(dst.get(), privStream, privLen), CKR_OK);
  TNDCKIFree(pubStream);
  TNDCKIFree(privStream);

  // The counts are asserted because the lines below index element 0 of each list.
  ASSERT_EQ(dst->rsapublickeycount, 1u);
  ASSERT_EQ(dst->x509certcount, 1u);
  ASSERT_EQ(dst->rsaprivatekeycount, 1u);
  ASSERT_EQ(dst->dataobjectcount, 1u);
  const TNDCKI_RSAPUBLICKEY *p2 = dst->rsapublickeys[0];
  EXPECT_EQ(p2->handle, 1u);  // public keys first in the file
  EXPECT_EQ(dst->x509certs[0]->handle, 2u);
  EXPECT_EQ(p2->flags, pub->flags);
  EXPECT_EQ(Of(p2->label), Of(pub->label));
  EXPECT_EQ(Of(p2->id), Of(pub->id));
  EXPECT_EQ(0, std::memcmp(p2->startDate, start, 8));
  EXPECT_EQ(0, std::memcmp(p2->endDate, end, 8));
  EXPECT_EQ(Of(p2->subject), Of(pub->subject));
  EXPECT_EQ(Of(p2->modulus), Of(pub->modulus));
  EXPECT_EQ(p2->modulusBits, 512u);
  EXPECT_EQ(Of(p2->publicExponent), Of(pub->publicExponent));
  const TNDCKI_X509CERT *c2 = dst->x509certs[0];
  EXPECT_EQ(c2->flags, cert->flags);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Of(c2->*certFields[i]), Of(cert->*certFields[i])) << i;
  const TNDCKI_RSAPRIVKEY *k2 = dst->rsaprivatekeys[0];
  EXPECT_EQ(k2->flags, priv->flags);
  EXPECT_EQ(0, std::memcmp(k2->startDate, start, 8));
  EXPECT_EQ(0, std::memcmp(k2->endDate, end, 8));
  for (auto field : privFields) EXPECT_EQ(Of(k2->*field), Of(priv->*field));
  const TNDCKI_DATA *d2 = dst->dataobjects[0];
  EXPECT_EQ(d2->flags, data->flags);
  EXPECT_STREQ(d2->application, "app");
  EXPECT_EQ(Of(d2->value), Of(data->value));
}

TEST_F(TokenFilesCodec, AttributesInAnyOrderAndRepeatedOnesKeepTheLastValue) {
  ScopedToken t;
  // The flags, which the writer puts first, come last here, and the label occurs twice with
  // another attribute in between. The reader must find each attribute by its type, not by its
  // position.
  const Bytes reversed = Entry(
      1, {Attr(0x11, Text("value")), Attr(0x03, Text("first")), Attr(0x82, Text("sn")),
          Attr(0x03, Text("second")), Attr(0x80000000, Word(5), true)},
      TNDCKI_PUBLIC_END_MARKER);
  ASSERT_EQ(TNDCKIParsePublicObjects(t.get(), reversed.data(), reversed.size()), CKR_OK);
  ASSERT_EQ(t->x509certcount, 1u);
  EXPECT_EQ(Of(t->x509certs[0]->label), Text("second"));
  EXPECT_EQ(Of(t->x509certs[0]->value), Text("value"));
  EXPECT_EQ(Of(t->x509certs[0]->serialNumber), Text("sn"));
  EXPECT_EQ(t->x509certs[0]->flags, 5u);

  // An application without its zero ends within the bytes read; a length
  // of 0 leaves a field empty.
  const Bytes data = Entry(0, {Attr(0x10, Text("abc")), Attr(0x11, Bytes())},
                           TNDCKI_PRIVATE_END_MARKER);
  ASSERT_EQ(TNDCKIParsePrivateObjects(t.get(), data.data(), data.size()), CKR_OK);
  ASSERT_EQ(t->dataobjectcount, 1u);
  // The terminating zero takes the place of the last stored byte, so the three bytes "abc" read
  // back as "ab". An application written by this codec already ends in zero and loses nothing.
  EXPECT_STREQ(t->dataobjects[0]->application, "ab");
  // Of() would hide the difference between null and an empty buffer, so the pointer is checked
  // directly.
  EXPECT_EQ(t->dataobjects[0]->value.data, nullptr);
}

struct StreamCase {
  // `priv` chooses the parser for the private stream, and `reason` is printed when a case fails,
  // since the bytes alone would not tell which one it was.
  Bytes stream;
  bool priv;
  CK_RV expected;
  const char *reason;
};

TEST_F(TokenFilesCodec, DamagedStreamsAreRefused) {
  const uint32_t pm = TNDCKI_PUBLIC_END_MARKER, km = TNDCKI_PRIVATE_END_MARKER;
  // The attribute takes 4 + 4 + 1 = 9 bytes, so the true L is 17 and the entry has 25 bytes.
  // Putting 25 into L makes it claim 33 bytes, past the end of the stream.
  const Bytes good = Entry(1, {Attr(0x03, Text("x"))}, pm);
  // Changes only the length word in a copy of the good entry, so the refusal can be due to nothing
  // else.
  auto withL = [&](uint32_t l) {
    Bytes b = good;
    b[0] = static_cast<uint8_t>(l >> 24);
    b[1] = static_cast<uint8_t>(l >> 16);
    b[2] = static_cast<uint8_t>(l >> 8);
    b[3] = static_cast<uint8_t>(l);
    return b;
  };
  // Two kinds of damage are told apart. Lengths that do not fit the bytes present give
  // CKR_DEVICE_ERROR; readable but wrong content, such as a class, marker or attribute that does
  // not belong, gives CKR_TOKEN_NOT_RECOGNIZED. L = 0 counts as the second kind, while 1 to 7, too
  // short for the reserved word and class, count as the first. Where an attribute is cut short
  // inside an entry, the marker bytes behind it must not be taken for the rest of its value.
  const StreamCase cases[] = {
      {withL(0), false, CKR_TOKEN_NOT_RECOGNIZED, "entry length 0"},
      {withL(1), false, CKR_DEVICE_ERROR, "entry length 1"},
      {withL(7), false, CKR_DEVICE_ERROR, "entry length 7"},
      {withL(static_cast<uint32_t>(good.size())), false, CKR_DEVICE_ERROR, "entry runs past"},
      {withL(0xFFFFFFFF), false, CKR_DEVICE_ERROR, "junk entry length"},
      {Entry(1, {}, pm, 1), false, CKR_TOKEN_NOT_RECOGNIZED, "reserved word 1"},
      {Entry(1, {}, km), false, CKR_TOKEN_NOT_RECOGNIZED, "the private stream's marker"},
      {Entry(0, {}, pm), false, CKR_TOKEN_NOT_RECOGNIZED, "data object in the public stream"},
      {Entry(3, {}, pm), false, CKR_TOKEN_NOT_RECOGNIZED, "private key in the public stream"},
      {Entry(2, {}, km), true, CKR_TOKEN_NOT_RECOGNIZED, "public key in the private stream"},
      {Entry(9, {}, pm), false, CKR_TOKEN_NOT_RECOGNIZED, "unknown class"},
      {Entry(1, {Attr(0x10, Text("a"))}, pm), false, CKR_TOKEN_NOT_RECOGNIZED,
       "application on a certificate"},
      {Entry(0, {Attr(0x120, Text("a"))}, km), true, CKR_TOKEN_NOT_RECOGNIZED,
       "modulus on a data object"},
      {Entry(1, {Word(0x03), Word(0xFFFFFFF0)}, pm), false, CKR_DEVICE_ERROR,
       "junk attribute length"},
      {Entry(1, {Word(0x03), Word(2), Bytes{'a'}}, pm), false, CKR_DEVICE_ERROR,
       "attribute value one short"},
      {Entry(1, {Word(0x80000000), Bytes{0, 0}}, pm), false, CKR_DEVICE_ERROR,
       "short flag word"},
      {Entry(2, {Word(0x110), Bytes(7, '1')}, pm), false, CKR_DEVICE_ERROR, "short date"},
      {Entry(1, {Bytes{0, 0, 3}}, pm), false, CKR_DEVICE_ERROR, "short attribute type"},
      {Bytes(good.begin(), good.end() - 2), false, CKR_DEVICE_ERROR, "short end marker"},
      {Bytes{0, 0, 0}, false, CKR_DEVICE_ERROR, "short entry length"},
      {Join({good, Bytes{0, 0, 0, 9, 0, 0}}), false, CKR_DEVICE_ERROR, "short reserved word"},
  };
  for (const StreamCase &c : cases) {
    // A new token for each case keeps objects read before an error from reaching the next case.
    ScopedToken t;
    CK_RV rv = c.priv ? TNDCKIParsePrivateObjects(t.get(), c.stream.data(), c.stream.size())
                      : TNDCKIParsePublicObjects(t.get(), c.stream.data(), c.stream.size());
    EXPECT_EQ(rv, c.expected) << c.reason;
  }
}

TEST_F(TokenFilesCodec, DamagedRecordsAreRefused) {
  ScopedToken t;
  // The lengths lie on both sides of 34, because the token record must have exactly that size: a
  // longer one is refused just like a shorter one.
  for (size_t len : {1, 33, 35, 200}) {
    Bytes b(len, 0);
    EXPECT_EQ(TNDCKIParseTokenInfo(t.get(), b.data(), b.size()), CKR_DEVICE_ERROR) << len;
  }
  // A record of length 0 is accepted even with a null pointer; it counts as absent, not as
  // damaged.
  EXPECT_EQ(TNDCKIParseTokenInfo(t.get(), nullptr, 0), CKR_OK);

  // Covers every length below the 50 bytes that the fixed part and the two blob lengths need.
  // Length 0 is left out of the loop.
  for (size_t len = 1; len < 50; ++len) {
    ScopedToken k;
    Bytes b(len, 0);
    EXPECT_EQ(TNDCKIParseKeyHeader(k.get(), b.data(), b.size()), CKR_DEVICE_ERROR) << len;
  }
  // The header has 42 + 4 + 39 = 85 bytes, well above the minimum of 50, so a check of the total
  // size alone would let it through. Only comparing U = 40 with the 39 bytes left finds the
  // damage.
  Bytes header(42, 1);
  PutU32(&header, 40);  // the user blob runs past the end
  header.insert(header.end(), 39, 0);
  EXPECT_EQ(TNDCKIParseKeyHeader(t.get(), header.data(), header.size()), CKR_DEVICE_ERROR);

  const CK_BYTE *a, *b;
  CK_ULONG al, bl;
  EXPECT_EQ(TNDCKISplitFile(nullptr, 0, &a, &al, &b, &bl), CKR_DEVICE_ERROR);
  // The second record announces three bytes but has two. The next push_back supplies the missing
  // byte, and the same file then splits.
  Bytes file = Join({Word(2), Bytes{1, 2}, Word(3), Bytes{1, 2}});
  EXPECT_EQ(TNDCKISplitFile(file.data(), file.size(), &a, &al, &b, &bl), CKR_DEVICE_ERROR);
  file.push_back(3);
  file.push_back(9);  // bytes after the second record are ignored
  // push_back may have moved the vector's buffer, so data() and size() are taken afresh here and
  // pointers from an earlier call must not be used.
  ASSERT_EQ(TNDCKISplitFile(file.data(), file.size(), &a, &al, &b, &bl), CKR_OK);
  EXPECT_EQ(al, 2u);
  EXPECT_EQ(bl, 3u);
}

// A stream that would not fit a file is refused before anything is
// written, so that a saved token can always be read back.
TEST_F(TokenFilesCodec, OversizedStreamIsRefused) {
  ScopedToken t;
  auto *cert = static_cast<TNDCKI_X509CERT *>(TNDCKINewObject(CKO_CERTIFICATE));
  // The value alone is as large as the limit, so the words around it are enough to push the stream
  // over.
  SetBytes(&cert->value, Bytes(TNDCKI_TOKEN_FILE_MAX, 1));
  ASSERT_EQ(TNDCKIAddObject(t.get(), cert, CKO_CERTIFICATE, nullptr), CKR_OK);
  std::vector<uint8_t> image;
  EXPECT_EQ(TNDCKIBuildCertFile(t.get(), &image), CKR_DEVICE_MEMORY);
}

// ---- whole token files -----------------------------------------------------

class TokenFilesLoad : public qeltest::TokenFolderTest {
 protected:
  TokenFilesLoad() : TokenFolderTest(nullptr, nullptr) {}

  // Writes a small token with two public keys, one certificate, one private
  // key and one data object (no anchors), user logged in for the save.
  void WriteSmallToken() {
    // The helper returns void because an ASSERT leaves the function it stands in with a plain
    // return. It leaves only this helper, not the test that called it.
    ScopedToken t;
    ASSERT_EQ(TNDCKIBuildNewToken(t.get(), reinterpret_cast<const CK_UTF8CHAR *>(qeltest::kFixtureSOPin), 16,
                                  reinterpret_cast<const CK_UTF8CHAR *>(qeltest::kFixtureUserPin), 6,
                                  TNDCKIFirstUseLabel),
              CKR_OK);
    // The new token may already hold objects. Both lists are emptied first, so the saved files
    // contain just the five objects added below and the handles expected by the tests come out
    // right.
    TNDCKIFreePublicObjects(t.get());
    TNDCKIFreePrivateObjects(t.get());
    for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                CKO_DATA}) {
      // The certificate is added first, yet after a load it has handle 3: the file puts both
      // public keys ahead of it, and the handles are counted anew while reading.
      void *rec = qeltest::fixture_detail::makeObject(cls, t->nextObjectHandle);
      ASSERT_EQ(TNDCKIAddObject(t.get(), rec, cls, nullptr), CKR_OK);
    }
    ASSERT_EQ(TNDCKISaveToken(t.get()), CKR_OK);
  }

  // Returns only the result code. The token is dropped on return, so each call starts from the
  // files alone, and whatever a failed load had already read is freed too.
  CK_RV Load() {
    ScopedToken t;
    return TNDCKILoadToken(t.get(), &t.loaded);
  }
};

TEST_F(TokenFilesLoad, PublicObjectsTakeHandlesInFileOrder) {
  WriteSmallToken();
  ScopedToken t;
  ASSERT_EQ(TNDCKILoadToken(t.get(), &t.loaded), CKR_OK);
  ASSERT_EQ(t->rsapublickeycount, 2u);
  ASSERT_EQ(t->x509certcount, 1u);
  EXPECT_EQ(t->rsapublickeys[0]->handle, 1u);
  EXPECT_EQ(t->rsapublickeys[1]->handle, 2u);
  EXPECT_EQ(t->x509certs[0]->handle, 3u);
  EXPECT_EQ(t->dataobjectcount + t->rsaprivatekeycount, 0u);  // not before a login
  // The login decrypts the private stream and adds its objects to the token already loaded, which
  // is why the counts are checked once before and once after it.
  ASSERT_EQ(TNDCKILogin(CKU_USER, reinterpret_cast<const CK_UTF8CHAR *>(qeltest::kFixtureUserPin),
                        6, t.get(), nullptr, 0),
            CKR_OK);
  ASSERT_EQ(t->rsaprivatekeycount, 1u);
  EXPECT_EQ(t->rsaprivatekeys[0]->handle, 4u);  // private objects continue the count
  EXPECT_EQ(t->dataobjects[0]->handle, 5u);
}

TEST_F(TokenFilesLoad, EmptyCertificateFileIsADeviceError) {
  qeltest::write_file(dir_.file("tndcert.db"), Bytes());
  EXPECT_EQ(Load(), CKR_DEVICE_ERROR);
  // The file is read back to show that the failed load did not write a fresh token over it.
  EXPECT_EQ(qeltest::read_file(dir_.file("tndcert.db")).size(), 0u);  // not replaced
}

// Every truncation of either file is a device error, never a new token or a
// read past the data.
TEST_F(TokenFilesLoad, TruncationAtEveryOffsetIsADeviceError) {
  WriteSmallToken();
  for (const char *name : {"tndcert.db", "tndkey.db"}) {
    // One file is cut while the other stays whole, so the error has to come from the file named in
    // the message.
    const Bytes whole = qeltest::read_file(dir_.file(name));
    // Guards against a nearly empty file, with which the loop would pass without testing much.
    ASSERT_GT(whole.size(), 100u);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      qeltest::write_file(dir_.file(name), Bytes(whole.begin(), whole.begin() + cut));
      // ASSERT stops at the first offset that fails, instead of printing a message for each of the
      // many cuts.
      ASSERT_EQ(Load(), CKR_DEVICE_ERROR) << name << " cut at " << cut;
    }
    // Puts the whole file back before the other one is cut. The load that follows must succeed,
    // which shows that the failures came from the cuts and that no failed load harmed the files.
    qeltest::write_file(dir_.file(name), whole);
    ASSERT_EQ(Load(), CKR_OK);
  }
}

// Junk in each length field gives a device error; junk anywhere else a
// refusal or a load, never a crash.
TEST_F(TokenFilesLoad, JunkLengthsAreDeviceErrors) {
  WriteSmallToken();
  const std::string path = dir_.file("tndcert.db");
  const Bytes whole = qeltest::read_file(path);
  // The length fields: both record lengths, each entry's L, each
  // length-prefixed attribute's length.
  std::vector<size_t> lengths = {0, 4 + ReadU32(whole, 0)};
  for (size_t at = lengths[1] + 4; at < whole.size();) {
    const uint32_t l = ReadU32(whole, at);
    lengths.push_back(at);
    // Attributes start after L, reserved word and class, 12 bytes into the entry, and end where
    // the marker begins, at `at` + 4 + L.
    for (size_t a = at + 12; a < at + 4 + l;) {
      const uint32_t type = ReadU32(whole, a);
      // Bare attributes have no length field to damage, so they are only stepped over: 4 + 4 bytes
      // for the flags and bit count, 4 + 8 for the dates.
      if (type == 0x80000000 || type == 0x121) {
        a += 8;
      } else if (type == 0x110 || type == 0x111) {
        a += 12;
      } else {
        // The length follows the type word. The step then covers type, length and value, so a
        // three-byte label moves on by 11.
        lengths.push_back(a + 4);
        a += 8 + ReadU32(whole, a + 4);
      }
    }
    // Steps over L itself, the L bytes it counts and the marker: an entry with L = 48 moves on by
    // 56.
    at += 4 + l + 4;
  }
  // Shows that the walk really found the entries and their attributes and did not stop after the
  // two record lengths.
  ASSERT_GT(lengths.size(), 10u);
  for (size_t at : lengths) {
    // The first value makes a 32-bit sum wrap round, the second is the largest positive signed
    // number. The third looks plausible, but is still too long, since fewer bytes than the whole
    // file can follow any length field.
    for (uint32_t junk : {0xFFFFFFFFu, 0x7FFFFFFFu, static_cast<uint32_t>(whole.size())}) {
      Bytes bad = whole;
      // Writes the junk high byte first, as the file stores it, so the reader sees exactly the
      // value named in the message.
      for (int i = 0; i < 4; ++i) bad[at + i] = static_cast<uint8_t>(junk >> (24 - 8 * i));
      qeltest::write_file(path, bad);
      EXPECT_EQ(Load(), CKR_DEVICE_ERROR) << "length at " << at << " = " << junk;
    }
  }
  // Slides a window of four 0xFF bytes over the file one byte at a time, so it also straddles
  // neighbouring fields, which the loop above never does.
  for (size_t at = 0; at + 4 <= whole.size(); ++at) {
    Bytes bad = whole;
    std::memset(&bad[at], 0xFF, 4);
    qeltest::write_file(path, bad);
    const CK_RV rv = Load();
    // The result depends on what the window hits: plain content may still load, while a damaged
    // length, class, type or marker is refused. The test only demands that load returns one of
    // these three codes.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_ERROR || rv == CKR_TOKEN_NOT_RECOGNIZED)
        << "junk at " << at << ": " << rv;
  }
}

// ---- cost of load and save -------------------------------------------------

// Load (files read and parsed, user login with the private stream decrypted
// and parsed) and save (everything encrypted anew, both files committed) of
// tokens of n certificates and n private keys. Run with
// --gtest_also_run_disabled_tests; prints the figures.
}  // namespace
