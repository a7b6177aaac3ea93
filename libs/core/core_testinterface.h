// The process-wide collector of failed checks and alerts: settings from "settings/testing.ini",
// the excluded check sites from "settings/assert.exclude", failure counts per check site, and
// XML reports over UDP to a diagnostics collector together with a request to the local log
// sender. Without a settings file that switches sending on, nothing is ever sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace NS_CORE {

class Udp4Socket;

// '&' "&amp;", '<' "&lt;", '>' "&gt;", '\'' "&apos;", '"' "&quot;"; other bytes unchanged.
std::string escapeXml(std::string_view text);

// WARN "<prefix>: <system message of the calling thread's last error (errno)>".
void logSystemError(const char* prefix);

class TestInterface {
public:
    enum Flag : unsigned {
        AbortOnAssert = 0x01,
        SendAsserts = 0x02,
        BacktraceAsserts = 0x04,
        AbortOnAlert = 0x08,
        SendAlerts = 0x10,
        BacktraceAlerts = 0x20,
    };
    enum ReportKind : int { KindAssert = 0, KindAlert = 1 };

    static constexpr int DefaultSendPort = 25000;
    static constexpr int LogSenderPort = 30008;
    static constexpr std::uint32_t LogRequestMagic = 0xA0B0C0D0u;
    static constexpr std::size_t LogRequestHeader = 43;   // magic and zero padding
    static constexpr std::int64_t ReportInterval = 1800;  // seconds between report passes

    // Where an instance reads its files and where it sends the log request. The process-wide
    // instance uses the working directory and the local log sender's fixed port.
    struct Setup {
        std::string baseDir;  // "" or a folder ending in '/'; the file names are relative to it
        int logSenderPort = LogSenderPort;
    };

    // What a check site has recorded so far (a copy, for diagnostics and tests).
    struct SiteRecord {
        std::string file;
        int line = 0;
        int kind = KindAssert;
        std::string condition;
        std::string message;
        std::string backtrace;
        int level = 0;
        std::int64_t count = 0;
        std::int64_t reported = 0;
        std::int64_t firstUnreported = 0;  // seconds since 1970 UTC
    };

    // Built on first use and never destroyed (a check may fail on any thread while the process
    // exits); its exit-time clean-up closes the socket, after which nothing more is sent.
    static TestInterface& instance();
    // True on a thread that is building a TestInterface: a check failing meanwhile must not
    // ask for the instance that is being built.
    static bool isBuilding();

    // Reads the exclusions and then the settings.
    TestInterface();
    explicit TestInterface(Setup setup);
    ~TestInterface();
    TestInterface(const TestInterface&) = delete;
    TestInterface& operator=(const TestInterface&) = delete;

    // Counts the failure of a check site and, as the flags say, takes a backtrace, sends the
    // log request and makes a report pass. Never takes the log hub's lock while holding this
    // object's lock, so a check failing inside a log back-end can come here safely.
    void sendAsserts(int kind, const char* kindText, const char* file, int line, int level,
                     const std::string& message);

    // on: flags | mask with both abort bits cleared; off: flags without mask.
    void setFlags(unsigned mask, bool on);
    void clearAssertAbort();
    unsigned flags() const;
    bool isExcluded(const char* file, int line) const;

    int assertLevel() const { return d_assert_level; }
    const std::string& sendAddress() const { return d_send_address; }
    int sendPort() const { return d_send_port; }
    const std::string& symbolServerAddress() const { return d_symbol_server_address; }
    const std::vector<std::pair<std::string, int>>& exclusions() const { return d_exclusions; }
    std::optional<SiteRecord> site(const std::string& file, int line) const;

    // Replaces what instance() returns for as long as it lives (tests of the failure handlers).
    class Replace {
    public:
        explicit Replace(TestInterface& replacement);
        ~Replace();
        Replace(const Replace&) = delete;
        Replace& operator=(const Replace&) = delete;

    private:
        TestInterface* d_previous;
    };

private:
    struct Outgoing;

    void loadExclusions();
    void loadIni();
    std::string path(const char* name) const;
    std::shared_ptr<Udp4Socket> socket();
    void reportPass(std::int64_t now, Outgoing& out);
    std::string reportXml(const SiteRecord& record) const;
    std::string logRequest(const std::string& file, const std::string& lineText) const;
    void requestSendLogs(const std::shared_ptr<Udp4Socket>& socket, const std::string& datagram);
    static void teardownAtExit();
    void closeSocket();

    int d_assert_level = 1;
    std::string d_send_address;  // no collector is built in
    int d_send_port = DefaultSendPort;
    std::string d_symbol_server_address;
    std::atomic<unsigned> d_flags{0};  // the failure handlers read the abort bits without a lock

    mutable std::mutex d_mutex;
    std::shared_ptr<Udp4Socket> d_socket;
    bool d_closed = false;
    struct SiteState {
        SiteRecord record;
        bool backtracePending = false;  // a report pass waits until the backtrace is stored
    };
    std::map<std::pair<std::string, int>, SiteState> d_sites;
    std::int64_t d_last_pass = -1;
    std::vector<std::pair<std::string, int>> d_exclusions;  // sorted; read-only after building

    Setup d_setup;
    std::string d_swver;
    std::string d_server;
    std::string d_hostname;
    std::string d_build_time;
};

}  // namespace NS_CORE
