// The peer link against what it can be measured by, in the same run:
//  - bulk plaintext: 64 KiB payloads (256 MiB per run) from an accepting NS_COM::PayloadConnection
//    in the Encrypted mode to a connecting stream stack over loopback TCP, each end on its own
//    kernel thread, against a TLS 1.3 connection (TLS_AES_128_GCM_SHA256) between two OpenSSL SSL
//    objects over loopback sockets moving the same bytes, each end on its own thread (goal: ours
//    at least 0.8 of TLS 1.3 in MB/s);
//  - sends per pass: N small payloads sent in one loop pass (the sends alone timed), N from
//    1,000 to 100,000: the time per send stays flat;
//  - the small-payload round trip over two encrypted streams on one kernel, the request written
//    in two pieces (the second once the first has gone to the socket), with Nagle's algorithm
//    off (nodelay:1, the streams' own setting) and on (nodelay:0).
// (Accept to link up against the handshake's primitives: com_connect_bench.)
// Transfers are timed on the wall clock: both ends run at once, on two threads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_paired.h"
#include "com2_cryptstreamconnection.h"
#include "com2_tcpstreamconnection.h"
#include "com_payloadconnection.h"
#include "comif_encryptionpolicy.h"
#include "core_varargs.h"
#include "crypt_rsawrapper.h"
#include "kern_stdkernel.h"
#include "platform_stddescriptors.h"

namespace {

constexpr std::int32_t kPayload = 64 * 1024;
constexpr std::int64_t kPayloads = 4096;  // 256 MiB of payload bytes per run
constexpr std::int64_t kPlainBytes = kPayloads * kPayload;

double nowNs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

using bench::serverKey;

// The accepting end's owner: notes the link coming up and keeps the send queue filled.
class Sender : public NS_COM::PayloadConnectionOwner {
public:
    explicit Sender(GConstBuf& chunk) : d_chunk(chunk) {}

    void handleLinkUp(NS_COM::PayloadConnection*, std::uint32_t) override { d_up_ns = nowNs(); }
    void handleLinkDown(NS_COM::PayloadConnection*, std::int32_t, const std::string&) override {
        d_down = true;
    }
    void handleSendQueueBelow(NS_COM::PayloadConnection* con, std::uint32_t) override { fill(con); }
    void fill(NS_COM::PayloadConnection* con) {
        while (d_sent < d_target && con->connection()->queuedBytes() < kWindow) {
            GConstBuf part = d_chunk.share();
            if (!con->sendPayload(2, std::move(part), GConstBuf(), GConstBuf())) {
                d_down = true;
                return;
            }
            ++d_sent;
        }
    }

    static constexpr std::uint32_t kWindow = 2u << 20;
    GConstBuf& d_chunk;
    double d_up_ns = 0;
    bool d_down = false;
    std::int64_t d_sent = 0;
    std::int64_t d_target = 0;
};

using bench::runUntil;

struct OurLink {
    NS_KERN::StdKernel kernel{0, nullptr};
    GConstBuf chunk;
    Sender sender{chunk};
    std::unique_ptr<NS_COM::PayloadConnection> connection;
    std::unique_ptr<bench::ThreadedConnectingEnd> peer;

