/*
 * Keeps one thread's timers in two stores. Zero timers live in d_zero, sorted by key because ids
 * only grow. Periodic timers live in a binary min-heap on next, where d_heap_index maps each live
 * id to its slot. Removing a timer only marks its entry dead (id 0), so callbacks may kill timers
 * during a pass. processZeroTimers erases dead zero entries when its pass ends, and compact()
 * rebuilds the heap past a threshold or when the heap is full. processTimers fires due entries
 * through d_current, which rearmCurrent pushes back unless the call cleared it.
 */
#include "kern_timerpriorityqueue.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>
#include <string>
#include <unordered_set>

#include "core_assert.h"
#include "core_log.h"
#include "core_tokens.h"
#include "core_varargs.h"
#include "html_table.h"

namespace NS_KERN {

namespace {

// Dead entries have id 0 or less; live ids start at 1.
bool isDead(const TimerPriorityQueue::HeapTimerEntry& e) { return e.id <= 0; }

// Example: 2500 ms gives 2 s and 500000000 ns.
NS_CORE::TimeValue periodOf(std::int32_t ms) {
    return NS_CORE::TimeValue{ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000000)};
}

// The inverse of periodOf, truncated to whole milliseconds.
std::int64_t periodMs(const NS_CORE::TimeValue& period) {
    return period.seconds * 1000 + period.nanoseconds / 1000000;
}

}  // namespace

TimerPriorityQueue::TimerPriorityQueue() {
    d_stats.createdSeconds = NS_CORE::monotonicNow().seconds;
}

TimerPriorityQueue::~TimerPriorityQueue() = default;

TimerId TimerPriorityQueue::insertTimer(std::int32_t ms, TimerInterface* owner) {
    if (ms < 0) {
        CHECKF(std::to_string(ms));
        return 0;
    }
    // Ids are never reused, so a counter at its maximum ends the process instead of wrapping.
    if (d_last_id == std::numeric_limits<TimerId>::max()) {
        CHECKF("!! TIMERS HAVE WRAPPED - aborting !");
        NS_LOG(NS_CORE::LOG_CRIT, "aborting NOW!");
        std::abort();
    }
    const TimerId id = d_last_id + 1;
    d_last_id = id;

    if (ms == 0) {
        // key keeps the original id, so findZero's binary search still works after the entry's id
        // is set to 0.
        d_zero.push_back(ZeroTimerEntry{id, owner, id});
        ++d_stats.zeroAdded;
        d_stats.maxZero = std::max<std::uint64_t>(d_stats.maxZero, d_zero.size());
        return id;
    }

    // When the heap is full, the process aborts unless at least kTrimDeadMinimum entries are dead,
    // in which case compact() frees their slots.
    if (d_heap.size() >= kMaxHeapEntries) {
        NS_LOG(NS_CORE::LOG_CRIT, "MAX TIMERS REACHED");
        NS_LOG_RAW(NS_CORE::LOG_CRIT, " - triggered by '%s'", shortName(owner));
        if (d_dead_count < kTrimDeadMinimum) {
            printQSummary();
            CHECKF(NS_CORE::format("!! MAX TIMERS REACHED - aborting (%d)", d_heap.size()));
            NS_LOG(NS_CORE::LOG_CRIT, "aborting NOW!");
            std::abort();
        }
        NS_LOG_RAW(NS_CORE::LOG_CRIT, " - %d of %d are empty, trimming heap", d_dead_count,
                   d_heap.size());
        compact();
        GCHECK(checkIntegrity());
    }

    const NS_CORE::TimeValue period = periodOf(ms);
    // First due one period after now.
    pushHeap(HeapTimerEntry{id, period, owner, NS_CORE::monotonicNow() + period});
    ++d_stats.heapAdded;
    d_stats.maxHeap = std::max<std::uint64_t>(d_stats.maxHeap, d_heap.size());
    return id;
}

// Heap order: the entry with the earliest next is on top; an entry moves above another only
// when strictly earlier, so equal entries keep no order. Every move of a live entry updates
// its position in the index.
void TimerPriorityQueue::place(std::size_t at, const HeapTimerEntry& entry) {
    // Dead entries are stored but never indexed.
    d_heap[at] = entry;
    if (entry.id > 0) d_heap_index[entry.id] = at;
}

void TimerPriorityQueue::siftUp(std::size_t at) {
    const HeapTimerEntry entry = d_heap[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!(entry.next < d_heap[parent].next)) break;
        place(at, d_heap[parent]);
        at = parent;
    }
    place(at, entry);
}

