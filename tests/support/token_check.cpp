/*
 * Runs a Python checker over a token folder and turns its line-based report into StoredObject
 * records, one for each line whose first word is public or private.
 */
#include "token_check.h"

#include "shell.h"

#include <cstdlib>
#include <sstream>

namespace qeltest {

namespace {

std::string unhex(const std::string &hex) {
    std::string out;
    // Takes whole pairs only, so an odd last digit is dropped: "414" gives "A".
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Holds only for text without a single quote, which would end the quoting.
std::string quoted(const std::string &text) { return "'" + text + "'"; }

}  // namespace

int check_token_folder(const std::string &script, const std::string &folder, const std::string &userPin,
                       const std::string &soPin, std::vector<StoredObject> *objects, std::string *report) {
    int status = -1;
    *report = capture_command("python3 " + quoted(script) + " " + quoted(folder) + " " + quoted(userPin) + " " +
                                  quoted(soPin) + " 2>&1",
                              &status);
    objects->clear();
    std::istringstream lines(*report);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        StoredObject object;
        // Other lines, error output merged in by 2>&1 among them, stay in *report alone.
        if (!(words >> object.stream) || (object.stream != "public" && object.stream != "private")) continue;
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            // "class=3" sets objectClass to 3, while "label=4142" stores "AB" under label.
            if (word.compare(0, eq, "class") == 0)
                object.objectClass = std::atoi(word.c_str() + eq + 1);
            else
                object.attributes[word.substr(0, eq)] = unhex(word.substr(eq + 1));
        }
        objects->push_back(object);
    }
    return status;
}

}  // namespace qeltest
