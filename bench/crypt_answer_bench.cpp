// What the bridge's loop spends on one connection of the pinned peer, or of anyone who sends the
// peer's sniffed init, in its two parts:
//  - Admit: the accepting channel made (its Diffie-Hellman key pair and its init message), as
//    for every admitted connection, whether it ever sends a byte;
//  - Answer: the peer's init read and answered (its key text read and checked against the
//    pinned fingerprint, the shared secret, the record keys and this end's signature), as for
//    every init that arrives, signed afterwards or not.
// The accepting end signs with a 2048-bit key shared as the bridge shares its policy's key; the
// peer's init carries a 2048-bit key whose fingerprint is pinned. The same init is answered by
// every channel, as a replayed sniffed init is. Times are the thread's CPU time per connection.
// Beside them, the answer's key agreement alone: the shared secret with the peer's value as the
// channel makes it (the value's test included), and the exponentiation that tests the value
// (y^q mod p) by itself.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "bench_paired.h"
#include "crypt_cipherchannel.h"
#include "crypt_diffiehellman.h"
#include "crypt_rsawrapper.h"
#include "platform_stddescriptors.h"

namespace {

using NS_CRYPT::CipherChannel;
using NS_CRYPT::CipherPolicy;

constexpr int kBlock = 16;

const NS_CRYPT::RSAWrapper& peerKey() {
    static NS_CRYPT::RSAWrapper* s_key = [] {
        auto* key = new NS_CRYPT::RSAWrapper();
        key->generateKeys(2048);
        return key;
    }();
    return *s_key;
}

// The bridge's key as its policy holds it: its public key text written once.
const NS_CRYPT::RSAWrapper& bridgeKey() {
    static NS_CRYPT::RSAWrapper* s_key = [] {
        auto* key = new NS_CRYPT::RSAWrapper(bench::serverKey().clone());
        key->cachePublicKeyPem();
        return key;
    }();
    return *s_key;
}

// The bridge's side: its policy's key shared, the peer's fingerprint pinned.
CipherChannel::Config bridgeConfig() {
    CipherChannel::Config config{
        CipherPolicy({NS_CRYPT::CipherGcm128}, {NS_CRYPT::CipherGcm128, NS_CRYPT::CipherRaw})};
    config.setRsaKey(bridgeKey().share());
    config.setFingerprint(NS_CRYPT::FingerprintCheck{peerKey().fingerprint(), false,
                                                     NS_CRYPT::FingerprintPolicy::Reject, nullptr});
    return config;
}

// The peer's init message, made once.
const GUniqueBuf& peerInit() {
    static GUniqueBuf* s_init = [] {
        CipherChannel::Config config{
            CipherPolicy({}, {NS_CRYPT::CipherGcm128, NS_CRYPT::CipherRaw})};
        config.setRsaKey(peerKey().clone());
        CipherChannel peer(std::move(config));
        return new GUniqueBuf(peer.txPull());
    }();
    return *s_init;
}

void BM_Admit(benchmark::State& state) {
    // The bridge's key, the peer's pinned key and the Diffie-Hellman group are made once per
    // process, before the bridge's first connection: made here, outside the timed loop, so that
    // no repetition holds their making.
    {
        CipherChannel first(bridgeConfig());
        benchmark::DoNotOptimize(first.txPull().size());
    }
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            CipherChannel bridge(bridgeConfig());
            GUniqueBuf init = bridge.txPull();
            benchmark::DoNotOptimize(init.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_Answer(benchmark::State& state) {
    const GUniqueBuf& init = peerInit();
    double ns = 0;
    std::int64_t answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<CipherChannel>> bridges;
        for (int i = 0; i < kBlock; ++i) {
            bridges.push_back(std::make_unique<CipherChannel>(bridgeConfig()));
            bridges.back()->txPull();
        }
        state.ResumeTiming();
        const double t0 = bench::threadCpuNs();
        for (auto& bridge : bridges) {
            std::int32_t plain = 0;
            if (!bridge->rxPush(GConstBuf(GBufView(init.data(), init.size())), plain) ||
                bridge->state() != CipherChannel::AwaitSignature) {
                state.SkipWithError("the init was not answered");
                return;
            }
            benchmark::DoNotOptimize(bridge->txPull().size());
        }
        ns += bench::threadCpuNs() - t0;
        answered += kBlock;
    }
    state.counters["answer_us"] = ns / 1000.0 / static_cast<double>(answered);
}

// The shared secret of a fresh key pair of this end with a peer's value, through the call the
// channel makes (the value's test, then the derivation).
void BM_Secret(benchmark::State& state) {
    const NS_CRYPT::EvpPkey& group = NS_CRYPT::DiffieHellman::sharedParams();
    const NS_CRYPT::EvpPkey peer = NS_CRYPT::DiffieHellman::generateKey(group);
    std::vector<NS_CRYPT::EvpPkey> own;
    for (int i = 0; i < kBlock; ++i) own.push_back(NS_CRYPT::DiffieHellman::generateKey(group));
    double ns = 0;
    std::int64_t made = 0;
    for (auto _ : state) {
        const double t0 = bench::threadCpuNs();
        for (const NS_CRYPT::EvpPkey& key : own) {
            GUniqueBuf secret;
            if (!NS_CRYPT::DiffieHellman::makeSecret(secret, key, peer)) {
                state.SkipWithError("no secret");
                return;
            }
            benchmark::DoNotOptimize(secret.size());
        }
        ns += bench::threadCpuNs() - t0;
        made += kBlock;
    }
    state.counters["secret_us"] = ns / 1000.0 / static_cast<double>(made);
}

// y^q mod p for a peer's value y: what testing the value for its subgroup adds to the secret.
void BM_SubgroupPower(benchmark::State& state) {
    const NS_CRYPT::EvpPkey& group = NS_CRYPT::DiffieHellman::sharedParams();
    const NS_CRYPT::EvpPkey peer = NS_CRYPT::DiffieHellman::generateKey(group);
    BIGNUM* p = nullptr;
    BIGNUM* q = nullptr;
    BIGNUM* y = nullptr;
    if (EVP_PKEY_get_bn_param(group.get(), OSSL_PKEY_PARAM_FFC_P, &p) != 1 ||
        EVP_PKEY_get_bn_param(group.get(), OSSL_PKEY_PARAM_FFC_Q, &q) != 1 ||
        EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, &y) != 1) {
        state.SkipWithError("no group numbers");
        return;
    }
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* r = BN_new();
    double ns = 0;
    std::int64_t made = 0;
    for (auto _ : state) {
        const double t0 = bench::threadCpuNs();
        for (int i = 0; i < kBlock; ++i) {
            if (BN_mod_exp(r, y, q, p, ctx) != 1 || !BN_is_one(r)) {
                state.SkipWithError("not in the subgroup");
                break;
            }
        }
        ns += bench::threadCpuNs() - t0;
        made += kBlock;
    }
    state.counters["power_us"] = ns / 1000.0 / static_cast<double>(made);
    BN_free(r);
    BN_CTX_free(ctx);
    BN_free(p);
    BN_free(q);
    BN_free(y);
}

BENCHMARK(BM_Admit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Secret)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubgroupPower)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
