// The supervisor program run as a process, in console mode, in an installation of its own:
// <tmp>/bin holds the supervisor and a "vessmar" (the stand-in child or the real bridge),
// <tmp>/work/logs its log, <tmp>/keri the SDK files, <tmp>/hklm.reg the registry.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
               const fs::path& output) {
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
        std::string word = "service-console";
        char* argv[] = {path.data(), word.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&d_pid, path.c_str(), &actions, nullptr, argv, envp.data());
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
    void SetUp() override {
        char pattern[] = "/tmp/warden_process_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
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
    void start(const std::string& standinBehaviour = "exit 0") {
        d_warden = std::make_unique<Warden>();
        ASSERT_TRUE(d_warden->start(d_root / "bin" / "vessmar_warden",
                                    {{"VESSMAR_REGISTRY_FILE", (d_root / "hklm.reg").string()},
                                     {"WARDEN_STANDIN", standinBehaviour},
                                     {"WARDEN_STANDIN_MARKS", (d_root / "marks").string()}},
                                    d_root / "output.txt"));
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
        const std::optional<int> status = d_warden->waitForExit(milliseconds(10000));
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
    ASSERT_TRUE(
        eventually([this] { return logCount("Run: 'vessmar' failed") >= 3; }, milliseconds(16000)));
    d_warden->signal(SIGINT);
    expectCleanExit();
    const std::vector<std::int64_t> at = starts();
    ASSERT_EQ(at.size(), 3u);  // no start after the stop
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 5000) << i;
        EXPECT_LT(at[i] - at[i - 1], 6000) << i;
    }
    const std::vector<std::string> lines = logLines();
    const std::vector<std::string> expected = {
        "Running",
        "Copying dependencies",
        "UTL::RegistryKey::getValue(InstallLocation) - error 2",
        "Could not locate KERI install directory from registry [1 times in 0 seconds]",
        "Failed getting keri install path",
        "Run: 'vessmar' failed",
        "Run: 'vessmar' failed",
        "Run: 'vessmar' failed",
        "UTL::Service::signalHandler - 2",
        "Stop",
    };
    EXPECT_EQ(lines, expected);
    for (const char* name : kSdkFiles) EXPECT_FALSE(fs::exists(d_root / "bin" / name));
}

TEST_F(WardenProcess, StopDuringThePauseEndsWithoutAnotherStart) {
    useStandin();
    registry("\"InstallLocation\"=\"" + (d_root / "keri").string() + "\"");
    start("exit 1");
    ASSERT_TRUE(
        eventually([this] { return logCount("Run: 'vessmar' failed") == 1; }, milliseconds(5000)));
    const std::int64_t stopped = monotonicMs();
    d_warden->signal(SIGTERM);
    expectCleanExit();
    // The pause gives way to the stop at once.
    EXPECT_LT(monotonicMs() - stopped, 2000);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(logCount("Stop"), 1);
    for (const char* name : kSdkFiles)
        EXPECT_EQ(readFile(d_root / "bin" / name), std::string("content of ") + name);
}

TEST_F(WardenProcess, RealBridgeStopsOnSigintWithoutRestart) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    registry("\"InstallLocation\"=\"" + (d_root / "keri").string() + "\"");
    fs::remove(d_root / "keri" / "DHS.dll");
    start();
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, milliseconds(20000)));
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
    // Exactly the lines of the one missing file; the others are copied.
    const std::string keri = (d_root / "keri").string();
    const std::string bin = (d_root / "bin").string();
    std::vector<std::string> copyLines;
    for (const std::string& line : lines)
        if (line.find("DHS.dll") != std::string::npos) copyLines.push_back(line);
    ASSERT_FALSE(copyLines.empty());
    EXPECT_EQ(copyLines.back(),
              "CopyDependencies - Failed copying 'DHS.dll' from '" + keri + "' to '" + bin + "'");
    for (const char* name : kSdkFiles)
        EXPECT_EQ(fs::exists(d_root / "bin" / name), std::string(name) != "DHS.dll") << name;
}

TEST_F(WardenProcess, StopDuringBridgeStartUpStillEndsIt) {
    if (!useRealBridge()) GTEST_SKIP() << "the bridge program is not part of this build";
    start();
    // Stop as soon as the bridge exists, before it can have bound its shutdown listener.
    ASSERT_TRUE(
        eventually([this] { return !childrenOf(d_warden->pid()).empty(); }, milliseconds(5000)));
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
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, milliseconds(20000)));
    const std::vector<pid_t> first = childrenOf(d_warden->pid());
    ASSERT_EQ(first.size(), 1u);
    const std::int64_t killed = monotonicMs();
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<pid_t> now = childrenOf(d_warden->pid());
            return now.size() == 1 && now[0] != first[0];
        },
        milliseconds(5500)));
    const std::int64_t restarted = monotonicMs() - killed;
    ASSERT_TRUE(eventually([] { return portAccepts(34001); }, milliseconds(20000)));
    const std::int64_t accepting = monotonicMs() - killed;
    std::cout << "kill to restart " << restarted << " ms, kill to accepting on 34001 " << accepting
              << " ms\n";
    RecordProperty("kill_to_restart_ms", std::to_string(restarted));
    RecordProperty("kill_to_accept_ms", std::to_string(accepting));
    EXPECT_EQ(logCount("Run: 'vessmar' failed"), 1);
    d_warden->signal(SIGINT);
    expectCleanExit();
}

}  // namespace
