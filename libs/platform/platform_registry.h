// The registry calls the supervisor makes, over a text file in the form regedit exports.
//
// HKEY_LOCAL_MACHINE is the file named by the environment variable VESSMAR_REGISTRY_FILE
// (default /etc/vessmar/registry.reg). The file holds sections and values:
//
//   Windows Registry Editor Version 5.00
//   ; a comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product]
//   "InstallLocation"="/opt/vendor/product"      text (REG_SZ), stored with its terminating NUL
//   "Raw"=hex(2):2f,00                           raw bytes of type N (N in hexadecimal)
//   "Blob"=hex:01,02,\                           REG_BINARY; a trailing backslash continues
//     03                                         the byte list on the next line
//   "Count"=dword:0000002a                       REG_DWORD, little-endian
//   @="default value"                            the value without a name
//
// In quoted texts \\ stands for a backslash and \" for a quote. Key paths and value names
// compare without regard to ASCII case. Lines that do not parse are skipped. The file is UTF-8
// (a byte-order mark is allowed) or UTF-16 with its byte-order mark, as regedit exports it.
//
// A key is read from the file when it is opened and answers from that copy. A key that the file
// does not hold, or a file that does not exist, opens as an empty key: nothing is ever written.
// A file that exists but cannot be read fails the open with the system code of the failure.
#pragma once

#include <cstdint>
#include <string>

#include "platform_win32.h"

namespace NS_PLATFORM {

struct RegistryKeyData;
using HKEY = RegistryKeyData*;
extern const HKEY HKEY_LOCAL_MACHINE;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;

inline constexpr const char* kRegistryFileVariable = "VESSMAR_REGISTRY_FILE";
inline constexpr const char* kRegistryFileDefault = "/etc/vessmar/registry.reg";
// A file larger than this is refused (ERROR_NOT_ENOUGH_MEMORY) rather than read.
inline constexpr std::int64_t kRegistryFileLimit = 16 * 1024 * 1024;

// Opens (the stand-in never creates) subKey below root; the answer is a system error code.
// Only HKEY_LOCAL_MACHINE is a valid root; class, options, access, security and disposition
// are accepted and not used.
LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                     DWORD samDesired, void* security, HKEY* result, DWORD* disposition);

// Reads one value. type (when given) receives its type. With data null and size given, size
// receives the value's length. With data given, size holds the room; when the value does not fit
// the answer is ERROR_MORE_DATA and size receives the length needed. A missing value answers
// ERROR_FILE_NOT_FOUND.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);

LONG RegCloseKey(HKEY key);

// Why the key has no value of that name, in words for the operator: no such file, not the
// regedit text form (and why), no such key in the file, or no such value under the key. Empty
// when the value is there.
std::string registryValueAbsence(HKEY key, const char* valueName);

// Whether the key's file is in the regedit text form but simply holds no such value (there is no
// file, no such key in it, or no such value under the key): nothing is stored yet. False when the
// value is there or the file is not in the text form.
bool registryValueNotStored(HKEY key, const char* valueName);

// The file that stands for HKEY_LOCAL_MACHINE, and how it was chosen.
struct RegistryFile {
    std::string path;
    bool fromVariable = false;  // named by VESSMAR_REGISTRY_FILE, otherwise the default
    // "chosen by VESSMAR_REGISTRY_FILE", or "the default: VESSMAR_REGISTRY_FILE is not set".
    std::string choice() const;
};
// As the environment names it now.
RegistryFile registryFile();
// The file an open key was read from (the root answers registryFile()).
RegistryFile registryKeyFile(HKEY key);
// The file the calling thread's last failed RegCreateKeyExA tried to read, and why it could not,
// in words that fit the file (the system code says "access denied" for a folder too).
struct RegistryOpenFailure {
    RegistryFile file;
    std::string reason;  // e.g. "a folder, not a file", "not readable: Permission denied"
};
RegistryOpenFailure lastRegistryOpenFailure();

// The path of the file that stands for HKEY_LOCAL_MACHINE.
std::string registryFilePath();
// RegQueryValueExA calls so far in this process (tests count the queries a read takes).
std::uint64_t registryQueryCount();

}  // namespace NS_PLATFORM
