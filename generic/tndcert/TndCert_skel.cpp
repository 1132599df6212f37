// The skeleton of QelSecurity::TndCert: one dispatch function per
// operation and the registrar that registers them in operation order.
#include "TndCertImpl.h"
#include "kitcallbacks.h"
#include "qel_export.h"
#include "skeleton.h"

namespace {

using skel::InLong;
using skel::OutLong;
using skel::OutString;
using Names = skel::OutSequence<TndCert_NAMES_var, TndCert_NAMES>;
using Profiles = skel::OutSequence<TndCert_RLXPROFILES_var, TndCert_RLXPROFILES>;
using Labels = skel::OutSequence<TndCert_LABELS_var, TndCert_LABELS>;
using Binary = skel::OutSequence<TndCert_BINARY_var, TndCert_BINARY>;
using CertInfo = skel::OutStruct<TndCert_CERTINFO_var, TndCert_CERTINFO>;

// The shapes that several operations share.

// (token reference) -> LABELS, error code
template <CORBA::Boolean (TndCertImpl::*Method)(CORBA::Long, TndCert_LABELS_out, CORBA::Long &)>
void dispatch_label_list(OrvStream *s, void *servant) {
    // The holders are locals that the lambda captures by reference, so the method reads its inputs
    // from them and writes its results into them. They live until this function returns, which
    // covers the whole dispatch call.
    InLong ref;
    Labels list;
    OutLong err;
    // The parameters appear twice: once in the method call inside the lambda and once as the
    // holders after it. Both lists follow the method's signature, inputs first and the error code
    // last, and must be changed together.
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return (impl.*Method)(ref.value, list.value.out(), err.value); }, ref,
        list, err);
}

// (token reference) -> error code
template <CORBA::Boolean (TndCertImpl::*Method)(CORBA::Long, CORBA::Long &)>
void dispatch_reference(OrvStream *s, void *servant) {
    // Method is a template argument and not a run-time one, so each instantiation knows its target
    // at compile time and the wrapper needs nothing beyond the stream and the servant.
    InLong ref;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return (impl.*Method)(ref.value, err.value); }, ref, err);
}

// (token reference, label) -> error code
template <CORBA::Boolean (TndCertImpl::*Method)(CORBA::Long, const char *, CORBA::Long &)>
void dispatch_label(OrvStream *s, void *servant) {
    // The method receives the label as a const char * that it does not own. An implementation that
    // needs the text after the call has to copy it.
    InLong ref;
    skel::InString label;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return (impl.*Method)(ref.value, label.in(), err.value); }, ref, label,
        err);
}

// (token reference, string) -> string, error code
template <CORBA::Boolean (TndCertImpl::*Method)(CORBA::Long, const char *, CORBA::String_out, CORBA::Long &)>
void dispatch_label_text(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    // Under the CORBA mapping the method must give this output a string from CORBA::string_alloc
    // or string_dup, because the receiving side releases it with CORBA::string_free.
    OutString text;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return (impl.*Method)(ref.value, label.in(), text.value.out(), err.value); }, ref,
        label, text, err);
}

// (token reference, password) -> error code
template <CORBA::Boolean (TndCertImpl::*Method)(CORBA::Long, const TndCert_BINARY &, CORBA::Long &)>
void dispatch_password(OrvStream *s, void *servant) {
    InLong ref;
    // The password is an octet sequence that carries its own length, so this shape has no separate
    // length parameter, unlike Login or ChangePin.
    skel::InValue<TndCert_BINARY> password;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return (impl.*Method)(ref.value, password.value, err.value); }, ref,
        password, err);
}

}  // namespace

extern "C" {

// The only one of the 53 operations without an error code output: the code is its input, and a
// failure can show only in the Boolean result and the text.
void _sk_QelSecurity_TndCert_GetErrMsg(OrvStream *s, void *servant) {
    InLong code;
    OutString text;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.GetErrMsg(code.value, text.value.out()); }, code, text);
}

