/*
 * Tests the collector through private instances, each reading a temporary folder: the settings and
 * exclusion files it parses, the XML escaping and error-logging helpers, and the reports and log
 * requests it sends. Each TestInterface gets a Setup pointing at a TempDir, so the working
 * directory's settings are never read. A WallClock object swaps the wall-clock source for its
 * lifetime, which fixes the utc stamps, the exclusion day window and the timing of the 1800-second
 * report passes. The sending tests listen on two UdpReceivers: one is the collector named in the
 * settings and the other is the log sender passed in Setup. Each take() returns one datagram, or
 * nothing when none is waiting.
 */
#include "core_testinterface.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core_globals.h"
#include "core_rcsname.h"
#include "core_testlog.h"
#include "core_testsupport.h"
#include "core_time.h"

namespace {

using NS_CORE::TestInterface;
using NS_CORE::testing::LogRecorder;
using NS_CORE::testing::TempDir;
using NS_CORE::testing::UdpReceiver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Converts a UTC civil time to seconds since 1970, the unit of both the wall clock and the
// report's utc field. The hour, minute and second default to midnight.
std::int64_t unixSeconds(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0) {
    return absl::ToUnixSeconds(absl::FromCivil(
        absl::CivilSecond(year, month, day, hour, minute, second), absl::UTCTimeZone()));
}

// The wall clock, driven by the test.
class WallClock {
public:
    // Stores the start time before installing the source, so the very first read already sees it.
    // The previous source is kept so the destructor can put it back.
    explicit WallClock(std::int64_t seconds) {
        s_seconds.store(seconds);
        d_previous = NS_CORE::setWallClockSource(&read);
    }
    ~WallClock() { NS_CORE::setWallClockSource(d_previous); }
    void set(std::int64_t seconds) { s_seconds.store(seconds); }

private:
    // read is static, so the time lives in one static atomic shared by all WallClock objects;
    // nested clocks all set the same value.
    static NS_CORE::TimeValue read() { return NS_CORE::TimeValue{s_seconds.load(), 0}; }
    static inline std::atomic<std::int64_t> s_seconds{0};
    NS_CORE::WallClockSource d_previous;
};

// Every time-dependent test uses this fixed instant. Because it is half a day past midnight, the
// exclusion dates fall on half-day ages, which the whole-day count rounds down.
const std::int64_t kNoon = unixSeconds(2024, 5, 10, 12);

// ---- settings file --------------------------------------------------------------------

TEST(TestInterfaceIniTest, NoSettingsFileKeepsTheDefaults) {
    // The temporary folder is empty, so neither a settings file nor an exclusion file exists and
    // every value stays at its built-in default.
    TempDir dir;
    TestInterface ti(TestInterface::Setup{dir.prefix()});
    EXPECT_EQ(ti.flags(), 0u);
    EXPECT_EQ(ti.sendAddress(), "");  // no collector built in
    EXPECT_EQ(ti.sendPort(), 25000);
    EXPECT_EQ(ti.assertLevel(), 1);
    EXPECT_EQ(ti.symbolServerAddress(), "");
}

TEST(TestInterfaceIniTest, SettingsTable) {
    // Each case writes one settings file into a fresh folder, then checks the flags, address, port
    // and the exact warning lines logged while the interface was built.
    struct Case {
        const char* name;
        std::string ini;
        unsigned flags;
        std::string address;
        int port;
        std::vector<std::string> warnings;
    };
    const std::string sendOn = "[assert]\nsend true\n";
    // The cases pin the parser. A port is kept only from 1 to 65534; any other value, and
    // "default", leaves the previous port. true, t, 1 and enable switch a flag on; false, f and
    // disable switch it off. Abort bits are never set from the file. Unknown keys in [general] and
    // [assert] are ignored silently, while an unknown [alert] value or an unknown section is
    // warned about. Comments, blank lines, lines before any section and "[]" are skipped, and
    // surrounding whitespace, including '\r', is trimmed.
    const Case cases[] = {
        {"general values",
         "[general]\nsend_address 127.0.0.5\nsend_port 26000\n",
         0,
         "127.0.0.5",
         26000,
         {}},
        {"port too large", "[general]\nsend_port 70000\n", 0, "", 25000, {}},
        {"port zero", "[general]\nsend_port 0\n", 0, "", 25000, {}},
        {"port 65535", "[general]\nsend_port 65535\n", 0, "", 25000, {}},
        {"port 65534", "[general]\nsend_port 65534\n", 0, "", 65534, {}},
        {"port not a number", "[general]\nsend_port abc\n", 0, "", 25000, {}},
        {"default keeps", "[general]\nsend_port 26000\nsend_port default\n", 0, "", 26000, {}},
        {"unknown general key", "[general]\nwhatever 1\n", 0, "", 25000, {}},
        {"send true", sendOn, 0x02, "", 25000, {}},
        {"send words", "[assert]\nsend t\nbacktrace enable\n", 0x06, "", 25000, {}},
        {"send then off", "[assert]\nsend 1\nsend disable\nbacktrace f\n", 0, "", 25000, {}},
        {"abort true stays clear",
         "[assert]\nabort true\nsend true\nabort 1\n",
         0x02,
         "",
         25000,
         {}},
        {"values are case-sensitive",
         "[assert]\nsend True\nabort yes\nbacktrace ON\n",
         0,
         "",
         25000,
         {"WARN Log at core_testinterface:679", "WARN Log at core_testinterface:664",
          "WARN Log at core_testinterface:694"}},
        {"unknown assert key", "[assert]\nbogus true\n", 0, "", 25000, {}},
        {"alert flags",
         "[alert]\nsend enable\nbacktrace 1\nabort true\nabort maybe\n",
         0x30,
         "",
         25000,
         {}},
        {"unknown alert key",
         "[alert]\nloud yes\n",
         0,
         "",
         25000,
         {"WARN TestInterface::loadIni - unhandled val 'yes' in section 'alert'"}},
        {"unknown section",
         "[extra]\nkey value\n",
         0,
         "",
         25000,
         {"WARN TestInterface::loadIni - unhandled section 'extra'"}},
        {"key without value",
         "[assert]\nsend\n",
         0,
         "",
         25000,
         {"WARN TestInterface::loadIni - unhandled section 'assert'"}},
        {"comments, blanks and lines before a section",
         "send_port 1\n# [general]\n\n   \t\n[general]\n#send_port 2\n\tsend_port   3  \r\n",
         0,
         "",
         3,
         {}},
        {"two-character bracket is no section", "[general]\n[] 5\nsend_port 4\n", 0, "", 4, {}},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure with the case name. The recorder exists before the
        // interface, so warnings logged by the constructor are captured.
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("settings/testing.ini", c.ini);
        LogRecorder recorder;
        TestInterface ti(TestInterface::Setup{dir.prefix()});
        EXPECT_EQ(ti.flags(), c.flags);
        EXPECT_EQ(ti.sendAddress(), c.address);
        EXPECT_EQ(ti.sendPort(), c.port);
        // labelled() yields each recorded line as its level name followed by its text; an empty
        // list means nothing was logged.
        EXPECT_EQ(recorder.labelled(), c.warnings);
    }
}

TEST(TestInterfaceIniTest, AssertLevelAndSymbolServer) {
    // No value, whether in range or not, changes the assert level from 1, while
    // symbol_server_address is stored exactly as written.
    for (const char* level : {"1", "2", "3", "0", "4", "x"}) {
        TempDir dir;
        dir.write("settings/testing.ini", std::string("[general]\nassert_level ") + level +
                                              "\nsymbol_server_address sym.local\n");
        TestInterface ti(TestInterface::Setup{dir.prefix()});
        EXPECT_EQ(ti.assertLevel(), 1) << level;
        EXPECT_EQ(ti.symbolServerAddress(), "sym.local");
    }
}

// The alternative file is read only while testing.ini is missing. Once testing.ini exists its port
// wins, even though the alternative file still holds another one.
TEST(TestInterfaceIniTest, AlternativeFileOnlyWhenTheFirstIsMissing) {
    TempDir dir;
    dir.write("settings/testing.alt.ini", "[general]\nsend_port 2001\n");
    EXPECT_EQ(TestInterface(TestInterface::Setup{dir.prefix()}).sendPort(), 2001);
    dir.write("settings/testing.ini", "[general]\nsend_port 2002\n");
    EXPECT_EQ(TestInterface(TestInterface::Setup{dir.prefix()}).sendPort(), 2002);
}

TEST(TestInterfaceIniTest, SetFlagsNeverRaisesTheAbortBits) {
    TempDir dir;
    TestInterface ti(TestInterface::Setup{dir.prefix()});
    // 0x3f has every flag set. Turning them all on yields 0x36, which is every flag except
    // AbortOnAssert (0x01) and AbortOnAlert (0x08).
    ti.setFlags(0x3f, true);
    EXPECT_EQ(ti.flags(), 0x36u);
    // Clearing SendAsserts (0x02) and BacktraceAlerts (0x20) from 0x36 leaves 0x14.
    // clearAssertAbort then changes nothing, because that bit was never set.
    ti.setFlags(TestInterface::SendAsserts | TestInterface::BacktraceAlerts, false);
    EXPECT_EQ(ti.flags(), 0x14u);
    ti.clearAssertAbort();
    EXPECT_EQ(ti.flags(), 0x14u);
}

// ---- exclusions -----------------------------------------------------------------------

TEST(TestInterfaceExclusionTest, LinesTable) {
    // A listed day counts while fewer than 3 whole days separate it from the clock in either
    // direction. At noon this admits the dates two days back and two days ahead.
    WallClock clock(kNoon);  // 2024-05-10 12:00 UTC
    struct Case {
        std::string line;
        bool used;
    };
    const Case cases[] = {
        {"core_a 12 2024-05-10", true},          // today
        {"core_a 13 2024-05-09", true},          // yesterday
        {"core_a 14 2024-05-08", true},          // 2.5 days back: 2 whole days
        {"core_a 15 2024-05-07", false},         // 3 whole days back
        {"core_a 16 2024-05-12", true},          // ahead
        {"core_a 17 2024-05-13", true},          // 2.5 days ahead
        {"core_a 18 2024-05-14", false},         // 3.5 days ahead
        {"core_a 19 2024-05-03", false},         // a week ago
        {"core_a 0 2024-05-10", false},          // line not above 0
        {"core_a -4 2024-05-10", false},         // negative line
        {"core_a x 2024-05-10", false},          // line not a number
        {"#core_a 20 2024-05-10", false},        // comment
        {"core_a 21", false},                    // too few tokens
        {"core_a 22 2024/05/10", false},         // wrong separators
        {"core_a 23 2024-5-10", false},          // not 10 characters
        {"core_a 24 2024-05-10x", false},        // not 10 characters
        {"core_a 25 2024-0a-10", false},         // not a date
        {"core_a\t26\t2024-05-10\tnote", true},  // tabs, extra token
    };
    // Builds the file from all cases and the expected list from the used ones. The name runs to
    // the first space or tab; stoi reads the line number and stops at the next separator. The used
    // cases are already in sorted order, which exclusions() keeps.
    std::string file;
    std::vector<std::pair<std::string, int>> expected;
    for (const Case& c : cases) {
        file += c.line + "\n";
        if (c.used) {
            std::string name = c.line.substr(0, c.line.find_first_of(" \t"));
            expected.emplace_back(name, std::stoi(c.line.substr(name.size() + 1)));
        }
    }
    TempDir dir;
    dir.write("settings/assert.exclude", file);
    TestInterface ti(TestInterface::Setup{dir.prefix()});
    EXPECT_EQ(ti.exclusions(), expected);
}

// The lines arrive unsorted. exclusions() sorts them by name and then by line, using string
// comparison, so core_a comes before core_ab. isExcluded matches name and line exactly: a name
// prefix, a neighbouring line or a null file never matches.
TEST(TestInterfaceExclusionTest, SortedByFileThenLineAndLookedUpExactly) {
    WallClock clock(kNoon);
    TempDir dir;
    // Only the fallback file exists.
    dir.write("assert.exclude",
              "core_b 1 2024-05-10\ncore_a 10 2024-05-10\ncore_ab 1 2024-05-10\n"
              "core_a 2 2024-05-10\n");
    TestInterface ti(TestInterface::Setup{dir.prefix()});
    using P = std::pair<std::string, int>;
    EXPECT_THAT(ti.exclusions(),
                ElementsAre(P{"core_a", 2}, P{"core_a", 10}, P{"core_ab", 1}, P{"core_b", 1}));
    EXPECT_TRUE(ti.isExcluded("core_a", 10));
    EXPECT_TRUE(ti.isExcluded("core_ab", 1));
    EXPECT_FALSE(ti.isExcluded("core_a", 1));
    EXPECT_FALSE(ti.isExcluded("core_a", 3));
    EXPECT_FALSE(ti.isExcluded("core_", 2));
    EXPECT_FALSE(ti.isExcluded("core_c", 1));
    EXPECT_FALSE(ti.isExcluded(nullptr, 1));
}

// When settings/assert.exclude is present, the top-level assert.exclude is not read at all, so its
// entry is absent.
TEST(TestInterfaceExclusionTest, PreferredFileWins) {
    WallClock clock(kNoon);
    TempDir dir;
    dir.write("assert.exclude", "core_b 1 2024-05-10\n");
    dir.write("settings/assert.exclude", "core_c 2 2024-05-10\n");
    TestInterface ti(TestInterface::Setup{dir.prefix()});
    EXPECT_FALSE(ti.isExcluded("core_b", 1));
    EXPECT_TRUE(ti.isExcluded("core_c", 2));
}

// ---- texts ----------------------------------------------------------------------------

TEST(EscapeXmlTest, Table) {
    // Besides the five entities, the table checks that a NUL byte passes through unchanged and
    // that an existing entity is escaped again.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a&b", "a&amp;b"},
        {"<tag>", "&lt;tag&gt;"},
        {"it's \"q\"", "it&apos;s &quot;q&quot;"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"&amp;", "&amp;amp;"},
        // The report is UTF-8: valid sequences stay, each byte that starts none becomes U+FFFD.
        {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"K\xF6nig", "K\xEF\xBF\xBDnig"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x80<\xFF", "\xEF\xBF\xBD&lt;\xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NS_CORE::escapeXml(in), out) << in;
}

TEST(LogSystemErrorTest, LogsPrefixAndTheSystemText) {
    LogRecorder recorder;
    // errno is set just before the call, because logSystemError reads the calling thread's last
    // error itself.
    errno = ENOENT;
    NS_CORE::logSystemError("opening settings");
    EXPECT_THAT(recorder.labelled(),
                ElementsAre("WARN opening settings: No such file or directory"));
}

// ---- reports --------------------------------------------------------------------------

std::string hostNameText() {
    // Mirrors the report's hostname field, which is '?' when gethostname fails. The zeroed buffer
    // is one byte longer than the length passed, so the name stays terminated even when it is
    // truncated.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "?";
    return NS_CORE::escapeXml(buffer);
}

std::string programName() {
    char buffer[4096];
    // readlink does not terminate the buffer, so its return value sizes the string. On failure the
    // path is empty; rfind then returns npos, npos + 1 wraps to 0, and substr gives "".
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    const std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(path.rfind('/') + 1);
}

// The defaults describe a first report: one failure since the last pass and one in total. utc is
// the time of the first unreported failure.
struct ExpectedReport {
    std::string type = "ASSERT";
    std::string file;
    int line = 0;
    std::string condition;
    std::string message;
    int level = 0;
    std::int64_t count = 1;
    std::int64_t total = 1;
    std::int64_t utc = 0;
};

// Checks a report byte for byte; only the build time, which the compiler fixes, is matched
// by its shape.
void expectReport(const std::optional<std::string>& datagram, const ExpectedReport& e) {
    ASSERT_TRUE(datagram.has_value()) << "no report";
    // The head reproduces the report byte for byte, whitespace included, with every text field
    // passed through escapeXml. The backtrace element is empty because this helper is only used
    // where backtraces are off.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<assert>\n  <type>" + e.type +
        "</type>  <file>" + NS_CORE::escapeXml(e.file) + "</file>\n  <line>" +
        std::to_string(e.line) + "</line>\n  <condition>" + NS_CORE::escapeXml(e.condition) +
        "</condition>\n  <message>" + NS_CORE::escapeXml(e.message) +
        "</message>  <backtrace></backtrace>  <level>" + std::to_string(e.level) +
        "</level>\n  <count>" + std::to_string(e.count) + "</count>\n  <total>" +
        std::to_string(e.total) + "</total>\n  <utc>" + std::to_string(e.utc) +
        "</utc>\n  <server>" + NS_CORE::escapeXml(programName()) + "</server>\n  <product>" +
        NS_CORE::Globals::appName() + "</product>\n  <swver>" + NS_CORE::releaseName() +
        "</swver>\n  <hostname>" + hostNameText() +
        "</hostname>\n  <os>win_i686</os>\n  <build_id>191120-144957</build_id>\n  <build_time>";
    const std::string tail = "</build_time>\n  <action>continue</action>\n</assert>";
    const std::string& text = *datagram;
    // Requires a non-empty build time between head and tail before the text is split.
    ASSERT_GT(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const std::string buildTime = text.substr(head.size(), text.size() - head.size() - tail.size());
    // Matches a month abbreviation, a space-padded day, a year and then hh:mm:ss.
    EXPECT_THAT(buildTime, ::testing::MatchesRegex("[A-Z][a-z][a-z] [ 0-9][0-9] [0-9]+ "
                                                   "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"));
}

void expectLogRequest(const std::optional<std::string>& datagram, const std::string& file,
                      int line) {
    ASSERT_TRUE(datagram.has_value()) << "no log request";
    // The first LogRequestHeader bytes (43) are four magic bytes followed by 39 zero bytes. A
    // small XML body with the file, line and program name follows them.
    std::string expected("\xD0\xC0\xB0\xA0", 4);
    expected.append(39, '\0');
    expected += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sendlogs>\n  <file>" +
                NS_CORE::escapeXml(file) + "</file>\n  <line>" + std::to_string(line) +
                "</line>\n  <server>" + NS_CORE::escapeXml(programName()) +
                "</server>\n</sendlogs>";
    EXPECT_EQ(*datagram, expected);
}

// A test interface that sends to two receivers of this test: the collector and the log sender.
class TestInterfaceSendTest : public ::testing::Test {
protected:
    void makeInterface(const std::string& assertSection = "[assert]\nsend true\n") {
        // Points the collector at this test's receiver on the loopback address, appends the given
        // section, and builds an interface whose log request goes to the second receiver. Calling
        // it again rewrites the file and replaces the interface, which rereads that file.
        d_dir.write("settings/testing.ini", "[general]\nsend_address 127.0.0.1\nsend_port " +
                                                std::to_string(d_collector.port()) + "\n" +
                                                assertSection);
        d_ti = std::make_unique<TestInterface>(
            TestInterface::Setup{d_dir.prefix(), d_logSender.port()});
    }
    void fail(const std::string& file, int line, const std::string& message = "m",
              int kind = TestInterface::KindAssert) {
        // The kindText argument becomes the report's condition, so every failure made through this
        // helper reports CHECKF as its condition, at level 0.
        d_ti->sendAsserts(kind, "CHECKF", file.c_str(), line, 0, message);
    }

    // The clock is declared first, so it is installed before the interface is built and restored
    // only after the interface is destroyed.
    WallClock d_clock{kNoon};
    TempDir d_dir;
    UdpReceiver d_collector;
    UdpReceiver d_logSender;
    std::unique_ptr<TestInterface> d_ti;
};

TEST_F(TestInterfaceSendTest, NothingIsSentWithoutSettings) {
    // Without a settings file sending is off, and the failure is not even recorded as a site.
    d_ti =
        std::make_unique<TestInterface>(TestInterface::Setup{d_dir.prefix(), d_logSender.port()});
    fail("core_a", 1);
    EXPECT_FALSE(d_collector.take());
    EXPECT_FALSE(d_logSender.take());
    EXPECT_FALSE(d_ti->site("core_a", 1));
}

TEST_F(TestInterfaceSendTest, NothingIsSentWithoutACollectorAddress) {
    // Sending is switched on but no send_address is set, so neither datagram goes out, not even
    // the log request.
    d_dir.write("settings/testing.ini", "[assert]\nsend true\n");
    d_ti =
        std::make_unique<TestInterface>(TestInterface::Setup{d_dir.prefix(), d_logSender.port()});
    fail("core_a", 1);
    EXPECT_FALSE(d_logSender.take());
    EXPECT_FALSE(d_collector.take());
}

TEST_F(TestInterfaceSendTest, FirstFailureSendsLogRequestAndReportByteForByte) {
    makeInterface();
    // Special characters in the file, condition and message exercise the escaping in both
    // datagrams. After one log request and one report, both receivers must be empty, and the site
    // counts one failure, already reported.
    d_ti->sendAsserts(TestInterface::KindAssert, "x < y && \"z\"", "core_<&>", 42, 1,
                      "msg 'a' & <b>");
    expectLogRequest(d_logSender.take(), "core_<&>", 42);
    ExpectedReport e;
    e.file = "core_<&>";
    e.line = 42;
    e.condition = "x < y && \"z\"";
    e.message = "msg 'a' & <b>";
    e.level = 1;
    e.utc = kNoon;
    expectReport(d_collector.take(), e);
    EXPECT_FALSE(d_collector.take());
    EXPECT_FALSE(d_logSender.take());

    const auto site = d_ti->site("core_<&>", 42);
    ASSERT_TRUE(site);
    EXPECT_EQ(site->count, 1);
    EXPECT_EQ(site->reported, 1);
}

TEST_F(TestInterfaceSendTest, AlertsNeedTheirOwnSwitch) {
    // With asserts on and alerts off, an alert sends nothing. The second makeInterface has only an
    // alert section, so asserts are off again; alerts then go out with type ALERT, and the empty
    // message becomes an empty element.
    makeInterface();
    fail("core_a", 5, "m", TestInterface::KindAlert);
    EXPECT_FALSE(d_collector.take());

    makeInterface("[alert]\nsend true\n");
    fail("core_a", 5, "", TestInterface::KindAlert);
    expectLogRequest(d_logSender.take(), "core_a", 5);
    ExpectedReport e;
    e.type = "ALERT";
    e.file = "core_a";
    e.line = 5;
    e.condition = "CHECKF";
    e.utc = kNoon;
    expectReport(d_collector.take(), e);
    fail("core_a", 6);  // asserts are off now
    EXPECT_FALSE(d_collector.take());
}

TEST_F(TestInterfaceSendTest, LaterFailuresWaitForThePassAfter1800Seconds) {
    makeInterface();
    ExpectedReport a;
    a.file = "core_a";
    a.line = 1;
    a.condition = "CHECKF";
    a.message = "m";

    fail("core_a", 1);  // first failure: log request and report at once
    expectLogRequest(d_logSender.take(), "core_a", 1);
    a.utc = kNoon;
    expectReport(d_collector.take(), a);

    // Counted, not reported: the first unreported failure asks for the logs once.
    d_clock.set(kNoon + 10);
    fail("core_a", 1);
    expectLogRequest(d_logSender.take(), "core_a", 1);
    // The failures at +1000 and +1800 are only counted. The log request already went out for this
    // round, and +1800 is not more than 1800 seconds after the pass at noon.
    d_clock.set(kNoon + 1000);
    fail("core_a", 1);
    d_clock.set(kNoon + 1800);
    fail("core_a", 1);
    EXPECT_FALSE(d_collector.take());
    EXPECT_FALSE(d_logSender.take());

    // More than 1800 s after the last pass: one report for the three failures since.
    d_clock.set(kNoon + 1801);
    // At +1801 a pass reports count 4 (the failures at +10, +1000, +1800 and +1801) against a
    // total of 5. utc is the first unreported failure, at +10.
    fail("core_a", 1);
    a.count = 4;
    a.total = 5;
    a.utc = kNoon + 10;
    expectReport(d_collector.take(), a);
    EXPECT_FALSE(d_collector.take());
    EXPECT_FALSE(d_logSender.take());

    // A clock that went back before the last pass makes a pass too.
    d_clock.set(kNoon + 1900);
    // The failure at +1900 starts a new unreported round, so only the log request goes out.
    fail("core_a", 1);
    expectLogRequest(d_logSender.take(), "core_a", 1);
    EXPECT_FALSE(d_collector.take());
    // +100 lies before the last pass at +1801, which also triggers a pass: count 2, total 7, and
    // utc +1900.
    d_clock.set(kNoon + 100);
    fail("core_a", 1);
    a.count = 2;
    a.total = 7;
    a.utc = kNoon + 1900;
    expectReport(d_collector.take(), a);
}

TEST_F(TestInterfaceSendTest, APassReportsEverySiteWithUnreportedFailures) {
    makeInterface();
    // core_b fails at noon and twice more at +5. Only the first failure is reported; the later two
    // are counted within the interval.
    fail("core_b", 7);
    d_clock.set(kNoon + 5);
    fail("core_b", 7);
    fail("core_b", 7);
    ASSERT_TRUE(d_collector.take());  // the first report of core_b:7
    EXPECT_FALSE(d_collector.take());
    // Drains the first failure's log request and the single request made for the first unreported
    // failure.
    d_logSender.take();
    d_logSender.take();

    // The first failure of another site makes a pass: both sites, in table order.
    d_clock.set(kNoon + 60);
    // A new site's first failure makes a pass at once, even inside the interval. Sites are visited
    // in map order, so core_a comes before core_b, which reports count 2, total 3 and utc +5.
    fail("core_a", 3, "other");
    expectLogRequest(d_logSender.take(), "core_a", 3);
    ExpectedReport a;
    a.file = "core_a";
    a.line = 3;
    a.condition = "CHECKF";
    a.message = "other";
    a.utc = kNoon + 60;
    expectReport(d_collector.take(), a);
    ExpectedReport b;
    b.file = "core_b";
    b.line = 7;
    b.condition = "CHECKF";
    b.message = "m";
    b.count = 2;
    b.total = 3;
    b.utc = kNoon + 5;
    expectReport(d_collector.take(), b);
    EXPECT_FALSE(d_collector.take());
}

TEST_F(TestInterfaceSendTest, AbortSettingStillReportsContinue) {
    // The abort key cannot set a flag, so the report's action reads continue.
    makeInterface("[assert]\nsend true\nabort true\n");
    fail("core_a", 1);
    const auto report = d_collector.take();
    ASSERT_TRUE(report);
    EXPECT_THAT(*report, ::testing::HasSubstr("<action>continue</action>"));
}

TEST_F(TestInterfaceSendTest, LatestFailureTextsGoIntoTheReport) {
    makeInterface();
    // The second failure, 2000 seconds later, replaces the condition, message and level. The pass
    // it triggers reports those latest texts.
    d_ti->sendAsserts(TestInterface::KindAssert, "first", "core_a", 9, 0, "one");
    d_clock.set(kNoon + 2000);
    d_ti->sendAsserts(TestInterface::KindAssert, "second", "core_a", 9, 1, "two");
    // This first datagram is the report of the first failure.
    ASSERT_TRUE(d_collector.take());
    const auto report = d_collector.take();
    ASSERT_TRUE(report);
    EXPECT_THAT(*report, ::testing::HasSubstr("<condition>second</condition>"));
    EXPECT_THAT(*report, ::testing::HasSubstr("<message>two</message>"));
    EXPECT_THAT(*report, ::testing::HasSubstr("<level>1</level>"));
}

TEST_F(TestInterfaceSendTest, BacktraceWithoutSendingIsLoggedOnceForTheFirstFailure) {
    // backtrace is on but send is off, so no datagram goes out. The first failure still stores a
    // backtrace in the site and logs it at LOG_CRIT between a START and an END line. The second
    // failure logs nothing more, hence exactly two lines.
    d_dir.write("settings/testing.ini", "[assert]\nbacktrace true\n");
    d_ti =
        std::make_unique<TestInterface>(TestInterface::Setup{d_dir.prefix(), d_logSender.port()});
    LogRecorder recorder;
    fail("core_a", 1);
    fail("core_a", 1);
    EXPECT_FALSE(d_collector.take());
    EXPECT_FALSE(d_logSender.take());

    const auto site = d_ti->site("core_a", 1);
    ASSERT_TRUE(site);
    EXPECT_EQ(site->count, 2);
    EXPECT_THAT(site->backtrace, ::testing::StartsWith("#01 in "));
    const auto lines = recorder.texts(NS_CORE::LOG_CRIT);
    ASSERT_EQ(lines.size(), 2u);
    // "Backtrace START ", dashes, the time the backtrace took, " --": 60 characters.
    const std::size_t split = lines[0].find("\n\n");
    ASSERT_NE(split, std::string::npos);
    // Dashes pad the START header to 60 characters, whatever the length of the duration text.
    EXPECT_EQ(split, 60u);
    EXPECT_THAT(lines[0].substr(0, split),
                ::testing::MatchesRegex("Backtrace START -+ [0-9.]+(ms|s) --"));
    EXPECT_EQ(lines[0].substr(split + 2), site->backtrace);
    EXPECT_EQ(lines[1], "Backtrace END ----------------------------------------------");
}

TEST_F(TestInterfaceSendTest, BacktraceGoesIntoTheReportAndTheLog) {
    // With sending on, the backtrace goes escaped into the report and also to the log. Here the
    // START line is compared as dashes only.
    makeInterface("[assert]\nsend true\nbacktrace true\n");
    LogRecorder recorder;
    fail("core_a", 1);
    const auto site = d_ti->site("core_a", 1);
    ASSERT_TRUE(site);
    ASSERT_FALSE(site->backtrace.empty());
    EXPECT_THAT(recorder.texts(NS_CORE::LOG_CRIT),
                ElementsAre("Backtrace START --------------------------------------------\n\n" +
                                site->backtrace,
                            "Backtrace END ----------------------------------------------"));
    const auto report = d_collector.take();
    ASSERT_TRUE(report);
    EXPECT_THAT(*report,
                HasSubstr("<backtrace>" + NS_CORE::escapeXml(site->backtrace) + "</backtrace>"));
    EXPECT_TRUE(d_logSender.take());

    // Later failures of the site take no new backtrace.
    recorder.clear();
    // 4000 seconds later a pass does run, but the stored backtrace is reused, so nothing is
    // logged.
    d_clock.set(kNoon + 4000);
    fail("core_a", 1);
    EXPECT_THAT(recorder.texts(NS_CORE::LOG_CRIT), IsEmpty());
}

}  // namespace
