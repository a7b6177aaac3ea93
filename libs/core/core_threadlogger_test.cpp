/*
 * Tests for the per-thread logger: how context and object prefixes join the text, the logAt forms,
 * console lines with and without thread numbers, console output that must not block, out-of-range
 * and unregistered types, nested LogCaptures and their line limit, disabled types that must
 * evaluate no arguments, and the helpers that turn compiler function names into contexts. Most
 * tests read lines through a LogCapture on LOG_2STRING (the captured helper) or by capturing
 * standard output (capturedStdout). The concurrency test swaps the master logger's implementation
 * for one that collects lines per thread number, and removes it again before its local map goes
 * away.
 */
#include "core_threadlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_testcapture.h"
#include "core_testconsolepipe.h"

namespace {

using NS_CORE::LogCapture;
using NS_CORE::LogType;
using NS_CORE::MasterLogger;
using NS_CORE::ThreadLogger;

// Builds the master logger during static initialisation, so it exists before the first test; the
// comma expression discards the reference and stores true.
const bool s_hubBuilt = (MasterLogger::instance(), true);

// Returns whatever reached STDOUT_FILENO while call ran, as collected by the OutputCapture that
// lives for the length of this function.
std::string capturedStdout(const std::function<void()>& call) {
    NS_CORE::testing::OutputCapture capture(STDOUT_FILENO);
    call();
    return capture.text();
}

// The text of the LOG2STRING lines that call writes on this thread.
std::string captured(const std::function<void()>& call) {
    // The capture is built on the calling thread before call runs, so only lines that call logs on
    // this same thread reach it; the text is read while the capture still exists.
    LogCapture capture;
    call();
    return capture.text();
}

// A text starting with '(' or ':' or '-' is appended directly after the context, an empty text
// leaves the context alone, and any other text gets " - " first, so a leading space gives two
// spaces.
TEST(ThreadLoggerTest, ContextSeparatorRule) {
    const struct {
        const char* text;
        const char* withContext;
        const char* withObject;
    } cases[] = {
        {"moved", "UTL::X::f - moved", "Conn(7)::send - moved"},
        {"(3 bytes)", "UTL::X::f(3 bytes)", "Conn(7)::send(3 bytes)"},
        {": done", "UTL::X::f: done", "Conn(7)::send: done"},
        {"-1", "UTL::X::f-1", "Conn(7)::send-1"},
        {"", "UTL::X::f", "Conn(7)::send"},
        {" lead", "UTL::X::f -  lead", "Conn(7)::send -  lead"},
    };
    for (const auto& c : cases) {
        ThreadLogger& logger = ThreadLogger::current();
        EXPECT_EQ(
            captured([&] { logger.logWithContext(NS_CORE::LOG_2STRING, "UTL::X::f", c.text); }),
            c.withContext);
        EXPECT_EQ(
            captured([&] { logger.logTextWithContext(NS_CORE::LOG_2STRING, "UTL::X::f", c.text); }),
            c.withContext);
        // The object form builds its context as cls(instance)::method, so "Conn", "7", "send"
        // gives "Conn(7)::send", and then follows the same separator rule.
        EXPECT_EQ(captured([&] {
                      logger.logWithObject(NS_CORE::LOG_2STRING, "Conn", "7", "send", c.text);
                  }),
                  c.withObject);
    }
}

TEST(ThreadLoggerTest, LogAtForms) {
    const struct {
        const char* function;
        const char* text;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "Log at wrapper:42"},
        {"run", nullptr, "Log at wrapper:42 (run)"},
        {nullptr, "late", "Log at wrapper:42 - late"},
        {"run", "late", "Log at wrapper:42 (run) - late"},
    };
    // Each optional part is added only when it is non-null: the function as " (run)", the text as
    // " - late", in that order.
    for (const auto& c : cases)
        EXPECT_EQ(captured([&] {
                      NS_CORE::logAt(NS_CORE::LOG_2STRING, "wrapper", 42, c.function, c.text);
                  }),
                  c.expected);
}

