// NS_CORE::String: Base64 to bytes, hex dumps for log and check messages, UTF-8 to UTF-16
// for wide file names, and UTF-8 validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core_uniquebuf.h"

namespace NS_CORE {

class String {
public:
    // Decodes Base64 text into a buffer of exactly the decoded length; false (out unchanged)
    // when the text does not decode.
    static bool toDataFromBase64(std::string_view text, GUniqueBuf& out);

    // Lines of 16 bytes: hex pairs (one extra blank before the ninth), then the bytes as
    // characters between "|" (bytes below 0x20 as "."). At most 1024 bytes; no final newline.
    static std::string hexDump(const void* data, std::int64_t length);

    // UTF-8 to 16-bit characters (UTF-16, code points up to 0x10FFFF). Text that is not valid
    // UTF-8 (as isValidUtf8 judges it), or holds an overlong form, a surrogate code point or a
    // value above 0x10FFFF, writes "fromUtf8 conversion failed invalid UTF-8 at byte <n>" to
    // standard output (without waiting for its reader) and returns false with out unchanged.
    static bool fromUtf8(std::string_view text, std::u16string& out);

    // The one UTF-8 validator of the tree. A byte below 0x80 stands alone; a lead byte 110xxxxx
    // needs one continuation byte (10xxxxxx), 1110xxxx two, 11110xxx three; any other byte
    // where a lead is expected, a missing continuation byte or a sequence cut by the end is
    // invalid. Overlong forms and surrogate code points are not tested (see isStrictUtf8).
    static bool isValidUtf8(const void* data, std::int64_t length);
    // Cuts text at the first byte that does not start a valid sequence; true when it got shorter.
    static bool truncateToValidUtf8(std::string& text);

    // Length of the valid UTF-8 prefix of [data, data + length): the offset of the first
    // invalid sequence, or length when there is none.
    static std::int64_t validUtf8Prefix(const void* data, std::int64_t length);

    // As validUtf8Prefix, and a sequence that validUtf8Prefix takes but that encodes no
    // character also ends the prefix: an overlong form (C0 80 for NUL), a surrogate code point
    // (ED A0 80, U+D800) or a value above 0x10FFFF (F4 90 80 80). For text that reaches a
    // program which reads it strictly, as the access-control host does.
    static std::int64_t strictUtf8Prefix(const void* data, std::int64_t length);
    static bool isStrictUtf8(const void* data, std::int64_t length);
};

}  // namespace NS_CORE
