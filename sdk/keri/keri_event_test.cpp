#include "keri_event.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "core_testconsolepipe.h"

namespace {

// The report lines are written on the connection's receive and writer threads: with the
// standard error a pipe that nobody reads they return all the same, nothing reaches the reader
// cut short, and the next line that gets through tells how many did not.
TEST(KeriReports, linesToAStandardErrorThatNobodyReadsNeverWait) {
    constexpr int kLinesPerThread = 200;
    NS_CORE::testing::ConsolePipe pipe(STDERR_FILENO);
    ASSERT_TRUE(pipe.ok());
    ASSERT_TRUE(pipe.returnsUnread([] {
        std::thread writer([] {
            for (int i = 0; i < kLinesPerThread; ++i)
                Keri::reportLine("Keri: write failed: Broken pipe");
        });
        for (int i = 0; i < kLinesPerThread; ++i)
            Keri::reportHandlerException("ReceiveRequest", "bad\nthing");
        writer.join();
    })) << "the lines waited for a reader";
    const std::string held = pipe.drain();
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back(), '\n') << "a line was cut short";
    const auto received = static_cast<int>(std::count(held.begin(), held.end(), '\n'));
    const std::regex line(
        "^(Keri: write failed: Broken pipe|"
        "Keri: exception in handler of ReceiveRequest: bad\\\\x0athing)$");
    for (std::size_t at = 0, end; (end = held.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_TRUE(std::regex_match(held.substr(at, end - at), line)) << held.substr(at, end - at);
    const int refused = 2 * kLinesPerThread - received;
    ASSERT_GT(refused, 1);

    Keri::reportLine("Keri: read failed: Connection reset by peer");
    const std::string after = pipe.drain();
    EXPECT_TRUE(
        std::regex_match(after, std::regex("[-0-9]{10} [:0-9]{8} " + std::to_string(refused) +
                                           " lines could not be written to standard error\n"
                                           "Keri: read failed: Connection reset by peer\n")))
        << after;
}

}  // namespace
