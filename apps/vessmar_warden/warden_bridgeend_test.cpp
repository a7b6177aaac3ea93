/*
 * Checks how BridgeEnd tells the end of a bridge process. From the signal, exit code, stop
 * request, signal sent, stop port and dump fields, line(name, pid) must give one exact sentence
 * and level() its log level. Each table case sets these fields on a fresh BridgeEnd, so no case
 * depends on another. The dump lookups lookForDump, findDump and recordedDumpFailure run against
 * folders and logs planted under a fresh mkdtemp folder, which each row wipes and rebuilds first.
 */
#include "warden_bridgeend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using NS_CORE::LOG_CRIT;
using NS_CORE::LOG_INFO;
using NS_CORE::LOG_WARN;

namespace {

// INFO is expected only for exit code 0 brought about by the stop datagram alone at this
// supervisor's request. Every crash is CRIT, and every other end is WARN.
TEST(BridgeEnd, EachEndIsToldForWhatItIs) {
    struct Case {
        int signal;
        std::uint32_t exitCode;
        bool stopRequested;
        std::string stopCause;
        // The signal this supervisor sent, 0 when it sent none. Together with signal it decides
        // whether a signal end is credited to this supervisor.
        int signalSent;
        NS_CORE::LogType level;
        std::string line;
    };
    // Every expected line starts with the name and pid passed to line(), here 'vessmar' and 42.
    const std::string p = "'vessmar' (pid 42) ";
    // Signal 15 with signalSent SIGKILL is still credited to SIGTERM, the signal that ended it.
    // Signal 15 with a requested stop but signalSent 0 is told as coming from elsewhere. Exit code
    // 2 and the crash codes keep their meaning even when a stop was requested.
    const std::vector<Case> cases = {
        // Stopped by this supervisor, for what asked it to stop.
        {0, 0, true, "Ctrl-C", 0, LOG_INFO,
         p + "ended with exit code 0: stopped by this supervisor's stop datagram (Ctrl-C)"},
        {0, 0, true, "the service manager's stop", 0, LOG_INFO,
         p + "ended with exit code 0: stopped by this supervisor's stop datagram (the service "
             "manager's stop)"},
        {0, 0, true, "", 0, LOG_INFO,
         p + "ended with exit code 0: stopped by this supervisor's stop datagram"},
        // ... and where the datagram was not enough.
        {0, 0, true, "SIGTERM", SIGTERM, LOG_WARN,
         p + "ended with exit code 0: stopped by this supervisor's SIGTERM (SIGTERM), since the "
             "stop datagram did not end it"},
        {SIGTERM, 128 + SIGTERM, true, "Ctrl-C", SIGTERM, LOG_WARN,
         p + "ended by signal 15 (Terminated): stopped by this supervisor's SIGTERM (Ctrl-C), "
             "since the stop datagram did not end it"},
        {SIGKILL, 128 + SIGKILL, true, "Ctrl-C", SIGKILL, LOG_WARN,
         p + "ended by signal 9 (Killed): stopped by this supervisor's SIGKILL (Ctrl-C), since "
             "neither the stop datagram nor SIGTERM ended it"},
        // SIGTERM took effect only once SIGKILL was decided on: still this supervisor's.
        {SIGTERM, 128 + SIGTERM, true, "Ctrl-C", SIGKILL, LOG_WARN,
         p + "ended by signal 15 (Terminated): stopped by this supervisor's SIGTERM (Ctrl-C), "
             "since the stop datagram did not end it"},
        // Stopped while this supervisor wanted it running: the datagram of another one, say.
        {0, 0, false, "", 0, LOG_WARN,
         p + "ended with exit code 0: stopped by a stop datagram or a stop signal that did not "
             "come from this supervisor"},
        // The configuration cannot work; a stop does not change what it was.
        {0, 2, false, "", 0, LOG_WARN,
         p + "ended with exit code 2: configuration error, see wrapper.txt"},
        {0, 2, true, "Ctrl-C", 0, LOG_WARN,
         p + "ended with exit code 2: configuration error, see wrapper.txt"},
        // Crashes: through the guard, which wrote a dump, or outright.
        {0, 129, false, "", 0, LOG_CRIT,
         p + "ended with exit code 129: crashed, dump in /opt/v/work/dumps"},
        {0, 129, true, "Ctrl-C", 0, LOG_CRIT,
         p + "ended with exit code 129: crashed, dump in /opt/v/work/dumps"},
        {SIGSEGV, 128 + SIGSEGV, false, "", 0, LOG_CRIT,
         p + "ended by signal 11 (Segmentation fault): crashed, no dump written"},
        {SIGABRT, 128 + SIGABRT, true, "Ctrl-C", 0, LOG_CRIT,
         p + "ended by signal 6 (Aborted): crashed, no dump written"},
        {SIGBUS, 128 + SIGBUS, false, "", 0, LOG_CRIT,
         p + "ended by signal 7 (Bus error): crashed, no dump written"},
        // Signals from elsewhere.
        {SIGKILL, 128 + SIGKILL, false, "", 0, LOG_WARN,
         p + "ended by signal 9 (Killed): ended by a signal that did not come from this "
             "supervisor"},
        {SIGTERM, 128 + SIGTERM, true, "Ctrl-C", 0, LOG_WARN,
         p + "ended by signal 15 (Terminated): ended by a signal that did not come from this "
             "supervisor"},
        // Codes the bridge does not end with.
        {0, 1, false, "", 0, LOG_WARN,
         p + "ended with exit code 1: not an exit code of the bridge's own (0 stopped, 2 "
             "configuration error, 129 crashed)"},
    };
    // A fresh BridgeEnd per case leaves noStopPort and the dump fields at their defaults here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        BridgeEnd end;
        end.signal = c.signal;
        end.exitCode = c.exitCode;
        end.stopRequested = c.stopRequested;
        end.stopCause = c.stopCause;
        end.signalSent = c.signalSent;
        // Only the crash lines show the folder, as "dump in /opt/v/work/dumps"; the others ignore
        // it.
        end.dumpsFolder = "/opt/v/work/dumps";
        EXPECT_EQ(end.line("vessmar", 42), c.line);
        EXPECT_EQ(end.level(), c.level);
    }
}

