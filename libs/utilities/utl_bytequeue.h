// NS_UTL::ByteQueue: a first-in first-out queue of bytes that keeps the buffers it is given
// as separate segments. Taking bytes out copies only where a request spans segments; a
// request that ends inside the front segment shares that segment's memory.
#pragma once

#include <cstdint>
#include <deque>

#include "core_constbuf.h"

namespace NS_UTL {

class ByteQueue {
public:
    // Appends the buffer as the new back segment; a buffer without bytes is dropped.
    void push(GConstBuf&& buf);
    std::int32_t size() const { return d_size; }
    bool empty() const { return d_size == 0; }

    // Copies the first n bytes to buf and keeps them; false (after a report) when fewer are held.
    bool peek(void* buf, std::uint32_t buf_sz) const;
    // Copies the first n bytes to buf and removes them; false (after a report) when fewer are held.
    bool read(void* buf, std::uint32_t buf_sz);
    // Removes the first n bytes and returns them as one buffer; empty when n is 0 or more than
    // is held (the latter reported).
    GConstBuf pop(std::uint32_t n);
    // Removes the first n bytes; asking for more than is held empties the queue (reported).
    void consume(std::uint32_t sz);
    void clear();

    std::size_t segmentCount() const { return d_queue.size(); }
    // The oldest segment; an empty buffer when the queue is empty.
    const GConstBuf& front() const;

private:
    std::deque<GConstBuf> d_queue;
    std::int32_t d_size = 0;
};

}  // namespace NS_UTL
