#include "main.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_ratelimit.h"
#include "core_testlog.h"
#include "platform_module.h"
#include "platform_registry.h"

namespace fs = std::filesystem;
using NS_CORE::LOG_CRIT;
using NS_CORE::LOG_INFO;
using NS_CORE::LOG_WARN;

namespace {

const char* const kSdkFiles[] = {"ClientSocketServices.dll", "DHS.dll",
                                 "DHS_Commands.dll",         "SocketServices.dll",
                                 "TracerX-Logger.dll",       "DHSAttributes.dll"};
const char* const kKeyLine =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{28C70475-353F-47A1-BD2B-6219F4C7A0C6}]\n";
const char* const kNoInstallDir = "Could not locate KERI install directory from registry";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port of 127.0.0.1 that was free a moment ago.
int freePort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

int freeUdpPort() { return freePort(SOCK_DGRAM); }

// An installation at <tmp>/bin, the SDK folder <tmp>/keri and the registry file <tmp>/hklm.reg.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/warden_main_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_root = pattern;
        d_bin = d_root / "bin";
        d_sdk = d_root / "work" / "sdk";
        d_keri = d_root / "keri";
        fs::create_directories(d_bin);
        fs::create_directories(d_keri);
        for (const char* name : kSdkFiles) std::ofstream(d_keri / name) << "content of " << name;
        NS_PLATFORM::setModuleFileNameOverride((d_bin / "vessmar_warden").string());
        ::setenv(NS_PLATFORM::kRegistryFileVariable, (d_root / "hklm.reg").c_str(), 1);
        ::setenv("WARDEN_STANDIN_MARKS", (d_root / "marks").c_str(), 1);
        NS_CORE::RateLimit::setImpl(nullptr);  // a fresh limiter: the first CRIT line shows
        resetBridgeState();
        d_saved = bridgeSettings();
        // The stop datagram of these tests must never reach a real bridge on the fixed port.
        bridgeSettings().stopPort = freeUdpPort();
        // Nor does the port check look at the fixed peer port, which these tests do not own.
        bridgeSettings().peerPort = freePort(SOCK_STREAM);
    }
    void TearDown() override {
        bridgeSettings() = d_saved;
        resetBridgeState();
        NS_PLATFORM::setModuleFileNameOverride(std::nullopt);
        ::unsetenv(NS_PLATFORM::kRegistryFileVariable);
        ::unsetenv("WARDEN_STANDIN_MARKS");
        fs::remove_all(d_root);
    }
    void registry(const std::string& valueLine) {
        std::ofstream(d_root / "hklm.reg", std::ios::trunc)
            << "Windows Registry Editor Version 5.00\n\n"
            << kKeyLine << valueLine << "\n";
    }
    // The line beside "error 2" for a registry file whose key holds no InstallLocation.
    std::string noValue() const {
        return "INFO UTL::RegistryKey::getValue(InstallLocation) - registry file '" +
               (d_root / "hklm.reg").string() +
               "' (chosen by VESSMAR_REGISTRY_FILE): no value \"InstallLocation\" under " +
               std::string(kKeyLine).substr(0, std::string(kKeyLine).size() - 1) +
               "; nothing is stored yet, which is no fault (a first run, or nothing installed)";
    }
    void installAt(const fs::path& folder) {
        registry("\"InstallLocation\"=\"" + folder.string() + "\"");
    }
    // "start <pid>" and "end <pid>" lines of the stand-in children.
    std::vector<std::string> marks() {
        std::vector<std::string> out;
        std::istringstream in(readFile(d_root / "marks"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(0, line.find(' ')));
        return out;
    }
    // Polls (bounded) until the condition holds.
    template <class F>
    bool eventually(F condition) {
        for (int i = 0; i < 1000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
    void useStandin(const std::string& behaviour) {
        BridgeSettings& s = bridgeSettings();
        s.command = std::string(WARDEN_STANDIN_CHILD) + " " + behaviour;
        s.programName = "standin";
        s.restartDelayMs = 50;
        s.stopRepeatMs = 100;
        s.stopGraceMs = 300;
        s.killGraceMs = 300;
    }

    fs::path d_root;
    fs::path d_bin;
    fs::path d_sdk;
    fs::path d_keri;
    BridgeSettings d_saved;
};

TEST_F(Supervisor, InstallLocationIsUsedOnlyWhenItIsAnAbsoluteFolder) {
    struct Case {
        std::string valueLine;  // "" for no value
        std::string result;
        std::vector<std::string> lines;
    };
    const std::string refused = std::string("CRIT ") + kNoInstallDir + " [1 times in 0 seconds]";
    const std::vector<Case> cases = {
        {"\"InstallLocation\"=\"/opt/keri\"", "/opt/keri", {}},
        {"\"InstallLocation\"=\"/opt/keri/\"", "/opt/keri/", {}},
        {"",
         "",
         {"WARN UTL::RegistryKey::getValue(InstallLocation) - error 2", noValue(), refused}},
        {"\"InstallLocation\"=hex(2):2f,00",
         "",
         {"WARN UTL::RegistryKey::getValue(InstallLocation) - type=2 expected 1", refused}},
        {"\"InstallLocation\"=\"\"", "", {"WARN InstallLocation refused: empty", refused}},
        {"\"InstallLocation\"=\" \t \"", "", {"WARN InstallLocation refused: empty", refused}},
        {"\"InstallLocation\"=\"keri\"",
         "",
         {"WARN InstallLocation refused: not an absolute folder", refused}},
        {"\"InstallLocation\"=\"C:\\\\Program Files\\\\Keri\"",
         "",
         {"WARN InstallLocation refused: not an absolute folder", refused}},
        {"\"InstallLocation\"=hex(1):2f,61,0a,2f,62,00",
         "",
         {"WARN InstallLocation refused: holds a NUL or a line break", refused}},
        {"\"InstallLocation\"=hex(1):2f,61,00,2f,62,00",
         "",
         {"WARN InstallLocation refused: holds a NUL or a line break", refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueLine);
        registry(c.valueLine);
        NS_CORE::RateLimit::setImpl(nullptr);
        NS_CORE::testing::LogRecorder log;
        EXPECT_EQ(getKeriInstallPath(), c.result);
        EXPECT_EQ(log.labelled(), c.lines);
    }
}

TEST_F(Supervisor, RegistryThatCannotBeReadGivesItsOwnLine) {
    fs::create_directory(d_root / "hklm.reg");
    NS_CORE::testing::LogRecorder log;
    EXPECT_EQ(getKeriInstallPath(), "");
    const std::vector<std::string> lines = log.labelled();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("WARN RegistryKey: failed open 'SOFTWARE\\Wow6432Node\\", 0), 0u);
    EXPECT_EQ(lines[1], "WARN registry file '" + (d_root / "hklm.reg").string() +
                            "' (chosen by VESSMAR_REGISTRY_FILE): a folder, not a file");
    EXPECT_EQ(lines[2], "CRIT Failed opening Keri registry key");
}

// Into the work folder, never beside the programs, which load libraries from their own folder.
TEST_F(Supervisor, CopyBringsEverySdkFileIntoTheWorkFolder) {
    installAt(d_keri);
    NS_CORE::testing::LogRecorder log;
    CopyDependencies();
    EXPECT_EQ(log.labelled(), std::vector<std::string>{"INFO Copying dependencies"});
    for (const char* name : kSdkFiles) {
        EXPECT_EQ(readFile(d_sdk / name), std::string("content of ") + name) << name;
        EXPECT_FALSE(fs::exists(d_bin / name)) << name;
    }
}

TEST_F(Supervisor, OneMissingSdkFileIsLoggedAndTheOthersCopied) {
    installAt(d_keri);
    fs::remove(d_keri / "DHS.dll");
    NS_CORE::testing::LogRecorder log;
    CopyDependencies();
    const std::vector<std::string> warnings = log.texts(LOG_WARN);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "CopyDependencies - Failed copying 'DHS.dll' from '" +
                                   d_keri.string() + "' to '" + d_sdk.string() + "'");
    EXPECT_EQ(log.count(LOG_WARN, "DHS.dll"), static_cast<int>(warnings.size()));
    for (const char* name : kSdkFiles)
        EXPECT_EQ(fs::exists(d_sdk / name), std::string(name) != "DHS.dll") << name;
}

// An InstallLocation whose folder is not there is one line naming it and the six files.
TEST_F(Supervisor, MissingSdkFolderIsOneLine) {
    installAt(d_keri);
    fs::remove_all(d_keri);
    NS_CORE::testing::LogRecorder log;
    CopyDependencies();
    EXPECT_EQ(log.labelled(),
              (std::vector<std::string>{
                  "INFO Copying dependencies",
                  "WARN CopyDependencies - the SDK folder '" + d_keri.string() +
                      "' (InstallLocation) does not exist: none of the 6 SDK files "
                      "(ClientSocketServices.dll, DHS.dll, DHS_Commands.dll, SocketServices.dll, "
                      "TracerX-Logger.dll, DHSAttributes.dll) is copied"}));
    for (const char* name : kSdkFiles) EXPECT_FALSE(fs::exists(d_sdk / name)) << name;
}

TEST_F(Supervisor, NoInstallLocationCopiesNothing) {
    registry("");
    NS_CORE::testing::LogRecorder log;
    CopyDependencies();
    EXPECT_EQ(log.labelled(),
              (std::vector<std::string>{
                  "INFO Copying dependencies",
                  "WARN UTL::RegistryKey::getValue(InstallLocation) - error 2", noValue(),
                  std::string("CRIT ") + kNoInstallDir + " [1 times in 0 seconds]",
                  "WARN Failed getting keri install path"}));
    for (const char* name : kSdkFiles) EXPECT_FALSE(fs::exists(d_sdk / name)) << name;
}

TEST_F(Supervisor, ChildThatEndsAtOnceIsStartedAgainUntilTheStop) {
    installAt(d_keri);
    useStandin("exit 3");
    NS_CORE::testing::LogRecorder log;
    int result = -1;
    std::thread runner([&result] { result = runBridge(0, nullptr); });
    EXPECT_TRUE(eventually([this] { return marks().size() >= 6; }));  // three starts
    onStop();
    runner.join();
    EXPECT_EQ(result, 0);
    const std::vector<std::string> seen = marks();
    const int starts = static_cast<int>(std::count(seen.begin(), seen.end(), "start"));
    const int failed = log.count(LOG_WARN, "Run: 'standin' failed");
    EXPECT_GE(starts, 3);
    // Every end before the stop is logged; an end that the stop caused is not.
    EXPECT_TRUE(failed == starts || failed == starts - 1) << failed << " of " << starts;
    // Each start and each end is told with the child's pid; every "Run" line follows the end
    // it is about.
    const std::regex startLine(R"('standin' started \(pid (\d+)\))");
    const std::regex endLine(
        R"('standin' \(pid (\d+)\) ended with exit code 3: not an exit code of the bridge's own \(.*\))");
    // On a busy machine the stop may find the last child still ending: it is then stopped, and
    // its end says so instead.
    const std::regex stoppedLine(R"('standin' \(pid (\d+)\) ended .*stopped by this supervisor.*)");
    std::vector<std::string> startedPids;
    std::vector<std::string> endedPids;
    std::vector<std::string> stoppedPids;
    // The lines that tell of a signal: after the stop's grace, or at once to a child that takes
    // the stop signals without a stop port, as this one does.
    const std::regex stillRuns(
        R"('standin' still runs \d+ ms after (the stop|SIGTERM): sending SIG(TERM|KILL))"
        R"(|'standin' \(pid \d+\) holds no stop port \(.*\): stopping it by SIGTERM, since a )"
        R"(stop datagram would reach nobody)");
    int stillRunsLines = 0;
    // The starts seen when each such line came: only the last child may get a signal.
    std::vector<std::size_t> startsAtStillRuns;
    std::vector<std::string> others;
    std::string previous;
    for (const std::string& line : log.texts()) {
        std::smatch m;
        if (std::regex_match(line, m, startLine)) {
            startedPids.push_back(m[1]);
        } else if (std::regex_match(line, m, endLine)) {
            endedPids.push_back(m[1]);
        } else if (std::regex_match(line, m, stoppedLine)) {
            endedPids.push_back(m[1]);
            stoppedPids.push_back(m[1]);
        } else if (std::regex_match(line, stillRuns)) {
            ++stillRunsLines;
            startsAtStillRuns.push_back(startedPids.size());
        } else {
            others.push_back(line);
        }
        if (line == "Run: 'standin' failed") {
            EXPECT_TRUE(std::regex_match(previous, endLine)) << previous;
        }
        previous = line;
    }
    EXPECT_EQ(static_cast<int>(startedPids.size()), starts);
    ASSERT_LE(stoppedPids.size(), 1u);
    if (!stoppedPids.empty()) {
        EXPECT_EQ(stoppedPids[0], startedPids.back());
    }
    // A signal goes only to a child still there after the stop's grace: the last one. It may
    // have ended with its own code meanwhile (a signal to a process already ending does nothing),
    // and its end then tells that code.
    EXPECT_LE(stillRunsLines, 2);
    for (const std::size_t seen : startsAtStillRuns) EXPECT_EQ(seen, startedPids.size());
    if (!stoppedPids.empty()) {
        EXPECT_GE(stillRunsLines, 1);
    }
    EXPECT_EQ(startedPids, std::vector<std::string>(
                               endedPids.begin(),
                               endedPids.begin() + std::min(endedPids.size(), startedPids.size())));
    ASSERT_GE(others.size(), 3u);
    EXPECT_EQ(others[0], "Running");
    EXPECT_EQ(others[1], "Copying dependencies");
    EXPECT_EQ(others.back(), "Stop");
}

TEST_F(Supervisor, EachEndTellsTheExitCodeOrTheSignalAndWhatItMeans) {
    struct Case {
        std::string command;
        std::string ended;  // the level, and the text after "'standin' (pid N) "
    };
    const std::vector<Case> cases = {
        // Nobody here asked for the stop: a datagram of another supervisor, say.
        {std::string(WARDEN_STANDIN_CHILD) + " exit 0",
         "WARN ended with exit code 0: stopped by a stop datagram or a stop signal that did not "
         "come from this supervisor"},
        {std::string(WARDEN_STANDIN_CHILD) + " exit 1",
         "WARN ended with exit code 1: not an exit code of the bridge's own (0 stopped, 2 "
         "configuration error, 129 crashed)"},
        // The bridge's code for a setting it cannot start with: still started again.
        {std::string(WARDEN_STANDIN_CHILD) + " exit 2",
         "WARN ended with exit code 2: configuration error, see wrapper.txt"},
        {"/bin/sh -c \"kill -KILL $$\"",
         "WARN ended by signal 9 (Killed): ended by a signal that did not come from this "
         "supervisor"},
        {"/bin/sh -c \"kill -SEGV $$\"",
         "CRIT ended by signal 11 (Segmentation fault): crashed, no dump written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        resetBridgeState();
        installAt(d_keri);
        useStandin("exit 0");
        bridgeSettings().command = c.command;
        NS_CORE::testing::LogRecorder log;
        std::thread runner([] { runBridge(0, nullptr); });
        EXPECT_TRUE(
            eventually([&log] { return log.count(LOG_WARN, "Run: 'standin' failed") >= 2; }));
        onStop();
        runner.join();
        std::vector<std::string> lines;
        for (const std::string& line : log.labelled())
            if (line.find("'standin' (pid") != std::string::npos ||
                line.find("Run:") != std::string::npos)
                lines.push_back(line);
        ASSERT_GE(lines.size(), 4u);
        const std::regex endShape(R"((\w+) 'standin' \(pid \d+\) (.*))");
        for (const int i : {0, 2}) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(lines[i], m, endShape)) << lines[i];
            EXPECT_EQ(m.size() > 2 ? m[1].str() + " " + m[2].str() : "", c.ended);
        }
        EXPECT_EQ(lines[1], "WARN Run: 'standin' failed");
        EXPECT_NE(lines[0], lines[2]);  // a new child, a new pid
    }
}

