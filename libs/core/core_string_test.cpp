#include "core_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using NS_CORE::String;

TEST(String, Base64DecodesIntoABufferOfExactlyTheDecodedLength) {
    GUniqueBuf out;
    ASSERT_TRUE(String::toDataFromBase64("aGVsbG8gd29ybGQ=", out));
    EXPECT_EQ(std::string(out.chars(), static_cast<std::size_t>(out.size())), "hello world");
    EXPECT_EQ(out.headroom(), 0);
    EXPECT_EQ(out.tailroom(), 0);

    ASSERT_TRUE(String::toDataFromBase64("", out));
    EXPECT_EQ(out.size(), 0);
    EXPECT_EQ(out.data(), nullptr);
}

TEST(String, Base64FailureLeavesTheOutputAlone) {
    GUniqueBuf out("keep", 4);
    EXPECT_FALSE(String::toDataFromBase64("a*b=", out));
    EXPECT_EQ(std::string(out.chars(), 4), "keep");
}

TEST(String, HexDumpLayout) {
    std::string bytes;
    for (int i = 0; i < 17; ++i) bytes += static_cast<char>(i == 16 ? 'A' : 0x30 + i);
    bytes[1] = '\n';
    const std::string dump = String::hexDump(bytes.data(), 17);
    const std::string expected =
        "30 0a 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f |0.23456789:;<=>?|\n"
        "41                                               |A               |";
    EXPECT_EQ(dump, expected);

    EXPECT_EQ(String::hexDump(nullptr, 10), "");
    EXPECT_EQ(String::hexDump(bytes.data(), 0), "");
    // Bytes from 0x80 up are written as they are.
    EXPECT_EQ(String::hexDump("\xff", 1).substr(49), "|\xff               |");
}

TEST(String, HexDumpStopsAfter1024Bytes) {
    const std::string bytes(2000, 'z');
    const std::string dump = String::hexDump(bytes.data(), 2000);
    std::size_t lines = 1;
    for (char c : dump) lines += c == '\n';
    EXPECT_EQ(lines, 64u);
    EXPECT_NE(dump.back(), '\n');
}

TEST(String, Utf8Validation) {
    const struct {
        const char* bytes;
        bool valid;
        std::size_t cut;  // where truncateToValidUtf8 cuts
    } cases[] = {
        {"plain", true, 5},
        {"\xC3\xA9", true, 2},
        {"\xC3", false, 0},
        {"\x80", false, 0},
        {"a\xE2\x82\xAC"
         "b",
         true, 5},
        {"ab\xE2\x82", false, 2},  // three-byte sequence cut by the end
        {"\xF0\x9F\x98\x80", true, 4},
        {"x\xF8\x80\x80\x80", false, 1},  // 11111xxx is no lead byte
        {"\xC3"
         "a",
         false, 0},                 // missing continuation byte
        {"\xC0\x80", true, 2},      // overlong forms are not tested
        {"\xED\xA0\x80", true, 3},  // nor surrogates
    };
    for (const auto& c : cases) {
        const std::string text = c.bytes;
        EXPECT_EQ(String::isValidUtf8(text.data(), static_cast<std::int64_t>(text.size())), c.valid)
            << text;
        std::string cut = text;
        EXPECT_EQ(String::truncateToValidUtf8(cut), !c.valid) << text;
        EXPECT_EQ(cut, text.substr(0, c.cut)) << text;
    }
}

TEST(String, FromUtf8GivesUtf16) {
    std::u16string out;
    ASSERT_TRUE(String::fromUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", out));
    EXPECT_EQ(out, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    ASSERT_TRUE(String::fromUtf8("", out));
    EXPECT_TRUE(out.empty());
}

TEST(String, FromUtf8FailureIsReportedOnStandardOutput) {
    std::u16string out = u"keep";
    ::testing::internal::CaptureStdout();
    // An invalid byte, and a text that ends inside a sequence (no tail is dropped silently).
    EXPECT_FALSE(
        String::fromUtf8("a\xFF"
                         "b",
                         out));
    EXPECT_FALSE(String::fromUtf8("ab\xC3", out));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed,
              "fromUtf8 conversion failed wstring_convert::from_bytes\n"
              "fromUtf8 conversion failed wstring_convert::from_bytes\n");
    EXPECT_EQ(out, u"keep");
}

TEST(String, FromUtf8OnSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<char> ok(4, 0);  // not vector<bool>: its bits share words between threads
    for (std::size_t i = 0; i < ok.size(); ++i) {
        threads.emplace_back([&ok, i] {
            std::u16string out;
            bool all = true;
            for (int k = 0; k < 200; ++k)
                all = all && String::fromUtf8("\xC3\xA9t\xC3\xA9", out) && out == u"\u00E9t\u00E9";
            ok[i] = all;
        });
    }
    for (auto& t : threads) t.join();
    for (char b : ok) EXPECT_TRUE(b);
}

}  // namespace
