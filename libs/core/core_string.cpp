#include "core_string.h"

#include <cstring>
#include <limits>

#include "absl/strings/escaping.h"
#include "core_consolewriter.h"

namespace NS_CORE {

bool String::toDataFromBase64(std::string_view text, GUniqueBuf& out) {
    std::string decoded;
    if (!absl::Base64Unescape(absl::string_view(text.data(), text.size()), &decoded)) return false;
    if (decoded.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return false;
    out = GUniqueBuf(decoded.data(), static_cast<std::int32_t>(decoded.size()), 0, 0);
    return true;
}

std::string String::hexDump(const void* data, std::int64_t length) {
    if (data == nullptr || length <= 0) return std::string();
    constexpr std::int64_t kMaxBytes = 1024;
    if (length > kMaxBytes) length = kMaxBytes;
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(static_cast<std::size_t>((length + 15) / 16) * 68);
    for (std::int64_t line = 0; line < length; line += 16) {
        if (line != 0) out += '\n';
        for (int i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (line + i < length) {
                const unsigned char b = bytes[line + i];
                out += kDigits[b >> 4];
                out += kDigits[b & 0x0f];
                out += ' ';
            } else {
                out += "   ";
            }
        }
        out += '|';
        for (int i = 0; i < 16; ++i) {
            if (line + i < length) {
                const unsigned char b = bytes[line + i];
                out += b < 0x20 ? '.' : static_cast<char>(b);
            } else {
                out += ' ';
            }
        }
        out += '|';
    }
    return out;
}

std::int64_t String::validUtf8Prefix(const void* data, std::int64_t length) {
    if (data == nullptr || length <= 0) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    std::int64_t i = 0;
    while (i < length) {
        // Plain ASCII eight bytes at a time: most texts are nothing else.
        while (length - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= length) break;
        const unsigned char lead = p[i];
        int follow;
        if (lead < 0x80)
            follow = 0;
        else if ((lead & 0xE0) == 0xC0)
            follow = 1;
        else if ((lead & 0xF0) == 0xE0)
            follow = 2;
        else if ((lead & 0xF8) == 0xF0)
            follow = 3;
        else
            return i;                        // a stray continuation byte or 11111xxx
        if (length - i <= follow) return i;  // cut by the end of the text
        for (int k = 1; k <= follow; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
        }
        i += 1 + follow;
    }
    return i;
}

namespace {

constexpr char32_t kNoScalar = 0xFFFFFFFF;

// The value of the sequence at p, which validUtf8Prefix accepted as well formed, and its length
// in size. kNoScalar for an overlong form, a surrogate code point or a value above 0x10FFFF: the
// validator leaves them alone, and none of them has a UTF-16 form (an overlong NUL in a file name
// is a classic trick).
char32_t scalarAt(const unsigned char* p, int& size) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        size = 1;
        return lead;
    }
    const int follow = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    size = 1 + follow;
    char32_t cp = lead & (0x3F >> follow);
    for (int k = 1; k <= follow; ++k) cp = cp << 6 | (p[k] & 0x3F);
    static constexpr char32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[follow] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kNoScalar;
    return cp;
}

}  // namespace

std::int64_t String::strictUtf8Prefix(const void* data, std::int64_t length) {
    const std::int64_t valid = validUtf8Prefix(data, length);
    const auto* p = static_cast<const unsigned char*>(data);
    std::int64_t i = 0;
    while (i < valid) {
        int size = 0;
        if (scalarAt(p + i, size) == kNoScalar) return i;
        i += size;
    }
    return valid;
}

bool String::isStrictUtf8(const void* data, std::int64_t length) {
    if (length <= 0) return true;
    return strictUtf8Prefix(data, length) == length;
}

namespace {

// Decodes text that validUtf8Prefix accepted whole into UTF-16. Answers the offset of a
// sequence with no UTF-16 form (see scalarAt), or -1 when all went well.
std::int64_t decodeValidUtf8(const unsigned char* p, std::int64_t length, std::u16string& out) {
    out.reserve(static_cast<std::size_t>(length));
    std::int64_t i = 0;
    while (i < length) {
        int size = 0;
        char32_t cp = scalarAt(p + i, size);
        if (cp == kNoScalar) return i;
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        }
        i += size;
    }
    return -1;
}

}  // namespace

bool String::fromUtf8(std::string_view text, std::u16string& out) {
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t bad = validUtf8Prefix(text.data(), length);
    std::u16string wide;
    if (bad == length) {
        bad = decodeValidUtf8(reinterpret_cast<const unsigned char*>(text.data()), length, wide);
        if (bad < 0) {
            out = std::move(wide);
            return true;
        }
    }
    // Never waits for the reader of the standard output.
    ConsoleWriter::standardOutput().write("fromUtf8 conversion failed invalid UTF-8 at byte " +
                                          std::to_string(bad) + "\n");
    return false;
}

bool String::isValidUtf8(const void* data, std::int64_t length) {
    if (length <= 0) return true;
    return validUtf8Prefix(data, length) == length;
}

bool String::truncateToValidUtf8(std::string& text) {
    const auto valid = validUtf8Prefix(text.data(), static_cast<std::int64_t>(text.size()));
    if (valid == static_cast<std::int64_t>(text.size())) return false;
    text.resize(static_cast<std::size_t>(valid));
    return true;
}

}  // namespace NS_CORE