TEST_F(Supervisor, StopDuringStartUpStillEndsTheChild) {
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    bridgeSettings().stopPort = port;
    // The child binds its stop port 300 ms after it starts: the first datagram finds nobody.
    // The supervisor looks at the port every 100 ms from the child's start, so the bind often
    // comes while it looks: the child is still its own, never another program holding the port.
    useStandin("udp " + std::to_string(port) + " starting 300");
    bridgeSettings().stopGraceMs = 10000;  // the repeated datagram, not a signal, ends it
    NS_CORE::testing::LogRecorder log;
    std::thread runner([] { runBridge(0, nullptr); });
    EXPECT_TRUE(eventually([this] { return marks().size() >= 1; }));
    onStop();
    runner.join();
    std::string lines;
    for (const std::string& line : log.labelled()) lines += "\n  " + line;
    EXPECT_EQ(marks(), (std::vector<std::string>{"start", "end"}))  // ended by a datagram
        << "the supervisor's lines:" << lines;
    EXPECT_EQ(log.count(LOG_WARN, "SIGTERM"), 0);
    EXPECT_EQ(log.count(LOG_WARN, "Run:"), 0);
    // A stop of this supervisor's own is no failure.
    EXPECT_EQ(log.count(LOG_INFO,
                        "ended with exit code 0: stopped by this supervisor's stop "
                        "datagram"),
              1);
    EXPECT_EQ(log.count(LOG_WARN, "ended"), 0);
}