    OurLink() {
        kernel.setInstallSignals(false);
        std::string bytes(kPayload, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
        chunk = GConstBuf(bytes.data(), kPayload);
        chunk.makeShareable();
    }
    ~OurLink() {
        if (peer) peer->stop();
        peer.reset();
        connection.reset();
    }
    // Accepts one peer and runs until the link is up; false on failure.
    bool open() {
        const bench::SocketPair pair = bench::loopbackPair();
        connection = std::make_unique<NS_COM::PayloadConnection>(&sender);
        connection->setSendNotificationThreshold(Sender::kWindow / 2);
        peer =
            std::make_unique<bench::ThreadedConnectingEnd>(pair.connecting, pair.server, kPayload);
        connection->setConnection(NS_CORE::SmartSocket(pair.accepted), pair.peer);
        runUntil(kernel, [&] { return sender.d_up_ns > 0 || sender.d_down || peer->failed(); });
        return sender.d_up_ns > 0;
    }
    // Moves the payloads; the wall time in ns, or a negative value on failure.
    double transfer() {
        const std::uint64_t before = peer->received();
        const std::uint64_t expected = before + static_cast<std::uint64_t>(kPayloads) *
                                                    (NS_COM::PayloadHeader::kSize + kPayload);
        sender.d_target = sender.d_sent + kPayloads;
        const double t0 = nowNs();
        sender.fill(connection.get());
        runUntil(kernel,
                 [&] { return peer->received() >= expected || sender.d_down || peer->failed(); });
        const double t1 = nowNs();
        return peer->received() >= expected ? t1 - t0 : -1;
    }
};

// ---------------------------------------------------------------------------------------------
// The small-payload round trip: two encrypted streams over one loopback connection, both on
// the calling thread's kernel. The client writes its request in two records (the second once
// the first has gone to the inner stream, so two socket writes); the server answers once it
// has the whole request.

class RoundTrip {
public:
    static constexpr std::int32_t kPart = 32;

    class ServerEnd : public NS_COM2::StreamConnection::Owner {
    public:
        void handleStreamUp(NS_COM2::StreamConnection* s) override { s->waitFor(2 * kPart, 0); }
        void handleStreamDown(NS_COM2::StreamConnection*, std::int32_t,
                              const std::string&) override {
            down = true;
        }
        void handleStreamSent(NS_COM2::StreamConnection*) override {}
        void handleStreamReceived(NS_COM2::StreamConnection* s, GUniqueBuf request) override {
            s->send(GConstBuf(request.data(), request.size()));
            s->waitFor(2 * kPart, 0);
        }
        bool down = false;
    };
    class ClientEnd : public NS_COM2::StreamConnection::Owner {
    public:
        void handleStreamUp(NS_COM2::StreamConnection*) override { up = true; }
        void handleStreamDown(NS_COM2::StreamConnection*, std::int32_t,
                              const std::string&) override {
            down = true;
        }
        // The first piece went to the inner stream: the second follows as a write of its own.
        void handleStreamSent(NS_COM2::StreamConnection* s) override {
            if (secondDue) {
                secondDue = false;
                s->send(GConstBuf(part, kPart));
            }
        }
        void handleStreamReceived(NS_COM2::StreamConnection* s, GUniqueBuf) override {
            ++answers;
            s->waitFor(2 * kPart, 0);
            if (kernel != nullptr) kernel->setStillRunning(false);  // the round trip ends here
        }
        void ask(NS_COM2::StreamConnection* s) {
            secondDue = true;
            s->send(GConstBuf(part, kPart));
        }
        bool up = false, down = false, secondDue = false;
        std::int64_t answers = 0;
        NS_KERN::Kernel* kernel = nullptr;
        char part[kPart] = {};
    };