void TimerPriorityQueue::siftDown(std::size_t at) {
    const std::size_t n = d_heap.size();
    const HeapTimerEntry entry = d_heap[at];
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= n) break;
        // Takes the earlier child; on a tie, the left one.
        if (child + 1 < n && d_heap[child + 1].next < d_heap[child].next) ++child;
        if (!(d_heap[child].next < entry.next)) break;
        place(at, d_heap[child]);
        at = child;
    }
    place(at, entry);
}

void TimerPriorityQueue::pushHeap(const HeapTimerEntry& entry) {
    d_heap.push_back(entry);
    siftUp(d_heap.size() - 1);
}

TimerPriorityQueue::HeapTimerEntry TimerPriorityQueue::popHeap() {
    const HeapTimerEntry top = d_heap.front();
    // Only a live top has an index entry to drop.
    if (top.id > 0) d_heap_index.erase(top.id);
    const HeapTimerEntry last = d_heap.back();
    d_heap.pop_back();
    if (!d_heap.empty()) {
        // The last entry fills the root and sinks to its place.
        d_heap.front() = last;
        siftDown(0);
    }
    return top;
}

std::size_t TimerPriorityQueue::findZero(TimerId id) const {
    const auto it = std::lower_bound(d_zero.begin(), d_zero.end(), id,
                                     [](const ZeroTimerEntry& e, TimerId v) { return e.key < v; });
    // A matching key whose entry is dead counts as not found.
    if (it == d_zero.end() || it->key != id || it->id <= 0) return kNotFound;
    return static_cast<std::size_t>(it - d_zero.begin());
}

void TimerPriorityQueue::removeTimer(TimerId id, TimerInterface* owner) {
    // The entry being fired is out of the heap; clearing d_current tells rearmCurrent not to push
    // it back.
    if (id > 0 && id == d_current.id) {
        if (d_current.owner == owner) {
            d_current = HeapTimerEntry{0, {}, nullptr, {}};
        } else {
            CHECKF("");
        }
        return;
    }
    if (id > 0) {
        if (const std::size_t at = findZero(id); at != kNotFound) {
            ZeroTimerEntry& e = d_zero[at];
            if (e.owner == owner) {
                // The newest entry, outside the part a zero pass walks, simply goes: a timer
                // restarted on every send of a pass keeps the list short.
                if (at + 1 == d_zero.size() && at >= d_zero_floor) {
                    d_zero.pop_back();
                    return;
                }
                // Older entries, or entries in the walked part, only get id 0, so the indices a
                // running zero pass holds stay valid.
                e.id = 0;
                e.owner = nullptr;
            } else {
                CHECKF("");
            }
            return;
        }
        const auto found = d_heap_index.find(id);
        if (found != d_heap_index.end()) {
            HeapTimerEntry& e = d_heap[found->second];
            if (e.owner == owner) {
                // Marked dead in place: nothing moves, so a kill inside a callback is safe.
                e.id = 0;
                e.owner = nullptr;
                d_heap_index.erase(found);
                // Counted so that processTimers knows when to compact and checkIntegrity can
                // compare.
                ++d_dead_count;
            } else {
                CHECKF("");
            }
            return;
        }
    }
    // Reached for an id of 0 or less, and for an id that is live in none of d_current, d_zero or
    // the heap.
    CHECKF(NS_CORE::format("timer does not exist (%d:%s)", id,
                           owner != nullptr ? owner->name() : "null"));
}

// Clears every live entry of the owner, including the one being fired; the count goes back to the
// TimerInterface destructor, which checks it.
std::int32_t TimerPriorityQueue::removeTimers(TimerInterface* owner) {
    std::int32_t removed = 0;
    if (d_current.id > 0 && d_current.owner == owner) {
        d_current = HeapTimerEntry{0, {}, nullptr, {}};
        ++removed;
    }
    for (ZeroTimerEntry& e : d_zero) {
        if (e.id > 0 && e.owner == owner) {
            e.id = 0;
            e.owner = nullptr;
            ++removed;
        }
    }
    for (HeapTimerEntry& e : d_heap) {
        if (e.id > 0 && e.owner == owner) {
            d_heap_index.erase(e.id);
            e.id = 0;
            e.owner = nullptr;
            ++d_dead_count;
            ++removed;
        }
    }
    return removed;
}

