// Shared helpers of the toolkit tests: a counting callback table, object
// holders, hex, and running the openssl command line in a scratch folder.
#ifndef TESTS_CRYPTOKIT_KIT_TEST_H
#define TESTS_CRYPTOKIT_KIT_TEST_H

#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cryptokit.h"
#include "../pki/hex_text.h"
#include "kitcallbacks.h"

namespace kittest {

using Bytes = std::vector<unsigned char>;

// Blocks the toolkit holds through the callbacks right now.
inline std::atomic<long> &LiveBlocks() {
    // A static inside an inline function is one object for the whole program, so all test files
    // share this count. It is atomic because some tests allocate from several threads.
    static std::atomic<long> live{0};
    return live;
}

// A failed allocation is not counted, because no block exists that could come back through
// CountingFree.
inline void *CountingMalloc(unsigned int len) {
    void *p = kit_malloc(len);
    if (p != nullptr) ++LiveBlocks();
    return p;
}

// The count changes in two cases: a null block that yields memory is a new block, and a block that
// yields null is counted as gone. Resizing a block, moved or not, leaves one block where there was
// one.
inline void *CountingRealloc(void *block, unsigned int len) {
    void *p = kit_realloc(block, len);
    if (block == nullptr && p != nullptr) ++LiveBlocks();
    if (block != nullptr && p == nullptr) --LiveBlocks();
    return p;
}

// Secret bytes that no block the toolkit frees may still hold.
struct FreedBlockWatch {
    // Guards both fields below, since blocks may be freed on several threads at once.
    std::mutex mutex;
    Bytes pattern;
    int hits = 0;
};
inline FreedBlockWatch &Watch() {
    static FreedBlockWatch watch;
    return watch;
}

// The search has to come before kit_free, while the block may still be read. It covers the whole
// usable size, which can be larger than the size asked for, so bytes left in the tail are found
// too.
inline void CountingFree(void *block) {
    if (block != nullptr) {
        --LiveBlocks();
        FreedBlockWatch &w = Watch();
        std::lock_guard<std::mutex> lock(w.mutex);
        // An empty pattern means that nothing is being watched. Without this test memmem would
        // find the empty pattern in every block.
        if (!w.pattern.empty() &&
            memmem(block, malloc_usable_size(block), w.pattern.data(), w.pattern.size()) != nullptr)
            ++w.hits;
    }
    kit_free(block);
}

// Watches freed toolkit blocks for the pattern while it lives; Hits() counts
// the blocks freed with the pattern still in them.
class ScopedWatch {
public:
    // There is one pattern for the whole process, so a second watch made while this one lives
    // would replace its pattern and reset its hits. Keep one at a time.
    explicit ScopedWatch(const Bytes &pattern) {
        std::lock_guard<std::mutex> lock(Watch().mutex);
        Watch().pattern = pattern;
        Watch().hits = 0;
    }
    // Clearing the pattern ends the search for later frees.
    ~ScopedWatch() {
        std::lock_guard<std::mutex> lock(Watch().mutex);
        Watch().pattern.clear();
    }
    int Hits() const {
        std::lock_guard<std::mutex> lock(Watch().mutex);
        return Watch().hits;
    }
};

// The library's routines, with allocation counted, registered once for the
// whole test process.
inline void RegisterCountingCallbacks() {
    // Each test's SetUp comes through here, but the table may be registered just once in a
    // process.
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, so the pointer given to the library stays valid until the process ends.
        static const B_CALLBACKS table = {
            kit_memset,     kit_memcpy,  kit_memmove, kit_memcmp, CountingMalloc,
            CountingRealloc, CountingFree, kit_strlen, kit_strcpy, kit_strcmp,
        };
        // A failed ASSERT leaves the lambda and not the test, and call_once takes that as done, so
        // later tests do not try again.
        ASSERT_EQ(B_OK, B_RegisterCallbacks(&table));
    });
}

// Every toolkit test checks that it gives back each block it took.
class KitTest : public ::testing::Test {
protected:
    // A fixture with a SetUp of its own must call this one before it uses the toolkit, so that the
    // counting routines are in place and the baseline is taken first.
    void SetUp() override {
        RegisterCountingCallbacks();
        baseline_ = LiveBlocks().load();
    }
    // Objects local to the test body are already destroyed here. Comparing with the baseline and
    // not with zero leaves out blocks that were held before the test began.
    void TearDown() override { EXPECT_EQ(baseline_, LiveBlocks().load()) << "toolkit blocks leaked"; }

private:
    long baseline_ = 0;
};

// Owns one algorithm object from construction to the end of the scope. Copying is off because two
// owners would destroy the same handle, and the conversion lets it be passed straight to the
// toolkit's calls.
struct Alg {
    B_ALGORITHM_OBJ obj = nullptr;
    Alg() { EXPECT_EQ(B_OK, B_CreateAlgorithmObject(&obj)); }
    // The default constructor runs first and creates the object. If the settings are refused, the
    // failure is recorded and the object stays around.
    explicit Alg(B_ALG_INFO_TYPE selector, const void *params = nullptr) : Alg() {
        EXPECT_EQ(B_OK, B_SetAlgorithmInfo(obj, selector, params));
    }
    ~Alg() { B_DestroyAlgorithmObject(&obj); }
    Alg(const Alg &) = delete;
    Alg &operator=(const Alg &) = delete;
    operator B_ALGORITHM_OBJ() const { return obj; }
};