// The main thread has number 0 and its console lines carry only the type tag; any other thread's
// lines add "{n} " after the tag.
TEST(ThreadLoggerTest, ConsoleLinesCarryThreadNumbersExceptOnThreadZero) {
    const LogType type = MasterLogger::instance().registerLogType("TL_CONSOLE");
    MasterLogger::instance().setConsole(type, true);

    std::uint32_t otherNumber = 0;
    // The worker is joined inside call, so its line is also in the captured output and comes after
    // the main thread's line.
    const std::string out = capturedStdout([&] {
        ThreadLogger::current().logText(type, "main line");
        std::thread([&] {
            otherNumber = ThreadLogger::current().threadNumber();
            ThreadLogger::current().logText(type, "thread line");
        }).join();
    });
    EXPECT_EQ(ThreadLogger::current().threadNumber(), 0u);
    ASSERT_NE(otherNumber, 0u);
    EXPECT_EQ(out, "[TL_CONSOLE] main line\n[TL_CONSOLE] {" + std::to_string(otherNumber) +
                       "} thread line\n");
    // Switches the console off again so the type prints nothing in later tests.
    MasterLogger::instance().setConsole(type, false);
}

TEST(ThreadLoggerTest, CritGoesToTheConsole) {
    // LOG_CRIT reaches the console without any setConsole call in this test.
    const std::string out = capturedStdout([] { NS_LOG_RAW(NS_CORE::LOG_CRIT, "alarm %d", 3); });
    EXPECT_EQ(out, "[CRIT] alarm 3\n");
}

// Console lines go to a standard output that nobody reads without waiting for it: what the pipe
// cannot take is counted and told ahead of the next line that gets through.
TEST(ThreadLoggerTest, ConsoleLinesNeverWaitForAReader) {
    const LogType type = MasterLogger::instance().registerLogType("TL_UNREAD");
    MasterLogger::instance().setConsole(type, true);
    // kLines has to be more than the pipe takes without a reader, because the test asserts that
    // fewer lines than this arrived.
    constexpr int kLines = 400;
    bool returned = false;
    std::string held, after;
    {
        // Checked only once the standard output is back: a failure's text would go into the pipe.
        NS_CORE::testing::ConsolePipe pipe(STDOUT_FILENO);
        if (pipe.ok()) {
            // returnsUnread runs the loop while nobody reads the pipe; false means the logging
            // blocked.
            returned = pipe.returnsUnread([&] {
                for (int i = 0; i < kLines; ++i) ThreadLogger::current().logText(type, "unread");
            });
            held = pipe.drain();
            ThreadLogger::current().logText(type, "read again");
            after = pipe.drain();
        }
    }
    MasterLogger::instance().setConsole(type, false);
    ASSERT_TRUE(returned) << "the lines waited for a reader";
    // The lines that got through are counted by their newlines; the remainder must be reported in
    // a single line, e.g. 300 received gives "100 lines could not be written to standard output"
    // just before "[TL_UNREAD] read again".
    const auto received = static_cast<int>(std::count(held.begin(), held.end(), '\n'));
    ASSERT_GT(received, 0);
    ASSERT_LT(received, kLines);
    EXPECT_NE(
        after.find(std::to_string(kLines - received) +
                   " lines could not be written to standard output\n[TL_UNREAD] read again\n"),
        std::string::npos)
        << after;
}

TEST(ThreadLoggerTest, UnknownAndOutOfRangeTypes) {
    // Type 1500 is above the range: isLogEnabled returns false and nothing is printed.
    EXPECT_EQ(capturedStdout([] { ThreadLogger::current().logText(1500, "never"); }), "");
    EXPECT_FALSE(NS_CORE::isLogEnabled(1500));
    EXPECT_FALSE(NS_CORE::isLogEnabled(NS_CORE::LOG_TYPE_MAX));

    // The highest type inside the range; the assert makes sure no registered type has reached it,
    // so it stays unregistered.
    const LogType unregistered = NS_CORE::LOG_TYPE_MAX - 1;
    ASSERT_LT(MasterLogger::instance().count(), unregistered);
    EXPECT_EQ(capturedStdout([&] { ThreadLogger::current().logText(unregistered, "lost?"); }), "");
    MasterLogger::instance().setEnabled(unregistered, true);
    // Once enabled, an unregistered type is still written, with an error prefix in place of a type
    // name.
    EXPECT_EQ(capturedStdout([&] { ThreadLogger::current().logText(unregistered, "not lost"); }),
              "\nERROR in core_v2masterlogger:394[1023??] not lost\n");
    MasterLogger::instance().setEnabled(unregistered, false);
}

