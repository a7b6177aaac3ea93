// AES-128-GCM on 4096-byte records: NS_CRYPT::AESWrapper against bare OpenSSL EVP calls on
// the same buffers in the same run. Prints both and the throughput ratio (goal: >= 0.9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_paired.h"
#include "crypt_aeswrapper.h"

namespace {

constexpr int kRecord = 4096;

struct Buffers {
    std::vector<unsigned char> key = std::vector<unsigned char>(16, 0x42);
    std::vector<unsigned char> iv = std::vector<unsigned char>(12, 0x24);
    std::vector<unsigned char> plain = std::vector<unsigned char>(kRecord, 0x5a);
    std::vector<unsigned char> cipher = std::vector<unsigned char>(kRecord);
    std::vector<unsigned char> tag = std::vector<unsigned char>(16);
    Buffers() {
        for (int i = 0; i < kRecord; ++i) plain[i] = static_cast<unsigned char>(i * 7);
        // One reference encryption gives the ciphertext and tag that both decrypt benchmarks open.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), kRecord);
        EVP_EncryptFinal_ex(ctx, cipher.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
        EVP_CIPHER_CTX_free(ctx);
    }
};

Buffers& buffers() {
    static Buffers s_buffers;
    return s_buffers;
}

GBufView view(const std::vector<unsigned char>& v) {
    return GBufView(v.data(), static_cast<std::int32_t>(v.size()));
}

// One side's record operation; false on failure.
struct Side {
    virtual ~Side() = default;
    virtual bool encrypt() = 0;
    virtual bool decrypt() = 0;
};

struct WrapperSide : Side {
    Buffers& b = buffers();
    NS_CRYPT::AESWrapper aes{NS_CRYPT::AESContext::GCM};
    GUniqueBuf out{kRecord + 64, 0, 0};
    GUniqueBuf tag{16, 0, 0};
    bool encrypt() override {
        out.resize(0);
        return aes.init(NS_CRYPT::AESWrapper::Encrypt, view(b.key), view(b.iv)) &&
               aes.finishGCMEncrypt(out, tag, b.plain.data(), kRecord);
    }
    bool decrypt() override {
        out.resize(0);
        return aes.initGCMDecrypt(view(b.key), view(b.iv), view(b.tag)) &&
               aes.finish(b.cipher.data(), kRecord, out);
    }
};

struct BareEvpSide : Side {
    Buffers& b = buffers();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out = std::vector<unsigned char>(kRecord + 16);
    unsigned char tag[16];
    ~BareEvpSide() override { EVP_CIPHER_CTX_free(ctx); }
    bool encrypt() override {
        int n = 0, m = 0;
        return EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, b.key.data(), b.iv.data()) ==
                   1 &&
               EVP_EncryptUpdate(ctx, out.data(), &n, b.plain.data(), kRecord) == 1 &&
               EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }
    bool decrypt() override {
        int n = 0, m = 0;
        return EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, b.key.data(), b.iv.data()) ==
                   1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, b.tag.data()) == 1 &&
               EVP_DecryptUpdate(ctx, out.data(), &n, b.cipher.data(), kRecord) == 1 &&
               EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    }
};

// Each iteration runs a block of records through the wrapper and then the same block through
// bare EVP, timing both on the thread's CPU clock: the two sides see the same machine load.
void runPaired(benchmark::State& state, bool encrypt) {
    constexpr int kBlock = 32;
    WrapperSide wrapper;
    BareEvpSide bare;
    double wrapperNs = 0, bareNs = 0;
    std::int64_t records = 0;
    for (auto _ : state) {
        for (Side* side : {static_cast<Side*>(&wrapper), static_cast<Side*>(&bare)}) {
            const double t0 = bench::threadCpuNs();
            for (int i = 0; i < kBlock; ++i) {
                if (!(encrypt ? side->encrypt() : side->decrypt())) {
                    state.SkipWithError("record operation failed");
                    return;
                }
            }
            (side == &wrapper ? wrapperNs : bareNs) += bench::threadCpuNs() - t0;
        }
        records += kBlock;
    }
    state.SetBytesProcessed(records * 2 * kRecord);
    state.counters["wrapper_ns"] = wrapperNs / static_cast<double>(records);
    state.counters["bare_evp_ns"] = bareNs / static_cast<double>(records);
    state.counters["ratio"] = bareNs / wrapperNs;  // wrapper throughput over bare EVP throughput
}

void BM_AesGcm128_Encrypt4096(benchmark::State& state) { runPaired(state, true); }
void BM_AesGcm128_Decrypt4096(benchmark::State& state) { runPaired(state, false); }

BENCHMARK(BM_AesGcm128_Encrypt4096);
BENCHMARK(BM_AesGcm128_Decrypt4096);

// One line per benchmark with both times and the ratio (the medians when repetitions run).
void printRatios(const bench::CounterReporter& reporter) {
    for (const auto& [name, c] : reporter.counters()) {
        const double ratio = c.at("ratio");
        std::printf("%s: wrapper %.0f ns/record, bare EVP %.0f ns/record, ratio %.3f (%s)\n",
                    name.c_str(), c.at("wrapper_ns"), c.at("bare_evp_ns"), ratio,
                    ratio >= 0.9 ? "meets 0.9" : "BELOW 0.9");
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