std::int32_t TimerPriorityQueue::countTimers(TimerInterface* owner) {
    std::int32_t count = (d_current.id > 0 && d_current.owner == owner) ? 1 : 0;
    for (const ZeroTimerEntry& e : d_zero) count += (e.id > 0 && e.owner == owner) ? 1 : 0;
    for (const HeapTimerEntry& e : d_heap) count += (e.id > 0 && e.owner == owner) ? 1 : 0;
    return count;
}

bool TimerPriorityQueue::isLive(TimerId id) const {
    if (id <= 0) return false;
    if (d_current.id == id) return true;
    if (findZero(id) != kNotFound) return true;
    return d_heap_index.count(id) != 0;
}

void TimerPriorityQueue::processZeroTimers() {
    ++d_stats.zeroPasses;
    // n fixes the pass to the entries present now.
    const std::size_t n = d_zero.size();
    // Entries below n stay where they are until the pass is over (callbacks may kill them).
    struct Floor {
        std::size_t& floor;
        std::size_t saved;
        // Restores the previous floor on every exit, including a throw from a callback.
        ~Floor() { floor = saved; }
    } floor{d_zero_floor, d_zero_floor};
    d_zero_floor = n;
    bool any_dead = false;
    // By index, newest first: callbacks may append (past n, so they wait for the next pass)
    // and kill (entries are only marked dead, never moved, until the pass is over).
    for (std::size_t i = n; i-- > 0;) {
        // Copied, because a callback that appends to d_zero may reallocate it.
        const ZeroTimerEntry entry = d_zero[i];
        if (entry.id <= 0) {
            any_dead = true;
            continue;
        }
        ++d_stats.zeroCalls;
        fireTimer(entry.owner, entry.id);
        // The callback may have killed its own entry.
        if (d_zero[i].id <= 0) any_dead = true;
    }
    if (any_dead) {
        // Erases every dead entry, including ones past n killed during the pass; remove_if keeps
        // the survivors in key order.
        d_zero.erase(std::remove_if(d_zero.begin(), d_zero.end(),
                                    [](const ZeroTimerEntry& e) { return e.id <= 0; }),
                     d_zero.end());
    }
}

void TimerPriorityQueue::processTimers() {
    ++d_stats.heapPasses;
    // Zero timers run before heap timers on each pass.
    if (!d_zero.empty()) processZeroTimers();
    if (d_heap.empty()) return;
    // One now for the whole pass: a re-armed timer lands at or after it, and only one landing
    // exactly on now fires again in this loop.
    const NS_CORE::TimeValue now = NS_CORE::monotonicNow();
    while (!d_heap.empty() && d_heap.front().next <= now) {
        d_current = popHeap();
        // A dead entry leaving the heap lowers the dead count.
        if (isDead(d_current)) {
            --d_dead_count;
            continue;
        }
        ++d_stats.heapCalls;
        try {
            fireTimer(d_current.owner, d_current.id);
        } catch (...) {
            // The exception goes on to the loop's caller; the timer stays armed as if the
            // call had returned, so the queue is whole when the loop runs again.
            rearmCurrent(now);
            throw;
        }
        rearmCurrent(now);
    }
    // Compacts only past kCompactAbove dead entries, so the rebuild is not paid on every kill.
    if (d_dead_count > kCompactAbove) compact();
}

void TimerPriorityQueue::rearmCurrent(const NS_CORE::TimeValue& now) {
    // A kill or the owner's destruction during the call cleared the current entry; the
    // owner is not touched again.
    if (d_current.id > 0) {
        NS_CORE::TimeValue next = d_current.next + d_current.period;
        // A timer that fell behind fires once and is re-armed from now, never to catch up.
        if (next < now) next = now + d_current.period;
        d_current.next = next;
        pushHeap(d_current);
    }
    // Cleared in both cases, so removeTimer and removeTimers no longer see a current entry.
    d_current = HeapTimerEntry{0, {}, nullptr, {}};
}

std::optional<NS_CORE::TimeValue> TimerPriorityQueue::nextTimeout() const {
    // Zero timers need an immediate pass, so the timeout is zero.
    if (!d_zero.empty()) return NS_CORE::TimeValue{};
    // nullopt when no timer is armed at all.
    if (d_heap.empty()) return std::nullopt;
    const NS_CORE::TimeValue now = NS_CORE::monotonicNow();
    const NS_CORE::TimeValue& next = d_heap.front().next;
    if (next <= now) return NS_CORE::TimeValue{};
    return next - now;
}

