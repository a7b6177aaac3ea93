// What an unauthenticated connect costs the accepting loop, and what a real peer's handshake
// costs against the work it cannot avoid, in the same run:
//  - bare connects: a client thread connects to a listening NS_KUTL::TcpListen on loopback and
//    closes at once, sending nothing; the accepting loop starts a NS_COM::PayloadConnection in
//    the Encrypted mode for each (as the bridge does), sees the close and drops it. The figure
//    is the loop thread's CPU time per connect (goal: at most 0.5 ms), beside the CPU time of
//    the one piece of work each connect must do afresh, a Diffie-Hellman key generation, timed
//    alone in alternating blocks;
//  - accept to link up: a PayloadConnection with a 2048-bit key and a connecting stream stack
//    (start magic, encrypted channel in the connecting role, payload hello) on the same loop
//    thread, from the accepted socket to the peer's hello accepted, against the sum of the
//    handshake's primitive operations of both ends timed alone (goal: at most 1.2x);
//  - the pieces of a connect's set-up timed alone, for reading the figures above.
// Everything is timed on the thread's CPU clock, so that both variants see the same load.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_paired.h"
#include "com_payloadconnection.h"
#include "com_payloadtypes.h"
#include "comif_encryptionpolicy.h"
#include "core_smartsocket.h"
#include "core_varargs.h"
#include "crypt_diffiehellman.h"
#include "crypt_evppkey.h"
#include "crypt_rsawrapper.h"
#include "kern_deletelater.h"
#include "kern_stdkernel.h"
#include "kutl_tcplisten.h"
#include "utl_inetinterfaces.h"
#include "platform_stddescriptors.h"

namespace {

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

using bench::installPolicy;
using bench::serverKey;

// ---------------------------------------------------------------------------------------------
// Bare connects

// The accepting side as the bridge has it: a payload connection per accepted socket, dropped
// (deferred) when its link goes down.
class Acceptor : public NS_KUTL::TcpListenOwner, public NS_COM::PayloadConnectionOwner {
public:
    void handleSocketAvailable(NS_KUTL::TcpListen*, NS_KERN::SOCKET socket, const sockaddr* peer,
                               std::int32_t length) override {
        auto connection = std::make_unique<NS_COM::PayloadConnection>(this);
        NS_COM::PayloadConnection* started = connection.get();
        d_live.push_back(std::move(connection));
        ++d_accepted;
        started->setConnection(socket, peer, length);
    }
    void handleLinkDown(NS_COM::PayloadConnection* connection, std::int32_t,
                        const std::string&) override {
        for (auto it = d_live.begin(); it != d_live.end(); ++it) {
            if (it->get() != connection) continue;
            (*it)->detachOwner();
            d_delete_later.add(it->release());
            d_live.erase(it);
            break;
        }
        if (d_down.fetch_add(1, std::memory_order_acq_rel) + 1 >= d_stop_at && d_kernel != nullptr)
            d_kernel->setStillRunning(false);
    }

    NS_KERN::StdKernel* d_kernel = nullptr;
    std::int64_t d_stop_at = 0;  // the loop stops when this many links went down
    std::vector<std::unique_ptr<NS_COM::PayloadConnection>> d_live;
    NS_KERN::DeleteLater d_delete_later;
    std::int64_t d_accepted = 0;
    std::atomic<std::int64_t> d_down{0};
};

// Connects count times to port and closes each at once, keeping at most a few connects ahead
// of the connections the loop has finished with (the listener's backlog is 16).
void bareConnects(std::int32_t port, std::int64_t count, const std::atomic<std::int64_t>& done,
                  std::int64_t base) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = kLoopback;
    for (std::int64_t i = 0; i < count; ++i) {
        while (i - (done.load(std::memory_order_acquire) - base) >= 8) std::this_thread::yield();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd);
            --i;
            continue;
        }
        ::close(fd);
    }
}

void BM_Connect_BareConnect(benchmark::State& state) {
    installPolicy();
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    Acceptor acceptor;
    acceptor.d_kernel = &kernel;
    NS_KUTL::TcpListen listener(&acceptor);
    listener.listen(0, kLoopback);
    if (!listener.isListening()) {
        state.SkipWithError("not listening");
        return;
    }
    const std::int32_t port = listener.socket().localPort();
    const NS_CRYPT::EvpPkey& params = NS_CRYPT::DiffieHellman::sharedParams();
    constexpr std::int64_t kBlock = 200;
    double loopNs = 0, keygenNs = 0;
    std::int64_t connects = 0;
    for (auto _ : state) {
        const std::int64_t base = acceptor.d_down.load();
        acceptor.d_stop_at = base + kBlock;
        std::thread client(bareConnects, port, kBlock, std::cref(acceptor.d_down), base);
        double t0 = bench::threadCpuNs();
        kernel.run();
        loopNs += bench::threadCpuNs() - t0;
        client.join();
        t0 = bench::threadCpuNs();
        for (std::int64_t i = 0; i < kBlock; ++i) {
            NS_CRYPT::EvpPkey key = NS_CRYPT::DiffieHellman::generateKey(params);
            if (key.empty()) {
                state.SkipWithError("no key");
                return;
            }
        }
        keygenNs += bench::threadCpuNs() - t0;
        connects += kBlock;
        state.SetIterationTime((loopNs + keygenNs) / 1e9 / static_cast<double>(connects));
    }
    state.counters["connect_ms"] = loopNs / 1e6 / static_cast<double>(connects);
    state.counters["dh_keygen_ms"] = keygenNs / 1e6 / static_cast<double>(connects);
}

