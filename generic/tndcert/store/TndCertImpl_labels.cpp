// The methods that list certificate and private-key labels.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tclabels.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctoken.h"
#include "tcutil.h"

#include <memory>

namespace {

// Lists certificate and private-key labels through one shared template, hand_out_labels, which
// differs per method only in the engine call, the logging and the log name. The engine's list
// arrives as a raw char ** array, is copied string by string into a CORBA sequence and is then
// released through this deleter. Certificate listings get their engine call from certificates_of,
// which binds a kind; private keys pass the engine function directly.
struct StringListFree {
    void operator()(char **list) const { tc__freeStringList(list); }
};

// Chooses whether each copied label is logged with its index and the count; GetUserCertificates is
// the one caller that asks for it.
enum class LabelLog { kNone, kEachLabel };

// The common body: a fresh sequence is handed out whatever happens; on
// success it holds copies of the engine's labels.  list_labels is the
// engine call.  A closing log line is written when log_name is given.
template <class Lister>
CORBA::Boolean hand_out_labels(CORBA::Long ref, Lister list_labels, LabelLog label_log, const char *log_name,
                               TndCert_LABELS_out list, CORBA::Long &err) {
    TcEngineLock lock;
    // The _var owns the sequence until _retn, so an exception during copying frees it.
    TndCert_LABELS_var sequence = new TndCert_LABELS;
    CORBA::Boolean result = 0;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
    } else {
        char **raw = nullptr;
        uint32_t count = 0;
        int32_t slot = 0;
        if (!list_labels(&raw, &count, &slot)) {
            tc__freeStringList(raw);
            // A failure without a code becomes TC_E_INTERNAL, so result 0 is never paired with err
            // 0 here.
            err = slot ? slot : TC_E_INTERNAL;
        } else {
            // Owns the list from here on, so it is released even when the copy loop throws.
            std::unique_ptr<char *[], StringListFree> labels(raw);
            if (count > 0) {
                sequence->length(count);
                for (uint32_t i = 0; i < count; ++i) {
                    // The element takes ownership of the duplicated string; the engine's own label
                    // stays with the list.
                    sequence[i] = CORBA::string_dup(labels[i]);
                    if (!sequence[i]) throw CORBA::NO_MEMORY();
                    if (label_log == LabelLog::kEachLabel) {
                        tndcert_log_result(labels[i], static_cast<int>(i), static_cast<int32_t>(count));
                    }
                }
            }
            err = 0;
            result = 1;
        }
    }
    list = sequence._retn();
    if (log_name) tndcert_log_result(log_name, result, err);
    return result;
}

// Adapts tc_getcertlabel to the three-argument call that hand_out_labels makes. kind is captured
// by value, so the lambda may outlive this function.
auto certificates_of(int kind) {
    return [kind](char ***labels, uint32_t *count, int32_t *err) {
        return tc_getcertlabel(kind, labels, count, err);
    };
}

}  // namespace

CORBA::Boolean TndCertImpl::GetUserCertificates(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err) {
    return hand_out_labels(ref, certificates_of(TC_CERT_KIND_USER), LabelLog::kEachLabel, "GetUserCerts", list,
                           err);
}

CORBA::Boolean TndCertImpl::GetCACertificates(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err) {
    return hand_out_labels(ref, certificates_of(TC_CERT_KIND_CA), LabelLog::kNone, nullptr, list, err);
}

CORBA::Boolean TndCertImpl::GetOtherCertificates(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err) {
    return hand_out_labels(ref, certificates_of(TC_CERT_KIND_OTHER), LabelLog::kNone, nullptr, list, err);
}

CORBA::Boolean TndCertImpl::GetTrustedCAs(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err) {
    return hand_out_labels(ref, certificates_of(TC_CERT_KIND_TRUSTED_CA), LabelLog::kNone, "GetUserCerts", list,
                           err);
}

// tc_getPrivKeyLabels already takes the list, count and code pointers in the expected order, so it
// needs no adapter.
CORBA::Boolean TndCertImpl::GetPrivateKeys(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err) {
    return hand_out_labels(ref, tc_getPrivKeyLabels, LabelLog::kNone, "GetPrivKeys", list, err);
}
