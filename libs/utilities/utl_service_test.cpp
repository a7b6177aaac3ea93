/*
 * Tests the service host by running it against a temporary installation root, with the platform
 * layer told that the program is <root>/bin/prog and that units go into <root>/units. Each test
 * builds a Service whose run and stop functions forward to a shared Calls record, feeds it
 * command-line words through run(), and then checks the exit code, the service log's lines (read
 * and emptied by takeLog), the unit file, the states recorded by the platform's status reports,
 * and any assertion reports. Setting the service marker variable makes run() go through the
 * dispatcher as a service; without it the dispatcher refuses or the console path is taken.
 */
#include "utl_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_testlog.h"
#include "core_v2masterlogger.h"
#include "platform_installfolder.h"
#include "platform_module.h"

namespace fs = std::filesystem;
namespace P = NS_PLATFORM;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the run and stop functions saw.
struct Calls {
    std::mutex mutex;
    std::condition_variable cv;
    int stops = 0;
    // What asked for the stop, as the stop function found it.
    NS_UTL::Service::StopRequest request;
    // Both flags and counters are read and written under mutex, since stop() runs on the signal or
    // control thread while run() waits on the test's thread.
    bool waitForStop = false;  // the run function returns only after a stop
    int result = 7;
    std::function<void()> duringRun;

    void stop() {
        std::lock_guard<std::mutex> lock(mutex);
        ++stops;
        // Taken inside the stop function, which shows the request was already stored when the stop
        // function was called.
        request = NS_UTL::Service::lastStopRequest();
        cv.notify_all();
    }
    int run() {
        // Called before the lock is taken, so a stop that it triggers can take the mutex in stop()
        // without waiting for run().
        if (duringRun) duringRun();
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a stop that came before the wait; the 20 second bound turns a stop
        // that never comes into a failed check rather than a hung test.
        if (waitForStop) cv.wait_for(lock, std::chrono::seconds(20), [this] { return stops > 0; });
        return result;
    }
};

// A program at <tmp>/bin/prog whose installation root is <tmp>, with the log folder there and a
// unit folder for the service manager. <tmp> lies where a unit can run programs (not under /tmp,
// which the unit's private /tmp would hide from the service).
class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (NS_PLATFORM_TEST::installableFolder() / "utl_service_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern then holds the
        // folder it created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        d_root = fs::path(pattern);
        fs::create_directories(d_root / "bin");
        fs::create_directories(d_root / "work" / "logs");
        fs::create_directories(d_root / "units");
        d_program = (d_root / "bin" / "prog").string();
        // From here the platform reports d_program as the running program, so the constructor's
        // "bin" strips to d_root.
        P::setModuleFileNameOverride(d_program);
        ::setenv(P::kUnitFolderVariable, (d_root / "units").c_str(), 1);
        // Saved because the constructor changes the process-wide working directory.
        d_cwd = fs::current_path();
    }
    void TearDown() override {
        // The service is destroyed first, while the log back-end it installed and the overrides
        // are still in place.
        d_service.reset();
        NS_CORE::MasterLogger::instance().setImpl(nullptr);
        P::setModuleFileNameOverride(std::nullopt);
        ::unsetenv(P::kUnitFolderVariable);
        ::unsetenv(P::kServiceMarkerVariable);
        // Back out of d_root before removing it.
        fs::current_path(d_cwd);
        fs::remove_all(d_root);
    }
    NS_UTL::Service& makeService() {
        // The name "svc.exe" gives the unit file units/svc.service; "./work/logs" resolves against
        // d_root once the constructor has moved there.
        d_service = std::make_unique<NS_UTL::Service>(
            "bin", "svc.exe", "Service Display", "./work/logs", "service.log",
            [this](int, char**) { return d_calls.run(); }, [this] { d_calls.stop(); });
        return *d_service;
    }
    // The texts of the service log's lines, and a fresh log for what follows.
    std::vector<std::string> takeLog() {
        const fs::path path = d_root / "work" / "logs" / "service.log";
        std::vector<std::string> out;
        std::istringstream in(readFile(path));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() > 20 ? line.substr(20) : line);
        fs::remove(path);
        return out;
    }
    int run(std::vector<std::string> words) {
        std::vector<char*> argv;
        // The pointers point into words, which outlives the call; argv has no terminating null
        // entry, so argc alone bounds it.
        for (std::string& w : words) argv.push_back(w.data());
        return d_service->run(static_cast<int>(argv.size()), argv.data());
    }
    std::vector<P::DWORD> states() {
        std::vector<P::DWORD> out;
        // One entry per status report, in order, as the platform layer recorded it.
        for (const auto& s : P::reportedServiceStatuses()) out.push_back(s.dwCurrentState);
        return out;
    }

    fs::path d_root;
    fs::path d_cwd;
    std::string d_program;
    Calls d_calls;
    std::unique_ptr<NS_UTL::Service> d_service;
};

