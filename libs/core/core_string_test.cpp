/*
 * Tests NS_CORE::String with GoogleTest: Base64 decoding into a GUniqueBuf, the hex dump layout
 * and its 1024-byte cap, the plain and strict UTF-8 checks side by side, and UTF-8 to UTF-16
 * conversion, including its failure line on standard output and its use from several threads. Most
 * tests loop over a table whose rows carry the input bytes and every expected result, so one row
 * checks several functions against the same bytes. Tests of failure first fill the output with a
 * sentinel value and then check that it is still there.
 */
#include "core_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
#include "core_testcapture.h"

namespace {

using NS_CORE::String;

// "aGVsbG8gd29ybGQ=" decodes to the 11 bytes of "hello world"; zero headroom and tailroom show
// that the buffer holds those bytes and nothing more.
TEST(String, Base64DecodesIntoABufferOfExactlyTheDecodedLength) {
    GUniqueBuf out;
    ASSERT_TRUE(String::toDataFromBase64("aGVsbG8gd29ybGQ=", out));
    EXPECT_EQ(std::string(out.chars(), static_cast<std::size_t>(out.size())), "hello world");
    EXPECT_EQ(out.headroom(), 0);
    EXPECT_EQ(out.tailroom(), 0);

    // The same buffer, which still holds "hello world", is reused: empty text decodes, and the
    // buffer is left with no bytes and no storage.
    ASSERT_TRUE(String::toDataFromBase64("", out));
    EXPECT_EQ(out.size(), 0);
    EXPECT_EQ(out.data(), nullptr);
}

TEST(String, Base64FailureLeavesTheOutputAlone) {
    // The buffer is filled with "keep" so that a failed decode can be seen to leave it alone; '*'
    // is no Base64 character.
    GUniqueBuf out("keep", 4);
    EXPECT_FALSE(String::toDataFromBase64("a*b=", out));
    EXPECT_EQ(std::string(out.chars(), 4), "keep");
}

TEST(String, HexDumpLayout) {
    std::string bytes;
    // Bytes 0x30 to 0x3F and then 'A' give 17 bytes, so the dump needs a second line; putting '\n'
    // at index 1 shows a control byte written as '.'.
    for (int i = 0; i < 17; ++i) bytes += static_cast<char>(i == 16 ? 'A' : 0x30 + i);
    bytes[1] = '\n';
    const std::string dump = String::hexDump(bytes.data(), 17);
    const std::string expected =
        "30 0a 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f |0.23456789:;<=>?|\n"
        "41                                               |A               |";
    // The second line pads both the hex column and the character column with blanks, so its '|'
    // marks line up with those of a full line.
    EXPECT_EQ(dump, expected);

    // Both a null pointer and a zero length give an empty dump.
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
    // 2000 bytes are cut to 1024, and 1024 / 16 gives 64 lines; with no final newline, the count
    // of '\n' plus one equals the count of lines.
    EXPECT_EQ(lines, 64u);
    EXPECT_NE(dump.back(), '\n');
}

// Each row gives the bytes, what isValidUtf8 says, and the length that truncateToValidUtf8 leaves.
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
        {"abcdefgh"
         "abcdefg\xC3",
         false, 15},  // past a run of ASCII taken eight bytes at a time
        {"abcdefgh\xC3\xA9"
         "abcdefgh",
         true, 18},
    };
    for (const auto& c : cases) {
        // The bytes go through a C string, so no row can hold a NUL byte.
        const std::string text = c.bytes;
        EXPECT_EQ(String::isValidUtf8(text.data(), static_cast<std::int64_t>(text.size())), c.valid)
            << text;
        std::string cut = text;
        // truncateToValidUtf8 returns true exactly for the invalid rows, because in each of them
        // the cut falls before the end of the text.
        EXPECT_EQ(String::truncateToValidUtf8(cut), !c.valid) << text;
        EXPECT_EQ(cut, text.substr(0, c.cut)) << text;
    }
}