// Has no inputs, so the holder list starts directly with the outputs. The method allocates the
// sequence and the _var in the holder takes ownership of it.
void _sk_QelSecurity_TndCert_GetModules(OrvStream *s, void *servant) {
    Names list;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.GetModules(list.value.out(), err.value); }, list, err);
}

// Selects the module by name and takes no token reference. It returns the same sequence type as
// GetModules, which is why both use the Names alias.
void _sk_QelSecurity_TndCert_GetTokens(OrvStream *s, void *servant) {
    skel::InString module_name;
    Names list;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.GetTokens(module_name.in(), list.value.out(), err.value); },
        module_name, list, err);
}

void _sk_QelSecurity_TndCert_GetTokenContext(OrvStream *s, void *servant) {
    skel::InString module_name;
    skel::InString token_name;
    // context and err are both OutLong and stand side by side. Swapping them in either list would
    // still compile, so check the order against GetTokenContext by hand.
    OutLong context;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GetTokenContext(module_name.in(), token_name.in(), context.value, err.value);
        },
        module_name, token_name, context, err);
}

// Five listing operations share this shape and differ only in the method named here. Since the
// signatures are identical, the compiler would accept the wrong one without a complaint.
void _sk_QelSecurity_TndCert_GetUserCertificates(OrvStream *s, void *servant) {
    dispatch_label_list<&TndCertImpl::GetUserCertificates>(s, servant);
}

void _sk_QelSecurity_TndCert_GetCACertificates(OrvStream *s, void *servant) {
    dispatch_label_list<&TndCertImpl::GetCACertificates>(s, servant);
}

void _sk_QelSecurity_TndCert_GetOtherCertificates(OrvStream *s, void *servant) {
    dispatch_label_list<&TndCertImpl::GetOtherCertificates>(s, servant);
}

// The PIN arrives as an octet sequence with a separate pin_len beside it. Both are handed to the
// method as received, so the method sees the declared length as well as the sequence's own.
void _sk_QelSecurity_TndCert_Login(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> pin;
    InLong pin_len;
    InLong user_type;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.Login(ref.value, pin.value, pin_len.value, user_type.value, err.value); },
        ref, pin, pin_len, user_type, err);
}

// Returns nothing but the Boolean result and the error code, the shape it shares with
// ReleaseTokenContext.
void _sk_QelSecurity_TndCert_Logout(OrvStream *s, void *servant) {
    dispatch_reference<&TndCertImpl::Logout>(s, servant);
}

// Goes through the same template as the certificate listings: the result is labels only, and the
// trust value of a single label comes from GetCATrustInfo.
void _sk_QelSecurity_TndCert_GetTrustedCAs(OrvStream *s, void *servant) {
    dispatch_label_list<&TndCertImpl::GetTrustedCAs>(s, servant);
}

void _sk_QelSecurity_TndCert_GetPrivateKeys(OrvStream *s, void *servant) {
    dispatch_label_list<&TndCertImpl::GetPrivateKeys>(s, servant);
}

void _sk_QelSecurity_TndCert_GetMaxRSAKeySize(OrvStream *s, void *servant) {
    InLong ref;
    // The size comes back through its own output and not through the return value, which is the
    // method's Boolean success result.
    OutLong bits;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.GetMaxRSAKeySize(ref.value, bits.value, err.value); }, ref,
        bits, err);
}

// The form without a sensitivity flag. It calls its own method, so any default for the missing
// flag is applied in the implementation and not here.
void _sk_QelSecurity_TndCert_GenerateKeyPair(OrvStream *s, void *servant) {
    InLong ref;
    InLong key_size;
    skel::InString label;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.GenerateKeyPair(ref.value, key_size.value, label.in(), err.value); },
        ref, key_size, label, err);
}

