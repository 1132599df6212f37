// XDT::TimeInstant: a date, a time of day with a decimal fraction of a
// second, and a zone offset.
#ifndef XDT_TIMEINSTANT_H
#define XDT_TIMEINSTANT_H

#include "XDT_Binary.h"

struct XDT_TimeInstant_records {
    static constexpr OrvAllocRecord object{0, "XDT_TimeInstant*", "XDT_TimeInstant.h", __LINE__};
};

struct XDT_DateInfo {
    CORBA::Long year;
    CORBA::Octet month;
    CORBA::Octet day;
};

struct XDT_Decimal {
    XDT_Binary value;
};

struct XDT_TimeInfo {
    CORBA::Octet hour;
    CORBA::Octet minute;
    CORBA::Octet second;
    XDT_Decimal fsec;
};

struct XDT_ZoneInfo {
    CORBA::Short offset;
};

class XDT_TimeInstant : public orv::OrbAllocated<XDT_TimeInstant_records> {
public:
    // Every field zero and the fraction empty; whoever creates an instant
    // sets the fields.
    XDT_TimeInstant() = default;
    XDT_TimeInstant(const XDT_TimeInstant &) = delete;
    XDT_TimeInstant &operator=(const XDT_TimeInstant &) = delete;

    XDT_DateInfo datePart{};
    XDT_TimeInfo timePart{};
    XDT_ZoneInfo timeZone{};

    // On the stream: a long, five octets, an octet sequence and a short.
    void _marshal(OrvStream *s) const {
        s->ops->write_long(s, &datePart.year);
        s->ops->write_octet(s, &datePart.month);
        s->ops->write_octet(s, &datePart.day);
        s->ops->write_octet(s, &timePart.hour);
        s->ops->write_octet(s, &timePart.minute);
        s->ops->write_octet(s, &timePart.second);
        timePart.fsec.value._marshal(s);
        s->ops->write_short(s, &timeZone.offset);
    }
    // Reads every member in the same order without looking at the status
    // between them.
    void _unmarshal(OrvStream *s) {
        s->ops->read_long(s, &datePart.year);
        s->ops->read_octet(s, &datePart.month);
        s->ops->read_octet(s, &datePart.day);
        s->ops->read_octet(s, &timePart.hour);
        s->ops->read_octet(s, &timePart.minute);
        s->ops->read_octet(s, &timePart.second);
        timePart.fsec.value._unmarshal(s);
        s->ops->read_short(s, &timeZone.offset);
    }
};

namespace XDT {
typedef XDT_DateInfo DateInfo;
typedef XDT_Decimal Decimal;
typedef XDT_TimeInfo TimeInfo;
typedef XDT_ZoneInfo ZoneInfo;
typedef XDT_TimeInstant TimeInstant;
typedef orv::Var<XDT_TimeInstant> TimeInstant_var;
typedef orv::Out<XDT_TimeInstant> TimeInstant_out;
}  // namespace XDT

#endif  // XDT_TIMEINSTANT_H
