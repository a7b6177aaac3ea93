// The service host: turns a run function and a stop function into a program that registers
// itself with the service manager, runs under it or in a console, reports its states, and
// turns stop requests and console signals into one call of the stop function.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform_service.h"
#include "platform_signal.h"

namespace NS_UTL {

// Installs a console signal handler for the life of the object and restores the one it replaced.
// The handler runs on a thread of its own, never in the asynchronous signal context.
class Signal {
public:
    Signal(int number, NS_PLATFORM::SignalHandler handler);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

private:
    int d_number;
    NS_PLATFORM::SignalHandler d_previous;
};

// Makes the folder of the running program, less the relative folder at its end, the working
// directory ("/opt/x/bin" with "bin" gives "/opt/x/"). False, with a WARN line, when the program
// folder is unknown or does not end with the relative folder; the working directory is then
// unchanged.
bool setCurrentDirRelativeToModuleDir(const std::string& relativeDir);

class Service {
public:
    using RunFunction = std::function<int(int, char**)>;
    using StopFunction = std::function<void()>;

    // The console signal that stands for the original platform's Ctrl-Break: the terminal
    // hanging up.
    static constexpr int SignalBreak = SIGHUP;

    // Sets the working directory (relativeDir empty: the program folder; otherwise the program
    // folder less relativeDir) and installs the service log (logDir/logFile, rotated above
    // 5000000 bytes into one ".old" file) as the log back-end.
    Service(const std::string& relativeDir, std::string name, std::string displayName,
            std::string logDir, std::string logFile, RunFunction run, StopFunction stop);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The command-line words: "service-install" or "service-remove" as the first argument,
    // "service-console" anywhere (the program path included); otherwise the service
    // dispatcher. The answer is the process exit code.
    int run(int argc, char** argv);
    bool install(const std::string& programPath);
    // The account the service is registered to run as by the next install; empty (the default)
    // registers it to run as the system's own account (root).
    void setServiceAccount(std::string account) { d_account = std::move(account); }
    bool remove();
    int runService(bool asService, int argc, char** argv);

    static void serviceMain(NS_PLATFORM::DWORD argc, char** argv);
    static void controlHandler(NS_PLATFORM::DWORD control);
    static void signalHandler(int number);

    // What asked for the last stop: the console signal's number, or the service control (STOP,
    // SHUTDOWN); both 0 before any. Set before the stop function is called, so the stop
    // function and whatever it wakes can tell the operator why.
    struct StopRequest {
        int signal = 0;
        NS_PLATFORM::DWORD control = 0;
    };
    static StopRequest lastStopRequest() { return {s_stop_signal.load(), s_stop_control.load()}; }

    static Service* instance() { return s_instance.load(); }
    const std::string& name() const { return d_name; }

private:
    // Reports the status as it stands unless the stopped state was reported already, so the
    // stopped state is always the last report. Call with d_status_mutex held.
    void reportStatusLocked();

    std::string d_name;
    std::string d_display_name;
    RunFunction d_run;
    StopFunction d_stop;
    std::string d_account;
    std::mutex d_status_mutex;  // the status and every report of it
    NS_PLATFORM::SERVICE_STATUS d_status{};
    NS_PLATFORM::SERVICE_STATUS_HANDLE d_handle = nullptr;
    bool d_stopped_reported = false;

    static std::atomic<Service*> s_instance;
    static std::atomic<int> s_stop_signal;
    static std::atomic<NS_PLATFORM::DWORD> s_stop_control;
};

}  // namespace NS_UTL
