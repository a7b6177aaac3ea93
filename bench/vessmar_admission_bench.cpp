// What the bridge's loop spends on a connection it does not want, through the real Wrapper on
// loopback (the hand-driven clock holds the bridge's time still, so that no back-off or grace
// runs out meanwhile):
//  - refused at accept: connects from an address whose handshake budget is spent; the loop
//    accepts each, looks the address up and closes the socket;
//  - dropped for room: every pending place is held by connections past their grace, and each
//    newcomer (from an address of its own) takes the place of one of them; the figure is the
//    loop's whole work for it: the accept, the choice, the drop of the old connection and the
//    start of the newcomer's handshake (its own init, a Diffie-Hellman key generation).
// The figures (time, and the counters) are the loop thread's CPU time per connection. Beside
// them, without sockets: a charge against an address the budget knows and one new to its full
// table, and what admission spends on a co-tenant's connect it closes at accept.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_paired.h"
#include "core_time.h"
#include "kern_stdkernel.h"
#include "vessmar_admission.h"
#include "wrapper.h"
#include "platform_stddescriptors.h"

namespace {

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A blocking connect from `from`; -1 when it failed.
int connectFrom(const std::string& from, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Reset on close: thousands of connections leave no TIME_WAIT behind.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each in a network (/24) of its own, so that no network's budget closes them at accept.
std::string addressNumber(int n) {
    return "127." + std::to_string(1 + n / 256) + "." + std::to_string(n % 256) + ".1";
}

// The bridge's time stands still, so the loop's own timers cannot end a run: the condition is
// looked at on every pass instead, before the loop waits (at most 1 ms) for its sockets.
class BenchKernel : public NS_KERN::StdKernel {
public:
    BenchKernel() : StdKernel(0, nullptr) { setInstallSignals(false); }
    void runUntil(const std::function<bool()>& done) {
        d_done = &done;
        run();
        d_done = nullptr;
    }

protected:
    int waitForEvents(NS_PLATFORM::FdSet* r, NS_PLATFORM::FdSet* w, NS_PLATFORM::FdSet* e,
                      const timeval* timeout) override {
        if (d_done != nullptr && (*d_done)()) setStillRunning(false);
        timeval capped = *timeout;
        if (capped.tv_sec > 0 || capped.tv_usec > 1000) capped = {0, 1000};
        return StdKernel::waitForEvents(r, w, e, &capped);
    }

private:
    const std::function<bool()>* d_done = nullptr;
};

struct Bridge {
    Bridge() : port(freePort()) {
        bench::installPolicy();
        wrapper = std::make_unique<Wrapper>(port);
        // The accept rate paces connections on the bridge's clock, which stands still here; it
        // changes how many the loop takes a second, not what each costs.
        wrapper->setAcceptRate(0);
        // So do the handshakes a second.
        wrapper->setHandshakeRates(0, 0);
    }
    void runUntil(const std::function<bool()>& done) { kernel.runUntil(done); }

    NS_CORE::ManualMonotonicClock clock;
    BenchKernel kernel;
    int port;
    std::unique_ptr<Wrapper> wrapper;
};

// Connections are made while the loop stands still, no more at a time than the listen queue
// holds, and then the loop runs until it has dealt with them: its time is its own, and no
// connect waits on it.
constexpr int kBatch = 16;

void BM_Admission_RefusedAtAccept(benchmark::State& state) {
    Bridge bridge;
    // A source address of its own for each run, so that no port of an earlier run's connections
    // is met again while it waits in TIME_WAIT.
    const std::string from = "127.0.3." + std::to_string(1 + ::getpid() % 250);
    // Without a pinned key every answered handshake counts: four spend the address's budget.
    std::vector<int> held;
    for (int i = 0; i < Wrapper::kFailedHandshakeBudget; ++i)
        held.push_back(connectFrom(from, bridge.port));
    bridge.runUntil([&] {
        return bridge.wrapper->handshakesStarted() ==
               std::uint64_t(Wrapper::kFailedHandshakeBudget);
    });
    double loopNs = 0;
    std::int64_t refused = 0;
    for (auto _ : state) {
        const std::uint64_t base = bridge.wrapper->refusedAtAccept();
        int made = 0;
        for (int i = 0; i < kBatch; ++i) {
            const int fd = connectFrom(from, bridge.port);
            if (fd < 0) continue;
            ++made;
            // Closed (reset) before the bridge takes it: the bridge's close leaves no TIME_WAIT.
            ::close(fd);
        }
        const double t0 = bench::threadCpuNs();
        bridge.runUntil([&] { return bridge.wrapper->refusedAtAccept() >= base + made; });
        const double ns = bench::threadCpuNs() - t0;
        if (made == 0) {
            state.SkipWithError("no connection made");
            break;
        }
        loopNs += ns;
        refused += made;
        state.SetIterationTime(ns / 1e9 / made);
    }
    if (bridge.wrapper->handshakesStarted() != std::uint64_t(Wrapper::kFailedHandshakeBudget))
        state.SkipWithError("a refused address was given a handshake");
    state.counters["refused_us"] = loopNs / 1e3 / static_cast<double>(refused);
    for (int fd : held) ::close(fd);
}

void BM_Admission_DroppedForRoom(benchmark::State& state) {
    Bridge bridge;
    // Fresh addresses from a start of the run's own (see above).
    int next = (::getpid() % 200) * 250;
    double loopNs = 0;
    std::int64_t dropped = 0;
    std::vector<int> held;
    // A batch of connections from fresh addresses, kept open; the loop's CPU time until done
    // holds, and how many were made.
    const auto batch = [&](int n, const std::function<bool(int)>& done) {
        int made = 0;
        for (int i = 0; i < n; ++i) {
            const int fd = connectFrom(addressNumber(next++), bridge.port);
            if (fd < 0) continue;
            held.push_back(fd);
            ++made;
        }
        const double t0 = bench::threadCpuNs();
        bridge.runUntil([&] { return done(made); });
        return std::make_pair(bench::threadCpuNs() - t0, made);
    };
    const auto answered = [&] {
        return bridge.wrapper->handshakesStarted() + bridge.wrapper->refusedAtAccept();
    };
    for (auto _ : state) {
        state.PauseTiming();
        // Every place held by connections past their grace.
        for (int fd : held) ::close(fd);
        held.clear();
        bridge.runUntil([&] { return bridge.wrapper->pendingConnections() == 0; });
        while (bridge.wrapper->pendingConnections() < Wrapper::kMaxPendingConnections) {
            const std::uint64_t before = answered();
            batch(static_cast<int>(std::min<std::size_t>(
                      kBatch,
                      Wrapper::kMaxPendingConnections - bridge.wrapper->pendingConnections())),
                  [&](int made) { return answered() >= before + std::uint64_t(made); });
        }
        bridge.clock.advanceMs(Wrapper::kPendingGraceMs);
        state.ResumeTiming();
        const std::uint64_t base = bridge.wrapper->droppedForRoom();
        const auto [ns, made] = batch(kBatch, [&](int n) {
            return bridge.wrapper->droppedForRoom() >= base + static_cast<std::uint64_t>(n);
        });
        if (made == 0) {
            state.SkipWithError("no connection made");
            break;
        }
        loopNs += ns;
        dropped += made;
        state.SetIterationTime(ns / 1e9 / made);
        // Addresses beyond 127.234.255.1 would leave the range the helpers name.
        if (next > 60000) next = 0;
    }
    state.counters["dropped_us"] = loopNs / 1e3 / static_cast<double>(dropped);
    for (int fd : held) ::close(fd);
}

// The budget's own work per charge, without sockets: an address it knows, and a new one added
// to a full table (which lets the least recently seen record go).
void BM_SourceBudget_Charge(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    NS_VESSMAR::SourceBudget budget;
    std::int64_t now = 1000000;
    int n = 0;
    // Full, with addresses that each spent part of their budget.
    while (budget.tracked() < NS_VESSMAR::SourceBudget::kMaxTracked)
        budget.charge(addressNumber(n++), now);
    // The known are the table's; the new ones take turns over twice as many as it holds, so
    // that each has been let go again before it comes back.
    std::vector<std::string> known, unknown;
    for (int i = 0; i < n; ++i) known.push_back(addressNumber(i));
    for (std::size_t i = 0; i < 2 * NS_VESSMAR::SourceBudget::kMaxTracked; ++i)
        unknown.push_back(addressNumber(n + static_cast<int>(i)));
    const std::vector<std::string>& addresses = fresh ? unknown : known;
    std::size_t i = 0;
    for (auto _ : state) {
        now += 1;
        benchmark::DoNotOptimize(budget.charge(addresses[i++ % addresses.size()], now));
    }
    if (budget.tracked() > NS_VESSMAR::SourceBudget::kMaxTracked)
        state.SkipWithError("the table grew past its bound");
}

// A co-tenant on the proven address while every place there is held and young: what admission
// spends to close each of its connects at accept (the socket's accept and close come on top,
// as measured above).
void BM_Admission_CoTenantClosedAtAccept(benchmark::State& state) {
    NS_VESSMAR::Admission admission;
    const std::int64_t now = 1000000;
    // The places are filled at one instant, beyond the address's handshakes a second: what
    // closes the co-tenant here is its places.
    admission.setHandshakeRates(0, 0, 0, now);
    const auto proof = admission.arrive("127.0.0.1", true, now);
    admission.progress(proof.id, NS_VESSMAR::Admission::Stage::SignatureVerified, true, now);
    admission.cameUp(proof.id);
    while (admission.waitingFrom("127.0.0.1") < NS_VESSMAR::PendingPlaces::kMaxPerProvenAddress)
        admission.arrive("127.0.0.1", true, now);
    for (auto _ : state) {
        if (!admission.closedAtAccept("127.0.0.1", now)) {
            state.SkipWithError("the co-tenant was let in");
            break;
        }
        benchmark::DoNotOptimize(admission.arrive("127.0.0.1", true, now));
    }
}

}  // namespace

BENCHMARK(BM_SourceBudget_Charge)->Arg(0)->Arg(1)->ArgNames({"new"});
BENCHMARK(BM_Admission_CoTenantClosedAtAccept);
BENCHMARK(BM_Admission_RefusedAtAccept)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(200);
BENCHMARK(BM_Admission_DroppedForRoom)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(10);

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
