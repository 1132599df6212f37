// openssl configuration sections that the fixtures of several store suites
// write into their openssl.cnf.
#ifndef QEL_TESTS_TNDCERT_OPENSSL_SECTIONS_H
#define QEL_TESTS_TNDCERT_OPENSSL_SECTIONS_H

namespace openssl_sections {

// "v3_critical": an end entity with an unknown critical extension.
inline constexpr char kCriticalExtension[] =
    "[v3_critical]\n"
    "basicConstraints = CA:false\n"
    "1.2.3.4.5.6.7 = critical,DER:05:00\n";

// "dated_ca": the "openssl ca" settings for certificates of chosen
// validity in the working folder; the suite gives the policy section
// "any_name".
inline constexpr char kDatedCa[] =
    "[dated_ca]\n"
    "database = index.txt\n"
    "new_certs_dir = .\n"
    "serial = serial.txt\n"
    "default_md = sha1\n"
    "policy = any_name\n"
    "unique_subject = no\n"
    "preserve = yes\n";

}  // namespace openssl_sections

#endif  // QEL_TESTS_TNDCERT_OPENSSL_SECTIONS_H
