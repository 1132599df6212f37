// Marks the library's external interfaces; everything else stays hidden.
#ifndef QEL_EXPORT_H
#define QEL_EXPORT_H

#define QEL_EXPORT __attribute__((visibility("default")))

#endif  // QEL_EXPORT_H
