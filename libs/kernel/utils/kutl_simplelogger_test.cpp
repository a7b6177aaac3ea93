#include "kutl_simplelogger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_consolewriter.h"
#include "core_log.h"
#include "core_sitelimit.h"
#include "core_testlog.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"
#include "core_testcapture.h"
#include "core_teststamp.h"

namespace {

using NS_KUTL::SimpleLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

constexpr std::int64_t kWallSeconds = 1700000000;
NS_CORE::TimeValue fixedWall() { return NS_CORE::TimeValue{kWallSeconds, 0}; }

std::string stamp() { return NS_CORE::testing::localStamp(kWallSeconds); }

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

NS_CORE::LogTypeEntry entryNamed(const char* name) {
    NS_CORE::LogTypeEntry entry{};
    std::strncpy(entry.name, name, sizeof(entry.name));
    return entry;
}

// A kernel thread's timer queue on a hand-driven clock, a fixed wall clock and a fresh folder.
class SimpleLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/kutl_simplelogger_test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        d_dir = templ;
        d_previous_wall = NS_CORE::setWallClockSource(&fixedWall);
    }
    void TearDown() override {
        NS_CORE::ConsoleWriter::standardError().takeUnwritten();
        NS_CORE::setWallClockSource(d_previous_wall);
        std::filesystem::remove_all(d_dir);
    }
    std::string file(const std::string& name = "wrapper.txt") const { return d_dir + "/" + name; }
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            d_clock.advanceMs(1000);
            d_queue.processTimers();
        }
    }
    static void line(SimpleLogger& logger, const std::string& text, std::uint32_t thread = 0) {
        static const NS_CORE::LogTypeEntry info = entryNamed("INFO");
        logger.log(NS_CORE::LOG_INFO, thread, &info, 4, text.data(),
                   static_cast<std::int32_t>(text.size()));
    }
    // The lines of "L<from>".."L<to>" as the file holds them.
    static std::string expected(int from, int to) {
        std::string out;
        for (int i = from; i <= to; ++i)
            out += stamp() + " [INFO] {0} L" + std::to_string(i) + "\n";
        return out;
    }

    std::string d_dir;
    NS_CORE::WallClockSource d_previous_wall = nullptr;
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::AssertCapture d_checks;
    NS_CORE::testing::LogRecorder d_log;  // nothing the logger does may reach the hub
    NS_KERN::TimerPriorityQueue d_queue;
};

