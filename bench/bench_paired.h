// Shared pieces of the benchmarks that time two variants side by side and print their ratio:
// the thread CPU clock, a reporter that keeps each benchmark's counters (the median's when
// repetitions run), the ratio line, main() with five repetitions unless the command line sets
// them; and for the link benchmarks the server's key, the loop runner, a loopback socket pair,
// the connecting end of a link and the handshake's primitive operations timed alone.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "com2_cryptstreamconnection.h"
#include "com2_tcpstreamconnection.h"
#include "com_encryptedtcpconnection.h"
#include "com_payloadtypes.h"
#include "com_waitfortcpmagic.h"
#include "comif_encryptionpolicy.h"
#include "core_smartsocket.h"
#include "crypt_cipherchannel.h"
#include "crypt_diffiehellman.h"
#include "crypt_evppkey.h"
#include "crypt_rsawrapper.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "utl_hash.h"

namespace bench {

// Nanoseconds of CPU time used by the calling thread: blocks timed this way see the same
// machine load whatever else runs.
inline double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Console output as usual; keeps the user counters of each benchmark for a closing summary.
class CounterReporter : public benchmark::ConsoleReporter {
public:
    CounterReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            Kept& kept = d_kept[run.run_name.str()];
            if (kept.median && !median) continue;
            kept.median = median;
            for (const auto& [name, counter] : run.counters) kept.counters[name] = counter.value;
        }
    }
    // Benchmark name -> counter name -> value.
    std::map<std::string, std::map<std::string, double>> counters() const {
        std::map<std::string, std::map<std::string, double>> out;
        for (const auto& [name, kept] : d_kept) out[name] = kept.counters;
        return out;
    }

private:
    struct Kept {
        bool median = false;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Kept> d_kept;
};

// benchmark::Initialize with five repetitions reported as aggregates unless the command line
// chooses; false when an argument is not understood.
inline bool initializeWithRepetitions(int argc, char** argv) {
    static std::vector<char*> args;
    args.assign(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i)
        repetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    static char kRepetitions[] = "--benchmark_repetitions=5";
    static char kAggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) {
        args.push_back(kRepetitions);
        args.push_back(kAggregates);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

enum class Goal { AtMost, AtLeast };

// "<name>: <figures>, ratio <r> (meets|MISSES <= or >= <bound>)".
inline void printRatio(const std::string& name, const std::string& figures, double ratio, Goal goal,
                       double bound) {
    const bool met = goal == Goal::AtMost ? ratio <= bound : ratio >= bound;
    std::printf("%s: %s, ratio %.3f (%s %s %.1f)\n", name.c_str(), figures.c_str(), ratio,
                met ? "meets" : "MISSES", goal == Goal::AtMost ? "<=" : ">=", bound);
}

// The whole main() of a paired benchmark program: runs the benchmarks, then prints the summary.
inline int runPaired(int argc, char** argv, void (*summary)(const CounterReporter&)) {
    if (!initializeWithRepetitions(argc, argv)) return 1;
    CounterReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Link benchmarks

// The accepting end's 2048-bit key, made once per process.
inline const NS_CRYPT::RSAWrapper& serverKey() {
    static NS_CRYPT::RSAWrapper* s_key = [] {
        auto* key = new NS_CRYPT::RSAWrapper();
        key->generateKeys(2048);
        return key;
    }();
    return *s_key;
}

// The encryption policy the bridge runs with, on serverKey().
inline void installPolicy() {
    NS_COMIF::EncryptionPolicy::set(NS_COMIF::EncryptionPolicy::createDefault(serverKey()));
}

// Runs the kernel of the calling thread until the condition holds (checked every millisecond).
inline void runUntil(NS_KERN::StdKernel& kernel, const std::function<bool()>& done) {
    NS_KERN::RepeatTimer poll("bench:until");
    poll.d_callback = [&] {
        if (done()) kernel.setStillRunning(false);
        return true;
    };
    poll.start(1);
    kernel.run();
}

// A connected pair of loopback TCP sockets.
struct SocketPair {
    int accepted = -1;
    int connecting = -1;
    sockaddr_in peer{};    // the connecting end, as the accepting end sees it
    sockaddr_in server{};  // the accepting end
};

inline SocketPair loopbackPair() {
    SocketPair pair;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    pair.server.sin_family = AF_INET;
    pair.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&pair.server), sizeof pair.server);
    ::listen(listener, 1);
    socklen_t length = sizeof pair.server;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&pair.server), &length);
    pair.connecting = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(pair.connecting, reinterpret_cast<sockaddr*>(&pair.server), sizeof pair.server);
    length = sizeof pair.peer;
    pair.accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&pair.peer), &length);
    ::close(listener);
    return pair;
}

