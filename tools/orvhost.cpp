// orvhost: the host server's stand-in.  It loads libqelsecsrv.so, runs
// every registrar the library exports, and runs requests given on its
// command line or one a line on standard input:
//
//   <component> <operation> [argument ...]
//
// component: "Module/Interface" or just "Interface"; one instance of each
// component lives for the whole run, so state carries across lines.
// Arguments: l:<long> b:<0|1|true|false> s:<text> x:<hex octets>
// @<file> (octets from a file) u:<unsigned long> h:<short> o:<octet>
// d:<double>.  A text may be quoted: s:"two words", with \" \\ \n \r \t
// and \xHH escapes.  Lines starting with # are comments.
#include "components.h"
#include "orv.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxFileArgument = 64u << 20;  // octets read from one @file

struct RefDeleter {
    void operator()(OrvObjectRef *ref) const { delete_OrvObjectRef(ref); }
};
using ObjectPtr = std::unique_ptr<OrvObjectRef, RefDeleter>;

struct StreamDeleter {
    void operator()(OrvStream *s) const { s->ops->release(s); }
};
using StreamPtr = std::unique_ptr<OrvStream, StreamDeleter>;

struct Host {
    void *library = nullptr;
    std::vector<std::string> registered;  // full names
    std::map<std::string, ObjectPtr> objects;
};

std::string default_library_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "libqelsecsrv.so";
    self[n] = '\0';
    std::string path = self;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    return folder + "/../lib/libqelsecsrv.so";
}

bool load_library(Host &host, const std::string &path) {
    host.library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!host.library) {
        std::cerr << "orvhost: cannot load " << path << ": " << dlerror() << "\n";
        return false;
    }
    for (const qelhost::ComponentInfo &c : qelhost::kComponents) {
        std::string symbol = std::string("_sk_") + c.module + "_" + c.interface_name;
        auto registrar = reinterpret_cast<OrvRegistrar>(dlsym(host.library, symbol.c_str()));
        if (!registrar) continue;
        std::string name = std::string(qelhost::kNamePrefix) + c.module + "/" + c.interface_name;
        if (OrvHost_registerComponent(name.c_str(), registrar, c.repository_ids) != 0) {
            std::cerr << "orvhost: cannot register " << name << "\n";
            continue;
        }
        host.registered.push_back(name);
        if (std::strcmp(c.interface_name, "SSLServiceProvider") == 0)
            OrvHost_registerName("SSLServiceProvider", name.c_str(), 0);
    }
    return true;
}

// Splits a line into words; double quotes group, with escapes inside.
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

// Writes one argument into the request; false with a message when malformed.
bool write_argument(OrvStream *s, const std::string &word, std::string *error) {
    if (!word.empty() && word[0] == '@') {
        std::string octets;
        if (!read_file(word.substr(1), &octets, error)) return false;
        CORBA_Octet *data = reinterpret_cast<CORBA_Octet *>(octets.data());
        CORBA_ULong length = static_cast<CORBA_ULong>(octets.size());
        s->ops->write_octet_seq(s, &data, &length);
        return true;
    }
    size_t colon = word.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "argument '" + word + "' has no type prefix (l: b: s: x: u: h: o: d: or @file)";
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
        CORBA_Octet *data = reinterpret_cast<CORBA_Octet *>(octets.data());
        CORBA_ULong length = static_cast<CORBA_ULong>(octets.size());
        s->ops->write_octet_seq(s, &data, &length);
    } else {
        *error = "unknown argument type '" + kind + ":'";
        return false;
    }
    return true;
bad_number:
    *error = "'" + text + "' is not a number of type " + kind + ":";
    return false;
}

