/*
 * Renders the typed arguments of NS_CORE::format into a string, one printf-like conversion at a
 * time. The template walk calls nextConversion for each argument, which copies literal text into
 * the output and parses the next conversion into a FormatSpec, then passes the spec and the value
 * to the formatArg overload of the value's type. Each overload accepts only the letters that fit
 * its type; any other letter goes to reportBadConversion, which raises a CHECKF and writes the
 * letter's neutral value so the output keeps its shape.
 */
#include "core_varargs.h"

#include <cstdio>

#include "core_assert.h"

namespace NS_CORE {

namespace {

// Argument type codes written into bad-conversion reports ("core_varargs:<code>: ...").
constexpr int kTypeCodeText = 261;
constexpr int kTypeCodePointer = 327;
constexpr int kTypeCodeInteger = 332;
constexpr int kTypeCodeChar = 367;
constexpr int kTypeCodeBool = 430;
constexpr int kTypeCodeDouble = 500;
constexpr int kTypeCodeNoArgument = 540;

// Width and precision digits saturate here; no real format comes near it, and it keeps a
// runaway width from overflowing or asking for gigabytes.
constexpr int kMaxFieldSize = 1 << 16;

// Longest text of a floating conversion.
constexpr std::size_t kMaxDoubleText = 23;

// The loop stops at the terminator, so a letter of '\0' (a format that ended inside a conversion)
// matches no set.
bool isLetterIn(char letter, const char* set) {
    for (; *set; ++set)
        if (*set == letter) return true;
    return false;
}

bool isIntegerLetter(char letter) { return isLetterIn(letter, "diuoxX"); }
bool isDoubleLetter(char letter) { return isLetterIn(letter, "aefgAEFG"); }

// Leaves pos after the digits, and returns 0 without moving if there are none. Accumulation only
// happens below the cap, so the int cannot overflow: "99999999999" grows to 99999, is clamped to
// 65536, and the later digits are consumed but ignored.
int readNumber(std::string_view fmt, std::size_t& pos) {
    int value = 0;
    while (pos < fmt.size() && fmt[pos] >= '0' && fmt[pos] <= '9') {
        if (value < kMaxFieldSize) value = value * 10 + (fmt[pos] - '0');
        if (value > kMaxFieldSize) value = kMaxFieldSize;
        ++pos;
    }
    return value;
}

void appendDigits(std::string& out, std::uint64_t magnitude, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buffer[24];
    int n = 0;
    // Digits come out least significant first and are written in reverse; the do-while makes 0
    // print "0", and 24 places hold the 22 octal digits of 64 bits.
    do {
        buffer[n++] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    while (n > 0) out += buffer[--n];
}

// Integer layout shared by all integer letters; the value is read in its own width.
void formatInteger(std::string& out, FormatSpec spec, FormatInt value) {
    // The argument's own width decides the sign bit: an int8 -1 arrives as bits 0xff with bytes 1,
    // so %d prints -1 and %u prints 255.
    const unsigned bits = value.bytes >= 8 ? 64 : value.bytes * 8;
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1);
    const std::uint64_t raw = value.bits & mask;

    std::string text;
    std::uint64_t magnitude = raw;
    const bool isSigned = spec.letter == 'd' || spec.letter == 'i';
    if (isSigned) {
        const bool negative = bits > 0 && ((raw >> (bits - 1)) & 1) != 0;
        if (negative) {
            magnitude =
                (~raw + 1) & mask;  // two's complement magnitude, defined for the minimum too
            text += '-';
        } else if (spec.flags & FormatSpec::Space) {
            text += ' ';
        } else if (spec.flags & FormatSpec::Plus) {
            text += '+';
        }
    }
    const std::size_t signLength = text.size();
    switch (spec.letter) {
        case 'o':
            appendDigits(text, magnitude, 8, false);
            break;
        case 'x':
            appendDigits(text, magnitude, 16, false);
            break;
        case 'X':
            appendDigits(text, magnitude, 16, true);
            break;
        default:
            appendDigits(text, magnitude, 10, false);
            break;
    }

    // A precision above 0 replaces the width and forces zero fill, and the sign counts toward it:
    // %8.3d of 7 gives "007", %.3d of -7 gives "-07".
    if (spec.precision > 0) {
        spec.width = spec.precision;
        spec.flags |= FormatSpec::Zero;
    }
    const std::size_t width = static_cast<std::size_t>(spec.width > 0 ? spec.width : 0);
    if (text.size() >= width) {
        out += text;
    } else if (spec.flags & FormatSpec::Zero) {
        out.append(text, 0, signLength);
        out.append(width - text.size(), '0');
        out.append(text, signLength, std::string::npos);
    } else if (spec.flags & FormatSpec::Left) {
        out += text;
        out.append(width - text.size(), ' ');
    } else {
        out.append(width - text.size(), ' ');
        out += text;
    }
}

// A NUL character writes nothing but is still padded: %3c of '\0' gives three blanks.
void formatCharacter(std::string& out, const FormatSpec& spec, char value) {
    const std::size_t length = value == '\0' ? 0 : 1;
    const std::size_t width = static_cast<std::size_t>(spec.width > 0 ? spec.width : 0);
    const std::size_t pad = width > length ? width - length : 0;
    if (!(spec.flags & FormatSpec::Left)) out.append(pad, ' ');
    if (length) out += value;
    if (spec.flags & FormatSpec::Left) out.append(pad, ' ');
}

// Only the precision goes into the snprintf format; width and flags are applied by formatPadded,
// which pads with blanks, so %08.2f of 1.5 gives "    1.50".
void formatDouble(std::string& out, const FormatSpec& spec, double value) {
    char conversion[32];
    if (spec.precision >= 0)
        std::snprintf(conversion, sizeof conversion, "%%.%d%c", spec.precision, spec.letter);
    else
        std::snprintf(conversion, sizeof conversion, "%%%c", spec.letter);
    char text[kMaxDoubleText + 1];
    // snprintf returns the full length even when it truncates; the clamp keeps the view inside the
    // 23 written characters, and a negative return gives an empty text.
    int length = std::snprintf(text, sizeof text, conversion, value);
    if (length < 0) length = 0;
    if (static_cast<std::size_t>(length) > kMaxDoubleText)
        length = static_cast<int>(kMaxDoubleText);
    FormatSpec placed = spec;
    placed.precision = -1;  // already applied by the conversion
    formatPadded(out, placed, std::string_view(text, static_cast<std::size_t>(length)));
}

void formatPointer(std::string& out, const FormatSpec& spec, const void* value) {
    if (!value) {
        formatPadded(out, spec, "(nil)");  // a text: the precision cuts it
        return;
    }
    FormatSpec digits = spec;
    digits.letter = 'x';
    digits.width = spec.width > 2 ? spec.width - 2 : 0;
    digits.flags &= ~(FormatSpec::Plus | FormatSpec::Space);
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
    // Here the digits are zero-filled after the prefix: %010p of address 0x1234 gets digit width 8
    // and "0x00001234".
    if ((spec.flags & FormatSpec::Zero) || spec.precision > 0) {
        // Zeros go between the prefix and the digits.
        out += "0x";
        formatInteger(out, digits, FormatInt{address, sizeof(void*)});
        return;
    }
    // Otherwise "0x" and the digits are padded with blanks as one text, with no precision so the
    // prefix is never cut.
    std::string text = "0x";
    digits.width = 0;
    formatInteger(text, digits, FormatInt{address, sizeof(void*)});
    FormatSpec placed = spec;
    placed.letter = 'p';
    placed.precision = -1;
    formatPadded(out, placed, text);
}

// Gives 0 for floating and integer letters under the same spec, '?' for %c, "(nil)" for %p and
// nothing for texts; any other letter raises its own CHECKF and writes nothing.
void writeNeutral(std::string& out, const FormatSpec& spec) {
    const char letter = spec.letter;
    if (isDoubleLetter(letter)) {
        formatDouble(out, spec, 0.0);
    } else if (isIntegerLetter(letter)) {
        formatInteger(out, spec, FormatInt{0, 4});
    } else if (letter == 'c') {
        formatCharacter(out, spec, '?');
    } else if (letter == 'p') {
        formatPointer(out, spec, nullptr);
    } else if (letter == 's' || letter == 'S') {
        // nothing
    } else {
        CHECKF(format("%c", letter));
    }
}

}  // namespace

// The cursor keeps pos and count between calls, so each call resumes where the last stopped; "%%"
// becomes '%' and the scan goes on.
bool nextConversion(std::string& out, FormatCursor& cursor, FormatSpec& spec) {
    const std::string_view fmt = cursor.format;
    std::size_t& pos = cursor.pos;
    while (pos < fmt.size()) {
        const char c = fmt[pos];
        if (c != '%') {
            out += c;
            ++pos;
            continue;
        }
        if (pos + 1 == fmt.size()) {  // a trailing '%' is written as it is
            out += '%';
            ++pos;
            return false;
        }
        if (fmt[pos + 1] == '%') {
            out += '%';
            pos += 2;
            continue;
        }
        break;
    }
    if (pos >= fmt.size()) return false;

    // Counted before parsing, so a conversion cut off by the end of the format still counts and
    // still returns true.
    ++cursor.count;
    spec = FormatSpec{};
    spec.format = fmt;
    ++pos;  // the '%'
    // Flags may repeat in any order and '#' is ignored; in %05d the '0' is a flag and 5 is the
    // width.
    for (; pos < fmt.size(); ++pos) {
        const char c = fmt[pos];
        if (c == '-')
            spec.flags |= FormatSpec::Left;
        else if (c == '+')
            spec.flags |= FormatSpec::Plus;
        else if (c == ' ')
            spec.flags |= FormatSpec::Space;
        else if (c == '0')
            spec.flags |= FormatSpec::Zero;
        else if (c != '#')
            break;
    }
    spec.width = readNumber(fmt, pos);
    if (pos < fmt.size() && fmt[pos] == '.') {
        ++pos;
        spec.precision = readNumber(fmt, pos);
    }
    // Length modifiers are skipped: the argument's own type already carries its width.
    const std::string_view rest = fmt.substr(pos);
    if (rest.starts_with("hh") || rest.starts_with("ll"))
        pos += 2;
    else if (!rest.empty() && isLetterIn(rest[0], "hlLjtz"))
        pos += 1;
    if (pos < fmt.size()) spec.letter = fmt[pos++];
    return true;
}

// A conversion left without an argument is reported with kTypeCodeNoArgument and gets its neutral
// value; trailing literal text is copied too.
void finishFormat(std::string& out, FormatCursor& cursor) {
    FormatSpec spec;
    while (nextConversion(out, cursor, spec)) reportBadConversion(out, spec, kTypeCodeNoArgument);
}

// The precision cut comes first, then blank padding: %5.2b of true gives "   tr".
void formatPadded(std::string& out, const FormatSpec& spec, std::string_view text) {
    if (spec.precision > 0 && static_cast<std::size_t>(spec.precision) < text.size())
        text = text.substr(0, static_cast<std::size_t>(spec.precision));
    const std::size_t width = static_cast<std::size_t>(spec.width > 0 ? spec.width : 0);
    // %S never pads; a narrower width cuts the text to exactly width characters ending in "...":
    // %8S of "pqrstuvwxy" gives "pqrst...".
    if (spec.letter == 'S') {
        if (width == 0 || width >= text.size()) {
            out += text;
        } else if (width >= 4) {
            out += text.substr(0, width - 3);
            out += "...";
        } else {
            // Widths 1 to 3 leave no room for the dots, so a level-1 check is raised and the text
            // is cut hard.
            reportCheck("false", NS_FILE_STEM, __LINE__, 1, "");
            out += text.substr(0, width);
        }
        return;
    }
    if (text.size() >= width) {
        out += text;
    } else if (spec.flags & FormatSpec::Left) {
        out += text;
        out.append(width - text.size(), ' ');
    } else {
        out.append(width - text.size(), ' ');
        out += text;
    }
}

// Writing the neutral value after the report keeps the text that follows the conversion in place.
void reportBadConversion(std::string& out, const FormatSpec& spec, int typeCode) {
    CHECKF(format("core_varargs:%d: ch=%c format='%s'", typeCode, spec.letter, spec.format));
    writeNeutral(out, spec);
}

void reportArgCountMismatch(std::string_view fmt, int count, int arguments) {
    CHECKF(format("format='%s' args_in_format_string=%d args_in_parameter_pack=%d", fmt, count,
                  arguments));
}

// %c takes the low byte: 0x141 prints 'A'.
void formatArg(std::string& out, const FormatSpec& spec, FormatInt value) {
    if (isIntegerLetter(spec.letter))
        formatInteger(out, spec, value);
    else if (spec.letter == 'c')
        formatCharacter(out, spec, static_cast<char>(value.bits & 0xff));
    else
        reportBadConversion(out, spec, kTypeCodeInteger);
}

// A char is passed as one unsigned byte, so %d takes the sign from bit 7: byte 0xC8 prints -56
// under %d and 200 under %u.
void formatArg(std::string& out, const FormatSpec& spec, char value) {
    if (spec.letter == 'c')
        formatCharacter(out, spec, value);
    else if (isIntegerLetter(spec.letter))
        formatInteger(out, spec,
                      FormatInt{static_cast<std::uint64_t>(static_cast<unsigned char>(value)), 1});
    else
        reportBadConversion(out, spec, kTypeCodeChar);
}

void formatArg(std::string& out, const FormatSpec& spec, bool value) {
    // The words are texts: the precision cuts them like any text.
    if (spec.letter == 'b')
        formatPadded(out, spec, value ? "true" : "false");
    else if (spec.letter == 'y')
        formatPadded(out, spec, value ? "yes" : "no");
    else if (isIntegerLetter(spec.letter))
        formatInteger(out, spec, FormatInt{value ? 1u : 0u, 4});
    else
        reportBadConversion(out, spec, kTypeCodeBool);
}

void formatArg(std::string& out, const FormatSpec& spec, double value) {
    if (isDoubleLetter(spec.letter))
        formatDouble(out, spec, value);
    else
        reportBadConversion(out, spec, kTypeCodeDouble);
}

void formatArg(std::string& out, const FormatSpec& spec, const void* value) {
    if (spec.letter == 'p')
        formatPointer(out, spec, value);
    else
        reportBadConversion(out, spec, kTypeCodePointer);
}

void formatArg(std::string& out, const FormatSpec& spec, const char* value) {
    if (spec.letter == 's' || spec.letter == 'S')
        formatPadded(out, spec, value ? std::string_view(value) : "(null)");
    else if (spec.letter == 'p')
        formatPointer(out, spec, value);
    else
        reportBadConversion(out, spec, kTypeCodeText);
}

// Only a null data pointer prints "(null)", as a default-constructed view has; an empty view over
// real characters prints nothing.
void formatArg(std::string& out, const FormatSpec& spec, std::string_view value) {
    if (spec.letter == 's' || spec.letter == 'S')
        formatPadded(out, spec, value.data() ? value : std::string_view("(null)"));
    else
        reportBadConversion(out, spec, kTypeCodeText);
}

}  // namespace NS_CORE
