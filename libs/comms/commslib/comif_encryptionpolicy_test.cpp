/*
 * Tests the process-wide EncryptionPolicy and the PeerFingerprint setting through the static calls
 * that connections use. The fixture generates one 2048-bit pair for the whole suite and installs a
 * fresh not-set policy before and after each test, so a first lookup can still install the
 * fallback default. Each fixture test counts assertion reports through d_checks and compares the
 * count with the reports it expects. Log lines are caught with LogRecorder and compared as
 * labelled text. Several tests run lookups, signing and installs on plain threads to exercise the
 * process-wide mutex.
 */
#include "comif_encryptionpolicy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "crypt_rsawrapper.h"

namespace NS_COMIF {

namespace {

using Mode = EncryptionPolicy::Mode;
using NS_CORE::testing::LogRecorder;

// The comma expression calls MasterLogger::instance() during static initialisation and stores
// true, so the logger's instance exists before any test or LogRecorder runs.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

class EncryptionPolicyTest : public ::testing::Test {
protected:
    // One pair is generated for every test of the suite instead of one per test; tests that need
    // to change a pair clone it first.
    static void SetUpTestSuite() {
        s_pair = new NS_CRYPT::RSAWrapper();
        ASSERT_TRUE(s_pair->generateKeys(2048));
    }
    static void TearDownTestSuite() {
        delete s_pair;
        s_pair = nullptr;
    }
    // Every test starts from a process that installed nothing.
    void SetUp() override { EncryptionPolicy::set(EncryptionPolicy()); }
    // Resetting after the test as well leaves the process-wide instance not set for the tests that
    // do not use this fixture.
    void TearDown() override { EncryptionPolicy::set(EncryptionPolicy()); }

