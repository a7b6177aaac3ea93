/*
 * Collects failed checks (asserts and alerts) by source file and line. Depending on flags read
 * from an ini file, it logs a backtrace for the first hit at a site and sends XML reports by UDP
 * to a collector, after asking a local log sender over loopback to send logs. The constructor
 * loads dated exclusions and the ini settings. instance() returns the object installed by Replace,
 * or else a singleton made on first use whose socket is closed at exit. sendAsserts updates the
 * site's record under d_mutex, then does the slow work (backtrace, opening the socket, logging,
 * sending) outside the lock, and gathers what must go out in Outgoing.
 */
#include "core_testinterface.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core_consolewriter.h"
#include "core_dir.h"
#include "core_globals.h"
#include "core_log.h"
#include "core_rcsname.h"
#include "core_socket.h"
#include "core_stacktrace_win32.h"
#include "core_time.h"
#include "core_tokens.h"
#include "core_udp4socket.h"

namespace NS_CORE {

namespace {

// Each file name comes with a second name that is tried when the first cannot be opened; both are
// taken relative to d_setup.baseDir.
constexpr const char* kIniFile = "settings/testing.ini";
constexpr const char* kAltIniFile = "settings/testing.alt.ini";
constexpr const char* kExcludeFile = "settings/assert.exclude";
constexpr const char* kAltExcludeFile = "assert.exclude";
constexpr const char* kSeparators = " \n\r\t";
// fgets reads at most 999 characters at a time, so the rest of a longer line comes back on the
// next read and is parsed as a line of its own.
constexpr int kLineBuffer = 1000;  // lines of at most 999 characters
constexpr const char* kBuildId = "191120-144957";
constexpr const char* kOs = "win_i686";
constexpr const char* kLoadIniContext = "TestInterface::loadIni";
constexpr const char* kBacktraceEnd =
    "Backtrace END ----------------------------------------------";

// When not null, instance() returns this object instead of the singleton.
std::atomic<TestInterface*> s_replacement{nullptr};
// Counts TestInterface constructors in progress on this thread; isBuilding() reports whether it is
// above zero.
thread_local int t_building = 0;

enum class Truth { True, False, Neither };

// Matching is exact and case-sensitive, so "TRUE" or "yes" gives Neither.
Truth truthOf(const std::string& value) {
    if (value == "1" || value == "t" || value == "true" || value == "enable") return Truth::True;
    if (value == "0" || value == "f" || value == "false" || value == "disable") return Truth::False;
    return Truth::Neither;
}

// The program file's base name, "" when it cannot be read.
std::string programBaseName() {
    std::string path;
    if (!Dir::getModuleFilename(path)) return {};
    return std::string(baseName(path));
}

// One byte less than the buffer is passed, so the zeroed last byte still ends the string if the
// name is cut; the name is escaped because it goes into XML.
std::string hostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "?";
    return escapeXml(buffer);
}

// The date's start (UTC) lies within two whole days of now: "YYYY-MM-DD".
bool isRecentDate(const std::string& date) {
    // Only the shape "DDDD-DD-DD" is checked here; the fields themselves are not range-checked.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (date[i] < '0' || date[i] > '9') return false;
    const int year = std::atoi(date.substr(0, 4).c_str());
    const int month = std::atoi(date.substr(5, 2).c_str());
    const int day = std::atoi(date.substr(8, 2).c_str());
    const std::int64_t start =
        absl::ToUnixSeconds(absl::FromCivil(absl::CivilDay(year, month, day), absl::UTCTimeZone()));
    // A start 250000 seconds ahead gives 2 and passes, and one 259200 seconds behind gives -3 and
    // fails; because the division truncates, anything less than three days away in either
    // direction passes.
    const std::int64_t days = (start - wallClockNow().seconds) / 86400;  // toward zero
    return days >= -2 && days <= 2;
}

// Opens the first of the two files that can be read.
std::FILE* openFirst(const std::string& first, const std::string& second) {
    // Both files are opened in binary mode; the caller must close the file that is returned.
    std::FILE* file = std::fopen(first.c_str(), "rb");
    if (!file) file = std::fopen(second.c_str(), "rb");
    return file;
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at the start of p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t available) {
    // p must point at one or more readable bytes, since p[0] is read before available is checked.
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    // Only the second byte's range is narrowed: E0 needs A0..BF, which rules out overlong forms
    // below U+0800; ED needs 80..9F, which rules out surrogates; F0 needs 90..BF; and F4 needs
    // 80..8F, which caps the value at U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // available is checked before p[1] is read; for example ED A0 80 fails here because A0 is
    // above 9F.
    if (available < length || p[1] < low || p[1] > high) return 0;
    // Any third and fourth bytes only have to be of the form 10xxxxxx.
    for (std::size_t k = 2; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

// A bad byte is replaced by itself alone and the scan goes on from the next byte, so "\xC3a"
// becomes U+FFFD followed by 'a'. ASCII characters other than the five XML specials, control bytes
// included, are copied as they are.
std::string escapeXml(std::string_view text) {
    // The report declares itself UTF-8: a byte that starts no valid sequence becomes U+FFFD,
    // so that a reader of the report neither chokes on it nor learns the byte.
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    // The reserve covers only an output with no escapes; each escape or replacement makes the
    // string grow further.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t length = utf8SequenceLength(p + i, text.size() - i);
            if (length == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(text.data() + i, length);
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void logSystemError(const char* prefix) {
    // errno is read first, so that isLogEnabled and the log call cannot change the code that is
    // reported.
    const int code = errno;
    if (!isLogEnabled(LOG_WARN)) return;
    NS_LOG_RAW(LOG_WARN, "%s: %s", prefix ? prefix : "", std::system_category().message(code));
}

// What one failure sends and logs once this object's lock is released.
struct TestInterface::Outgoing {
    // The datagram for the local log sender; an empty string means no request is sent.
    std::string logRequest;
    // Text logged at LOG_CRIT, one entry for each log call.
    std::vector<std::string> critLines;
    // XML report datagrams for the collector.
    std::vector<std::string> reports;
};

TestInterface& TestInterface::instance() {
    // The replacement is checked on every call; this acquire load pairs with the stores made by
    // Replace.
    if (TestInterface* replacement = s_replacement.load(std::memory_order_acquire))
        return *replacement;
    // The static local is made once, even when threads race for it, and it is never deleted;
    // registering teardownAtExit makes sure the socket is closed when the program exits.
    static TestInterface* const s_instance = [] {
        auto* created = new TestInterface();
        std::atexit(&TestInterface::teardownAtExit);
        return created;
    }();
    return *s_instance;
}

TestInterface::TestInterface() : TestInterface(Setup{}) {}

bool TestInterface::isBuilding() { return t_building > 0; }

TestInterface::TestInterface(Setup setup) : d_setup(std::move(setup)) {
    // Raises t_building for the whole constructor, loadExclusions and loadIni included, and lowers
    // it again even if the constructor throws.
    struct Building {
        Building() { ++t_building; }
        ~Building() { --t_building; }
    } building;
    const std::string& release = releaseName();
    d_swver = release.empty() ? "current" : escapeXml(release);
    d_server = escapeXml(programBaseName());
    d_hostname = hostName();
    // The date and time at which this file was compiled.
    d_build_time = std::string(__DATE__) + " " + __TIME__;
    loadExclusions();
    loadIni();
}

TestInterface::~TestInterface() = default;

// This goes through instance(), so it closes the socket of a replacement if one is installed at
// exit.
void TestInterface::teardownAtExit() { instance().closeSocket(); }

void TestInterface::closeSocket() {
    std::lock_guard<std::mutex> lock(d_mutex);
    // From now on socket() and sendAsserts return early, so no new socket is opened and no report
    // is sent.
    d_closed = true;
    d_socket.reset();  // a send in flight keeps its own reference
}

// Plain concatenation: a non-empty baseDir needs a trailing separator, since "x" would give
// "xsettings/testing.ini".
std::string TestInterface::path(const char* name) const { return d_setup.baseDir + name; }

void TestInterface::loadExclusions() {
    std::FILE* file = openFirst(path(kExcludeFile), path(kAltExcludeFile));
    if (!file) return;
    Tokens tokens(kSeparators);
    char buffer[kLineBuffer];
    while (std::fgets(buffer, sizeof buffer, file)) {
        tokens.split(buffer, static_cast<int>(std::strlen(buffer)));
        if (tokens.count() < 3 || tokens.token(0).starts_with("#")) continue;
        const int line = tokens.getInt(1);
        if (tokens.error() != Tokens::NoError || line <= 0) continue;
        if (!isRecentDate(tokens.token(2))) continue;
        d_exclusions.emplace_back(tokens.token(0), line);
    }
    std::fclose(file);
    std::sort(d_exclusions.begin(), d_exclusions.end());
}

// A "[name]" token starts a section, and lines that come before any section are ignored. A value
// of "default" leaves the setting as it was. The flags change only a local copy that is stored
// once at the end, so a reader sees either the old flags or the final ones.
void TestInterface::loadIni() {
    std::FILE* file = openFirst(path(kIniFile), path(kAltIniFile));
    if (!file) return;
    Tokens tokens(kSeparators);
    std::string section;
    unsigned flags = d_flags.load();
    char buffer[kLineBuffer];
    while (std::fgets(buffer, sizeof buffer, file)) {
        tokens.split(buffer, static_cast<int>(std::strlen(buffer)));
        if (tokens.count() == 0 || tokens.token(0).starts_with("#")) continue;
        const std::string& first = tokens.token(0);
        if (first.size() > 2 && first.front() == '[' && first.back() == ']') {
            section = first.substr(1, first.size() - 2);
            continue;
        }
        if (section.empty()) continue;
        const std::string& key = first;
        const bool hasValue = tokens.count() >= 2;
        const std::string value = hasValue ? tokens.token(1) : std::string();
        if (hasValue && value == "default") continue;

        if (hasValue && section == "general") {
            if (key == "send_address") {
                d_send_address = value;
            } else if (key == "send_port") {
                // A port outside 1..65534, or a value that is not a number, leaves d_send_port
                // unchanged.
                const int port = tokens.getInt(1);
                if (tokens.error() == Tokens::NoError && port >= 1 && port <= 65534)
                    d_send_port = port;
            } else if (key == "symbol_server_address") {
                d_symbol_server_address = value;
            } else if (key == "assert_level") {
                const int level = tokens.getInt(1);
                if (tokens.error() == Tokens::NoError && level >= 1 && level <= 3)
                    d_assert_level = 1;
            }
        } else if (hasValue && section == "assert") {
            const Truth truth = truthOf(value);
            if (key == "abort") {
                if (truth == Truth::True)
                    flags &= ~(AbortOnAssert | AbortOnAlert);
                else if (truth == Truth::False)
                    flags &= ~AbortOnAssert;
                else
                    logAt(LOG_WARN, "core_testinterface", 664);
            } else if (key == "send") {
                // Turning sending on also clears both abort bits, the same rule that setFlags
                // applies.
                if (truth == Truth::True)
                    flags = (flags | SendAsserts) & ~(AbortOnAssert | AbortOnAlert);
                else if (truth == Truth::False)
                    flags &= ~SendAsserts;
                else
                    logAt(LOG_WARN, "core_testinterface", 679);
            } else if (key == "backtrace") {
                if (truth == Truth::True)
                    flags = (flags | BacktraceAsserts) & ~(AbortOnAssert | AbortOnAlert);
                else if (truth == Truth::False)
                    flags &= ~BacktraceAsserts;
                else
                    logAt(LOG_WARN, "core_testinterface", 694);
            }
        } else if (hasValue && section == "alert") {
            const Truth truth = truthOf(value);
            if (key == "abort") {
                if (truth == Truth::True)
                    flags &= ~(AbortOnAssert | AbortOnAlert);
                else if (truth == Truth::False)
                    flags &= ~AbortOnAlert;
            } else if (key == "send") {
                if (truth == Truth::True)
                    flags = (flags | SendAlerts) & ~(AbortOnAssert | AbortOnAlert);
                else if (truth == Truth::False)
                    flags &= ~SendAlerts;
            } else if (key == "backtrace") {
                if (truth == Truth::True)
                    flags = (flags | BacktraceAlerts) & ~(AbortOnAssert | AbortOnAlert);
                else if (truth == Truth::False)
                    flags &= ~BacktraceAlerts;
            } else {
                // Keys in the alert section that are not handled are logged; values that are
                // neither true nor false are ignored without a message.
                NS_LOG_CTX(LOG_WARN, kLoadIniContext, "unhandled val '%s' in section '%s'", value,
                           section);
            }
        } else {
            // Reached for sections other than general, assert and alert, and also for a key with
            // no value in any section, since every branch above needs a value.
            NS_LOG_CTX(LOG_WARN, kLoadIniContext, "unhandled section '%s'", section);
        }
    }
    std::fclose(file);
    d_flags.store(flags);
}

void TestInterface::setFlags(unsigned mask, bool on) {
    std::lock_guard<std::mutex> lock(d_mutex);
    const unsigned flags = d_flags.load();
    // Turning any bits on also clears both abort bits, while turning bits off clears only the
    // mask: flags SendAsserts|AbortOnAssert with setFlags(BacktraceAsserts, true) give
    // SendAsserts|BacktraceAsserts.
    d_flags.store(on ? (flags | mask) & ~(AbortOnAssert | AbortOnAlert) : flags & ~mask);
}

void TestInterface::clearAssertAbort() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_flags.fetch_and(~static_cast<unsigned>(AbortOnAssert));
}

unsigned TestInterface::flags() const { return d_flags.load(); }

// The file name and the line must both match an entry exactly, and a null file counts as "". No
// lock is taken; d_exclusions is written only while the constructor runs.
bool TestInterface::isExcluded(const char* file, int line) const {
    if (d_exclusions.empty()) return false;
    const std::pair<std::string, int> key(file ? file : "", line);
    const auto found = std::lower_bound(d_exclusions.begin(), d_exclusions.end(), key);
    return found != d_exclusions.end() && *found == key;
}

// Returns a copy made under the lock, or nullopt for a site that has never been hit.
std::optional<TestInterface::SiteRecord> TestInterface::site(const std::string& file,
                                                             int line) const {
    std::lock_guard<std::mutex> lock(d_mutex);
    const auto found = d_sites.find({file, line});
    if (found == d_sites.end()) return std::nullopt;
    return found->second.record;
}

// The socket is opened outside the lock, so two threads may each open one; the one that stores
// second keeps the stored socket, and its own socket is released. d_closed is checked again
// because closeSocket may have run in the meantime.
std::shared_ptr<Udp4Socket> TestInterface::socket() {
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (d_closed) return nullptr;
        if (d_socket) return d_socket;
    }
    // Opened without the lock: a failure here logs, and logging must never wait under it.
    auto fresh = std::make_shared<Udp4Socket>();
    if (!fresh->open(0)) {
        static constexpr char kText[] = "TestInterface:sendAsserts - failed creating socket\n";
        ConsoleWriter::standardError().write(std::string_view(kText, sizeof kText - 1));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_closed) return nullptr;
    if (!d_socket) d_socket = std::move(fresh);
    return d_socket;
}

// A site's record is updated on every hit. Its first hit can take a backtrace and always starts a
// report pass when sending is on; later hits report only when more than ReportInterval seconds
// have passed or the clock went back.
void TestInterface::sendAsserts(int kind, const char* kindText, const char* file, int line,
                                int level, const std::string& message) {
    const unsigned flags = d_flags.load();
    const bool alert = kind == KindAlert;
    // Without a collector address there is nowhere to send to.
    const bool send = (flags & (alert ? SendAlerts : SendAsserts)) != 0 && !d_send_address.empty();
    const bool backtrace = (flags & (alert ? BacktraceAlerts : BacktraceAsserts)) != 0;
    if (!send && !backtrace) return;

    // Nothing below logs or sends while the lock is held: a back-end that fails a check runs
    // under the log hub's lock and comes here for this lock.
    const std::pair<std::string, int> key(file ? file : "", line);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (d_closed) return;
        // operator[] creates the site on its first hit. The condition, message and level are
        // overwritten by each hit, so a report carries those of the latest hit.
        SiteState& state = d_sites[key];
        SiteRecord& record = state.record;
        record.file = key.first;
        record.line = line;
        record.kind = alert ? KindAlert : KindAssert;
        record.condition = kindText ? kindText : "";
        record.message = message;
        record.level = level;
        ++record.count;
        first = record.count == 1;
        // While this is set, reportPass skips the site, so its first report never goes out without
        // its backtrace.
        if (first && backtrace) state.backtracePending = true;
    }

    Outgoing out;
    std::string trace;
    if (first && backtrace) {
        const std::int64_t start = monotonicMs();
        trace = backtraceText();
        // The time taken is clamped at zero in case the monotonic readings come out reversed.
        const std::int64_t took = std::max<std::int64_t>(monotonicMs() - start, 0);
        {
            std::lock_guard<std::mutex> lock(d_mutex);
            // The site is looked up again because the lock was dropped; sites are never erased, so
            // the entry is still there.
            SiteState& state = d_sites[key];
            state.record.backtrace = trace;
            state.backtracePending = false;
        }
        if (!send) {
            const std::string duration = durationText(static_cast<std::uint64_t>(took));
            std::string text = "Backtrace START ";
            // The dashes line the duration up to one column: a 4-character duration gets 36
            // dashes, and one of 40 characters or more gets none.
            if (duration.size() < 40) text.append(40 - duration.size(), '-');
            text += ' ';
            text += duration;
            text += " --\n\n";
            text += trace;
            out.critLines.push_back(std::move(text));
            out.critLines.push_back(kBacktraceEnd);
        }
    }
    // When nothing is sent, only the backtrace lines of a first hit are logged; any other hit logs
    // nothing.
    if (!send) {
        for (const std::string& text : out.critLines) NS_LOG_RAW(LOG_CRIT, "%s", text);
        return;
    }

    const std::shared_ptr<Udp4Socket> socket = this->socket();
    // Without a socket the call stops here; the backtrace stays stored in the record, but no CRIT
    // lines are logged.
    if (!socket) return;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (d_closed) return;
        SiteRecord& record = d_sites[key].record;
        // The first hit since the last report (for example reported 5 and count 6) stamps the time
        // of the first unreported hit and queues one log request.
        if (record.count - record.reported == 1) {
            record.firstUnreported = wallClockNow().seconds;
            out.logRequest = logRequest(key.first, std::to_string(line));
        }
        if (first && backtrace) {
            out.critLines.push_back(
                "Backtrace START --------------------------------------------\n\n" + trace);
            out.critLines.push_back(kBacktraceEnd);
        }
        const std::int64_t now = cachedWallClock::seconds();
        // A pass runs on a first hit, when the clock went back before the last pass, or when more
        // than ReportInterval seconds have passed since it.
        if (first || now < d_last_pass || now > d_last_pass + ReportInterval) reportPass(now, out);
    }
    // All sending and logging happens outside the lock, in this order: the log request, then the
    // CRIT lines, then the reports.
    if (!out.logRequest.empty()) requestSendLogs(socket, out.logRequest);
    for (const std::string& text : out.critLines) NS_LOG_RAW(LOG_CRIT, "%s", text);
    for (const std::string& report : out.reports)
        socket->send(d_send_address, d_send_port, report.data(), static_cast<int>(report.size()));
}

// Runs with d_mutex held. Each site with new hits and no pending backtrace gets one report, and
// its reported count catches up with count.
void TestInterface::reportPass(std::int64_t now, Outgoing& out) {
    for (auto& [key, state] : d_sites) {
        SiteRecord& record = state.record;
        if (record.count <= record.reported || state.backtracePending) continue;
        out.reports.push_back(reportXml(record));
        record.reported = record.count;
    }
    d_last_pass = now;
}

// count is the number of hits since the last report and total is all hits: count 9 with reported 4
// gives <count>5 and <total>9. d_server, d_swver and d_hostname were escaped in the constructor,
// and action follows the flags at the time of the report.
std::string TestInterface::reportXml(const SiteRecord& record) const {
    const unsigned abortBit = record.kind == KindAlert ? AbortOnAlert : AbortOnAssert;
    std::string xml;
    xml.reserve(1024 + record.backtrace.size());
    xml += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    xml += "<assert>\n";
    xml += "  <type>";
    xml += record.kind == KindAlert ? "ALERT" : "ASSERT";
    xml += "</type>";
    xml += "  <file>" + escapeXml(record.file) + "</file>\n";
    xml += "  <line>" + std::to_string(record.line) + "</line>\n";
    xml += "  <condition>" + escapeXml(record.condition) + "</condition>\n";
    xml += "  <message>" + escapeXml(record.message) + "</message>";
    xml += "  <backtrace>" + escapeXml(record.backtrace) + "</backtrace>";
    xml += "  <level>" + std::to_string(record.level) + "</level>\n";
    xml += "  <count>" + std::to_string(record.count - record.reported) + "</count>\n";
    xml += "  <total>" + std::to_string(record.count) + "</total>\n";
    xml += "  <utc>" + std::to_string(record.firstUnreported) + "</utc>\n";
    xml += "  <server>" + d_server + "</server>\n";
    xml += "  <product>" + Globals::appName() + "</product>\n";
    xml += "  <swver>" + d_swver + "</swver>\n";
    xml += "  <hostname>" + d_hostname + "</hostname>\n";
    xml += "  <os>" + std::string(kOs) + "</os>\n";
    xml += "  <build_id>" + std::string(kBuildId) + "</build_id>\n";
    xml += "  <build_time>" + d_build_time + "</build_time>\n";
    xml += "  <action>";
    xml += (d_flags.load() & abortBit) ? "abort" : "continue";
    xml += "</action>\n";
    xml += "</assert>";
    return xml;
}

// The datagram starts with LogRequestHeader zero bytes; the first four hold LogRequestMagic, low
// byte first (0x11223344 would give 44 33 22 11), and the XML follows them.
std::string TestInterface::logRequest(const std::string& file, const std::string& lineText) const {
    std::string datagram(LogRequestHeader, '\0');
    for (int i = 0; i < 4; ++i)
        datagram[static_cast<std::size_t>(i)] =
            static_cast<char>((LogRequestMagic >> (8 * i)) & 0xff);
    datagram += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    datagram += "<sendlogs>\n";
    datagram += "  <file>" + escapeXml(file) + "</file>\n";
    datagram += "  <line>" + escapeXml(lineText) + "</line>\n";
    datagram += "  <server>" + d_server + "</server>\n";
    datagram += "</sendlogs>";
    return datagram;
}

// Sends to the loopback address at d_setup.logSenderPort, where the local log sender is expected
// to listen.
void TestInterface::requestSendLogs(const std::shared_ptr<Udp4Socket>& socket,
                                    const std::string& datagram) {
    if (!socket) {
        static constexpr char kText[] = "TestInterface:requestSendLogs - d_socket is null\n";
        ConsoleWriter::standardError().write(std::string_view(kText, sizeof kText - 1));
        return;
    }
    socket->send("127.0.0.1", d_setup.logSenderPort, datagram.data(),
                 static_cast<int>(datagram.size()));
}

// Installs the replacement and keeps the one it displaced, so nested Replace objects restore each
// other in reverse order.
TestInterface::Replace::Replace(TestInterface& replacement)
    : d_previous(s_replacement.exchange(&replacement, std::memory_order_acq_rel)) {}

TestInterface::Replace::~Replace() { s_replacement.store(d_previous, std::memory_order_release); }

}  // namespace NS_CORE
