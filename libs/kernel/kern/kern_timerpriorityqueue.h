// The thread's timer manager: a list of zero-delay timers plus a min-heap of periodic timers
// ordered by their next expiry on the monotonic clock.
//
// Killing a timer finds it without a scan: the zero list is in id order (ids only grow and
// entries are only appended), so a binary search finds it, and the heap keeps the position of
// every live entry. Restarting a timer on every send of a long pass therefore stays O(log n).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core_time.h"
#include "kern_servermanagers.h"

namespace NS_KERN {

class TimerPriorityQueue : public TimerManager {
public:
    static constexpr std::size_t kMaxHeapEntries = 10000;
    static constexpr std::int32_t kTrimDeadMinimum =
        1000;                                          // dead entries needed to trim at the cap
    static constexpr std::int32_t kCompactAbove = 10;  // dead entries tolerated after a pass

    struct ZeroTimerEntry {
        TimerId id;
        TimerInterface* owner;
        TimerId key;  // the id it was issued with, kept when it dies: the list's search order
    };
    struct HeapTimerEntry {
        TimerId id;
        NS_CORE::TimeValue period;
        TimerInterface* owner;
        NS_CORE::TimeValue next;
    };
    struct Statistics {
        std::int64_t createdSeconds = 0;
        std::uint64_t maxZero = 0;
        std::uint64_t zeroAdded = 0;
        std::uint64_t zeroCalls = 0;
        std::uint64_t zeroPasses = 0;
        std::uint64_t maxHeap = 0;
        std::uint64_t heapAdded = 0;
        std::uint64_t heapCalls = 0;
        std::uint64_t heapPasses = 0;
    };

    TimerPriorityQueue();
    ~TimerPriorityQueue() override;

    void display(std::uint32_t logType) override;
    // Appends the HTML report: statistics, zero timers, heap timers grouped by period and
    // owner (owner names escaped: timer names are chosen by their callers).
    void htmlDisplay(std::string& out) override;
    TimerId insertTimer(std::int32_t ms, TimerInterface* owner) override;
    std::int32_t removeTimers(TimerInterface* owner) override;
    void removeTimer(TimerId id, TimerInterface* owner) override;
    std::int32_t countTimers(TimerInterface* owner) override;

    // Fires the zero timers present when the pass starts, newest first; timers added during
    // the pass wait for the next one.
    void processZeroTimers();
    // The zero pass, then every heap timer due at one clock reading. An exception from a
    // callback passes through; the queue stays whole (the timer stays armed).
    void processTimers();
    // Time until the earliest timer: 0 when a zero timer is pending or a heap timer is due,
    // nothing when there is no timer at all.
    std::optional<NS_CORE::TimeValue> nextTimeout() const;

    bool hasZeroTimers() const { return !d_zero.empty(); }
    bool heapEmpty() const { return d_heap.empty(); }
    std::size_t zeroSize() const { return d_zero.size(); }
    std::size_t heapSize() const { return d_heap.size(); }
    std::int32_t deadCount() const { return d_dead_count; }
    const Statistics& statistics() const { return d_stats; }

    bool checkIntegrity() const;
    void printQSummary() const;

    // The owner's name as the summaries show it ("null" for a dead entry).
    static std::string shortName(const TimerInterface* owner);

protected:
    bool isLive(TimerId id) const override;

private:
    void pushHeap(const HeapTimerEntry& entry);
    HeapTimerEntry popHeap();
    void place(std::size_t at, const HeapTimerEntry& entry);
    void siftUp(std::size_t at);
    void siftDown(std::size_t at);
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
    std::size_t findZero(TimerId id) const;  // a live zero entry's position, else kNotFound
    void rearmCurrent(const NS_CORE::TimeValue& now);  // after the current entry's call
    void compact();
    static std::string entryText(const HeapTimerEntry& entry);

    TimerId d_last_id = 0;
    std::vector<ZeroTimerEntry> d_zero;
    std::size_t d_zero_floor = 0;  // during a zero pass: the entries it walks
    std::vector<HeapTimerEntry> d_heap;
    std::unordered_map<TimerId, std::size_t> d_heap_index;  // live heap entry -> its position
    HeapTimerEntry d_current{0, {}, nullptr, {}};
    std::int32_t d_dead_count = 0;
    Statistics d_stats;
};

}  // namespace NS_KERN
