/*
 * Checks the conversions of Utils against fixed numbers and a fixed time zone, the escaping of
 * outside values in log lines, and that log lines never wait when standard output is a pipe nobody
 * reads. The time test relies on TZ being set during static initialisation, before any test runs.
 * The line tests capture output through setLineSink and reset it to nullptr afterwards, so later
 * lines reach standard output again.
 */
#include "gantrel_utils.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "core_testconsolepipe.h"

namespace {

using NS_GANTREL::DoorStatus;
using NS_GANTREL::ReaderMode;
using NS_GANTREL::Utils;

// Local time two hours ahead of UTC, without daylight saving.
const bool s_zone_set = [] {
    ::setenv("TZ", "UTC-2", 1);
    ::tzset();
    // A static initializer sets TZ before the first test; in the POSIX form "UTC-2" the negative
    // offset means east of UTC.
    return true;
}();

TEST(GantrelUtils, readerModeKeepsOneToEight) {
    const std::pair<std::int16_t, int> cases[] = {{1, 1},        {2, 2},      {5, 5},    {8, 8},
                                                  {0, 255},      {9, 255},    {-1, 255}, {255, 255},
                                                  {-32768, 255}, {32767, 255}};
    // The cases reach both sides of the kept range (0 and 9) and the int16 extremes, where -32768
    // minus 1 must not wrap into the range.
    for (auto [host, expected] : cases)
        EXPECT_EQ(static_cast<int>(Utils::readerMode(host)), expected) << host;
}

TEST(GantrelUtils, doorStatusKeepsItsFourValues) {
    const std::pair<std::int16_t, int> cases[] = {{0, 0},    {1, 1},     {8, 8},     {128, 128},
                                                  {2, 255},  {127, 255}, {129, 255}, {-128, 255},
                                                  {-1, 255}, {256, 255}};
    // -128 and 256 show that a value is not judged by its low byte alone: their low bytes are 128
    // and 0, yet both give Other.
    for (auto [host, expected] : cases)
        EXPECT_EQ(static_cast<int>(Utils::doorStatus(host)), expected) << host;
}

TEST(GantrelUtils, numbersAsTextAndAsSixteenBits) {
    EXPECT_EQ(Utils::statusText(-5), "-5");
    EXPECT_EQ(Utils::statusText(0), "0");
    EXPECT_EQ(Utils::statusText(-32768), "-32768");
    const std::pair<std::int32_t, std::int16_t> cuts[] = {
        {70000, 4464}, {65535, -1}, {32768, -32768}, {-1, -1}, {12, 12}, {-70000, -4464}};
    // -70000 is the mirror of 70000: its low 16 bits read as signed give -4464.
    for (auto [number, expected] : cuts) EXPECT_EQ(Utils::lowBits16(number), expected) << number;
}

TEST(GantrelUtils, timeTexts) {
    ASSERT_TRUE(s_zone_set);
    const std::int64_t stamp = 1614834367089;  // 2021-03-04 05:06:07.089 UTC
    EXPECT_EQ(Utils::localTimeText(Keri::DateTime{stamp, Keri::DateTimeKind::Utc}),
              "2021-03-04 07:06:07.089");
    EXPECT_EQ(Utils::localTimeText(Keri::DateTime{stamp, Keri::DateTimeKind::Unspecified}),
              "2021-03-04 07:06:07.089");
    // A Local stamp is written without the two-hour shift.
    EXPECT_EQ(Utils::localTimeText(Keri::DateTime{stamp, Keri::DateTimeKind::Local}),
              "2021-03-04 05:06:07.089");
    // Before 1970 the fraction still counts forward within its second.
    EXPECT_EQ(Utils::localTimeText(Keri::DateTime{-1, Keri::DateTimeKind::Utc}),
              "1970-01-01 01:59:59.999");
    // 999 microseconds past .089 must still read .089: the conversion to milliseconds truncates
    // rather than rounds.
    auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(stamp) +
                                                     std::chrono::microseconds(999));
    EXPECT_EQ(Utils::localTimeText(now), "2021-03-04 07:06:07.089");
}