// ---------------------------------------------------------------------------------------------
// Accept to link up

// Stops the loop when the link is up (or down).
class LinkOwner : public NS_COM::PayloadConnectionOwner {
public:
    explicit LinkOwner(NS_KERN::StdKernel& kernel) : d_kernel(kernel) {}
    void handleLinkUp(NS_COM::PayloadConnection*, std::uint32_t) override {
        d_up = true;
        d_kernel.setStillRunning(false);
    }
    void handleLinkDown(NS_COM::PayloadConnection*, std::int32_t, const std::string&) override {
        d_down = true;
        d_kernel.setStillRunning(false);
    }
    NS_KERN::StdKernel& d_kernel;
    bool d_up = false;
    bool d_down = false;
};

// One link on the calling thread's kernel: the loop's CPU time from the accepted socket to the
// peer's hello accepted, or a negative value on failure.
double acceptToLinkUp(NS_KERN::StdKernel& kernel) {
    const bench::SocketPair pair = bench::loopbackPair();
    LinkOwner owner(kernel);
    const double t0 = bench::threadCpuNs();
    auto connection = std::make_unique<NS_COM::PayloadConnection>(&owner);
    bench::ConnectingEnd peer(pair.connecting, pair.server, NS_COM::PayloadHello::kSize);
    connection->setConnection(NS_CORE::SmartSocket(pair.accepted), pair.peer);
    // A failing peer leaves the link to its down event (or the loop to the poll).
    bench::runUntil(kernel, [&] { return owner.d_up || owner.d_down || peer.failed(); });
    const double t1 = bench::threadCpuNs();
    connection.reset();
    return owner.d_up ? t1 - t0 : -1;
}

void BM_Connect_AcceptToLinkUp(benchmark::State& state) {
    installPolicy();
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    constexpr int kBlock = 8;
    double linkNs = 0, primitiveNs = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const double ns = acceptToLinkUp(kernel);
            if (ns < 0) {
                state.SkipWithError("link did not come up");
                return;
            }
            linkNs += ns;
        }
        if (!bench::timeHandshakePrimitives(state, kBlock, primitiveNs)) return;
        count += kBlock;
        state.SetIterationTime((linkNs + primitiveNs) / 1e9 / static_cast<double>(count));
    }
    state.counters["link_ms"] = linkNs / 1e6 / static_cast<double>(count);
    state.counters["primitives_ms"] = primitiveNs / 1e6 / static_cast<double>(count);
    state.counters["ratio"] = linkNs / primitiveNs;
}

// ---------------------------------------------------------------------------------------------
// The pieces of a connect's set-up, each alone.

void BM_Piece_DhParamsFromPem(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(NS_CRYPT::DiffieHellman::params());
}

void BM_Piece_DhKeyGeneration(benchmark::State& state) {
    const NS_CRYPT::EvpPkey params = NS_CRYPT::DiffieHellman::params();
    for (auto _ : state) benchmark::DoNotOptimize(NS_CRYPT::DiffieHellman::generateKey(params));
}

void BM_Piece_DhPublicKeyText(benchmark::State& state) {
    const NS_CRYPT::EvpPkey key =
        NS_CRYPT::DiffieHellman::generateKey(NS_CRYPT::DiffieHellman::params());
    for (auto _ : state) benchmark::DoNotOptimize(key.toPem());
}

void BM_Piece_RsaPrivateKeyFromEncryptedPem(benchmark::State& state) {
    const std::string phrase = "0123abcd";
    const GUniqueBuf pem = serverKey().privateKeyPem(phrase);
    for (auto _ : state) {
        NS_CRYPT::RSAWrapper key;
        benchmark::DoNotOptimize(key.loadPrivateKey(GConstBuf(pem.data(), pem.size()), phrase));
    }
}

void BM_Piece_RsaPublicKeyText(benchmark::State& state) {
    NS_CRYPT::RSAWrapper key = serverKey().clone();
    for (auto _ : state) benchmark::DoNotOptimize(key.publicKeyPem());
}

void BM_Piece_InterfaceList(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(NS_UTL::InetInterfaces::localAddressValue());
}

void BM_Piece_PolicyKey(benchmark::State& state) {
    installPolicy();
    for (auto _ : state) benchmark::DoNotOptimize(NS_COMIF::EncryptionPolicy::privateKey());
}

BENCHMARK(BM_Connect_BareConnect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Connect_AcceptToLinkUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_Piece_DhParamsFromPem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Piece_DhKeyGeneration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Piece_DhPublicKeyText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Piece_RsaPrivateKeyFromEncryptedPem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Piece_RsaPublicKeyText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Piece_InterfaceList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Piece_PolicyKey)->Unit(benchmark::kMicrosecond);

void printSummary(const bench::CounterReporter& reporter) {
    for (const auto& [name, c] : reporter.counters()) {
        if (name.find("BareConnect") != std::string::npos) {
            const double ms = c.at("connect_ms");
            std::printf(
                "%s: loop time per bare connect %.3f ms, DH key generation alone %.3f ms "
                "(%s <= 0.5 ms)\n",
                name.c_str(), ms, c.at("dh_keygen_ms"), ms <= 0.5 ? "meets" : "MISSES");
        } else if (name.find("AcceptToLinkUp") != std::string::npos) {
            bench::printRatio(name,
                              NS_CORE::format("accept to link up %.3f ms, primitives %.3f ms",
                                              c.at("link_ms"), c.at("primitives_ms")),
                              c.at("ratio"), bench::Goal::AtMost, 1.2);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    return bench::runPaired(argc, argv, printSummary);
}
