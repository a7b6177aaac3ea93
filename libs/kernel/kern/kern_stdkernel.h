// The kernel implementation: one select() per pass over the read, write and exception sets,
// then the ready handlers, then the timers.
//
// A failed wait never makes the loop spin. When it failed on a handle that is not open (a
// registered socket closed behind the loop's back), each such handle is reported once, with
// the name of the object that registered it, and dropped from the sets, and the pass goes on
// with a new wait. Any other failure is logged on WARN through the rate limiter and the loop
// pauses briefly before the next pass (that pass runs no timers, so a failure that lasts
// starves the watchdog heartbeat, which ends the process). A signal that cuts the wait short
// is no failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core_time.h"
#include "kern_descriptorinterface.h"
#include "kern_kernel.h"
#include "kern_stddescriptormanager.h"
#include "kern_timerpriorityqueue.h"
#include "platform_winsock.h"

namespace NS_KERN {

class StdKernel : public Kernel {
public:
    // Keeps the read set from ever being empty: a UDP socket that never becomes ready.
    class DummyFd : public DescriptorInterface {
    public:
        DummyFd();
        ~DummyFd() override;
        void handleDescriptor(SOCKET fd, std::int32_t type) override;
        SOCKET socket() const { return d_socket; }

    private:
        SOCKET d_socket;
    };

    // Heap timers run on every pass that timed out and on every fifth active pass.
    static constexpr std::uint64_t kHeapEveryActivePasses = 5;
    // The pause after a failed wait, and the rate policy of its WARN line (once a minute).
    static constexpr int kFailedWaitPauseMs = 50;
    static constexpr int kFailedWaitLogPolicy = 6;

    StdKernel(int argc, char** argv);
    ~StdKernel() override;

    void stop() override { d_stop_requested = true; }

    // Whether exec installs the signal handlers (on by default).
    void setInstallSignals(bool on) { d_install_signals = on; }

    TimerPriorityQueue& timerQueue() { return *d_queue; }
    StdDescriptorManager& descriptors() { return *d_descriptors; }

    // The select() wait for the queue's next timeout: nothing pending waits 1 s; whole seconds
    // above 1 become 1 (so the wait stays below 2 s); below 1 ms (and not 0) becomes 1 ms.
    static timeval selectTimeout(const std::optional<NS_CORE::TimeValue>& nextTimeout);

protected:
    void exec() override;
    // The wait of one pass; the platform's select() unless replaced.
    virtual int waitForEvents(NS_PLATFORM::FdSet* readSet, NS_PLATFORM::FdSet* writeSet,
                              NS_PLATFORM::FdSet* exceptionSet, const timeval* timeout);
    // After a wait that failed for another reason than a closed handle; sleeps
    // kFailedWaitPauseMs unless replaced.
    virtual void pauseAfterFailedWait();
    // Whether a registered handle is still an open socket (probed with getsockopt).
    virtual bool isOpenSocket(SOCKET fd);

private:
    // Reports and drops every registered handle that is not an open socket; answers whether
    // there was one.
    bool dropClosedHandles();

    struct PassSets {
        NS_PLATFORM::FdSet read;
        NS_PLATFORM::FdSet write;
        NS_PLATFORM::FdSet exception;
    };

    TimerPriorityQueue* d_queue;
    StdDescriptorManager* d_descriptors;
    bool d_stop_requested = false;
    bool d_install_signals = true;
    std::unique_ptr<DummyFd> d_dummy;
    std::unique_ptr<PassSets> d_pass_sets;  // the per-pass copies, allocated once
};

}  // namespace NS_KERN
