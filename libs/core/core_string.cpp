#include "core_string.h"

#include <codecvt>
#include <cstdio>
#include <limits>
#include <locale>
#include <memory>
#include <stdexcept>

#include "absl/strings/escaping.h"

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

namespace {

// The standard converter is deprecated but is the one whose behaviour callers rely on;
// the warning is silenced for these lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Utf16Converter = std::wstring_convert<std::codecvt_utf8_utf16<char16_t, 0x10FFFF>, char16_t>;

std::u16string convert(Utf16Converter& converter, std::string_view text) {
    std::u16string wide = converter.from_bytes(text.data(), text.data() + text.size());
    // The standard library hands back what it converted when the text ends inside a
    // sequence; dropping the tail of a name silently would be a wrong result, not a conversion.
    if (converter.converted() != text.size()) throw std::range_error("wstring_convert::from_bytes");
    return wide;
}
#pragma GCC diagnostic pop

// One converter per thread, kept for the thread's lifetime. While the thread is being torn
// down (after the holder is gone) a temporary converter serves.
thread_local bool t_converterGone = false;
struct ConverterHolder {
    Utf16Converter converter;
    ~ConverterHolder() { t_converterGone = true; }
};
thread_local ConverterHolder t_holder;

}  // namespace

bool String::fromUtf8(std::string_view text, std::u16string& out) {
    try {
        if (t_converterGone) {
            Utf16Converter temporary;
            out = convert(temporary, text);
        } else {
            out = convert(t_holder.converter, text);
        }
        return true;
    } catch (const std::exception& e) {
        std::printf("fromUtf8 conversion failed %s\n", e.what());
        std::fflush(stdout);
        return false;
    }
}

std::int64_t String::validUtf8Prefix(const void* data, std::int64_t length) {
    if (data == nullptr || length <= 0) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    std::int64_t i = 0;
    while (i < length) {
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