std::string quoted(const char *text) {
    std::string out = "\"";
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

// Prints every value of the reply, in order, each with its type.
void print_reply(OrvStream *s, std::ostream &out) {
    if (s->status == 0) out << "status 0\n";
    else if (s->status == ORV_USER_EXCEPTION) out << "status 1 (user exception)\n";
    else out << "status " << s->status << " (" << OrvSystemException_name(s->status) << ")\n";

    CORBA_Long saved = s->status;
    s->status = 0;  // read what the reply holds, whatever the status
    for (OrvValueType t; (t = OrvStream_peek(s)) != ORV_T_NONE && s->status == 0;) {
        switch (t) {
        case ORV_T_BOOLEAN: {
            CORBA_Boolean v = 0;
            s->ops->read_boolean(s, &v);
            out << "  boolean " << (v ? "true" : "false") << "\n";
            break;
        }
        case ORV_T_LONG: {
            CORBA_Long v = 0;
            s->ops->read_long(s, &v);
            out << "  long " << v << "\n";
            break;
        }
        case ORV_T_ULONG: {
            CORBA_ULong v = 0;
            s->ops->read_ulong(s, &v);
            out << "  count " << v << "\n";
            break;
        }
        case ORV_T_SHORT: {
            CORBA_Short v = 0;
            s->ops->read_short(s, &v);
            out << "  short " << v << "\n";
            break;
        }
        case ORV_T_USHORT: {
            CORBA_UShort v = 0;
            s->ops->read_ushort(s, &v);
            out << "  ushort " << v << "\n";
            break;
        }
        case ORV_T_CHAR: {
            CORBA_Char v = 0;
            s->ops->read_char(s, &v);
            out << "  char " << static_cast<int>(v) << "\n";
            break;
        }
        case ORV_T_OCTET: {
            CORBA_Octet v = 0;
            s->ops->read_octet(s, &v);
            out << "  octet " << static_cast<int>(v) << "\n";
            break;
        }
        case ORV_T_DOUBLE: {
            CORBA_Double v = 0;
            s->ops->read_double(s, &v);
            out << "  double " << v << "\n";
            break;
        }
        case ORV_T_STRING: {
            char *v = nullptr;
            s->ops->read_string(s, &v, 0);
            out << "  string " << quoted(v ? v : "") << "\n";
            OrvMemory__free(v, 1);
            break;
        }
        case ORV_T_OCTET_SEQ: {
            CORBA_Octet *v = nullptr;
            CORBA_ULong n = 0;
            s->ops->read_octet_seq(s, &v, &n);
            out << "  octets " << n << (n ? " " : "");
            for (CORBA_ULong i = 0; i < n; ++i) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", v[i]);
                out << hex;
            }
            out << "\n";
            OrvMemory__free(v, 1);
            break;
        }
        case ORV_T_OBJECT: {
            OrvObjectRef *v = nullptr;
            s->ops->read_object(s, &v);
            out << "  object " << (v ? OrvObjectRef_repository_id(v) : "nil") << "\n";
            delete_OrvObjectRef(v);
            break;
        }
        case ORV_T_NONE: break;
        }
    }
    s->status = saved;
}

OrvObjectRef *object_for(Host &host, const std::string &component, std::string *error) {
    std::string name;
    for (const std::string &full : host.registered) {
        std::string tail = full.substr(sizeof qelhost::kNamePrefix - 1);  // Module/Interface
        std::string interface_name = tail.substr(tail.find('/') + 1);
        if (component == tail || component == interface_name) {
            name = full;
            break;
        }
    }
    if (name.empty()) {
        *error = "no component '" + component + "' is registered";
        return nullptr;
    }
    auto it = host.objects.find(name);
    if (it != host.objects.end()) return it->second.get();
    CORBA_Long status = 0;
    OrvORB *orb = new_OrvORB(&status, 0, nullptr);
    OrvObjectRef *ref = OrvORB_string_to_object(&status, orb, name.c_str());
    if (!ref) {
        *error = "cannot create " + name + ": status " + std::to_string(status) + " (" +
                 OrvSystemException_name(status) + ")";
        return nullptr;
    }
    host.objects.emplace(name, ObjectPtr(ref));
    return ref;
}

// Runs one request line; false when the line is malformed.
bool run_line(Host &host, const std::string &line, std::ostream &out, std::string *error) {
    std::vector<std::string> words;
    if (!split_words(line, &words, error)) return false;
    if (words.empty() || words[0][0] == '#') return true;
    if (words.size() < 2) {
        *error = "a request needs a component and an operation";
        return false;
    }
    OrvObjectRef *target = object_for(host, words[0], error);
    if (!target) return false;
    CORBA_Long status = 0;
    StreamPtr s(new_OrvStream(&status, target, 0, words[1].c_str()));
    if (!s) {
        *error = "cannot open a request: status " + std::to_string(status);
        return false;
    }
    for (size_t i = 2; i < words.size(); ++i)
        if (!write_argument(s.get(), words[i], error)) return false;
    s->ops->invoke(s.get());
    out << words[0] << " " << words[1] << "\n";
    print_reply(s.get(), out);
    return true;
}

void usage() {
    std::cerr << "usage: orvhost [--library PATH] [--deny NAME] [REQUEST ...]\n"
                 "  REQUEST: \"<component> <operation> [l:N b:B s:TEXT x:HEX @FILE u:N h:N o:N d:X ...]\"\n"
                 "  without requests, reads one request a line from standard input\n";
}

}  // namespace

int main(int argc, char **argv) {
    std::string library = default_library_path();
    std::vector<std::string> requests;
    std::vector<std::string> denied;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--library" && i + 1 < argc) library = argv[++i];
        else if (arg == "--deny" && i + 1 < argc) denied.push_back(argv[++i]);
        else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else requests.push_back(arg);
    }

    Host host;
    if (!load_library(host, library)) return 2;
    for (const std::string &name : denied) OrvHost_registerName(name.c_str(), nullptr, ORV_NO_PERMISSION);

    int malformed = 0;
    auto run = [&](const std::string &line, size_t number) {
        std::string error;
        if (!run_line(host, line, std::cout, &error)) {
            std::cout.flush();
            std::cerr << "orvhost: line " << number << ": " << error << "\n";
            ++malformed;
        }
        std::cout.flush();
    };
    if (!requests.empty()) {
        for (size_t i = 0; i < requests.size(); ++i) run(requests[i], i + 1);
    } else {
        std::string line;
        for (size_t number = 1; std::getline(std::cin, line); ++number) run(line, number);
    }
    host.objects.clear();
    return malformed ? 1 : 0;
}