// The __1 suffix keeps the two forms apart, since functions with C linkage cannot be overloaded.
// The same suffix appears in the method name and in the registered operation name.
void _sk_QelSecurity_TndCert_GenerateKeyPair__1(OrvStream *s, void *servant) {
    InLong ref;
    InLong key_size;
    skel::InBoolean sensitive;
    skel::InString label;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            // sensitive goes between key_size and label, not at the end. A caller moving from the
            // shorter form has to shift label by one place.
            return impl.GenerateKeyPair__1(ref.value, key_size.value, sensitive.value, label.in(), err.value);
        },
        ref, key_size, sensitive, label, err);
}

void _sk_QelSecurity_TndCert_GenCertRequest(OrvStream *s, void *servant) {
    InLong ref;
    InLong key_size;
    skel::InString label;
    // The request details travel as one structure, which the holder keeps by value and the method
    // only reads.
    skel::InValue<TndCert_CERTREQINFO> info;
    OutString request;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GenCertRequest(ref.value, key_size.value, label.in(), info.value, request.value.out(),
                                       err.value);
        },
        ref, key_size, label, info, request, err);
}

// Differs from GenCertRequest by the third parameter, sensitive; the other holders keep their
// relative order, so a change to one form usually has to be repeated in the other.
void _sk_QelSecurity_TndCert_GenCertRequest__1(OrvStream *s, void *servant) {
    InLong ref;
    InLong key_size;
    skel::InBoolean sensitive;
    skel::InString label;
    skel::InValue<TndCert_CERTREQINFO> info;
    OutString request;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GenCertRequest__1(ref.value, key_size.value, sensitive.value, label.in(), info.value,
                                          request.value.out(), err.value);
        },
        ref, key_size, sensitive, label, info, request, err);
}

void _sk_QelSecurity_TndCert_InstallCert(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> cert;
    InLong format;
    // Here the label is an output: the caller supplies the certificate bytes and a format, and
    // learns from the result which label to use. In most other operations with a label it is an
    // input.
    OutString label;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.InstallCert(ref.value, cert.value, format.value, label.value.out(), err.value);
        },
        ref, cert, format, label, err);
}

// Takes the reference alone. It is registered far from GetTokenContext, because the table follows
// the interface's order and not the order of use.
void _sk_QelSecurity_TndCert_ReleaseTokenContext(OrvStream *s, void *servant) {
    dispatch_reference<&TndCertImpl::ReleaseTokenContext>(s, servant);
}

// Works without a token reference, as does GetRLXProfileInfo; neither call needs GetTokenContext
// first.
void _sk_QelSecurity_TndCert_GetRLXProfiles(OrvStream *s, void *servant) {
    Profiles list;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.GetRLXProfiles(list.value.out(), err.value); }, list, err);
}

// The profile is chosen by name, and the description is returned as an owned string that the
// holder releases after the call.
void _sk_QelSecurity_TndCert_GetRLXProfileInfo(OrvStream *s, void *servant) {
    skel::InString profile_name;
    OutString description;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GetRLXProfileInfo(profile_name.in(), description.value.out(), err.value);
        },
        profile_name, description, err);
}

// Old label first, new label second. Both are InString, so an exchange would compile and rename in
// the wrong direction.
void _sk_QelSecurity_TndCert_RenameLabel(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString old_label;
    skel::InString new_label;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.RenameLabel(ref.value, old_label.in(), new_label.in(), err.value); },
        ref, old_label, new_label, err);
}

// On success trust holds 1 or 2. On failure the method does not write it, so the holder keeps its
// initial value and only err tells the caller something.
void _sk_QelSecurity_TndCert_GetCATrustInfo(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    OutLong trust;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.GetCATrustInfo(ref.value, label.in(), trust.value, err.value); }, ref,
        label, trust, err);
}

void _sk_QelSecurity_TndCert_ModifyCATrustInfo(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    // trust is an input here and an output in GetCATrustInfo. The holder class, InLong against
    // OutLong, is what sets the direction.
    InLong trust;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.ModifyCATrustInfo(ref.value, label.in(), trust.value, err.value); },
        ref, label, trust, err);
}

