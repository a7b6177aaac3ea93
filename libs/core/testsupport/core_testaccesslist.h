// An access-control list in the binary form the kernel keeps in the extended attribute
// "system.posix_acl_access" (what setfacl writes): version 2, then tag, permissions and id per
// entry, in tag order. For the tests of what must not survive or be trusted when a former owner
// set such a list.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace NS_CORE {
namespace testing {

struct AccessListEntry {
    enum Tag : std::uint16_t {
        Owner = 0x01,
        User = 0x02,
        OwningGroup = 0x04,
        Group = 0x08,
        Mask = 0x10,
        Others = 0x20
    };
    static constexpr std::uint32_t kNoId = 0xffffffffu;
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id = kNoId;
};

inline std::string accessList(std::initializer_list<AccessListEntry> entries) {
    const std::uint32_t version = 2;
    std::string value(sizeof version, '\0');
    std::memcpy(value.data(), &version, sizeof version);  // little-endian, as the kernel reads it
    for (const AccessListEntry& entry : entries) {
        char bytes[8];
        std::memcpy(bytes, &entry.tag, 2);
        std::memcpy(bytes + 2, &entry.perm, 2);
        std::memcpy(bytes + 4, &entry.id, 4);
        value.append(bytes, sizeof bytes);
    }
    return value;
}

}  // namespace testing
}  // namespace NS_CORE
