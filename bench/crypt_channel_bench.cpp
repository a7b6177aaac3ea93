// The cipher channel against the work it cannot avoid, in the same run:
//  - a 16 MiB plaintext stream through a sending and a receiving NS_CRYPT::CipherChannel
//    (AES-128-GCM records), against bare EVP AES-128-GCM encryption and decryption of the same
//    4096-byte chunks (goal: channel throughput / bare throughput >= 0.7);
//  - one full handshake between two channels (server with a 2048-bit key, client without),
//    against the sum of its primitive operations timed alone (goal: handshake / sum <= 1.2).
// Blocks of the two variants alternate and are timed on the thread's CPU clock, so that both
// see the same machine load.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_paired.h"
#include "crypt_cipherchannel.h"
#include "crypt_diffiehellman.h"
#include "crypt_rsawrapper.h"
#include "utl_hash.h"

namespace {

using NS_CRYPT::CipherChannel;
using NS_CRYPT::CipherPolicy;

constexpr int kChunk = 4096;
constexpr int kStreamBytes = 16 << 20;
constexpr int kChunksPerBlock = 256;  // 1 MiB per block, 16 blocks of each variant per stream

const NS_CRYPT::RSAWrapper& serverKey() {
    static NS_CRYPT::RSAWrapper* s_key = [] {
        auto* key = new NS_CRYPT::RSAWrapper();
        key->generateKeys(2048);
        return key;
    }();
    return *s_key;
}

CipherChannel::Config serverConfig(int cipher) {
    CipherChannel::Config config{
        CipherPolicy({cipher}, {NS_CRYPT::CipherGcm128, NS_CRYPT::CipherRaw})};
    config.setRsaKey(serverKey().clone());
    return config;
}

CipherChannel::Config clientConfig() {
    return CipherChannel::Config{CipherPolicy({}, {NS_CRYPT::CipherGcm128, NS_CRYPT::CipherRaw})};
}

// Moves every pending byte between the two ends until both are quiet; false on failure.
bool pump(CipherChannel& a, CipherChannel& b) {
    for (int round = 0; round < 8; ++round) {
        bool moved = false;
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            while (from->hasTxCipherText()) {
                GUniqueBuf piece = from->txPull();
                std::int32_t n = 0;
                if (!to->rxPush(GConstBuf(std::move(piece)), n)) return false;
                moved = true;
            }
        }
        if (!moved) return a.isUp() && b.isUp();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Stream

struct StreamSides {
    std::vector<unsigned char> plain = std::vector<unsigned char>(kChunk);
    std::unique_ptr<CipherChannel> tx, rx;
    GUniqueBuf received{kChunk};

    // Bare EVP on the same chunks: encrypt into a record-sized buffer, then decrypt it.
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[12] = {};
    std::vector<unsigned char> cipher = std::vector<unsigned char>(kChunk + 16);
    std::vector<unsigned char> opened = std::vector<unsigned char>(kChunk + 16);
    unsigned char tag[16];

    StreamSides() {
        for (int i = 0; i < kChunk; ++i) plain[i] = static_cast<unsigned char>(i * 7);
        tx = std::make_unique<CipherChannel>(serverConfig(NS_CRYPT::CipherGcm128));
        rx = std::make_unique<CipherChannel>(clientConfig());
    }
    ~StreamSides() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }

    bool channelChunk() {
        if (!tx->txPush(plain.data(), kChunk)) return false;
        while (tx->hasTxCipherText()) {
            std::int32_t n = 0;
            if (!rx->rxPush(GConstBuf(tx->txPull()), n)) return false;
        }
        received.resize(kChunk);
        rx->rxPull(received);
        return received.size() == kChunk;
    }

    bool bareChunk() {
        int n = 0, m = 0;
        iv[0]++;
        if (EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, iv) != 1 ||
            EVP_EncryptUpdate(enc, cipher.data(), &n, plain.data(), kChunk) != 1 ||
            EVP_EncryptFinal_ex(enc, cipher.data() + n, &m) != 1 ||
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
            return false;
        return EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
               EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
               EVP_DecryptUpdate(dec, opened.data(), &n, cipher.data(), kChunk) == 1 &&
               EVP_DecryptFinal_ex(dec, opened.data() + n, &m) == 1;
    }
};

void BM_Channel_Stream16MiB_Gcm(benchmark::State& state) {
    StreamSides sides;
    if (!pump(*sides.tx, *sides.rx)) {
        state.SkipWithError("handshake failed");
        return;
    }
    double channelNs = 0, bareNs = 0;
    std::int64_t streams = 0;
    for (auto _ : state) {
        for (int block = 0; block < kStreamBytes / kChunk / kChunksPerBlock; ++block) {
            double t0 = bench::threadCpuNs();
            for (int i = 0; i < kChunksPerBlock; ++i) {
                if (!sides.channelChunk()) {
                    state.SkipWithError("channel failed");
                    return;
                }
            }
            channelNs += bench::threadCpuNs() - t0;
            t0 = bench::threadCpuNs();
            for (int i = 0; i < kChunksPerBlock; ++i) {
                if (!sides.bareChunk()) {
                    state.SkipWithError("bare EVP failed");
                    return;
                }
            }
            bareNs += bench::threadCpuNs() - t0;
        }
        ++streams;
    }
    state.SetBytesProcessed(streams * 2 * static_cast<std::int64_t>(kStreamBytes));
    state.counters["channel_ns"] = channelNs / static_cast<double>(streams);
    state.counters["bare_ns"] = bareNs / static_cast<double>(streams);
    state.counters["ratio"] = bareNs / channelNs;  // channel throughput over bare EVP throughput
}

// ---------------------------------------------------------------------------------------------
// Handshake

GUniqueBuf sha512(const GUniqueBuf& a, const GUniqueBuf& b) {
    GUniqueBuf joined(0, 0, a.size() + b.size());
    joined.append(a.view());
    joined.append(b.view());
    return NS_UTL::Hash::sha512(joined.data(), joined.size());
}

// Each end's primitive operations of one handshake, called directly: key pairs, key texts,
// init hashes, peer key reading, shared secrets, H1 and H2, the server's signature, and the
// client's reading of the server's key, its fingerprint and the verification.
bool primitives() {
    using NS_CRYPT::DiffieHellman;
    NS_CRYPT::EvpPkey dh[2];
    GUniqueBuf dhPem[2], initHash[2];
    for (int side = 0; side < 2; ++side) {
        NS_CRYPT::EvpPkey params = DiffieHellman::params();
        dh[side] = DiffieHellman::generateKey(params);
        dhPem[side] = dh[side].toPem();
        initHash[side] = NS_UTL::Hash::sha512(dhPem[side].data(), dhPem[side].size());
    }
    const GUniqueBuf rsaPem = serverKey().publicKeyPem();
    bool ok = !rsaPem.empty();
    GUniqueBuf h1;
    for (int side = 0; side < 2; ++side) {
        const int peer = 1 - side;
        GUniqueBuf peerHash = NS_UTL::Hash::sha512(dhPem[peer].data(), dhPem[peer].size());
        NS_CRYPT::EvpPkey peerDh;
        ok = ok && peerDh.fromPem(dhPem[peer].data(), static_cast<std::size_t>(dhPem[peer].size()));
        GUniqueBuf secret;
        ok = ok && DiffieHellman::makeSecret(secret, dh[side], peerDh);
        GUniqueBuf mine = sha512(initHash[side], peerHash);
        GUniqueBuf theirs = sha512(peerHash, initHash[side]);
        if (side == 0) h1 = std::move(mine);
    }
    const GUniqueBuf sig = serverKey().sign(h1.data(), static_cast<std::size_t>(h1.size()));
    std::string fp;
    ok = ok && NS_CRYPT::RSAWrapper::publicKeyFingerprint(rsaPem.view(), fp);
    NS_CRYPT::RSAWrapper peerKey;
    ok = ok && peerKey.loadPublicKey(GConstBuf(rsaPem.data(), rsaPem.size()));
    ok = ok && !peerKey.fingerprint().empty();
    // The signature was made over this end's H1; verifying it costs the same either way.
    peerKey.verify(h1.data(), static_cast<std::size_t>(h1.size()), sig.data(),
                   static_cast<std::size_t>(sig.size()));
    return ok && !sig.empty();
}

void BM_Channel_Handshake(benchmark::State& state) {
    constexpr int kBlock = 8;
    double handshakeNs = 0, primitiveNs = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        // Configurations (with their key copies) are made outside the timed region.
        std::vector<CipherChannel::Config> servers, clients;
        for (int i = 0; i < kBlock; ++i) {
            servers.push_back(serverConfig(NS_CRYPT::CipherGcm128));
            clients.push_back(clientConfig());
        }
        double t0 = bench::threadCpuNs();
        for (int i = 0; i < kBlock; ++i) {
            CipherChannel server(std::move(servers[i]));
            CipherChannel client(std::move(clients[i]));
            if (!pump(server, client)) {
                state.SkipWithError("handshake failed");
                return;
            }
        }
        handshakeNs += bench::threadCpuNs() - t0;
        t0 = bench::threadCpuNs();
        for (int i = 0; i < kBlock; ++i) {
            if (!primitives()) {
                state.SkipWithError("primitive failed");
                return;
            }
        }
        primitiveNs += bench::threadCpuNs() - t0;
        count += kBlock;
    }
    state.counters["channel_ns"] = handshakeNs / static_cast<double>(count);
    state.counters["bare_ns"] = primitiveNs / static_cast<double>(count);
    state.counters["ratio"] = handshakeNs / primitiveNs;  // handshake over the sum of its parts
}

BENCHMARK(BM_Channel_Stream16MiB_Gcm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Channel_Handshake)->Unit(benchmark::kMillisecond);

// One line per benchmark with both times and the ratio (the medians when repetitions run).
void printRatios(const bench::CounterReporter& reporter) {
    for (const auto& [name, c] : reporter.counters()) {
        const bool stream = name.find("Stream") != std::string::npos;
        const double ratio = c.at("ratio");
        const bool met = stream ? ratio >= 0.7 : ratio <= 1.2;
        std::printf("%s: channel %.2f ms, %s %.2f ms, ratio %.3f (%s %s)\n", name.c_str(),
                    c.at("channel_ns") / 1e6, stream ? "bare EVP" : "primitives",
                    c.at("bare_ns") / 1e6, ratio, met ? "meets" : "MISSES",
                    stream ? ">= 0.7" : "<= 1.2");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::initializeWithRepetitions(argc, argv)) return 1;
    bench::CounterReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