TEST_F(ServiceHost, ConstructionMovesToTheInstallRootAndLogsThere) {
    makeService();
    EXPECT_EQ(fs::current_path(), d_root);
    NS_LOG_RAW(NS_CORE::LOG_INFO, "hello");
    EXPECT_EQ(takeLog(), std::vector<std::string>{"hello"});
}

TEST_F(ServiceHost, ProgramFolderNotEndingInTheRelativeFolder) {
    // "robin" ends with the letters "bin" but not with a folder named bin, so the match is by
    // whole folder name; "other" does not end with it at all.
    for (const char* folder : {"robin", "other"}) {
        SCOPED_TRACE(folder);
        fs::create_directories(d_root / folder);
        const std::string program = (d_root / folder / "prog").string();
        P::setModuleFileNameOverride(program);
        NS_CORE::testing::LogRecorder log;
        NS_CORE::AssertCapture checks;
        makeService();
        // Destroyed while the recorders are still alive, so everything the service logged or
        // asserted is captured.
        d_service.reset();
        EXPECT_EQ(log.texts(NS_CORE::LOG_WARN),
                  std::vector<std::string>{"CORE::Dir::setCurrentDirRelativeToModuleDir - 'bin' "
                                           "not in '" +
                                           (d_root / folder).string() + "'"});
        ASSERT_EQ(checks.count(), 1u);
        EXPECT_EQ(checks.reports()[0].file, "utl_service");
        EXPECT_EQ(checks.reports()[0].message, "bin");
        // A failed match leaves the working directory where it was.
        EXPECT_EQ(fs::current_path(), d_cwd);
    }
}

TEST_F(ServiceHost, CommandLineWords) {
    makeService();
    const std::string unit = (d_root / "units" / "svc.service").string();
    const std::string refused =
        "UTL::Service::runService - failed to start service control dispather for 'svc.exe': "
        "The service process could not connect to the service controller";
    struct Case {
        std::vector<std::string> words;
        int exitCode;
        std::vector<std::string> lines;
        bool unitAfter;
    };
    // The cases run in order and share state: the unit written by the first install is what the
    // later cases expect to find, until the first remove deletes it and the second remove finds
    // nothing.
    const std::vector<Case> cases = {
        {{"prog", "service-install"},
         0,
         {"UTL::Service::run - installed service 'svc.exe' running '" + d_program + "'"},
         true},
        // Already installed: the same answer and nothing changed.
        {{"prog", "service-install"},
         0,
         {"UTL::Service::run - installed service 'svc.exe' running '" + d_program + "'"},
         true},
        // Only the first argument names an action.
        {{"prog", "x", "service-install"}, 1, {refused}, true},
        {{"prog"}, 1, {refused}, true},
        // The program path counts too, once there is an argument.
        {{"service-console", "x"}, 7, {}, true},
        {{"prog", "a", "service-console"}, 7, {}, true},
        {{"prog", "service-remove"}, 0, {"UTL::Service::run - removed service 'svc.exe'"}, false},
        {{"prog", "service-remove"},
         1,
         {"UTL::Service::remove - failed to open service 'svc.exe': The service does not exist",
          "UTL::Service::run - failed to remove service 'svc.exe'"},
         false},
    };
    std::string installed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(run(c.words), c.exitCode);
        EXPECT_EQ(takeLog(), c.lines);
        EXPECT_EQ(fs::exists(unit), c.unitAfter);
        // The first unit seen is kept; every later case that has a unit must match it byte for
        // byte, so a repeated install changes nothing.
        if (c.unitAfter && installed.empty()) installed = readFile(unit);
        if (c.unitAfter) {
            EXPECT_EQ(readFile(unit), installed);
        }
    }
    EXPECT_NE(installed.find("ExecStart=\"" + d_program + "\"\n"), std::string::npos);
    EXPECT_NE(installed.find("Description=Service Display\n"), std::string::npos);
    EXPECT_NE(installed.find("WorkingDirectory=" + d_root.string() + "\n"), std::string::npos);

    ::setenv(P::kUnitFolderVariable, (d_root / "nowhere").c_str(), 1);
    EXPECT_EQ(run({"prog", "service-install"}), 1);
    EXPECT_EQ(takeLog(),
              (std::vector<std::string>{
                  "UTL::Service::install - failed to open service manager: Path not found",
                  "UTL::Service::run - failed to install service 'svc.exe' running '" + d_program +
                      "'"}));
}

