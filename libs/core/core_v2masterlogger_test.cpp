/*
 * Tests the log hub through its own calls and through ThreadLogger, which hands lines to the hub's
 * back-end. The hub, its table and its mask are process-wide and never reset, so tests register
 * types under fresh names and put a default back-end back when done. The tests that fill the table
 * or exit the process run in child processes. Refusals are checked by capturing the exact error
 * text on standard output. Threads are coordinated with condition variables or a promise so that a
 * line lands in a chosen window, such as during a back-end swap or while another thread holds the
 * hub's lock.
 */
#include "core_v2masterlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_threadlogger.h"
#include "core_testcapture.h"

namespace {

using NS_CORE::LogImpl;
using NS_CORE::LogType;
using NS_CORE::LogTypeEntry;
using NS_CORE::MasterLogger;
using ::testing::HasSubstr;

// As in the programs, the hub is first used by a static initialiser on the main thread.
const bool s_hubBuilt = (MasterLogger::instance(), true);

// Shorthand for the single hub.
MasterLogger& hub() { return MasterLogger::instance(); }

// Log types stay registered for the life of the process. A test that registers one takes a
// name no earlier run registered, so that it passes again when its program repeats it.
std::string freshTypeName(const std::string& prefix) {
    // One atomic counter shared by every caller, so each call gets a suffix no earlier call got.
    static std::atomic<int> s_next{0};
    return prefix + std::to_string(s_next++);
}

// Runs the call on a new thread and returns what it printed. That thread is not the initialising
// one, so hub changes made there are refused with an error text.
std::string onOtherThread(const std::function<void()>& call) {
    NS_CORE::testing::OutputCapture capture(STDOUT_FILENO);
    std::thread(call).join();
    return capture.text();
}

// The same capture on the calling thread, for refusals caused by bad numbers.
std::string capturedStdout(const std::function<void()>& call) {
    NS_CORE::testing::OutputCapture capture(STDOUT_FILENO);
    call();
    return capture.text();
}

// A failed read records the type number with the failure and returns a zeroed entry, so the later
// checks still run.
LogTypeEntry entryOf(LogType type) {
    LogTypeEntry entry{};
    EXPECT_TRUE(hub().getLogTypeEntry(type, entry)) << type;
    return entry;
}

// Records every line it receives; lines arrive under the hub mutex.
struct RecordingImpl : LogImpl {
    struct Line {
        std::uint32_t type;
        std::uint32_t thread;
        std::string name;
        std::uint8_t level;
        std::string text;
    };
    // Lines go into a vector that the test owns; when given, destroyed is set by the destructor so
    // a test can see that the hub deleted the object.
    explicit RecordingImpl(std::vector<Line>* out, bool* destroyed = nullptr)
        : d_out(out), d_destroyed(destroyed) {}
    ~RecordingImpl() override {
        if (d_destroyed) *d_destroyed = true;
    }
    void log(std::uint32_t type, std::uint32_t thread, const LogTypeEntry* entry,
             std::uint8_t level, const char* text, std::int32_t length) override {
        // Copies the text by length because it need not end with a terminator: a length of 5 on
        // "hello world" records "hello".
        d_out->push_back({type, thread, entry->name, level,
                          std::string(text, static_cast<std::size_t>(length))});
        // Hook that runs inside the back-end call, that is, on the logging thread with the hub
        // mutex held and its dispatch flag set.
        if (onLine) onLine();
    }
    std::vector<Line>* d_out;
    bool* d_destroyed;
    std::function<void()> onLine;
};

// Installs a recording back-end for one test and puts a default one back afterwards.
class HubTest : public ::testing::Test {
protected:
    // The hub owns the back-end; d_impl is kept only to reach its hook and stays valid until
    // TearDown replaces it.
    void SetUp() override {
        d_impl = new RecordingImpl(&d_lines);
        hub().setImpl(d_impl);
    }
    // Installing the default deletes the recording back-end before d_lines is destroyed, so it
    // never writes into a dead vector.
    void TearDown() override { hub().setImpl(nullptr); }
    std::vector<RecordingImpl::Line> d_lines;
    RecordingImpl* d_impl = nullptr;
};

// Checks every view of the four built-in types: the stored entry, the mask, getLevel and lookup by
// name.
TEST(HubBuiltInTest, BuiltInTypes) {
    const struct {
        LogType type;
        const char* name;
        const char* colour;
        std::uint8_t level;
        std::uint8_t flags;
        bool on;
    } cases[] = {
        {NS_CORE::LOG_CRIT, "CRIT", "1;31", 1,
         LogTypeEntry::Console | LogTypeEntry::Dispatch | LogTypeEntry::Enabled, true},
        {NS_CORE::LOG_WARN, "WARN", "1;34", 2, LogTypeEntry::Dispatch | LogTypeEntry::Enabled,
         true},
        {NS_CORE::LOG_INFO, "INFO", "1", 4, LogTypeEntry::Dispatch | LogTypeEntry::Enabled, true},
        {NS_CORE::LOG_NORM, "NORM", "", 0, 0, false},
    };
    for (const auto& c : cases) {
        const LogTypeEntry entry = entryOf(c.type);
        EXPECT_STREQ(entry.name, c.name);
        EXPECT_STREQ(entry.colour, c.colour);
        EXPECT_EQ(entry.level, c.level) << c.name;
        EXPECT_EQ(entry.flags, c.flags) << c.name;
        // NORM has no flags, so its mask bit is clear.
        EXPECT_EQ(hub().isEnabledBit(c.type), c.on) << c.name;
        EXPECT_EQ(hub().getLevel(c.type), c.level) << c.name;
        EXPECT_EQ(hub().findLogType(c.name), c.type);
    }
    // At least the five built-in types; other tests in the same process may have added more.
    EXPECT_GE(hub().count(), 5u);
    EXPECT_EQ(hub().findLogType("LOG2STRING"), 0u);  // the search starts at 1
    // Names must match exactly: case matters, and a prefix does not match because strncmp also
    // compares the terminator.
    EXPECT_EQ(hub().findLogType("crit"), 0u);
    EXPECT_EQ(hub().findLogType("CRI"), 0u);
    // getLevel does not refuse type 0, which reads as 0.
    EXPECT_EQ(hub().getLevel(0), 0u);
}

TEST(HubRegisterTest, NewTypeIsOffAndNamesAreNotDeduplicated) {
    // Registering the same name twice gives two numbers in a row, and lookup returns the first.
    const std::string name = freshTypeName("HUB_DUP");
    const std::uint32_t before = hub().count();
    const LogType first = hub().registerLogType(name.c_str(), "1;32");
    const LogType second = hub().registerLogType(name.c_str());
    // The new type takes the number that was the count.
    EXPECT_EQ(first, before);
    EXPECT_EQ(second, before + 1);
    EXPECT_EQ(hub().count(), before + 2);
    EXPECT_EQ(hub().findLogType(name.c_str()), first);
    const LogTypeEntry entry = entryOf(first);
    EXPECT_STREQ(entry.colour, "1;32");
    // A new type starts with no flags and level 0, so it is off.
    EXPECT_EQ(entry.flags, 0);
    EXPECT_EQ(entry.level, 0);
    EXPECT_FALSE(hub().isEnabledBit(first));
}

TEST(HubRegisterTest, LongNamesAreCutAndReported) {
    // The prefix plus counter, for example ABCDEFGH0, is padded with P to exactly sixteen
    // characters; the stored name keeps the first fifteen.
    std::string name = freshTypeName("ABCDEFGH");
    name.append(16 - name.size(), 'P');  // 16 characters
    const std::string cut = name.substr(0, 15);
    // Collects the assertion report raised by registering the over-long name.
    NS_CORE::AssertCapture capture;
    const LogType type = hub().registerLogType(name.c_str(), "123456789");
    ASSERT_NE(type, 0u);
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.reports()[0].kind, "CHECKF");
    EXPECT_EQ(capture.reports()[0].file, "core_v2masterlogger");
    EXPECT_EQ(capture.reports()[0].message, "");
    const LogTypeEntry entry = entryOf(type);
    EXPECT_STREQ(entry.name, cut.c_str());
    // The colour keeps five of its nine characters.
    EXPECT_STREQ(entry.colour, "12345");
    // The full sixteen-character name no longer matches, because the sixteenth stored byte is the
    // terminator.
    EXPECT_EQ(hub().findLogType(name.c_str()), 0u);
    EXPECT_EQ(hub().findLogType(cut.c_str()), type);
}