    explicit RoundTrip(bool noDelay) {
        const bench::SocketPair pair = bench::loopbackPair();
        auto serverTcp = std::make_unique<NS_COM2::TcpStreamConnection>(
            nullptr, NS_CORE::SmartSocket(pair.accepted), pair.peer);
        auto clientTcp = std::make_unique<NS_COM2::TcpStreamConnection>(
            nullptr, NS_CORE::SmartSocket(pair.connecting), pair.peer);
        // Set on the descriptors after the streams took them, over the streams' own choice.
        const int value = noDelay ? 1 : 0;
        ok = ::setsockopt(pair.accepted, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 &&
             ::setsockopt(pair.connecting, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
        NS_CRYPT::CipherChannel::Config serverConfig{NS_CRYPT::CipherPolicy({1}, {1})};
        serverConfig.setRsaKey(serverKey().clone());
        server = std::make_unique<NS_COM2::CryptStreamConnection>(
            &serverEnd, std::move(serverTcp), NS_COM2::CryptStreamConnection::RoleServer,
            std::move(serverConfig));
        client = std::make_unique<NS_COM2::CryptStreamConnection>(
            &clientEnd, std::move(clientTcp), NS_COM2::CryptStreamConnection::RoleClient,
            NS_CRYPT::CipherChannel::Config{NS_CRYPT::CipherPolicy({}, {1, 2})});
    }
    ~RoundTrip() {
        client->clearOwner();
        server->clearOwner();
    }
    bool ok = false;
    ServerEnd serverEnd;
    ClientEnd clientEnd;
    std::unique_ptr<NS_COM2::CryptStreamConnection> server, client;
};

// ---------------------------------------------------------------------------------------------
// TLS 1.3 between two SSL objects.

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// A self-signed certificate for the accepting end.
bool makeCertificate(EVP_PKEY*& key, X509*& cert) {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    if (key == nullptr || cert == nullptr) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("loopback"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    return X509_sign(cert, key, EVP_sha256()) > 0;
}

struct TlsLink {
    std::unique_ptr<SSL_CTX, SslCtxFree> serverCtx, clientCtx;
    std::unique_ptr<SSL, SslFree> server, client;
    bench::SocketPair pair;
    std::string chunk = std::string(kPayload, 'x');
    std::vector<char> readBuffer = std::vector<char>(kPayload);

    bool open() {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        const bool made = makeCertificate(key, cert);
        serverCtx.reset(SSL_CTX_new(TLS_server_method()));
        clientCtx.reset(SSL_CTX_new(TLS_client_method()));
        bool ok = made && serverCtx && clientCtx;
        for (SSL_CTX* ctx : {serverCtx.get(), clientCtx.get()}) {
            ok = ok && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                 SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                 SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") == 1;
        }
        ok = ok && SSL_CTX_use_certificate(serverCtx.get(), cert) == 1 &&
             SSL_CTX_use_PrivateKey(serverCtx.get(), key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) return false;
        SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_NONE, nullptr);
        pair = bench::loopbackPair();
        server.reset(SSL_new(serverCtx.get()));
        client.reset(SSL_new(clientCtx.get()));
        SSL_set_fd(server.get(), pair.accepted);
        SSL_set_fd(client.get(), pair.connecting);
        std::atomic<bool> accepted{false};
        std::thread t([&] { accepted = SSL_accept(server.get()) == 1; });
        const bool connected = SSL_connect(client.get()) == 1;
        t.join();
        return connected && accepted &&
               std::string(SSL_get_cipher_name(client.get())) == "TLS_AES_128_GCM_SHA256";
    }
    ~TlsLink() {
        server.reset();
        client.reset();
        if (pair.accepted >= 0) ::close(pair.accepted);
        if (pair.connecting >= 0) ::close(pair.connecting);
    }
    double transfer() {
        std::atomic<bool> wrote{true};
        const double t0 = nowNs();
        std::thread writer([&] {
            for (std::int64_t i = 0; i < kPayloads; ++i)
                if (SSL_write(server.get(), chunk.data(), kPayload) != kPayload) {
                    wrote = false;
                    return;
                }
        });
        std::int64_t got = 0;
        while (got < kPlainBytes) {
            const int n = SSL_read(client.get(), readBuffer.data(), kPayload);
            if (n <= 0) break;
            got += n;
        }
        const double t1 = nowNs();
        writer.join();
        return got == kPlainBytes && wrote ? t1 - t0 : -1;
    }
};

// ---------------------------------------------------------------------------------------------
// Benchmarks

void BM_Payload_Bulk256MiB(benchmark::State& state) {
    bench::installPolicy();
    OurLink ours;
    TlsLink tls;
    if (!ours.open()) {
        state.SkipWithError("our link did not come up");
        return;
    }
    if (!tls.open()) {
        state.SkipWithError("TLS link did not come up");
        return;
    }
    double oursNs = 0, tlsNs = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const double a = ours.transfer();
        const double b = tls.transfer();
        if (a < 0 || b < 0) {
            state.SkipWithError(a < 0 ? "our transfer failed" : "TLS transfer failed");
            return;
        }
        oursNs += a;
        tlsNs += b;
        state.SetIterationTime((a + b) / 1e9);
        ++runs;
    }
    const double mb = static_cast<double>(kPlainBytes) / 1e6 * static_cast<double>(runs);
    state.counters["ours_MBps"] = mb / (oursNs / 1e9);
    state.counters["tls_MBps"] = mb / (tlsNs / 1e9);
    state.counters["ratio"] = tlsNs / oursNs;  // our throughput over TLS's
}

// N small payloads sent in one loop pass through the accepting end (two stream sends each: the
// header and the data); only the sends are timed, the transfer to the peer is not.
void BM_Payload_SendsPerPass(benchmark::State& state) {
    bench::installPolicy();
    OurLink ours;
    if (!ours.open()) {
        state.SkipWithError("our link did not come up");
        return;
    }
    const std::int64_t sends = state.range(0);
    const char small[16] = "sixteen bytes..";
    const std::uint64_t each = NS_COM::PayloadHeader::kSize + sizeof small;
    double sendNs = 0;
    for (auto _ : state) {
        const std::uint64_t expected =
            ours.peer->received() + static_cast<std::uint64_t>(sends) * each;
        const double t0 = nowNs();
        for (std::int64_t i = 0; i < sends; ++i) {
            if (!ours.connection->sendPayload(2, GConstBuf(small, sizeof small), GConstBuf(),
                                              GConstBuf())) {
                state.SkipWithError("send refused");
                return;
            }
        }
        const double t1 = nowNs();
        sendNs += t1 - t0;
        state.SetIterationTime((t1 - t0) / 1e9);
        runUntil(ours.kernel, [&] {
            return ours.peer->received() >= expected || ours.sender.d_down || ours.peer->failed();
        });
        if (ours.peer->received() < expected) {
            state.SkipWithError("the peer did not get everything");
            return;
        }
    }
    state.counters["ns_per_send"] =
        sendNs / static_cast<double>(sends) / static_cast<double>(state.iterations());
}

// Small-payload round trips (64 bytes each way) with Nagle's algorithm off (1) or on (0).
void BM_Payload_SmallRoundTrip(benchmark::State& state) {
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    RoundTrip link(state.range(0) != 0);
    runUntil(kernel,
             [&] { return link.clientEnd.up || link.clientEnd.down || link.serverEnd.down; });
    if (!link.ok || !link.clientEnd.up) {
        state.SkipWithError("link did not come up");
        return;
    }
    link.client->waitFor(2 * RoundTrip::kPart, 0);
    link.clientEnd.kernel = &kernel;
    constexpr std::int64_t kRounds = 40;
    double totalNs = 0;
    for (auto _ : state) {
        const double t0 = nowNs();
        for (std::int64_t i = 0; i < kRounds; ++i) {
            const std::int64_t before = link.clientEnd.answers;
            link.clientEnd.ask(link.client.get());
            runUntil(kernel, [&] {
                return link.clientEnd.answers > before || link.clientEnd.down ||
                       link.serverEnd.down;
            });
            if (link.clientEnd.answers == before) {
                state.SkipWithError("no answer");
                return;
            }
        }
        const double t1 = nowNs();
        totalNs += t1 - t0;
        state.SetIterationTime((t1 - t0) / 1e9 / kRounds);
    }
    state.counters["round_trip_us"] =
        totalNs / 1e3 / static_cast<double>(kRounds) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Payload_Bulk256MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Payload_SendsPerPass)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);
BENCHMARK(BM_Payload_SmallRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3)
    ->ArgName("nodelay")
    ->Arg(1)
    ->Arg(0);

void printSummary(const bench::CounterReporter& reporter) {
    for (const auto& [name, c] : reporter.counters()) {
        if (name.find("Bulk") != std::string::npos) {
            bench::printRatio(name,
                              NS_CORE::format("ours %.0f MB/s, TLS 1.3 %.0f MB/s",
                                              c.at("ours_MBps"), c.at("tls_MBps")),
                              c.at("ratio"), bench::Goal::AtLeast, 0.8);
        } else if (c.count("ns_per_send") != 0) {
            std::printf("%s: %.0f ns per send\n", name.c_str(), c.at("ns_per_send"));
        } else if (c.count("round_trip_us") != 0) {
            std::printf("%s: round trip %.1f us\n", name.c_str(), c.at("round_trip_us"));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    return bench::runPaired(argc, argv, printSummary);
}
