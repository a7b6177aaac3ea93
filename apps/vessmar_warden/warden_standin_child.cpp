// A stand-in for the bridge program in the supervisor's tests. Its behaviour comes from its
// arguments or, when it has none (the supervisor starts it without any), from the environment
// variable WARDEN_STANDIN:
//
//   exit <code> [dump] [dump-failed]
//                                 ends at once with the code; with dump, first writes a dump
//                                 "vessmar-standin-<YYYYMMDD-HHMMSS>-<pid>.dmp" as the crash
//                                 guard names it, into ../work/dumps beside its program folder
//                                 (never through a link); with dump-failed, first writes the
//                                 crash guard's line that such a dump could not be written ("No
//                                 space left on device") into ../work/logs/wrapper.txt
//   abort [dump] [dump-failed]    ends by SIGABRT, as the watchdog ends a hung bridge, after
//                                 the same steps
//   stop-signal <TERM|INT> <program> [words...]
//                                 sends itself the signal, then becomes the program (exec): a
//                                 stop that reaches the program before its first instruction
//   udp <port> [options...]       waits for one datagram on 127.0.0.1:<port>, then ends with 0;
//                                 as the bridge, it takes SIGTERM and SIGINT only once it tried
//                                 to bind the port (and listened, with listen), and holds them
//                                 again before it ends
//     ignore-stop                 ...but goes on waiting after a datagram
//     ignore-term                 SIGTERM does not end it
//     starting <ms>               spends the time in its start first, the signals still held,
//                                 as the bridge makes its key before it binds the port
//     bind-after <ms>             takes the signals at once, and binds the port only after the
//                                 delay: it runs without one meanwhile
//     unbound                     runs on without the port when it cannot bind it, as the bridge
//                                 does, with the mark "unbound <pid>" (else it ends with 3)
//     term-after <s>              SIGTERM ends it only <s> seconds later (SIGALRM)
//     listen <tcp-port>           first listens on 127.0.0.1:<tcp-port>, as the bridge listens
//                                 for its peer
//
// With WARDEN_STANDIN_MARKS naming a file, it appends "start <pid>" when it starts and
// "end <pid>" before it ends by itself, each with the monotonic clock in milliseconds.
//
// Otherwise it takes SIGTERM and SIGINT from its start, as the bridge does once its loop runs,
// however it was started (the supervisor starts the bridge with them blocked).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_stddescriptors.h"

namespace {

void mark(const char* what) {
    const char* file = std::getenv("WARDEN_STANDIN_MARKS");
    if (file == nullptr || *file == '\0') return;
    if (std::FILE* f = std::fopen(file, "a")) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        std::fprintf(f, "%s %d %lld\n", what, static_cast<int>(::getpid()), ms);
        std::fclose(f);
    }
}

unsigned s_term_after = 0;

// An end that takes a while, as the bridge's orderly end can: the alarm's default action ends
// the process.
void endLater(int) { ::alarm(s_term_after); }

void writeDump() {
    char program[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (n <= 0) return;
    std::string folder(program, static_cast<std::size_t>(n));
    folder = folder.substr(0, folder.rfind('/')) + "/../work";
    ::mkdir(folder.c_str(), 0755);
    folder += "/dumps";
    ::mkdir(folder.c_str(), 0755);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    // Named as the dump writer names a dump: program, version, local time, pid.
    char stamp[32] = "00000000-000000";
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string name =
        "vessmar-standin-" + std::string(stamp) + "-" + std::to_string(::getpid()) + ".dmp";
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        static constexpr char kText[] = "Dump of vessmar (stand-in)\n";
        [[maybe_unused]] const ssize_t written = ::write(fd, kText, sizeof kText - 1);
        ::close(fd);
    }
    ::close(dir);
}

