// The supervisor program run as a process, in console mode, in an installation of its own:
// <tmp>/bin holds the supervisor and a "vessmar" (the stand-in child or the real bridge),
// <tmp>/work/logs its log, <tmp>/keri the SDK files, <tmp>/hklm.reg the registry.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_testaccesslist.h"
#include "e2e_heldport.h"
#include "platform_installfolder.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const char* const kSdkFiles[] = {"ClientSocketServices.dll", "DHS.dll",
                                 "DHS_Commands.dll",         "SocketServices.dll",
                                 "TracerX-Logger.dll",       "DHSAttributes.dll"};
const char* const kKeyLine =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{28C70475-353F-47A1-BD2B-6219F4C7A0C6}]\n";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::int64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// How long a test waits for what must happen (a start, a port, a line): a bound on a hang, not a
// judgment of speed, so that it holds on two cores that other work shares, under the address
// sanitizer; what happens at once waits no longer for it.
constexpr milliseconds kEventually{60000};

template <class F>
bool eventually(F condition, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return condition();
}

bool portAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// The state letter of a process ('Z' once it ended, unreaped), 0 when there is none.
char processState(pid_t pid) {
    const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool processEnded(pid_t pid) {
    const char state = processState(pid);
    return state == 0 || state == 'Z';
}

// Lines that match the pattern.
std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& re) {
    std::vector<std::string> out;
    const std::regex pattern(re);
    for (const std::string& line : lines)
        if (std::regex_search(line, pattern)) out.push_back(line);
    return out;
}

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
        if (candidate <= 0) continue;
        const std::string stat = readFile(fs::path("/proc") / e->d_name / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && state != 'Z') out.push_back(candidate);
    }
    ::closedir(proc);
    return out;
}