// The connecting end of a link, on the calling thread's kernel: waits for the start magic, runs
// the encrypted channel in the connecting role, writes its payload hello and counts the bytes
// it receives, reading in pieces of readSize.
class ConnectingEnd : public NS_COM::WaitForTcpMagic::Owner,
                      public NS_COM2::StreamConnection::Owner {
public:
    ConnectingEnd(int fd, const sockaddr_in& server, std::int32_t readSize)
        : d_server(server), d_read_size(readSize) {
        d_waiter = std::make_unique<NS_COM::WaitForTcpMagic>(
            this, NS_CORE::SmartSocket(fd), std::set<std::uint32_t>{NS_COM::ENCRYPT_MAGIC});
        d_waiter->start(10000);
    }
    ~ConnectingEnd() override {
        if (d_stream) d_stream->clearOwner();
    }
    // Any thread.
    std::uint64_t received() const { return d_received.load(std::memory_order_acquire); }
    bool failed() const { return d_failed.load(); }

    void handleMagic(NS_COM::WaitForTcpMagic* waiter, NS_COM::WaitForTcpMagic::Result result,
                     std::uint32_t) override {
        if (result != NS_COM::WaitForTcpMagic::Result::Magic) {
            d_failed = true;
            return;
        }
        NS_CRYPT::CipherChannel::Config config{NS_CRYPT::CipherPolicy({}, {1, 2})};
        d_stream = std::make_unique<NS_COM2::CryptStreamConnection>(
            this,
            std::make_unique<NS_COM2::TcpStreamConnection>(nullptr, waiter->takeSocket(), d_server),
            NS_COM2::CryptStreamConnection::RoleClient, std::move(config));
        d_delete_later.add(d_waiter.release());
        NS_COM::PayloadHello hello;
        std::uint8_t bytes[NS_COM::PayloadHello::kSize];
        hello.write(bytes);
        d_stream->send(GConstBuf(bytes, NS_COM::PayloadHello::kSize));
        d_stream->waitFor(d_read_size, 1);
    }
    void handleStreamUp(NS_COM2::StreamConnection*) override {}
    void handleStreamDown(NS_COM2::StreamConnection*, std::int32_t, const std::string&) override {
        d_failed = true;
    }
    void handleStreamSent(NS_COM2::StreamConnection*) override {}
    void handleStreamReceived(NS_COM2::StreamConnection* stream, GUniqueBuf buffer) override {
        d_received.fetch_add(static_cast<std::uint64_t>(buffer.size()), std::memory_order_release);
        stream->waitFor(d_read_size, 1);
    }

private:
    sockaddr_in d_server;
    std::int32_t d_read_size;
    std::atomic<std::uint64_t> d_received{0};
    std::atomic<bool> d_failed{false};
    std::unique_ptr<NS_COM::WaitForTcpMagic> d_waiter;
    std::unique_ptr<NS_COM2::CryptStreamConnection> d_stream;
    NS_KERN::DeleteLater d_delete_later;
};

// A ConnectingEnd on a kernel of its own thread, for transfers where both ends run at once. It
// runs until stop() or its destruction.
class ThreadedConnectingEnd {
public:
    ThreadedConnectingEnd(int fd, const sockaddr_in& server, std::int32_t readSize)
        : d_thread([this, fd, server, readSize] { run(fd, server, readSize); }) {
        // The end exists (and so can be asked) once the constructor returns.
        while (d_end.load() == nullptr) std::this_thread::yield();
    }
    ~ThreadedConnectingEnd() {
        stop();
        d_thread.join();
    }
    void stop() { d_stop = true; }
    // Until stop().
    std::uint64_t received() const { return d_end.load()->received(); }
    bool failed() const { return d_end.load()->failed(); }

private:
    void run(int fd, const sockaddr_in& server, std::int32_t readSize) {
        NS_KERN::StdKernel kernel(0, nullptr);
        kernel.setInstallSignals(false);
        ConnectingEnd end(fd, server, readSize);
        d_end = &end;
        runUntil(kernel, [this] { return d_stop.load(); });
    }

