/*
 * Implements ByteQueue's removals over a deque of GConstBuf segments, with d_size kept equal to
 * the total of their sizes. Each call first compares the requested count with d_size in 64 bits
 * and, when too many bytes are asked for, reports and refuses (consume empties instead). It then
 * walks from the front: segments that fit wholly are popped, and a front segment that is only
 * partly taken is trimmed in place with segmented(n, -1). pop alone avoids copying when the
 * request ends inside the front segment; otherwise it copies into one new GUniqueBuf. peek walks
 * by index and changes nothing.
 */
#include "utl_bytequeue.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core_assert.h"
#include "core_varargs.h"

using NS_CORE::format;

namespace NS_UTL {

// Counts are unsigned 32-bit and the size is signed: every comparison between them is made
// in 64 bits, so a count above 2^31 is refused instead of turning negative and passing.

void ByteQueue::consume(std::uint32_t sz) {
    // Only a strict partial drain walks segments. With "abc","defg","hi" (9 bytes), consume(4)
    // pops "abc" (rest 1) and trims "defg" by one, leaving "efg" and a size of 5.
    if (static_cast<std::int64_t>(sz) < d_size) {
        std::int64_t rest = sz;
        // NS_VERIFY yields its condition, so if the segments run out before rest does, the loop
        // stops after one report instead of touching an empty deque.
        while (rest > 0 && NS_VERIFY(!d_queue.empty(), "!d_queue.empty()", "")) {
            GConstBuf& seg = d_queue.front();
            if (seg.size() <= rest) {
                rest -= seg.size();
                d_size -= seg.size();
                d_queue.pop_front();
            } else {
                seg.segmented(static_cast<std::uint32_t>(rest), -1);
                d_size -= static_cast<std::int32_t>(rest);
                rest = 0;
            }
        }
        return;
    }
    // An exact drain passes silently; a larger count is reported, e.g. "12>9", and the queue is
    // still emptied.
    NS_VERIFY(static_cast<std::int64_t>(sz) == d_size, "sz == d_size",
              format("%d>%d", static_cast<std::int64_t>(sz), d_size));
    clear();
}

const GConstBuf& ByteQueue::front() const {
    // A function-local static, so the reference returned for an empty queue stays valid after the
    // call.
    static const GConstBuf s_none;
    return d_queue.empty() ? s_none : d_queue.front();
}

void ByteQueue::clear() {
    d_queue.clear();
    d_size = 0;
}

void ByteQueue::push(GConstBuf&& buf) {
    // Zero-size buffers never become segments, so every queued segment holds at least one byte.
    if (buf.size() <= 0) return;
    // The total is a signed 32-bit number: refuse loudly rather than let it wrap.
    if (static_cast<std::int64_t>(d_size) + buf.size() > std::numeric_limits<std::int32_t>::max()) {
        CHECKF(format("%d+%d", d_size, buf.size()));
        throw std::length_error("ByteQueue:push");
    }
    // The size is read before the move because buf is moved from on the next line.
    const std::int32_t n = buf.size();
    d_queue.push_back(std::move(buf));
    d_size += n;
}

GConstBuf ByteQueue::pop(std::uint32_t n) {
    // Compared in 64 bits: 0x80000000 cast to int32 would be negative and pass the test.
    if (static_cast<std::int64_t>(n) > d_size) {
        CHECKF(format("%d>%d", static_cast<std::int64_t>(n), d_size));
        return GConstBuf();
    }
    // Checked after the size test and before front() is read, so a request for nothing never
    // touches a segment, even on an empty queue.
    if (n == 0) return GConstBuf();

    GConstBuf& front = d_queue.front();
    const auto frontSize = static_cast<std::uint32_t>(front.size());
    if (frontSize == n) {
        // Exact fit: the segment itself is moved out, storage and all, with no copy.
        GConstBuf result(std::move(front));
        d_queue.pop_front();
        d_size -= static_cast<std::int32_t>(n);
        return result;
    }
    if (frontSize > n) {
        // The result and the rest of the segment share one block: no bytes are copied.
        GConstBuf result = front.share();
        result.truncated(n);
        front.segmented(n, -1);
        d_size -= static_cast<std::int32_t>(n);
        return result;
    }

    // Spanning case. pop(8) on "abc","defg","hi" copies 3 and then 4 bytes whole, then 1 byte of
    // "hi", which stays trimmed to "i".
    GUniqueBuf joined(static_cast<std::int32_t>(n), 0, 0);
    std::uint32_t offset = 0;
    while (offset < n && NS_VERIFY(!d_queue.empty(), "!d_queue.empty()", "")) {
        GConstBuf& seg = d_queue.front();
        const std::uint32_t left = n - offset;
        const auto segSize = static_cast<std::uint32_t>(seg.size());
        if (segSize <= left) {
            seg.copyTo(joined.data() + offset, segSize);
            offset += segSize;
            d_size -= static_cast<std::int32_t>(segSize);
            d_queue.pop_front();
        } else {
            seg.copyTo(joined.data() + offset, left);
            seg.segmented(left, -1);
            d_size -= static_cast<std::int32_t>(left);
            offset = n;
        }
    }
    return GConstBuf(std::move(joined));
}

bool ByteQueue::read(void* buf, std::uint32_t buf_sz) {
    if (static_cast<std::int64_t>(buf_sz) > d_size) {
        CHECKF(format("%d>%d", static_cast<std::int64_t>(buf_sz), d_size));
        return false;
    }
    // A read of nothing succeeds with no report, even on an empty queue.
    if (buf_sz == 0) return true;
    char* p = static_cast<char*>(buf);
    std::uint32_t left = buf_sz;
    while (left > 0 && NS_VERIFY(!d_queue.empty(), "!d_queue.empty()", "")) {
        GConstBuf& seg = d_queue.front();
        const auto segSize = static_cast<std::uint32_t>(seg.size());
        // Strictly less: a segment exactly used up is popped rather than trimmed to nothing.
        if (left < segSize) {
            seg.copyTo(p, left);
            seg.segmented(left, -1);
            p += left;
            left = 0;
        } else {
            seg.copyTo(p, segSize);
            p += segSize;
            left -= segSize;
            d_queue.pop_front();
        }
    }
    // d_size is lowered once, by the full count, after the walk.
    d_size -= static_cast<std::int32_t>(buf_sz);
    GCHECK(static_cast<char*>(buf) + buf_sz == p);
    return true;
}

bool ByteQueue::peek(void* buf, std::uint32_t buf_sz) const {
    if (static_cast<std::int64_t>(buf_sz) > d_size) {
        CHECKF(format("%d>%d", static_cast<std::int64_t>(buf_sz), d_size));
        return false;
    }
    char* p = static_cast<char*>(buf);
    std::uint32_t left = buf_sz;
    // Only copies; min takes part of the last segment touched, and nothing is trimmed or popped.
    for (std::size_t index = 0; left > 0; ++index) {
        if (!NS_VERIFY(index < d_queue.size(), "index < d_queue.size()", "")) break;
        const GConstBuf& seg = d_queue[index];
        const std::uint32_t n = std::min(left, static_cast<std::uint32_t>(seg.size()));
        seg.copyTo(p, n);
        p += n;
        left -= n;
    }
    GCHECK(static_cast<char*>(buf) + buf_sz == p);
    return true;
}

}  // namespace NS_UTL