void TimerPriorityQueue::compact() {
    // remove_if keeps the live entries but not the heap shape, hence the reindexing and the
    // rebuild below.
    d_heap.erase(std::remove_if(d_heap.begin(), d_heap.end(), isDead), d_heap.end());
    // Indexes the new positions; siftDown updates them again as it moves entries.
    for (std::size_t i = 0; i < d_heap.size(); ++i) d_heap_index[d_heap[i].id] = i;
    // Bottom-up heapify, from the last parent at size/2 - 1 down to the root.
    for (std::size_t i = d_heap.size() / 2; i-- > 0;) siftDown(i);
    d_dead_count = 0;
}

bool TimerPriorityQueue::checkIntegrity() const {
    bool ok = true;
    std::unordered_set<TimerId> ids;
    for (const ZeroTimerEntry& e : d_zero) {
        // Live ids must be unique across both stores.
        if (e.id > 0 && !ids.insert(e.id).second) {
            CHECKF("");
            ok = false;
        }
    }
    std::int32_t dead = 0;
    for (const HeapTimerEntry& e : d_heap) {
        if (isDead(e)) {
            ++dead;
        } else if (!ids.insert(e.id).second) {
            CHECKF("");
            ok = false;
        }
    }
    if (dead != d_dead_count) {
        CHECKF(NS_CORE::format("%d!=%d", dead, d_dead_count));
        ok = false;
    }
    // Every live heap entry, and nothing else, is indexed at its position.
    bool indexed = d_heap_index.size() + static_cast<std::size_t>(dead) == d_heap.size();
    for (const auto& [id, at] : d_heap_index)
        indexed = indexed && at < d_heap.size() && d_heap[at].id == id;
    if (!indexed) {
        CHECKF("");
        ok = false;
    }
    return ok;
}

// Keeps what follows the last slash; otherwise drops everything up to and including "NS_" and
// turns the first run of digits into "::". Example: "abcNS_X12Y" gives rest "X12Y", the digits at
// 1..2 are replaced, and the result is "X::Y".
std::string TimerPriorityQueue::shortName(const TimerInterface* owner) {
    if (owner == nullptr) return "null";
    std::string name = owner->name();
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) return name.substr(slash + 1);
    const std::size_t ns = name.find("NS_");
    if (ns == std::string::npos) return name;
    std::string rest = name.substr(ns + 3);
    const std::size_t digits = rest.find_first_of("0123456789");
    if (digits != std::string::npos) {
        const std::size_t end = rest.find_first_not_of("0123456789", digits);
        rest.replace(digits, (end == std::string::npos ? rest.size() : end) - digits, "::");
    }
    return rest;
}

void TimerPriorityQueue::printQSummary() const {
    std::map<std::string, int> counts;
    unsigned live = 0;
    for (const HeapTimerEntry& e : d_heap) {
        if (isDead(e)) continue;
        ++live;
        // Groups live timers by owner and period, such as "X::Y:250ms".
        ++counts[shortName(e.owner) + ":" + std::to_string(periodMs(e.period)) + "ms"];
    }
    for (const ZeroTimerEntry& e : d_zero) {
        if (e.id <= 0) continue;
        ++live;
        ++counts[shortName(e.owner) + ":<ZERO>"];
    }
    NS_LOG(NS_CORE::LOG_INFO, "%u timers (heap size = %d)", live, d_heap.size());
    for (const auto& [key, count] : counts) NS_LOG_RAW(NS_CORE::LOG_INFO, " - %d x %s", count, key);
}

std::string TimerPriorityQueue::entryText(const HeapTimerEntry& e) {
    return NS_CORE::format("(%s) id=%d, timeout=%ldms, next=%ld:%.9ld", shortName(e.owner), e.id,
                           periodMs(e.period), e.next.seconds,
                           static_cast<std::int64_t>(e.next.nanoseconds));
}

void TimerPriorityQueue::display(std::uint32_t logType) {
    if (!NS_CORE::isLogEnabled(logType)) return;
    // Dead entries are listed too, with id 0 and owner "null".
    for (const HeapTimerEntry& e : d_heap) NS_LOG_RAW(logType, "  STD_TIMER%s", entryText(e));
    for (const ZeroTimerEntry& e : d_zero) {
        NS_LOG_RAW(logType, "  ZERO_TIMER%s",
                   NS_CORE::format("(%s) id=%d", shortName(e.owner), e.id));
    }
}

