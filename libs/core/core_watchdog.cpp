#include "core_watchdog.h"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "core_assert.h"
#include "core_log.h"
#include "core_stacktrace_win32.h"

namespace {
std::int32_t saneInterval(std::int32_t intervalMs) {
    if (intervalMs > 0) return intervalMs;
    // The poll count divides the timeout by the interval.
    CHECKF(NS_CORE::format("watchdog interval %d ms refused", intervalMs));
    return Watchdog::kMinimumIntervalMs;
}
}  // namespace

Watchdog::Watchdog(std::int32_t intervalMs, std::int32_t timeoutMs)
    : Watchdog(intervalMs, timeoutMs, Actions{}) {}

Watchdog::Watchdog(std::int32_t intervalMs, std::int32_t timeoutMs, Actions actions)
    : d_interval(saneInterval(intervalMs)), d_actions(std::move(actions)) {
    d_thread = std::thread(&Watchdog::Thread, d_interval, timeoutMs, d_stop.get_future(),
                           &d_counter, &d_actions);
}

Watchdog::~Watchdog() {
    d_stop.set_value();
    d_thread.join();
}

void Watchdog::Thread(std::int32_t interval, std::int32_t timeout, std::future<void> stop,
                      std::atomic<std::int32_t>* counter, const Actions* actions) {
    const std::string_view context = NS_CORE::classContext(NS_LOG_CONTEXT);
    const std::int32_t limit = timeout / interval;
    std::int32_t last = counter->load();
    std::int32_t unchanged = 0;
    for (std::int32_t poll = 1;; ++poll) {
        if (stop.wait_for(std::chrono::milliseconds(interval)) == std::future_status::ready) return;
        const std::int32_t value = counter->load();
        if (value != 0) {
            if (value != last) {
                last = value;
                unchanged = 0;
            } else if (++unchanged > limit) {
                fire(*actions, context);
                return;  // a fired watchdog never watches again
            }
        }
        if (actions->onPoll) actions->onPoll(poll);
    }
}

void Watchdog::fire(const Actions& actions, std::string_view context) {
    // The dump runs on a detached thread: a dump that blocks (on a lock the hung thread holds)
    // must not keep this thread from aborting after the limit.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::function<void()> dump = actions.dump;
    const std::string contextText(context);
    std::thread([done, dump = std::move(dump), contextText] {
        if (dump)
            dump();
        else
            dumpThenAbort(contextText);
        done->set_value();
    }).detach();
    finished.wait_for(actions.dumpLimit);
    // Whatever the dump task managed to log, or lines still queued when it hung.
    NS_CORE::MasterLogger::instance().flushWithin(NS_CORE::MasterLogger::kExitFlushWait);
    if (actions.abort)
        actions.abort();
    else
        abortProcess();
}

void Watchdog::dumpThenAbort(std::string_view context) {
    // The hung thread may hold a log lock for good.
    const NS_CORE::BoundedLogLocks bounded(NS_CORE::MasterLogger::kExitFlushWait);
    NS_LOG_CTX(NS_CORE::LOG_CRIT, context, "dump then abort");
    NS_CORE::writeMinidump(nullptr);
    // The abort follows: the lines batched in memory go to the file now.
    NS_CORE::MasterLogger::instance().flushWithin(NS_CORE::MasterLogger::kExitFlushWait);
}

void Watchdog::abortProcess() {
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}
