// GBufView: a non-owning view of bytes whose accessors test every range before they hand
// out a pointer or a sub-view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core_assert.h"

namespace NS_CORE {
namespace detail {

// The readable name of T ("unsigned char"), for check messages.
template <class T>
std::string typeNameOf() {
    std::string_view f = __PRETTY_FUNCTION__;
    const std::string_view key = "T = ";
    auto start = f.find(key);
    if (start == std::string_view::npos) return std::string(f);
    start += key.size();
    auto end = f.find_first_of(";]", start);
    return std::string(
        f.substr(start, end == std::string_view::npos ? f.size() - start : end - start));
}

// A condition check that is always evaluated: unlike GCHECK, the result guards memory
// accesses, so it must not depend on the check level. Only the report does.
inline bool verify(bool ok, const char* condition, const char* file, int line,
                   const std::string& message) {
    if (!ok) ::NS_CORE::reportCheck(condition, file, line, 1, message.c_str());
    return ok;
}

}  // namespace detail
}  // namespace NS_CORE

// NS_VERIFY(cond, "condition text", message): true when cond held; otherwise reports a level-1
// check with the given condition text and yields false. The message is built only on failure.
#define NS_VERIFY(cond, text, msg) \
    ((cond) ? true : ::NS_CORE::detail::verify(false, text, NS_FILE_STEM, __LINE__, (msg)))

class GBufView {
public:
    GBufView() = default;
    // A null pointer with a non-zero size, or a negative size, is reported and gives the empty
    // view.
    GBufView(const void* data, std::int32_t size);
    // Views a text's bytes; a text longer than 2^31 - 1 bytes is reported and throws
    // std::length_error "GBufView:GBufView".
    explicit GBufView(std::string_view text);

    const std::uint8_t* data() const { return d_data; }
    const char* chars() const { return reinterpret_cast<const char*>(d_data); }
    std::int32_t size() const { return d_size; }
    bool empty() const { return d_size == 0; }
    std::string_view str() const {
        return d_data ? std::string_view(chars(), d_size) : std::string_view();
    }

    // Pointer to the byte at offset; offset == size yields the end pointer after a report.
    const std::uint8_t* dataAt(std::uint32_t offset) const;
    // Copies the first n bytes to dst.
    void copyTo(void* dst, std::uint32_t n) const;
    // The view of the first n bytes.
    GBufView truncated(std::uint32_t n) const;
    // The view of length bytes from offset; a negative length means up to the end.
    GBufView segmented(std::uint32_t offset, std::int32_t length) const;

    // The data typed as T; null (after a report) when the view is shorter than a T.
    template <class T>
    const T* as() const {
        if (!NS_VERIFY(sizeof(T) <= static_cast<std::uint64_t>(d_size), "sizeof(T) <= size()",
                       ::NS_CORE::detail::typeNameOf<T>()))
            return nullptr;
        return reinterpret_cast<const T*>(d_data);
    }

private:
    const std::uint8_t* d_data = nullptr;
    std::int32_t d_size = 0;
};
