/*
 * Implements GBufView's range-tested accessors. Each one compares its arguments with d_size and
 * reports a failure through CHECKF, with the offending numbers formatted by format. It then either
 * throws a standard exception whose what() is "GBufView:<method>", or answers an empty view or a
 * null pointer. Sub-views point into the same bytes. Every empty view has null data and size 0.
 */
#include "core_bufview.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "core_varargs.h"

using NS_CORE::format;

GBufView::GBufView(const void* data, std::int32_t size) {
    // The early return leaves the default members (null, 0), which is the empty view.
    if (size < 0 || (data == nullptr && size != 0)) {
        CHECKF(format("%p,%d", data, size));
        return;
    }
    // Size 0 keeps the null pointer even when data was given, so empty views never carry a
    // pointer.
    if (size == 0) return;
    d_data = static_cast<const std::uint8_t*>(data);
    d_size = size;
}

GBufView::GBufView(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        CHECKF(format("%u", static_cast<std::uint64_t>(text.size())));
        throw std::length_error("GBufView:GBufView");
    }
    if (text.empty()) return;
    d_data = reinterpret_cast<const std::uint8_t*>(text.data());
    d_size = static_cast<std::int32_t>(text.size());
}

const std::uint8_t* GBufView::dataAt(std::uint32_t offset) const {
    // d_size is never negative, so the unsigned cast is exact. With size 4, offset 3 gives data +
    // 3 without a report.
    if (offset < static_cast<std::uint32_t>(d_size)) return d_data + offset;
    CHECKF(format("%d,%d", offset, d_size));
    // Only offset == size passes here. It yields the end pointer, or null after a second report
    // when the view has no data.
    if (offset > static_cast<std::uint32_t>(d_size)) throw std::out_of_range("GBufView:dataAt");
    if (d_data != nullptr) return d_data + offset;
    CHECKF("");
    return nullptr;
}

void GBufView::copyTo(void* dst, std::uint32_t n) const {
    if (n == 0) return;
    if (dst == nullptr) {
        CHECKF(format("%d", n));
        throw std::out_of_range("GBufView:copyTo");
    }
    // With size 4 and n = 5 this reports "0+5>4" and throws before memmove touches dst.
    if (n > static_cast<std::uint32_t>(d_size)) {
        CHECKF(format("%d+%d>%d", 0, n, d_size));
        throw std::out_of_range("GBufView:copyTo");
    }
    std::memmove(dst, d_data, n);
}

GBufView GBufView::truncated(std::uint32_t n) const {
    // A zero length is answered with the empty view, not a throw.
    if (n == 0) {
        CHECKF("");
        return GBufView();
    }
    if (d_data == nullptr || d_size == 0) {
        CHECKF("");
        throw std::logic_error("GBufView:truncated");
    }
    if (n > static_cast<std::uint32_t>(d_size)) {
        CHECKF(format("%d>%d", n, d_size));
        throw std::length_error("GBufView:truncated");
    }
    // n <= d_size here, so it fits the int32 constructor argument.
    return GBufView(d_data, static_cast<std::int32_t>(n));
}

GBufView GBufView::segmented(std::uint32_t offset, std::int32_t length) const {
    // Widened to 64 bits so the sum below cannot wrap.
    std::int64_t len = length;
    if (len < 0) {
        if (offset > static_cast<std::uint32_t>(d_size)) {
            CHECKF(format("%d>%d", offset, d_size));
            throw std::length_error("GBufView:segmented");
        }
        // For example, size 6 and offset 4 give len 2. Offset 6 gives len 0, the empty view.
        len = static_cast<std::int64_t>(d_size) - offset;
    }
    if (len == 0) return GBufView();
    if (d_size == 0) {
        CHECKF("");
        throw std::logic_error("GBufView:segmented");
    }
    // 64-bit sum: a 32-bit one could wrap below the size and pass.
    if (static_cast<std::int64_t>(offset) + len > d_size) {
        CHECKF(format("%d+%d>%d", offset, len, d_size));
        throw std::length_error("GBufView:segmented");
    }
    // offset + len <= d_size, so the sub-view stays inside these bytes.
    return GBufView(d_data + offset, static_cast<std::int32_t>(len));
}
