// Run-time loading of sibling libraries by base name.
#include "orv.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The name is joined to a folder path in OrvClient_LoadLibrary, so it must be a single path
// component: a slash or backslash anywhere, "." and "..", and a null or empty name are refused.
bool safe_base_name(const char *name) {
    if (!name || !*name) return false;
    if (std::strchr(name, '/') || std::strchr(name, '\\')) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Asks the dynamic linker which loaded file holds the address and returns that file's folder. An
// unknown address or a path without a slash gives an empty string, which search_folders leaves
// out.
std::string folder_of(const void *address) {
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> search_folders(const void *caller) {
    std::vector<std::string> folders;
    std::string own = folder_of(caller);
    if (!own.empty()) folders.push_back(own);
    if (const char *list = std::getenv("ORV_LIBRARY_PATH")) {
        std::string rest = list;
        size_t start = 0;
        while (start <= rest.size()) {
            size_t colon = rest.find(':', start);
            std::string folder = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // Empty entries are skipped, so "/a::/b" yields "/a" and "/b".
            if (!folder.empty()) folders.push_back(folder);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return folders;
}

}  // namespace

extern "C" {

void *OrvClient_LoadLibrary(const char *base_name) {
    if (!safe_base_name(base_name)) return nullptr;
    try {
        // The return address lies in the code that made this call, so that library's own folder is
        // tried first, then those of ORV_LIBRARY_PATH in order; the first file that loads wins.
        for (const std::string &folder : search_folders(__builtin_return_address(0))) {
            std::string path = folder + "/" + base_name + ".so";
            if (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        }
    } catch (...) {
    }
    return nullptr;
}

void *OrvClient_FuncLookup(void *library, const char *function_name) {
    if (!library || !function_name) return nullptr;
    return dlsym(library, function_name);
}

void *OrvPseudoJava_getJNIEnv(void) { return nullptr; }

}  // extern "C"
