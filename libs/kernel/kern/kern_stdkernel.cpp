/*
 * Runs StdKernel's select-based event loop for the thread. The constructor builds the timer
 * priority queue, the descriptor manager and the tick services and registers a dummy read socket;
 * exec then repeats passes until a stop is requested. Each pass serves arrived signals, derives
 * the select timeout from the next timer and copies the three descriptor sets into per-pass fd
 * sets. It then waits and either processes timers or dispatches descriptors. A wait that fails on
 * a closed handle drops such handles and waits again once; other failures are logged with a rate
 * limit and followed by a pause.
 */
#include "kern_stdkernel.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_ratelimit.h"
#include "core_varargs.h"
#include "kern_clocktickmanager.h"
#include "kern_regulartimer.h"
#include "kern_stdvideoclockmanager.h"

namespace NS_KERN {

// ---- DummyFd ----------------------------------------------------------------------------

StdKernel::DummyFd::DummyFd() : d_socket(NS_PLATFORM::socket(AF_INET, SOCK_DGRAM, 0)) {
    // Registered only when the socket was created; it is not expected to become readable.
    if (d_socket != NS_PLATFORM::INVALID_SOCKET) addReadFd(d_socket);
}

StdKernel::DummyFd::~DummyFd() {
    if (d_socket != NS_PLATFORM::INVALID_SOCKET) {
        // Unregistered before the close, so the sets never hold a closed handle.
        removeReadFd(d_socket);
        NS_PLATFORM::closesocket(d_socket);
    }
}

// Any dispatch to the dummy socket is reported as a check.
void StdKernel::DummyFd::handleDescriptor(SOCKET, std::int32_t) { CHECKF(""); }

// ---- StdKernel --------------------------------------------------------------------------

StdKernel::StdKernel(int argc, char** argv)
    : Kernel(argc, argv), d_pass_sets(std::make_unique<PassSets>()) {
    // The tick services sit in the kernel's service slots, which delete them in order.
    struct ClockTicks : Service {
        ClockTickManager manager;
    };
    struct VideoClock : Service {
        StdVideoClockManager clock;
    };
    // Raw pointers to the concrete queue and descriptor manager are taken before ownership moves
    // to the base slots, so exec can call nextTimeout, markWaited and the set accessors.
    auto queue = std::make_unique<TimerPriorityQueue>();
    d_queue = queue.get();
    d_timer_manager = std::move(queue);
    d_clock_tick_manager = std::make_unique<ClockTicks>();
    auto descriptors = std::make_unique<StdDescriptorManager>();
    d_descriptors = descriptors.get();
    d_descriptor_manager = std::move(descriptors);
    d_video_clock_manager = std::make_unique<VideoClock>();
    d_dummy = std::make_unique<DummyFd>();
}

// Reset first, so the dummy socket leaves the read set before any other member or the base is torn
// down.
StdKernel::~StdKernel() { d_dummy.reset(); }

// No timer gives a 1 s wait. A due timer gives a zero wait, so select polls. Otherwise the whole
// seconds are capped at 1 and the sub-second part is kept: 3 s 200 ms gives tv_sec 1 and tv_usec
// 200000.
timeval StdKernel::selectTimeout(const std::optional<NS_CORE::TimeValue>& next) {
    timeval tv{};
    if (!next.has_value()) {
        tv.tv_sec = 1;
        return tv;
    }
    if (next->seconds == 0 && next->nanoseconds == 0) return tv;
    tv.tv_sec = next->seconds > 1 ? 1 : next->seconds;
    tv.tv_usec = next->nanoseconds / 1000;
    // A wait under 1 ms is raised to 1 ms: 0 s 400 µs becomes 1000 µs.
    if (tv.tv_sec == 0 && tv.tv_usec < 1000) tv.tv_usec = 1000;
    return tv;
}

int StdKernel::waitForEvents(NS_PLATFORM::FdSet* readSet, NS_PLATFORM::FdSet* writeSet,
                             NS_PLATFORM::FdSet* exceptionSet, const timeval* timeout) {
    return NS_PLATFORM::select(0, readSet, writeSet, exceptionSet, timeout);
}

void StdKernel::pauseAfterFailedWait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitPauseMs));
}

