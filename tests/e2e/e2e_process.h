// Child processes for the end-to-end tests: started with posix_spawn from an absolute path,
// standard input and output on pipes, standard error into a file; lines read with a time
// limit; killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a test waits for what must happen (a line, a link, an exit): a bound on a hang, not
// a judgment of speed. It covers a start, a key made, a login and the first statuses (5 s
// after it) on two cores that other work shares, under the address sanitizer; what happens at
// once waits no longer for it.
constexpr milliseconds kEventually{60000};

// Whether pred holds within the limit, looked at every 20 ms.
template <typename Pred>
bool eventually(const Pred& pred, milliseconds limit = kEventually) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { kill(); }

    // env: variables to set (added to, or replacing those of, this process); an empty value
    // removes the variable. stderrFile, stdoutFile: where those go ("" keeps this process's
    // standard error; standard output is a pipe read with readLine unless a file is named).
    // closed: descriptors the process starts without (a launcher's `>&- 2>&-`).
    bool start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {},
               const std::string& stderrFile = "", const std::string& stdoutFile = "",
               const std::vector<int>& closed = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (stdoutFile.empty())
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!stderrFile.empty())
            posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (env.count(name) == 0) envText.push_back(entry);
        }
        for (const auto& [name, value] : env)
            if (!value.empty()) envText.push_back(name + "=" + value);
        std::vector<char*> envp, args;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argText = argv;
        for (std::string& a : argText) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawn(&d_pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        d_in = in[1];
        d_out = out[0];
        if (rc != 0) {
            d_pid = -1;
            return false;
        }
        return true;
    }

    pid_t pid() const { return d_pid; }

    bool write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(d_in, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool writeLine(const std::string& line) { return write(line + "\n"); }
    void closeInput() {
        if (d_in >= 0) ::close(d_in);
        d_in = -1;
    }

    // The next line of standard output (without its newline), or nothing after the limit or
    // at the end of the output.
    std::optional<std::string> readLine(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const std::size_t eol = d_buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = d_buffer.substr(0, eol);
                d_buffer.erase(0, eol + 1);
                return line;
            }
            if (d_out < 0) return std::nullopt;
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{d_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(d_out, buf, sizeof buf);
            if (n <= 0) {
                ::close(d_out);
                d_out = -1;
                continue;
            }
            d_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The exit status (code, or 128 + signal) once the process ended within the limit.
    std::optional<int> wait(milliseconds limit) {
        if (d_pid <= 0) return d_status;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(d_pid, &status, WNOHANG);
            if (r == d_pid) {
                d_pid = -1;
                d_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return d_status;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    void signal(int sig) {
        if (d_pid > 0) ::kill(d_pid, sig);
    }

    void kill() {
        if (d_pid > 0) {
            ::kill(d_pid, SIGKILL);
            int status = 0;
            ::waitpid(d_pid, &status, 0);
            d_pid = -1;
        }
        closeInput();
        if (d_out >= 0) ::close(d_out);
        d_out = -1;
    }

private:
    pid_t d_pid = -1;
    int d_in = -1;
    int d_out = -1;
    std::string d_buffer;
    std::optional<int> d_status;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Resident memory of a process in KiB (VmRSS), or -1.
inline long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace e2e