// Every live capture on the thread receives each LOG_2STRING line; a capture only sees lines
// logged while it exists.
TEST(ThreadLoggerTest, CapturesCollectJoinNestAndStopAtTheirLimit) {
    ThreadLogger& logger = ThreadLogger::current();
    logger.logText(NS_CORE::LOG_2STRING, "nobody listens");  // no capture: the line vanishes

    LogCapture outer;
    logger.logText(NS_CORE::LOG_2STRING, "one");
    {
        LogCapture inner;
        logger.logText(NS_CORE::LOG_2STRING, "two");
        EXPECT_EQ(inner.text(), "two");
    }
    logger.logText(NS_CORE::LOG_2STRING, "three");
    EXPECT_EQ(outer.text(), "one\ntwo\nthree");
    EXPECT_EQ(outer.lineCount(), 3);

    // late starts when outer already holds 3 lines; the loop adds 997 more, so outer reaches its
    // limit of 1000 while late has 997, and "beyond" raises only late, to 998.
    LogCapture late;
    for (int i = 3; i < 1000; ++i) logger.logText(NS_CORE::LOG_2STRING, "x");
    EXPECT_EQ(outer.lineCount(), 1000);
    logger.logText(NS_CORE::LOG_2STRING, "beyond");
    EXPECT_EQ(outer.lineCount(), 1000);
    EXPECT_THAT(outer.text(), ::testing::Not(::testing::HasSubstr("beyond")));
    // The capture behind the full one still receives the line.
    EXPECT_EQ(late.lineCount(), 998);
    EXPECT_THAT(late.text(), ::testing::EndsWith("\nbeyond"));
}

TEST(ThreadLoggerTest, DisabledTypeBuildsNoText) {
    // AssertCapture counts failed checks, such as a conversion that does not match its argument.
    NS_CORE::AssertCapture checks;
    ASSERT_FALSE(NS_CORE::isLogEnabled(NS_CORE::LOG_NORM));
    int evaluated = 0;
    auto arg = [&] {
        ++evaluated;
        return "text";
    };
    // For a disabled type, the macros and the logf methods must return before evaluating or
    // formatting arguments, so arg() never runs and the "%d" given a string raises no check.
    NS_LOG(NS_CORE::LOG_NORM, "%d", arg());
    NS_LOG_RAW(NS_CORE::LOG_NORM, "%d", arg());
    NS_LOG_OBJ(NS_CORE::LOG_NORM, "C", "1", "m", "%d", arg());
    ThreadLogger::current().logf(NS_CORE::LOG_NORM, "%d", "text");
    ThreadLogger::current().logfWithContext(NS_CORE::LOG_NORM, "ctx", "%d", "text");
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(checks.count(), 0u);

    // The same bad conversion on an enabled type is reported.
    captured([] { NS_LOG(NS_CORE::LOG_2STRING, "%d", "text"); });
    // Formatting happens only on the enabled type, so the mismatch raises exactly one check.
    EXPECT_EQ(checks.count(), 1u);
}

TEST(ThreadLoggerTest, FormatWithoutArgumentsIsWrittenUnchanged) {
    NS_CORE::AssertCapture checks;
    // With no arguments the format is not interpreted: "100% %d raw" is kept and raises no check;
    // with an argument, "%%" becomes "%".
    EXPECT_EQ(captured([] { NS_LOG_RAW(NS_CORE::LOG_2STRING, "100% %d raw"); }), "100% %d raw");
    EXPECT_EQ(captured([] { NS_LOG_CTX(NS_CORE::LOG_2STRING, "CTX::f", "50% off"); }),
              "CTX::f - 50% off");
    EXPECT_EQ(captured([] { NS_LOG_OBJ(NS_CORE::LOG_2STRING, "C", "i", "m", "%s"); }),
              "C(i)::m - %s");
    EXPECT_EQ(captured([] { NS_LOG_CTX(NS_CORE::LOG_2STRING, "CTX::f", "%d%%", 5); }),
              "CTX::f - 5%");
    EXPECT_EQ(checks.count(), 0u);
}

TEST(ThreadLoggerTest, LogAtMacroNamesThisFile) {
    // The file shows up with no directory and no extension, followed by the line number of the
    // macro.
    EXPECT_THAT(captured([] { NS_LOG_AT(NS_CORE::LOG_2STRING); }),
                ::testing::MatchesRegex("Log at core_threadlogger_test:[0-9]+"));
}

