// Template bodies of NS_CORE::format; included by core_varargs.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace NS_CORE {

// One parsed conversion.
struct FormatSpec {
    enum Flags : int { Left = 0x01, Zero = 0x02, Plus = 0x04, Space = 0x08 };
    std::string_view format;  // the whole format, kept for reports
    char letter = '\0';
    int flags = 0;
    int width = 0;
    int precision = -1;
};

// An integer argument of any width: its bits (zero-extended) and its size in bytes, so that
// %d and %u read it in its own width.
struct FormatInt {
    std::uint64_t bits;
    unsigned bytes;
};

// Walk state of one format call.
struct FormatCursor {
    std::string_view format;
    std::size_t pos = 0;
    int count = 0;      // conversions found
    bool done = false;  // no further conversion: remaining arguments are not used
};

// Copies literal text up to the next conversion and parses it into spec; false at the end.
bool nextConversion(std::string& out, FormatCursor& cursor, FormatSpec& spec);
// Copies the rest of the format; each further conversion is reported and gets its neutral value.
void finishFormat(std::string& out, FormatCursor& cursor);
// Places a text under width, precision and the '-' flag (and the cut of %S).
void formatPadded(std::string& out, const FormatSpec& spec, std::string_view text);
// Reports a conversion that does not fit its argument and writes the letter's neutral value.
// typeCode names the argument type in the report.
void reportBadConversion(std::string& out, const FormatSpec& spec, int typeCode);
void reportArgCountMismatch(std::string_view format, int count, int arguments);

void formatArg(std::string& out, const FormatSpec& spec, FormatInt value);
void formatArg(std::string& out, const FormatSpec& spec, char value);
void formatArg(std::string& out, const FormatSpec& spec, bool value);
void formatArg(std::string& out, const FormatSpec& spec, double value);
void formatArg(std::string& out, const FormatSpec& spec, const void* value);
void formatArg(std::string& out, const FormatSpec& spec, const char* value);
void formatArg(std::string& out, const FormatSpec& spec, std::string_view value);

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Maps an argument to the renderer of its type.
template <class T>
auto formatValue(const T& value) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return value;
    } else if constexpr (std::is_same_v<U, char>) {
        return value;
    } else if constexpr (std::is_enum_v<U>) {
        using B = std::underlying_type_t<U>;
        return FormatInt{static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<B>>(value)),
                         sizeof(B)};
    } else if constexpr (std::is_integral_v<U>) {
        return FormatInt{static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<U>>(value)),
                         sizeof(U)};
    } else if constexpr (std::is_floating_point_v<U>) {
        return static_cast<double>(value);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return static_cast<const char*>(nullptr);
    } else if constexpr (std::is_array_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
        return static_cast<const char*>(value);
    } else if constexpr (std::is_pointer_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) {
        return static_cast<const char*>(value);
    } else if constexpr (std::is_pointer_v<U>) {
        return static_cast<const void*>(value);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return std::string_view(value);
    } else {
        static_assert(kAlwaysFalse<T>, "NS_CORE::format: unsupported argument type");
    }
}

// Reservation estimate per argument type.
inline std::size_t formatEstimate(FormatInt) { return 16; }
inline std::size_t formatEstimate(char) { return 3; }
inline std::size_t formatEstimate(bool) { return 5; }
inline std::size_t formatEstimate(double) { return 24; }
inline std::size_t formatEstimate(const void*) { return 18; }
inline std::size_t formatEstimate(const char* text) { return text ? std::strlen(text) : 6; }
inline std::size_t formatEstimate(std::string_view text) { return text.size(); }

template <class V>
void formatNext(std::string& out, FormatCursor& cursor, const V& value) {
    if (cursor.done) return;
    FormatSpec spec;
    if (!nextConversion(out, cursor, spec)) {
        cursor.done = true;
        return;
    }
    formatArg(out, spec, value);
}

template <class... V>
std::string formatValues(std::string_view fmt, const V&... values) {
    std::string out;
    std::size_t estimate = fmt.size();
    ((estimate += formatEstimate(values)), ...);
    out.reserve(estimate * 11 / 10);
    FormatCursor cursor{fmt};
    (formatNext(out, cursor, values), ...);
    finishFormat(out, cursor);
    if (cursor.count != static_cast<int>(sizeof...(V)))
        reportArgCountMismatch(fmt, cursor.count, static_cast<int>(sizeof...(V)));
    return out;
}

}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return detail::formatValues(fmt, detail::formatValue(args)...);
}

}  // namespace NS_CORE