TEST_F(ServiceHost, ConsoleSignalCallsStopOnceAndHandlersComeBack) {
    makeService();
    // Each of the three console signals is raised from inside the run function; the stop count and
    // the handler snapshot are redone per signal.
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        struct sigaction before[3];
        const int watched[3] = {SIGINT, SIGTERM, SIGHUP};
        // The handlers in place before the run, to compare with what the run leaves behind.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(watched[i], nullptr, &before[i]), 0);
        d_calls.stops = 0;
        d_calls.waitForStop = true;
        d_calls.result = 3;
        // The signal is sent to the whole process while run() is waiting; the stop it causes wakes
        // the wait, and the run function returns 3.
        d_calls.duringRun = [number] { ::kill(::getpid(), number); };
        EXPECT_EQ(run({"prog", "service-console"}), 3);
        EXPECT_EQ(d_calls.stops, 1);
        EXPECT_EQ(d_calls.request.signal, number);
        EXPECT_EQ(d_calls.request.control, 0u);
        EXPECT_EQ(takeLog(), std::vector<std::string>{"UTL::Service::signalHandler - " +
                                                      std::to_string(number)});
        for (int i = 0; i < 3; ++i) {
            struct sigaction after {};
            ASSERT_EQ(::sigaction(watched[i], nullptr, &after), 0);
            // Each Signal object restores the handler it replaced once the console run is over.
            EXPECT_EQ(after.sa_handler, before[i].sa_handler);
        }
    }
}

TEST_F(ServiceHost, ServiceModeReportsEachStateAndStopsOnSigterm) {
    makeService();
    ::setenv(P::kServiceMarkerVariable, "svc.exe", 1);
    P::clearReportedServiceStatuses();
    d_calls.waitForStop = true;
    d_calls.result = 0;
    d_calls.duringRun = [] { ::kill(::getpid(), SIGTERM); };
    EXPECT_EQ(run({"prog"}), 0);
    EXPECT_EQ(d_calls.stops, 1);
    // The service manager's SIGTERM is its stop control, not a console signal.
    EXPECT_EQ(d_calls.request.signal, 0);
    EXPECT_EQ(d_calls.request.control, P::SERVICE_CONTROL_STOP);
    // Start pending and running come from serviceMain, stop pending from the stop control, stopped
    // after the run function returns.
    EXPECT_EQ(states(), (std::vector<P::DWORD>{P::SERVICE_START_PENDING, P::SERVICE_RUNNING,
                                               P::SERVICE_STOP_PENDING, P::SERVICE_STOPPED}));
    EXPECT_EQ(takeLog(),
              (std::vector<std::string>{"RegisterServiceCtrlHandler", "==== Start 'svc.exe'",
                                        "UTL::Service::controlHandler - SERVICE_CONTROL_STOP",
                                        "==== Completed 'svc.exe'"}));
}