// The supervisor as a child of the test: killed and reaped if the test ends early.
class Warden {
public:
    ~Warden() {
        if (d_pid > 0) {
            for (pid_t child : childrenOf(d_pid)) ::kill(child, SIGKILL);
            ::kill(d_pid, SIGKILL);
            ::waitpid(d_pid, nullptr, 0);
        }
    }
    bool start(const fs::path& program, const std::map<std::string, std::string>& env,
               const fs::path& output, std::vector<std::string> args = {"service-console"},
               const fs::path& errorOutput = {}) {
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (env.count(name) == 0 && name != "VESSMAR_SERVICE" && name != "NOTIFY_SOCKET")
                envText.push_back(entry);
        }
        for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        std::vector<char*> argv = {path.data()};
        for (std::string& word : args) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output.empty()) {
            // No output at all: started with standard output and error closed.
            posix_spawn_file_actions_addclose(&actions, 1);
            posix_spawn_file_actions_addclose(&actions, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (errorOutput.empty())
                posix_spawn_file_actions_adddup2(&actions, 1, 2);
            else
                posix_spawn_file_actions_addopen(&actions, 2, errorOutput.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const int rc =
            ::posix_spawn(&d_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) d_pid = -1;
        return rc == 0;
    }
    pid_t pid() const { return d_pid; }
    void signal(int number) { ::kill(d_pid, number); }
    // The exit status (as waitpid gives it), or nullopt when it still runs after the limit.
    std::optional<int> waitForExit(milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(d_pid, &status, WNOHANG);
            if (r == d_pid) {
                d_pid = -1;
                return status;
            }
            if (Clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

private:
    pid_t d_pid = -1;
};

class WardenProcess : public ::testing::Test {
protected:
    // Where the installation's own folder is made.
    virtual fs::path installationParent() { return NS_PLATFORM_TEST::installableFolder(); }
    void SetUp() override {
        // service-install refuses a program that the unit's private /tmp would hide.
        std::string pattern = (installationParent() / "warden_process_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        d_root = pattern;
        fs::create_directories(d_root / "bin");
        fs::create_directories(d_root / "work" / "logs");
        fs::create_directories(d_root / "keri");
        for (const char* name : kSdkFiles)
            std::ofstream(d_root / "keri" / name) << "content of " << name;
        fs::copy_file(WARDEN_PROGRAM, d_root / "bin" / "vessmar_warden");
    }
    void TearDown() override {
        d_warden.reset();
        if (HasFailure()) {
            std::cout << "---- service.log\n"
                      << serviceLog() << "---- output\n"
                      << readFile(d_root / "output.txt");
        }
        fs::remove_all(d_root);
    }
    void useStandin() { fs::copy_file(WARDEN_STANDIN_CHILD, d_root / "bin" / "vessmar"); }
    bool useRealBridge() {
#ifdef VESSMAR_PROGRAM
        const fs::path built = VESSMAR_PROGRAM;
        fs::copy_file(built, d_root / "bin" / "vessmar");
        // The bridge finds its shared library beside itself.
        for (const auto& entry : fs::directory_iterator(built.parent_path()))
            if (entry.path().filename().string().rfind("libgantrel", 0) == 0)
                fs::copy(entry.path(), d_root / "bin" / entry.path().filename(),
                         fs::copy_options::copy_symlinks);
        return true;
#else
        return false;
#endif
    }
    void registry(const std::string& valueLine) {
        std::ofstream(d_root / "hklm.reg") << kKeyLine << valueLine << "\n";
    }
    std::map<std::string, std::string> environment(const std::string& standinBehaviour) {
        return {{"VESSMAR_REGISTRY_FILE", (d_root / "hklm.reg").string()},
                {"VESSMAR_SYSTEMD_UNIT_DIR", (d_root / "units").string()},
                {"WARDEN_STANDIN", standinBehaviour},
                {"WARDEN_STANDIN_MARKS", (d_root / "marks").string()}};
    }
    void start(const std::string& standinBehaviour = "exit 0",
               std::map<std::string, std::string> extra = {}) {
        d_warden = std::make_unique<Warden>();
        std::map<std::string, std::string> env = environment(standinBehaviour);
        env.insert(extra.begin(), extra.end());
        ASSERT_TRUE(d_warden->start(d_root / "bin" / "vessmar_warden", env, d_root / "output.txt"));
    }
    // The supervisor run to its end with the words, standard output and error apart.
    struct Outcome {
        int exitCode = -1;  // -1: it did not end by itself in time
        std::string out;
        std::string err;
    };
    Outcome runToEnd(std::vector<std::string> words, const fs::path& program = {}) {
        Warden warden;
        Outcome outcome;
        if (!warden.start(program.empty() ? d_root / "bin" / "vessmar_warden" : program,
                          environment("exit 0"), d_root / "stdout.txt", std::move(words),
                          d_root / "stderr.txt"))
            return outcome;
        const std::optional<int> status = warden.waitForExit(kEventually);
        if (status && WIFEXITED(*status)) outcome.exitCode = WEXITSTATUS(*status);
        outcome.out = readFile(d_root / "stdout.txt");
        outcome.err = readFile(d_root / "stderr.txt");
        return outcome;
    }
    // The marks of the stand-in child: "start" or "end", with the pid.
    std::vector<std::pair<std::string, pid_t>> marks() {
        std::vector<std::pair<std::string, pid_t>> out;
        std::istringstream in(readFile(d_root / "marks"));
        for (std::string what, pid, ms; in >> what >> pid >> ms;)
            out.emplace_back(what, static_cast<pid_t>(std::stoi(pid)));
        return out;
    }
    std::string serviceLog() { return readFile(d_root / "work" / "logs" / "service.log"); }
    // How many lines of the bridge's own log hold the text.
    int bridgeLogCount(const std::string& text) {
        std::istringstream in(readFile(d_root / "work" / "logs" / "wrapper.txt"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // The texts of the service log's lines (without the time stamp).
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::istringstream in(serviceLog());
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() > 20 ? line.substr(20) : line);
        return out;
    }
    int logCount(const std::string& text) {
        const std::vector<std::string> lines = logLines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
    // Monotonic milliseconds of each start of the stand-in child.
    std::vector<std::int64_t> starts() {
        std::vector<std::int64_t> out;
        std::istringstream in(readFile(d_root / "marks"));
        for (std::string what, pid, ms; in >> what >> pid >> ms;)
            if (what == "start") out.push_back(std::stoll(ms));
        return out;
    }
    void expectCleanExit() {
        const std::optional<int> status = d_warden->waitForExit(kEventually);
        ASSERT_TRUE(status.has_value()) << "the supervisor did not end";
        EXPECT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    fs::path d_root;
    std::unique_ptr<Warden> d_warden;
};

TEST_F(WardenProcess, ChildEndingAtOnceIsStartedEveryFiveSeconds) {
    useStandin();
    // No registry at all: the install folder is not found and nothing is copied.
    start("exit 0");
    // Two restarts: three starts, each end logged; the stop comes during the third pause.
    ASSERT_TRUE(eventually([this] { return logCount("Run: 'vessmar' failed") >= 3; }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    const std::vector<std::int64_t> at = starts();
    ASSERT_EQ(at.size(), 3u);  // no start after the stop
    // Never sooner than 5 s after the last start; how much later depends on the machine's load,
    // so it is a figure, not a judgment.
    std::int64_t slowest = 0;
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 5000) << i;
        slowest = std::max(slowest, at[i] - at[i - 1]);
    }
    RecordProperty("slowest_restart_ms", std::to_string(slowest));
    // The start and end lines, with the pids of the marks, in their own check.
    std::vector<std::string> lines;
    std::vector<std::string> told;
    for (const std::string& line : logLines())
        (std::regex_search(line, std::regex("^'vessmar' (started|\\(pid)")) ? told : lines)
            .push_back(line);
    std::vector<std::string> toldExpected;
    for (const auto& [what, pid] : marks()) {
        const std::string p = std::to_string(pid);
        toldExpected.push_back(what == "start"
                                   ? "'vessmar' started (pid " + p + ")"
                                   : "'vessmar' (pid " + p +
                                         ") ended with exit code 0: stopped by a stop datagram "
                                         "or a stop signal that did not come from this "
                                         "supervisor");
    }
    EXPECT_EQ(told, toldExpected);
    const std::vector<std::string> expected = {
        "Running",
        "Copying dependencies",
        "UTL::RegistryKey::getValue(InstallLocation) - error 2",
        "UTL::RegistryKey::getValue(InstallLocation) - registry file '" +
            (d_root / "hklm.reg").string() +
            "' (chosen by VESSMAR_REGISTRY_FILE): there is no such file; nothing is stored yet, "
            "which is no fault (a first run, or nothing installed)",
        "Could not locate KERI install directory from registry [1 times in 0 seconds]",
        "Failed getting keri install path",
        "Run: 'vessmar' failed",
        "Run: 'vessmar' failed",
        "Run: 'vessmar' failed",
        "UTL::Service::signalHandler - 2",
        "Stop",
    };
    EXPECT_EQ(lines, expected);
    for (const char* name : kSdkFiles) EXPECT_FALSE(fs::exists(d_root / "work" / "sdk" / name));
}

TEST_F(WardenProcess, StopDuringThePauseEndsWithoutAnotherStart) {
    useStandin();
    registry("\"InstallLocation\"=\"" + (d_root / "keri").string() + "\"");
    start("exit 1");
    ASSERT_TRUE(eventually([this] { return logCount("Run: 'vessmar' failed") == 1; }, kEventually));
    const std::int64_t stopped = monotonicMs();
    d_warden->signal(SIGTERM);
    expectCleanExit();
    // The pause gives way to the stop at once.
    EXPECT_LT(monotonicMs() - stopped, 2000);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(logCount("Stop"), 1);
    for (const char* name : kSdkFiles)
        EXPECT_EQ(readFile(d_root / "work" / "sdk" / name), std::string("content of ") + name);
}

TEST_F(WardenProcess, RegistryExportedAsUtf16IsRead) {
    useStandin();
    // regedit's default export: UTF-16 little-endian with its byte-order mark.
    const std::string text = std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                             kKeyLine + "\"InstallLocation\"=\"" + (d_root / "keri").string() +
                             "\"\r\n";
    std::string bytes = "\xFF\xFE";
    for (char c : text) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    std::ofstream(d_root / "hklm.reg", std::ios::binary) << bytes;
    start("exit 0");
    ASSERT_TRUE(eventually([this] { return !starts().empty(); }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    for (const char* name : kSdkFiles)
        EXPECT_EQ(readFile(d_root / "work" / "sdk" / name), std::string("content of ") + name);
    EXPECT_EQ(logCount("Failed getting keri install path"), 0);
}

TEST_F(WardenProcess, RealBridgeStopsOnSigintWithoutRestart) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    registry("\"InstallLocation\"=\"" + (d_root / "keri").string() + "\"");
    fs::remove(d_root / "keri" / "DHS.dll");
    start();
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
    const std::vector<pid_t> bridge = childrenOf(d_warden->pid());
    ASSERT_EQ(bridge.size(), 1u);
    d_warden->signal(SIGINT);
    expectCleanExit();
    EXPECT_EQ(::kill(bridge[0], 0), -1);  // ended and reaped
    EXPECT_FALSE(portAccepts(34001));
    // Ended by the stop datagram, not by a signal.
    EXPECT_EQ(bridgeLogCount("ServiceShutdown: received from 127.0.0.1"), 1);
    EXPECT_EQ(bridgeLogCount("===== Wrapper closed ====="), 1);
    const std::vector<std::string> lines = logLines();
    EXPECT_EQ(logCount("Stop"), 1);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Run:"), std::string::npos) << line;
    // The end says what it was: the supervisor's own stop, for Ctrl-C.
    EXPECT_EQ(logCount("'vessmar' (pid " + std::to_string(bridge[0]) +
                       ") ended with exit code 0: stopped by this supervisor's stop datagram "
                       "(Ctrl-C)"),
              1);
    // Exactly the lines of the one missing file; the others are copied.
    const std::string keri = (d_root / "keri").string();
    const std::string bin = (d_root / "work" / "sdk").string();
    std::vector<std::string> copyLines;
    for (const std::string& line : lines)
        if (line.find("DHS.dll") != std::string::npos) copyLines.push_back(line);
    ASSERT_FALSE(copyLines.empty());
    EXPECT_EQ(copyLines.back(),
              "CopyDependencies - Failed copying 'DHS.dll' from '" + keri + "' to '" + bin + "'");
    for (const char* name : kSdkFiles)
        EXPECT_EQ(fs::exists(d_root / "work" / "sdk" / name), std::string(name) != "DHS.dll")
            << name;
}

TEST_F(WardenProcess, StopDuringBridgeStartUpStillEndsIt) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    start();
    // Stop as soon as the bridge exists, before it can have bound its shutdown listener.
    ASSERT_TRUE(eventually([this] { return !childrenOf(d_warden->pid()).empty(); }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    EXPECT_EQ(logCount("Stop"), 1);
    // A repeated datagram reached the bridge once its listener was bound.
    EXPECT_EQ(bridgeLogCount("ServiceShutdown: received from 127.0.0.1"), 1);
    EXPECT_EQ(bridgeLogCount("===== Wrapper closed ====="), 1);
    for (const std::string& line : logLines()) {
        EXPECT_EQ(line.find("Run:"), std::string::npos) << line;
        EXPECT_EQ(line.find("SIGTERM"), std::string::npos) << line;
    }
}

TEST_F(WardenProcess, KilledBridgeIsStartedAgainAndListensAgain) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    start();
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
    const std::vector<pid_t> first = childrenOf(d_warden->pid());
    ASSERT_EQ(first.size(), 1u);
    const std::int64_t killed = monotonicMs();
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<pid_t> now = childrenOf(d_warden->pid());
            return now.size() == 1 && now[0] != first[0];
        },
        kEventually));
    const std::int64_t restarted = monotonicMs() - killed;
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
    const std::int64_t accepting = monotonicMs() - killed;
    std::cout << "kill to restart " << restarted << " ms, kill to accepting on 34001 " << accepting
              << " ms\n";
    RecordProperty("kill_to_restart_ms", std::to_string(restarted));
    RecordProperty("kill_to_accept_ms", std::to_string(accepting));
    EXPECT_EQ(logCount("Run: 'vessmar' failed"), 1);
    d_warden->signal(SIGINT);
    expectCleanExit();
}

TEST_F(WardenProcess, CommandLineAnswers) {
    const Outcome help = runToEnd({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // The same form as the other programs' usage, naming -h, which gives the same text.
    EXPECT_EQ(help.out.rfind("usage: vessmar_warden [", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\n       vessmar_warden --help | -h | --version\n"), std::string::npos)
        << help.out;
    const Outcome shortHelp = runToEnd({"-h"});
    EXPECT_EQ(shortHelp.exitCode, 0);
    EXPECT_EQ(shortHelp.out, help.out);
    for (const char* word : {"service-install", "service-remove", "service-console", "--user"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    // What an operator needs to give the SDK files to the supervisor.
    for (const char* word : {"ClientSocketServices.dll", "DHS.dll", "DHS_Commands.dll",
                             "SocketServices.dll", "TracerX-Logger.dll", "DHSAttributes.dll",
                             "\"InstallLocation\"", "{28C70475-353F-47A1-BD2B-6219F4C7A0C6}",
                             "/etc/vessmar/registry.reg", "VESSMAR_REGISTRY_FILE"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    EXPECT_EQ(help.err, "");
    // Asking for help starts nothing and writes no log.
    EXPECT_FALSE(fs::exists(d_root / "work" / "logs" / "service.log"));

    const Outcome version = runToEnd({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // One build, one version: the release name and the build stamp, as the bridge shows them
    // and as the dump names carry them.
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex("vessmar_warden \\S+_[0-9]{6}-[0-9]{6}\n")))
        << version.out;
#ifdef VESSMAR_PROGRAM
    const Outcome bridgeVersion = runToEnd({"--version"}, VESSMAR_PROGRAM);
    EXPECT_EQ(version.out.substr(version.out.find(' ')),
              bridgeVersion.out.substr(bridgeVersion.out.find(' ')));
#endif
    EXPECT_EQ(version.err, "");

    for (const std::vector<std::string>& words : {std::vector<std::string>{"--bogus"},
                                                  {"service-console", "extra"},
                                                  {"service-console", "service-install"},
                                                  {"service-install", "--user"},
                                                  {"service-remove", "--user", "daemon"}}) {
        SCOPED_TRACE(words.back());
        const Outcome refused = runToEnd(words);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("usage: vessmar_warden "), std::string::npos) << refused.err;
    }
    // --user without its name says so, whether nothing or another option follows.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"service-install", "--user"},
          {"service-install", "--user", "--help"},
          {"service-install", "--user", ""}}) {
        SCOPED_TRACE(words.back());
        const Outcome refused = runToEnd(words);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.err.rfind("vessmar_warden: --user needs a user name (a name or a "
                                    "numeric id)\nusage: vessmar_warden ",
                                    0),
                  0u)
            << refused.err;
    }

    // Started from a prompt, as the service: refused, with the way to run it in a terminal.
    const Outcome prompt = runToEnd({});
    EXPECT_EQ(prompt.exitCode, 1);
    EXPECT_NE(prompt.out.find("failed to start service control dispather for "
                              "'vessmar_warden.exe': The service process could not connect to "
                              "the service controller"),
              std::string::npos)
        << prompt.out;
    EXPECT_EQ(prompt.err,
              "vessmar_warden: to run in a terminal, use: vessmar_warden "
              "service-console\n");
}

TEST_F(WardenProcess, LogFolderIsCreatedOrNamedWithTheReason) {
    fs::remove_all(d_root / "work");
    // A fresh tree: the folder is made, and the refusal of a prompt start is in its log.
    const Outcome fresh = runToEnd({});
    EXPECT_EQ(fresh.exitCode, 1);
    EXPECT_EQ(logCount("UTL::Service::runService - failed to start service control dispather "
                       "for 'vessmar_warden.exe': The service process could not connect to the "
                       "service controller"),
              1);

    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string line;
    };
    const std::string logs = (d_root / "work" / "logs").string();
    const std::vector<Case> cases = {
        {"work is a file", [this] { std::ofstream(d_root / "work") << "not a folder"; },
         "vessmar_warden: cannot create the log folder '" + logs + "': Not a directory\n"},
        {"service.log is a folder",
         [this] { fs::create_directories(d_root / "work" / "logs" / "service.log"); },
         "vessmar_warden: cannot write the log file '" + logs + "/service.log': it is a folder\n"},
        // The work folder may be a service user's, who may put links there: none is followed.
        {"service.log is a link",
         [this] {
             fs::create_directories(d_root / "work" / "logs");
             fs::create_symlink(d_root / "outside" / "target", d_root / "work/logs/service.log");
         },
         "vessmar_warden: cannot write the log file '" + logs +
             "/service.log': it is a symbolic link\n"},
        {"logs is a link",
         [this] {
             fs::create_directories(d_root / "work");
             fs::create_symlink(d_root / "outside", d_root / "work" / "logs");
         },
         "vessmar_warden: cannot create the log folder '" + logs + "': it is a symbolic link\n"},
    };
    fs::create_directories(d_root / "outside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(d_root / "work");
        c.spoil();
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{}, {"service-console"}, {"service-install"}}) {
            const Outcome outcome = runToEnd(words);
            EXPECT_EQ(outcome.exitCode, 1);
            // One line that names the folder and the reason, and nothing else.
            EXPECT_EQ(outcome.err, c.line);
            EXPECT_EQ(outcome.out, "");
            EXPECT_TRUE(starts().empty());  // the bridge never started
            EXPECT_TRUE(fs::is_empty(d_root / "outside"));
        }
    }
    EXPECT_FALSE(fs::exists(d_root / "units" / "vessmar_warden.service"));
}

TEST_F(WardenProcess, InstallAndRemoveSayWhatTheyDid) {
    fs::create_directories(d_root / "units");
    const std::string unit = (d_root / "units" / "vessmar_warden.service").string();
    struct Step {
        std::vector<std::string> words;
        int exitCode;
        std::string out;
        std::string err;
        bool unitAfter;
    };
    const std::string start =
        "start it with: systemctl daemon-reload && systemctl enable --now "
        "vessmar_warden.service\n"
        "keep other programs' outgoing connections off the bridge's ports with the sysctl.d "
        "line: net.ipv4.ip_local_reserved_ports = 34001,34002\n";
    const std::vector<Step> steps = {
        {{"service-install"}, 0, "wrote " + unit + "\n" + start, "", true},
        {{"service-install"},
         0,
         "already installed: " + unit +
             " is left as it is (service-remove first to write it anew)\n",
         "",
         true},
        {{"service-remove"},
         0,
         "removed " + unit +
             "\na running service goes on until: systemctl stop vessmar_warden.service\n",
         "",
         false},
        {{"service-remove"},
         1,
         "[CRIT] UTL::Service::remove - failed to open service 'vessmar_warden.exe': The service "
         "does not exist\n",
         "service-remove failed: " + unit + ": No such file or directory\n",
         false},
        {{"service-install", "--user", "no_such_user_here"},
         1,
         "[CRIT] UTL::Service::install - failed to create service 'vessmar_warden.exe': The "
         "account name is invalid or does not exist\n",
         "service-install failed: " + unit + ": no such user 'no_such_user_here'\n",
         false},
        {{"service-install", "--user", "daemon"}, 0, "wrote " + unit + "\n" + start, "", true},
    };
    // Handing the work folder to another user takes root, and a user namespace maps only this
    // user: where it cannot be done, each path that stays is named.
    const fs::path probe = d_root / "probe";
    std::ofstream(probe) << "";
    const bool canHandOver = ::chown(probe.c_str(), 1, 1) == 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.words.back());
        const Outcome outcome = runToEnd(step.words);
        if (step.words.size() == 3 && step.exitCode == 0 && !canHandOver) {
            // What could not be given is named, and the install is no success.
            EXPECT_EQ(outcome.exitCode, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err.rfind("vessmar_warden: could not give '" +
                                            (d_root / "work").string() + "' to daemon: ",
                                        0),
                      0u)
                << outcome.err;
            EXPECT_NE(
                outcome.err.find("service-install: wrote " + unit + ", but the work folder '" +
                                 (d_root / "work").string() + "' is not all daemon's"),
                std::string::npos)
                << outcome.err;
        } else {
            EXPECT_EQ(outcome.exitCode, step.exitCode);
            EXPECT_EQ(outcome.out, step.out);
            EXPECT_EQ(outcome.err, step.err);
        }
        EXPECT_EQ(fs::exists(unit), step.unitAfter);
    }
    EXPECT_NE(readFile(unit).find("\nUser=daemon\n"), std::string::npos);
    if (canHandOver) {
        // The service's user can write its log.
        struct stat st {};
        ASSERT_EQ(::stat((d_root / "work" / "logs" / "service.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1u);  // daemon
    }

    // A numeric id: the user of that number gets the work folder, as by name; a number that
    // names no user is refused, since systemd would refuse to start the unit.
    std::string unknownId = "4321";
    while (::getpwuid(static_cast<uid_t>(std::stoul(unknownId))) != nullptr)
        unknownId = std::to_string(std::stoul(unknownId) + 1);
    ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
    const Outcome unknown = runToEnd({"service-install", "--user", unknownId});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err,
              "service-install failed: " + unit + ": no such user '" + unknownId + "'\n");
    EXPECT_FALSE(fs::exists(unit));
    if (canHandOver) {
        for (const char* path : {"work", "work/logs", "work/logs/service.log"})
            ASSERT_EQ(::lchown((d_root / path).c_str(), 0, 0), 0) << path;
    }
    const Outcome byNumber = runToEnd({"service-install", "--user", "1"});
    EXPECT_EQ(byNumber.exitCode, canHandOver ? 0 : 1);
    EXPECT_EQ(byNumber.out, canHandOver ? "wrote " + unit + "\n" + start : "");
    EXPECT_NE(readFile(unit).find("\nUser=1\n"), std::string::npos);
    if (canHandOver) {
        EXPECT_EQ(byNumber.err, "");
        for (const char* path : {"work", "work/logs", "work/logs/service.log"}) {
            struct stat st {};
            ASSERT_EQ(::stat((d_root / path).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 1u) << path;
        }
    } else {
        EXPECT_EQ(
            byNumber.err.rfind(
                "vessmar_warden: could not give '" + (d_root / "work").string() + "' to 1: ", 0),
            0u)
            << byNumber.err;
    }

    // The unit folder missing: the folder and the reason.
    fs::remove(unit);
    fs::remove_all(d_root / "units");
    const Outcome missing = runToEnd({"service-install"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "service-install failed: " + (d_root / "units").string() +
                               ": No such file or directory\n");
}

TEST_F(WardenProcess, InstallOfAProgramTheSandboxHidesIsRefused) {
    fs::create_directories(d_root / "units");
    for (const char* top : {"/tmp", "/var/tmp"}) {
        SCOPED_TRACE(top);
        std::string pattern = std::string(top) + "/warden_hidden_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path hidden = pattern;
        fs::create_directories(hidden / "bin");
        fs::copy_file(WARDEN_PROGRAM, hidden / "bin" / "vessmar_warden");
        const Outcome outcome = runToEnd({"service-install"}, hidden / "bin" / "vessmar_warden");
        fs::remove_all(hidden);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.err,
                  "service-install failed: " + (hidden / "bin" / "vessmar_warden").string() +
                      ": the service would not see this program: it lies under " + top +
                      ", which the unit's PrivateTmp=yes hides; install the "
                      "programs elsewhere (for example under /opt) and run "
                      "service-install from there\n");
        EXPECT_FALSE(fs::exists(d_root / "units" / "vessmar_warden.service"));
    }
}

TEST_F(WardenProcess, BridgeEndsWhenTheSupervisorIsKilled) {
    useStandin();
    // The stand-in waits for a stop datagram that never comes.
    start("udp 34002");
    ASSERT_TRUE(eventually([this] { return !marks().empty(); }, kEventually));
    const pid_t child = marks().front().second;
    const std::int64_t killed = monotonicMs();
    d_warden->signal(SIGKILL);
    ASSERT_TRUE(d_warden->waitForExit(kEventually).has_value());
    EXPECT_TRUE(eventually([child] { return processEnded(child); }, kEventually))
        << "the bridge " << child << " outlived its supervisor";
    std::cout << "supervisor killed to bridge ended: " << monotonicMs() - killed << " ms\n";
    if (!processEnded(child)) ::kill(child, SIGKILL);
}

TEST_F(WardenProcess, PortsHeldByAnotherProcessStartNoBridge) {
    useStandin();
    const std::string holder = NS_E2E_TEST::thisProcessAsHolder();
    const std::string tcpLine = "TCP port 34001 is held by " + holder;
    const std::string udpLine = "UDP port 34002 on 127.0.0.1 is held by " + holder;
    const std::string refusal =
        "the ports of 'vessmar' are fixed (TCP 34001, UDP 127.0.0.1:34002), so it cannot run "
        "beside their holder (the bridge of another installation, say): starting no bridge";
    struct Case {
        const char* name;
        bool tcp;
        bool udp;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"peer port", true, false, {tcpLine, refusal}},
        {"stop port", false, true, {udpLine, refusal}},
        {"both", true, true, {tcpLine, udpLine, refusal}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(d_root / "work" / "logs" / "service.log");
        const NS_E2E_TEST::HeldBridgePorts ports(c.tcp, c.udp);
        ASSERT_TRUE(ports.held());
        const Outcome outcome = runToEnd({"service-console"});
        EXPECT_EQ(outcome.exitCode, 1);
        // The lines on the console and in the log, and nothing else there.
        std::string console;
        for (const std::string& line : c.lines) console += "[CRIT] " + line + "\n";
        EXPECT_EQ(outcome.out, console);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(logLines(), c.lines);
        EXPECT_TRUE(marks().empty()) << "a bridge was started";
        // Neither a connection nor a stop datagram reached the holder.
        EXPECT_TRUE(ports.untouched());
    }
    // Once the ports are free the same installation runs.
    start("udp 34002");
    ASSERT_TRUE(eventually([this] { return !marks().empty(); }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    EXPECT_EQ(marks().size(), 2u);  // started, and ended by the stop datagram
}

TEST_F(WardenProcess, OwnEarlierBridgeIsWaitedForBriefly) {
    useStandin();
    struct Case {
        const char* behaviour;  // of the earlier bridge, when its supervisor is killed
        bool started;           // whether the next supervisor starts a bridge
    };
    const std::vector<Case> cases = {
        // It ends a second after its supervisor: the next one waits for it.
        {"term-after 1", true},
        // It does not end: after a short wait the next one starts nothing and says who holds
        // the port.
        {"ignore-term", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fs::remove(d_root / "marks");
        fs::remove(d_root / "work" / "logs" / "service.log");
        start(std::string("udp 34002 ") + c.behaviour);
        ASSERT_TRUE(eventually([this] { return !marks().empty(); }, kEventually));
        const pid_t earlier = marks().front().second;
        d_warden->signal(SIGKILL);
        ASSERT_TRUE(d_warden->waitForExit(kEventually).has_value());
        ASSERT_FALSE(processEnded(earlier));
        start("udp 34002");
        if (c.started) {
            ASSERT_TRUE(eventually([this] { return marks().size() >= 2; }, kEventually));
            EXPECT_TRUE(processEnded(earlier));
            d_warden->signal(SIGINT);
            expectCleanExit();
            // The new bridge had its port: it started once and ended on the stop datagram.
            const std::vector<std::pair<std::string, pid_t>> seen = marks();
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_EQ(seen[1].first, "start");
            EXPECT_EQ(seen[2], std::make_pair(std::string("end"), seen[1].second));
            EXPECT_EQ(logCount("Run: 'vessmar' failed"), 0);
        } else {
            const std::optional<int> status = d_warden->waitForExit(kEventually);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
            EXPECT_EQ(
                logCount("UDP port 34002 on 127.0.0.1 is held by pid " + std::to_string(earlier) +
                         " (vessmar, " + (d_root / "bin" / "vessmar").string() + ")"),
                1);
            EXPECT_EQ(marks().size(), 1u);
            EXPECT_FALSE(processEnded(earlier));  // left alone
            ::kill(earlier, SIGKILL);
            EXPECT_TRUE(eventually([earlier] { return processEnded(earlier); }, kEventually));
        }
    }
}

TEST_F(WardenProcess, RealBridgeStoppedByAnotherDatagramIsToldSo) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    start();
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
    const std::vector<pid_t> first = childrenOf(d_warden->pid());
    ASSERT_EQ(first.size(), 1u);
    // A stop datagram that this supervisor did not send: another installation's, say.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(34002);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char stop[10] = {};
    ASSERT_EQ(::sendto(fd, stop, sizeof(stop), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 10);
    ::close(fd);
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<pid_t> now = childrenOf(d_warden->pid());
            return now.size() == 1 && now[0] != first[0];
        },
        kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    EXPECT_EQ(logCount("'vessmar' (pid " + std::to_string(first[0]) +
                       ") ended with exit code 0: stopped by a stop datagram or a stop signal "
                       "that did not come from this supervisor"),
              1);
    EXPECT_EQ(logCount("Run: 'vessmar' failed"), 1);
}

TEST_F(WardenProcess, SecondSupervisorOfAnInstallationRefusesAndLeavesTheFirstAlone) {
    useStandin();
    // The first one's bridge ends only on a stop datagram: one from the second would end it.
    start("udp 34002");
    ASSERT_TRUE(eventually([this] { return !marks().empty(); }, kEventually));
    // The child may mark its start before the supervisor logs it: the log is taken once it has.
    const std::string started =
        "'vessmar' started (pid " + std::to_string(marks().front().second) + ")";
    ASSERT_TRUE(
        eventually([&] { return serviceLog().find(started) != std::string::npos; }, kEventually));
    const std::string lock = (d_root / "work" / "vessmar_warden.lock").string();
    const std::string logBefore = serviceLog();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"service-console"}, std::vector<std::string>{}}) {
        const Outcome second = runToEnd(words);
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_EQ(second.err,
                  "vessmar_warden: another supervisor (pid " + std::to_string(d_warden->pid()) +
                      ") runs this installation: it holds the lock file '" + lock + "'\n");
        EXPECT_EQ(second.out, "");
    }
    // Nothing reached the first one or its log, and its bridge still runs.
    EXPECT_EQ(serviceLog(), logBefore);
    ASSERT_EQ(marks().size(), 1u);
    EXPECT_FALSE(processEnded(marks().front().second));

    // Killed outright, the first leaves no lock behind: the next one runs.
    d_warden->signal(SIGKILL);
    ASSERT_TRUE(d_warden->waitForExit(kEventually).has_value());
    ASSERT_TRUE(eventually([this] { return processEnded(marks().front().second); }, kEventually));
    start("udp 34002");
    ASSERT_TRUE(eventually([this] { return marks().size() >= 2; }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    EXPECT_EQ(logCount("Running"), 2);
}

TEST_F(WardenProcess, SdkFifoOrDeviceDoesNotHoldUpTheBridge) {
    useStandin();
    registry("\"InstallLocation\"=\"" + (d_root / "keri").string() + "\"");
    fs::remove(d_root / "keri" / "DHS.dll");
    ASSERT_EQ(::mkfifo((d_root / "keri" / "DHS.dll").c_str(), 0644), 0);
    fs::remove(d_root / "keri" / "SocketServices.dll");
    fs::create_symlink("/dev/zero", d_root / "keri" / "SocketServices.dll");
    ::chmod((d_root / "keri" / "TracerX-Logger.dll").c_str(), 0755);
    start("exit 0");
    // Opening the FIFO would wait for a writer for ever; the bridge starts instead.
    ASSERT_TRUE(eventually([this] { return !starts().empty(); }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    const std::string keri = (d_root / "keri").string();
    const std::vector<std::string> lines = logLines();
    EXPECT_EQ(matching(lines, "^CopyDependencies - '" + keri +
                                  "/DHS\\.dll' is a FIFO, not a regular file: not copied$")
                  .size(),
              1u);
    EXPECT_EQ(matching(lines, "^CopyDependencies - '" + keri +
                                  "/SocketServices\\.dll' is a character device, not a regular "
                                  "file: not copied$")
                  .size(),
              1u);
    EXPECT_FALSE(fs::exists(d_root / "work" / "sdk" / "DHS.dll"));
    EXPECT_FALSE(fs::exists(d_root / "work" / "sdk" / "SocketServices.dll"));
    EXPECT_EQ(readFile(d_root / "work" / "sdk" / "DHS_Commands.dll"),
              "content of DHS_Commands.dll");
    EXPECT_EQ(
        fs::status(d_root / "work" / "sdk" / "TracerX-Logger.dll").permissions() & fs::perms::all,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
            fs::perms::others_read | fs::perms::others_exec);
}

// 129: the exit code of the bridge's top-level guard. service.log names the dumps folder only
// when the dump of that run is there; otherwise it says that the dump could not be written, and
// why.
TEST_F(WardenProcess, BridgeEndingThroughTheCrashGuardIsToldAsACrash) {
    const fs::path dumps = d_root / "work" / "dumps";
    struct Row {
        const char* name;
        const char* behaviour;
        std::function<void()> plant;
        std::string meaning;
    };
    const Row rows[] = {
        {"a dump written", "exit 129 dump", [] {}, "crashed, dump in " + dumps.string()},
        {"no dump written", "exit 129", [&] { fs::create_directories(dumps); },
         "crashed, the dump could not be written to " + dumps.string() +
             " (no dump of the process is there)"},
        {"a link in place of the dumps folder", "exit 129 dump",
         [&] {
             fs::create_directories(d_root / "elsewhere");
             fs::create_directory_symlink(d_root / "elsewhere", dumps);
         },
         "crashed, the dump could not be written to " + dumps.string() +
             " (it is a symbolic link)"},
    };
    useStandin();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dumps);
        fs::remove(d_root / "work" / "logs" / "service.log");
        fs::remove(d_root / "marks");
        row.plant();
        start(row.behaviour);
        ASSERT_TRUE(
            eventually([this] { return logCount("Run: 'vessmar' failed") >= 1; }, kEventually));
        d_warden->signal(SIGINT);
        expectCleanExit();
        const std::string pid = std::to_string(marks().front().second);
        EXPECT_EQ(logCount("'vessmar' (pid " + pid + ") ended with exit code 129: " + row.meaning),
                  1)
            << readFile(d_root / "work" / "logs" / "service.log");
    }
}

// A crash whose dump finds no room (work/dumps on a full file system): service.log gives the
// reason that the bridge's crash guard gave in wrapper.txt, not only that no dump is there.
TEST_F(WardenProcess, ABridgeCrashWhoseDumpFindsNoRoomIsToldWithTheReason) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    const fs::path dumps = d_root / "work" / "dumps";
    fs::create_directories(dumps);
    // A file system of one page, filled, in place of the dumps folder: mounted in a mount
    // namespace of the supervisor's own, which its bridge shares and nothing else sees.
    constexpr int kNoMount = 97;
    const std::string script = "mount -t tmpfs -o size=4k tmpfs \"$1\" || exit " +
                               std::to_string(kNoMount) +
                               "; cat /dev/zero > \"$1/filler\" 2>/dev/null; shift; exec \"$@\"";
    d_warden = std::make_unique<Warden>();
    ASSERT_TRUE(d_warden->start("/usr/bin/unshare", environment(""), d_root / "output.txt",
                                {"-m", "sh", "-c", script, "sh", dumps.string(),
                                 (d_root / "bin" / "vessmar_warden").string(), "service-console"}));
    ASSERT_TRUE(eventually([this] { return portAccepts(34001) || processEnded(d_warden->pid()); },
                           kEventually));
    if (processEnded(d_warden->pid())) {
        const std::optional<int> status = d_warden->waitForExit(kEventually);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == kNoMount)
            << readFile(d_root / "output.txt");
        GTEST_SKIP() << "no mount namespace here: " << readFile(d_root / "output.txt");
    }
    const std::vector<pid_t> bridge = childrenOf(d_warden->pid());
    ASSERT_EQ(bridge.size(), 1u);
    // Once the bridge is idle (its start line is in its log), as a crash of its own would come.
    ASSERT_TRUE(eventually([this] { return bridgeLogCount("===== Wrapper starting =====") == 1; },
                           kEventually));
    ::kill(bridge[0], SIGSEGV);
    ASSERT_TRUE(eventually([this] { return logCount("Run: 'vessmar' failed") >= 1; }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    EXPECT_EQ(bridgeLogCount("Failed to write minidump for 'vessmar'"), 1)
        << readFile(d_root / "work" / "logs" / "wrapper.txt");
    EXPECT_EQ(logCount("'vessmar' (pid " + std::to_string(bridge[0]) +
                       ") ended with exit code 129: crashed, the dump could not be written to " +
                       dumps.string() + " (No space left on device)"),
              1)
        << serviceLog();
}

TEST_F(WardenProcess, BridgeWithAMalformedSettingIsToldAsAConfigurationError) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    start("", {{"VESSMAR_PEER_FINGERPRINT", "not a fingerprint"}});
    ASSERT_TRUE(eventually([this] { return logCount("Run: 'vessmar' failed") >= 1; }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    const std::vector<std::string> lines = logLines();
    EXPECT_EQ(matching(lines,
                       "^'vessmar' \\(pid \\d+\\) ended with exit code 2: configuration "
                       "error, see wrapper.txt$")
                  .size(),
              1u);
    EXPECT_EQ(bridgeLogCount("VESSMAR_PEER_FINGERPRINT is malformed"), 1);
}

TEST_F(WardenProcess, RealBridgeEndsWhenTheSupervisorIsKilled) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    start();
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
    const std::vector<pid_t> bridge = childrenOf(d_warden->pid());
    ASSERT_EQ(bridge.size(), 1u);
    d_warden->signal(SIGKILL);
    ASSERT_TRUE(d_warden->waitForExit(kEventually).has_value());
    EXPECT_TRUE(eventually([&] { return processEnded(bridge[0]); }, kEventually));
    // The group's leader shows as a zombie while its other threads still end; the port closes
    // with the last of them.
    EXPECT_TRUE(eventually([] { return !portAccepts(34001); }, kEventually));
    // The first SIGTERM starts an orderly end (its console line is written at once). Linux
    // sends the parent-death signal again each time the child passes to another thread of the
    // dying supervisor, and the bridge's second stop signal ends it at once, so the lines it
    // still held for its log file are not always written.
    EXPECT_NE(readFile(d_root / "output.txt")
                  .find("setStillRunning(false) - (15 for pid=" + std::to_string(bridge[0])),
              std::string::npos);
    if (!processEnded(bridge[0])) ::kill(bridge[0], SIGKILL);
}

}  // namespace

namespace {

// A TCP socket of the test on 127.0.0.1:34001 that is no listener: an outgoing connection to a
// server of the test, as any program's connection may get that port from the ephemeral range.
class OutgoingConnection {
public:
    OutgoingConnection() {
        d_server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (::bind(d_server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(d_server, 1) != 0 ||
            ::getsockname(d_server, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        d_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(34001);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(d_client, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(d_client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return;
        d_accepted = ::accept4(d_server, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~OutgoingConnection() {
        for (int fd : {d_client, d_accepted, d_server})
            if (fd >= 0) ::close(fd);
    }
    bool connected() const { return d_accepted >= 0; }
    // The end that closes first keeps the connection in TIME_WAIT for 60 s: the client's end
    // leaves it on 34001, the server's end leaves 34001 free at once.
    void close(bool clientFirst) {
        const int first = clientFirst ? d_client : d_accepted;
        const int second = clientFirst ? d_accepted : d_client;
        ::close(first);
        std::this_thread::sleep_for(milliseconds(100));
        ::close(second);
        d_client = d_accepted = -1;
    }

private:
    int d_server = -1;
    int d_client = -1;
    int d_accepted = -1;
};

}  // namespace

TEST_F(WardenProcess, ConnectionsOnThePeerPortAreWaitedOutNotRefused) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    const std::string busy =
        "TCP port 34001 is in use by a connection (an outgoing one, or one in TIME_WAIT), not by a "
        "listener: starting 'vessmar' once it is free (the sysctl "
        "net.ipv4.ip_local_reserved_ports keeps outgoing connections off it)";
    struct Case {
        const char* name;
        bool timeWait;  // the connection is closed, its end left in TIME_WAIT on 34001
    };
    for (const Case& c : {Case{"outgoing connection", false}, Case{"TIME_WAIT leftover", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(d_root / "work" / "logs" / "service.log");
        OutgoingConnection connection;
        ASSERT_TRUE(connection.connected());
        if (c.timeWait) connection.close(true);
        start();
        ASSERT_TRUE(eventually([&] { return logCount(busy) == 1; }, kEventually));
        // Checked again each second without another line, without a bridge, without an end.
        std::this_thread::sleep_for(milliseconds(2500));
        EXPECT_EQ(logCount(busy), 1);
        EXPECT_TRUE(childrenOf(d_warden->pid()).empty());
        ASSERT_FALSE(d_warden->waitForExit(milliseconds(0)).has_value()) << "the supervisor ended";
        // The port comes free: the connection ends, or its TIME_WAIT is ended for the test.
        if (c.timeWait) {
            const int killed =
                std::system("ss -K -tan state time-wait '( sport = :34001 )' >/dev/null 2>&1");
            if (killed != 0) {
                d_warden->signal(SIGINT);
                expectCleanExit();
                std::cout << "ss -K cannot end a TIME_WAIT here: not waited for the port\n";
                RecordProperty("time_wait_free_to_listen_ms",
                               "not measured: ss -K cannot end a TIME_WAIT here");
                continue;
            }
        } else {
            connection.close(false);
        }
        const std::int64_t freed = monotonicMs();
        ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
        const std::int64_t listening = monotonicMs() - freed;
        std::cout << c.name << ": port free to bridge listening " << listening << " ms\n";
        RecordProperty(c.timeWait ? "time_wait_free_to_listen_ms" : "connection_free_to_listen_ms",
                       std::to_string(listening));
        EXPECT_EQ(logCount("the ports of 'vessmar' are free: starting it"), 1);
        d_warden->signal(SIGINT);
        expectCleanExit();
    }
}

TEST_F(WardenProcess, ForeignHolderGetsNoDatagramAndNoDeafBridgeRuns) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    const std::string holder = NS_E2E_TEST::thisProcessAsHolder();
    const std::vector<std::string> told = {
        "TCP port 34001 is held by " + holder, "UDP port 34002 on 127.0.0.1 is held by " + holder,
        "the ports of 'vessmar' are fixed (TCP 34001, UDP 127.0.0.1:34002), so it cannot run "
        "beside their holder (the bridge of another installation, say): starting no bridge while "
        "they are held, checking again every 5000 ms"};
    struct Case {
        const char* name;
        bool service;  // started as the service manager starts it, the ports held before
    };
    for (const Case& c :
         {Case{"held at the service's start", true}, Case{"taken during a restart", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(d_root / "work" / "logs" / "service.log");
        std::optional<NS_E2E_TEST::HeldBridgePorts> ports;
        d_warden = std::make_unique<Warden>();
        std::map<std::string, std::string> env = environment("");
        if (c.service) {
            ports.emplace(true, true);
            ASSERT_TRUE(ports->held());
            env["VESSMAR_SERVICE"] = "vessmar_warden.exe";
            ASSERT_TRUE(
                d_warden->start(d_root / "bin" / "vessmar_warden", env, d_root / "output.txt", {}));
        } else {
            ASSERT_TRUE(
                d_warden->start(d_root / "bin" / "vessmar_warden", env, d_root / "output.txt"));
            ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
            const std::vector<pid_t> first = childrenOf(d_warden->pid());
            ASSERT_EQ(first.size(), 1u);
            // The bridge ends; in the pause before its restart another program takes its ports.
            ASSERT_EQ(::kill(first[0], SIGKILL), 0);
            ASSERT_TRUE(eventually(
                [&] {
                    ports.emplace(true, true);
                    return ports->held();
                },
                kEventually));
        }
        // Told once, and no bridge started over the next checks.
        ASSERT_TRUE(eventually([&] { return logCount(told.back()) == 1; }, kEventually));
        std::this_thread::sleep_for(milliseconds(5500));
        const std::vector<std::string> lines = logLines();
        for (const std::string& line : told)
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
        EXPECT_TRUE(childrenOf(d_warden->pid()).empty()) << "a bridge runs beside the holder";
        ASSERT_FALSE(d_warden->waitForExit(milliseconds(0)).has_value()) << "the supervisor ended";
        // Once they are free the bridge starts at the next check.
        ports.reset();
        ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
        EXPECT_EQ(logCount("the ports of 'vessmar' are free: starting it"), 1);
        d_warden->signal(c.service ? SIGTERM : SIGINT);
        expectCleanExit();
        EXPECT_EQ(bridgeLogCount("ServiceShutdown: received from 127.0.0.1"), c.service ? 1 : 2);
    }
}

TEST_F(WardenProcess, BridgeWithoutItsStopPortIsStoppedBySignalNotByDatagram) {
    useStandin();
    // The bridge has not bound its stop port when another program takes it.
    start("udp 34002 bind-after 60000");
    ASSERT_TRUE(eventually([this] { return !marks().empty(); }, kEventually));
    const pid_t bridge = marks().front().second;
    const NS_E2E_TEST::HeldPort stopPort(SOCK_DGRAM, 34002);
    ASSERT_TRUE(stopPort.held());
    const std::int64_t stopped = monotonicMs();
    d_warden->signal(SIGINT);
    expectCleanExit();
    EXPECT_LT(monotonicMs() - stopped, 3000);
    EXPECT_TRUE(stopPort.untouched()) << "a stop datagram reached the other program";
    EXPECT_EQ(logCount("'vessmar' (pid " + std::to_string(bridge) +
                       ") could not bind its stop port (UDP port 34002 on 127.0.0.1 is held by " +
                       NS_E2E_TEST::thisProcessAsHolder() +
                       "): stopping it by SIGTERM, since a stop datagram would reach that "
                       "program"),
              1);
    EXPECT_TRUE(processEnded(bridge));
}

namespace {

// The folders a unit makes writable: the words of its ReadWritePaths lines.
std::vector<fs::path> writableFolders(const std::string& unit) {
    std::vector<fs::path> out;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ReadWritePaths=", 0) != 0) continue;
        std::istringstream words(line.substr(std::strlen("ReadWritePaths=")));
        for (std::string word; words >> std::quoted(word);)
            out.emplace_back(word.substr(word.rfind('-', 0) == 0 ? 1 : 0));
    }
    return out;
}

bool under(const fs::path& path, const fs::path& folder) {
    const std::string p = path.lexically_normal().string();
    const std::string f = folder.lexically_normal().string();
    return p == f || p.rfind(f + (f.back() == '/' ? "" : "/"), 0) == 0;
}

}  // namespace

// A fault that the sandbox is meant to contain must not make itself permanent: a library
// planted, under a name the programs need, in any folder the unit lets the service write, never
// runs in the bridge or the supervisor at their next start, and no program the unit runs lies
// in such a folder.
TEST_F(WardenProcess, LibraryPlantedWhereTheServiceWritesNeverRuns) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    registry("\"InstallLocation\"=\"" + (d_root / "keri").string() + "\"");
    fs::create_directories(d_root / "units");
    const Outcome installed = runToEnd({"service-install"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    const std::vector<fs::path> writable =
        writableFolders(readFile(d_root / "units" / "vessmar_warden.service"));
    ASSERT_FALSE(writable.empty());
    for (const fs::path& folder : writable) {
        for (const char* program : {"vessmar", "vessmar_warden", "libgantrel.so"})
            EXPECT_FALSE(under(d_root / "bin" / program, folder))
                << program << " lies in the writable folder " << folder;
    }
    // A first run makes the folders it writes (logs, dumps, the SDK copies).
    const std::map<std::string, std::string> mark = {
        {"WARDEN_PLANTED_MARK", (d_root / "planted-loaded").string()}};
    start("", mark);
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
    d_warden->signal(SIGINT);
    expectCleanExit();
    // Planted in every writable folder and every folder below one, under the names of two
    // libraries the bridge needs.
    int planted = 0;
    for (const fs::path& folder : writable) {
        std::vector<fs::path> folders = {folder};
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
        for (const fs::path& f : folders)
            for (const char* name : {"libmhash.so.2", "libz.so.1"}) {
                fs::copy_file(WARDEN_PLANTED_LIBRARY, f / name,
                              fs::copy_options::overwrite_existing);
                ++planted;
            }
    }
    std::cout << planted << " libraries planted in " << writable.size()
              << " writable folders and below\n";
    start("", mark);
    ASSERT_TRUE(
        eventually([this] { return portAccepts(34001) || fs::exists(d_root / "planted-loaded"); },
                   kEventually));
    d_warden->signal(SIGINT);
    d_warden->waitForExit(kEventually);
    EXPECT_FALSE(fs::exists(d_root / "planted-loaded")) << readFile(d_root / "planted-loaded");
    EXPECT_EQ(bridgeLogCount("===== Wrapper starting ====="), 2);
}

// The supervisor started with its standard output and error closed (a launcher's `>&- 2>&-`):
// it and the bridge it starts have /dev/null there, so that nothing either writes there lands in
// a descriptor of its own making, and however much is written into them, a crash of the
// supervisor still leaves its dump and ends with 129.
TEST_F(WardenProcess, StartedWithItsOutputClosedItStillDumpsOnACrash) {
    useStandin();
    d_warden = std::make_unique<Warden>();
    ASSERT_TRUE(d_warden->start(d_root / "bin" / "vessmar_warden", environment("udp 34002"), {}));
    ASSERT_TRUE(eventually([this] { return !marks().empty(); }, kEventually));
    const std::vector<pid_t> bridge = childrenOf(d_warden->pid());
    ASSERT_EQ(bridge.size(), 1u);
    for (const pid_t pid : {d_warden->pid(), bridge[0]}) {
        for (const int fd : {1, 2}) {
            SCOPED_TRACE("pid " + std::to_string(pid) + " fd " + std::to_string(fd));
            std::error_code error;
            EXPECT_EQ(
                fs::read_symlink(
                    fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), error),
                "/dev/null")
                << error;
        }
    }
    // What a program writes there, as much as any pipe holds, and more.
    const fs::path error = fs::path("/proc") / std::to_string(d_warden->pid()) / "fd" / "2";
    const int into = ::open(error.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(into, 0);
    const std::string line = std::string(4095, 'x') + "\n";
    for (int i = 0; i < 64; ++i)
        if (::write(into, line.data(), line.size()) < 0) break;
    ::close(into);
    d_warden->signal(SIGSEGV);
    const std::optional<int> status = d_warden->waitForExit(kEventually);
    ASSERT_TRUE(status.has_value()) << "the supervisor did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 129) << *status;
    std::vector<std::string> dumps;
    if (fs::is_directory(d_root / "work" / "dumps"))
        for (const auto& entry : fs::directory_iterator(d_root / "work" / "dumps"))
            dumps.push_back(entry.path().filename().string());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].rfind("vessmar_warden-", 0), 0u) << dumps[0];
}

// A crash by a signal (the watchdog writes a dump of a hung bridge and aborts it) is looked for
// as a crash through the guard is, and a dump of the process that is there is told as there,
// whatever the bridge's log says of a failure to write one.
TEST_F(WardenProcess, ACrashIsToldWithTheDumpThatIsThere) {
    const fs::path dumps = d_root / "work" / "dumps";
    const std::string full =
        "the dump could not be written to " + dumps.string() + " (No space left on device)";
    struct Row {
        const char* behaviour;
        std::string ended;  // after "'vessmar' (pid N) "
    };
    const Row rows[] = {
        {"abort dump", "ended by signal 6 (Aborted): crashed, dump in " + dumps.string()},
        {"abort dump-failed", "ended by signal 6 (Aborted): crashed, " + full},
        {"abort", "ended by signal 6 (Aborted): crashed, no dump written"},
        {"abort dump-failed dump",
         "ended by signal 6 (Aborted): crashed, dump in " + dumps.string()},
        {"exit 129 dump-failed dump",
         "ended with exit code 129: crashed, dump in " + dumps.string()},
        {"exit 129 dump-failed", "ended with exit code 129: crashed, " + full},
    };
    useStandin();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        fs::remove_all(dumps);
        fs::create_directories(dumps);
        fs::remove(d_root / "work" / "logs" / "service.log");
        fs::remove(d_root / "work" / "logs" / "wrapper.txt");
        fs::remove(d_root / "marks");
        start(row.behaviour);
        ASSERT_TRUE(
            eventually([this] { return logCount("Run: 'vessmar' failed") >= 1; }, kEventually));
        d_warden->signal(SIGINT);
        expectCleanExit();
        const std::string pid = std::to_string(marks().front().second);
        EXPECT_EQ(logCount("'vessmar' (pid " + pid + ") " + row.ended), 1) << serviceLog();
    }
}

// A stop signal that reaches the bridge before its main (a stop just after a restart) waits for
// its loop, which takes it as a stop: exit code 0 and its stop lines, never the signal's end.
// The stand-in sends it and then becomes the bridge, which thus has it from its first
// instruction.
TEST_F(WardenProcess, StopSignalBeforeTheBridgesMainIsAStop) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    const fs::path bridge = d_root / "bin" / "vessmar_bridge";
    fs::rename(d_root / "bin" / "vessmar", bridge);
    useStandin();
    struct Row {
        const char* signal;
        const char* stopLine;  // in wrapper.txt
    };
    const Row rows[] = {
        {"TERM", "stopped by SIGTERM - a normal stop"},
        {"INT", "stopped by SIGINT (Ctrl-C) - a normal stop"},
    };
    const std::string ended = R"(^'vessmar' \(pid \d+\) ended)";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signal);
        fs::remove(d_root / "work" / "logs" / "service.log");
        fs::remove(d_root / "work" / "logs" / "wrapper.txt");
        start(std::string("stop-signal ") + row.signal + " " + bridge.string());
        ASSERT_TRUE(
            eventually([this] { return logCount("Run: 'vessmar' failed") >= 1; }, kEventually));
        d_warden->signal(SIGINT);
        expectCleanExit();
        const std::vector<std::string> ends = matching(logLines(), ended);
        ASSERT_FALSE(ends.empty());
        EXPECT_TRUE(std::regex_match(
            ends.front(),
            std::regex(R"('vessmar' \(pid \d+\) ended with exit code 0: stopped by a )"
                       R"(stop datagram or a stop signal that did not come from )"
                       R"(this supervisor)")))
            << ends.front();
        EXPECT_GE(bridgeLogCount(row.stopLine), 1);
        EXPECT_GE(bridgeLogCount("===== Wrapper closed ====="), 1);
    }
}

// A bridge that could not bind its stop port (another program held it while the bridge started)
// runs without one; the supervisor's stop then sends it SIGTERM at once, which it takes as a
// stop, whether the other program still holds the port (a datagram would reach it) or has let
// go (a datagram would reach nobody), and whoever holds its peer port; no datagram, no grace,
// and the end says why.
TEST_F(WardenProcess, BridgeThatHoldsNoStopPortIsStoppedBySigtermAtOnce) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    struct Row {
        const char* name;
        bool holderStays;
        bool peerPortHeld;  // another program holds TCP 34001 too: the bridge cannot listen
    };
    const Row rows[] = {
        {"the holder has let go", false, false},
        {"the holder still holds it", true, false},
        {"the holder has let go, and another program holds the peer port", false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(d_root / "work" / "logs" / "service.log");
        fs::remove(d_root / "work" / "logs" / "wrapper.txt");
        start();
        ASSERT_TRUE(
            eventually([this] { return !childrenOf(d_warden->pid()).empty(); }, kEventually));
        const std::vector<pid_t> children = childrenOf(d_warden->pid());
        ASSERT_EQ(children.size(), 1u);
        const pid_t bridge = children[0];
        // Held still while the ports are taken: the bridge comes to them only after its key
        // (hundreds of milliseconds), long after the moment it is seen.
        ASSERT_EQ(::kill(bridge, SIGSTOP), 0);
        std::optional<NS_E2E_TEST::HeldPort> stopPort;
        stopPort.emplace(SOCK_DGRAM, 34002);
        std::optional<NS_E2E_TEST::HeldPort> peerPort;
        if (row.peerPortHeld) peerPort.emplace(SOCK_STREAM, 34001);
        ASSERT_EQ(::kill(bridge, SIGCONT), 0);
        ASSERT_TRUE(stopPort->held()) << "the bridge had bound its stop port already";
        if (row.peerPortHeld) {
            ASSERT_TRUE(peerPort->held()) << "the bridge listened already";
            // It tried its peer port, after its stop port.
            ASSERT_TRUE(eventually(
                [this] { return bridgeLogCount("(34001,0.0.0.0) - failed binding socket") >= 1; },
                kEventually));
        } else {
            ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
        }
        if (!row.holderStays) stopPort.reset();
        d_warden->signal(SIGINT);
        expectCleanExit();
        const std::string who = "'vessmar' (pid " + std::to_string(bridge) + ")";
        if (row.holderStays) {
            EXPECT_EQ(logCount(who +
                               " could not bind its stop port (UDP port 34002 on 127.0.0.1 "
                               "is held by " +
                               NS_E2E_TEST::thisProcessAsHolder() +
                               "): stopping it by SIGTERM, since a stop datagram would reach "
                               "that program"),
                      1);
            EXPECT_TRUE(stopPort->untouched()) << "a stop datagram reached the other program";
        } else {
            EXPECT_EQ(logCount(who + " holds no stop port (UDP port 34002 on 127.0.0.1 is free, "
                                     "and it is past the step of its start that binds it): "
                                     "stopping it by SIGTERM, since a stop datagram would reach "
                                     "nobody"),
                      1);
        }
        if (peerPort) {
            EXPECT_TRUE(peerPort->untouched()) << "something connected to the other program";
        }
        EXPECT_EQ(logCount(who + " ended with exit code 0: stopped by this supervisor's SIGTERM "
                                 "(Ctrl-C), since it had no stop port"),
                  1);
        for (const std::string& line : logLines()) {
            EXPECT_EQ(line.find("still runs"), std::string::npos) << line;
            EXPECT_EQ(line.find("stop datagram did not end it"), std::string::npos) << line;
        }
        EXPECT_EQ(bridgeLogCount("stopped by SIGTERM - a normal stop"), 1);
        EXPECT_EQ(bridgeLogCount("ServiceShutdown: received"), 0);
    }
}

namespace {

// Tests that hand files to another user: they need root outside a user namespace (see
// warden_as_root.sh), and report themselves skipped elsewhere.
class WardenProcessAsRoot : public WardenProcess {
protected:
    // The account the service runs as; the installation must lie where it may enter, wherever
    // the clone and the build lie and whatever HOME is (a clone in /root, mode 0700, is not).
    static constexpr const char* kServiceUser = "daemon";
    fs::path installationParent() override { return d_parent; }
    void SetUp() override {
        const passwd* user = ::getpwnam(kServiceUser);
        if (user == nullptr) GTEST_SKIP() << "there is no account '" << kServiceUser << "' here";
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;
        const auto parent = NS_PLATFORM_TEST::installableFolderFor(uid, gid);
        if (!parent)
            GTEST_SKIP() << "no folder here that the account '" << kServiceUser
                         << "' may enter and that service-install accepts";
        d_parent = *parent;
        WardenProcess::SetUp();
        const fs::path probe = d_root / "probe";
        std::ofstream(probe) << "";
        if (::chown(probe.c_str(), 1, 1) != 0)
            GTEST_SKIP() << "files cannot be given to another user here (a user namespace, or "
                            "not root): run through warden_as_root.sh";
        fs::remove(probe);
        // The service's user must reach the installation (mkdtemp made it for root only).
        ASSERT_EQ(::chmod(d_root.c_str(), 0755), 0);
        ASSERT_TRUE(NS_PLATFORM_TEST::enterableBy(d_root, uid, gid)) << d_root;
    }
    fs::path d_parent;
    // The supervisor in the terminal, as the user.
    void startAs(const char* user) {
        d_warden = std::make_unique<Warden>();
        ASSERT_TRUE(d_warden->start(
            "/usr/bin/setpriv", environment(""), d_root / "output.txt",
            {std::string("--reuid=") + user, std::string("--regid=") + user, "--clear-groups",
             (d_root / "bin" / "vessmar_warden").string(), "service-console"}));
    }
    void runUntilListening() {
        ASSERT_TRUE(eventually([] { return portAccepts(34001); }, kEventually));
        d_warden->signal(SIGINT);
        expectCleanExit();
    }
};

}  // namespace

// Installed and run as root first, then installed again to run as another user: that user is
// given everything the root run left in the work folder, so that the bridge's lines reach its
// log; a log file that the user still cannot write is named, with the reason, in service.log
// and on the bridge's standard error.
TEST_F(WardenProcessAsRoot, RootRunThenReinstallWithUserKeepsTheBridgeLog) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    fs::create_directories(d_root / "units");
    ASSERT_EQ(runToEnd({"service-install"}).exitCode, 0);
    start();
    runUntilListening();
    const fs::path work = d_root / "work";
    const fs::path log = work / "logs" / "wrapper.txt";
    ASSERT_EQ(bridgeLogCount("===== Wrapper starting ====="), 1);
    // What else a root run leaves: older generations, a dump and its line.
    fs::create_directories(work / "dumps");
    for (const fs::path& file :
         {work / "logs" / "wrapper.txt.old", work / "logs" / "service.log.old",
          work / "logs" / "dumps.log", work / "dumps" / "vessmar-1.dmp"}) {
        std::ofstream(file) << "left by root\n";
        ::chmod(file.c_str(), 0600);
    }

    ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
    const Outcome reinstalled = runToEnd({"service-install", "--user", "daemon"});
    EXPECT_EQ(reinstalled.exitCode, 0);
    EXPECT_EQ(reinstalled.err, "");
    std::vector<std::string> notGiven;
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (st.st_uid != daemon->pw_uid) notGiven.push_back(entry.path().string());
    }
    EXPECT_EQ(notGiven, std::vector<std::string>{});

    const std::string cannot = "'vessmar' cannot write its log file '" + log.string() +
                               "': Permission denied: its lines reach only its standard output "
                               "and error (the journal)";
    startAs("daemon");
    runUntilListening();
    EXPECT_EQ(bridgeLogCount("===== Wrapper starting ====="), 2);
    EXPECT_EQ(logCount(cannot), 0);

    // The log file taken back by root: the operator reads why the bridge's lines are missing.
    ASSERT_EQ(::chown(log.c_str(), 0, 0), 0);
    startAs("daemon");
    runUntilListening();
    EXPECT_EQ(bridgeLogCount("===== Wrapper starting ====="), 2);
    EXPECT_EQ(logCount(cannot), 1);
    EXPECT_NE(
        readFile(d_root / "output.txt")
            .find("vessmar: cannot write the log file '" + log.string() + "': Permission denied\n"),
        std::string::npos)
        << readFile(d_root / "output.txt");
}

// After service-install --user the work folder is that user's, who may plant links there. Root's
// later runs follow none: with links to a root-only file at work/logs/service.log,
// work/logs/wrapper.txt and work/proven_addresses.txt.tmp, root running service-install --user,
// service-remove and the bridge (which a pinned peer proves itself to) leaves the file as it was.
// What cannot be handed over (a hard link, a tree deeper than 32 folders) is named and the
// install is no success; an install without a user takes the folder back for root.
TEST_F(WardenProcessAsRoot, RootFollowsNoLinkTheServiceUserPlants) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const uid_t user = daemon->pw_uid;
    fs::create_directories(d_root / "units");
    ASSERT_EQ(runToEnd({"service-install", "--user", "daemon"}).exitCode, 0);
    const fs::path work = d_root / "work";
    const fs::path target = d_root / "root-only";
    std::ofstream(target) << "keep\n";
    ::chmod(target.c_str(), 0600);
    const auto plant = [&](const fs::path& at) {
        fs::remove(at);
        fs::create_symlink(target, at);
        ASSERT_EQ(::lchown(at.c_str(), user, user), 0);
    };
    plant(work / "logs" / "service.log");
    plant(work / "logs" / "wrapper.txt");
    plant(work / "proven_addresses.txt.tmp");
    const auto untouched = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(readFile(target), "keep\n");
    };

    // service-remove and service-install name the link and write nothing through it.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"service-remove"}, {"service-install", "--user", "daemon"}}) {
        SCOPED_TRACE(words[0]);
        const Outcome outcome = runToEnd(words);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.err, "vessmar_warden: cannot write the log file '" +
                                   (work / "logs" / "service.log").string() +
                                   "': it is a symbolic link\n");
        untouched();
    }

    // The bridge as root, with a proof: its lines go to standard error, the proof to its file.
    Warden maker;
    const fs::path key = d_root / "peer.pem";
    ASSERT_TRUE(maker.start(PEER_PROGRAM, {{"VESSMAR_PEER_KEY_PASS", "pass"}},
                            d_root / "fingerprint.txt", {"--make-key", key.string()}));
    ASSERT_TRUE(maker.waitForExit(kEventually));
    std::string fingerprint = readFile(d_root / "fingerprint.txt");
    fingerprint = fingerprint.substr(0, fingerprint.find('\n'));
    ASSERT_EQ(fingerprint.size(), 47u) << fingerprint;
    Warden bridge;
    ASSERT_TRUE(bridge.start(d_root / "bin" / "vessmar",
                             {{"VESSMAR_PEER_FINGERPRINT", fingerprint}}, d_root / "bridge.txt",
                             {}));
    Warden peer;
    ASSERT_TRUE(
        peer.start(PEER_PROGRAM, {{"VESSMAR_PEER_KEY_PASS", "pass"}}, d_root / "peer.txt",
                   {"--key", key.string(), "--retry-ms", std::to_string(kEventually.count())}));
    EXPECT_TRUE(eventually(
        [&] { return readFile(work / "proven_addresses.txt").rfind("key " + fingerprint, 0) == 0; },
        kEventually))
        << readFile(d_root / "peer.txt") << readFile(d_root / "bridge.txt");
    bridge.signal(SIGTERM);
    EXPECT_TRUE(bridge.waitForExit(kEventually));
    peer.signal(SIGTERM);
    EXPECT_FALSE(fs::is_symlink(work / "proven_addresses.txt"));
    EXPECT_NE(readFile(d_root / "bridge.txt")
                  .find("cannot open the log file ../work/logs/wrapper.txt (it is a symbolic "
                        "link): its lines go to standard error"),
              std::string::npos)
        << readFile(d_root / "bridge.txt");
    untouched();

    // What cannot be handed over is named: a hard link to a root-only file, a tree too deep.
    fs::remove(work / "logs" / "service.log");
    fs::remove(work / "logs" / "wrapper.txt");
    ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
    fs::create_hard_link(target, work / "hard");
    fs::path deep = work / "deep";
    for (int i = 0; i < 40; ++i) deep /= "d";
    fs::create_directories(deep);
    const Outcome handed = runToEnd({"service-install", "--user", "daemon"});
    EXPECT_EQ(handed.exitCode, 1);
    // The proof the root bridge kept goes with the handover; nothing else is printed there.
    EXPECT_EQ(handed.out, "removed '" + (work / "proven_addresses.txt").string() +
                              "': the peer proves itself once more at its next connection\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "proven_addresses.txt")));
    EXPECT_NE(handed.err.find("left '" + (work / "hard").string() +
                              "' as it is: it has other hard links"),
              std::string::npos)
        << handed.err;
    EXPECT_NE(handed.err.find("deeper than 32 folders"), std::string::npos) << handed.err;
    EXPECT_NE(handed.err.find("is not all daemon's"), std::string::npos) << handed.err;
    untouched();

    // Installed without a user, root takes back what the user was given.
    fs::remove(work / "hard");
    fs::remove_all(work / "deep");
    ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
    const Outcome taken = runToEnd({"service-install"});
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
    std::vector<std::string> notRoots;
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (st.st_uid != 0) notRoots.push_back(entry.path().string());
    }
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(notRoots, std::vector<std::string>{});
}

namespace {

// Another account's process, which the test ends and reaps however it ends.
struct Ender {
    pid_t pid;
    int status = 0;
    ~Ender() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

std::string octalMode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The work folder and what lies in it that is not owner's alone: another owner, permission bits
// that let another account write, a set-id or sticky bit. One text per entry: path, mode, owner.
std::vector<std::string> notOwnersAlone(const fs::path& work, uid_t owner) {
    std::vector<fs::path> entries = {work};
    for (const auto& entry : fs::recursive_directory_iterator(work))
        entries.push_back(entry.path());
    std::vector<std::string> out;
    for (const fs::path& path : entries) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const mode_t others = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX;
        if (st.st_uid != owner || (st.st_mode & others) != 0)
            out.push_back(path.string() + " " + octalMode(st.st_mode) + " " +
                          std::to_string(st.st_uid));
    }
    return out;
}

}  // namespace

// The former service account opened its folders to everyone (0777, a set-gid 2777 folder) and
// service.log to every writer (0666). When root takes the work folder back (service-install
// without --user), or gives it to another account, the modes go with the owner: the folder and
// all in it are the new owner's alone, and the service's own files still let it work.
TEST_F(WardenProcessAsRoot, ModesTheFormerAccountSetDoNotSurviveTheHandover) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no account 'nobody' here";
    const uid_t next = nobody->pw_uid;
    fs::create_directories(d_root / "units");
    ASSERT_EQ(runToEnd({"service-install", "--user", kServiceUser}).exitCode, 0);
    const fs::path work = d_root / "work";
    // What the account that holds the folder may do to it.
    const auto openUp = [&] {
        fs::create_directories(work / "shared");
        struct stat st {};
        ASSERT_EQ(::stat(work.c_str(), &st), 0);
        ASSERT_EQ(::chown((work / "shared").c_str(), st.st_uid, st.st_gid), 0);
        for (const auto& [path, mode] :
             std::vector<std::pair<fs::path, mode_t>>{{work, 0777},
                                                      {work / "logs", 0777},
                                                      {work / "logs" / "service.log", 0666},
                                                      {work / "shared", 02777}})
            ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    const auto expectModes = [&] {
        for (const auto& [path, mode] :
             std::vector<std::pair<fs::path, mode_t>>{{work, 0755},
                                                      {work / "logs", 0755},
                                                      {work / "logs" / "service.log", 0644},
                                                      {work / "shared", 0755}}) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(octalMode(st.st_mode), octalMode(mode)) << path;
        }
    };

    openUp();
    ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
    const Outcome taken = runToEnd({"service-install"});
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
    EXPECT_EQ(taken.err, "");
    EXPECT_EQ(notOwnersAlone(work, 0), std::vector<std::string>{});
    expectModes();

    openUp();
    ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
    const Outcome given = runToEnd({"service-install", "--user", "nobody"});
    EXPECT_EQ(given.exitCode, 0) << given.err;
    EXPECT_EQ(given.err, "");
    EXPECT_EQ(notOwnersAlone(work, next), std::vector<std::string>{});
    expectModes();
}

// The service account keeps exchanging, in a folder of the work folder, symbolic links with hard
// links to a root-only file outside it (renameat2 with RENAME_EXCHANGE) while root installs the
// service for it again and again. Each install names what it left, and the file outside stays
// root's, with its mode.
TEST_F(WardenProcessAsRoot, LinksExchangedDuringTheHandoverGiveNothingOutside) {
    const passwd* account = ::getpwnam(kServiceUser);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    fs::create_directories(d_root / "units");
    ASSERT_EQ(runToEnd({"service-install", "--user", kServiceUser}).exitCode, 0);
    const fs::path work = d_root / "work";
    const fs::path target = d_root / "root-only";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // Pairs of a link and a hard link, which the account could not make itself where hard links
    // are protected: root makes them for it.
    const fs::path race = work / "race";
    fs::create_directory(race);
    ASSERT_EQ(::chown(race.c_str(), uid, gid), 0);
    constexpr int kPairs = 4;
    for (int i = 0; i < kPairs; ++i) {
        const fs::path link = race / ("link" + std::to_string(i));
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), uid, gid), 0);
        fs::create_hard_link(target, race / ("hard" + std::to_string(i)));
    }
    const std::string raceText = race.string();

    const pid_t exchanger = ::fork();
    ASSERT_GE(exchanger, 0);
    if (exchanger == 0) {
        // Only async-signal-safe calls here: the test program has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        const int dir = ::open(raceText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) ::_exit(3);
        char a[] = "link0";
        char b[] = "hard0";
        for (unsigned n = 0;; ++n) {
            a[4] = b[4] = static_cast<char>('0' + n % kPairs);
            ::renameat2(dir, a, dir, b, RENAME_EXCHANGE);
        }
    }
    Ender ender{exchanger};  // ended and reaped however the test ends
    const std::regex named(
        "^vessmar_warden: left '" + raceText +
        "/(link|hard)[0-9]' as it is: (it is a symbolic link|it has other hard links|it was "
        "replaced while being handed over)$|^service-install: wrote .* is not all " +
        std::string(kServiceUser) + "'s .*$");
    constexpr int kInstalls = 20;
    for (int i = 0; i < kInstalls; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
        const Outcome outcome = runToEnd({"service-install", "--user", kServiceUser});
        EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
        std::istringstream lines(outcome.err);
        int left = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(std::regex_match(line, named)) << line;
            left += line.find("as it is") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(left, 2 * kPairs) << outcome.err;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(octalMode(st.st_mode), "0600");
        if (st.st_uid != 0) break;
    }
    ender.end();
    EXPECT_TRUE(WIFSIGNALED(ender.status))
        << "the exchanging process ended by itself: " << ender.status;
    EXPECT_EQ(readFile(target), "keep\n");
}