// stripNsPrefix drops only a leading "NS_"; classContext stops at the first '(' and then cuts at
// the last "::", so the lambda name gives "CORE::Watchdog"; paths have no "::" and stay whole
// there, while baseName accepts either separator.
TEST(ThreadLoggerTest, NameHelpers) {
    const struct {
        const char* input;
        const char* stripped;
        const char* cls;
        const char* base;
    } cases[] = {
        {"NS_CORE::Udp4Socket::send", "CORE::Udp4Socket::send", "CORE::Udp4Socket",
         "NS_CORE::Udp4Socket::send"},
        {"NS_CORE::Watchdog::run()::<lambda()>", "CORE::Watchdog::run()::<lambda()>",
         "CORE::Watchdog", "NS_CORE::Watchdog::run()::<lambda()>"},
        {"main", "main", "main", "main"},
        {"helper(int)", "helper(int)", "helper", "helper(int)"},
        {"C:\\src\\core\\core_dir.cpp", "C:\\src\\core\\core_dir.cpp",
         "C:\\src\\core\\core_dir.cpp", "core_dir.cpp"},
        {"libs/core/core_dir.cpp", "libs/core/core_dir.cpp", "libs/core/core_dir.cpp",
         "core_dir.cpp"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NS_CORE::stripNsPrefix(c.input), c.stripped) << c.input;
        EXPECT_EQ(NS_CORE::classContext(c.input), c.cls) << c.input;
        EXPECT_EQ(NS_CORE::baseName(c.input), c.base) << c.input;
    }
}

// The span has to skip return types and parameter lists, drop lambda suffixes and template notes,
// and keep operator names whole, including "operator()" and "operator bool".
TEST(LogContextTest, GccFunctionNamesGiveQualifiedNames) {
    const struct {
        const char* pretty;
        const char* context;
    } cases[] = {
        {"static bool NS_UTL::FileUtils::renameFile(const std::string&, const std::string&)",
         "UTL::FileUtils::renameFile"},
        {"NS_UTL::FileUtils::renameFile(const std::string&, const std::string&)::<lambda()>",
         "UTL::FileUtils::renameFile"},
        {"NS_UTL::FileUtils::m() const::<lambda(int)>::<lambda()>", "UTL::FileUtils::m"},
        {"std::map<int, std::vector<int> > NS_X::Y::table()", "X::Y::table"},
        {"const char* NS_X::name()", "X::name"},
        {"NS_UTL::FileUtils::operator()(int)::<lambda()>", "UTL::FileUtils::operator()"},
        {"NS_UTL::FileUtils::operator<(const NS_UTL::FileUtils&) const",
         "UTL::FileUtils::operator<"},
        {"std::ostream& NS_X::operator<<(std::ostream&, const T&)", "X::operator<<"},
        {"NS_UTL::FileUtils::operator bool() const::<lambda()>", "UTL::FileUtils::operator bool"},
        {"NS_UTL::Tp<int>::f(int)::<lambda()>", "UTL::Tp<int>::f"},
        {"void NS_UTL::tf(T) [with T = int]", "UTL::tf"},
        {"{anonymous}::anon()", "{anonymous}::anon"},
        {"NS_KERN::Kernel::~Kernel()", "KERN::Kernel::~Kernel"},
        {"main", "main"},
    };
    for (const auto& c : cases) {
        const std::string_view all(c.pretty);
        const auto span = NS_CORE::detail::functionNameSpan(all);
        EXPECT_EQ(NS_CORE::stripNsPrefix(all.substr(span.first, span.second - span.first)),
                  c.context)
            << c.pretty;
    }
}

}  // namespace

// Call sites as the libraries write them; the contexts come from the compiler.
namespace NS_UTL {
// Real call sites: the macros derive the context from the compiler's function name, so each
// expected text starts with the qualified member name without "NS_".
struct FileUtils {
    static std::string renameFile(const std::string& from) {
        return captured([&] { NS_LOG(NS_CORE::LOG_2STRING, "renamed %s", from); });
    }
    std::string inLambda() const {
        // A lambda inside a member logs under the enclosing member's name, not the lambda's.
        auto inner = [](int n) {
            return captured([&] { NS_LOG(NS_CORE::LOG_2STRING, "n=%d", n); });
        };
        return inner(2);
    }
    std::string operator()(int) {
        // "(call)" starts with '(', so it is joined to "operator()" with no separator.
        return captured([] { NS_LOG(NS_CORE::LOG_2STRING, "(call)"); });
    }
    FileUtils() {
        // An empty text leaves just the constructor's context, "UTL::FileUtils::FileUtils".
        d_built = captured([] { NS_LOG(NS_CORE::LOG_2STRING, ""); });
    }
    std::string d_built;
};
// The template argument stays part of the context, as in "UTL::Holder<int>::get".
template <class T>
struct Holder {
    std::string get(T) {
        return captured([] { NS_LOG(NS_CORE::LOG_2STRING, "got"); });
    }
};
}  // namespace NS_UTL