// Owns a key object in the same way. It starts without a key, which the test puts in later.
struct Key {
    B_KEY_OBJ obj = nullptr;
    Key() { EXPECT_EQ(B_OK, B_CreateKeyObject(&obj)); }
    ~Key() { B_DestroyKeyObject(&obj); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    operator B_KEY_OBJ() const { return obj; }
};

// Every method the toolkit has.
inline const B_ALGORITHM_METHOD *const *AllMethods() {
    static const B_ALGORITHM_METHOD *const list[] = {
        &MethodMD2,           &MethodMD5,           &MethodSHA1,
        &MethodHMAC,          &MethodMD5Random,     &MethodRSAKeyGen,
        &MethodRSAPublicEncrypt, &MethodRSAPublicDecrypt, &MethodRSAPrivateEncrypt,
        &MethodRSAPrivateDecrypt, &MethodDESCBCEncrypt, &MethodDESCBCDecrypt,
        &MethodDES3CBCEncrypt, &MethodDES3CBCDecrypt, &MethodRC2CBCEncrypt,
        &MethodRC2CBCDecrypt, &MethodRC4,           &MethodDHKeyAgree,
        nullptr,
    };
    return list;
}

// Characters that are not hex digits are skipped, so text may be spaced, and an odd digit at the
// end is dropped: "01 0" gives the single byte 01.
inline Bytes FromHex(const std::string &hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const unsigned char *p, size_t n) { return hex_text::lower(p, n); }
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

inline Bytes FromText(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The item points into b and copies nothing, so b must outlive it and must not be resized
// meanwhile. The non-const reference keeps temporaries out.
inline ITEM ItemOf(Bytes &b) { return ITEM{b.data(), static_cast<unsigned int>(b.size())}; }

// Makes a copy, which stays valid after the key object or the next query has replaced what the
// item points to.
inline Bytes BytesOf(const ITEM &item) { return Bytes(item.data, item.data + item.len); }

// A scratch folder for files handed to the openssl command line.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100 && path_.empty(); ++i) {
            auto candidate = base / ("cryptokit-test-" + std::to_string(rd()));
            // create_directory returns false for a folder that already exists, so another run's
            // folder is never taken over and the next random name is tried.
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
    }
    ~ScratchDir() {
        // The overload with an error code does not throw on a failed removal, which a destructor
        // must not do.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string &name) const { return (path_ / name).string(); }
    void Write(const std::string &name, const Bytes &data) const {
        std::ofstream out(File(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    Bytes Read(const std::string &name) const {
        // A file that cannot be opened reads as empty, so callers check for empty data where it
        // matters.
        std::ifstream in(File(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

// Runs a shell command; its exit status, with stdout and stderr in *output.
inline int Run(const std::string &command, std::string *output = nullptr) {
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
    // The pipe is read to its end before this, so a command with much output cannot block on a
    // full pipe while its end is awaited.
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    // -1 lies outside the exit codes 0 to 255 and stands for a command that was not started or was
    // ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Init, one Update over the whole input and Final; the output is the two
// parts together.  Returns the first failing status.
inline int Crypt(bool encrypt, B_ALGORITHM_OBJ alg, B_KEY_OBJ key, const Bytes &in, Bytes *out,
                 size_t room_extra = 8, B_ALGORITHM_OBJ random = nullptr) {
    // The room is the input size plus room_extra, so a caller can set an exact limit: 117 bytes
    // with 11 extra leave just 128.
    out->assign(in.size() + room_extra, 0);
    int status = encrypt ? B_EncryptInit(alg, key, AllMethods(), nullptr)
                         : B_DecryptInit(alg, key, AllMethods(), nullptr);
    if (status != B_OK) return status;
    unsigned int first = 0, second = 0;
    const unsigned int room = static_cast<unsigned int>(out->size());
    status = encrypt ? B_EncryptUpdate(alg, out->data(), &first, room, in.data(),
                                       static_cast<unsigned int>(in.size()), random, nullptr)
                     : B_DecryptUpdate(alg, out->data(), &first, room, in.data(),
                                       static_cast<unsigned int>(in.size()), random, nullptr);
    if (status != B_OK) return status;
    // Final writes behind what Update wrote and is told of the remaining room alone.
    status = encrypt ? B_EncryptFinal(alg, out->data() + first, &second, room - first, random, nullptr)
                     : B_DecryptFinal(alg, out->data() + first, &second, room - first, random, nullptr);
    if (status != B_OK) return status;
    out->resize(first + second);
    return B_OK;
}

}  // namespace kittest

#endif  // TESTS_CRYPTOKIT_KIT_TEST_H