TEST(GantrelUtils, textConversions) {
    // The explicit length keeps the embedded NUL in the argument; the result stops before it.
    EXPECT_EQ(Utils::toSystemString(std::string("R1\0tail", 7)), "R1");
    EXPECT_EQ(Utils::toSystemString(""), "");
    EXPECT_EQ(Utils::toStdString(std::nullopt), "");
    EXPECT_EQ(Utils::toStdString(std::string("x")), "x");
}

TEST(GantrelUtils, valuesFromOutsideAreWrittenEscaped) {
    std::vector<std::string> lines;
    Utils::setLineSink([&](const std::string& line) { lines.push_back(line); });
    // Ten bytes: newline, carriage return, 0x01, 0x7f and the backslash are escaped, while the two
    // bytes at or above 0x80 pass through unchanged.
    Utils::writeLine("Unhandled command ", std::string("a\nb\r\x01\x7f\\c\xc3\xa9", 10));
    Utils::writeLine("plain\ttext");
    Utils::setLineSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Unhandled command a\\nb\\r\\x01\\x7f\\\\c\xc3\xa9");
    // The one-argument form does not escape, so the tab stays literal.
    EXPECT_EQ(lines[1], "plain\ttext");
}

// The trace lines are written on the bridge's loop and on the SDK's receive thread: with the
// standard output a pipe that nobody reads they return all the same, nothing reaches the reader
// cut short, and the next line that gets through tells how many did not.
TEST(GantrelUtils, linesToAStandardOutputThatNobodyReadsNeverWait) {
    constexpr int kLinesPerThread = 200;
    bool returned = false;
    std::string held, after;
    {
        // Checked only once the standard output is back: a failure's text would go into the pipe.
        NS_CORE::testing::ConsolePipe pipe(STDOUT_FILENO);
        if (pipe.ok()) {
            // Two threads write at once, as the bridge's loop and the SDK's receive thread do; the
            // result tells whether the writers finished while nothing read the pipe.
            returned = pipe.returnsUnread([] {
                std::thread receiver([] {
                    for (int i = 0; i < kLinesPerThread; ++i)
                        Utils::writeLine("Client::receiveRequest ", "DHS_Commands.Message");
                });
                for (int i = 0; i < kLinesPerThread; ++i) Utils::writeLine("Client::getDevices");
                receiver.join();
            });
            // held is what the pipe took while unread; draining it makes room for the next write.
            held = pipe.drain();
            // This line gets through, and the count of lines refused before it is written ahead of
            // it.
            Utils::writeLine("Client::~Client");
            after = pipe.drain();
        }
    }
    ASSERT_TRUE(returned) << "the lines waited for a reader";
    ASSERT_FALSE(held.empty());
    // Ending on a newline shows that no line reached the pipe in part.
    EXPECT_EQ(held.back(), '\n') << "a line was cut short";
    const auto received = static_cast<int>(std::count(held.begin(), held.end(), '\n'));
    const std::regex line("^(Client::getDevices|Client::receiveRequest DHS_Commands\\.Message)$");
    // Splits held on newlines; every complete line must be exactly one of the two texts written,
    // not a mixture from both threads.
    for (std::size_t at = 0, end; (end = held.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_TRUE(std::regex_match(held.substr(at, end - at), line)) << held.substr(at, end - at);
    // If 120 of the 400 lines reached the pipe, refused is 280, and that number must appear in the
    // report line; more than one must have been refused, or the pipe never filled.
    const int refused = 2 * kLinesPerThread - received;
    ASSERT_GT(refused, 1);
    // The report has a date and time prefix, then the count, and the line that got through follows
    // it.
    EXPECT_TRUE(std::regex_match(
        after, std::regex("[-0-9]{10} [:0-9]{8} " + std::to_string(refused) +
                          " lines could not be written to standard output\nClient::~Client\n")))
        << after;
}

}  // namespace
