// One pass of the kernel loop with N idle sockets and one ready socket, against a minimal
// hand-written poll() loop over the same sockets. Prints both times and their ratio.
// Also: N restarts of one zero timer in one pass (as an encrypted stream restarts its transmit
// timer on every send), then the pass that fires it; the time per restart stays flat from 1,000
// to 100,000.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core_smartsocket.h"
#include "kern_descriptorinterface.h"
#include "kern_stdkernel.h"
#include "kern_timerinterface.h"
#include "kern_timerpriorityqueue.h"
#include "platform_stddescriptors.h"

namespace {

// N idle UDP sockets and one with a datagram that is never read, so it is readable on every
// pass.
struct Sockets {
    explicit Sockets(int idle) {
        for (int i = 0; i < idle; ++i) {
            NS_CORE::SmartSocket s;
            if (!s.create(SOCK_DGRAM, NS_CORE::SmartSocket::NonBlocking)) std::abort();
            d_idle.push_back(std::move(s));
        }
        if (!d_ready.create(SOCK_DGRAM, NS_CORE::SmartSocket::NonBlocking)) std::abort();
        if (!d_ready.handleBindToPort(0, htonl(INADDR_LOOPBACK))) std::abort();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(d_ready.localPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        NS_CORE::SmartSocket sender;
        if (!sender.create(SOCK_DGRAM, 0)) std::abort();
        const char byte = 'x';
        if (::sendto(sender.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to)) != 1)
            std::abort();
    }
    std::vector<NS_CORE::SmartSocket> d_idle;
    NS_CORE::SmartSocket d_ready;
};

class Idle : public NS_KERN::DescriptorInterface {
public:
    void handleDescriptor(NS_KERN::SOCKET, std::int32_t) override {}
};

// Each pass that finds the ready socket counts as one benchmark iteration.
class Ready : public NS_KERN::DescriptorInterface {
public:
    Ready(benchmark::State& state, NS_KERN::Kernel& kernel) : d_state(state), d_kernel(kernel) {}
    void handleDescriptor(NS_KERN::SOCKET, std::int32_t) override {
        if (!d_state.KeepRunning()) d_kernel.setStillRunning(false);
    }

private:
    benchmark::State& d_state;
    NS_KERN::Kernel& d_kernel;
};

void BM_KernelPass(benchmark::State& state) {
    Sockets sockets(static_cast<int>(state.range(0)));
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    {
        Idle idle;
        for (const auto& s : sockets.d_idle) idle.addReadFd(s.get());
        Ready ready(state, kernel);
        ready.addReadFd(sockets.d_ready.get());
        kernel.run();
    }
}

void BM_BarePoll(benchmark::State& state) {
    Sockets sockets(static_cast<int>(state.range(0)));
    std::vector<pollfd> fds;
    for (const auto& s : sockets.d_idle) fds.push_back(pollfd{s.get(), POLLIN, 0});
    fds.push_back(pollfd{sockets.d_ready.get(), POLLIN, 0});
    std::uint64_t handled = 0;
    for (auto _ : state) {
        const int n = ::poll(fds.data(), fds.size(), 1000);
        if (n <= 0) std::abort();
        for (const pollfd& p : fds) {
            if (p.revents != 0) ++handled;
        }
        benchmark::DoNotOptimize(handled);
    }
}

class Restarted : public NS_KERN::TimerInterface {
public:
    bool timerExpired(NS_KERN::TimerId) override {
        killTimer(d_handle);
        ++d_fired;
        return true;
    }
    NS_KERN::TimerHandle d_handle;
    std::int64_t d_fired = 0;
};

void BM_TimerRestartsPerPass(benchmark::State& state) {
    NS_KERN::TimerPriorityQueue queue;
    Restarted timer;
    const std::int64_t restarts = state.range(0);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < restarts; ++i) timer.restartTimer(timer.d_handle, 0);
        queue.processZeroTimers();
    }
    if (timer.d_fired != static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("the timer did not fire once per pass");
    state.counters["ns_per_restart"] =
        benchmark::Counter(static_cast<double>(restarts) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_KernelPass)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_BarePoll)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_TimerRestartsPerPass)->Arg(1000)->Arg(10000)->Arg(100000);

// Keeps the time per pass of every run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Single runs, or the median when only aggregates are reported.
            const bool usable = run.run_type == Run::RT_Iteration ? run.iterations != 0
                                                                  : run.aggregate_name == "median";
            if (!usable || run.error_occurred) continue;
            // With several single runs the fastest is kept: it is the one least disturbed by load.
            Times& t = d_times[run.run_name.args][run.run_name.function_name];
            const double real = run.GetAdjustedRealTime();
            const double cpu = run.GetAdjustedCPUTime();
            if (t.real == 0 || real < t.real) t.real = real;
            if (t.cpu == 0 || cpu < t.cpu) t.cpu = cpu;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        std::printf("\n%8s %14s %14s %8s %14s %14s %8s\n", "sockets", "kernel real", "poll real",
                    "ratio", "kernel cpu", "poll cpu", "ratio");
        for (const auto& [n, times] : d_times) {
            auto k = times.find("BM_KernelPass");
            auto p = times.find("BM_BarePoll");
            if (k == times.end() || p == times.end() || p->second.real <= 0 || p->second.cpu <= 0)
                continue;
            std::printf("%8s %14.0f %14.0f %8.2f %14.0f %14.0f %8.2f\n", n.c_str(), k->second.real,
                        p->second.real, k->second.real / p->second.real, k->second.cpu,
                        p->second.cpu, k->second.cpu / p->second.cpu);
        }
    }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
    };
    std::map<std::string, std::map<std::string, Times>> d_times;
};

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096 &&
        limit.rlim_max >= 4096) {
        limit.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