TEST_F(ServiceHost, OtherControlsReportTheUnchangedState) {
    makeService();
    ::setenv(P::kServiceMarkerVariable, "svc.exe", 1);
    P::clearReportedServiceStatuses();
    d_calls.waitForStop = true;
    d_calls.result = 9;
    // Five controls in a row: two that are not accepted, one that only asks for the status, one
    // unknown number and finally shutdown, which stops the run.
    d_calls.duringRun = [] {
        for (P::DWORD control :
             {P::SERVICE_CONTROL_PAUSE, P::SERVICE_CONTROL_CONTINUE, P::SERVICE_CONTROL_INTERROGATE,
              P::DWORD{99}, P::SERVICE_CONTROL_SHUTDOWN})
            P::postServiceControl(control);
    };
    NS_CORE::AssertCapture checks;
    // The dispatcher's own exit code is 0; the run function's 9 goes into the final status
    // instead.
    EXPECT_EQ(run({"prog"}), 0);
    std::vector<std::string> messages;
    for (const auto& r : checks.reports()) {
        EXPECT_EQ(r.file, "utl_service_win32");
        messages.push_back(r.message);
    }
    // Pause and continue assert with an empty message, the unknown control with its number, and
    // interrogate and shutdown not at all.
    EXPECT_EQ(messages, (std::vector<std::string>{"", "", "99"}));
    // Start pending, then the first running report, four re-reports of running for the non-stop
    // controls, stop pending for shutdown and stopped at the end.
    EXPECT_EQ(states(), (std::vector<P::DWORD>{P::SERVICE_START_PENDING, P::SERVICE_RUNNING,
                                               P::SERVICE_RUNNING, P::SERVICE_RUNNING,
                                               P::SERVICE_RUNNING, P::SERVICE_RUNNING,
                                               P::SERVICE_STOP_PENDING, P::SERVICE_STOPPED}));
    EXPECT_EQ(P::reportedServiceStatuses().back().dwServiceSpecificExitCode, 9u);
    const std::vector<std::string> lines = takeLog();
    EXPECT_EQ(lines.at(2), "UTL::Service::controlHandler - SERVICE_CONTROL_PAUSE");
    EXPECT_EQ(lines.at(3), "UTL::Service::controlHandler - SERVICE_CONTROL_CONTINUE");
    EXPECT_EQ(lines.at(4), "UTL::Service::controlHandler - SERVICE_CONTROL_INTERROGATE");
    EXPECT_EQ(lines.at(5), "UTL::Service::controlHandler - SERVICE_CONTROL_SHUTDOWN");
    EXPECT_EQ(d_calls.request.control, P::SERVICE_CONTROL_SHUTDOWN);
}

// The stop handler and a run function that returns at once race for the last report.
TEST_F(ServiceHost, StoppedIsAlwaysTheLastReport) {
    makeService();
    d_calls.waitForStop = false;
    d_calls.result = 0;
    // The run function posts the stop and returns at once, so the stop handler's stop-pending
    // report and serviceMain's stopped report can come in either order.
    d_calls.duringRun = [] { P::postServiceControl(P::SERVICE_CONTROL_STOP); };
    // Fifty rounds on the same Service give the race room to show; each round starts with fresh
    // recorded statuses.
    for (int i = 0; i < 50; ++i) {
        ::setenv(P::kServiceMarkerVariable, "svc.exe", 1);
        P::clearReportedServiceStatuses();
        ASSERT_EQ(run({"prog"}), 0);
        const std::vector<P::DWORD> reported = states();
        ASSERT_FALSE(reported.empty());
        ASSERT_EQ(reported.back(), P::SERVICE_STOPPED) << "run " << i;
        // Exactly one stopped report per round: a report after stopped is refused.
        ASSERT_EQ(std::count(reported.begin(), reported.end(), P::SERVICE_STOPPED), 1);
    }
}

}  // namespace
