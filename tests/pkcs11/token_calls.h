// Token calls the fork tests share: an answer in hex, a certificate object
// made through C_CreateObject, and the labels the independent reader finds
// on the token files.
#ifndef QEL_TESTS_PKCS11_TOKEN_CALLS_H
#define QEL_TESTS_PKCS11_TOKEN_CALLS_H

#include "pkcs11.h"
#include "token_check.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace qeltest {

inline std::string Hex(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
  return text;
}

// A token certificate object labelled `label`, on `session`.
inline CK_RV CreateCert(CK_SESSION_HANDLE session, const std::string &label) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  const std::string value = "value of " + label;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                      {CKA_SUBJECT, const_cast<char *>(value.data()), value.size()},
                      {CKA_VALUE, const_cast<char *>(value.data()), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(session, t, sizeof t / sizeof t[0], &h);
}

// The labels of the objects on the token in `folder` (first-use PINs) as
// the independent reader finds them, with its report in *failure when it
// fails.
inline std::set<std::string> StoredLabels(const std::string &folder, std::string *failure) {
  std::vector<StoredObject> stored;
  std::string report;
  std::set<std::string> labels;
  if (check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py", folder, "tandor",
                         "tandor-so-pin-16", &stored, &report) != 0)
    *failure = report;
  for (const StoredObject &object : stored) labels.insert(object.label());
  return labels;
}

}  // namespace qeltest

#endif  // QEL_TESTS_PKCS11_TOKEN_CALLS_H