// A second LibraryLogType with the same global changes neither the global nor the count.
TEST(HubRegisterTest, LibraryTypeIsRegisteredOncePerGlobal) {
    const std::string name = freshTypeName("HUB_LIB");
    NS_CORE::LogType global = NS_CORE::LOG_NORM;
    NS_CORE::LibraryLogType first(global, name.c_str());
    // The first constructor found LOG_NORM in the global and replaced it with the new number.
    const LogType registered = global;
    EXPECT_EQ(hub().findLogType(name.c_str()), registered);
    const std::uint32_t count = hub().count();
    NS_CORE::LibraryLogType again(global, name.c_str());
    EXPECT_EQ(global, registered);
    EXPECT_EQ(hub().count(), count);
}

// Filling the table changes process-wide state for good, so it runs in a child process.
TEST(HubRegisterDeathTest, FullTableRefusesFurtherTypes) {
    // Registers FILL entries until all 1024 slots are used, each of which must succeed. One more
    // registration must then return 0, print code 240 and leave the count at the maximum.
    // std::_Exit ends the child without running exit handlers and passes the result as its exit
    // code.
    EXPECT_EXIT(
        {
            bool ok = true;
            while (hub().count() < NS_CORE::LOG_TYPE_MAX)
                ok = ok && hub().registerLogType("FILL") != 0;
            const std::string out =
                capturedStdout([&] { ok = ok && hub().registerLogType("ONE_MORE") == 0; });
            ok = ok && out == "\nERROR in core_v2masterlogger:240" &&
                 hub().count() == NS_CORE::LOG_TYPE_MAX;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HubThreadRuleTest, ChangesFromOtherThreadsAreRefused) {
    // Registered on the main thread, which may change the table; the calls below come from other
    // threads.
    const LogType type = hub().registerLogType("HUB_RULE");
    bool destroyed = false;
    std::vector<RecordingImpl::Line> unused;
    const struct {
        const char* name;
        std::function<void()> call;
        const char* code;
    } cases[] = {
        {"registerLogType", [&] { EXPECT_EQ(hub().registerLogType("HUB_OTHER"), 0u); }, "234"},
        {"setConsole", [&] { hub().setConsole(type, true); }, "258"},
        {"setLevel", [&] { hub().setLevel(type, 4); }, "351"},
        {"getLevel", [&] { EXPECT_EQ(hub().getLevel(NS_CORE::LOG_CRIT), 0u); }, "370"},
        {"findLogType", [&] { EXPECT_EQ(hub().findLogType("CRIT"), 0u); }, "447"},
        {"setImpl", [&] { hub().setImpl(new RecordingImpl(&unused, &destroyed)); }, "473"},
        {"setEnabled", [&] { hub().setEnabled(type, true); }, "654"},
    };
    // Each case runs on its own new thread and must print exactly its error code.
    const std::uint32_t count = hub().count();
    for (const auto& c : cases)
        EXPECT_EQ(onOtherThread(c.call), std::string("\nERROR in core_v2masterlogger:") + c.code)
            << c.name;
    // None of the refused calls took effect: the count, the flags and the mask bit are as before.
    EXPECT_EQ(hub().count(), count);
    EXPECT_EQ(entryOf(type).flags, 0);
    EXPECT_FALSE(hub().isEnabledBit(type));
    EXPECT_TRUE(destroyed) << "a refused back-end is deleted";

    // Reading an entry has no thread rule.
    std::thread([&] {
        // getLogTypeEntry checks only the number, so it works from any thread.
        LogTypeEntry entry{};
        EXPECT_TRUE(hub().getLogTypeEntry(NS_CORE::LOG_WARN, entry));
        EXPECT_STREQ(entry.name, "WARN");
    }).join();
}

TEST(HubThreadRuleTest, BadNumbersAreRefused) {
    // count is the first unused number, so it is out of range for every call below.
    const std::uint32_t count = hub().count();
    LogTypeEntry entry{};
    const struct {
        const char* name;
        std::function<void()> call;
        const char* code;
    } cases[] = {
        {"setConsole 0", [&] { hub().setConsole(0, true); }, "265"},
        {"setConsole count", [&] { hub().setConsole(count, true); }, "265"},
        {"setLevel INFO", [&] { hub().setLevel(NS_CORE::LOG_INFO, 1); }, "357"},
        {"setLevel count", [&] { hub().setLevel(count, 1); }, "357"},
        {"getLevel count", [&] { EXPECT_EQ(hub().getLevel(count), 0u); }, "376"},
        {"getLogTypeEntry 0", [&] { EXPECT_FALSE(hub().getLogTypeEntry(0, entry)); }, "394"},
        {"getLogTypeEntry count", [&] { EXPECT_FALSE(hub().getLogTypeEntry(count, entry)); },
         "394"},
        {"setEnabled 0", [&] { hub().setEnabled(0, true); }, "660"},
        {"setEnabled 1024", [&] { hub().setEnabled(1024, true); }, "660"},
    };
    // Each case must print exactly its own code.
    for (const auto& c : cases)
        EXPECT_EQ(capturedStdout(c.call), std::string("\nERROR in core_v2masterlogger:") + c.code)
            << c.name;
    // setLevel refuses every type below NORM, so INFO keeps level 4.
    EXPECT_EQ(entryOf(NS_CORE::LOG_INFO).level, 4);
    EXPECT_EQ(hub().count(), count);
}

TEST(HubFlagsTest, LevelConsoleAndMaskWorkTogether) {
    // Walks through the flag rebuild: level 4 alone gives Dispatch and Enabled, and the mask
    // follows Enabled.
    const LogType type = hub().registerLogType("HUB_FLAGS");
    hub().setLevel(type, 4);
    EXPECT_EQ(entryOf(type).flags, LogTypeEntry::Dispatch | LogTypeEntry::Enabled);
    EXPECT_TRUE(hub().isEnabledBit(type));
    EXPECT_EQ(hub().getLevel(type), 4);

    // setEnabled silences the type without touching its routing.
    hub().setEnabled(type, false);
    // The mask bit is now clear while the stored flags still include Enabled.
    EXPECT_FALSE(hub().isEnabledBit(type));
    EXPECT_EQ(entryOf(type).flags, LogTypeEntry::Dispatch | LogTypeEntry::Enabled);
    hub().setConsole(type, true);  // recomputing the flags opens it again
    EXPECT_TRUE(hub().isEnabledBit(type));
    EXPECT_EQ(entryOf(type).flags,
              LogTypeEntry::Console | LogTypeEntry::Dispatch | LogTypeEntry::Enabled);

    // Level 0 drops Dispatch, but Console still keeps the type Enabled.
    hub().setLevel(type, 0);
    EXPECT_EQ(entryOf(type).flags, LogTypeEntry::Console | LogTypeEntry::Enabled);
    // With neither console nor level left, every flag is clear, and the mask bit with them.
    hub().setConsole(type, false);
    EXPECT_EQ(entryOf(type).flags, 0);
    EXPECT_FALSE(hub().isEnabledBit(type));
    EXPECT_FALSE(NS_CORE::isLogEnabled(type));
}

TEST(HubFlagsTest, SetColourKeepsFiveCharacters) {
    LogTypeEntry entry{};
    // Filling with x first shows that setColour zeroes the bytes after the copied text.
    std::memset(entry.colour, 'x', sizeof entry.colour);
    // Six characters in, five kept.
    MasterLogger::setColour(entry, "0;1;31");
    EXPECT_STREQ(entry.colour, "0;1;3");
    MasterLogger::setColour(entry, "1");
    // A short colour leaves every remaining byte zero.
    EXPECT_EQ(std::string(entry.colour, sizeof entry.colour), std::string("1\0\0\0\0\0", 6));
}

TEST_F(HubTest, BackEndReceivesTypeThreadEntryAndText) {
    // Level 6 makes the type dispatch, and the back-end receives that level with each line.
    const LogType type = hub().registerLogType("HUB_DISPATCH");
    hub().setLevel(type, 6);
    // Length 5 sends only "hello"; the back-end records the main thread as thread 0.
    NS_CORE::ThreadLogger::current().log(type, "hello world", 5);
    std::thread([&] { NS_CORE::ThreadLogger::current().logText(type, "from thread"); }).join();
    ASSERT_EQ(d_lines.size(), 2u);
    EXPECT_EQ(d_lines[0].type, type);
    EXPECT_EQ(d_lines[0].thread, 0u);
    EXPECT_EQ(d_lines[0].name, "HUB_DISPATCH");
    EXPECT_EQ(d_lines[0].level, 6);
    EXPECT_EQ(d_lines[0].text, "hello");
    // A line from another thread carries a non-zero thread number.
    EXPECT_NE(d_lines[1].thread, 0u);
    EXPECT_EQ(d_lines[1].text, "from thread");

    // A type with level 0 never reaches the back-end.
    hub().setLevel(type, 0);
    // Console keeps the type Enabled without Dispatch; any console output is kept out of the
    // test's own output.
    hub().setConsole(type, true);
    capturedStdout([&] { NS_CORE::ThreadLogger::current().logText(type, "console only"); });
    // Still two lines: the console-only line did not reach the back-end.
    EXPECT_EQ(d_lines.size(), 2u);
}

TEST_F(HubTest, BackEndLoggingFromItsOwnLogDoesNotRecurse) {
    // The hook logs once from inside the first back-end call. That inner line must go to standard
    // error with the recursion heading, not back into the back-end.
    const LogType type = hub().registerLogType("HUB_RECURSE");
    hub().setLevel(type, 2);
    int calls = 0;
    d_impl->onLine = [&] {
        if (++calls == 1) NS_CORE::ThreadLogger::current().logText(type, "inner");
    };
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    NS_CORE::ThreadLogger::current().logText(type, "outer");
    const std::string err = capture.text();
    // Thread number 0 appears in the fallback line because this is the main thread.
    EXPECT_EQ(err, "MasterLogger:implLog - called recursively!\n  <[HUB_RECURSE] {0} inner>\n");
    ASSERT_EQ(d_lines.size(), 1u);
    EXPECT_EQ(d_lines[0].text, "outer");

    // The dispatch flag was cleared after the outer line, so the next line reaches the back-end
    // normally.
    NS_CORE::ThreadLogger::current().logText(type, "later");
    ASSERT_EQ(d_lines.size(), 2u);
    EXPECT_EQ(d_lines[1].text, "later");
}

// Throws on every line, to exercise the catch in implLog.
struct ThrowingImpl : LogImpl {
    void log(std::uint32_t, std::uint32_t, const LogTypeEntry*, std::uint8_t, const char*,
             std::int32_t) override {
        throw std::runtime_error("disk full");
    }
};

TEST(HubBackEndTest, ThrowingBackEndDoesNotEscapeTheLogCall) {
    const LogType type = hub().registerLogType("HUB_THROW");
    hub().setLevel(type, 2);
    // The hub takes ownership; setImpl(nullptr) below deletes the back-end.
    hub().setImpl(new ThrowingImpl);
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    NS_CORE::ThreadLogger::current().logText(type, "line");
    const std::string err = capture.text();
    // The default back-end is restored before the checks, so later tests never meet the throwing
    // one.
    hub().setImpl(nullptr);
    EXPECT_THAT(err, HasSubstr("exception in back-end"));
    EXPECT_THAT(err, HasSubstr("line"));
}

// The old back-end's destructor runs while the new one is being installed; a line logged then on
// another thread must be shown on standard output, not sent to a back-end that is going away.
struct BlockingImpl : LogImpl {
    std::function<void()> onDestroy;
    // onDestroy must be set before the object is deleted. It runs inside setImpl, while the hub
    // mutex is held and d_settingImpl is up.
    ~BlockingImpl() override { onDestroy(); }
    void log(std::uint32_t, std::uint32_t, const LogTypeEntry*, std::uint8_t, const char*,
             std::int32_t) override {}
};

TEST(HubBackEndTest, LineLoggedWhileReplacingTheBackEndGoesToStandardOutput) {
    const LogType type = hub().registerLogType("HUB_SETIMPL");
    hub().setLevel(type, 2);

    std::mutex mutex;
    std::condition_variable cv;
    // Handshake order: the other thread is ready, main asks it to log, it has logged, main lets it
    // log again, and it is done.
    enum { Idle, Ready, Log, Logged, Again, Done } step = Idle;
    std::vector<RecordingImpl::Line> lines;

    std::thread other([&] {
        NS_CORE::ThreadLogger::current();  // take a thread number before the hub mutex is held
        std::unique_lock<std::mutex> lock(mutex);
        step = Ready;
        cv.notify_all();
        cv.wait(lock, [&] { return step == Log; });
        // Log without the test's lock: the main thread holds the hub mutex and waits for us.
        lock.unlock();
        NS_CORE::ThreadLogger::current().logText(type, "during");
        lock.lock();
        step = Logged;
        cv.notify_all();
        cv.wait(lock, [&] { return step == Again; });
        lock.unlock();
        NS_CORE::ThreadLogger::current().logText(type, "after");
        lock.lock();
        step = Done;
        cv.notify_all();
    });

    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return step == Ready; });
    }
    // Holds the swap at the old back-end's destructor until the other thread has logged its line.
    auto* blocking = new BlockingImpl;
    blocking->onDestroy = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        step = Log;
        cv.notify_all();
        cv.wait(lock, [&] { return step == Logged; });
    };
    hub().setImpl(blocking);
    // The other thread's "during" line is written inside this capture, because the destructor
    // waits for it before setImpl returns.
    const std::string out = capturedStdout([&] { hub().setImpl(new RecordingImpl(&lines)); });
    {
        // After the swap the flag is down, so the other thread's second line reaches the new
        // recording back-end.
        std::unique_lock<std::mutex> lock(mutex);
        step = Again;
        cv.notify_all();
        cv.wait(lock, [&] { return step == Done; });
    }
    other.join();
    // Deletes the recording back-end while lines is still alive.
    hub().setImpl(nullptr);

    // The thread number must be non-zero, since the line came from the other thread.
    EXPECT_THAT(out, ::testing::MatchesRegex("MasterLogger:implLog - log while setting impl\n  "
                                             "<\\[HUB_SETIMPL\\] \\{[1-9][0-9]*\\} during>\n"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "after");
}