// A stop by signals that came without a datagram (the bridge held no stop port) says so; a crash
// by a signal is told with its dump, or with the reason the bridge logged for it.
TEST(BridgeEnd, NoStopPortAndTheDumpOfACrashSignalAreTold) {
    struct Case {
        int signal;
        std::uint32_t exitCode;
        int signalSent;
        bool noStopPort;
        bool dumpFound;
        std::string dumpFailure;
        NS_CORE::LogType level;
        std::string line;
    };
    const std::string p = "'vessmar' (pid 42) ";
    // With noStopPort, "since the stop datagram did not end it" becomes "since it had no stop
    // port", and for SIGKILL the line adds "and SIGTERM did not end it". dumpFound gives "dump in"
    // after a signal crash too, and dumpFailure appears in parentheses after the folder.
    const std::vector<Case> cases = {
        {0, 0, SIGTERM, true, false, "", LOG_WARN,
         p + "ended with exit code 0: stopped by this supervisor's SIGTERM (Ctrl-C), since it had "
             "no stop port"},
        {SIGTERM, 128 + SIGTERM, SIGTERM, true, false, "", LOG_WARN,
         p + "ended by signal 15 (Terminated): stopped by this supervisor's SIGTERM (Ctrl-C), "
             "since it had no stop port"},
        {SIGKILL, 128 + SIGKILL, SIGKILL, true, false, "", LOG_WARN,
         p + "ended by signal 9 (Killed): stopped by this supervisor's SIGKILL (Ctrl-C), since it "
             "had no stop port and SIGTERM did not end it"},
        // The watchdog's abort of a hung bridge, with its dump.
        {SIGABRT, 128 + SIGABRT, 0, false, true, "", LOG_CRIT,
         p + "ended by signal 6 (Aborted): crashed, dump in /opt/v/work/dumps"},
        {SIGSEGV, 128 + SIGSEGV, 0, false, false, "No space left on device", LOG_CRIT,
         p + "ended by signal 11 (Segmentation fault): crashed, the dump could not be written to "
             "/opt/v/work/dumps (No space left on device)"},
        {SIGABRT, 128 + SIGABRT, 0, false, false, "", LOG_CRIT,
         p + "ended by signal 6 (Aborted): crashed, no dump written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        BridgeEnd end;
        end.signal = c.signal;
        end.exitCode = c.exitCode;
        // Every case shares a stop requested by Ctrl-C, so each stop line names (Ctrl-C). The
        // crash cases show that a requested stop does not change how a crash is told.
        end.stopRequested = true;
        end.stopCause = "Ctrl-C";
        end.signalSent = c.signalSent;
        end.noStopPort = c.noStopPort;
        end.dumpsFolder = "/opt/v/work/dumps";
        end.dumpFound = c.dumpFound;
        end.dumpFailure = c.dumpFailure;
        EXPECT_EQ(end.line("vessmar", 42), c.line);
        EXPECT_EQ(end.level(), c.level);
    }
}

// After a crash, by a signal or through the guard, the dump of the process that is in the folder
// is told as there, whatever the bridge's log says of a failure; only where it is not there does
// the logged reason, or for the guard what the folder shows, say why.
TEST(BridgeEnd, ADumpThatIsThereWinsOverARecordedFailure) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X's in the array itself, so pattern then holds the made folder's path;
    // null means no folder was made.
    char pattern[] = "/tmp/warden_bridgeend_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path dumps = root / "work" / "dumps";
    const fs::path logs = root / "work" / "logs";
    // A time stamp and then pid 42 close the name, the shape the lookup matches; the recorded
    // failure line names this same file.
    const std::string ours = "vessmar-1.0-x-20260101-120000-42.dmp";
    // The dump gets content because an empty file under a dump's name is not taken, as a later row
    // shows.
    auto dump = [&] { std::ofstream(dumps / ours) << "Dump of vessmar\n"; };
    // Writes the bridge log: the run's start line, then the crash guard's failure line for this
    // dump with its reason in parentheses.
    auto recorded = [&] {
        std::ofstream(logs / BridgeEnd::kBridgeLogName)
            << BridgeEnd::kBridgeStartLine
            << "\nCORE::writeMinidump - Failed to write minidump for 'vessmar' to "
               "'./../work/dumps/"
            << ours << "', version '1.0-x' (No space left on device)\n";
    };
    // Only the guard row with neither dump nor record expects this text. The abort row with
    // nothing expects an empty failure.
    const std::string none = "no dump of the process is there";
    const std::string full = "No space left on device";
    struct Row {
        const char* name;
        int signal;
        bool plantDump;
        bool plantRecord;
        bool found;
        std::string failure;
    };
    // A planted dump wins: found is true and the failure empty even when the log records a
    // failure. Without a dump the logged reason is taken. With nothing, an abort gives no reason,
    // while a guard crash is told what the folder shows.
    const Row rows[] = {
        {"abort, dump", SIGABRT, true, false, true, ""},
        {"abort, dump and a recorded failure", SIGABRT, true, true, true, ""},
        {"abort, a recorded failure", SIGABRT, false, true, false, full},
        {"abort, nothing", SIGABRT, false, false, false, ""},
        {"guard, dump and a recorded failure", 0, true, true, true, ""},
        {"guard, a recorded failure", 0, false, true, false, full},
        {"guard, nothing", 0, false, false, false, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty work tree, so nothing planted for an earlier row can be
        // found in this one.
        fs::remove_all(root / "work");
        fs::create_directories(dumps);
        fs::create_directories(logs);
        if (row.plantDump) dump();
        if (row.plantRecord) recorded();
        BridgeEnd end;
        end.signal = row.signal;
        // A signal end is recorded as 128 plus the signal, e.g. 134 for SIGABRT (6). A guard crash
        // uses kCrashed, which line() prints as exit code 129.
        end.exitCode =
            row.signal != 0 ? 128u + static_cast<std::uint32_t>(row.signal) : BridgeEnd::kCrashed;
        end.dumpsFolder = dumps.string();
        // Each row first confirms that its end counts as a crash, the case lookForDump is called
        // for.
        ASSERT_TRUE(end.crashed());
        // The logs folder locates the bridge log to read, and pid 42 decides which dump names
        // belong to the process.
        end.lookForDump(logs.string(), 42);
        EXPECT_EQ(end.dumpFound, row.found);
        EXPECT_EQ(end.dumpFailure, row.failure);
    }
    fs::remove_all(root);
}

// After a crash through the guard the supervisor looks for the dump of that process; where there
// is none, service.log says so with the reason, never "dump in".
TEST(BridgeEnd, ACrashWhoseDumpIsNotThereIsToldSo) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/warden_bridgeend_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path dumps = root / "work" / "dumps";
    // Taken once before any row plants a file, so every planted dump is written at or after it
    // unless backdated. findDump compares each dump's time against it.
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    auto dump = [](const fs::path& at) { std::ofstream(at) << "Dump of vessmar\n"; };
    struct Row {
        const char* name;
        std::function<void()> plant;
        std::string failure;
        // Rows that set 120000 check that the pid is read from the name's last field, not matched
        // where the time stamp has the same digits.
        int pid = 42;  // the process whose dump is looked for
    };
    const std::string none = "no dump of the process is there";
    // Accepted names are a prefix, an 8-digit date, a 6-digit time and the pid, then .dmp,
    // optionally with -2 or -100 before it. A link under the name, an empty file, another
    // extension or an older file gives "no dump of the process is there". A missing folder, or a
    // file or link in its place, gives its own reason.
    const Row rows[] = {
        {"a dump of the process", [&] { dump(dumps / "vessmar-1.0-20260101-000000-42.dmp"); }, ""},
        {"its second dump in a second",
         [&] { dump(dumps / "vessmar-1.0-20260101-000000-42-2.dmp"); }, ""},
        {"a link in place of the folder",
         [&] {
             fs::create_directories(root / "elsewhere");
             dump(root / "elsewhere" / "vessmar-1.0-20260101-000000-42.dmp");
             // The folder path is a link to a folder holding a valid dump, yet findDump answers
             // "it is a symbolic link" instead of looking through it.
             fs::create_directory_symlink(root / "elsewhere", dumps);
         },
         "it is a symbolic link"},
        {"a file in place of the folder", [&] { dump(dumps); }, "it is a file"},
        {"no folder", [] {}, "No such file or directory"},
        {"dumps of other processes only",
         [&] {
             dump(dumps / "vessmar-1.0-20260101-000000-142.dmp");
             dump(dumps / "vessmar-1.0-20260101-000000-4.dmp");
             dump(dumps / "vessmar-1.0-20260101-000000-42.txt");
         },
         "no dump of the process is there"},
        {"an old dump of an earlier process of that number",
         [&] {
             const fs::path old = dumps / "vessmar-1.0-20250101-000000-42.dmp";
             dump(old);
             // Backdated an hour, the file is older than now and is expected to count as the dump
             // of an earlier process with the same pid.
             fs::last_write_time(old, fs::last_write_time(old) - std::chrono::hours(1));
         },
         "no dump of the process is there"},
        {"a link named as the dump",
         [&] {
             dump(root / "outside.dmp");
             // A link under the dump's exact name, pointing at a non-empty file outside, still
             // does not count as a dump.
             fs::create_symlink(root / "outside.dmp", dumps / "vessmar-1.0-20260101-000000-42.dmp");
         },
         "no dump of the process is there"},
        {"an empty file named as the dump",
         [&] { std::ofstream(dumps / "vessmar-1.0-20260101-000000-42.dmp"); },
         "no dump of the process is there"},
        // Only the names the dump writer gives this process's dumps count.
        {"its hundredth dump in a second",
         [&] { dump(dumps / "vessmar-1.0-20260101-000000-42-100.dmp"); }, ""},
        {"the dump of a process numbered as the clock time it was written at",
         [&] { dump(dumps / "vessmar-1.0-20260101-120000-120000.dmp"); }, "", 120000},
        {"process 4242's dump, written at 12:00:00",
         [&] { dump(dumps / "vessmar-1.0-20260101-120000-4242.dmp"); }, none, 120000},
        {"process 4242's second dump in a second, written at 12:00:00",
         [&] { dump(dumps / "vessmar-1.0-20260101-120000-4242-2.dmp"); }, none, 120000},
        {"a name without the writer's time stamp", [&] { dump(dumps / "notes-about-42.dmp"); },
         none},
        {"a name with a time stamp of the wrong shape",
         [&] { dump(dumps / "vessmar-1.0-2026011-000000-42.dmp"); }, none},
        {"a number after the pid that the writer never gives",
         [&] {
             // Each of these suffixes is rejected, while -2 and -100 in other rows are accepted.
             for (const char* n : {"1", "02", "101", "x"})
                 dump(dumps / ("vessmar-1.0-20260101-000000-42-" + std::string(n) + ".dmp"));
         },
         none},
        {"nothing before the time stamp", [&] { dump(dumps / "-20260101-000000-42.dmp"); }, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "work");
        fs::remove_all(root / "elsewhere");
        fs::create_directories(root / "work");
        const std::string name = row.name;
        // The "no folder" and "in place of" rows leave the path absent or plant something there
        // themselves, so only the other rows get a folder.
        if (name != "no folder" && name.find("in place of") == std::string::npos)
            fs::create_directories(dumps);
        row.plant();
        // findDump returns an empty string when a dump of the process is there, else the reason.
        // The same string then goes into dumpFailure.
        EXPECT_EQ(BridgeEnd::findDump(dumps.string(), row.pid, now), row.failure);

        BridgeEnd end;
        end.exitCode = BridgeEnd::kCrashed;
        end.dumpsFolder = "/opt/v/work/dumps";
        // An empty failure gives "dump in" the folder. A reason gives "the dump could not be
        // written to" the folder with the reason in parentheses. Both are CRIT.
        end.dumpFailure = row.failure;
        EXPECT_EQ(end.level(), LOG_CRIT);
        EXPECT_EQ(end.line("vessmar", 42),
                  row.failure.empty()
                      ? "'vessmar' (pid 42) ended with exit code 129: crashed, dump in "
                        "/opt/v/work/dumps"
                      : "'vessmar' (pid 42) ended with exit code 129: crashed, the dump could not "
                        "be written to /opt/v/work/dumps (" +
                            row.failure + ")");
    }
    fs::remove_all(root);
}

