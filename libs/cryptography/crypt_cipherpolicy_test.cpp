/*
 * Tests for CipherPolicy, the cipher choice between two peers' offers, and for
 * CipherChannel::Config and its peer-key check, all driven by case tables. Each selection case
 * captures log output to count the exact priority-mismatch WARN lines. Invalid input is expected
 * to raise assertion reports, which AssertCapture collects and counts. The header tests check both
 * toHeader and fromHeader: a 32-bit mask of supported ids and four priority bytes. The RSA tests
 * share two keys generated once per suite by the CipherConfigTest fixture.
 */
#include "crypt_cipherpolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "crypt_cipherchannel.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT {
namespace {

// Builds a policy from a priority list and a supported set; the PriorityIdsAreAlwaysSupported test
// shows that priority ids also end up in the supported set.
CipherPolicy policy(std::vector<int> priority, std::unordered_set<int> supported) {
    return CipherPolicy(std::move(priority), std::move(supported));
}

// A policy with only a priority list acts as a server and one with only a supported set acts as a
// client. The table expects the priority side's choice to win when it is common to both sides.
// When both sides have priorities, the local first choice wins and one mismatch warning is logged
// if the two lists differ. Without any priority list, or without a common prioritised id, nothing
// is selected.
TEST(CipherPolicy, SelectionOverClientAndServerOffers) {
    struct Case {
        const char* what;
        CipherPolicy local, remote;
        int selected;  // CipherNone: nothing selected
        // How many WARN lines naming the priority mismatch this case must log; no other lines may
        // appear.
        int mismatchLines;
    } cases[] = {
        {"server meets client", policy({1}, {}), policy({}, {1, 2}), 1, 0},
        {"client meets server", policy({}, {1, 2}), policy({1}, {}), 1, 0},
        {"client meets raw server", policy({}, {1, 2}), policy({2}, {1, 2}), 2, 0},
        {"both prefer, local wins", policy({2, 1}, {}), policy({1, 2}, {}), 2, 1},
        {"both prefer, same first", policy({1, 2}, {}), policy({1, 2}, {}), 1, 0},
        {"remote's later choice skipped", policy({2}, {1, 2}), policy({1, 2}, {}), 2, 1},
        {"two clients", policy({}, {1, 2}), policy({}, {1}), CipherNone, 0},
        {"nothing in common", policy({1}, {}), policy({}, {2}), CipherNone, 0},
        {"local choice not common", policy({2}, {1, 2}), policy({}, {1}), CipherNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Recorder scoped to one case, so counts from earlier cases do not leak in.
        NS_CORE::testing::LogRecorder logs;
        // Starts at -1; the id is only compared when selection reports success.
        int id = -1;
        const bool selected = CipherPolicy::selectCipher(id, c.local, c.remote);
        EXPECT_EQ(selected, c.selected != CipherNone);
        if (selected) {
            EXPECT_EQ(id, c.selected);
        }
        // The expected warning embeds both policies' toString forms, so Texts and this test depend
        // on the same string format.
        const std::string line =
            "CRYPT::CipherChannel::CipherPolicy::selectCipher - cipher priority mismatch (" +
            c.local.toString() + ") vs (" + c.remote.toString() + ")";
        EXPECT_EQ(logs.count(NS_CORE::LOG_WARN, line), c.mismatchLines);
        // Besides the mismatch warnings, selection must log nothing else, not even on failure.
        EXPECT_EQ(logs.lines().size(), static_cast<std::size_t>(c.mismatchLines));
    }
}

// A default policy offers nothing; on either side, selection fails with one assertion report each
// and leaves the out id untouched.
TEST(CipherPolicy, SelectionRefusesInvalidPolicies) {
    NS_CORE::AssertCapture checks;
    int id = -1;
    EXPECT_FALSE(CipherPolicy::selectCipher(id, CipherPolicy(), policy({}, {1})));
    EXPECT_FALSE(CipherPolicy::selectCipher(id, policy({1}, {}), CipherPolicy()));
    EXPECT_EQ(checks.count(), 2u);
    EXPECT_EQ(id, -1);
}

// setPriority adds its ids to the supported set, and setSupported({1}) afterwards still keeps 2.
// Replacing the priority list later does not remove ids that were already added.
TEST(CipherPolicy, PriorityIdsAreAlwaysSupported) {
    CipherPolicy p;
    p.setPriority({2});
    p.setSupported({1});
    EXPECT_EQ(p.supported(), (std::unordered_set<int>{1, 2}));
    p.setPriority({1});
    EXPECT_EQ(p.supported(), (std::unordered_set<int>{1, 2}));  // ids once added stay

    // Valid means something is supported. It is client-valid with an empty priority list and
    // server-valid with a non-empty one, so no case is both.
    struct Case {
        CipherPolicy p;
        bool valid, client, server;
    } cases[] = {
        {CipherPolicy(), false, false, false},
        {policy({}, {1}), true, true, false},
        {policy({1}, {}), true, false, true},
        {policy({2}, {1}), true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p.toString());
        EXPECT_EQ(c.p.isValid(), c.valid);
        EXPECT_EQ(c.p.isValidForClient(), c.client);
        EXPECT_EQ(c.p.isValidForServer(), c.server);
    }
}

// toString writes supported names joined by commas and each priority name followed by a comma, or
// "-" for no priority. An empty supported set drops the "supported:" prefix entirely.
TEST(CipherPolicy, Texts) {
    EXPECT_EQ(policy({1}, {}).toString(), "supported:gcm128, priority:gcm128,");
    EXPECT_EQ(policy({}, {2}).toString(), "supported:raw, priority:-");
    EXPECT_EQ(CipherPolicy().toString(), ", priority:-");
    // Supported ids sit in an unordered set, so either listing order is accepted.
    const std::string both = policy({2, 1}, {}).toString();
    EXPECT_TRUE(both == "supported:gcm128,raw, priority:raw,gcm128," ||
                both == "supported:raw,gcm128, priority:raw,gcm128,")
        << both;
    EXPECT_EQ(cipherName(0), "none");
    EXPECT_EQ(cipherName(1), "gcm128");
    EXPECT_EQ(cipherName(2), "raw");
    // Ids without a name print as their decimal value.
    EXPECT_EQ(cipherName(42), "42");
}

// toHeader sets bit (id mod 32) of the mask for each supported id and writes the first four
// priority ids, zero-filled.
TEST(CipherPolicy, HeaderForm) {
    std::uint32_t mask = 0;
    // Filled with 9 so the test proves every one of the four slots gets overwritten.
    std::uint8_t prio[4] = {9, 9, 9, 9};
    policy({2, 1, 2, 1, 2}, {}).toHeader(mask, prio);
    // Supported {1,2} gives bits 1 and 2: 0x2 | 0x4 = 0x6.
    EXPECT_EQ(mask, 0x6u);
    EXPECT_EQ(std::vector<int>(prio, prio + 4),
              (std::vector<int>{2, 1, 2, 1}));  // a fifth id is not sent
    policy({}, {1, 33}).toHeader(mask, prio);
    EXPECT_EQ(mask, 0x2u);  // 33 mod 32 is 1
    EXPECT_EQ(std::vector<int>(prio, prio + 4), (std::vector<int>{0, 0, 0, 0}));

    // In the fromHeader table, zero priority bytes are skipped and priority ids join the supported
    // set. Bit 0 and ids such as 3, 7 and 31 are each reported once, with the id as the message:
    // priority bytes first, then mask bits in ascending order. Reported ids are then dropped.
    struct Case {
        const char* what;
        std::uint32_t mask;
        std::uint8_t prio[4];
        std::vector<int> priority;
        std::unordered_set<int> supported;
        std::vector<std::string> checks;
    } cases[] = {
        {"priority only", 0, {1, 0, 0, 0}, {1}, {1}, {}},
        {"nothing", 0, {0, 0, 0, 0}, {}, {}, {}},
        {"gap in priority", 0x4, {0, 2, 0, 1}, {2, 1}, {1, 2}, {}},
        {"bit 0", 0x5, {0, 0, 0, 0}, {}, {2}, {"0"}},
        {"unknown ids", 0x80000008, {7, 1, 0, 0}, {1}, {1}, {"7", "3", "31"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::AssertCapture checks;
        const CipherPolicy p = CipherPolicy::fromHeader(c.mask, c.prio);
        EXPECT_EQ(p.priority(), c.priority);
        EXPECT_EQ(p.supported(), c.supported);
        // Validity follows from a non-empty supported set after decoding.
        EXPECT_EQ(p.isValid(), !c.supported.empty());
        std::vector<std::string> messages;
        for (const auto& r : checks.reports()) messages.push_back(r.message);
        EXPECT_EQ(messages, c.checks);
    }
}

// Fixture with two RSA keys created once for the whole suite. s_key serves as the peer key under
// test and s_other supplies a fingerprint that does not match it.
class CipherConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_key = new RSAWrapper();
        // ASSERT inside SetUpTestSuite only stops this function; later tests would then see a key
        // without generated keys.
        ASSERT_TRUE(s_key->generateKeys(1024));
        s_other = new RSAWrapper();
        ASSERT_TRUE(s_other->generateKeys(1024));
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other;
        s_key = s_other = nullptr;
    }
    // Returns the public key as PEM text, built from the buffer's characters and size.
    static std::string pem(const RSAWrapper& key) {
        const GUniqueBuf b = key.publicKeyPem();
        return std::string(b.chars(), static_cast<std::size_t>(b.size()));
    }
    static RSAWrapper* s_key;
    static RSAWrapper* s_other;
};
RSAWrapper* CipherConfigTest::s_key = nullptr;
RSAWrapper* CipherConfigTest::s_other = nullptr;

// A config whose policy supports nothing refuses both setters, with one report each. The key stays
// empty and the fingerprint check keeps its Ignore default with no expected value.
TEST_F(CipherConfigTest, SettersAreRefusedWhileNothingIsSupported) {
    CipherChannel::Config config{CipherPolicy()};
    NS_CORE::AssertCapture checks;
    EXPECT_FALSE(config.setRsaKey(s_key->clone()));
    EXPECT_FALSE(
        config.setFingerprint(FingerprintCheck{"aa", true, FingerprintPolicy::Reject, nullptr}));
    EXPECT_EQ(checks.count(), 2u);
    EXPECT_TRUE(config.rsaKey().empty());
    EXPECT_EQ(config.fingerprintCheck().policy, FingerprintPolicy::Ignore);
    EXPECT_TRUE(config.fingerprintCheck().expected.empty());
}

// A copied Config holds a different pkey object, yet a signature made with the copy verifies under
// the original, so the key material is the same. Moving keeps the key as well.
TEST_F(CipherConfigTest, CopiesCarryTheirOwnKey) {
    CipherChannel::Config config{policy({1}, {})};
    ASSERT_TRUE(config.setRsaKey(s_key->clone()));
    ASSERT_TRUE(
        config.setFingerprint(FingerprintCheck{"ab:cd", true, FingerprintPolicy::Warn, nullptr}));
    CipherChannel::Config copy(config);
    ASSERT_FALSE(copy.rsaKey().empty());
    EXPECT_NE(copy.rsaKey().pkey(), config.rsaKey().pkey());
    EXPECT_EQ(copy.rsaKey().fingerprint(), s_key->fingerprint());
    const GUniqueBuf sig = copy.rsaKey().sign("data", 4);
    EXPECT_TRUE(
        config.rsaKey().verify("data", 4, sig.data(), static_cast<std::size_t>(sig.size())));
    EXPECT_EQ(copy.fingerprintCheck().expected, "ab:cd");
    EXPECT_EQ(copy.cipherPolicy().priority(), std::vector<int>{1});

    CipherChannel::Config moved(std::move(copy));
    EXPECT_EQ(moved.rsaKey().fingerprint(), s_key->fingerprint());
}

// checkRemotePublicKey parses the peer's PEM text, writes its fingerprint (or "" for no text) to
// the out string, and compares it to the expected value. Ignore accepts silently, Warn accepts
// with a WARN line, and Reject refuses with one. Ask defers to the verifier.
TEST_F(CipherConfigTest, PeerKeyCheck) {
    const std::string keyPem = pem(*s_key);
    const std::string fp = s_key->fingerprint();
    const std::string otherFp = s_other->fingerprint();
    std::vector<std::pair<std::string, std::string>> asked;
    // Records each question; it answers yes only for a peer fingerprint equal to "never", so the
    // Ask case is refused.
    auto verifier = [&asked](const std::string& peer, const std::string& expected) {
        asked.emplace_back(peer, expected);
        return peer == "never";
    };
    using P = FingerprintPolicy;
    struct Case {
        const char* what;
        std::string keyText;
        FingerprintCheck check;
        bool accepted;
        // The fingerprint appears to be colon-separated pairs, so its first five characters are
        // two pairs. They match only when prefixMatch is set.
        std::string warn;  // a WARN line containing this, or empty for none
    } cases[] = {
        {"exact match", keyPem, {fp, false, P::Reject, nullptr}, true, ""},
        {"prefix of two pairs", keyPem, {fp.substr(0, 5), true, P::Reject, nullptr}, true, ""},
        {"prefix without prefixMatch",
         keyPem,
         {fp.substr(0, 5), false, P::Reject, nullptr},
         false,
         "rejecting mismatched fingerprint (expected '" + fp.substr(0, 5) + "', got '" + fp + "')"},
        {"other key, reject",
         keyPem,
         {otherFp, false, P::Reject, nullptr},
         false,
         "rejecting mismatched"},
        {"other key, ignore", keyPem, {otherFp, false, P::Ignore, nullptr}, true, ""},
        {"other key, warn",
         keyPem,
         {otherFp, false, P::Warn, nullptr},
         true,
         "CRYPT::CipherChannel::checkRemotePublicKey - accepting mismatched fingerprint (expected "
         "'" +
             otherFp + "', got '" + fp + "')"},
        {"other key, ask", keyPem, {otherFp, false, P::Ask, verifier}, false, ""},
        {"no key, ignore", "", {otherFp, false, P::Ignore, nullptr}, true, ""},
        {"no key, reject",
         "",
         {otherFp, false, P::Reject, nullptr},
         false,
         "rejecting mismatched fingerprint (expected '" + otherFp + "', got '')"},
        {"empty expected never matches",
         keyPem,
         {"", true, P::Reject, nullptr},
         false,
         "rejecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::testing::LogRecorder logs;
        NS_CORE::AssertCapture checks;
        // Preset to a non-empty value so the test proves the out parameter is always overwritten.
        std::string peer = "stale";
        EXPECT_EQ(CipherChannel::checkRemotePublicKey(c.check, GBufView(c.keyText), peer),
                  c.accepted);
        EXPECT_EQ(peer, c.keyText.empty() ? "" : fp);
        EXPECT_EQ(logs.lines().size(), c.warn.empty() ? 0u : 1u);
        if (!c.warn.empty()) {
            EXPECT_EQ(logs.count(NS_CORE::LOG_WARN, c.warn), 1);
        }
        // No case may raise an assertion report; mismatches are logged, not asserted.
        EXPECT_EQ(checks.count(), 0u);
    }
    // Only the Ask case consults the verifier, with the peer fingerprint first and the expected
    // one second.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{fp, otherFp}}));

    // Ask without a verifier is refused and reported as a misuse.
    NS_CORE::AssertCapture checks;
    std::string peer;
    EXPECT_FALSE(CipherChannel::checkRemotePublicKey({otherFp, false, P::Ask, nullptr},
                                                     GBufView(keyPem), peer));
    EXPECT_EQ(checks.count(), 1u);  // Ask without a verifier
}

// A peer's unreadable key text is logged only in part: the log must not be flooded.
TEST_F(CipherConfigTest, UnreadableKeyTextIsLoggedCapped) {
    // A PEM start line, 60000 filler bytes, then a CRLF and a second line that would read as its
    // own log entry if newlines were copied through.
    std::string junk = "-----BEGIN RSA PUBLIC KEY-----\n";
    junk += std::string(60000, 'A');
    junk += "\r\nforged line\n";
    NS_CORE::testing::LogRecorder logs;
    NS_CORE::AssertCapture checks;
    std::string peer;
    EXPECT_FALSE(CipherChannel::checkRemotePublicKey(
        {"", false, FingerprintPolicy::Ignore, nullptr}, GBufView(junk), peer));
    // Parsing fails once, raising exactly one report even under the Ignore policy.
    EXPECT_EQ(checks.count(), 1u);
    const auto lines = logs.lines();
    int found = 0;
    for (const auto& line : lines) {
        // The newline after the start line shows up as '.', so the logged text is flattened onto
        // one line.
        if (line.text.find(
                "failed generating public key string from '-----BEGIN RSA PUBLIC KEY-----.AAA") ==
            std::string::npos)
            continue;
        ++found;
        EXPECT_LT(line.text.size(), 512u);
        // The cut is stated as the exact number of bytes left out: the text size minus
        // kMaxLoggedPeerBytes.
        EXPECT_NE(line.text.find(std::to_string(junk.size() - CipherChannel::kMaxLoggedPeerBytes) +
                                 " more bytes not shown"),
                  std::string::npos);
        EXPECT_EQ(line.text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace NS_CRYPT
