/*
 * Tests Tokens splitting, token lookup, getInt and the error state, plus secondsText, mostly with
 * table-driven cases that set separators, quote character and empty-token handling before each
 * split. tokensOf copies every token so whole results can be compared at once.
 */
#include "core_tokens.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core_wrapper.h"

namespace NS_CORE {
namespace {

std::vector<std::string> tokensOf(const Tokens& t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.count(); ++i) out.push_back(t.token(static_cast<unsigned>(i)));
    return out;
}

using V = std::vector<std::string>;

TEST(TokensTest, SplitRules) {
    // Empty tokens follow skipEmpty, but an empty quoted pair is stored anyway; a closing quote
    // followed by a character stays in the token and reopens the quoted part, while one followed
    // by a separator or the end is dropped.
    const struct {
        const char* name;
        std::string text;
        const char* separators;
        char quote;
        bool skipEmpty;
        V expected;
    } cases[] = {
        {"quoted words", R"(a "b c" d)", " ", '"', true, {"a", "b c", "d"}},
        {"adjacent blanks skipped", "a  b", " ", '"', true, {"a", "b"}},
        {"adjacent blanks kept", "a  b", " ", '"', false, {"a", "", "b"}},
        {"empty quotes", R"("")", " ", '"', true, {""}},
        {"empty quotes between words", R"(a "" b)", " ", '"', true, {"a", "", "b"}},
        {"unclosed quote runs to the end", R"(a "b c)", " ", '"', true, {"a", "b c"}},
        {"quote inside a word", R"(ab"cd ef")", " ", '"', true, {R"(ab"cd)", R"(ef")"}},
        {"quoted part then characters", R"("a"b)", " ", '"', true, {R"(a"b)"}},
        // A character right after the closing quote reopens the quoted part: the blank is kept.
        {"quoted part then characters and a blank",
         R"("a"b c" d)",
         " ",
         '"',
         true,
         {R"(a"b c)", "d"}},
        {"closed quote then separator", R"("a b" c)", " ", '"', true, {"a b", "c"}},
        {"separators at both ends skipped", " a b ", " ", '"', true, {"a", "b"}},
        {"separators at both ends kept", " a b ", " ", '"', false, {"", "a", "b", ""}},
        {"empty text skipped", "", " ", '"', true, {}},
        {"empty text kept", "", " ", '"', false, {""}},
        {"comma pair skipped", "a,,b", ",", '\0', true, {"a", "b"}},
        {"comma pair kept", "a,,b", ",", '\0', false, {"a", "", "b"}},
        {"trailing separator", "a,b,", ",", '\0', true, {"a", "b"}},
        {"several separators", "x\ty\r\nz ", " \n\r\t", '\0', true, {"x", "y", "z"}},
        {"no quote character", R"("a b")", " ", '\0', true, {R"("a)", R"(b")"}},
        {"NUL bytes are ordinary",
         std::string("a\0b c", 5),
         " ",
         '"',
         true,
         {std::string("a\0b", 3), "c"}},
        {"date", "2024-01-15", "-", '\0', true, {"2024", "01", "15"}},
    };
    for (const auto& c : cases) {
        Tokens t(c.separators);
        t.setQuote(c.quote);
        t.setSkipEmpty(c.skipEmpty);
        // The length is passed explicitly, so embedded NUL bytes are split like any other byte.
        t.split(c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(tokensOf(t), c.expected) << c.name;
    }
}

TEST(TokensTest, SplitReplacesTokensAndNullTextChangesNothing) {
    Tokens t(" ", "a b c", 5);
    ASSERT_EQ(t.count(), 3);
    t.getInt(7);
    ASSERT_EQ(t.error(), Tokens::IndexOutOfRange);
    // A null text returns before the tokens and the error are cleared, so both survive; the next
    // real split resets the error to NoError.
    t.split(nullptr, 10);
    EXPECT_EQ(tokensOf(t), (V{"a", "b", "c"}));
    EXPECT_EQ(t.error(), Tokens::IndexOutOfRange);
    t.split("d", 1);
    EXPECT_EQ(tokensOf(t), (V{"d"}));
    EXPECT_EQ(t.error(), Tokens::NoError);
}

TEST(TokensTest, LengthLimitsTheText) {
    // Only the first four bytes, "ab c", are scanned.
    Tokens t(" ", "ab cd ef", 4);
    EXPECT_EQ(tokensOf(t), (V{"ab", "c"}));
}

TEST(TokensTest, TokenOutOfRangeIsTheSharedEmptyText) {
    Tokens t(" ", "a b", 3);
    // Compared by address: an out-of-range index gives the one shared empty string.
    EXPECT_EQ(&t.token(2), &Wrapper::emptyText());
    EXPECT_EQ(t.getInt(2), 0);
    EXPECT_EQ(t.error(), Tokens::IndexOutOfRange);
}

TEST(TokensTest, GetInt) {
    // 12x stops at the first non-digit without error, a bare sign has no digits, and -2147483648
    // is accepted because the negative limit is one more than INT_MAX.
    const struct {
        const char* token;
        int value;
        int error;
    } cases[] = {
        {"12x", 12, Tokens::NoError},
        {"x12", 0, Tokens::ConversionFailed},
        {"-42", -42, Tokens::NoError},
        {"+7", 7, Tokens::NoError},
        {"-", 0, Tokens::ConversionFailed},
        {"007", 7, Tokens::NoError},
        {"2147483647", INT_MAX, Tokens::NoError},
        {"-2147483648", INT_MIN, Tokens::NoError},
        // Beyond int: saturated and flagged, never undefined.
        {"2147483648", INT_MAX, Tokens::ConversionFailed},
        {"-2147483649", INT_MIN, Tokens::ConversionFailed},
        {"99999999999999999999999", INT_MAX, Tokens::ConversionFailed},
    };
    for (const auto& c : cases) {
        Tokens t(",");
        // Each case is read as token 1 after a fixed first token, so the index is always in range
        // and only conversion errors show.
        const std::string text = std::string("1,") + c.token;
        t.split(text.data(), static_cast<int>(text.size()));
        ASSERT_EQ(t.count(), 2) << c.token;
        EXPECT_EQ(t.getInt(1), c.value) << c.token;
        EXPECT_EQ(t.error(), c.error) << c.token;
    }
}

TEST(TokensTest, LeadingBlanksAreSkippedAsScanfDoes) {
    // Seven bytes cover the whole text; the blanks and the tab before each number are skipped.
    Tokens t(",", "  -5,\t9", 7);
    EXPECT_EQ(t.getInt(0), -5);
    EXPECT_EQ(t.getInt(1), 9);
    EXPECT_EQ(t.error(), Tokens::NoError);
}

TEST(TokensTest, FirstErrorStaysUntilTheNextSplit) {
    // The token x fails conversion first; the later out-of-range index and the successful read
    // leave ConversionFailed in place.
    Tokens t(" ", "x 1", 3);
    EXPECT_EQ(t.getInt(0), 0);
    EXPECT_EQ(t.getInt(5), 0);
    EXPECT_EQ(t.error(), Tokens::ConversionFailed);
    EXPECT_EQ(t.getInt(1), 1);
    EXPECT_EQ(t.error(), Tokens::ConversionFailed);
}

TEST(SecondsTextTest, Examples) {
    // INT64_MIN milliseconds has its magnitude taken in unsigned math; INT64_MAX with 2 decimals
    // truncates .807 to .80; 1234 with 0 decimals shows the single zero fraction.
    const struct {
        std::int64_t ms;
        int decimals;
        const char* text;
    } cases[] = {
        {1234, 3, "1.234"},
        {-1234, 2, "-1.23"},
        {5, 3, "0.005"},
        {-5, 3, "-0.005"},
        {1234, 0, "1.0"},
        {1234, -1, "1.234"},
        {1299, 1, "1.2"},
        {1234, 5, "1.23400"},
        {0, 3, "0.000"},
        {INT64_MIN, 3, "-9223372036854775.808"},
        {INT64_MAX, 2, "9223372036854775.80"},
        {1234, 40, "1.234000000000000000"},  // capped at 18 decimals
    };
    for (const auto& c : cases)
        EXPECT_EQ(secondsText(c.ms, c.decimals), c.text) << c.ms << " " << c.decimals;
}

}  // namespace
}  // namespace NS_CORE
