/*
 * Turns a type_info into a readable name, demangling it at most once per name pointer. The map is
 * heap-allocated and never deleted, so the returned pointers outlive static destruction; a mutex
 * guards it.
 */
#include "kern_typename.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace NS_KERN {

const char* readableTypeName(const std::type_info& type) {
    static std::mutex s_mutex;
    static auto* s_names = new std::unordered_map<const char*, std::string>();
    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = s_names->find(type.name());
    if (it == s_names->end()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
        it = s_names
                 ->emplace(type.name(),
                           status == 0 && demangled != nullptr ? demangled : type.name())
                 .first;
        // The demangled buffer is malloc-allocated and already copied into the map; freeing null
        // does nothing.
        std::free(demangled);
    }
    return it->second.c_str();
}

}  // namespace NS_KERN