namespace {

// Drops a child of the test to the account, for good. Async-signal-safe: the test program has
// threads.
bool becomeAccount(uid_t uid, gid_t gid) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

bool hasAccessList(const fs::path& path) {
    return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
           ::lgetxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
}

}  // namespace

// The former service account keeps setting its logs folder back to 02777 with an access list
// that grants it rwx, and service.log to 0666, while root takes the work folder back or gives it
// to another account, again and again: until the owner changes it may widen what the walk took
// away. Each install ends with exit code 0 and leaves the work folder the new owner's alone,
// without an access list.
TEST_F(WardenProcessAsRoot, RightsTheFormerAccountKeepsWideningDoNotSurviveTheHandover) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no account 'nobody' here";
    const uid_t next = nobody->pw_uid;
    const passwd* account = ::getpwnam(kServiceUser);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    fs::create_directories(d_root / "units");
    ASSERT_EQ(runToEnd({"service-install", "--user", kServiceUser}).exitCode, 0);
    const fs::path work = d_root / "work";
    const std::string logs = (work / "logs").string();
    const std::string log = (work / "logs" / "service.log").string();
    ASSERT_TRUE(fs::exists(log));
    using E = NS_CORE::testing::AccessListEntry;
    const std::string list = NS_CORE::testing::accessList(
        {{E::Owner, 7}, {E::User, 7, uid}, {E::OwningGroup, 5}, {E::Mask, 7}, {E::Others, 5}});
    const bool lists =
        ::setxattr(logs.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
    if (!lists) std::cout << "no access lists here: the modes alone are tried\n";
    // What the account is given again before each install: it owned the folder until then.
    const auto giveBack = [&] {
        ASSERT_EQ(::lchown(work.c_str(), uid, gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(work))
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    };
    giveBack();

    const pid_t widener = ::fork();
    ASSERT_GE(widener, 0);
    if (widener == 0) {
        if (!becomeAccount(uid, gid)) ::_exit(2);
        for (;;) {
            ::chmod(logs.c_str(), 02777);
            ::chmod(log.c_str(), 0666);
            if (lists)
                ::setxattr(logs.c_str(), "system.posix_acl_access", list.data(), list.size(), 0);
        }
    }
    Ender ender{widener};
    constexpr int kInstalls = 20;
    for (int i = 0; i < kInstalls; ++i) {
        // Taken back by root, then given to another account, in turn.
        const bool takeBack = i % 2 == 0;
        SCOPED_TRACE(std::to_string(i) + (takeBack ? ": taken back" : ": given to nobody"));
        giveBack();
        ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
        const Outcome outcome =
            runToEnd(takeBack ? std::vector<std::string>{"service-install"}
                              : std::vector<std::string>{"service-install", "--user", "nobody"});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(notOwnersAlone(work, takeBack ? 0 : next), std::vector<std::string>{});
        EXPECT_FALSE(hasAccessList(logs));
        EXPECT_FALSE(hasAccessList(log));
        if (HasFailure()) break;
    }
    ender.end();
    EXPECT_TRUE(WIFSIGNALED(ender.status))
        << "the widening process ended by itself: " << ender.status;
}

namespace {

// Whether hard links are protected here (fs.protected_hardlinks): an account may then link only
// a file it owns or may both read and write.
bool hardLinksProtected() {
    return readFile("/proc/sys/fs/protected_hardlinks").rfind('1', 0) == 0;
}

}  // namespace

// A process of the former service account for each of its files wrapper.txt, wrapper.txt.old,
// service.log.old and dumps/vessmar-1.dmp keeps giving the file a second name in a folder of its
// own outside the work folder, and removing it again unless the file stopped being its own
// meanwhile, while root takes the work folder back or gives it to another account, again and
// again. No name the account made is ever a name of a file the new owner was given, and each
// install either names every file of the work folder that has another name and ends with exit
// code 1, or leaves none with another name. (service.log is no target: every run of the
// supervisor, service-remove too, refuses to write it while it has another name.) The test
// relies on protected hard links, the kernel's usual setting: without them an account may link
// any file it can reach, whoever owns it.
TEST_F(WardenProcessAsRoot, NamesTheFormerAccountKeepsLinkingAreNamed) {
    if (!hardLinksProtected())
        GTEST_SKIP() << "hard links are not protected here (fs.protected_hardlinks is not 1): an "
                        "account may link any file it can reach, whoever owns it";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no account 'nobody' here";
    const uid_t next = nobody->pw_uid;
    const passwd* account = ::getpwnam(kServiceUser);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    fs::create_directories(d_root / "units");
    ASSERT_EQ(runToEnd({"service-install", "--user", kServiceUser}).exitCode, 0);
    const fs::path work = d_root / "work";
    fs::create_directories(work / "dumps");
    const std::vector<fs::path> files = {
        work / "logs" / "wrapper.txt", work / "logs" / "wrapper.txt.old",
        work / "logs" / "service.log.old", work / "dumps" / "vessmar-1.dmp"};
    for (const fs::path& file : files) std::ofstream(file) << "a line\n";
    const fs::path elsewhere = d_root / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    // What the account is given again before each install: it owned the folder until then.
    const auto giveBack = [&] {
        ASSERT_EQ(::lchown(work.c_str(), uid, gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(work))
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    };
    giveBack();

    std::vector<std::unique_ptr<Ender>> linkers;  // ended and reaped however the test ends
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string from = files[k].string();
        const std::string prefix = (elsewhere / (std::to_string(k) + "-")).string();
        char name[512];
        ASSERT_LT(prefix.size() + 24, sizeof name) << prefix;
        std::memcpy(name, prefix.data(), prefix.size());
        const pid_t linker = ::fork();
        ASSERT_GE(linker, 0);
        if (linker == 0) {
            if (!becomeAccount(uid, gid)) ::_exit(2);
            // The name's number in decimal after the prefix: a new one for each name kept.
            const auto number = [&](unsigned long n) {
                char digits[24];
                int count = 0;
                do {
                    digits[count++] = static_cast<char>('0' + n % 10);
                    n /= 10;
                } while (n != 0);
                for (int i = 0; i < count; ++i) name[prefix.size() + i] = digits[count - 1 - i];
                name[prefix.size() + count] = '\0';
            };
            unsigned long kept = 0;
            number(kept);
            for (;;) {
                if (::link(from.c_str(), name) != 0) continue;
                struct stat st {};
                if (::lstat(name, &st) == 0 && st.st_uid != uid) {
                    number(++kept);  // the handover took the file meanwhile: the name stays
                } else {
                    ::unlink(name);
                }
            }
        }
        linkers.push_back(std::make_unique<Ender>());  // made in place: a copy would end it
        linkers.back()->pid = linker;
    }

    const std::string accounts = "(root|nobody)";
    const std::regex named(
        "^vessmar_warden: left '.*' as it is: it has other hard links$|"
        "^vessmar_warden: could not give '.*' to " +
        accounts +
        ": it was changed again while being handed over \\([0-9]+ hard "
        "links\\)$|^service-install: wrote .* is not all " +
        accounts + "'s .*$");
    int left = 0;  // installs that left a file that had another name when the walk looked
    constexpr int kInstalls = 40;
    for (int i = 0; i < kInstalls; ++i) {
        // Taken back by root, then given to another account, in turn.
        const bool takeBack = i % 2 == 0;
        const uid_t owner = takeBack ? 0 : next;
        SCOPED_TRACE(std::to_string(i) + (takeBack ? ": taken back" : ": given to nobody"));
        giveBack();
        // The names kept during the install before: the account makes no more once the files
        // are its own again.
        for (const auto& entry : fs::directory_iterator(elsewhere)) {
            std::error_code gone;
            fs::remove(entry.path(), gone);
        }
        ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
        const Outcome outcome =
            runToEnd(takeBack ? std::vector<std::string>{"service-install"}
                              : std::vector<std::string>{"service-install", "--user", "nobody"});
        EXPECT_EQ(outcome.exitCode, outcome.err.empty() ? 0 : 1) << outcome.err;
        std::istringstream lines(outcome.err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(std::regex_match(line, named)) << line;
        // No file of the work folder has another name that the install did not name; one that
        // the new owner was given is named as changed during its handover.
        for (const auto& entry : fs::recursive_directory_iterator(work)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_nlink < 2)
                continue;
            const std::string path = entry.path().string();
            EXPECT_EQ(outcome.exitCode, 1) << path;
            EXPECT_NE(outcome.err.find("'" + path + "'"), std::string::npos) << path << "\n"
                                                                             << outcome.err;
            if (st.st_uid == owner) {
                EXPECT_NE(outcome.err.find("could not give '" + path + "'"), std::string::npos)
                    << path << "\n"
                    << outcome.err;
            }
        }
        // Each name the account made is of a file that is still its own.
        for (const auto& entry : fs::directory_iterator(elsewhere)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0) continue;  // removed meanwhile
            EXPECT_EQ(st.st_uid, uid) << entry.path() << " names a file of " << st.st_uid;
        }
        left += outcome.err.find("it has other hard links") != std::string::npos ? 1 : 0;
        if (HasFailure()) break;
    }
    for (const std::unique_ptr<Ender>& linker : linkers) {
        linker->end();
        EXPECT_TRUE(WIFSIGNALED(linker->status))
            << "a linking process ended by itself: " << linker->status;
    }
    std::cout << left << " of " << kInstalls
              << " installs left a file that had another name when the walk looked\n";
}