    static NS_CRYPT::RSAWrapper* s_pair;
    // Counts the assertion reports raised while the test runs.
    NS_CORE::AssertCapture d_checks;
};
NS_CRYPT::RSAWrapper* EncryptionPolicyTest::s_pair = nullptr;

// mode(1) finds nothing installed, installs the fallback default and logs the one CRIT line;
// mode(0) then reads that installed value, so no second line appears.
TEST_F(EncryptionPolicyTest, FirstLookupInstallsADefaultOnce) {
    LogRecorder log;
    EXPECT_EQ(EncryptionPolicy::mode(1), Mode::Encrypted);
    EXPECT_EQ(EncryptionPolicy::mode(0), Mode::Legacy);
    EXPECT_EQ(log.labelled(),
              std::vector<std::string>{"CRIT Policy - NS_COMIF::EncryptionPolicy - policy not set, "
                                       "setting default (Encrypted)"});
    // The default carries a usable 1024-bit key.
    const NS_CRYPT::RSAWrapper key = EncryptionPolicy::privateKey();
    ASSERT_FALSE(key.empty());
    EXPECT_TRUE(key.hasPrivate());
    EXPECT_EQ(key.bits(), 1024);
    // privateKey() after the install adds no line.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(EncryptionPolicyTest, ModesByKindAfterSet) {
    LogRecorder log;
    EncryptionPolicy::set(EncryptionPolicy::createDefault(*s_pair));
    struct Case {
        EncryptionPolicy::Kind kind;
        Mode mode;
    };
    // createDefault maps 0 to Legacy and 3 to 6 to Raw; kind 2 shows the Raw range starts at 3,
    // and 7 and -1 fall back to the default Encrypted.
    for (const Case& c : std::vector<Case>{{0, Mode::Legacy},
                                           {1, Mode::Encrypted},
                                           {2, Mode::Encrypted},
                                           {3, Mode::Raw},
                                           {4, Mode::Raw},
                                           {5, Mode::Raw},
                                           {6, Mode::Raw},
                                           {7, Mode::Encrypted},
                                           {-1, Mode::Encrypted}})
        EXPECT_EQ(EncryptionPolicy::mode(c.kind), c.mode) << c.kind;
    // Same fingerprint as the suite's pair: the installed copy holds the same key.
    const NS_CRYPT::RSAWrapper key = EncryptionPolicy::privateKey();
    EXPECT_EQ(key.fingerprint(), s_pair->fingerprint());
    EXPECT_TRUE(key.hasPrivate());
    EXPECT_TRUE(log.lines().empty());  // an installed policy is never replaced by the default

    // The per-kind setter chains and wins over the default.
    EncryptionPolicy::set(
        EncryptionPolicy::createDefault(*s_pair).setMode(1, Mode::Raw).setMode(3, Mode::Encrypted));
    // setMode returns the value itself, so calls chain on the temporary; an explicit entry
    // replaces the default (kind 1) and the Raw range (kind 3).
    EXPECT_EQ(EncryptionPolicy::mode(1), Mode::Raw);
    EXPECT_EQ(EncryptionPolicy::mode(3), Mode::Encrypted);
    EXPECT_EQ(d_checks.count(), 0u);
}

// A value holds its own copy of the key pair: what the caller does with its pair afterwards
// (replace it, free it) never reaches the key that connections sign with.
TEST_F(EncryptionPolicyTest, TheValueHoldsItsOwnCopyOfTheKey) {
    // A clone, so that replacing its keys leaves the suite's pair untouched.
    NS_CRYPT::RSAWrapper pair = s_pair->clone();
    const std::string fingerprint = pair.fingerprint();
    EncryptionPolicy::set(EncryptionPolicy::createDefault(pair));
    ASSERT_TRUE(pair.generateKeys(1024));  // replaces the caller's key
    const NS_CRYPT::RSAWrapper key = EncryptionPolicy::privateKey();
    // The caller's pair is freed after the share was taken; the share must still sign.
    pair.reset();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(key.fingerprint(), fingerprint);
    // 2048 bits shows the copy kept the cloned key and not the 1024-bit replacement.
    EXPECT_EQ(key.bits(), 2048);
    const std::string data = "signed after the caller freed its pair";
    const GUniqueBuf sig = key.sign(data.data(), data.size());
    EXPECT_TRUE(
        s_pair->verify(data.data(), data.size(), sig.data(), static_cast<std::size_t>(sig.size())));
    // One report: generateKeys on a wrapper that already held a key.
    EXPECT_EQ(d_checks.count(), 1u);
}

// The key is copied once, when the value is built: every connection gets a share of that one
// copy with its public key text already written.
TEST_F(EncryptionPolicyTest, ConnectionsShareTheKeyDecodedOnce) {
    EncryptionPolicy::set(EncryptionPolicy::createDefault(*s_pair));
    const NS_CRYPT::RSAWrapper first = EncryptionPolicy::privateKey();
    const NS_CRYPT::RSAWrapper second = EncryptionPolicy::privateKey();
    ASSERT_FALSE(first.empty());
    // Both shares point at the one copy made by createDefault.
    EXPECT_EQ(first.pkey(), second.pkey());
    EXPECT_NE(first.pkey(), s_pair->pkey());  // a copy, not the caller's pair
    EXPECT_TRUE(first.hasPrivate());
    // The public key text was written when the value was built, so no share has to produce it.
    EXPECT_TRUE(first.hasCachedPublicKeyPem());
    EXPECT_EQ(std::string(first.publicKeyPem().chars(), first.publicKeyPem().size()),
              std::string(s_pair->publicKeyPem().chars(), s_pair->publicKeyPem().size()));

    // A share outlives the installed value that it came from.
    EncryptionPolicy::set(EncryptionPolicy::createDefault(*s_pair));
    // A new value makes a new copy; the first share keeps the old copy alive and can still sign.
    EXPECT_NE(EncryptionPolicy::privateKey().pkey(), first.pkey());
    const std::string data = "signed after the policy changed";
    const GUniqueBuf sig = first.sign(data.data(), data.size());
    EXPECT_TRUE(
        s_pair->verify(data.data(), data.size(), sig.data(), static_cast<std::size_t>(sig.size())));
    EXPECT_EQ(d_checks.count(), 0u);
}

// Connections on several kernel threads sign with shares of the one decoded key at once.
TEST_F(EncryptionPolicyTest, SharesSignOnSeveralThreadsAtOnce) {
    EncryptionPolicy::set(EncryptionPolicy::createDefault(*s_pair));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Four threads sign five times each, 20 signatures; bad is atomic because every thread
    // increments it.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const NS_CRYPT::RSAWrapper key = EncryptionPolicy::privateKey();
                const std::string data = "thread " + std::to_string(t) + " " + std::to_string(i);
                const GUniqueBuf sig = key.sign(data.data(), data.size());
                if (!key.verify(data.data(), data.size(), sig.data(),
                                static_cast<std::size_t>(sig.size())))
                    ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(EncryptionPolicyTest, PolicyWithoutKeyGivesAnEmptyKey) {
    // An empty wrapper gives a policy without a key; the modes are installed all the same.
    EncryptionPolicy::set(EncryptionPolicy::createDefault(NS_CRYPT::RSAWrapper()));
    EXPECT_TRUE(EncryptionPolicy::privateKey().empty());
    EXPECT_EQ(EncryptionPolicy::mode(1), Mode::Encrypted);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(EncryptionPolicyTest, ModeNames) {
    EXPECT_STREQ(EncryptionPolicy::modeName(Mode::Legacy), "Legacy");
    EXPECT_STREQ(EncryptionPolicy::modeName(Mode::Raw), "Raw");
    EXPECT_STREQ(EncryptionPolicy::modeName(Mode::Encrypted), "Encrypted");
    EXPECT_EQ(d_checks.count(), 0u);
    // 3 is outside the enum: modeName returns "?" and raises one report, so the count goes from 0
    // to 1.
    EXPECT_STREQ(EncryptionPolicy::modeName(static_cast<Mode>(3)), "?");
    EXPECT_EQ(d_checks.count(), 1u);
}

// ---- the peer fingerprint setting -------------------------------------------------------

TEST(PeerFingerprint, ParsingTheSetting) {
    // 16 pairs joined by ':', 2 × 16 + 15 = 47 characters.
    const std::string good = "0f:1e:2d:3c:4b:5a:69:78:87:96:a5:b4:c3:d2:e1:f0";
    std::string upper = good;
    // The upper-case text must parse to the lower-case good text, as the expected fingerprint in
    // its case shows.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    struct Case {
        const char* name;
        const char* value;
        PeerFingerprint::Kind kind;
        std::string fingerprint;
    };
    // shorter drops the last character (46), longer adds a ':' (48), dashed swaps one separator,
    // notHex ends in 'g', padded keeps 47 characters with a space first.
    const std::string shorter = good.substr(0, 46);
    const std::string dashed = "0f-1e:2d:3c:4b:5a:69:78:87:96:a5:b4:c3:d2:e1:f0";
    const std::string notHex = "0f:1e:2d:3c:4b:5a:69:78:87:96:a5:b4:c3:d2:e1:fg";
    const std::string padded = " " + good.substr(1);
    const std::string longer = good + ":";
    const std::vector<Case> cases = {
        {"unset", nullptr, PeerFingerprint::Kind::Unset, ""},
        {"lower case", good.c_str(), PeerFingerprint::Kind::Pinned, good},
        {"upper case", upper.c_str(), PeerFingerprint::Kind::Pinned, good},
        {"empty", "", PeerFingerprint::Kind::Malformed, ""},
        {"46 characters", shorter.c_str(), PeerFingerprint::Kind::Malformed, ""},
        {"48 characters", longer.c_str(), PeerFingerprint::Kind::Malformed, ""},
        {"wrong separator", dashed.c_str(), PeerFingerprint::Kind::Malformed, ""},
        {"not hex", notHex.c_str(), PeerFingerprint::Kind::Malformed, ""},
        {"blank", padded.c_str(), PeerFingerprint::Kind::Malformed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerFingerprint setting = PeerFingerprint::parse(c.value);
        EXPECT_EQ(setting.kind(), c.kind);
        EXPECT_EQ(setting.fingerprint(), c.fingerprint);
        // A reason is given exactly when the text is Malformed.
        EXPECT_EQ(setting.reason().empty(), c.kind != PeerFingerprint::Kind::Malformed);
        const NS_CRYPT::FingerprintCheck check = setting.check();
        // Unset and Malformed both carry an empty expected fingerprint; with Reject, the Malformed
        // case matches no peer.
        EXPECT_EQ(check.expected, c.fingerprint);
        EXPECT_FALSE(check.prefixMatch);
        EXPECT_FALSE(check.verifier);
        EXPECT_EQ(check.policy, c.kind == PeerFingerprint::Kind::Unset
                                    ? NS_CRYPT::FingerprintPolicy::Ignore
                                    : NS_CRYPT::FingerprintPolicy::Reject);
    }
}

// Each case sets or unsets the variable, then parses it and checks the single start-up line;
// "00:11" is 5 characters, as its reason states.
TEST(PeerFingerprint, FromTheEnvironmentAndStartUpLines) {
    const std::string good = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
    struct Case {
        const char* value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {nullptr,
         "WARN COMIF::PeerFingerprint - VESSMAR_PEER_FINGERPRINT is not set - no peer fingerprint "
         "pinned, every peer key is accepted"},
        {good.c_str(),
         "INFO COMIF::PeerFingerprint - VESSMAR_PEER_FINGERPRINT - accepting only the peer key " +
             good},
        {"00:11",
         "CRIT COMIF::PeerFingerprint - VESSMAR_PEER_FINGERPRINT is malformed (5 characters, "
         "expected 47) - refusing every peer"},
    };
    for (const Case& c : cases) {
        // Unsetting makes the environment read give null, which parses as Unset.
        if (c.value == nullptr)
            ::unsetenv(PeerFingerprint::kVariable);
        else
            ::setenv(PeerFingerprint::kVariable, c.value, 1);
        // A recorder per case, so each case sees only its own line.
        LogRecorder log;
        PeerFingerprint::fromEnvironment().logStartUp();
        EXPECT_EQ(log.labelled(), std::vector<std::string>{c.line});
    }
    ::unsetenv(PeerFingerprint::kVariable);
}

TEST_F(EncryptionPolicyTest, TheInstalledPolicyCarriesThePin) {
    const std::string good = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
    // The fixture installed a value with no pinned peer, so the check is Ignore.
    EXPECT_EQ(EncryptionPolicy::peerFingerprintCheck().policy, NS_CRYPT::FingerprintPolicy::Ignore);
    EncryptionPolicy::set(EncryptionPolicy::createDefault(*s_pair).setPeerFingerprint(
        PeerFingerprint::parse(good.c_str())));
    EXPECT_EQ(EncryptionPolicy::peerFingerprintCheck().expected, good);
    EXPECT_EQ(EncryptionPolicy::peerFingerprintCheck().policy, NS_CRYPT::FingerprintPolicy::Reject);
}

// Several threads ask for modes, keys and the peer check while another installs policies.
TEST_F(EncryptionPolicyTest, ConcurrentLookupsAndInstalls) {
    // Its fingerprint is pinned on every third install, so a reader sees either no expected
    // fingerprint or this one.
    NS_CRYPT::RSAWrapper small;
    ASSERT_TRUE(small.generateKeys(1024));
    const std::string pinned = small.fingerprint();
    std::atomic<bool> stop{false};
    std::atomic<int> badModes{0}, emptyKeys{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                // Every install here is built by createDefault, where kind 1 is Encrypted and kind
                // 4 is Raw; a torn or mixed read would show as a bad mode.
                if (EncryptionPolicy::mode(1) != Mode::Encrypted) ++badModes;
                if (EncryptionPolicy::mode(4) == Mode::Legacy) ++badModes;
                // Even threads fetch key shares, odd threads the peer check.
                if (t % 2 == 0) {
                    const NS_CRYPT::RSAWrapper key = EncryptionPolicy::privateKey();
                    if (key.empty() || !key.hasPrivate()) ++emptyKeys;
                } else {
                    const NS_CRYPT::FingerprintCheck check =
                        EncryptionPolicy::peerFingerprintCheck();
                    // An empty expected fingerprint means an unpinned install; any other text must
                    // be the pinned one.
                    if (!check.expected.empty() && check.expected != pinned) ++badModes;
                }
                ++lookups;
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        // Odd i installs the small pair and even i the suite's pair; i divisible by 3 (0, 3, up to
        // 27) pins, 10 installs in all.
        EncryptionPolicy policy = EncryptionPolicy::createDefault(i % 2 ? small : *s_pair);
        if (i % 3 == 0) policy.setPeerFingerprint(PeerFingerprint::parse(pinned.c_str()));
        EncryptionPolicy::set(std::move(policy));
    }
    while (lookups.load() < 40) std::this_thread::yield();
    // Readers check stop on each pass, so they end after their current lookup.
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(badModes.load(), 0);
    EXPECT_EQ(emptyKeys.load(), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
}  // namespace NS_COMIF