// While another program holds the ports the loop starts nothing and is told once; a stop
// meanwhile ends it at once, with no datagram to the holder.
TEST_F(Supervisor, StopWhileThePortsAreHeldStartsNothing) {
    useStandin("exit 0");
    bridgeSettings().restartDelayMs = 100;
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(bridgeSettings().stopPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    NS_CORE::testing::LogRecorder log;
    std::thread runner([] { runBridge(0, nullptr); });
    const std::string told = "starting no bridge while they are held, checking again every 100 ms";
    EXPECT_TRUE(eventually([&] { return log.count(LOG_CRIT, told) == 1; }));
    // Several checks later, still told once.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(log.count(LOG_CRIT, told), 1);
    onStop();
    runner.join();
    EXPECT_TRUE(marks().empty());
    char byte = 0;
    EXPECT_LT(::recv(holder, &byte, 1, 0), 0) << "a stop datagram reached the holder";
    ::close(holder);
}

TEST_F(Supervisor, StopBeforeTheLoopStartsNothing) {
    useStandin("exit 0");
    onStop();
    NS_CORE::testing::LogRecorder log;
    EXPECT_EQ(runBridge(0, nullptr), 0);
    EXPECT_TRUE(marks().empty());
}

TEST_F(Supervisor, ChildDeafToTheStopIsEndedBySignals) {
    struct Case {
        const char* behaviour;
        std::vector<std::string> marks;
        int sigkillLines;
        std::string ended;
    };
    // The marks file gets "end" only when the child ends by itself; signals end it silently.
    const std::vector<Case> cases = {
        {"ignore-stop",
         {"start"},
         0,
         "ended by signal 15 (Terminated): stopped by this supervisor's SIGTERM, since the stop "
         "datagram did not end it"},
        {"ignore-stop ignore-term",
         {"start"},
         1,
         "ended by signal 9 (Killed): stopped by this supervisor's SIGKILL, since neither the "
         "stop datagram nor SIGTERM ended it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fs::remove(d_root / "marks");
        resetBridgeState();
        const int port = freeUdpPort();
        ASSERT_GT(port, 0);
        bridgeSettings().stopPort = port;
        useStandin("udp " + std::to_string(port) + " " + c.behaviour);
        // Where SIGTERM is to end the child, a busy machine gets time to run its end before
        // SIGKILL is decided on.
        if (c.sigkillLines == 0) bridgeSettings().killGraceMs = 10000;
        NS_CORE::testing::LogRecorder log;
        std::thread runner([] { runBridge(0, nullptr); });
        EXPECT_TRUE(eventually([this] { return marks().size() >= 1; }));
        onStop();
        runner.join();
        EXPECT_EQ(marks(), c.marks);
        EXPECT_EQ(log.count(LOG_WARN, "'standin' still runs"), 1 + c.sigkillLines);
        EXPECT_EQ(log.count(LOG_WARN, "sending SIGTERM"), 1);
        EXPECT_EQ(log.count(LOG_WARN, "sending SIGKILL"), c.sigkillLines);
        EXPECT_EQ(log.count(LOG_WARN, c.ended), 1);
    }
}

// A socket of this test on 127.0.0.1:port (listening, for TCP), as another program would hold
// it; closed at the end.
class Holding {
public:
    Holding(int type, int port) : d_fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        d_held = ::bind(d_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                 (type != SOCK_STREAM || ::listen(d_fd, 1) == 0);
    }
    ~Holding() { ::close(d_fd); }
    bool held() const { return d_held; }

private:
    int d_fd;
    bool d_held = false;
};

// A child that holds no stop port gets no datagram. Once past the step of its start that binds
// it (it listens for its peer, or its loop takes the stop signals), whoever holds its peer port,
// it is sent SIGTERM at once; one still in its start (the stop signals held) keeps its grace, and
// one that binds its port there ends on the datagram (see StopDuringStartUpStillEndsTheChild).
// Either end says it had no stop port, never that a datagram did not end it.
TEST_F(Supervisor, ChildWithoutAStopPortIsToldSoAndSignalledAtOnceOncePastItsStart) {
    struct Case {
        const char* name;
        const char* behaviour;     // after "udp <stop port>"
        bool listens;              // it listens on the peer port before the stop
        bool peerPortHeld;         // another program holds the peer port
        bool stopPortHeldAtStart;  // another program holds the stop port until it tried it
        bool atOnce;               // signalled at once (else after its grace)
    };
    const Case cases[] = {
        {"listening for its peer", "bind-after 60000 listen", true, false, false, true},
        {"its loop running, its peer port held by another program", "bind-after 60000", false, true,
         false, true},
        {"its stop port held in its start and let go since, its peer port held",
         "unbound starting 2000", false, true, true, true},
        {"still starting", "starting 1500", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(d_root / "marks");
        resetBridgeState();
        const int port = freeUdpPort();
        ASSERT_GT(port, 0);
        bridgeSettings().stopPort = port;
        const int peerPort = bridgeSettings().peerPort;
        std::string behaviour = "udp " + std::to_string(port) + " " + c.behaviour;
        if (c.listens) behaviour += " " + std::to_string(peerPort);
        useStandin(behaviour);
        // Signalled at once, or only at the end of a grace that the judge sees in the lines.
        bridgeSettings().stopGraceMs = c.atOnce ? 60000 : 300;
        bridgeSettings().killGraceMs = 60000;
        NS_CORE::testing::LogRecorder log;
        std::thread runner([] { runBridge(0, nullptr); });
        EXPECT_TRUE(eventually([this] { return marks().size() >= 1; }));
        // Taken once the child runs (the supervisor starts none while they are held), and for
        // the stop port while it is still in its start.
        std::optional<Holding> peerHolder;
        if (c.peerPortHeld) {
            peerHolder.emplace(SOCK_STREAM, peerPort);
            EXPECT_TRUE(peerHolder->held());
        }
        std::optional<Holding> stopHolder;
        if (c.stopPortHeldAtStart) {
            stopHolder.emplace(SOCK_DGRAM, port);
            EXPECT_TRUE(stopHolder->held()) << "the child had bound its stop port already";
        }
        if (c.listens) {
            // Listening before the stop: the child's listener is up once it can be connected to.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(peerPort));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_TRUE(eventually([&a] {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
                ::close(fd);
                return up;
            }));
        }
        if (c.stopPortHeldAtStart) {
            EXPECT_TRUE(eventually([this] {
                const std::vector<std::string> seen = marks();
                return std::find(seen.begin(), seen.end(), "unbound") != seen.end();
            }));
            stopHolder.reset();
        }
        onStop();
        runner.join();
        EXPECT_EQ(log.count(LOG_WARN, "holds no stop port (UDP port " + std::to_string(port) +
                                          " on 127.0.0.1 is free, and it is past the step of "
                                          "its start that binds it): stopping it by SIGTERM, "
                                          "since a stop datagram would reach nobody"),
                  c.atOnce ? 1 : 0);
        EXPECT_EQ(log.count(LOG_WARN, "'standin' still runs"), c.atOnce ? 0 : 1);
        EXPECT_EQ(log.count(LOG_WARN,
                            "ended by signal 15 (Terminated): stopped by this supervisor's "
                            "SIGTERM, since it had no stop port"),
                  1);
        EXPECT_EQ(log.count(LOG_WARN, "stop datagram did not end it"), 0);
    }
}

