// orvhost's output: a reply printed value by value with its types, and
// the small calls that read one value back.
#include "orvhost.h"

#include <cstdio>

namespace orvhost {

namespace {

// Octet sequences at least this long that hold only printable ASCII and
// line breaks print as text; shorter ones (serial numbers, handles) stay hex.
constexpr CORBA_ULong kShortestText = 8;

bool is_text(const CORBA_Octet *v, CORBA_ULong n) {
    if (n < kShortestText) return false;
    for (CORBA_ULong i = 0; i < n; ++i)
        if ((v[i] < 0x20 || v[i] > 0x7e) && v[i] != '\n' && v[i] != '\r' && v[i] != '\t') return false;
    return true;
}

// The next value, a text, read and freed.
std::string read_text(OrvStream *s) {
    char *v = nullptr;
    s->ops->read_string(s, &v, 0);
    std::string text = v ? v : "";
    OrvMemory__free(v, 1);
    return text;
}

// A number read through the stream's Read operation, printed after its label.
template <class T, class Shown, void (*OrvStreamOps::*Read)(OrvStream *, T *)>
void print_number(OrvStream *s, std::ostream &out, const char *label) {
    T v = 0;
    (s->ops->*Read)(s, &v);
    out << "  " << label << " " << static_cast<Shown>(v) << "\n";
}

// One value of type t, printed; an object is handed to keep (or released).
void print_value(OrvStream *s, OrvValueType t, std::ostream &out, const std::function<bool(OrvObjectRef *)> &keep) {
    switch (t) {
    case ORV_T_BOOLEAN: {
        CORBA_Boolean v = 0;
        s->ops->read_boolean(s, &v);
        out << "  boolean " << (v ? "true" : "false") << "\n";
        break;
    }
    case ORV_T_LONG: print_number<CORBA_Long, long, &OrvStreamOps::read_long>(s, out, "long"); break;
    case ORV_T_ULONG: print_number<CORBA_ULong, unsigned long, &OrvStreamOps::read_ulong>(s, out, "count"); break;
    case ORV_T_SHORT: print_number<CORBA_Short, int, &OrvStreamOps::read_short>(s, out, "short"); break;
    case ORV_T_USHORT: print_number<CORBA_UShort, unsigned, &OrvStreamOps::read_ushort>(s, out, "ushort"); break;
    case ORV_T_CHAR: print_number<CORBA_Char, int, &OrvStreamOps::read_char>(s, out, "char"); break;
    case ORV_T_OCTET: print_number<CORBA_Octet, int, &OrvStreamOps::read_octet>(s, out, "octet"); break;
    case ORV_T_DOUBLE: print_number<CORBA_Double, double, &OrvStreamOps::read_double>(s, out, "double"); break;
    case ORV_T_STRING: out << "  string " << quoted(read_text(s)) << "\n"; break;
    case ORV_T_OCTET_SEQ: {
        CORBA_Octet *v = nullptr;
        CORBA_ULong n = 0;
        s->ops->read_octet_seq(s, &v, &n);
        out << "  octets " << n << (n ? " " : "");
        if (is_text(v, n)) {
            out << quoted(std::string(reinterpret_cast<const char *>(v), n));
        } else {
            for (CORBA_ULong i = 0; i < n; ++i) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", v[i]);
                out << hex;
            }
        }
        out << "\n";
        OrvMemory__free(v, 1);
        break;
    }
    case ORV_T_OBJECT: {
        OrvObjectRef *v = nullptr;
        s->ops->read_object(s, &v);
        out << "  object " << (v ? OrvObjectRef_repository_id(v) : "nil");
        if (!keep(v)) delete_OrvObjectRef(v);
        out << "\n";
        break;
    }
    case ORV_T_NONE: break;
    }
}

}  // namespace

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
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

void print_reply(OrvStream *s, std::ostream &out, const std::string &name, ObjectPtr *first_object) {
    if (s->status == 0) out << "status 0\n";
    else if (s->status == ORV_USER_EXCEPTION) out << "status 1 (user exception)\n";
    else out << "status " << s->status << " (" << OrvSystemException_name(s->status) << ")\n";

    auto keep = [&](OrvObjectRef *v) {
        if (!first_object || *first_object || !v) return false;
        first_object->reset(v);
        out << " as " << name;
        return true;
    };
    CORBA_Long saved = s->status;
    s->status = 0;  // read what the reply holds, whatever the status
    for (OrvValueType t; (t = OrvStream_peek(s)) != ORV_T_NONE && s->status == 0;) print_value(s, t, out, keep);
    s->status = saved;
}

namespace {

// The reply of operation, called without arguments, when it succeeded and
// its first value has type expected; else null.
StreamPtr call_expecting(OrvObjectRef *target, const char *operation, OrvValueType expected) {
    CORBA_Long status = 0;
    StreamPtr s(target ? new_OrvStream(&status, target, 0, operation) : nullptr);
    if (!s) return nullptr;
    s->ops->invoke(s.get());
    if (s->status != 0 || OrvStream_peek(s.get()) != expected) return nullptr;
    return s;
}

}  // namespace

std::string call_for_text(OrvObjectRef *target, const char *operation) {
    StreamPtr s = call_expecting(target, operation, ORV_T_STRING);
    return s ? read_text(s.get()) : std::string();
}

ObjectPtr call_for_object(OrvObjectRef *target, const char *operation) {
    StreamPtr s = call_expecting(target, operation, ORV_T_OBJECT);
    if (!s) return nullptr;
    OrvObjectRef *v = nullptr;
    s->ops->read_object(s.get(), &v);
    return ObjectPtr(v);
}

}  // namespace orvhost
