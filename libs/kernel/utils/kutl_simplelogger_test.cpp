#include "kutl_simplelogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_sitelimit.h"
#include "core_testlog.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"
#include "core_testcapture.h"

namespace {

using NS_KUTL::SimpleLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

constexpr std::int64_t kWallSeconds = 1700000000;
NS_CORE::TimeValue fixedWall() { return NS_CORE::TimeValue{kWallSeconds, 0}; }

std::string stamp() {
    const std::time_t t = kWallSeconds;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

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

// A rename that fails (the old name is a folder that is not empty) is reported and the file
// simply grows.
TEST_F(SimpleLoggerTest, AFailedRotationIsReportedAndLoggingGoesOn) {
    const std::string logs = d_dir + "/logs";
    ASSERT_TRUE(std::filesystem::create_directories(logs + "/wrapper.txt.old/x"));
    SimpleLogger logger(logs, "wrapper.txt", 50);
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    for (int i = 1; i <= 6; ++i) line(logger, "L" + std::to_string(i));
    EXPECT_THAT(capture.text(), HasSubstr("failed renaming " + logs + "/wrapper.txt to " + logs +
                                          "/wrapper.txt.old"));
    NS_CORE::testing::OutputCapture capture2(STDERR_FILENO);
    for (int i = 7; i <= 12; ++i) line(logger, "L" + std::to_string(i));
    EXPECT_THAT(capture2.text(), HasSubstr("failed renaming"));
    EXPECT_EQ(readAll(logs + "/wrapper.txt"), expected(1, 12));
    EXPECT_EQ(logger.linesLost(), 0u);
    EXPECT_THAT(d_log.lines(), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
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