// Where the bridge's crash guard could say in its log why it could not write the dump (a full
// disk, a folder it may not write), the supervisor takes that reason from the log: only from a
// line of this process's run about this process's dump, only from a regular file reached without
// a link, and only as bounded text.
TEST(BridgeEnd, TheReasonTheCrashGuardLoggedForItsDumpIsTaken) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/warden_bridgeend_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path logs = root / "work" / "logs";
    const fs::path log = logs / BridgeEnd::kBridgeLogName;
    // The start line marks where this run's lines begin; a failure line before it belongs to an
    // earlier run.
    const std::string start =
        "2026-01-01 11:59:00.000 [INFO] {0} " + std::string(BridgeEnd::kBridgeStartLine) + "\n";
    // The crash guard's line for a dump of the name, with the reason.
    auto failed = [](const std::string& name, const std::string& reason) {
        // The guard's line names the dump under ./../work/dumps and ends with the reason in
        // parentheses, the text recordedDumpFailure returns.
        return "2026-01-01 12:00:00.000 [CRIT] {1} CORE::writeMinidump - Failed to write minidump "
               "for 'vessmar' to './../work/dumps/" +
               name + "', version '1.0-x' (" + reason + ")\n";
    };
    const std::string ours = "vessmar-1.0-x-20260101-120000-42.dmp";
    const std::string enospc = "No space left on device";
    struct Row {
        const char* name;
        std::function<void()> plant;
        std::string reason;
        // Rows that set 120000 check that the pid is matched in the dump name's last field, not in
        // the time stamp's digits.
        int pid = 42;
    };
    auto write = [&](const std::string& text) { std::ofstream(log, std::ios::binary) << text; };
    // The last matching line of this run wins. A failure line outside the last kLogTailBytes,
    // before the run's start line, or cut off before its newline is not taken. A link, hard link
    // or pipe at the log or its folder gives an empty reason.
    const Row rows[] = {
        {"the line of its dump", [&] { write(start + "a line\n" + failed(ours, enospc)); }, enospc},
        {"the line of its second dump in a second",
         [&] { write(start + failed("vessmar-1.0-x-20260101-120000-42-2.dmp", enospc)); }, enospc},
        {"the last of its lines",
         [&] { write(start + failed(ours, "Permission denied") + failed(ours, enospc)); }, enospc},
        {"its run's start line further back than the part read",
         [&] {
             // The failure line lies within the part read but the start line does not. The reason
             // is still taken, so a start line outside that part does not disqualify a line.
             write(start + std::string(BridgeEnd::kLogTailBytes, 'x') + "\n" +
                   failed(ours, enospc));
         },
         enospc},
        {"no log", [] {}, ""},
        {"no such line", [&] { write(start + "a line\n"); }, ""},
        {"the line of another process's dump, stamped as this pid",
         [&] { write(start + failed("vessmar-1.0-x-20260101-120000-4242.dmp", enospc)); }, "",
         120000},
        {"a line of an earlier run", [&] { write(failed(ours, enospc) + start + "a line\n"); }, ""},
        {"a line further back than the part read",
         [&] { write(start + failed(ours, enospc) + std::string(BridgeEnd::kLogTailBytes, 'x')); },
         ""},
        {"a line cut short", [&] { write(start + failed(ours, enospc).substr(0, 150)); }, ""},
        {"control characters in the reason",
         [&] {
             // Each of the bytes 0x1b, tab, 0x7f, 0xc3 and 0xa9 is expected as one '?', while
             // printable bytes pass through unchanged.
             write(start + failed(ours,
                                  "a\x1b[2Jb\tc\x7f"
                                  "d\xc3\xa9"));
         },
         "a?[2Jb?c?d??"},
        {"a reason longer than is shown",
         [&] { write(start + failed(ours, std::string(BridgeEnd::kMaxReasonBytes + 1, 'r'))); },
         std::string(BridgeEnd::kMaxReasonBytes, 'r') + "..."},
        {"a link in place of the log",
         [&] {
             std::ofstream(root / "outside.txt") << start << failed(ours, enospc);
             // The log is a symbolic link to a file holding a valid start line and failure line,
             // and recordedDumpFailure must not follow it.
             fs::create_symlink(root / "outside.txt", log);
         },
         ""},
        {"a link in place of the logs folder",
         [&] {
             // The just-made empty logs folder is removed so that a link can take its path.
             fs::remove(logs);
             fs::create_directories(root / "elsewhere");
             std::ofstream(root / "elsewhere" / BridgeEnd::kBridgeLogName)
                 << start << failed(ours, enospc);
             // Here the logs folder itself is a link, so even a regular log reached through it is
             // refused.
             fs::create_directory_symlink(root / "elsewhere", logs);
         },
         ""},
        // Nobody writes to it: an open that waited for a writer would hang the supervisor.
        {"a pipe in place of the log", [&] { ::mkfifo(log.c_str(), 0600); }, ""},
        // A second name of a file elsewhere, which the root supervisor is not to read.
        {"a hard link in place of the log",
         [&] {
             std::ofstream(root / "outside.txt") << start << failed(ours, enospc);
             // The log is a regular file with a second name outside the logs folder, and that
             // second name makes it refused.
             fs::create_hard_link(root / "outside.txt", log);
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "work");
        fs::remove_all(root / "elsewhere");
        // outside.txt lies outside work, so it is removed separately before each row.
        fs::remove(root / "outside.txt");
        fs::create_directories(logs);
        row.plant();
        // The reason is returned as text, empty when no line is taken.
        EXPECT_EQ(BridgeEnd::recordedDumpFailure(logs.string(), row.pid), row.reason);
    }
    // Removes the whole temporary tree, links included, once all rows are done.
    fs::remove_all(root);
}

}  // namespace
