// The token's C_SignInit + C_Sign (CKM_RSA_PKCS, 1024-bit key) timed against
// libcrypto's EVP_PKEY_sign with PKCS #1 padding on the same DigestInfo and
// key; prints token/libcrypto of the CPU time per signature (the median
// with --benchmark_repetitions).  Prints as well the check for other
// processes' changes beside a bare pread(2) of the lock file's 8 octets,
// which it makes, and what the check adds to a cheap call:
// C_GetAttributeValue on the shared token folder against the same call on a
// token without a folder, which has nothing to check.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kitcallbacks.h"
#include "pkcs11.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_store.h"
#include "tndpkcs11_sync.h"
#include "token_fixture.h"

namespace {

constexpr int kKeyBits = 1024;
constexpr size_t kSignatureLen = kKeyBits / 8;

// SHA-256 DigestInfo of a fixed message (RFC 8017 section 9.2).
std::vector<unsigned char> digestInfo() {
  static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<unsigned char> out(kPrefix, kPrefix + sizeof kPrefix);
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest("benchmark", 9, md, &mdLen, EVP_sha256(), nullptr);
  out.insert(out.end(), md, md + mdLen);
  return out;
}

EVP_PKEY *theKey() {
  static EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kKeyBits));
  return key;
}

std::vector<unsigned char> bnParam(const char *name) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(theKey(), name, &bn) != 1) return {};
  std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

// A token in a fresh temporary folder with the key on it, the user logged
// in; removed at exit.
struct Token {
  std::filesystem::path folder;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  bool ready = false;

  Token() {
    KitInstallCallbacks();
    std::string templ = (std::filesystem::temp_directory_path() / "token_benchXXXXXX").string();
    if (!mkdtemp(templ.data())) return;
    folder = templ;
    setenv("TNDPKCS11TOKEN", folder.c_str(), 1);
    char soPin[TNDCKI_DEFAULT_SO_PIN_LEN + 1], userPin[TNDCKI_DEFAULT_USER_PIN_LEN + 1];
    if (TNDCKIFirstUsePINs(soPin, sizeof soPin, userPin, sizeof userPin) != CKR_OK) return;
    if (C_Initialize(nullptr) != CKR_OK) return;
    if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
      return;
    if (C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(userPin), std::strlen(userPin)) !=
        CKR_OK)
      return;

    const char *names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<std::vector<unsigned char>> parts;
    for (const char *name : names) parts.push_back(bnParam(name));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_KEY_TYPE, &type, sizeof type}};
    for (int i = 0; i < 8; ++i) t.push_back({types[i], parts[i].data(), parts[i].size()});
    ready = C_CreateObject(session, t.data(), t.size(), &key) == CKR_OK;
    for (auto &p : parts) OPENSSL_cleanse(p.data(), p.size());
  }

  ~Token() {
    C_Finalize(nullptr);
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};

Token &token() {
  static Token t;
  return t;
}

// Runs of the load and save benchmarks so far, and whether one of the
// benchmarks on the module's token ran after one of them: its figures would
// not be the module's own, and no ratio is printed from them.
int folderRuns = 0;
bool moduleMeasuredAway = false;

void noteModuleTokenRun() { moduleMeasuredAway = moduleMeasuredAway || folderRuns > 0; }

