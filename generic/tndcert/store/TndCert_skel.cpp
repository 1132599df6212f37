// The skeleton of QelSecurity::TndCert: one dispatch function per
// operation and the registrar that registers them in operation order.
#include "TndCertImpl.h"
#include "kitcallbacks.h"
#include "qel_export.h"
#include "skeleton.h"

namespace {

using skel::InBoolean;
using skel::InLong;
using skel::InString;
using skel::OutBoolean;
using skel::OutLong;
using skel::OutString;
using BinaryIn = skel::InValue<TndCert_BINARY>;
using RequestInfo = skel::InValue<TndCert_CERTREQINFO>;
using Names = skel::OutSequence<TndCert_NAMES_var, TndCert_NAMES>;
using Profiles = skel::OutSequence<TndCert_RLXPROFILES_var, TndCert_RLXPROFILES>;
using Labels = skel::OutSequence<TndCert_LABELS_var, TndCert_LABELS>;
using Binary = skel::OutSequence<TndCert_BINARY_var, TndCert_BINARY>;
using CertInfo = skel::OutStruct<TndCert_CERTINFO_var, TndCert_CERTINFO>;

}  // namespace

extern "C" {

// Binds C-linkage functions to the methods of TndCertImpl. Each dispatch function receives a
// stream and a servant and calls skel::serve with a method pointer and a list of marker types,
// which describe the method's parameters by position: In markers for arguments, Out markers for
// results. The registrar pairs the functions with operation names and registers them. A changed
// method signature therefore needs its marker list changed here, and a new operation needs both a
// function and a table entry.
void _sk_QelSecurity_TndCert_GetErrMsg(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetErrMsg, InLong, OutString>(s, servant);
}

// Takes no argument from the caller; the name sequence and the code are both results.
void _sk_QelSecurity_TndCert_GetModules(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetModules, Names, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetTokens(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetTokens, InString, Names, OutLong>(s, servant);
}

// The first OutLong is the context and the second the error code. They have the same type, so only
// their position tells them apart.
void _sk_QelSecurity_TndCert_GetTokenContext(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetTokenContext, InString, InString, OutLong, OutLong>(s, servant);
}

// The five label listings share this shape, so naming the wrong method in one of them would still
// compile.
void _sk_QelSecurity_TndCert_GetUserCertificates(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetUserCertificates, InLong, Labels, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetCACertificates(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetCACertificates, InLong, Labels, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetOtherCertificates(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetOtherCertificates, InLong, Labels, OutLong>(s, servant);
}

// The two InLong markers after the PIN are its length and the user type, in that order.
void _sk_QelSecurity_TndCert_Login(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::Login, InLong, BinaryIn, InLong, InLong, OutLong>(s, servant);
}

// The method's CORBA::Boolean return value has no marker; the list covers parameters only, here
// ref and err.
void _sk_QelSecurity_TndCert_Logout(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::Logout, InLong, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetTrustedCAs(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetTrustedCAs, InLong, Labels, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetPrivateKeys(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetPrivateKeys, InLong, Labels, OutLong>(s, servant);
}

// The size in bits comes first and the code second, both as OutLong.
void _sk_QelSecurity_TndCert_GetMaxRSAKeySize(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetMaxRSAKeySize, InLong, OutLong, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GenerateKeyPair(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenerateKeyPair, InLong, InLong, InString, OutLong>(s, servant);
}

// The suffix __1 gives the longer form a C name and an operation name of its own. InBoolean is the
// sensitive flag, placed between key size and label.
void _sk_QelSecurity_TndCert_GenerateKeyPair__1(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenerateKeyPair__1, InLong, InLong, InBoolean, InString, OutLong>(s, servant);
}

// RequestInfo carries the whole TndCert_CERTREQINFO struct, which the method receives by const
// reference.
void _sk_QelSecurity_TndCert_GenCertRequest(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenCertRequest, InLong, InLong, InString, RequestInfo, OutString, OutLong>(s, servant);
}

// Differs from the form above by the InBoolean for sensitive ahead of the label.
void _sk_QelSecurity_TndCert_GenCertRequest__1(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenCertRequest__1, InLong, InLong, InBoolean, InString, RequestInfo, OutString, OutLong>(
        s, servant);
}

// The certificate is a sequence that knows its own length, so no length follows it, unlike the PIN
// in Login. The InLong after it is the format.
void _sk_QelSecurity_TndCert_InstallCert(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::InstallCert, InLong, BinaryIn, InLong, OutString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_ReleaseTokenContext(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::ReleaseTokenContext, InLong, OutLong>(s, servant);
}

// Has no InLong for a token reference, as the method works without a token context.
void _sk_QelSecurity_TndCert_GetRLXProfiles(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetRLXProfiles, Profiles, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetRLXProfileInfo(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetRLXProfileInfo, InString, OutString, OutLong>(s, servant);
}

// The old label comes first and the new one second; exchanging them would compile and rename in
// the wrong direction.
void _sk_QelSecurity_TndCert_RenameLabel(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::RenameLabel, InLong, InString, InString, OutLong>(s, servant);
}

// The trust value is a result here, so it is an OutLong ahead of the code.
void _sk_QelSecurity_TndCert_GetCATrustInfo(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetCATrustInfo, InLong, InString, OutLong, OutLong>(s, servant);
}

// The same trust value now travels inwards, hence InLong in the place where GetCATrustInfo has
// OutLong.
void _sk_QelSecurity_TndCert_ModifyCATrustInfo(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::ModifyCATrustInfo, InLong, InString, InLong, OutLong>(s, servant);
}

// Two pairs of octets and length: the old PIN first, then the new one. Each length belongs to the
// sequence before it.
void _sk_QelSecurity_TndCert_ChangePin(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::ChangePin, InLong, BinaryIn, InLong, BinaryIn, InLong, OutLong>(s, servant);
}

// The OutStruct type is spelled out in place, as this is its only use; CertInfo has an alias
// because two operations share it.
void _sk_QelSecurity_TndCert_ModuleInfo(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::ModuleInfo, InLong, skel::OutStruct<TndCert_MODULEINFO_var, TndCert_MODULEINFO>, OutLong>(
        s, servant);
}

void _sk_QelSecurity_TndCert_TokenInfo(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::TokenInfo, InLong, skel::OutStruct<TndCert_TOKENINFO_var, TndCert_TOKENINFO>, OutLong>(
        s, servant);
}

// Returns a string and the code; the __1 form below puts an OutBoolean in front of the string.
void _sk_QelSecurity_TndCert_GetPrivateKeyInfo(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetPrivateKeyInfo, InLong, InString, OutString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetPrivateKeyInfo__1(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetPrivateKeyInfo__1, InLong, InString, OutBoolean, OutString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetCertInfo(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetCertInfo, InLong, InString, CertInfo, OutLong>(s, servant);
}

// Adds an OutBoolean before the struct, in the same way as GetPrivateKeyInfo__1 adds one before
// its string.
void _sk_QelSecurity_TndCert_GetCertInfo__1(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetCertInfo__1, InLong, InString, OutBoolean, CertInfo, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_VerifyCert(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::VerifyCert, InLong, InString, OutString, OutLong>(s, servant);
}

// The three delete operations have the same marker list, so only the method pointer decides what
// is removed.
void _sk_QelSecurity_TndCert_DeleteCert(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::DeleteCert, InLong, InString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_DeletePrivateKey(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::DeletePrivateKey, InLong, InString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_DeleteCertAndPrivateKey(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::DeleteCertAndPrivateKey, InLong, InString, OutLong>(s, servant);
}

// Binary describes an outgoing TndCert_BINARY, whereas BinaryIn is used for an incoming one; the
// sequence type is the same.
void _sk_QelSecurity_TndCert_GetCert(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetCert, InLong, InString, InLong, Binary, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_InitUserPin(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::InitUserPin, InLong, BinaryIn, InLong, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetCertificateDigest(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetCertificateDigest, InLong, InString, OutString, Binary, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GetCertificateByDigest(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetCertificateByDigest, InLong, InString, OutString, OutLong>(s, servant);
}

// Together with Base64Decode this handles plain data, so neither list has a token reference.
void _sk_QelSecurity_TndCert_Base64Encode(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::Base64Encode, BinaryIn, OutString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_Base64Decode(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::Base64Decode, InString, Binary, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GenerateTestCA(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenerateTestCA, InLong, BinaryIn, OutLong>(s, servant);
}

// The three InLong markers are format, months and usage. As they share a type, a changed order in
// the method would not be caught by the compiler.
void _sk_QelSecurity_TndCert_GenerateCertSignedByTestCA(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenerateCertSignedByTestCA, InLong, BinaryIn, InString, InLong, InLong, InLong, Binary,
                OutLong>(s, servant);
}

// Here the three longs are key size, months and usage, and the request details arrive as a struct
// instead of a text.
void _sk_QelSecurity_TndCert_GenerateAndSaveCertSignedByTestCA(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenerateAndSaveCertSignedByTestCA, InLong, BinaryIn, RequestInfo, InString, InLong,
                InLong, InLong, OutLong>(s, servant);
}

// InBoolean for sensitive splits the longs: key size before it, months and usage after it.
void _sk_QelSecurity_TndCert_GenerateAndSaveCertSignedByTestCA__1(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenerateAndSaveCertSignedByTestCA__1, InLong, BinaryIn, RequestInfo, InString, InLong,
                InBoolean, InLong, InLong, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_RemoveTestCA(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::RemoveTestCA, InLong, BinaryIn, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_IsEntrustAvailable(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::IsEntrustAvailable, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_IsEntrustCMSAvailable(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::IsEntrustCMSAvailable, OutString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_GenerateAndSaveEntrustCert(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GenerateAndSaveEntrustCert, InLong, InLong, InBoolean, InString, RequestInfo, InString,
                InString, InString, OutString, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_VerifyEntrustCert(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::VerifyEntrustCert, InLong, InString, InString, OutString, OutString, OutLong>(s, servant);
}

// The two InBoolean markers are exportable and flag; the two BinaryIn markers after them are the
// integrity password and then the privacy password.
void _sk_QelSecurity_TndCert_ImportPKCS12CertAndKey(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::ImportPKCS12CertAndKey, InLong, BinaryIn, InBoolean, InBoolean, BinaryIn, BinaryIn,
                Labels, OutLong>(s, servant);
}

// The four longs are the key algorithm, the certificate algorithm, the encryption iterations and
// the MAC iterations. The method itself passes the last two to the engine in reverse, so this
// order must follow the method and not the engine call.
void _sk_QelSecurity_TndCert_ExportPKCS12CertAndKey(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::ExportPKCS12CertAndKey, InLong, InBoolean, BinaryIn, BinaryIn, InString, InBoolean,
                InBoolean, InLong, InLong, InLong, InLong, Binary, OutLong>(s, servant);
}

void _sk_QelSecurity_TndCert_SetPrivateKeySensitivity(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::SetPrivateKeySensitivity, InLong, InString, OutLong>(s, servant);
}

// The reference stays in the list although the method ignores it, because the markers must match
// its signature.
void _sk_QelSecurity_TndCert_GetAvailablePbeAlgorithms(OrvStream *s, void *servant) {
    skel::serve<&TndCertImpl::GetAvailablePbeAlgorithms, InLong,
                skel::OutSequence<TndCert_PBEALGOS_var, TndCert_PBEALGOS>, OutLong>(s, servant);
}

// The second argument is a slot for skel::create and not a servant as in the operations.
void _sk_QelSecurity_TndCert__create(OrvStream *s, void *slot) { skel::create<TndCertImpl>(s, slot); }

void _sk_QelSecurity_TndCert__destroy(OrvStream *s, void *servant) { skel::destroy<TndCertImpl>(s, servant); }

// The 53 operations in the interface's order, then _create and _destroy.
QEL_EXPORT void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry) {
    // Static, so the entries outlive the call. The order here, not that of the functions above,
    // sets the registration order: RenameLabel is the tenth entry although its function is defined
    // much later. Both __1 forms and short forms need entries of their own.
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
    // The callbacks are installed before the first operation is registered.
    KitInstallCallbacks();
    skel::register_all(registry, kOperations);
}

}  // extern "C"