TEST_F(Supervisor, StopDuringThePauseEndsWithoutAnotherStart) {
    useStandin("exit 0");
    bridgeSettings().restartDelayMs = 60000;  // the stop must not wait for the pause to end
    NS_CORE::testing::LogRecorder log;
    std::thread runner([] { runBridge(0, nullptr); });
    EXPECT_TRUE(eventually([&log] { return log.count(LOG_WARN, "Run: 'standin' failed") == 1; }));
    onStop();
    runner.join();
    EXPECT_EQ(marks(), (std::vector<std::string>{"start", "end"}));
}

TEST_F(Supervisor, MissingProgramIsRetriedWithTheFailureLines) {
    BridgeSettings& s = bridgeSettings();
    s.command = (d_bin / "vessmar").string();  // not there
    s.restartDelayMs = 20;
    NS_CORE::testing::LogRecorder log;
    std::thread runner([] { runBridge(0, nullptr); });
    EXPECT_TRUE(eventually([&log] { return log.count(LOG_WARN, "Run: 'vessmar' failed") >= 2; }));
    onStop();
    runner.join();
    EXPECT_GE(log.count(LOG_WARN, "UTL::ProcessUtils - failed to start '" +
                                      (d_bin / "vessmar").string() + "': File not found"),
              2);
}

}  // namespace
