// MJD::Date: a date as one double.
#ifndef MJD_DATE_H
#define MJD_DATE_H

#include "corba.h"

namespace MJD {

struct Date {
    CORBA::Double dateValue = 0;

    void _marshal(OrvStream *s) const { s->ops->write_double(s, &dateValue); }
    void _unmarshal(OrvStream *s) { s->ops->read_double(s, &dateValue); }
};

}  // namespace MJD

#endif  // MJD_DATE_H
