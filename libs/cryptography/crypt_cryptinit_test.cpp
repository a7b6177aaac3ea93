/*
 * Checks that concurrent first calls to cryptInit leave ciphers and digests usable on every
 * thread, and that error texts come off OpenSSL's queue oldest first until it is empty.
 */
#include "crypt_cryptinit.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>
#include <vector>

namespace NS_CRYPT {
namespace {

TEST(CryptInit, ConcurrentFirstCallsAllSeeAUsableLibrary) {
    std::vector<std::thread> threads;
    // One slot per thread; each slot is written only by its own thread and read after all the
    // joins.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &ok] {
            cryptInit();
            // Ciphers and digests are usable right after the call returns on any thread.
            ok[i] = EVP_get_digestbyname("MD5") != nullptr &&
                    EVP_get_cipherbyname("AES-128-GCM") != nullptr;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << i;
}

TEST(CryptInit, ErrorTextTakesTheOldestErrorOffTheQueue) {
    cryptInit();
    // Starts from an empty queue, so the first empty text shows that nothing stale is pending.
    ERR_clear_error();
    EXPECT_EQ(opensslErrorText(), "");
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    const std::string first = opensslErrorText();
    const std::string second = opensslErrorText();
    EXPECT_NE(first.find("bad decrypt"), std::string::npos) << first;
    EXPECT_NE(second.find("no start line"), std::string::npos) << second;
    EXPECT_EQ(opensslErrorText(), "");
}

}  // namespace
}  // namespace NS_CRYPT
