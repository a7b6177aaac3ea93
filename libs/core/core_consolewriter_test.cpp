#include "core_consolewriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core_time.h"
#include "core_teststamp.h"

namespace {

using NS_CORE::ConsoleWriter;

constexpr std::int64_t kWallSeconds = 1700000000;
NS_CORE::TimeValue fixedWall() { return NS_CORE::TimeValue{kWallSeconds, 0}; }

std::string stamp() { return NS_CORE::testing::localStamp(kWallSeconds); }

// A pipe of the smallest capacity (4 KiB) or a stream socket pair with small buffers: the
// writing end goes in place of the standard error, the reading end stays with the test.
struct Channel {
    int read = -1;
    int write = -1;
};

Channel smallPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    return {fds[0], fds[1]};
}

Channel smallSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    const int size = 4096;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return {fds[0], fds[1]};
}

// Everything the reading end holds now, without waiting.
std::string drain(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string lineNumbered(int i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(99, 'x');
    return text + "\n";
}

// The standard error pointed at a channel for the life of the object; the writer's count and
// its descriptor opened anew go with it.
class StderrOn {
public:
    explicit StderrOn(int fd) : d_saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
        ::dup2(fd, STDERR_FILENO);
        ConsoleWriter::standardError().takeUnwritten();
    }
    ~StderrOn() {
        ::dup2(d_saved, STDERR_FILENO);
        ::close(d_saved);
        ConsoleWriter::standardError().release();
        ConsoleWriter::standardError().takeUnwritten();
    }

private:
    int d_saved;
};

class ConsoleWriterTest : public ::testing::Test {
protected:
    void SetUp() override { d_previous_wall = NS_CORE::setWallClockSource(&fixedWall); }
    void TearDown() override { NS_CORE::setWallClockSource(d_previous_wall); }
    NS_CORE::WallClockSource d_previous_wall = nullptr;
};

struct Kind {
    const char* name;
    std::function<Channel()> make;
};
const Kind kKinds[] = {{"a pipe", smallPipe}, {"a stream socket", smallSocketPair}};

// Nobody reads: the writes return at once, what did not fit is counted in lines, nothing reaches
// the reader cut short; once the reader has read, the next line that gets through is preceded
// by the count.
TEST_F(ConsoleWriterTest, AFullChannelCostsLinesThatTheNextLineCounts) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Channel channel = kind.make();
        ASSERT_GE(channel.write, 0);
        std::string held;
        std::uint64_t refused = 0;
        {
            StderrOn redirect(channel.write);
            ConsoleWriter& writer = ConsoleWriter::standardError();
            for (int i = 0; i < 1000; ++i)
                if (!writer.write(lineNumbered(i))) ++refused;
            EXPECT_GT(refused, 0u);
            EXPECT_EQ(writer.unwritten(), refused);
            held = drain(channel.read);
            ASSERT_FALSE(held.empty());
            EXPECT_EQ(held.size() % 100, 0u) << "a line was cut short";
            EXPECT_EQ(held.size() / 100 + refused, 1000u);
            for (std::size_t at = 0; at < held.size(); at += 100)
                EXPECT_EQ(held.substr(at, 100), lineNumbered(static_cast<int>(at / 100)));

            EXPECT_TRUE(writer.write("after\n"));
            EXPECT_EQ(writer.unwritten(), 0u);
            EXPECT_EQ(drain(channel.read), stamp() + " " + std::to_string(refused) +
                                               " lines could not be written to standard error\n"
                                               "after\n");
            EXPECT_TRUE(writer.write("next\n"));
            EXPECT_EQ(drain(channel.read), "next\n");
        }
        ::close(channel.read);
        ::close(channel.write);
    }
}

// A caller that tells the count elsewhere takes it; one line is "1 line".
TEST_F(ConsoleWriterTest, TheCountCanBeTakenAndToldElsewhere) {
    const Channel channel = smallPipe();
    ASSERT_GE(channel.write, 0);
    {
        StderrOn redirect(channel.write);
        ConsoleWriter& writer = ConsoleWriter::standardError();
        const std::string big(4096, 'b');
        EXPECT_TRUE(writer.write(big.substr(0, 4095) + "\n"));
        EXPECT_FALSE(writer.write("one\n"));
        EXPECT_EQ(writer.unwrittenNote(1),
                  stamp() + " 1 line could not be written to standard error\n");
        EXPECT_EQ(writer.takeUnwritten(), 1u);
        drain(channel.read);
        EXPECT_TRUE(writer.write("two\n"));
        EXPECT_EQ(drain(channel.read), "two\n");
    }
    EXPECT_EQ(ConsoleWriter::standardOutput().unwrittenNote(3),
              stamp() + " 3 lines could not be written to standard output\n");
    ::close(channel.read);
    ::close(channel.write);
}

// A reader that went away costs the lines, never the process, also where SIGPIPE has its
// default action (a child of this test, so that the test program's own setting plays no part).
TEST_F(ConsoleWriterTest, AReaderThatWentAwayCostsLinesNotTheProcess) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_EXIT(
            {
                ::signal(SIGPIPE, SIG_DFL);
                const Channel channel = kind.make();
                ::close(channel.read);
                ::dup2(channel.write, STDERR_FILENO);
                ConsoleWriter& writer = ConsoleWriter::standardError();
                int refused = 0;
                for (int i = 0; i < 5; ++i)
                    if (!writer.write(lineNumbered(i))) ++refused;
                std::_Exit(refused == 5 && writer.unwritten() == 5 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Threads writing into a full pipe at once: every refused line is counted once.
TEST_F(ConsoleWriterTest, ThreadsWritingIntoAFullPipeCountEveryRefusedLine) {
    const Channel channel = smallPipe();
    ASSERT_GE(channel.write, 0);
    {
        StderrOn redirect(channel.write);
        std::atomic<std::uint64_t> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i)
                    if (!ConsoleWriter::standardError().write(lineNumbered(i))) ++refused;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(ConsoleWriter::standardError().unwritten(), refused.load());
        EXPECT_EQ(drain(channel.read).size() / 100 + refused.load(), 800u);
    }
    ::close(channel.read);
    ::close(channel.write);
}

}  // namespace