void BM_Sign_Token(benchmark::State &state) {
  Token &tok = token();
  noteModuleTokenRun();
  if (!tok.ready) {
    state.SkipWithError("token setup failed");
    return;
  }
  std::vector<unsigned char> data = digestInfo();
  unsigned char sig[kSignatureLen];
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  for (auto _ : state) {
    CK_ULONG len = sizeof sig;
    if (C_SignInit(tok.session, &mechanism, tok.key) != CKR_OK ||
        C_Sign(tok.session, data.data(), data.size(), sig, &len) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
}

void BM_Sign_Libcrypto(benchmark::State &state) {
  std::vector<unsigned char> data = digestInfo();
  unsigned char sig[kSignatureLen];
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, theKey(), nullptr);
  if (!ctx || EVP_PKEY_sign_init(ctx) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
    state.SkipWithError("EVP_PKEY_sign_init failed");
    EVP_PKEY_CTX_free(ctx);
    return;
  }
  for (auto _ : state) {
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, data.data(), data.size()) <= 0) {
      state.SkipWithError("EVP_PKEY_sign failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_CTX_free(ctx);
}


// One cheap read of the token: the label of the key, the cost of an entry
// point's own steps.
void readLabels(benchmark::State &state, const Token &tok) {
  unsigned char label[64];
  for (auto _ : state) {
    CK_ATTRIBUTE attr = {CKA_LABEL, label, sizeof label};
    if (C_GetAttributeValue(tok.session, tok.key, &attr, 1) != CKR_OK) {
      state.SkipWithError("C_GetAttributeValue failed");
      break;
    }
    benchmark::DoNotOptimize(attr.ulValueLen);
  }
}

void BM_GetAttributeValue(benchmark::State &state) {
  Token &tok = token();
  noteModuleTokenRun();
  if (!tok.ready) return state.SkipWithError("token setup failed");
  readLabels(state, tok);
}

// A search of every object the user sees, handed out in one call.
void BM_FindObjects(benchmark::State &state) {
  Token &tok = token();
  noteModuleTokenRun();
  if (!tok.ready) return state.SkipWithError("token setup failed");
  CK_OBJECT_HANDLE found[64];
  for (auto _ : state) {
    CK_ULONG count = 0;
    if (C_FindObjectsInit(tok.session, nullptr, 0) != CKR_OK ||
        C_FindObjects(tok.session, found, 64, &count) != CKR_OK ||
        C_FindObjectsFinal(tok.session) != CKR_OK) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(count);
  }
}

// The same call with the token's folder hidden for the loop: the entry
// point's own steps without the change check.
void BM_GetAttributeValue_NoChangeCheck(benchmark::State &state) {
  Token &tok = token();
  noteModuleTokenRun();
  if (!tok.ready) return state.SkipWithError("token setup failed");
  const char kept = TNDCKITokenRecord.folder[0];
  TNDCKITokenRecord.folder[0] = '\0';
  readLabels(state, tok);
  TNDCKITokenRecord.folder[0] = kept;
}

// The check of an unchanged token as every entry point makes it.
void BM_ChangeCheck(benchmark::State &state) {
  Token &tok = token();
  noteModuleTokenRun();
  if (!tok.ready) return state.SkipWithError("token setup failed");
  for (auto _ : state) {
    if (TNDCKISyncToken(&TNDCKITokenRecord, TNDCKISessionData.sessions,
                        TNDCKISessionData.TNDCKITotalSessionCount) != CKR_OK) {
      state.SkipWithError("check failed");
      break;
    }
  }
}

// What the check reads: the lock file's 8 octets, with a pread(2) of its own.
void BM_ChangeCheck_BarePread(benchmark::State &state) {
  Token &tok = token();
  noteModuleTokenRun();
  if (!tok.ready) return state.SkipWithError("token setup failed");
  const int fd = ::open((tok.folder / "tndcert.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return state.SkipWithError("no lock file");
  unsigned char counter[8];
  for (auto _ : state) {
    if (::pread(fd, counter, sizeof counter, 0) != static_cast<ssize_t>(sizeof counter)) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(counter);
  }
  ::close(fd);
}


// A token folder holding n objects (half certificates, half private keys)
// besides a new token's ten, written directly by the fixture writer.
struct FixtureToken {
  explicit FixtureToken(size_t n) {
    char folder[] = "/tmp/tokenbenchXXXXXX";
    if (!mkdtemp(folder)) return;
    path = folder;
    setenv("TNDPKCS11TOKEN", path.c_str(), 1);
    qeltest::TokenFixtureCounts counts;
    counts.certificates = n / 2;
    counts.privateKeys = n - n / 2;
    ok = qeltest::WriteTokenFixture(path, counts) == CKR_OK;
  }
  ~FixtureToken() {
    unsetenv("TNDPKCS11TOKEN");
    if (!path.empty()) (void)std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
  bool ok = false;
};

// Load of both files and the user's login (the private stream decrypted).
void BM_LoadAndLogin(benchmark::State &state) {
  ++folderRuns;
  KitInstallCallbacks();
  FixtureToken fixture(static_cast<size_t>(state.range(0)));
  if (!fixture.ok) return state.SkipWithError("fixture failed");
  for (auto _ : state) {
    TNDCKIToken token{};
    CK_BBOOL loaded = CK_FALSE;
    if (TNDCKILoadToken(&token, &loaded) != CKR_OK ||
        TNDCKILogin(CKU_USER, reinterpret_cast<const CK_UTF8CHAR *>(qeltest::kFixtureUserPin), 6, &token,
                    nullptr, 0) != CKR_OK)
      state.SkipWithError("load failed");
    state.PauseTiming();
    TNDCKIFreeToken(&token, &loaded);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A save of every object: the private stream encrypted again and both
// files committed.
void BM_Save(benchmark::State &state) {
  ++folderRuns;
  KitInstallCallbacks();
  FixtureToken fixture(static_cast<size_t>(state.range(0)));
  if (!fixture.ok) return state.SkipWithError("fixture failed");
  TNDCKIToken token{};
  CK_BBOOL loaded = CK_FALSE;
  if (TNDCKILoadToken(&token, &loaded) != CKR_OK ||
      TNDCKILogin(CKU_USER, reinterpret_cast<const CK_UTF8CHAR *>(qeltest::kFixtureUserPin), 6, &token, nullptr,
                  0) != CKR_OK)
    return state.SkipWithError("load failed");
  for (auto _ : state) {
    token.ismodified = 1;
    if (TNDCKISaveToken(&token) != CKR_OK) state.SkipWithError("save failed");
  }
  TNDCKIFreeToken(&token, &loaded);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The benchmarks on the module's own token, and those on token folders of
// their own.  The module keeps the lock (and its change counter) of one
// folder at a time, so a load or save benchmark moves it away from its
// token, whose change check then looks at the files on every call: the two
// groups are registered and run one after the other, never interleaved.
void registerModuleTokenBenchmarks() {
  benchmark::RegisterBenchmark("BM_Sign_Token", BM_Sign_Token);
  benchmark::RegisterBenchmark("BM_Sign_Libcrypto", BM_Sign_Libcrypto);
  benchmark::RegisterBenchmark("BM_GetAttributeValue", BM_GetAttributeValue);
  benchmark::RegisterBenchmark("BM_GetAttributeValue_NoChangeCheck",
                               BM_GetAttributeValue_NoChangeCheck);
  benchmark::RegisterBenchmark("BM_ChangeCheck", BM_ChangeCheck);
  benchmark::RegisterBenchmark("BM_ChangeCheck_BarePread", BM_ChangeCheck_BarePread);
  benchmark::RegisterBenchmark("BM_FindObjects", BM_FindObjects);
}

void registerFolderBenchmarks() {
  for (const int n : {100, 1000, 10000}) {
    benchmark::RegisterBenchmark("BM_LoadAndLogin", BM_LoadAndLogin)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Save", BM_Save)->Arg(n)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char **argv) {
  /* On a loaded machine the load changes while the benchmarks run: by
   * default each is repeated and the repetitions are interleaved, so that a
   * ratio compares medians taken under the same load. Flags given on the
   * command line come later and win. */
  std::vector<char *> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=15";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleaving, aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  qelbench::RatioReporter reporter(qelbench::RatioReporter::Clock::kCpu);
  /* Each group runs what the filter selects of it. */
  registerModuleTokenBenchmarks();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  registerFolderBenchmarks();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (moduleMeasuredAway) {
    std::printf("no ratio: the module's token was measured after a load or save benchmark "
                "had moved the module to a folder of its own\n");
    return 0;
  }
  reporter.each_pair({"Sign"}, "Token", "Libcrypto", [](const char *, double token, double libcrypto) {
    std::printf("ratio Sign token/libcrypto = %.3f (target <= 1.05)\n", token / libcrypto);
  });
  const std::optional<double> check = reporter.time("BM_ChangeCheck");
  const std::optional<double> pread = reporter.time("BM_ChangeCheck_BarePread");
  if (check && pread)
    std::printf("ratio change check/bare 8-octet pread = %.3f (%.1f ns, %.1f ns; target <= 1.2)\n",
                *check / *pread, *check, *pread);
  const std::optional<double> with = reporter.time("BM_GetAttributeValue");
  const std::optional<double> without = reporter.time("BM_GetAttributeValue_NoChangeCheck");
  if (with && without)
    std::printf("C_GetAttributeValue %.1f ns with the change check, %.1f ns without: "
                "the check adds %.1f ns\n",
                *with, *without, *with - *without);
  return 0;
}
