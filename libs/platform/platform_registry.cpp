/*
 * Reads a registry in regedit's text export form from a file named by an environment variable (or
 * a built-in default), keeps one key's values and answers value queries on it. RegCreateKeyExA on
 * HKEY_LOCAL_MACHINE reads the whole file, converts UTF-16 with a byte-order mark to UTF-8, joins
 * continued byte lists and parses the wanted key's value lines into a heap-allocated
 * RegistryKeyData. RegQueryValueExA and the two absence helpers then work on that map, and
 * RegCloseKey deletes it. Shared state is the static root key, a global query counter and a
 * per-thread record of the last failed open.
 */
#include "platform_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace NS_PLATFORM {

// One opened key, or the root: the root has isRoot set and is never filled, while every other key
// comes from RegCreateKeyExA through new and is freed by RegCloseKey.
struct RegistryKeyData {
    struct Value {
        DWORD type = REG_NONE;
        std::string bytes;
    };
    bool isRoot = false;
    // A later line for the same name replaces an earlier one, and a "-" deletion removes it, so
    // the map holds the state after the last line.
    std::map<std::string, Value> values;  // by lower-case name
    // What the file held, for the operator when a value is not there.
    enum Form { NoFile, Text, NoKeyLines, NulBytes } form = Text;
    // Set when any [..] line matched the wanted path, even one with no values under it, so an
    // empty key is told apart from a missing one.
    bool keyFound = false;
    RegistryFile file;
    std::string path;  // "HKEY_LOCAL_MACHINE\<sub key>" as asked for
};

