// The bridge's tests run the real kernel loop on the test's thread with the hand-driven
// monotonic clock: a kernel that waits at most 2 ms of real time per pass and runs a hook
// first, and the loop helpers the tests share (run until a state holds, run a few passes,
// move the clock on in steps that a live link survives).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

#include "core_time.h"
#include "kern_stdkernel.h"

namespace NS_VESSMAR_TEST {

class TestKernel : public NS_KERN::StdKernel {
public:
    TestKernel() : StdKernel(0, nullptr) { setInstallSignals(false); }
    std::function<void()> d_each_pass;

protected:
    int waitForEvents(NS_PLATFORM::FdSet* r, NS_PLATFORM::FdSet* w, NS_PLATFORM::FdSet* e,
                      const timeval* timeout) override {
        if (d_each_pass) d_each_pass();
        timeval capped = *timeout;
        if (capped.tv_sec > 0 || capped.tv_usec > 2000) capped = {0, 2000};
        return StdKernel::waitForEvents(r, w, e, &capped);
    }
};

class TestLoop {
public:
    TestLoop(TestKernel& kernel, NS_CORE::ManualMonotonicClock& clock)
        : d_kernel(kernel), d_clock(clock) {}

    // Runs on every pass before the test's own condition (pumps the test's peers).
    std::function<void()> d_every_pass;

    // Runs the loop until pred holds (true) or real time runs out (false).
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        bool held = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        d_kernel.d_each_pass = [&] {
            if (d_every_pass) d_every_pass();
            if (pred()) {
                held = true;
                d_kernel.setStillRunning(false);
            } else if (std::chrono::steady_clock::now() > deadline) {
                d_kernel.setStillRunning(false);
            }
        };
        d_kernel.run();
        d_kernel.d_each_pass = nullptr;
        return held;
    }
    void runPasses(int n) {
        int passes = 0;
        runUntil([&] { return ++passes > n; });
    }
    // Moves the clock on in steps of at most 10 s: before each step heartbeat() lets the live
    // peers write a heartbeat and the loop runs until settled() says the bridge has read them.
    void advance(std::int64_t ms, const std::function<void()>& heartbeat,
                 const std::function<bool()>& settled) {
        while (ms > 0) {
            const std::int64_t step = std::min<std::int64_t>(ms, 10000);
            heartbeat();
            runUntil(settled);
            runPasses(3);
            d_clock.advanceMs(step);
            runPasses(3);
            ms -= step;
        }
    }

private:
    TestKernel& d_kernel;
    NS_CORE::ManualMonotonicClock& d_clock;
};

}  // namespace NS_VESSMAR_TEST
