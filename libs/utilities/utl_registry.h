// Typed reads of the values of one registry key under HKEY_LOCAL_MACHINE.
#pragma once

#include <functional>
#include <string>

#include "core_bufview.h"
#include "platform_registry.h"

namespace NS_UTL {

class RegistryKey {
public:
    // Receives the value's bytes as the registry answered them (a text with its terminating
    // NUL) and answers whether it took them.
    using Consumer = std::function<bool(GBufView)>;

    RegistryKey() = default;
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens path below HKEY_LOCAL_MACHINE for reading; one key per object.
    bool open(const std::string& path);
    // Hands the bytes of one value of the expected type to the consumer; false on any failure,
    // otherwise the consumer's answer.
    bool getValue(const std::string& name, NS_PLATFORM::DWORD expectedType,
                  const Consumer& consumer);
    // A text value (REG_SZ) without its one terminating NUL; out is left alone on failure.
    bool getValue(const std::string& name, std::string& out);

    bool isOpen() const { return d_key != nullptr; }

private:
    NS_PLATFORM::HKEY d_key = nullptr;
};

}  // namespace NS_UTL
