/*
 * Checks NS_CORE::format with tables of cases, each pairing a call with its whole expected output
 * and the number of check reports it must raise while an AssertCapture exists. The tables cover
 * integer layout, characters, bools and doubles, texts and pointers, precision cuts, percent signs
 * and argument counts. Separate tests check the exact wording of the reports, the level of the
 * narrow %S cut and the bound on huge widths.
 */
#include "core_varargs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core_assert.h"

namespace {

using NS_CORE::format;

struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
    std::size_t reports;  // check reports the call must raise
};

// Each case gets its own capture, so the count compared holds only the reports of that one call.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        NS_CORE::AssertCapture capture;
        EXPECT_EQ(c.run(), c.expected) << c.name;
        EXPECT_EQ(capture.count(), c.reports) << c.name;
    }
}

TEST(FormatTest, IntegerLayout) {
    // %d reads a uint32 in its own 4 bytes, so all ones prints -1 there and 4294967295 under %u.
    const std::uint32_t allOnes = 4294967295u;
    // "[%k]" raises two reports: the integer overload rejects k, and k then has no neutral value
    // either, so nothing is written between the brackets.
    runCases({
        {"%5d", [] { return format("%5d", -42); }, "  -42", 0},
        {"%-5d", [] { return format("%-5d|", -42); }, "-42  |", 0},
        {"%05d", [] { return format("%05d", -42); }, "-0042", 0},
        {"%+d", [] { return format("%+d", 5); }, "+5", 0},
        {"% d", [] { return format("% d", 5); }, " 5", 0},
        {"space wins over plus", [] { return format("% +d", 5); }, " 5", 0},
        {"%+d negative", [] { return format("%+d", -5); }, "-5", 0},
        {"%x %X %o", [] { return format("%x %X %o", 255, 255, 255); }, "ff FF 377", 0},
        {"%d of unsigned max", [&] { return format("%d", allOnes); }, "-1", 0},
        {"%u of unsigned max", [&] { return format("%u", allOnes); }, "4294967295", 0},
        {"%u of -1 int8", [] { return format("%u", std::int8_t{-1}); }, "255", 0},
        {"%x of -1 int16", [] { return format("%x", std::int16_t{-1}); }, "ffff", 0},
        {"%d of int64 min", [] { return format("%d", std::numeric_limits<std::int64_t>::min()); },
         "-9223372036854775808", 0},
        {"%llu of uint64 max",
         [] { return format("%llu", std::numeric_limits<std::uint64_t>::max()); },
         "18446744073709551615", 0},
        {"%.3d", [] { return format("%.3d", 7); }, "007", 0},
        {"%8.3d ignores the width", [] { return format("%8.3d", 7); }, "007", 0},
        {"zero", [] { return format("%d %x %o", 0, 0, 0); }, "0 0 0", 0},
        {"%#x has no effect", [] { return format("%#x", 255); }, "ff", 0},
        {"length modifiers skipped",
         [] {
             // Every modifier is skipped; each value prints in the width of its own C++ type.
             return format("%hhd %hd %ld %lld %zu %jd %td", 1, 2, 3L, 4LL, std::size_t{5}, 6, 7);
         },
         "1 2 3 4 5 6 7", 0},
        {"%c of an integer", [] { return format("%c", 0x141); }, "A", 0},
        {"%s of an integer", [] { return format("[%s]", 12); }, "[]", 1},
        {"unknown letter", [] { return format("[%k]", 12); }, "[]", 2},
    });
}

