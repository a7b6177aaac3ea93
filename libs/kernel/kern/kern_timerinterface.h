// The client side of the per-thread timer service: timer ids, handles and the base class of
// every object that owns timers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NS_KERN {

// 0 means no timer; issued ids start at 1 and are never reused within a queue.
using TimerId = std::int64_t;

inline bool isTimerSet(TimerId id) { return id > 0; }

// The timer an object keeps as a member (usually `d_timer`).
struct TimerHandle {
    TimerId id = 0;
    std::int32_t intervalMs = 0;  // the duration last used to arm it

    TimerId timerId() const { return id; }
    bool empty() const { return id <= 0; }
    void reset() {
        id = 0;
        intervalMs = 0;
    }
};

class TimerInterface {
public:
    TimerInterface() = default;
    TimerInterface(const TimerInterface&) = delete;
    TimerInterface& operator=(const TimerInterface&) = delete;
    // Removes every timer this object still owns from the calling thread's queue.
    virtual ~TimerInterface();

    // Zero-terminated; the default is the run-time type name.
    virtual const char* name() const;
    // true = handled; false makes the queue report the timer and remove it.
    virtual bool timerExpired(TimerId id) = 0;

    // ms = 0 gives a zero timer (fires on every loop pass until killed), any other value a
    // periodic timer. Answers 0 after a report when no timer could be set.
    TimerId setTimer(std::int32_t ms);
    void killTimer(TimerId id);
    void killTimer(TimerHandle& handle);  // an empty handle is left alone
    TimerId restartTimer(TimerHandle& handle, std::int32_t ms);
    void startTimer(TimerHandle& handle, std::int32_t ms);  // reports a handle already set
    bool setZeroTimer(TimerHandle& handle);                 // false when the handle is set

    std::int32_t numActiveTimers() const { return d_num_active_timers; }

private:
    std::int32_t d_num_active_timers = 0;
};

namespace detail {
template <std::size_t N>
struct TimerNameText {
    char text[N + 12]{};
};
// "<header stem>:<line>" from a source path and a line, at compile time.
template <std::size_t N>
consteval TimerNameText<N> makeTimerName(const char (&path)[N], int line) {
    TimerNameText<N> out{};
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (path[i] == '/' || path[i] == '\\') start = i + 1;
    }
    std::size_t end = N - 1;
    for (std::size_t i = start; i + 1 < N; ++i) {
        if (path[i] == '.') end = i;
    }
    std::size_t k = 0;
    for (std::size_t i = start; i < end; ++i) out.text[k++] = path[i];
    out.text[k++] = ':';
    char digits[12]{};
    int n = 0;
    unsigned value = line < 0 ? 0u : static_cast<unsigned>(line);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.text[k++] = digits[--n];
    return out;
}
}  // namespace detail

}  // namespace NS_KERN

// The conventional name of a named timer: the declaring file's stem, ":" and the line of the
// declaration ("kutl_tcplisten:76"), as a static zero-terminated text.
#define NS_KERN_TIMER_NAME                                        \
    ([]() -> const char* {                                        \
        static constexpr auto ns_timer_name_ =                    \
            ::NS_KERN::detail::makeTimerName(__FILE__, __LINE__); \
        return ns_timer_name_.text;                               \
    }())
