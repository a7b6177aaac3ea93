/*
 * Exercises Bio through OpenSSL's own BIO calls. A write BIO gathers BIO_puts output, and contents
 * returns a copy with no head or tail room. A second open of either kind fails, is reported, and
 * keeps the first BIO. Empty input and use before opening are reported without making the object
 * unusable. A read BIO keeps its bytes after the caller drops its shared buffer.
 * NS_CORE::AssertCapture counts the CHECKF reports each test expects.
 */
#include "crypt_bio.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <string>

#include "core_assert.h"
#include "core_sharedbuf.h"

namespace NS_CRYPT {
namespace {

// Reads in 64-byte chunks until BIO_read gives back no bytes, and appends exactly the count each
// call returned.
std::string readAll(BIO* bio) {
    std::string out;
    char chunk[64];
    int n;
    while ((n = BIO_read(bio, chunk, sizeof(chunk))) > 0)
        out.append(chunk, static_cast<std::size_t>(n));
    return out;
}

TEST(Bio, WriteBioCollectsWhatIsWritten) {
    NS_CORE::AssertCapture checks;
    Bio bio;
    ASSERT_TRUE(bio.openWrite());
    EXPECT_EQ(bio.contents().size(), 0);  // nothing written yet: empty, no report
    EXPECT_EQ(checks.count(), 0u);
    BIO_puts(bio.bio(), "hello ");
    BIO_puts(bio.bio(), "world");
    GUniqueBuf out = bio.contents();
    EXPECT_EQ(std::string(out.chars(), out.size()), "hello world");
    EXPECT_EQ(out.headroom(), 0);
    EXPECT_EQ(out.tailroom(), 0);
    // contents copies: the BIO still holds the bytes.
    EXPECT_EQ(bio.contents().size(), 11);
}

TEST(Bio, SecondOpenOfEitherKindIsRefusedAndKeepsTheFirst) {
    NS_CORE::AssertCapture checks;
    Bio writer;
    ASSERT_TRUE(writer.openWrite());
    BIO* first = writer.bio();
    BIO_puts(first, "kept");
    EXPECT_FALSE(writer.openWrite());
    EXPECT_FALSE(writer.openRead(GConstBuf("x", 1)));
    EXPECT_EQ(writer.bio(), first);
    GUniqueBuf out = writer.contents();
    EXPECT_EQ(std::string(out.chars(), out.size()), "kept");

    Bio reader;
    ASSERT_TRUE(reader.openRead(GConstBuf("abc", 3)));
    EXPECT_FALSE(reader.openWrite());
    EXPECT_FALSE(reader.openRead(GConstBuf("xyz", 3)));
    EXPECT_EQ(readAll(reader.bio()), "abc");
    // Four reports are expected: the writer's two refused opens and the reader's two.
    EXPECT_EQ(checks.count(), 4u);
}

TEST(Bio, RefusesEmptyInputAndUnopenedUse) {
    NS_CORE::AssertCapture checks;
    Bio bio;
    EXPECT_FALSE(bio.openRead(GConstBuf()));
    EXPECT_FALSE(bio.isOpen());
    EXPECT_EQ(bio.contents().size(), 0);
    // One report comes from the empty input and one from contents on a Bio that was never opened.
    EXPECT_EQ(checks.count(), 2u);
    EXPECT_TRUE(bio.openRead(GConstBuf("a", 1)));  // a failed open leaves it openable
}

TEST(Bio, ReadBytesStayValidAfterTheCallerDropsItsSharedBuffer) {
    const std::string text = "-----BEGIN SOMETHING-----";
    Bio bio;
    {
        auto shared =
            std::make_unique<GSharedBuf>(text.data(), static_cast<std::int32_t>(text.size()));
        GConstBuf view(*shared);  // shares the block with the caller's buffer
        ASSERT_TRUE(bio.openRead(std::move(view)));
        // From here on, only the moved GConstBuf keeps the block alive, so the read below shows
        // that openRead holds on to it.
        shared.reset();  // the caller lets go of its reference
    }
    EXPECT_EQ(readAll(bio.bio()), text);
}

}  // namespace
}  // namespace NS_CRYPT