TEST(FormatTest, CharBoolAndDouble) {
    // %.30f of 1.0 makes 32 characters and keeps its first 23; %d of 2.5 raises one report and
    // writes the neutral 0.
    runCases({
        {"%c", [] { return format("%c", 'A'); }, "A", 0},
        {"%3c", [] { return format("%3c|%-3c|", 'A', 'B'); }, "  A|B  |", 0},
        {"zero char writes nothing", [] { return format("[%c]", '\0'); }, "[]", 0},
        {"%d of a char", [] { return format("%d %x", 'A', 'A'); }, "65 41", 0},
        {"%s of a char", [] { return format("[%s]", 'A'); }, "[]", 1},
        {"%b %y %d", [] { return format("%b %y %d", true, true, true); }, "true yes 1", 0},
        {"false", [] { return format("%b %y %d", false, false, false); }, "false no 0", 0},
        {"%-6b", [] { return format("%-6b|%4y", true, false); }, "true  |  no", 0},
        {"%s of a bool", [] { return format("[%s]", true); }, "[]", 1},
        {"%f", [] { return format("%f", 1.5); }, "1.500000", 0},
        {"%.2f", [] { return format("%.2f", 1.5); }, "1.50", 0},
        {"%8.2f", [] { return format("%8.2f|%-6.1f|", 1.5, 2.25); }, "    1.50|2.2   |", 0},
        {"%08.2f pads with blanks", [] { return format("%08.2f", 1.5); }, "    1.50", 0},
        {"%e %g %E", [] { return format("%e %g %E", 1.5, 0.25, 1.5); },
         "1.500000e+00 0.25 1.500000E+00", 0},
        {"long text cut to 23", [] { return format("%.30f", 1.0); }, "1.000000000000000000000", 0},
        {"%d of a double", [] { return format("%d", 2.5); }, "0", 1},
        {"float promoted", [] { return format("%.1f", 0.5f); }, "0.5", 0},
    });
}

