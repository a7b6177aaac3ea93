// AES-128-GCM on 4096-byte records: NS_CRYPT::AESWrapper against bare OpenSSL EVP calls on
// the same buffers in the same run. The baseline is the fastest bare use: the key set once
// per context and only the IV per record. Bare EVP that sets the key on every record is shown
// beside it. Prints the times and the wrapper's throughput ratio to the baseline (goal: >= 0.9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_paired.h"
#include "crypt_aeswrapper.h"
#include "platform_stddescriptors.h"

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

// The fastest bare use: cipher and key set once per context (one for each direction), then
// only the IV per record.
struct BareEvpKeyOnceSide : Side {
    Buffers& b = buffers();
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out = std::vector<unsigned char>(kRecord + 16);
    unsigned char tag[16];
    bool keyed = EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, b.key.data(), nullptr) == 1 &&
                 EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, b.key.data(), nullptr) == 1;
    ~BareEvpKeyOnceSide() override {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
    bool encrypt() override {
        int n = 0, m = 0;
        return keyed && EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, b.iv.data()) == 1 &&
               EVP_EncryptUpdate(enc, out.data(), &n, b.plain.data(), kRecord) == 1 &&
               EVP_EncryptFinal_ex(enc, out.data() + n, &m) == 1 &&
               EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }
    bool decrypt() override {
        int n = 0, m = 0;
        return keyed && EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, b.iv.data()) == 1 &&
               EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, b.tag.data()) == 1 &&
               EVP_DecryptUpdate(dec, out.data(), &n, b.cipher.data(), kRecord) == 1 &&
               EVP_DecryptFinal_ex(dec, out.data() + n, &m) == 1;
    }
};

// Each iteration runs a block of records through the wrapper and then the same block through
// each bare use, timing every side on the thread's CPU clock: all sides see the same machine
// load.
void runPaired(benchmark::State& state, bool encrypt) {
    constexpr int kBlock = 32;
    WrapperSide wrapper;
    BareEvpKeyOnceSide keyOnce;
    BareEvpSide keyPerRecord;
    Side* const sides[] = {&wrapper, &keyOnce, &keyPerRecord};
    double ns[3] = {0, 0, 0};
    std::int64_t records = 0;
    for (auto _ : state) {
        for (int s = 0; s < 3; ++s) {
            const double t0 = bench::threadCpuNs();
            for (int i = 0; i < kBlock; ++i) {
                if (!(encrypt ? sides[s]->encrypt() : sides[s]->decrypt())) {
                    state.SkipWithError("record operation failed");
                    return;
                }
            }
            ns[s] += bench::threadCpuNs() - t0;
        }
        records += kBlock;
    }
    state.SetBytesProcessed(records * 3 * kRecord);
    const double n = static_cast<double>(records);
    state.counters["wrapper_ns"] = ns[0] / n;
    state.counters["bare_evp_key_once_ns"] = ns[1] / n;
    state.counters["bare_evp_key_per_record_ns"] = ns[2] / n;
    // The wrapper's throughput over the baseline's (key set once).
    state.counters["ratio"] = ns[1] / ns[0];
    state.counters["ratio_key_per_record"] = ns[2] / ns[0];
}

void BM_AesGcm128_Encrypt4096(benchmark::State& state) { runPaired(state, true); }
void BM_AesGcm128_Decrypt4096(benchmark::State& state) { runPaired(state, false); }

BENCHMARK(BM_AesGcm128_Encrypt4096);
BENCHMARK(BM_AesGcm128_Decrypt4096);

// One line per benchmark with both times and the ratio (the medians when repetitions run).
void printRatios(const bench::CounterReporter& reporter) {
    for (const auto& [name, c] : reporter.counters()) {
        const double ratio = c.at("ratio");
        std::printf(
            "%s: wrapper %.0f ns/record, bare EVP key set once %.0f ns/record, ratio %.3f (%s); "
            "bare EVP key set per record %.0f ns/record, ratio %.3f\n",
            name.c_str(), c.at("wrapper_ns"), c.at("bare_evp_key_once_ns"), ratio,
            ratio >= 0.9 ? "meets 0.9" : "BELOW 0.9", c.at("bare_evp_key_per_record_ns"),
            c.at("ratio_key_per_record"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    if (!bench::initializeWithRepetitions(argc, argv)) return 1;
    bench::CounterReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