// A process of the former service account holds the proven file open for writing while root
// takes the work folder back, then writes a pinned key's line and a forged address through that
// descriptor. The install removed the file and says so: what the process writes reaches no file
// of the work folder, so no bridge restores it.
TEST_F(WardenProcessAsRoot, ProvenFileHeldOpenAcrossTheTakeBackCountsNoMore) {
    const passwd* account = ::getpwnam(kServiceUser);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    fs::create_directories(d_root / "units");
    ASSERT_EQ(runToEnd({"service-install", "--user", kServiceUser}).exitCode, 0);
    const fs::path work = d_root / "work";
    const fs::path proven = work / "proven_addresses.txt";
    const std::string fingerprint = "04:12:21:4d:5a:1d:a2:13:0a:a7:a5:dd:da:56:6e:b7";
    const std::string now = std::to_string(std::chrono::duration_cast<milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    std::ofstream(proven) << "key " << fingerprint << "\n127.0.0.1 " << now << "\n";
    ASSERT_EQ(::chown(proven.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(proven.c_str(), 0600), 0);
    const std::string forged = "key " + fingerprint + "\n127.9.9.9 " + now + "\n";
    const std::string path = proven.string();

    int opened[2];
    int go[2];
    ASSERT_EQ(::pipe2(opened, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(opened[0]);
        ::close(go[1]);
        if (!becomeAccount(uid, gid)) ::_exit(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(3);
        char byte = 1;
        if (::write(opened[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
        const bool wrote =
            ::ftruncate(fd, 0) == 0 &&
            ::pwrite(fd, forged.data(), forged.size(), 0) == static_cast<ssize_t>(forged.size());
        ::_exit(wrote ? 0 : 5);
    }
    Ender ender{holder};
    ::close(opened[1]);
    ::close(go[0]);
    char byte = 0;
    const bool holds = ::read(opened[0], &byte, 1) == 1;
    ::close(opened[0]);
    ASSERT_TRUE(holds) << "the account's process did not open the proven file";

    ASSERT_EQ(runToEnd({"service-remove"}).exitCode, 0);
    const Outcome taken = runToEnd({"service-install"});
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
    EXPECT_EQ(taken.err, "");
    EXPECT_EQ(taken.out.rfind("removed '" + path +
                                  "': the peer proves itself once more at its next connection\n"
                                  "wrote ",
                              0),
              0u)
        << taken.out;

    // The process writes through what it holds, and its write succeeds.
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    ::close(go[1]);
    EXPECT_EQ(::waitpid(holder, &ender.status, 0), holder);
    ender.pid = -1;
    EXPECT_TRUE(WIFEXITED(ender.status) && WEXITSTATUS(ender.status) == 0) << ender.status;

    EXPECT_FALSE(fs::exists(fs::symlink_status(proven)));
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(readFile(entry.path()).find("127.9.9.9"), std::string::npos) << entry.path();
        }
    }
}