// A thread that keeps logging while the process exits must find valid hub state: the exit-time
// clean-up silences the mask and releases the back-end, but the table stays.
struct SignallingImpl : LogImpl {
    // Fulfilled on the first line only; signalled stops a second set_value, which would throw.
    std::promise<void> first;
    bool signalled = false;
    void log(std::uint32_t, std::uint32_t, const LogTypeEntry*, std::uint8_t, const char*,
             std::int32_t) override {
        if (!signalled) first.set_value();
        signalled = true;
    }
};

TEST(HubExitDeathTest, ThreadLoggingDuringExitIsSafe) {
    // Runs in a child process. A detached thread logs without end, and the main thread calls
    // std::exit once the back-end has seen a line. The exit handler then clears the mask and
    // deletes the back-end while the thread keeps calling in; exit code 0 shows there was no crash
    // or hang.
    EXPECT_EXIT(
        {
            const LogType type = hub().registerLogType("HUB_EXIT");
            hub().setLevel(type, 2);
            auto* impl = new SignallingImpl;
            std::future<void> logging = impl->first.get_future();
            hub().setImpl(impl);
            std::thread([type] {
                // Each pass goes through the mask test and a table read.
                for (;;) {
                    NS_CORE::ThreadLogger::current().logText(type, "still here");
                    LogTypeEntry entry{};
                    MasterLogger::readEntry(type, entry);
                }
            }).detach();
            logging.wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread that ends the process must not hang on a log lock that another thread keeps: within
// BoundedLogLocks its lines are dropped after the bound, and a flush gives up.
struct HoldingImpl : LogImpl {
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false;
    bool release = false;
    std::vector<std::string> lines;  // under the hub's lock
    int flushes = 0;                 // under the hub's lock
    // The line "hold" blocks inside log until release is set, so its thread keeps the hub mutex
    // the whole time.
    void log(std::uint32_t, std::uint32_t, const LogTypeEntry*, std::uint8_t, const char* text,
             std::int32_t length) override {
        const std::string line(text, static_cast<std::size_t>(length));
        lines.push_back(line);
        if (line != "hold") return;
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    }
    // Counts calls; a call arrives only when the hub's lock was obtained.
    bool flushWithin(std::chrono::milliseconds) override {
        ++flushes;
        return true;
    }
};

TEST(HubBoundedLocksTest, LinesAndFlushesOfAnEndingThreadGiveUpOnAHeldHub) {
    auto* impl = new HoldingImpl;
    hub().setImpl(impl);
    // INFO dispatches from the start, so this line reaches the back-end and blocks there.
    std::thread holder([] { NS_CORE::ThreadLogger::current().logText(NS_CORE::LOG_INFO, "hold"); });
    {
        // Once holding is set, the holder thread holds the hub mutex.
        std::unique_lock<std::mutex> lock(impl->mutex);
        impl->cv.wait(lock, [&] { return impl->holding; });
    }
    {
        // With a 20 ms bound, the line gives up on the hub mutex and is dropped, and flushWithin
        // fails before reaching the back-end.
        const NS_CORE::BoundedLogLocks bounded(std::chrono::milliseconds(20));
        NS_CORE::ThreadLogger::current().logText(NS_CORE::LOG_INFO, "dropped");
        EXPECT_FALSE(hub().flushWithin(std::chrono::milliseconds(20)));
    }
    {
        // Lets the holder finish, so its log call returns and frees the hub mutex.
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->release = true;
    }
    impl->cv.notify_all();
    holder.join();
    // The hub is free again: the same calls get through.
    {
        // The same bound is now enough.
        const NS_CORE::BoundedLogLocks bounded(std::chrono::milliseconds(20));
        NS_CORE::ThreadLogger::current().logText(NS_CORE::LOG_INFO, "written");
        EXPECT_TRUE(hub().flushWithin(std::chrono::milliseconds(20)));
    }
    // "dropped" never reached the back-end, and only the second flush did.
    EXPECT_EQ(impl->lines, (std::vector<std::string>{"hold", "written"}));
    EXPECT_EQ(impl->flushes, 1);
    hub().setImpl(nullptr);
}

}  // namespace
