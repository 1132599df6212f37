// orvhost's input: a request line's words and its typed arguments.
#include "orvhost.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvhost {

// Turns typed text into request arguments. split_words resolves quotes and escapes first, so
// write_argument works on plain text and picks the value's type from a leading @ or the prefix
// before the first colon. parse_integer and parse_hex only answer false, and write_argument words
// the message for them, while read_file and split_words fill in their own. User text goes into
// messages through shown, which keeps control characters off the terminal. Nothing is kept between
// calls.
std::string shown(const std::string &text) {
    constexpr size_t kShownCharacters = 80;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size() && i < kShownCharacters; ++i) {
        // As a signed char, a byte from 0x80 up could compare below 0x20 and be escaped; unsigned,
        // it is copied unchanged.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // An escape character, 0x1b, becomes \x1b: the high four bits pick the first digit and
            // the low four the second.
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // The limit counts input bytes, not the longer escaped output: 100 plain characters show the
    // first 80 and then "... (100 characters)".
    if (text.size() > kShownCharacters) out += "... (" + std::to_string(text.size()) + " characters)";
    return out;
}

// Words are appended as they are finished, so after a failure the list still holds those before
// the bad one.
bool split_words(const std::string &line, std::vector<std::string> *words, std::string *error) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        // A quote may open anywhere in a word and does not end it: s:"a b"c is the single word s:a
        // bc.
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
                // A backslash at the very end of the line leaves closed false, so it is reported
                // as an unterminated quote.
                if (i >= line.size()) break;
                char e = line[i++];
                switch (e) {
                case 'n': word += '\n'; break;
                case 'r': word += '\r'; break;
                case 't': word += '\t'; break;
                case 'x': {
                    // Exactly two hex digits are needed, which also means that stoi below cannot
                    // throw. \x41 gives A, and a third digit would be ordinary text.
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
        // Pushed even when empty, so "" counts as a word.
        words->push_back(word);
    }
    return true;
}

namespace {

constexpr size_t kMaxFileArgument = 64u << 20;  // octets read from one @file

// Decimal only, with an optional sign: "043" is 43, never octal.
bool parse_integer(const std::string &text, long long low, long long high, long long *value) {
    // Empty text is fine here: [0] reads the terminator, digits is 0 and the size test refuses it.
    // A lone sign is refused by the same test.
    const size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (text.size() <= digits) return false;
    for (size_t i = digits; i < text.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Cleared so that a value too long for long long shows up as ERANGE below.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// Separators are dropped before pairing, so de:ad and "de ad" both give two octets. An odd count
// such as abc is refused, and empty text gives zero octets and succeeds.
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
    // Takes the error code as an argument because close may change errno before the message is
    // built.
    auto refuse = [&](int code) {
        *error = "cannot read " + shown(path) + ": " + std::strerror(code);
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return refuse(code);
    }
    // Opening a directory for reading succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return refuse(EISDIR);
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return refuse(code);
        }
        if (n == 0) break;
        octets->append(buffer.data(), static_cast<size_t>(n));
        // Checked per chunk and not from st_size, which says nothing useful for a pipe. Memory
        // passes the limit by at most one 64 KiB chunk, and a file of exactly 64 MiB is accepted.
        if (octets->size() > kMaxFileArgument) {
            ::close(fd);
            *error = shown(path) + " is larger than the 64 MiB an argument may hold";
            return false;
        }
    }
    ::close(fd);
    return true;
}

void write_octets(OrvStream *s, std::string *octets) {
    CORBA_Octet *data = reinterpret_cast<CORBA_Octet *>(octets->data());
    CORBA_ULong length = static_cast<CORBA_ULong>(octets->size());
    s->ops->write_octet_seq(s, &data, &length);
}

}  // namespace

bool write_argument(OrvStream *s, const std::string &word, const ObjectLookup &objects, std::string *error) {
    // Tested before the colon search, so a path may itself contain colons.
    if (!word.empty() && word[0] == '@') {
        std::string octets;
        if (!read_file(word.substr(1), &octets, error)) return false;
        write_octets(s, &octets);
        return true;
    }
    // Only the first colon splits: s:a:b is the text a:b.
    size_t colon = word.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "argument '" + shown(word) + "' has no type prefix (l: b: s: x: u: h: o: d: r: or @file)";
        return false;
    }
    std::string kind = word.substr(0, colon);
    std::string text = word.substr(colon + 1);
    // Declared ahead of the branches because a goto may not jump past an initialised variable into
    // its scope; each branch keeps its own value inside its braces.
    long long v = 0;
    if (kind == "l") {
        // The range is checked in long long, so the cast that follows cannot change the number.
        if (!parse_integer(text, INT32_MIN, INT32_MAX, &v)) goto bad_number;
        CORBA_Long value = static_cast<CORBA_Long>(v);
        s->ops->write_long(s, &value);
    } else if (kind == "u") {
        // u:4294967295 is accepted, while u:-1 is refused and does not wrap round.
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
            *error = "boolean '" + shown(text) + "' is not 0, 1, true or false";
            return false;
        }
        s->ops->write_boolean(s, &value);
    } else if (kind == "d") {
        char *end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        // *end catches trailing text: d:1.5x stops at the x and is refused.
        if (text.empty() || *end != '\0') goto bad_number;
        s->ops->write_double(s, &value);
    } else if (kind == "s") {
        // An \x00 escape can put a zero byte here, and the char pointer passed below carries no
        // length that would preserve what follows it.
        if (text.find('\0') != std::string::npos) {
            *error = "a text cannot hold a zero byte";
            return false;
        }
        char *t = text.data();
        s->ops->write_string(s, &t, 0);
    } else if (kind == "x") {
        std::string octets;
        if (!parse_hex(text, &octets)) {
            *error = "'" + shown(text) + "' is not hexadecimal octets";
            return false;
        }
        write_octets(s, &octets);
    } else if (kind == "r") {
        OrvObjectRef *ref = nullptr;
        // r:nil skips the lookup and sends the null reference; any other unknown name is an error,
        // so a typing mistake does not pass as nil.
        if (text != "nil" && !(ref = objects(text))) {
            *error = "no object is named '" + shown(text) + "'";
            return false;
        }
        s->ops->write_object(s, &ref);
    } else {
        *error = "unknown argument type '" + shown(kind) + ":'";
        return false;
    }
    return true;
// Shared by the numeric branches, with kind naming the one that failed: o:256 reports that '256'
// is not a decimal number of type o:.
bad_number:
    *error = "'" + shown(text) + "' is not a decimal number of type " + kind + ":";
    return false;
}

}  // namespace orvhost