// Each PIN is followed directly by its own length: old_pin, old_len, new_pin, new_len. The pairs
// have matching types, so exchanging old and new would go unnoticed by the compiler.
void _sk_QelSecurity_TndCert_ChangePin(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> old_pin;
    InLong old_len;
    skel::InValue<TndCert_BINARY> new_pin;
    InLong new_len;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.ChangePin(ref.value, old_pin.value, old_len.value, new_pin.value, new_len.value, err.value);
        },
        ref, old_pin, old_len, new_pin, new_len, err);
}

void _sk_QelSecurity_TndCert_ModuleInfo(OrvStream *s, void *servant) {
    InLong ref;
    // OutStruct names two types: the _var that holds the result for the length of the call, and
    // the structure itself.
    skel::OutStruct<TndCert_MODULEINFO_var, TndCert_MODULEINFO> info;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.ModuleInfo(ref.value, info.value.out(), err.value); }, ref,
        info, err);
}

// Has the same form as ModuleInfo but another structure type. The shared templates above fix their
// output types, so neither of the two can use them.
void _sk_QelSecurity_TndCert_TokenInfo(OrvStream *s, void *servant) {
    InLong ref;
    skel::OutStruct<TndCert_TOKENINFO_var, TndCert_TOKENINFO> info;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.TokenInfo(ref.value, info.value.out(), err.value); }, ref,
        info, err);
}

// The shorter form yields only a string and an error code, so the shared template is enough; the
// __1 form adds a Boolean output and has to be written out.
void _sk_QelSecurity_TndCert_GetPrivateKeyInfo(OrvStream *s, void *servant) {
    dispatch_label_text<&TndCertImpl::GetPrivateKeyInfo>(s, servant);
}

void _sk_QelSecurity_TndCert_GetPrivateKeyInfo__1(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    skel::OutBoolean protected_flag;
    OutString description;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            // protected_flag comes before the description, so the added output sits in the middle
            // of the list and not after the existing ones.
            return impl.GetPrivateKeyInfo__1(ref.value, label.in(), protected_flag.value, description.value.out(),
                                             err.value);
        },
        ref, label, protected_flag, description, err);
}

void _sk_QelSecurity_TndCert_GetCertInfo(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    CertInfo info;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.GetCertInfo(ref.value, label.in(), info.value.out(), err.value); }, ref,
        label, info, err);
}

// Adds protected_flag ahead of the structure, the same place that GetPrivateKeyInfo__1 gives it.
void _sk_QelSecurity_TndCert_GetCertInfo__1(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    skel::OutBoolean protected_flag;
    CertInfo info;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GetCertInfo__1(ref.value, label.in(), protected_flag.value, info.value.out(), err.value);
        },
        ref, label, protected_flag, info, err);
}

// The caller gets three answers: the Boolean result, a string and the error code. The string
// holder is filled only if the method writes to it.
void _sk_QelSecurity_TndCert_VerifyCert(OrvStream *s, void *servant) {
    dispatch_label_text<&TndCertImpl::VerifyCert>(s, servant);
}

// The three delete operations and SetPrivateKeySensitivity share one signature. Naming the wrong
// method here would compile and delete something else, so compare the function name with the
// template argument after any edit.
void _sk_QelSecurity_TndCert_DeleteCert(OrvStream *s, void *servant) {
    dispatch_label<&TndCertImpl::DeleteCert>(s, servant);
}

void _sk_QelSecurity_TndCert_DeletePrivateKey(OrvStream *s, void *servant) {
    dispatch_label<&TndCertImpl::DeletePrivateKey>(s, servant);
}

void _sk_QelSecurity_TndCert_DeleteCertAndPrivateKey(OrvStream *s, void *servant) {
    dispatch_label<&TndCertImpl::DeleteCertAndPrivateKey>(s, servant);
}

void _sk_QelSecurity_TndCert_GetCert(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    // The caller picks the encoding by number, and the bytes come back as a sequence whatever the
    // format, so a text form is also delivered as octets.
    InLong format;
    Binary cert;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GetCert(ref.value, label.in(), format.value, cert.value.out(), err.value);
        },
        ref, label, format, cert, err);
}