namespace {

TEST(LogContextTest, ContextsFromRealCallSites) {
    NS_UTL::FileUtils utils;
    EXPECT_EQ(NS_UTL::FileUtils::renameFile("a.txt"), "UTL::FileUtils::renameFile - renamed a.txt");
    EXPECT_EQ(utils.inLambda(), "UTL::FileUtils::inLambda - n=2");
    EXPECT_EQ(utils(1), "UTL::FileUtils::operator()(call)");
    EXPECT_EQ(utils.d_built, "UTL::FileUtils::FileUtils");
    EXPECT_EQ(NS_UTL::Holder<int>().get(1), "UTL::Holder<int>::get - got");
}

// Several threads log at once, each with its own captures, while the main thread switches an
// unrelated type on and off; every line must arrive once, in its thread's order, with its
// thread's number. Run under the thread sanitizer as well.
struct CollectingImpl : NS_CORE::LogImpl {
    // Points at the test's local map; the test detaches the implementation before the map goes out
    // of scope.
    std::map<std::uint32_t, std::vector<std::string>>* lines;
    // Stores each line's text under the number of the thread that logged it and ignores the other
    // arguments.
    void log(std::uint32_t, std::uint32_t thread, const NS_CORE::LogTypeEntry*, std::uint8_t,
             const char* text, std::int32_t length) override {
        (*lines)[thread].emplace_back(text, static_cast<std::size_t>(length));
    }
};

TEST(ThreadLoggerConcurrencyTest, ManyThreadsLogAtOnce) {
    MasterLogger& hub = MasterLogger::instance();
    const LogType type = hub.registerLogType("TL_THREADS");
    const LogType toggled = hub.registerLogType("TL_TOGGLED");
    hub.setLevel(type, 4);
    std::map<std::uint32_t, std::vector<std::string>> lines;
    auto* impl = new CollectingImpl;
    impl->lines = &lines;
    hub.setImpl(impl);

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::mutex mutex;
    std::set<std::uint32_t> numbers;
    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            LogCapture capture;
            for (int i = 0; i < kLines; ++i) {
                // Each iteration logs three lines: only the LOG_2STRING one reaches the thread's
                // capture, so it counts kLines, and only the lines of type are expected at the
                // collecting implementation.
                NS_LOG_CTX(type, "T", "worker %d line %d", t, i);
                NS_LOG_RAW(NS_CORE::LOG_2STRING, "%d", i);
                NS_LOG_RAW(toggled, "maybe %d", i);
            }
            EXPECT_EQ(capture.lineCount(), kLines);
            {
                std::lock_guard<std::mutex> lock(mutex);
                numbers.insert(ThreadLogger::current().threadNumber());
            }
            ++finished;
        });
    }
    // The main thread keeps flipping toggled until every worker is done, so workers test that type
    // while its mask bit changes.
    for (int i = 0; finished.load() < kThreads; ++i) hub.setEnabled(toggled, i % 2 == 0);
    for (auto& thread : threads) thread.join();
    hub.setEnabled(toggled, false);
    // Removes the collecting implementation before lines, which it writes into, goes out of scope.
    hub.setImpl(nullptr);

    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads));
    // Every worker gets its own nonzero number, since 0 belongs to the main thread.
    EXPECT_EQ(numbers.count(0), 0u);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [number, texts] : lines) {
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(kLines)) << number;
        const std::string first = texts.front();
        // The worker prefix is taken from the first line, e.g. "worker 3"; each later line must
        // match it with i in order, which shows that nothing was lost, duplicated, reordered or
        // mixed between threads.
        const std::string worker = first.substr(0, first.find(" line"));
        for (int i = 0; i < kLines; ++i) EXPECT_EQ(texts[i], worker + " line " + std::to_string(i));
    }
}

}  // namespace