// The strict test refuses what has no character behind it, where the plain one stops only at
// what is cut or out of shape; it says where the first such sequence starts.
TEST(String, StrictUtf8RefusesOverlongFormsSurrogatesAndValuesAboveTheLast) {
    // Each row is checked against three functions at once; std::string is used here so that rows
    // are built by concatenation, as in the "past a run of ASCII" row.
    const struct {
        const char* name;
        std::string bytes;
        std::int64_t strict;  // strictUtf8Prefix
        bool plain;           // isValidUtf8
    } cases[] = {
        {"ASCII", "plain text", 10, true},
        {"2, 3 and 4 bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10, true},
        {"the smallest and largest of each length",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 18, true},
        {"beside the surrogates", "\xED\x9F\xBF\xEE\x80\x80", 6, true},
        {"overlong NUL", "ab\xC0\x80", 2, true},
        {"overlong 2-byte", "\xC1\xBF", 0, true},
        {"overlong 3-byte", "x\xE0\x9F\xBF", 1, true},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF", 0, true},
        {"high surrogate", "abc\xED\xA0\x80", 3, true},
        {"low surrogate", "\xED\xBF\xBF", 0, true},
        {"above 0x10FFFF", "\xF4\x90\x80\x80", 0, true},
        {"F7 lead", "\xF7\xBF\xBF\xBF", 0, true},
        {"past a run of ASCII", std::string(16, 'a') + "\xED\xA0\x80", 16, true},
        {"cut by the end", "ab\xE2\x82", 2, false},
        {"a stray continuation byte first", "\x80\xC0\x80", 0, false},
        {"empty", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = static_cast<std::int64_t>(c.bytes.size());
        EXPECT_EQ(String::strictUtf8Prefix(c.bytes.data(), size), c.strict);
        // The text is strict exactly when the strict prefix covers all of it: for "ab\xC0\x80" the
        // prefix is 2 of 4 bytes, so the text is not strict, yet the plain check passes it.
        EXPECT_EQ(String::isStrictUtf8(c.bytes.data(), size), c.strict == size);
        EXPECT_EQ(String::isValidUtf8(c.bytes.data(), size), c.plain);
    }
}

// Each case holds the expected UTF-16 units; F0 9F 98 80 is U+1F600, and 0x1F600 - 0x10000 =
// 0xF600 splits into 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
TEST(String, FromUtf8GivesUtf16) {
    const struct {
        const char* in;
        std::u16string out;
    } cases[] = {
        {"", u""},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}},
        {"\xC2\x80\xDF\xBF", {0x0080, 0x07FF}},          // smallest and largest 2-byte
        {"\xE0\xA0\x80\xEF\xBF\xBF", {0x0800, 0xFFFF}},  // 3-byte
        {"\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}},  // beside the surrogates
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}},  // 4-byte
    };
    for (const auto& c : cases) {
        // out starts as "before", so a passing case shows that the result replaces the old
        // contents rather than being appended to them.
        std::u16string out = u"before";
        ASSERT_TRUE(String::fromUtf8(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// at is the offset where the rejected sequence starts, not the offset of the byte that made it
// fail: for "ab\xC3" the line names byte 2.
TEST(String, FromUtf8FailureIsReportedOnStandardOutput) {
    const struct {
        std::string in;
        int at;  // the byte named in the line
    } cases[] = {
        {"a\xFF"
         "b",
         1},
        {"ab\xC3", 2},            // ends inside a sequence: no tail is dropped silently
        {"x\xC0\x80", 1},         // overlong NUL
        {"\xE0\x9F\xBF", 0},      // overlong 3-byte
        {"\xF0\x8F\xBF\xBF", 0},  // overlong 4-byte
        {"ab\xED\xA0\x80", 2},    // a surrogate code point
        {"\xF4\x90\x80\x80", 0},  // above 0x10FFFF
        {"\xF7\xBF\xBF\xBF", 0},
    };
    for (const auto& c : cases) {
        std::u16string out = u"keep";
        // The capture is made anew for each case, so each comparison sees only the line written by
        // that one conversion.
        NS_CORE::testing::OutputCapture capture(STDOUT_FILENO);
        EXPECT_FALSE(String::fromUtf8(c.in, out));
        EXPECT_EQ(capture.text(),
                  "fromUtf8 conversion failed invalid UTF-8 at byte " + std::to_string(c.at) + "\n")
            << c.in;
        EXPECT_EQ(out, u"keep");
    }
}

// Four threads each convert the same text 200 times into their own out; any wrong result clears
// that thread's flag.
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
    // Each thread is joined before its flag is read, so every write to ok has finished.
    for (auto& t : threads) t.join();
    for (char b : ok) EXPECT_TRUE(b);
}

}  // namespace
