// The token files of a folder as tests/pkcs11/tokenfile_check.py reads them,
// outside the token's code (hashlib, DES through the openssl command line):
// for tests that count what is stored.
#ifndef QEL_TESTS_TOKEN_CHECK_H
#define QEL_TESTS_TOKEN_CHECK_H

#include <map>
#include <string>
#include <vector>

namespace qeltest {

// One stored object: its stream ("public" or "private"), its class and its
// attributes by the checker's names, as bytes.
struct StoredObject {
    std::string stream;
    int objectClass = -1;
    std::map<std::string, std::string> attributes;

    std::string label() const {
        auto found = attributes.find("label");
        return found == attributes.end() ? std::string() : found->second;
    }
};

// Runs the checker (at `script`) on the folder with both PINs and answers
// its exit status (0 when the PINs open the files and every byte is in
// place); *objects gets what it read and *report all it wrote.
int check_token_folder(const std::string &script, const std::string &folder, const std::string &userPin,
                       const std::string &soPin, std::vector<StoredObject> *objects, std::string *report);

}  // namespace qeltest

#endif  // QEL_TESTS_TOKEN_CHECK_H
