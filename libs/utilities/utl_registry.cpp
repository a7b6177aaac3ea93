#include "utl_registry.h"

#include <cstdint>
#include <limits>

#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "core_uniquebuf.h"

namespace P = NS_PLATFORM;

namespace NS_UTL {

RegistryKey::~RegistryKey() {
    if (d_key != nullptr) P::RegCloseKey(d_key);
}

bool RegistryKey::open(const std::string& path) {
    if (d_key != nullptr) {
        CHECKF("");
        return false;
    }
    P::HKEY key = nullptr;
    const P::LONG code =
        P::RegCreateKeyExA(P::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                           P::REG_OPTION_NON_VOLATILE, P::KEY_QUERY_VALUE, nullptr, &key, nullptr);
    if (code != static_cast<P::LONG>(P::ERROR_SUCCESS)) {
        const std::string reason = NS_CORE::systemErrorText(static_cast<std::uint32_t>(code));
        NS_LOG_RAW(NS_CORE::LOG_WARN, "RegistryKey: failed open '%s': %s", path, reason);
        // The file the open read and why it failed, in its own words: the system code alone
        // says "access denied" for a folder as well.
        const P::RegistryOpenFailure failure = P::lastRegistryOpenFailure();
        if (!failure.file.path.empty())
            NS_LOG_RAW(NS_CORE::LOG_WARN, "registry file '%s' (%s): %s", failure.file.path,
                       failure.file.choice(), failure.reason.empty() ? reason : failure.reason);
        return false;
    }
    d_key = key;
    return true;
}

bool RegistryKey::getValue(const std::string& name, P::DWORD expectedType,
                           const Consumer& consumer) {
    if (d_key == nullptr) {
        CHECKF("");
        return false;
    }
    P::BYTE first[16];
    GUniqueBuf grown;
    P::BYTE* target = first;
    P::DWORD size = sizeof(first);
    P::DWORD type = P::REG_NONE;
    P::LONG code = P::RegQueryValueExA(d_key, name.c_str(), nullptr, &type, target, &size);
    while (code == static_cast<P::LONG>(P::ERROR_MORE_DATA)) {
        // The size comes from outside: it must fit a buffer and must have grown, or the loop
        // would never end.
        if (size > static_cast<P::DWORD>(std::numeric_limits<std::int32_t>::max()) ||
            static_cast<std::int32_t>(size) <= grown.size()) {
            NS_LOG(NS_CORE::LOG_WARN, "(%s) - error %d", name, static_cast<int>(code));
            return false;
        }
        grown.adjust(0, static_cast<std::int32_t>(size) - grown.size());
        target = grown.data();
        size = static_cast<P::DWORD>(grown.size());
        code = P::RegQueryValueExA(d_key, name.c_str(), nullptr, &type, target, &size);
    }
    if (code != static_cast<P::LONG>(P::ERROR_SUCCESS)) {
        NS_LOG(NS_CORE::LOG_WARN, "(%s) - error %d", name, static_cast<int>(code));
        // Which file was read, and what in it is missing: the code alone names nothing. A value
        // that was simply never stored (a first run) is no fault, and the line says so.
        const std::string absence = P::registryValueAbsence(d_key, name.c_str());
        if (code == static_cast<P::LONG>(P::ERROR_FILE_NOT_FOUND) && !absence.empty()) {
            const P::RegistryFile file = P::registryKeyFile(d_key);
            if (P::registryValueNotStored(d_key, name.c_str()))
                NS_LOG(NS_CORE::LOG_INFO,
                       "(%s) - registry file '%s' (%s): %s; nothing is stored yet, which is no "
                       "fault (a first run, or nothing installed)",
                       name, file.path, file.choice(), absence);
            else
                NS_LOG(NS_CORE::LOG_WARN, "(%s) - registry file '%s' (%s): %s", name, file.path,
                       file.choice(), absence);
        }
        return false;
    }
    if (type != expectedType) {
        NS_LOG(NS_CORE::LOG_WARN, "(%s) - type=%d expected %d", name, static_cast<int>(type),
               static_cast<int>(expectedType));
        return false;
    }
    return consumer(GBufView(target, static_cast<std::int32_t>(size)));
}

bool RegistryKey::getValue(const std::string& name, std::string& out) {
    return getValue(name, P::REG_SZ, [&out](GBufView view) {
        if (view.empty()) {
            CHECKF("");
            return false;
        }
        std::string text(view.str());
        if (text.back() == '\0') text.pop_back();
        out = std::move(text);
        return true;
    });
}

}  // namespace NS_UTL