    std::atomic<ConnectingEnd*> d_end{nullptr};
    std::atomic<bool> d_stop{false};
    std::thread d_thread;
};

inline GUniqueBuf sha512Of(GBufView a, GBufView b = GBufView()) {
    GUniqueBuf joined(0, 0, a.size() + b.size());
    joined.append(a);
    joined.append(b);
    return NS_UTL::Hash::sha512(joined.data(), joined.size());
}

// The primitive operations of one handshake of both ends, called directly, as the link does
// them: each end's Diffie-Hellman key pair from the group read once per process, its key text
// and the hash of its init message (the accepting end's carries its RSA key text); the hash of
// the peer's message, the reading of the peer's key, the shared secret, H1, H2 and the two
// record keys; the accepting end's signature over its H1; the connecting end's fingerprint of
// the accepting end's key text, the reading of that key, its fingerprint and the verification
// of the signature over its H2. False when any step fails (the signature must verify).
inline bool handshakePrimitives() {
    using NS_CRYPT::DiffieHellman;
    const NS_CRYPT::RSAWrapper& local = serverKey();
    const NS_CRYPT::EvpPkey& params = DiffieHellman::sharedParams();
    const GUniqueBuf rsaPem = local.publicKeyPem();
    bool ok = !rsaPem.empty();
    NS_CRYPT::EvpPkey dh[2];
    GUniqueBuf dhPem[2], ownHash[2];
    for (int side = 0; side < 2; ++side) {  // 0 accepts, 1 connects
        dh[side] = DiffieHellman::generateKey(params);
        dhPem[side] = dh[side].toPem();
        ownHash[side] = sha512Of(dhPem[side].view(), side == 0 ? rsaPem.view() : GBufView());
    }
    GUniqueBuf signature;
    for (int side = 0; side < 2; ++side) {
        const int peer = 1 - side;
        const GUniqueBuf peerHash =
            sha512Of(dhPem[peer].view(), peer == 0 ? rsaPem.view() : GBufView());
        NS_CRYPT::EvpPkey peerDh;
        ok = ok && peerDh.fromPem(dhPem[peer].data(), static_cast<std::size_t>(dhPem[peer].size()));
        GUniqueBuf secret;
        ok = ok && DiffieHellman::makeSecret(secret, dh[side], peerDh);
        const GUniqueBuf h1 = sha512Of(ownHash[side].view(), peerHash.view());
        const GUniqueBuf h2 = sha512Of(peerHash.view(), ownHash[side].view());
        ok = ok && !NS_CRYPT::CipherChannel::deriveKey(secret.view(), h1.view()).empty();
        ok = ok && !NS_CRYPT::CipherChannel::deriveKey(secret.view(), h2.view()).empty();
        if (side == 0) {
            signature = local.sign(h1.data(), static_cast<std::size_t>(h1.size()));
        } else {
            std::string fingerprint;
            ok = ok && NS_CRYPT::RSAWrapper::publicKeyFingerprint(rsaPem.view(), fingerprint);
            NS_CRYPT::RSAWrapper peerKey;
            ok = ok && peerKey.loadPublicKey(GConstBuf(rsaPem.data(), rsaPem.size()));
            ok = ok && !peerKey.fingerprint().empty();
            ok = ok && peerKey.verify(h2.data(), static_cast<std::size_t>(h2.size()),
                                      signature.data(), static_cast<std::size_t>(signature.size()));
        }
    }
    return ok;
}

// Times `block` runs of handshakePrimitives() on the thread's CPU clock and adds the time to ns;
// false, with the benchmark skipped, when one of them failed.
inline bool timeHandshakePrimitives(benchmark::State& state, int block, double& ns) {
    const double t0 = threadCpuNs();
    for (int i = 0; i < block; ++i) {
        if (!handshakePrimitives()) {
            state.SkipWithError("primitive failed");
            return false;
        }
    }
    ns += threadCpuNs() - t0;
    return true;
}

}  // namespace bench