namespace {

// The root key whose address is HKEY_LOCAL_MACHINE; it is never deleted and never queried.
RegistryKeyData s_localMachine{true, {}, RegistryKeyData::Text, false, {}, {}};
// Counts every RegQueryValueExA call, including those that fail on a bad handle.
std::atomic<std::uint64_t> s_queries{0};
// Per thread, so one thread's failed open does not show up as another's; a successful open clears
// it.
thread_local RegistryOpenFailure t_openFailure;

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Blanks and tabs go from both ends, a carriage return only from the end.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string unreadable(int error) { return std::string("not readable: ") + std::strerror(error); }

std::string tooLarge() {
    return "larger than " + std::to_string(kRegistryFileLimit) + " bytes: not read";
}

// Reads the whole file; nullopt with code and reason set when it cannot be read. A missing file
// is an empty registry.
std::optional<std::string> readRegistryFile(const std::string& path, DWORD& code,
                                            std::string& reason, bool& missing) {
    // Without blocking: a FIFO put where the file should be would wait for a writer for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A missing file succeeds with empty content; the missing flag lets the caller mark the key
    // NoFile instead of failing.
    if (fd < 0) {
        const int error = errno;
        missing = error == ENOENT;
        if (missing) return std::string();
        code = systemCodeFromErrno(error);
        reason = unreadable(error);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        code = systemCodeFromErrno(error);
        reason = unreadable(error);
        ::close(fd);
        return std::nullopt;
    }
    // The type check uses fstat on the open descriptor, so it judges the same file that is then
    // read.
    if (!S_ISREG(st.st_mode)) {  // a folder or a device is no registry
        code = ERROR_ACCESS_DENIED;
        reason = S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    // Checked before reading and again for each chunk, since the file can grow between fstat and
    // the reads.
    if (st.st_size > kRegistryFileLimit) {
        ::close(fd);
        code = ERROR_NOT_ENOUGH_MEMORY;
        reason = tooLarge();
        return std::nullopt;
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            code = systemCodeFromErrno(error);
            reason = unreadable(error);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // The sum is done in 64 bits so a large count cannot wrap before the comparison.
        if (static_cast<std::int64_t>(content.size()) + n > kRegistryFileLimit) {
            ::close(fd);
            code = ERROR_NOT_ENOUGH_MEMORY;
            reason = tooLarge();
            return std::nullopt;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// The text of a file saved as UTF-16 with a byte-order mark (regedit's own export form), as
// UTF-8; other files are left as they are. A character that is not UTF-16 becomes U+FFFD.
std::string fromUtf16(const std::string& content) {
    // Fewer than two bytes cannot hold a byte-order mark.
    if (content.size() < 2) return content;
    const auto b0 = static_cast<unsigned char>(content[0]);
    const auto b1 = static_cast<unsigned char>(content[1]);
    // FF FE marks little-endian units, FE FF big-endian ones; anything else is returned unchanged.
    const bool little = b0 == 0xFF && b1 == 0xFE;
    if (!little && !(b0 == 0xFE && b1 == 0xFF)) return content;
    std::string out;
    out.reserve(content.size() / 2);
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(content[i]);
        const auto b = static_cast<unsigned char>(content[i + 1]);
        return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    // Encodes one code point as UTF-8: U+00E9 is below 0x800, so it becomes 0xC0|(0xE9>>6)=C3 and
    // 0x80|(0xE9&0x3F)=A9.
    auto put = [&out](std::uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    // Starts after the two mark bytes; a last odd byte is dropped, because i + 1 must stay inside
    // the content.
    for (std::size_t i = 2; i + 1 < content.size(); i += 2) {
        const std::uint32_t c = unit(i);
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < content.size()) {
            const std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate left without its partner becomes U+FFFD.
        put(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
    }
    return out;
}

// A quoted text at the start of in (which begins with '"'): the unescaped text, and in moved past
// the closing quote; nullopt when the quote is not closed.
std::optional<std::string> takeQuoted(std::string_view& in) {
    std::string out;
    // Starts at 1: the caller guarantees that in[0] is the opening quote.
    std::size_t i = 1;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '"') {
            in.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\' && i + 1 < in.size() && (in[i + 1] == '\\' || in[i + 1] == '"')) {
            out.push_back(in[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    // On an unclosed quote, in is left untouched.
    return std::nullopt;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to maxDigits hexadecimal digits making the whole text; nullopt otherwise.
std::optional<std::uint32_t> parseHexNumber(std::string_view text, std::size_t maxDigits) {
    // The digit limit keeps the value in range: 8 digits fit in 32 bits without overflow, 2 digits
    // give at most 0xFF for a byte.
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

// "01,02, ff" (an empty list is zero bytes).
std::optional<std::string> parseByteList(std::string_view text) {
    std::string out;
    text = trim(text);
    if (text.empty()) return out;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        const auto byte = parseHexNumber(item, 2);
        if (!byte) return std::nullopt;
        out.push_back(static_cast<char>(*byte));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
        // "01,02," is two bytes: the empty item after the last comma is not parsed.
        if (trim(text).empty()) return out;  // a trailing comma before the end
    }
}

// The value part after '='; nullopt when it does not parse. A deletion ("-") gives REG_NONE with
// deleted set.
std::optional<RegistryKeyData::Value> parseValue(std::string_view text, bool& deleted) {
    deleted = false;
    text = trim(text);
    RegistryKeyData::Value value;
    // A deletion carries no type or bytes; the caller erases the name.
    if (text == "-") {
        deleted = true;
        return value;
    }
    if (!text.empty() && text.front() == '"') {
        auto quoted = takeQuoted(text);
        // Anything but blanks after the closing quote rejects the line.
        if (!quoted || !trim(text).empty()) return std::nullopt;
        value.type = REG_SZ;
        value.bytes = std::move(*quoted);
        // The stored bytes end in a NUL, so "ab" reports a size of 3.
        value.bytes.push_back('\0');
        return value;
    }
    // Only the first 16 characters are lowered, which is enough for the prefixes below.
    const std::string lower = lowerAscii(text.substr(0, std::min<std::size_t>(text.size(), 16)));
    if (lower.starts_with("dword:")) {
        const auto number = parseHexNumber(trim(text.substr(6)), 8);
        if (!number) return std::nullopt;
        value.type = REG_DWORD;
        // Little-endian bytes: dword:00000102 is stored as 02 01 00 00.
        for (int i = 0; i < 4; ++i)
            value.bytes.push_back(static_cast<char>((*number >> (8 * i)) & 0xff));
        return value;
    }
    if (lower.starts_with("hex:")) {
        auto bytes = parseByteList(text.substr(4));
        if (!bytes) return std::nullopt;
        value.type = REG_BINARY;
        value.bytes = std::move(*bytes);
        return value;
    }
    if (lower.starts_with("hex(")) {
        // The type is the hexadecimal text between "hex(" and "):", so hex(7):61,00 gives type 7
        // with bytes 61 00.
        const std::size_t close = text.find("):");
        if (close == std::string_view::npos) return std::nullopt;
        const auto type = parseHexNumber(text.substr(4, close - 4), 8);
        auto bytes = parseByteList(text.substr(close + 2));
        if (!type || !bytes) return std::nullopt;
        value.type = *type;
        value.bytes = std::move(*bytes);
        return value;
    }
    return std::nullopt;
}

// Whether a physical line is a value line whose value is a byte list ("Name"=hex:.. or
// @=hex(2):..): only those may go on over the next line. A comment or a key line never does,
// whatever it holds.
bool startsByteList(std::string_view line) {
    line = trim(line);
    // A UTF-8 byte-order mark before the first line is skipped here as in loadKey.
    if (line.starts_with("\xEF\xBB\xBF")) line = trim(line.substr(3));
    if (line.empty()) return false;
    if (line.front() == '@') {
        line.remove_prefix(1);
    } else if (line.front() == '"') {
        if (!takeQuoted(line)) return false;
    } else {
        return false;
    }
    line = trim(line);
    if (line.empty() || line.front() != '=') return false;
    // Only the first four characters after '=' decide; "hex:" and "hex(" are the two byte-list
    // prefixes.
    const std::string lowered = lowerAscii(trim(line.substr(1)).substr(0, 4));
    return lowered == "hex:" || lowered == "hex(";
}

// Physical lines joined where a byte list ends in a backslash.
std::vector<std::string> logicalLines(std::string_view content) {
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // The last line may lack a newline; it is then taken whole.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Continuation lines are trimmed so their indentation is not joined into the byte list.
        if (continuing) line = trim(line);
        const std::string_view trimmed = trim(line);
        // The trailing backslash is dropped and the next line is appended: "hex:01,\" then "  02"
        // become "hex:01,02".
        if ((continuing || startsByteList(line)) && !trimmed.empty() && trimmed.back() == '\\') {
            current.append(trimmed.substr(0, trimmed.size() - 1));
            continuing = true;
            continue;
        }
        current.append(line);
        lines.push_back(std::move(current));
        current.clear();
        continuing = false;
    }
    // A file that ends inside a continuation still keeps the joined text.
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

void loadKey(std::string_view content, const std::string& wantedPath, RegistryKeyData& key) {
    bool inKey = false;
    bool anyKeyLine = false;
    // Tested after UTF-16 with a mark has been converted, so NUL bytes point to UTF-16 without
    // one.
    key.form = content.find('\0') != std::string_view::npos ? RegistryKeyData::NulBytes
                                                            : RegistryKeyData::Text;
    for (const std::string& raw : logicalLines(content)) {
        std::string_view line = trim(raw);
        if (line.starts_with("\xEF\xBB\xBF")) line = trim(line.substr(3));
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            // The bracketed text is lowered and compared with the already lowered wanted path; a
            // bracket line without a closing ']' ends the current key, and every section for the
            // wanted key adds to the same map.
            inKey = line.back() == ']' && lowerAscii(line.substr(1, line.size() - 2)) == wantedPath;
            anyKeyLine = anyKeyLine || line.back() == ']';
            key.keyFound = key.keyFound || inKey;
            continue;
        }
        if (!inKey) continue;
        std::string name;
        // '@' gives the empty name, which RegQueryValueExA also looks up for a null value name.
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else if (line.front() == '"') {
            auto quoted = takeQuoted(line);
            if (!quoted) continue;
            name = std::move(*quoted);
        } else {
            continue;
        }
        line = trim(line);
        if (line.empty() || line.front() != '=') continue;
        bool deleted = false;
        auto value = parseValue(line.substr(1), deleted);
        // A value that does not parse is skipped without trace; the name stays absent or keeps its
        // earlier value.
        if (!value) continue;
        if (deleted)
            key.values.erase(lowerAscii(name));
        else
            key.values[lowerAscii(name)] = std::move(*value);
    }
    // NulBytes is kept: only a text file without any key line becomes NoKeyLines.
    if (key.form == RegistryKeyData::Text && !anyKeyLine) key.form = RegistryKeyData::NoKeyLines;
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &s_localMachine;

std::string RegistryFile::choice() const {
    return fromVariable ? std::string("chosen by ") + kRegistryFileVariable
                        : std::string("the default: ") + kRegistryFileVariable + " is not set";
}

RegistryFile registryFile() {
    const char* path = std::getenv(kRegistryFileVariable);
    // An empty variable counts as unset.
    if (path != nullptr && *path != '\0') return {path, true};
    return {kRegistryFileDefault, false};
}

RegistryFile registryKeyFile(HKEY key) {
    // An opened key reports the file it was read from, which can differ from the current choice if
    // the variable has changed since.
    return key == nullptr || key->isRoot ? registryFile() : key->file;
}

RegistryOpenFailure lastRegistryOpenFailure() { return t_openFailure; }

std::string registryFilePath() { return registryFile().path; }

std::uint64_t registryQueryCount() { return s_queries.load(); }

LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD, char*, DWORD, DWORD, void*, HKEY* result,
                     DWORD* disposition) {
    // Only HKEY_LOCAL_MACHINE is a valid root.
    if (root != HKEY_LOCAL_MACHINE || subKey == nullptr || result == nullptr)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    DWORD code = ERROR_SUCCESS;
    RegistryFile file = registryFile();
    bool missing = false;
    std::string reason;
    // The file is read anew on every open, so each key reflects the file as it was at its own
    // open.
    const auto content = readRegistryFile(file.path, code, reason, missing);
    if (!content) {
        t_openFailure = {std::move(file), std::move(reason)};
        return static_cast<LONG>(code);
    }
    t_openFailure = {};
    auto* key = new RegistryKeyData;
    key->file = std::move(file);
    key->path = std::string("HKEY_LOCAL_MACHINE\\") + subKey;
    // The path keeps its given case for messages; the lowered form is used only for matching.
    loadKey(fromUtf16(*content), lowerAscii(key->path), *key);
    if (missing) key->form = RegistryKeyData::NoFile;
    *result = key;
    // 2 is reported, whatever the file holds.
    if (disposition != nullptr) *disposition = 2;  // an existing key: nothing was created
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* size) {
    // Counted before any check, so failed calls count too.
    ++s_queries;
    if (key == nullptr || key->isRoot) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (data != nullptr && size == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    const auto found = key->values.find(lowerAscii(valueName != nullptr ? valueName : ""));
    if (found == key->values.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const RegistryKeyData::Value& value = found->second;
    const DWORD needed = static_cast<DWORD>(value.bytes.size());
    if (type != nullptr) *type = value.type;
    // With no buffer, only the type and needed size are reported.
    if (data == nullptr) {
        if (size != nullptr) *size = needed;
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    // Too small a buffer gets the needed size back, so the caller can allocate and call again.
    if (*size < needed) {
        *size = needed;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (needed > 0) std::memcpy(data, value.bytes.data(), needed);
    *size = needed;
    return static_cast<LONG>(ERROR_SUCCESS);
}

// Empty when the value exists or the handle is unusable; otherwise the file's form is named first,
// then a missing key, then a missing value.
std::string registryValueAbsence(HKEY key, const char* valueName) {
    if (key == nullptr || key->isRoot) return {};
    const std::string name = valueName != nullptr ? valueName : "";
    if (key->values.count(lowerAscii(name)) != 0) return {};
    switch (key->form) {
        case RegistryKeyData::NoFile:
            return "there is no such file";
        case RegistryKeyData::NulBytes:
            return "not the regedit text form: it holds NUL bytes (UTF-16 without a byte-order "
                   "mark?); save it as UTF-8, or as UTF-16 with its byte-order mark";
        case RegistryKeyData::NoKeyLines:
            return "not the regedit text form: no [key] line";
        case RegistryKeyData::Text:
            break;
    }
    if (!key->keyFound) return "no key [" + key->path + "]";
    return "no value \"" + name + "\" under [" + key->path + "]";
}

bool registryValueNotStored(HKEY key, const char* valueName) {
    if (key == nullptr || key->isRoot) return false;
    if (key->values.count(lowerAscii(valueName != nullptr ? valueName : "")) != 0) return false;
    // True only when the value is absent from a file that was missing or plain text with key
    // lines, not when the file was in another form.
    return key->form == RegistryKeyData::NoFile || key->form == RegistryKeyData::Text;
}

LONG RegCloseKey(HKEY key) {
    if (key == nullptr) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // Closing the root succeeds and changes nothing.
    if (!key->isRoot) delete key;
    return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace NS_PLATFORM
