// orvhost's input: a request line's words and its typed arguments.
#include "orvhost.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace orvhost {

bool split_words(const std::string &line, std::vector<std::string> *words, std::string *error) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] != '"') {
                word += line[i++];
                continue;
            }
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\') {
                    word += c;
                    continue;
                }
                if (i >= line.size()) break;
                char e = line[i++];
                switch (e) {
                case 'n': word += '\n'; break;
                case 'r': word += '\r'; break;
                case 't': word += '\t'; break;
                case 'x': {
                    if (i + 2 > line.size() || !isxdigit(static_cast<unsigned char>(line[i])) ||
                        !isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                        *error = "bad \\x escape";
                        return false;
                    }
                    word += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
                    i += 2;
                    break;
                }
                default: word += e; break;
                }
            }
            if (!closed) {
                *error = "unterminated quote";
                return false;
            }
        }
        words->push_back(word);
    }
    return true;
}

namespace {

constexpr size_t kMaxFileArgument = 64u << 20;  // octets read from one @file

bool parse_integer(const std::string &text, long long low, long long high, long long *value) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

bool parse_hex(const std::string &text, std::string *octets) {
    std::string digits;
    for (char c : text)
        if (c != ':' && c != ' ') digits += c;
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(digits[i])) ||
            !isxdigit(static_cast<unsigned char>(digits[i + 1])))
            return false;
        octets->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool read_file(const std::string &path, std::string *octets, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        octets->append(buffer.data(), static_cast<size_t>(in.gcount()));
        if (octets->size() > kMaxFileArgument) {
            *error = path + " is larger than the 64 MiB an argument may hold";
            return false;
        }
    }
    return true;
}

void write_octets(OrvStream *s, std::string *octets) {
    CORBA_Octet *data = reinterpret_cast<CORBA_Octet *>(octets->data());
    CORBA_ULong length = static_cast<CORBA_ULong>(octets->size());
    s->ops->write_octet_seq(s, &data, &length);
}

}  // namespace

bool write_argument(OrvStream *s, const std::string &word, const ObjectLookup &objects, std::string *error) {
    if (!word.empty() && word[0] == '@') {
        std::string octets;
        if (!read_file(word.substr(1), &octets, error)) return false;
        write_octets(s, &octets);
        return true;
    }
    size_t colon = word.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "argument '" + word + "' has no type prefix (l: b: s: x: u: h: o: d: r: or @file)";
        return false;
    }
    std::string kind = word.substr(0, colon);
    std::string text = word.substr(colon + 1);
    long long v = 0;
    if (kind == "l") {
        if (!parse_integer(text, INT32_MIN, INT32_MAX, &v)) goto bad_number;
        CORBA_Long value = static_cast<CORBA_Long>(v);
        s->ops->write_long(s, &value);
    } else if (kind == "u") {
        if (!parse_integer(text, 0, UINT32_MAX, &v)) goto bad_number;
        CORBA_ULong value = static_cast<CORBA_ULong>(v);
        s->ops->write_ulong(s, &value);
    } else if (kind == "h") {
        if (!parse_integer(text, INT16_MIN, INT16_MAX, &v)) goto bad_number;
        CORBA_Short value = static_cast<CORBA_Short>(v);
        s->ops->write_short(s, &value);
    } else if (kind == "o") {
        if (!parse_integer(text, 0, 255, &v)) goto bad_number;
        CORBA_Octet value = static_cast<CORBA_Octet>(v);
        s->ops->write_octet(s, &value);
    } else if (kind == "b") {
        CORBA_Boolean value;
        if (text == "1" || text == "true") value = 1;
        else if (text == "0" || text == "false") value = 0;
        else {
            *error = "boolean '" + text + "' is not 0, 1, true or false";
            return false;
        }
        s->ops->write_boolean(s, &value);
    } else if (kind == "d") {
        char *end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') goto bad_number;
        s->ops->write_double(s, &value);
    } else if (kind == "s") {
        if (text.find('\0') != std::string::npos) {
            *error = "a text cannot hold a zero byte";
            return false;
        }
        char *t = text.data();
        s->ops->write_string(s, &t, 0);
    } else if (kind == "x") {
        std::string octets;
        if (!parse_hex(text, &octets)) {
            *error = "'" + text + "' is not hexadecimal octets";
            return false;
        }
        write_octets(s, &octets);
    } else if (kind == "r") {
        OrvObjectRef *ref = nullptr;
        if (text != "nil" && !(ref = objects(text))) {
            *error = "no object is named '" + text + "'";
            return false;
        }
        s->ops->write_object(s, &ref);
    } else {
        *error = "unknown argument type '" + kind + ":'";
        return false;
    }
    return true;
bad_number:
    *error = "'" + text + "' is not a number of type " + kind + ":";
    return false;
}

}  // namespace orvhost