namespace {

// calls per second since the queue was created: "?" before the first whole second.
std::string callsPerSecondText(std::uint64_t calls, std::int64_t seconds) {
    if (seconds <= 0) return "?";
    // Calls per second times 1000; for example, 1234 calls in 10 s gives 123400, which gets 1
    // decimal.
    const std::int64_t perThousand =
        static_cast<std::int64_t>(calls * 1000 / static_cast<std::uint64_t>(seconds));
    // Fewer decimals as the rate grows: 3 below 0.1 per second, 2 below 1, otherwise 1.
    const int decimals = perThousand < 100 ? 3 : perThousand < 1000 ? 2 : 1;
    return NS_CORE::secondsText(perThousand, decimals);
}

void addStatisticsRow(NS_JSON::HtmlTable& table, const char* label, std::uint64_t max,
                      std::uint64_t added, std::uint64_t calls, std::uint64_t passes,
                      std::int64_t seconds) {
    table.newRow(NS_JSON::HtmlTable::DataRow);
    table.addTextCell(label);
    table.addUInt64Cell(max);
    table.addUInt64Cell(added);
    table.addUInt64Cell(calls);
    table.addTextCell(callsPerSecondText(calls, seconds));
    // With no pass yet there is no average.
    if (passes == 0) {
        table.addTextCell("?");
    } else {
        // Average calls per pass, to two significant digits.
        table.addTextCellf("%.2g", static_cast<double>(calls) / static_cast<double>(passes));
    }
}

void addTitle(NS_JSON::HtmlTable& table, const std::string& title,
              std::initializer_list<const char*> columns) {
    table.newRow(NS_JSON::HtmlTable::HeaderRow);
    table.addSpanCell(title, static_cast<std::int32_t>(columns.size()));
    table.newRow(NS_JSON::HtmlTable::HeaderRow);
    for (const char* column : columns) table.addTextCell(column);
}

}  // namespace

void TimerPriorityQueue::htmlDisplay(std::string& out) {
    NS_JSON::HtmlElement element;
    // The age of the queue in whole seconds, used for the rate column.
    const std::int64_t seconds = NS_CORE::monotonicNow().seconds - d_stats.createdSeconds;
    {
        NS_JSON::HtmlTable table(&element);
        table.newRow(NS_JSON::HtmlTable::HeaderRow);
        for (const char* column :
             {"TimerPriorityQueue", "Max", "Added", "Calls", "Calls/sec", "Calls/proc"})
            table.addTextCell(column);
        addStatisticsRow(table, "Zero", d_stats.maxZero, d_stats.zeroAdded, d_stats.zeroCalls,
                         d_stats.zeroPasses, seconds);
        addStatisticsRow(table, "Heap", d_stats.maxHeap, d_stats.heapAdded, d_stats.heapCalls,
                         d_stats.heapPasses, seconds);
    }
    element.append("<BR>\n");
    {
        NS_JSON::HtmlTable table(&element);
        // The title counts dead entries as well; the rows list only live ones.
        addTitle(table, NS_CORE::format("Zero timers (%d)", d_zero.size()), {"Id", "Class"});
        for (const ZeroTimerEntry& e : d_zero) {
            if (e.id <= 0) continue;
            table.newRow(NS_JSON::HtmlTable::DataRow);
            table.addInt64Cell(e.id);
            table.addTextCell(NS_JSON::htmlEscape(shortName(e.owner)));
        }
    }
    element.append("<BR>\n");
    {
        // Keyed by period, then by owner name, so the map iterates grouped by period in ascending
        // order.
        std::map<std::pair<std::int64_t, std::string>, std::int32_t> groups;
        for (const HeapTimerEntry& e : d_heap) {
            if (isDead(e)) continue;
            ++groups[{periodMs(e.period), shortName(e.owner)}];
        }
        NS_JSON::HtmlTable table(&element);
        // As for zero timers, the size in the title includes dead entries.
        addTitle(table, NS_CORE::format("Heap timers (%d)", d_heap.size()),
                 {"Timeout", "Class", "Count"});
        std::int64_t shownPeriod = -1;
        for (const auto& [key, count] : groups) {
            table.newRow(NS_JSON::HtmlTable::DataRow);
            // The period is shown only on the first row of each group.
            table.addTextCell(key.first == shownPeriod
                                  ? std::string()
                                  : NS_CORE::durationText(static_cast<std::uint64_t>(key.first)));
            shownPeriod = key.first;
            table.addTextCell(NS_JSON::htmlEscape(key.second));
            table.addIntCell(count);
        }
    }
    out += element.takeText();
}

}  // namespace NS_KERN
