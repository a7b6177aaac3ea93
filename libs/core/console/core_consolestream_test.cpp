#include "core_consolestream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core_testconsolepipe.h"
#include "core_teststamp.h"

namespace {

using NS_CORE::ConsoleStream;

std::int64_t firstClock() { return 1700000000; }
std::int64_t secondClock() { return 1800000000; }

// Two writers on one descriptor (the program's and a shared library's): each counts the lines
// that it could not write and tells its own count, stamped by its own clock.
TEST(ConsoleStream, WritersOnOneDescriptorCountApart) {
    NS_CORE::testing::ConsolePipe pipe(STDERR_FILENO);
    ASSERT_TRUE(pipe.ok());
    ConsoleStream first(STDERR_FILENO, "standard error", &firstClock);
    ConsoleStream second(STDERR_FILENO, "standard error", &secondClock);
    const std::string line(99, 'x');
    int refusedFirst = 0, refusedSecond = 0;
    ASSERT_TRUE(pipe.returnsUnread([&] {
        for (int i = 0; i < 100; ++i) {
            if (!first.write(line + "\n")) ++refusedFirst;
            if (i % 2 == 0 && !second.write(line + "\n")) ++refusedSecond;
        }
    }));
    EXPECT_EQ(first.unwritten(), static_cast<std::uint64_t>(refusedFirst));
    EXPECT_EQ(second.unwritten(), static_cast<std::uint64_t>(refusedSecond));
    ASSERT_GT(refusedFirst, 0);
    ASSERT_GT(refusedSecond, 0);
    EXPECT_EQ(pipe.drain().size(), (150u - refusedFirst - refusedSecond) * 100u);

    EXPECT_TRUE(second.write("second\n"));
    EXPECT_TRUE(first.write("first\n"));
    EXPECT_EQ(pipe.drain(),
              NS_CORE::testing::localStamp(secondClock()) + " " + std::to_string(refusedSecond) +
                  " lines could not be written to standard error\nsecond\n" +
                  NS_CORE::testing::localStamp(firstClock()) + " " + std::to_string(refusedFirst) +
                  " lines could not be written to standard error\nfirst\n");
    EXPECT_EQ(first.unwritten() + second.unwritten(), 0u);
}

}  // namespace
