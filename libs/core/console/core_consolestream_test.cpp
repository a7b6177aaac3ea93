#include "core_consolestream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core_testconsolepipe.h"
#include "core_teststamp.h"
#include "core_testterminal.h"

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

// No descriptor can be opened anew for the life of the object, as on a system without /proc
// (the account that may not open its terminal anew takes the same path).
class NoReopen {
public:
    NoReopen() { ConsoleStream::setReopenFolderForTest("/nonexistent/proc/self/fd/"); }
    ~NoReopen() { ConsoleStream::setReopenFolderForTest(nullptr); }
};

// A text of 40 lines of 100 bytes, numbered, as a log writes a batch of its lines at once: close
// to what a pipe takes whole, more than the room a terminal that says it has room may have.
std::string numbered(const char* who, int i) {
    std::string text;
    for (int line = 0; line < 40; ++line) {
        std::string one = std::string(who) + " " + std::to_string(i) + "." + std::to_string(line);
        one.resize(99, 'x');
        text += one + "\n";
    }
    return text;
}

// Runs writes and answers whether they returned while the terminal's reader stalled; writes
// that wait for the reader would never return: after a generous limit the terminal is read
// until they do, so that a hang becomes a failure rather than a test that never ends.
bool returnsWhileStalled(NS_CORE::testing::TestTerminal& terminal,
                         const std::function<void()>& writes) {
    std::future<void> done = std::async(std::launch::async, writes);
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        terminal.readUntil("\n", std::chrono::milliseconds(100));
    return false;
}

// What the reader of one descriptor is to get from the writers on it: each text a writer got
// through, after the count of its lines refused before it.
class Reader {
public:
    struct Writer {
        ConsoleStream& stream;
        std::int64_t seconds;  // its clock
        const char* name;
        std::uint64_t refused = 0;  // lines since its last text that got through
        std::uint64_t everRefused = 0;
    };
    void write(Writer& writer, const std::string& text) {
        if (!writer.stream.write(text)) {
            const auto lines =
                static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
            writer.refused += lines;
            writer.everRefused += lines;
            return;
        }
        if (writer.refused > 0)
            d_expected += NS_CORE::testing::localStamp(writer.seconds) + " " +
                          std::to_string(writer.refused) + " lines could not be written to " +
                          writer.name + "\n";
        d_expected += text;
        d_last = text;
        writer.refused = 0;
    }
    const std::string& expected() const { return d_expected; }
    const std::string& last() const { return d_last; }

private:
    std::string d_expected;
    std::string d_last;
};

// A terminal that cannot be opened anew and whose reader stalls (a pager left open, a terminal
// stopped with Ctrl-S): no write waits for it; what does not fit is counted. Once the reader
// reads again, everything taken arrives whole and in order, each count before the next line
// that got through.
TEST(ConsoleStreamFallback, AStalledTerminalNeverHoldsTheWriter) {
    NoReopen noReopen;
    NS_CORE::testing::TestTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    ConsoleStream stream(terminal.slave(), "standard output", &firstClock);
    Reader reader;
    Reader::Writer out{stream, firstClock(), "standard output"};
    ASSERT_TRUE(returnsWhileStalled(terminal, [&] {
        for (int i = 0; i < 200; ++i) reader.write(out, numbered("line", i));
    }));
    ASSERT_GT(out.everRefused, 0u) << "the terminal never filled";
    EXPECT_EQ(stream.unwritten(), out.refused);
    // Once the reader reads again: what was taken, then what comes next.
    std::string got = terminal.readUntil(reader.last());
    reader.write(out, "after\n");
    EXPECT_EQ(out.refused, 0u);
    EXPECT_EQ(stream.unwritten(), 0u);
    got += terminal.readUntil("after\n");
    EXPECT_EQ(got, reader.expected());
}

// The standard output and error on one terminal or pipe (`2>&1`) that cannot be opened anew,
// nobody reading: neither writer waits, each counts what it could not write, and what got
// through arrives whole in the order it was written, whichever writer wrote it.
TEST(ConsoleStreamFallback, WritersOnOneTerminalOrPipeKeepTheirOrderAndNeverWait) {
    NoReopen noReopen;
    for (const bool onTerminal : {true, false}) {
        SCOPED_TRACE(onTerminal ? "a terminal" : "a pipe");
        NS_CORE::testing::TestTerminal terminal;
        ASSERT_TRUE(terminal.ok());
        int pipeEnds[2] = {-1, -1};
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
        const int target = onTerminal ? terminal.slave() : pipeEnds[1];
        const int source = onTerminal ? terminal.master() : pipeEnds[0];
        const int second = ::fcntl(target, F_DUPFD_CLOEXEC, 0);
        ConsoleStream outStream(target, "standard output", &firstClock);
        ConsoleStream errStream(second, "standard error", &secondClock);
        Reader reader;
        Reader::Writer out{outStream, firstClock(), "standard output"};
        Reader::Writer err{errStream, secondClock(), "standard error"};
        const auto writes = [&] {
            for (int i = 0; i < 200; ++i) {
                reader.write(out, numbered("out", i));
                reader.write(err, numbered("err", i));
            }
        };
        if (onTerminal) {
            ASSERT_TRUE(returnsWhileStalled(terminal, writes));
        } else {
            std::future<void> done = std::async(std::launch::async, writes);
            ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        ASSERT_GT(out.everRefused, 0u);
        ASSERT_GT(err.everRefused, 0u);
        EXPECT_EQ(outStream.unwritten(), out.refused);
        EXPECT_EQ(errStream.unwritten(), err.refused);
        std::string got = NS_CORE::testing::readUntil(source, reader.last());
        reader.write(out, "out after\n");
        reader.write(err, "err after\n");
        EXPECT_EQ(out.refused + err.refused, 0u);
        got += NS_CORE::testing::readUntil(source, "err after\n");
        EXPECT_EQ(got, reader.expected());
        ::close(second);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
}

// The process ends without waiting for the thread that waits on a stalled terminal.
[[noreturn]] void fillAStalledTerminalThenExit() {
    ::alarm(60);  // a process that cannot end fails here, not at the test's time limit
    NoReopen noReopen;
    NS_CORE::testing::TestTerminal terminal;
    ConsoleStream out(terminal.slave(), "standard output");
    for (int i = 0; i < 200; ++i) out.write(numbered("line", i));
    std::exit(0);
}

TEST(ConsoleStreamFallbackDeathTest, AStalledTerminalDoesNotHoldTheEndOfTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fillAStalledTerminalThenExit(), ::testing::ExitedWithCode(0), "");
}

// A reader that went away: the lines the writing thread could not write are counted for the
// writer that wrote them, and the process lives on where SIGPIPE has its default action.
[[noreturn]] void writeToAPipeWithoutReader() {
    ::alarm(60);
    ::signal(SIGPIPE, SIG_DFL);
    NoReopen noReopen;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(2);
    ::close(ends[0]);
    ConsoleStream out(ends[1], "standard output");
    for (int i = 0; i < 5; ++i) out.write(numbered("line", i));
    // 5 texts of 40 lines.
    while (out.unwritten() < 200) ::usleep(1000);
    std::_Exit(out.unwritten() == 200 && out.takeUnwritten() == 200 && out.unwritten() == 0 ? 0
                                                                                            : 1);
}

TEST(ConsoleStreamFallbackDeathTest, AReaderThatWentAwayCostsLinesNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(writeToAPipeWithoutReader(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