// Uses the PIN and length pair of Login, without a user type.
void _sk_QelSecurity_TndCert_InitUserPin(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> pin;
    InLong pin_len;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.InitUserPin(ref.value, pin.value, pin_len.value, err.value); }, ref, pin,
        pin_len, err);
}

void _sk_QelSecurity_TndCert_GetCertificateDigest(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    // Two results describe one certificate, a string and a byte sequence. Each has its own holder
    // and is allocated separately by the method.
    OutString text;
    Binary digest;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GetCertificateDigest(ref.value, label.in(), text.value.out(), digest.value.out(), err.value);
        },
        ref, label, text, digest, err);
}

// The input string sits in the template's holder named label. That name has no effect on the call:
// the method receives a plain string in second place.
void _sk_QelSecurity_TndCert_GetCertificateByDigest(OrvStream *s, void *servant) {
    dispatch_label_text<&TndCertImpl::GetCertificateByDigest>(s, servant);
}

// Needs neither a token reference nor a label. The input is an octet sequence with a length, so
// zero octets in the data do not end it.
void _sk_QelSecurity_TndCert_Base64Encode(OrvStream *s, void *servant) {
    skel::InValue<TndCert_BINARY> data;
    OutString text;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.Base64Encode(data.value, text.value.out(), err.value); },
        data, text, err);
}

// The mirror of Base64Encode: text in, octets out. The result is a sequence because decoded data
// may contain zero octets, which a CORBA string cannot carry.
void _sk_QelSecurity_TndCert_Base64Decode(OrvStream *s, void *servant) {
    skel::InString text;
    Binary data;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.Base64Decode(text.in(), data.value.out(), err.value); },
        text, data, err);
}

// Shares its shape with RemoveTestCA: the reference and a password go in, and only the result and
// an error code come back.
void _sk_QelSecurity_TndCert_GenerateTestCA(OrvStream *s, void *servant) {
    dispatch_password<&TndCertImpl::GenerateTestCA>(s, servant);
}

void _sk_QelSecurity_TndCert_GenerateCertSignedByTestCA(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> password;
    skel::InString request;
    // format, months and usage are three InLong values in a row, so their order is held only by
    // the two lists below and not by their types.
    InLong format;
    InLong months;
    InLong usage;
    Binary cert;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GenerateCertSignedByTestCA(ref.value, password.value, request.in(), format.value,
                                                   months.value, usage.value, cert.value.out(), err.value);
        },
        ref, password, request, format, months, usage, cert, err);
}

// Returns no certificate bytes, unlike GenerateCertSignedByTestCA; the caller gets an error code
// and already knows the label it passed in.
void _sk_QelSecurity_TndCert_GenerateAndSaveCertSignedByTestCA(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> password;
    skel::InValue<TndCert_CERTREQINFO> info;
    skel::InString label;
    InLong key_size;
    InLong months;
    InLong usage;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            // key_size comes after label here, whereas GenerateKeyPair and GenCertRequest take it
            // before the label. Do not copy the parameter order from those.
            return impl.GenerateAndSaveCertSignedByTestCA(ref.value, password.value, info.value, label.in(),
                                                          key_size.value, months.value, usage.value, err.value);
        },
        ref, password, info, label, key_size, months, usage, err);
}

void _sk_QelSecurity_TndCert_GenerateAndSaveCertSignedByTestCA__1(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> password;
    skel::InValue<TndCert_CERTREQINFO> info;
    skel::InString label;
    InLong key_size;
    // sensitive is the sixth parameter, between key_size and months. In the other __1 forms that
    // take it, it is the third.
    skel::InBoolean sensitive;
    InLong months;
    InLong usage;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GenerateAndSaveCertSignedByTestCA__1(ref.value, password.value, info.value, label.in(),
                                                             key_size.value, sensitive.value, months.value,
                                                             usage.value, err.value);
        },
        ref, password, info, label, key_size, sensitive, months, usage, err);
}

