/*
 * Checks MessageDigest against known MD5 values and its order of calls. The one-shot digest of
 * each case must match, and so must a piecewise run. A second init is refused while the first
 * context keeps working, and a finished object refuses finalise, update and init. update or
 * finalise before init fails without creating a context. AssertCapture counts the failed checks
 * that each misuse raises.
 */
#include "crypt_messagedigest.h"

#include <gtest/gtest.h>

#include <string>

#include "core_assert.h"
#include "crypt_testsupport.h"

namespace NS_CRYPT {
namespace {

using test::toHex;

struct Md5Case {
    std::string input;
    std::string hex;
};

// RFC 1321 test suite.
const Md5Case kMd5Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MessageDigest, OneShotGivesTheKnownMd5Values) {
    for (const Md5Case& c : kMd5Cases) {
        GUniqueBuf md = MessageDigest::digest(c.input.data(), c.input.size());
        ASSERT_EQ(md.size(), 16) << c.input;
        EXPECT_EQ(toHex(md.data(), md.size()), c.hex) << c.input;
    }
}

TEST(MessageDigest, PiecewiseUpdatesEqualTheOneShot) {
    const std::string& text = kMd5Cases[5].input;
    MessageDigest md;
    ASSERT_TRUE(md.init());
    // The 80-byte text goes in 7-byte steps: eleven full pieces, then a last piece of 3 bytes
    // taken by min (80 = 11 * 7 + 3).
    for (std::size_t i = 0; i < text.size(); i += 7)
        ASSERT_TRUE(md.update(text.data() + i, std::min<std::size_t>(7, text.size() - i)));
    GUniqueBuf out = md.finalise();
    EXPECT_EQ(toHex(out.data(), out.size()), kMd5Cases[5].hex);
    EXPECT_FALSE(md.isInitialised());
}

TEST(MessageDigest, SecondInitIsRefusedAndTheFirstContextStaysUsable) {
    NS_CORE::AssertCapture checks;
    MessageDigest md;
    ASSERT_TRUE(md.init());
    ASSERT_TRUE(md.update("a", 1));
    // The refusal finds d_ctx already set and leaves the context alone, so "a" followed by "bc"
    // still gives the digest of "abc".
    EXPECT_FALSE(md.init());
    EXPECT_EQ(checks.count(), 1u);
    ASSERT_TRUE(md.update("bc", 2));
    GUniqueBuf out = md.finalise();
    EXPECT_EQ(toHex(out.data(), out.size()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MessageDigest, OneObjectComputesOneDigest) {
    NS_CORE::AssertCapture checks;
    MessageDigest md;
    ASSERT_TRUE(md.init());
    ASSERT_EQ(md.finalise().size(), 16);
    // The context outlives finalise, and that is why the init below fails.
    EXPECT_TRUE(md.hasContext());
    EXPECT_EQ(md.finalise().size(), 0);
    EXPECT_FALSE(md.update("a", 1));
    EXPECT_FALSE(md.init());
    // There are three checks: the second finalise and the update fail on the cleared flag, and
    // init fails on the kept context.
    EXPECT_EQ(checks.count(), 3u);
}

TEST(MessageDigest, UpdateOrFinaliseBeforeInitFailsWithoutCreatingAContext) {
    NS_CORE::AssertCapture checks;
    MessageDigest md;
    EXPECT_FALSE(md.update("abc", 3));
    EXPECT_EQ(md.finalise().size(), 0);
    EXPECT_FALSE(md.hasContext());
    // Two checks come from the null d_ctx in update and in finalise; since nothing was created,
    // init still succeeds.
    EXPECT_EQ(checks.count(), 2u);
    EXPECT_TRUE(md.init());
}

}  // namespace
}  // namespace NS_CRYPT