// The crash guard's line that the dump could not be written, after the bridge's start line, as
// the bridge writes them into its log ../work/logs/wrapper.txt.
void writeDumpFailure() {
    char program[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (n <= 0) return;
    std::string folder(program, static_cast<std::size_t>(n));
    folder = folder.substr(0, folder.rfind('/')) + "/../work";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "/logs").c_str(), 0755);
    char stamp[32] = "00000000-000000";
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string dump =
        folder + "/dumps/vessmar-standin-" + stamp + "-" + std::to_string(::getpid()) + ".dmp";
    if (std::FILE* f = std::fopen((folder + "/logs/wrapper.txt").c_str(), "a")) {
        std::fprintf(f, "INFO ===== Wrapper starting =====\n");
        std::fprintf(f,
                     "CRIT CORE::writeMinidump - Failed to write minidump for 'vessmar' to '%s', "
                     "version 'standin' (No space left on device)\n",
                     dump.c_str());
        std::fclose(f);
    }
}

int finish(int code) {
    mark("end");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        const char* spec = std::getenv("WARDEN_STANDIN");
        std::istringstream in(spec != nullptr ? spec : "exit 0");
        for (std::string w; in >> w;) words.push_back(w);
    }
    if (words.size() >= 3 && words[0] == "stop-signal") {
        // Pending (the supervisor starts it with the stop signals blocked), the signal reaches
        // the program at its first instruction.
        ::kill(::getpid(), words[1] == "INT" ? SIGINT : SIGTERM);
        std::vector<char*> argv;
        for (std::size_t i = 2; i < words.size(); ++i) argv.push_back(words[i].data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::perror("warden_standin_child: exec");
        return 127;
    }
    // Deaf to SIGTERM before it says it started: a test that stops it on seeing the mark must
    // not find the signal still fatal.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "ignore-term") std::signal(SIGTERM, SIG_IGN);
        if (words[i] == "term-after" && i + 1 < words.size()) {
            s_term_after = static_cast<unsigned>(std::atoi(words[i + 1].c_str()));
            std::signal(SIGTERM, endLater);
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    const auto takeStopSignals = [&stopSignals] {
        ::sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
    };
    const bool udp = !words.empty() && words[0] == "udp";
    bool holdsUntilBound = udp;
    for (const std::string& word : words)
        if (word == "bind-after") holdsUntilBound = false;
    if (!holdsUntilBound) takeStopSignals();
    mark("start");
    const bool crash = !words.empty() && words[0] == "abort";
    if (crash || (words.size() >= 2 && words[0] == "exit")) {
        for (std::size_t i = crash ? 1 : 2; i < words.size(); ++i) {
            if (words[i] == "dump") writeDump();
            if (words[i] == "dump-failed") writeDumpFailure();
        }
        if (crash) {
            // No core file of its own: the dump is the stand-in's.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            std::signal(SIGABRT, SIG_DFL);
            std::abort();
        }
        return finish(std::atoi(words[1].c_str()));
    }
    if (words.size() < 2 || words[0] != "udp") {
        std::fprintf(stderr, "warden_standin_child: unknown behaviour\n");
        return finish(2);
    }
    const int port = std::atoi(words[1].c_str());
    bool ignoreStop = false;
    bool unbound = false;
    int bindAfterMs = 0;
    int startingMs = 0;
    int listenPort = 0;
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (words[i] == "ignore-stop") ignoreStop = true;
        if (words[i] == "unbound") unbound = true;
        if (words[i] == "bind-after" && i + 1 < words.size())
            bindAfterMs = std::atoi(words[++i].c_str());
        if (words[i] == "starting" && i + 1 < words.size())
            startingMs = std::atoi(words[++i].c_str());
        if (words[i] == "listen" && i + 1 < words.size())
            listenPort = std::atoi(words[++i].c_str());
    }
    if (startingMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(startingMs));
    if (listenPort > 0) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(listenPort));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
            ::listen(listener, 1) != 0) {
            std::perror("warden_standin_child: listen");
            return finish(3);
        }
    }
    if (bindAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(bindAfterMs));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("warden_standin_child: bind");
        if (!unbound) return finish(3);
        mark("unbound");
        takeStopSignals();
        for (;;) ::pause();
    }
    takeStopSignals();
    for (;;) {
        char buffer[64];
        if (::recv(fd, buffer, sizeof(buffer), 0) < 0) continue;
        if (ignoreStop) continue;
        // As the bridge leaves its loop: the signals are held again before the port goes.
        if (holdsUntilBound) ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
        return finish(0);
    }
}
