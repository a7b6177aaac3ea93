#include "kern_stdkernel.h"

#include <sys/socket.h>

#include "core_assert.h"
#include "core_log.h"

namespace NS_KERN {

// ---- DummyFd ----------------------------------------------------------------------------

StdKernel::DummyFd::DummyFd() : d_socket(NS_PLATFORM::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (d_socket != NS_PLATFORM::INVALID_SOCKET) addReadFd(d_socket);
}

StdKernel::DummyFd::~DummyFd() {
    if (d_socket != NS_PLATFORM::INVALID_SOCKET) {
        // Unregistered before the close, so the sets never hold a closed handle.
        removeReadFd(d_socket);
        NS_PLATFORM::closesocket(d_socket);
    }
}

void StdKernel::DummyFd::handleDescriptor(SOCKET, std::int32_t) { CHECKF(""); }

// ---- StdKernel --------------------------------------------------------------------------

StdKernel::StdKernel(int argc, char** argv)
    : Kernel(argc, argv), d_pass_sets(std::make_unique<PassSets>()) {
    auto queue = std::make_unique<TimerPriorityQueue>();
    d_queue = queue.get();
    d_timer_manager = std::move(queue);
    auto descriptors = std::make_unique<StdDescriptorManager>();
    d_descriptors = descriptors.get();
    d_descriptor_manager = std::move(descriptors);
    d_dummy = std::make_unique<DummyFd>();
}

StdKernel::~StdKernel() { d_dummy.reset(); }

timeval StdKernel::selectTimeout(const std::optional<NS_CORE::TimeValue>& next) {
    timeval tv{};
    if (!next.has_value()) {
        tv.tv_sec = 1;
        return tv;
    }
    if (next->seconds == 0 && next->nanoseconds == 0) return tv;
    tv.tv_sec = next->seconds > 1 ? 1 : next->seconds;
    tv.tv_usec = next->nanoseconds / 1000;
    if (tv.tv_sec == 0 && tv.tv_usec < 1000) tv.tv_usec = 1000;
    return tv;
}

int StdKernel::waitForEvents(NS_PLATFORM::FdSet* readSet, NS_PLATFORM::FdSet* writeSet,
                             NS_PLATFORM::FdSet* exceptionSet, const timeval* timeout) {
    return NS_PLATFORM::select(0, readSet, writeSet, exceptionSet, timeout);
}

void StdKernel::exec() {
    d_stop_requested = false;
    if (d_install_signals) installSignalHandlers();
    NS_CORE::cachedWallClock::setLimit(1000000);
    enterLoop();
    PassSets& sets = *d_pass_sets;
    std::uint64_t active_passes = 0;
    for (;;) {
        serveArrivedSignals();
        if (d_stop_requested) break;

        const timeval timeout = selectTimeout(d_queue->nextTimeout());
        d_descriptors->readSet().copyTo(sets.read);
        d_descriptors->writeSet().copyTo(sets.write);
        d_descriptors->exceptionSet().copyTo(sets.exception);
        const int result = waitForEvents(&sets.read, &sets.write, &sets.exception, &timeout);
        NS_CORE::cachedWallClock::markStale();
        d_descriptors->markWaited();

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
        } else {
            NS_LOG_RAW(NS_CORE::LOG_NORM, "Select error: %d", NS_PLATFORM::WSAGetLastError());
        }
    }
    leaveLoop();
    d_stop_requested = false;
    NS_CORE::cachedWallClock::setLimit(1);
}

}  // namespace NS_KERN
