// XDT::StringValue: a text, or a flag saying that there is none.
#ifndef XDT_STRINGVALUE_H
#define XDT_STRINGVALUE_H

#include "orv_sequence.h"

struct XDT_StringValue_records {
    static constexpr OrvAllocRecord object{0, "XDT_StringValue*", "XDT_StringValue.h", __LINE__};
};

class XDT_StringValue : public orv::OrbAllocated<XDT_StringValue_records> {
public:
    XDT_StringValue() = default;
    XDT_StringValue(const XDT_StringValue &) = delete;
    XDT_StringValue &operator=(const XDT_StringValue &) = delete;

    CORBA::String_var value;
    CORBA::Boolean isNull = 1;

    // The text as a string (a null text as ""), then the flag.
    void _marshal(OrvStream *s) const {
        char *text = const_cast<char *>(value.in());
        s->ops->write_string(s, &text, 0);
        s->ops->write_boolean(s, &isNull);
    }
};

namespace XDT {
typedef XDT_StringValue StringValue;
typedef orv::Var<XDT_StringValue> StringValue_var;
typedef orv::Out<XDT_StringValue> StringValue_out;
}  // namespace XDT

#endif  // XDT_STRINGVALUE_H
