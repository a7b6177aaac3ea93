// Heartbeat monitor on a thread of its own: when the watched counter stops moving for longer
// than the timeout, the process is dumped and aborted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

class Watchdog {
public:
    // An interval of 0 or below is refused (failed check) and replaced by this one.
    static constexpr std::int32_t kMinimumIntervalMs = 100;

    // What firing does; tests replace the parts. `dump` runs on a thread of its own, which the
    // watchdog does not wait for longer than dumpLimit; `abort` runs after that and must not
    // return in a real process. onPoll runs on the watchdog thread after every poll that did
    // not fire, with the poll's number (1, 2, ...).
    struct Actions {
        std::function<void()> dump;
        std::function<void()> abort;
        std::function<void(std::int32_t poll)> onPoll;
        std::chrono::milliseconds dumpLimit{60000};
    };

    // Starts the watchdog thread (std::system_error when it cannot be started).
    Watchdog(std::int32_t intervalMs, std::int32_t timeoutMs);
    Watchdog(std::int32_t intervalMs, std::int32_t timeoutMs, Actions actions);
    // Stops and joins the watchdog thread; a wait in progress ends at once.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void beat() { d_counter.fetch_add(1); }
    void reset() { d_counter.exchange(1); }
    // A counter of 0 suspends the watch until it is non-zero again.
    void suspend() { d_counter.store(0); }
    std::int32_t counter() const { return d_counter.load(); }
    std::int32_t interval() const { return d_interval; }

    // Logs "dump then abort" on CRIT with the given context, writes a dump of the process and
    // has the log back-end store its lines (every log lock tried for a bounded time only).
    static void dumpThenAbort(std::string_view context);
    // Ends the process with SIGABRT without passing through the crash guard (the dump is
    // already written).
    [[noreturn]] static void abortProcess();

private:
    static void Thread(std::int32_t interval, std::int32_t timeout, std::future<void> stop,
                       std::atomic<std::int32_t>* counter, const Actions* actions);
    static void fire(const Actions& actions, std::string_view context);

    std::int32_t d_interval;
    std::atomic<std::int32_t> d_counter{1};
    std::promise<void> d_stop;
    Actions d_actions;
    std::thread d_thread;
};