// Success of getsockopt(SO_TYPE) means open; a failure other than WSAENOTSOCK also counts as open,
// so only handles known not to be sockets get dropped.
bool StdKernel::isOpenSocket(SOCKET fd) {
    int type = 0;
    int length = sizeof(type);
    if (NS_PLATFORM::getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) ==
        0)
        return true;
    return NS_PLATFORM::WSAGetLastError() != NS_PLATFORM::WSAENOTSOCK;
}

bool StdKernel::dropClosedHandles() {
    std::vector<SOCKET> reported;
    for (DescriptorSet* set :
         {&d_descriptors->readSet(), &d_descriptors->writeSet(), &d_descriptors->exceptionSet()}) {
        const NS_PLATFORM::FdSet& waited = set->fdset();
        // The handles are copied because dropClosed changes the set during the loop.
        const std::vector<SOCKET> handles(waited.fd_array, waited.fd_array + waited.fd_count);
        for (SOCKET fd : handles) {
            if (isOpenSocket(fd)) continue;
            DescriptorInterface* owner = set->dropClosed(fd);
            // A handle found in several sets is dropped from each but reported once.
            if (std::find(reported.begin(), reported.end(), fd) != reported.end()) continue;
            reported.push_back(fd);
            // The owner closed its socket without removing it first: a fault of the owner,
            // reported once per handle.
            CHECKF(NS_CORE::format("socket %d of %s is not open: dropped from the wait", fd,
                                   owner != nullptr ? owner->descriptorName() : "(none)"));
        }
    }
    return !reported.empty();
}

void StdKernel::exec() {
    // Cleared on entry, so a request left from an earlier run does not end this one at once.
    d_stop_requested = false;
    // Each run starts in plain mode, whatever was set before run().
    RegularTimer::setDriftCompensation(0);
    if (d_install_signals) installSignalHandlers();
    // The cached wall clock gets this limit while the loop runs and 1 again on exit; every pass
    // marks it stale after the wait.
    NS_CORE::cachedWallClock::setLimit(1000000);
    enterLoop();
    PassSets& sets = *d_pass_sets;
    std::uint64_t active_passes = 0;
    for (;;) {
        serveArrivedSignals();
        if (d_stop_requested) break;

        // The timeout is taken before the wait, so a timer added during dispatch counts from the
        // next pass.
        const timeval timeout = selectTimeout(d_queue->nextTimeout());
        // select overwrites its sets with the ready subset, so each wait copies them afresh; a
        // retry then waits on the pruned sets.
        auto wait = [&] {
            d_descriptors->readSet().copyTo(sets.read);
            d_descriptors->writeSet().copyTo(sets.write);
            d_descriptors->exceptionSet().copyTo(sets.exception);
            return waitForEvents(&sets.read, &sets.write, &sets.exception, &timeout);
        };
        int result = wait();
        // Without the closed handles the pass goes on.
        if (result < 0 && NS_PLATFORM::WSAGetLastError() == NS_PLATFORM::WSAENOTSOCK &&
            dropClosedHandles())
            result = wait();
        NS_CORE::cachedWallClock::markStale();
        d_descriptors->markWaited();

        // A zero result is a timeout: no descriptor is ready, only timers.
        if (result == 0) {
            d_queue->processTimers();
        } else if (result > 0) {
            d_descriptors->readSet().dispatch(sets.read);
            d_descriptors->writeSet().dispatch(sets.write);
            d_descriptors->exceptionSet().dispatch(sets.exception);
            // Busy passes serve the heap only every fifth time; zero timers (deferred work)
            // run on every pass.
            if (active_passes % kHeapEveryActivePasses == 0) {
                d_queue->processTimers();
            } else if (d_queue->hasZeroTimers()) {
                d_queue->processZeroTimers();
            }
            ++active_passes;
        } else if (const int code = NS_PLATFORM::WSAGetLastError(); code != NS_PLATFORM::WSAEINTR) {
            // A signal only cut the wait short; anything else must neither flood the log nor
            // make the loop spin.
            NS_CORE::RateLimit::logR(kFailedWaitLogPolicy, NS_CORE::LOG_WARN,
                                     NS_CORE::format("Select error: %d", code));
            // The pause keeps a persistent wait error from spinning the loop.
            pauseAfterFailedWait();
        }
    }
    // Pairs with enterLoop above; the stop flag and cache limit are then reset for a later run.
    leaveLoop();
    d_stop_requested = false;
    NS_CORE::cachedWallClock::setLimit(1);
}

}  // namespace NS_KERN