TEST_F(SimpleLoggerTest, SixLinesAtOnceAreWrittenWhenTheSixthArrives) {
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    EXPECT_EQ(logger.path(), file());
    for (int i = 1; i <= 5; ++i) line(logger, "L" + std::to_string(i));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(logger.queuedLines(), 5);
    line(logger, "L6");
    EXPECT_EQ(readAll(file()), expected(1, 6));
    EXPECT_EQ(logger.queuedLines(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(d_log.lines(), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(SimpleLoggerTest, LoneLineIsWrittenAtTheFifthTick) {
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    line(logger, "L1");
    EXPECT_TRUE(logger.timerArmed());
    tick(4);
    EXPECT_FALSE(std::filesystem::exists(file()));
    tick();
    EXPECT_EQ(readAll(file()), expected(1, 1));
    tick(10);  // an empty queue writes nothing
    EXPECT_EQ(readAll(file()), expected(1, 1));
    EXPECT_EQ(d_queue.countTimers(&logger), 1);
    EXPECT_EQ(d_checks.count(), 0u);
}

// Lines that a per-site limit held back are summed up by the flush tick once the window has
// ended, though the site never fires again.
TEST_F(SimpleLoggerTest, TheFlushTickSumsUpLinesHeldBackByASiteThatWentQuiet) {
    NS_CORE::SiteLimit::resetAll();
    NS_CORE::SiteLimit site(2, 60, NS_CORE::LOG_WARN, "Wrapper::handleLinkUp");
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    line(logger, "L1");  // arms the flush timer
    for (int i = 0; i < 12; ++i) site.admit();
    tick(59);
    EXPECT_THAT(d_log.texts(), IsEmpty());
    tick();
    EXPECT_THAT(d_log.texts(),
                ElementsAre("Wrapper::handleLinkUp (lines held back) [10 times in 60 seconds]"));
    tick(120);
    EXPECT_EQ(d_log.texts().size(), 1u);
}

TEST_F(SimpleLoggerTest, LineEveryTwoSecondsIsWrittenEverySixthLine) {
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    for (int i = 1; i <= 11; ++i) {
        line(logger, "L" + std::to_string(i));
        tick(2);
        if (i < 6) {
            EXPECT_FALSE(std::filesystem::exists(file())) << i;
        }
        if (i >= 6) {
            EXPECT_EQ(readAll(file()), expected(1, 6)) << i;
        }
    }
    tick(3);  // five quiet ticks after the eleventh line
    EXPECT_EQ(readAll(file()), expected(1, 11));
}

TEST_F(SimpleLoggerTest, LineWithoutEntryCarriesOnlyTimeAndText) {
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    logger.log(7, 3, nullptr, 0, "bare text, not terminated", 9);
    const NS_CORE::LogTypeEntry full = entryNamed("FIFTEEN_CHARS__");  // no terminating zero
    logger.log(7, 12, &full, 0, "x", 1);
    logger.flush();
    EXPECT_EQ(readAll(file()), stamp() + " bare text\n" + stamp() + " [FIFTEEN_CHARS__] {12} x\n");
}

// Whatever way a batch reaches the file, the file is whole lines: it never starts with an empty
// line, and its last line ends with a line break, also between batches and after a rotation.
TEST_F(SimpleLoggerTest, TheFileIsWholeLinesAfterEveryWayOfWriting) {
    struct Row {
        const char* name;
        int lines;
        std::int32_t maxSize;
        std::function<void(SimpleLogger&)> write;
        const char* file;
    };
    const Row rows[] = {
        {"one line, flushed", 1, 5000000, [](SimpleLogger& l) { l.flush(); }, "wrapper.txt"},
        {"one line, at the fifth tick", 1, 5000000, [this](SimpleLogger&) { tick(5); },
         "wrapper.txt"},
        {"a full batch and a second one", 9, 5000000, [](SimpleLogger& l) { l.flush(); },
         "wrapper.txt"},
        {"a batch that rotated the file", 6, 10, [](SimpleLogger&) {}, "wrapper.txt.old"},
        {"within a time limit", 2, 5000000,
         [](SimpleLogger& l) { l.flushWithin(std::chrono::milliseconds(10)); }, "wrapper.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(file());
        std::filesystem::remove(file("wrapper.txt.old"));
        SimpleLogger logger(d_dir, "wrapper.txt", row.maxSize);
        for (int i = 1; i <= row.lines; ++i) line(logger, "L" + std::to_string(i));
        row.write(logger);
        const std::string text = readAll(file(row.file));
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.front(), '\n') << text;
        EXPECT_EQ(text.back(), '\n') << text;
        EXPECT_EQ(text, expected(1, row.lines));
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(SimpleLoggerTest, DestructorWritesWhatIsQueuedAndRemovesItsTimer) {
    {
        SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
        line(logger, "L1");
        line(logger, "L2");
        EXPECT_EQ(d_queue.heapSize(), 1u);
    }
    EXPECT_EQ(readAll(file()), expected(1, 2));
    tick(6);
    EXPECT_EQ(d_queue.countTimers(nullptr), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(SimpleLoggerTest, LinesFromAThreadWithoutKernelDoNotArmTheTimer) {
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    std::thread other([&] { line(logger, "L1"); });
    other.join();
    EXPECT_FALSE(logger.timerArmed());
    line(logger, "L2");
    EXPECT_TRUE(logger.timerArmed());
}

// The bridge logs its first lines before its kernel exists and may log nothing on the kernel
// thread afterwards: the timer started with the loop still writes them at the fifth tick.
TEST_F(SimpleLoggerTest, TimerStartedWithTheLoopWritesLinesLoggedBeforeIt) {
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    bool startedElsewhere = true;
    std::thread other([&] {
        line(logger, "L1");
        line(logger, "L2");
        startedElsewhere = logger.startFlushTimer();  // a thread without a timer manager
    });
    other.join();
    EXPECT_FALSE(startedElsewhere);
    EXPECT_FALSE(logger.timerArmed());
    EXPECT_TRUE(logger.startFlushTimer());
    EXPECT_TRUE(logger.startFlushTimer());  // once armed, it stays the one timer
    EXPECT_EQ(d_queue.countTimers(&logger), 1);
    tick(4);
    EXPECT_FALSE(std::filesystem::exists(file()));
    tick();
    EXPECT_EQ(readAll(file()), expected(1, 2));
}

TEST_F(SimpleLoggerTest, FlushWithinWritesWhatIsQueued) {
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    line(logger, "L1");
    EXPECT_TRUE(logger.flushWithin(std::chrono::milliseconds(10)));
    EXPECT_EQ(readAll(file()), expected(1, 1));
    EXPECT_EQ(logger.queuedLines(), 0);
}

TEST_F(SimpleLoggerTest, KeepOneRotatesToOldAboveTheSizeLimit) {
    {
        std::ofstream(file(), std::ios::binary) << std::string(5000000 - 100, 'p');
        std::ofstream(file("wrapper.txt.old"), std::ios::binary) << "previous old";
    }
    SimpleLogger logger(d_dir, "wrapper.txt", 5000000);
    for (int i = 1; i <= 6; ++i) line(logger, "L" + std::to_string(i));
    // The batch went into the file first, then the file was renamed.
    EXPECT_FALSE(std::filesystem::exists(file()));
    const std::string old = readAll(file("wrapper.txt.old"));
    EXPECT_EQ(old.size(), 5000000 - 100 + expected(1, 6).size());
    EXPECT_TRUE(old.ends_with(expected(1, 6)));
    for (int i = 7; i <= 12; ++i) line(logger, "L" + std::to_string(i));
    EXPECT_EQ(readAll(file()), expected(7, 12));
    EXPECT_THAT(d_log.lines(), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(SimpleLoggerTest, KeepThreeShiftsNumberedFiles) {
    const std::map<std::string, std::string> before = {
        {"w.0", "zero"}, {"w.1", "one"}, {"w.3", "three"}, {"w.4", "four"}};
    for (const auto& [name, text] : before) std::ofstream(file(name)) << text;
    SimpleLogger logger(d_dir, "w", 10, 3);
    for (int i = 1; i <= 6; ++i) line(logger, "L" + std::to_string(i));
    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(d_dir))
        after[e.path().filename().string()] = readAll(e.path().string());
    const std::map<std::string, std::string> want = {
        {"w.0", expected(1, 6)}, {"w.1", "zero"}, {"w.2", "one"}};
    EXPECT_EQ(after, want);
    EXPECT_EQ(d_checks.count(), 0u);
}

// Whatever is logged after start-up, a file begun by a rotation opens with how the program runs.
TEST_F(SimpleLoggerTest, AFileBegunByARotationStartsWithTheStartUpLines) {
    SimpleLogger logger(d_dir, "wrapper.txt", 300);
    logger.keepStartupLines(true);
    line(logger, "L1");
    line(logger, "L2");
    logger.keepStartupLines(false);
    for (int i = 3; i <= 6; ++i) line(logger, "L" + std::to_string(i));
    // The first batch (L1..L6, below the limit) is written; six more rotate the file.
    for (int i = 7; i <= 12; ++i) line(logger, "L" + std::to_string(i));
    EXPECT_EQ(readAll(file("wrapper.txt.old")), expected(1, 12));
    const std::string marker =
        stamp() + " start-up lines of this run, repeated after the log was rotated:\n";
    EXPECT_EQ(readAll(file()), marker + expected(1, 2));
    // And again at the next rotation, after the lines written since.
    for (int i = 13; i <= 18; ++i) line(logger, "L" + std::to_string(i));
    EXPECT_EQ(readAll(file("wrapper.txt.old")), marker + expected(1, 2) + expected(13, 18));
    EXPECT_EQ(readAll(file()), marker + expected(1, 2));
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(SimpleLoggerTest, StartUpLinesAreKeptUpToTheirBound) {
    SimpleLogger logger(d_dir, "wrapper.txt", 100);
    logger.keepStartupLines(true);
    const std::string big(SimpleLogger::kMaxStartupBytes, 'x');
    line(logger, "L1");
    line(logger, big);  // beyond the bound: not kept
    line(logger, "L3");
    logger.keepStartupLines(false);
    for (int i = 4; i <= 6; ++i) line(logger, "L" + std::to_string(i));
    const std::string marker =
        stamp() + " start-up lines of this run, repeated after the log was rotated:\n";
    EXPECT_EQ(readAll(file()), marker + expected(1, 1) + expected(3, 3));
}

// No line is lost for want of its file. While the file cannot be opened (its folder missing, a
// folder or a link in its place) every line goes to standard error with its level, a line says
// so once, nothing is counted lost and no check is reported; a link's target stays as it was.
// Once the file can be opened the lines go there again.
TEST_F(SimpleLoggerTest, WhileTheFileCannotBeOpenedItsLinesGoToStandardError) {
    const std::string logs = d_dir + "/logs";
    const std::string outside = d_dir + "/root-only.txt";
    struct Row {
        const char* name;
        std::function<void()> plant;
        const char* why;
    } rows[] = {
        {"no folder yet", [] {}, "No such file or directory"},
        {"a folder in its place",
         [&] { std::filesystem::create_directories(logs + "/wrapper.txt/x"); }, "it is a folder"},
        {"a link in its place",
         [&] {
             std::filesystem::create_directories(logs);
             std::filesystem::create_symlink(outside, logs + "/wrapper.txt");
         },
         "it is a symbolic link"},
        {"a link in place of its folder",
         [&] {
             std::filesystem::create_directories(d_dir + "/elsewhere");
             std::filesystem::create_symlink(d_dir + "/elsewhere", logs);
         },
         "it is a symbolic link"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(logs);
        { std::ofstream(outside) << "keep\n"; }
        row.plant();
        SimpleLogger logger(logs, "wrapper.txt", 1 << 20);
        NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
        for (int i = 1; i <= 12; ++i) line(logger, "L" + std::to_string(i));
        const std::string told = stamp() + " cannot open the log file " + logs + "/wrapper.txt (" +
                                 row.why +
                                 "): its lines go to standard error until it can be opened\n";
        EXPECT_EQ(capture.text(), told + expected(1, 6) + expected(7, 12));
        EXPECT_EQ(logger.linesLost(), 0u);
        EXPECT_EQ(logger.failedBatches(), 0u);
        EXPECT_EQ(readAll(outside), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(d_dir + "/elsewhere/wrapper.txt"));

        // Once it can be opened, the lines go there again.
        std::filesystem::remove_all(logs);
        std::filesystem::create_directories(logs);
        NS_CORE::testing::OutputCapture capture2(STDERR_FILENO);
        for (int i = 13; i <= 18; ++i) line(logger, "L" + std::to_string(i));
        EXPECT_EQ(capture2.text(), stamp() + " the log file " + logs +
                                       "/wrapper.txt can be opened again: its lines go there\n");
        EXPECT_EQ(readAll(logs + "/wrapper.txt"), expected(13, 18));
    }
    // Nothing went through the hub or the check handler.
    EXPECT_THAT(d_log.lines(), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
}

// A log that cannot be moved aside (a folder in place of the old file) is emptied in
// place each time it grows beyond its bound, and that is said once on standard error with the
// reason; the file then begins with the start-up lines, once, like a file begun by a rotation.
TEST_F(SimpleLoggerTest, ALogThatCannotBeMovedAsideStaysWithinItsBound) {
    const std::string logs = d_dir + "/logs";
    const std::string aside = logs + "/wrapper.txt.old";
    struct Row {
        const char* name;
        std::string plant;
    } rows[] = {{"a folder with an entry", aside + "/x"}, {"an empty folder", aside}};
    constexpr std::int32_t kBound = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(logs);
        ASSERT_TRUE(std::filesystem::create_directories(row.plant));
        SimpleLogger logger(logs, "wrapper.txt", kBound);
        logger.keepStartupLines(true);
        line(logger, "L1");
        line(logger, "L2");
        logger.keepStartupLines(false);
        NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
        std::uintmax_t largest = 0;
        for (int i = 3; i <= 200; ++i) {
            line(logger, "L" + std::to_string(i));
            std::error_code none;  // not there before the first batch
            const std::uintmax_t size = std::filesystem::file_size(logs + "/wrapper.txt", none);
            if (!none) largest = std::max(largest, size);
        }
        logger.flush();
        const std::string marker =
            stamp() + " start-up lines of this run, repeated after the log was rotated:\n";
        const std::string content = readAll(logs + "/wrapper.txt");
        EXPECT_LE(largest, static_cast<std::uintmax_t>(kBound) + 6 * expected(100, 100).size());
        EXPECT_TRUE(content.starts_with(marker + expected(1, 2))) << content;
        EXPECT_EQ(content.find(marker, 1), std::string::npos) << content;
        EXPECT_TRUE(content.ends_with(expected(200, 200))) << content;
        EXPECT_EQ(capture.text(), stamp() + " cannot move the log file " + logs +
                                      "/wrapper.txt aside to " + aside +
                                      " (it is a folder): it is emptied in place instead each "
                                      "time it grows beyond 1000 bytes\n");
        EXPECT_TRUE(std::filesystem::is_directory(row.plant));
        EXPECT_EQ(logger.linesLost(), 0u);
    }
    EXPECT_THAT(d_log.lines(), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
}

// The standard error a pipe of 4 KiB that nobody reads (a stalled journal, a pager left open)
// while the log file cannot be opened: logging goes on without waiting, the lines the pipe
// cannot take are counted, and the count is told by the next line that gets through, or in the
// log file once it opens again. Should a call wait for the reader, a guard reads the pipe after
// a while so that the test fails instead of hanging.
TEST_F(SimpleLoggerTest, AFullStandardErrorNeverStopsTheLogging) {
    const std::string logs = d_dir + "/logs";
    ASSERT_TRUE(std::filesystem::create_directories(logs + "/wrapper.txt/x"));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    };
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> guardRead{false};
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) return;
        guardRead = true;
        while (!finished) {
            lock.unlock();
            std::this_thread::yield();
            char buffer[4096];
            [[maybe_unused]] const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            lock.lock();
        }
    });
    auto countLines = [](const std::string& text) {
        return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    };
    auto note = [](std::uint64_t lines) {
        return stamp() + " " + std::to_string(lines) +
               " lines could not be written to standard error\n";
    };
    NS_CORE::ConsoleWriter& console = NS_CORE::ConsoleWriter::standardError();
    std::string held;
    std::uint64_t unwritten = 0;
    {
        SimpleLogger logger(logs, "wrapper.txt", 1 << 20);
        for (int i = 1; i <= 600; ++i) line(logger, "L" + std::to_string(i));
        logger.flush();
        // All 600 lines and the one saying where they go: on the pipe or counted.
        unwritten = console.unwritten();
        held = drain();
        EXPECT_GT(unwritten, 0u);
        EXPECT_EQ(countLines(held) + unwritten, 601u);
        EXPECT_EQ(held.back(), '\n');
        for (int i = 601; i <= 606; ++i) line(logger, "L" + std::to_string(i));
        EXPECT_EQ(drain(), note(unwritten) + expected(601, 606));

        // Full again; then the file can be opened: the count goes there, ahead of the batch.
        for (int i = 607; i <= 1200; ++i) line(logger, "L" + std::to_string(i));
        logger.flush();
        unwritten = console.unwritten();
        EXPECT_GT(unwritten, 0u);
        // Whatever room the batches left, filled to the last byte.
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while (::write(fds[1], "f", 1) == 1) {}
        std::filesystem::remove_all(logs + "/wrapper.txt");
        for (int i = 1201; i <= 1206; ++i) line(logger, "L" + std::to_string(i));
        // The line saying that the file opens again found the pipe full too.
        EXPECT_EQ(readAll(logs + "/wrapper.txt"), note(unwritten + 1) + expected(1201, 1206));
        EXPECT_EQ(console.unwritten(), 0u);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    guard.join();
    EXPECT_FALSE(guardRead.load()) << "logging waited for the reader of standard error";
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    console.release();
    console.takeUnwritten();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(d_checks.count(), 0u);
}

// A reader of standard error that went away costs lines, never the process, where SIGPIPE has
// its default action too (a child of this test: the test program's own setting plays no part).
TEST_F(SimpleLoggerTest, AStandardErrorWhoseReaderWentAwayDoesNotEndTheProcess) {
    const std::string logs = d_dir + "/logs";
    ASSERT_TRUE(std::filesystem::create_directories(logs + "/wrapper.txt/x"));
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_DFL);
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            ::close(fds[0]);
            ::dup2(fds[1], STDERR_FILENO);
            SimpleLogger logger(logs, "wrapper.txt", 1 << 20);
            for (int i = 1; i <= 12; ++i) line(logger, "L" + std::to_string(i));
            logger.flush();
            std::_Exit(NS_CORE::ConsoleWriter::standardError().unwritten() == 13 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The logger installed in the hub, lines from several threads while the kernel thread runs the
// flush tick and flushes, first into a folder that does not exist, then into one that does.
// Run under the thread sanitizer: no race, no deadlock, and every line is written once, to the
// file or (while the folder is missing) to standard error; none is lost.
TEST_F(SimpleLoggerTest, ThreadsLoggingThroughTheHubWhileBatchesFail) {
    const std::string logs = d_dir + "/logs";
    auto* logger = new SimpleLogger(logs, "wrapper.txt", 1 << 30);
    NS_CORE::MasterLogger::instance().setImpl(logger);  // replaces the recorder
    NS_LOG_RAW(NS_CORE::LOG_INFO, "main-0");            // arms the timer on this thread
    std::size_t mainLogged = 1;
    ASSERT_TRUE(logger->timerArmed());

    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    auto phase = [&](int base) {
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    NS_LOG_RAW(NS_CORE::LOG_INFO, "t%d-%d", t, base + i);
                --running;
            });
        }
        // The kernel thread meanwhile: ticks, explicit flushes and lines of its own.
        int pass = 0;
        while (running.load() > 0) {
            tick();
            if (++pass % 3 == 0) logger->flush();
            if (pass % 7 == 0) {
                NS_LOG_RAW(NS_CORE::LOG_INFO, "main-%d", base + pass);
                ++mainLogged;
            }
            std::this_thread::yield();
        }
        for (auto& thread : threads) thread.join();
    };
    phase(0);
    ASSERT_TRUE(std::filesystem::create_directory(logs));
    phase(100000);
    logger->flush();
    const std::string reports = capture.text();
    const std::uint64_t lost = logger->linesLost();
    const std::uint64_t failed = logger->failedBatches();
    NS_CORE::MasterLogger::instance().setImpl(nullptr);

    // Every line written appears once; each thread's lines keep their order.
    const std::string content = readAll(logs + "/wrapper.txt");
    std::set<std::string> seen;
    std::map<std::string, int> lastOf;
    std::size_t written = 0;
    std::istringstream in(content);
    std::string text;
    EXPECT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');  // whole lines only
    while (std::getline(in, text)) {
        const std::size_t brace = text.find("} ");
        ASSERT_NE(brace, std::string::npos) << text;
        const std::string body = text.substr(brace + 2);
        EXPECT_TRUE(seen.insert(body).second) << "written twice: " << body;
        const std::size_t dash = body.find('-');
        const std::string who = body.substr(0, dash);
        const int number = std::stoi(body.substr(dash + 1));
        if (lastOf.count(who)) {
            EXPECT_LT(lastOf[who], number) << body;
        }
        lastOf[who] = number;
        ++written;
    }
    // Nothing was lost: every line is in the file or on standard error, once.
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(failed, 0u);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            const std::string body = "t" + std::to_string(t) + "-" + std::to_string(100000 + i);
            EXPECT_TRUE(seen.count(body)) << "not in the file: " << body;
        }
    }
    std::size_t onStderr = 0;
    std::istringstream err(reports);
    while (std::getline(err, text)) {
        const std::size_t brace = text.find("} ");
        if (brace == std::string::npos) continue;  // the line that says where lines go
        EXPECT_TRUE(seen.insert(text.substr(brace + 2)).second) << "twice: " << text;
        ++onStderr;
    }
    EXPECT_GT(onStderr, 0u);
    EXPECT_EQ(written + onStderr, static_cast<std::size_t>(2 * kThreads * kLines) + mainLogged);
}

}  // namespace