void _sk_QelSecurity_TndCert_RemoveTestCA(OrvStream *s, void *servant) {
    dispatch_password<&TndCertImpl::RemoveTestCA>(s, servant);
}

// The smallest parameter list of the operations: no input at all, with the answer in the Boolean
// result and err as the only holder.
void _sk_QelSecurity_TndCert_IsEntrustAvailable(OrvStream *s, void *servant) {
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.IsEntrustAvailable(err.value); }, err);
}

// Like IsEntrustAvailable it takes no input, but it also returns a string, so callers have to
// receive one even if they want only the Boolean.
void _sk_QelSecurity_TndCert_IsEntrustCMSAvailable(OrvStream *s, void *servant) {
    OutString text;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.IsEntrustCMSAvailable(text.value.out(), err.value); },
        text, err);
}

void _sk_QelSecurity_TndCert_GenerateAndSaveEntrustCert(OrvStream *s, void *servant) {
    InLong ref;
    InLong key_size;
    skel::InBoolean sensitive;
    skel::InString label;
    skel::InValue<TndCert_CERTREQINFO> info;
    // Three strings follow one another: context, first_request, second_request. The method needs
    // them in this order, and nothing in their types guards it.
    skel::InString context;
    skel::InString first_request;
    skel::InString second_request;
    OutString text;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GenerateAndSaveEntrustCert(ref.value, key_size.value, sensitive.value, label.in(),
                                                   info.value, context.in(), first_request.in(),
                                                   second_request.in(), text.value.out(), err.value);
        },
        ref, key_size, sensitive, label, info, context, first_request, second_request, text, err);
}

void _sk_QelSecurity_TndCert_VerifyEntrustCert(OrvStream *s, void *servant) {
    InLong ref;
    skel::InString label;
    skel::InString context;
    // Two string outputs in a row. Both go through out(), so each must be given its own allocated
    // string; one buffer in both holders would be freed twice.
    OutString status;
    OutString second_text;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.VerifyEntrustCert(ref.value, label.in(), context.in(), status.value.out(),
                                          second_text.value.out(), err.value);
        },
        ref, label, context, status, second_text, err);
}

void _sk_QelSecurity_TndCert_ImportPKCS12CertAndKey(OrvStream *s, void *servant) {
    InLong ref;
    skel::InValue<TndCert_BINARY> pfx;
    // exportable and flag are adjacent Booleans, and the two passwords below are adjacent
    // sequences with integrity first. An exchange in either pair compiles.
    skel::InBoolean exportable;
    skel::InBoolean flag;
    skel::InValue<TndCert_BINARY> integrity_password;
    skel::InValue<TndCert_BINARY> privacy_password;
    Labels labels;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            // The method sets labels to an empty sequence before its first check, so a failed
            // import leaves this holder with a valid list of length 0.
            return impl.ImportPKCS12CertAndKey(ref.value, pfx.value, exportable.value, flag.value,
                                               integrity_password.value, privacy_password.value,
                                               labels.value.out(), err.value);
        },
        ref, pfx, exportable, flag, integrity_password, privacy_password, labels, err);
}

// The longest list here: eleven inputs, then pfx and err. The password order, integrity before
// privacy, is the same as for the import.
void _sk_QelSecurity_TndCert_ExportPKCS12CertAndKey(OrvStream *s, void *servant) {
    InLong ref;
    skel::InBoolean separate_passwords;
    skel::InValue<TndCert_BINARY> integrity_password;
    skel::InValue<TndCert_BINARY> privacy_password;
    skel::InString label;
    skel::InBoolean include_key;
    skel::InBoolean include_chain;
    // Four InLong values in a row: the key and certificate algorithms, then the encryption and MAC
    // iteration counts. They are passed on as plain numbers, with no range applied here.
    InLong key_algorithm;
    InLong cert_algorithm;
    InLong enc_iterations;
    InLong mac_iterations;
    Binary pfx;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.ExportPKCS12CertAndKey(ref.value, separate_passwords.value, integrity_password.value,
                                               privacy_password.value, label.in(), include_key.value,
                                               include_chain.value, key_algorithm.value, cert_algorithm.value,
                                               enc_iterations.value, mac_iterations.value, pfx.value.out(),
                                               err.value);
        },
        ref, separate_passwords, integrity_password, privacy_password, label, include_key, include_chain,
        key_algorithm, cert_algorithm, enc_iterations, mac_iterations, pfx, err);
}