TEST(FormatTest, TextsAndPointers) {
    const char* nullText = nullptr;
    const void* nullPointer = nullptr;
    int object = 0;
    const void* pointer = &object;
    char hex[32];
    // Built the way formatPointer writes a non-null address: "0x" then lowercase hex with no
    // leading zeros.
    std::snprintf(hex, sizeof hex, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    const std::string expectedPointer = hex;
    // The default std::string_view has a null data pointer and prints "(null)"; %3S is too narrow
    // for the dots, so it raises one check and cuts to "pqr".
    runCases({
        {"%p null", [&] { return format("%p", nullPointer); }, "(nil)", 0},
        {"%p", [&] { return format("%p", pointer); }, expectedPointer, 0},
        {"%p of a text", [&] { return format("%p", nullText); }, "(nil)", 0},
        {"%s of a pointer", [&] { return format("[%s]", pointer); }, "[]", 1},
        {"%s null text", [&] { return format("%s", nullText); }, "(null)", 0},
        {"%s nullptr", [] { return format("%s", nullptr); }, "(null)", 0},
        {"%s literal", [] { return format("<%s>", "abc"); }, "<abc>", 0},
        {"%s string", [] { return format("<%s>", std::string("abc")); }, "<abc>", 0},
        {"%s view", [] { return format("<%s>", std::string_view("abcdef").substr(1, 3)); }, "<bcd>",
         0},
        {"%s empty view", [] { return format("<%s>", std::string_view()); }, "<(null)>", 0},
        {"%.3s", [] { return format("%.3s", "pqrstu"); }, "pqr", 0},
        {"%.9s longer than the text", [] { return format("%.9s", "pqr"); }, "pqr", 0},
        {"%6s", [] { return format("%6s|%-6s|", "ab", "cd"); }, "    ab|cd    |", 0},
        {"%06s never fills with zeros", [] { return format("%06s", "ab"); }, "    ab", 0},
        {"%8S cuts with dots", [] { return format("%8S", "pqrstuvwxy"); }, "pqrst...", 0},
        {"%8S fits", [] { return format("[%8S]", "pqr"); }, "[pqr]", 0},
        {"%3S", [] { return format("%3S", "pqrstu"); }, "pqr", 1},
        {"%d of a text", [] { return format("%d", "abc"); }, "0", 1},
        {"%c of a string", [] { return format("%c", std::string("abc")); }, "?", 1},
    });
}

// Every conversion that places a text (bool words, texts, the null pointer's "(nil)", also as
// a neutral value) is cut by a precision above 0, then padded to the width.
TEST(FormatTest, PrecisionCutsEveryTextPlacedConversion) {
    const char* nullText = nullptr;
    const void* nullPointer = nullptr;
    // %.2p of the integer 5 is rejected by the integer overload, then the neutral "(nil)" is cut
    // to "(n".
    runCases({
        {"%.2b of false", [] { return format("%.2b", false); }, "fa", 0},
        {"%.2y of true", [] { return format("%.2y", true); }, "ye", 0},
        {"%.1y of false", [] { return format("%.1y", false); }, "n", 0},
        {"%.9b longer than the word", [] { return format("%.9b", true); }, "true", 0},
        {"%.0b cuts nothing", [] { return format("%.0b", true); }, "true", 0},
        {"%5.2b", [] { return format("%5.2b|%-5.3b|", true, false); }, "   tr|fal  |", 0},
        {"%.2s of a null text", [&] { return format("%.2s", nullText); }, "(n", 0},
        {"%.3S", [] { return format("%.3S", "pqrstu"); }, "pqr", 0},
        {"%.3p of a null pointer", [&] { return format("%.3p", nullPointer); }, "(ni", 0},
        {"%6.3p of a null pointer", [&] { return format("%6.3p", nullPointer); }, "   (ni", 0},
        {"%.2p neutral value", [] { return format("%.2p", 5); }, "(n", 1},
    });
}

TEST(FormatTest, PercentSignsAndArgumentCount) {
    // In "%d and %d!" with one argument, finishFormat fills the second %d with 0 and the count
    // check then fires: two reports. "%%d" holds no conversion, so its argument only raises the
    // count report. "x%-5" ends inside a conversion whose letter is '\0': one report for the
    // mismatch, one for the missing neutral value.
    runCases({
        {"%% alone", [] { return format("100%% sure"); }, "100% sure", 0},
        {"%% with an argument", [] { return format("%d%%", 5); }, "5%", 0},
        {"trailing %", [] { return format("%d 5%", 1); }, "1 5%", 0},
        {"no arguments, no conversions", [] { return format("plain"); }, "plain", 0},
        {"too few arguments", [] { return format("%d and %d!", 1); }, "1 and 0!", 2},
        {"too many arguments", [] { return format("a=%d.", 1, 2); }, "a=1.", 1},
        {"%%d counts nothing", [] { return format("%%d", 1); }, "%d", 1},
        {"format ends inside a conversion", [] { return format("x%-5", 1); }, "x", 2},
    });
}

TEST(FormatTest, ReportsNameTheTypeAndTheCounts) {
    // Four calls make five reports; the third call raises the missing-argument report before the
    // count mismatch, because finishFormat runs before the count check.
    NS_CORE::AssertCapture capture;
    format("%d", "abc");
    format("%s", 12);
    format("%d and %d", 1);
    format("%d", 1, 2);
    const auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 5u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.kind, "CHECKF");
        EXPECT_EQ(r.file, "core_varargs");
        EXPECT_EQ(r.level, 0);
    }
    // The number after "core_varargs:" is the type code passed to reportBadConversion: 261 for a
    // text, 332 for an integer, 540 for a conversion with no argument.
    EXPECT_EQ(reports[0].message, "core_varargs:261: ch=d format='%d'");
    EXPECT_EQ(reports[1].message, "core_varargs:332: ch=s format='%s'");
    EXPECT_EQ(reports[2].message, "core_varargs:540: ch=d format='%d and %d'");
    EXPECT_EQ(reports[3].message,
              "format='%d and %d' args_in_format_string=2 args_in_parameter_pack=1");
    EXPECT_EQ(reports[4].message, "format='%d' args_in_format_string=1 args_in_parameter_pack=2");
}

TEST(FormatTest, NarrowSCutIsALevelOneCheck) {
    NS_CORE::AssertCapture capture;
    // %2S has no room for "...", so the text is cut hard to two characters and one level-1 check
    // of kind "false" with an empty message is raised.
    EXPECT_EQ(format("%2S", "pqrstu"), "pq");
    ASSERT_EQ(capture.count(), 1u);
    const auto report = capture.reports()[0];
    EXPECT_EQ(report.kind, "false");
    EXPECT_EQ(report.level, 1);
    EXPECT_EQ(report.message, "");

    // With the level at 0 the same call adds no captured report, so the count stays 1; the level
    // is then set back to 1.
    NS_CORE::Assert::setLevel(0);
    EXPECT_EQ(format("%2S", "pqrstu"), "pq");
    NS_CORE::Assert::setLevel(1);
    EXPECT_EQ(capture.count(), 1u);
}

TEST(FormatTest, HugeWidthIsBounded) {
    // readNumber saturates the width at 65536, so the output is 65535 blanks followed by "1",
    // under the 70000 bound.
    const std::string text = format("%99999999999d", 1);
    EXPECT_LE(text.size(), 70000u);
    EXPECT_EQ(text.back(), '1');
}

}  // namespace
