// The cipher channel against the work it cannot avoid, in the same run:
//  - a 16 MiB plaintext stream through a sending and a receiving NS_CRYPT::CipherChannel
//    (AES-128-GCM records), against bare EVP AES-128-GCM encryption and decryption of the same
//    4096-byte chunks (goal: channel throughput / bare throughput >= 0.7);
//  - one full handshake between two channels (server with a 2048-bit key, client without),
//    against the sum of its primitive operations timed alone, the same sum as the link's
//    (bench::handshakePrimitives; goal: handshake / sum <= 1.2).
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
#include "core_varargs.h"
#include "crypt_rsawrapper.h"
#include "platform_stddescriptors.h"

namespace {

using NS_CRYPT::CipherChannel;
using NS_CRYPT::CipherPolicy;

constexpr int kChunk = 4096;
constexpr int kStreamBytes = 16 << 20;
constexpr int kChunksPerBlock = 256;  // 1 MiB per block, 16 blocks of each variant per stream

using bench::serverKey;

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
        const double t0 = bench::threadCpuNs();
        for (int i = 0; i < kBlock; ++i) {
            CipherChannel server(std::move(servers[i]));
            CipherChannel client(std::move(clients[i]));
            if (!pump(server, client)) {
                state.SkipWithError("handshake failed");
                return;
            }
        }
        handshakeNs += bench::threadCpuNs() - t0;
        if (!bench::timeHandshakePrimitives(state, kBlock, primitiveNs)) return;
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
        bench::printRatio(
            name,
            NS_CORE::format("channel %.2f ms, %s %.2f ms", c.at("channel_ns") / 1e6,
                            stream ? "bare EVP" : "primitives", c.at("bare_ns") / 1e6),
            c.at("ratio"), stream ? bench::Goal::AtLeast : bench::Goal::AtMost, stream ? 0.7 : 1.2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    return bench::runPaired(argc, argv, printRatios);
}