// Takes the reference and the label only. There is no Boolean to say which sensitivity is wanted,
// so a caller cannot choose the direction.
void _sk_QelSecurity_TndCert_SetPrivateKeySensitivity(OrvStream *s, void *servant) {
    dispatch_label<&TndCertImpl::SetPrivateKeySensitivity>(s, servant);
}

void _sk_QelSecurity_TndCert_GetAvailablePbeAlgorithms(OrvStream *s, void *servant) {
    InLong ref;
    // The sequence type is spelled out in place because no other operation returns it; the aliases
    // at the top cover the remaining sequence outputs.
    skel::OutSequence<TndCert_PBEALGOS_var, TndCert_PBEALGOS> algorithms;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.GetAvailablePbeAlgorithms(ref.value, algorithms.value.out(), err.value); },
        ref, algorithms, err);
}

// Receives a slot where the operations receive a servant, and names TndCertImpl as the type to
// create. This must be the same type that the dispatch calls and _destroy use.
void _sk_QelSecurity_TndCert__create(OrvStream *s, void *slot) { skel::create<TndCertImpl>(s, slot); }

void _sk_QelSecurity_TndCert__destroy(OrvStream *s, void *servant) { skel::destroy<TndCertImpl>(s, servant); }

// The 53 operations in the interface's order, then _create and _destroy.
QEL_EXPORT void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry) {
    // The order of the rows matters, and it differs from the order of the functions above:
    // RenameLabel is tenth here. Each row ties a name to a function by hand, so a new operation
    // needs both. Static storage keeps the table valid after this function returns.
    static const skel::Operation kOperations[] = {
        {"GetErrMsg", _sk_QelSecurity_TndCert_GetErrMsg},
        {"GetModules", _sk_QelSecurity_TndCert_GetModules},
        {"GetTokens", _sk_QelSecurity_TndCert_GetTokens},
        {"GetTokenContext", _sk_QelSecurity_TndCert_GetTokenContext},
        {"GetUserCertificates", _sk_QelSecurity_TndCert_GetUserCertificates},
        {"GetCACertificates", _sk_QelSecurity_TndCert_GetCACertificates},
        {"GetOtherCertificates", _sk_QelSecurity_TndCert_GetOtherCertificates},
        {"Login", _sk_QelSecurity_TndCert_Login},
        {"Logout", _sk_QelSecurity_TndCert_Logout},
        {"RenameLabel", _sk_QelSecurity_TndCert_RenameLabel},
        {"GetCATrustInfo", _sk_QelSecurity_TndCert_GetCATrustInfo},
        {"GetTrustedCAs", _sk_QelSecurity_TndCert_GetTrustedCAs},
        {"GetPrivateKeys", _sk_QelSecurity_TndCert_GetPrivateKeys},
        {"GetMaxRSAKeySize", _sk_QelSecurity_TndCert_GetMaxRSAKeySize},
        {"GenerateKeyPair", _sk_QelSecurity_TndCert_GenerateKeyPair},
        {"GenerateKeyPair__1", _sk_QelSecurity_TndCert_GenerateKeyPair__1},
        {"GenCertRequest", _sk_QelSecurity_TndCert_GenCertRequest},
        {"GenCertRequest__1", _sk_QelSecurity_TndCert_GenCertRequest__1},
        {"InstallCert", _sk_QelSecurity_TndCert_InstallCert},
        {"ModifyCATrustInfo", _sk_QelSecurity_TndCert_ModifyCATrustInfo},
        {"ChangePin", _sk_QelSecurity_TndCert_ChangePin},
        {"ModuleInfo", _sk_QelSecurity_TndCert_ModuleInfo},
        {"TokenInfo", _sk_QelSecurity_TndCert_TokenInfo},
        {"GetPrivateKeyInfo", _sk_QelSecurity_TndCert_GetPrivateKeyInfo},
        {"GetPrivateKeyInfo__1", _sk_QelSecurity_TndCert_GetPrivateKeyInfo__1},
        {"GetCertInfo", _sk_QelSecurity_TndCert_GetCertInfo},
        {"GetCertInfo__1", _sk_QelSecurity_TndCert_GetCertInfo__1},
        {"VerifyCert", _sk_QelSecurity_TndCert_VerifyCert},
        {"DeleteCert", _sk_QelSecurity_TndCert_DeleteCert},
        {"DeletePrivateKey", _sk_QelSecurity_TndCert_DeletePrivateKey},
        {"DeleteCertAndPrivateKey", _sk_QelSecurity_TndCert_DeleteCertAndPrivateKey},
        {"GenerateTestCA", _sk_QelSecurity_TndCert_GenerateTestCA},
        {"GenerateCertSignedByTestCA", _sk_QelSecurity_TndCert_GenerateCertSignedByTestCA},
        {"GenerateAndSaveCertSignedByTestCA", _sk_QelSecurity_TndCert_GenerateAndSaveCertSignedByTestCA},
        {"GenerateAndSaveCertSignedByTestCA__1", _sk_QelSecurity_TndCert_GenerateAndSaveCertSignedByTestCA__1},
        {"GetCert", _sk_QelSecurity_TndCert_GetCert},
        {"InitUserPin", _sk_QelSecurity_TndCert_InitUserPin},
        {"RemoveTestCA", _sk_QelSecurity_TndCert_RemoveTestCA},
        {"GetCertificateDigest", _sk_QelSecurity_TndCert_GetCertificateDigest},
        {"GetCertificateByDigest", _sk_QelSecurity_TndCert_GetCertificateByDigest},
        {"Base64Encode", _sk_QelSecurity_TndCert_Base64Encode},
        {"Base64Decode", _sk_QelSecurity_TndCert_Base64Decode},
        {"ReleaseTokenContext", _sk_QelSecurity_TndCert_ReleaseTokenContext},
        {"GetRLXProfiles", _sk_QelSecurity_TndCert_GetRLXProfiles},
        {"GetRLXProfileInfo", _sk_QelSecurity_TndCert_GetRLXProfileInfo},
        {"ImportPKCS12CertAndKey", _sk_QelSecurity_TndCert_ImportPKCS12CertAndKey},
        {"ExportPKCS12CertAndKey", _sk_QelSecurity_TndCert_ExportPKCS12CertAndKey},
        {"IsEntrustAvailable", _sk_QelSecurity_TndCert_IsEntrustAvailable},
        {"SetPrivateKeySensitivity", _sk_QelSecurity_TndCert_SetPrivateKeySensitivity},
        {"GetAvailablePbeAlgorithms", _sk_QelSecurity_TndCert_GetAvailablePbeAlgorithms},
        {"IsEntrustCMSAvailable", _sk_QelSecurity_TndCert_IsEntrustCMSAvailable},
        {"GenerateAndSaveEntrustCert", _sk_QelSecurity_TndCert_GenerateAndSaveEntrustCert},
        {"VerifyEntrustCert", _sk_QelSecurity_TndCert_VerifyEntrustCert},
        {"_create", _sk_QelSecurity_TndCert__create},
        {"_destroy", _sk_QelSecurity_TndCert__destroy},
    };
    // Runs before the registration, so the callbacks are in place before this function makes any
    // operation known to the registry.
    KitInstallCallbacks();
    skel::register_all(registry, kOperations);
}

}  // extern "C"
