// NS_THR2::TPipe: hands values from producer threads to one consumer thread. The consumer's
// emptiness test reads an atomic count and takes no lock, so polling an idle pipe is cheap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "core_assert.h"

namespace NS_THR2 {

template <class T>
class TPipe {
public:
    // limit: the most elements queued at once, 0 for no limit. Concurrent producers test it
    // without the lock, so they may exceed it by their number.
    explicit TPipe(std::uint32_t limit = 0) : d_limit(limit) {}
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;

    // Moves value to the back of the queue. False when the pipe is full or done; the value
    // is then left with the caller.
    bool push(T&& value) {
        if (d_limit != 0 &&
            d_count.load(std::memory_order_acquire) >= static_cast<std::int64_t>(d_limit))
            return false;
        {
            std::unique_lock<std::mutex> lock(d_lock);
            if (d_done) {
                lock.unlock();
                ::NS_CORE::reportCheck("!isDone()", NS_FILE_STEM, __LINE__, 1, "");
                return false;
            }
            d_queue.push_back(std::move(value));
            d_count.fetch_add(1, std::memory_order_release);
        }
        d_condition.notify_one();
        return true;
    }

    // Moves the front element into out. Never waits; false (out unchanged) when there is none.
    bool tryPop(T& out) {
        if (d_count.load(std::memory_order_acquire) == 0) return false;
        std::lock_guard<std::mutex> lock(d_lock);
        if (d_queue.empty() || d_done) return false;
        out = std::move(d_queue.front());
        d_queue.pop_front();
        d_count.fetch_sub(1, std::memory_order_release);
        return true;
    }

    // Drops every queued element.
    void clear() {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(d_lock);
            dropped.swap(d_queue);
            d_count.store(0, std::memory_order_release);
        }
        // The elements are destroyed outside the lock: a destructor may take locks of its own.
    }

    // After this, push refuses and tryPop yields nothing.
    void setDone() {
        std::lock_guard<std::mutex> lock(d_lock);
        d_done = true;
    }
    bool isDone() const {
        std::lock_guard<std::mutex> lock(d_lock);
        return d_done;
    }

    // Lock-free and possibly stale by the time the caller looks at it.
    std::int32_t size() const { return d_count.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    std::uint32_t limit() const { return d_limit; }

private:
    std::deque<T> d_queue;
    mutable std::mutex d_lock;
    std::condition_variable d_condition;
    const std::uint32_t d_limit;
    std::atomic<std::int32_t> d_count{0};
    bool d_done = false;
};

}  // namespace NS_THR2
