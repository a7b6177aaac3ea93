// What an end of the bridge program means, for the supervisor's log: it was stopped (by this
// supervisor, and why; or from outside it), it crashed, its configuration cannot work, or a
// signal ended it. CRIT is kept for faults of the bridge itself: a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core_v2masterlogger.h"

struct BridgeEnd {
    // The bridge's exit code for a start that cannot work (a malformed setting).
    static constexpr std::uint32_t kConfigurationError = 2;
    // The exit code of the start-up chain's guard after a crash (-127 as a byte); it wrote a
    // dump.
    static constexpr std::uint32_t kCrashed = 129;

    // How the program ended.
    int signal = 0;              // the signal that ended it; 0 when it ended by itself
    std::uint32_t exitCode = 0;  // when it ended by itself
    // Whether this supervisor had asked the program to stop, and what asked the supervisor to
    // stop ("Ctrl-C", "the service manager's stop" ...; empty when not known).
    bool stopRequested = false;
    std::string stopCause;
    // The signal this supervisor sent the program when the stop datagram did not end it
    // (SIGTERM, then SIGKILL); 0 when it sent none.
    int signalSent = 0;
    // Whether the program held no stop port when this supervisor stopped it (it could not bind
    // it, or it was not yet bound when the signals were due): its signals came without a stop
    // datagram.
    bool noStopPort = false;
    // Where the start-up chain's guard writes its dumps.
    std::string dumpsFolder;
    // After a crash through the guard: why the dump of this run is not in dumpsFolder (the
    // reason the bridge logged, see recordedDumpFailure, or worded as the other refusals are,
    // "it is a symbolic link"); empty when it is there. After a crash by a signal: the reason
    // the bridge logged, empty when it logged none.
    std::string dumpFailure;
    // After a crash by a signal (the watchdog writes a dump of a hung bridge and aborts it):
    // whether the dump of this run is in dumpsFolder.
    bool dumpFound = false;

    // Whether the program crashed: ended by a crash signal, or through the guard (kCrashed).
    bool crashed() const;
    // After a crash: looks for the dump of process pid in dumpsFolder and sets dumpFound and
    // dumpFailure. A dump that is there is told whatever the bridge's log in logsFolder (none
    // looked at when empty) says of a failure: the guard may have written it on a second try.
    void lookForDump(const std::string& logsFolder, int pid);

    // How recent the dump of a run that just ended must be: the guard writes it within its
    // time limit (30 s) before the process ends.
    static constexpr std::int64_t kDumpRecentSeconds = 120;
    // At most this many entries of the dumps folder are looked at.
    static constexpr int kMaxDumpEntries = 10000;
    // The dump writer numbers further dumps of a process in the same second "-2" up to this.
    static constexpr int kMaxDumpsInASecond = 100;
    // Looks in folder for the dump of process pid: a regular file, not empty, named as the dump
    // writer names that process's dumps ("<program>-<version>-<YYYYMMDD>-<HHMMSS>-<pid>.dmp", or
    // "...-<pid>-<n>.dmp" with n from 2 to kMaxDumpsInASecond), changed at most
    // kDumpRecentSeconds before now (Unix seconds). Empty when there is one, otherwise why not. The
    // folder may be the service account's: it is opened without following a link, and its entries
    // are judged by name and by fstatat without following; none is opened or read.
    static std::string findDump(const std::string& folder, int pid, std::int64_t now);
    static std::string findDump(const std::string& folder, int pid);  // now: the clock's

    // The bridge's log file, where its crash guard says why it could not write a dump.
    static constexpr const char* kBridgeLogName = "wrapper.txt";
    // The bridge's line at each start; a log's lines before its last one are earlier runs'.
    static constexpr const char* kBridgeStartLine = "===== Wrapper starting =====";
    // Bytes read from the end of the bridge's log: the crash guard's lines are a run's last.
    static constexpr std::size_t kLogTailBytes = 64 * 1024;
    // Bytes of a reason found there that are shown at most.
    static constexpr std::size_t kMaxReasonBytes = 200;
    // Why process pid's crash guard could not write its dump, as it said in kBridgeLogName in
    // logsFolder ("No space left on device"): the reason of its line "CORE::writeMinidump -
    // Failed to write minidump for '<program>' to '<file>', version '<version>' (<reason>)" whose
    // file is named as that process's dump (see findDump), the last such line after the log's
    // last kBridgeStartLine within its last kLogTailBytes. Empty when there is none. The folder
    // may be the service account's: the file is opened as NS_UTL::SafeFile opens files there (no
    // link, a regular file only, never waiting, and none with other hard links), and the reason is
    // taken only as bounded text (printable characters, at most kMaxReasonBytes).
    static std::string recordedDumpFailure(const std::string& logsFolder, int pid);

    // The words after "ended with exit code N" or "ended by signal N (name)", with their
    // ": "; empty when there is nothing to add.
    std::string meaning() const;
    NS_CORE::LogType level() const;
    // "'<program>' (pid N) ended with exit code C" or "... ended by signal S (text)", then the
    // meaning.
    std::string line(const std::string& program, int pid) const;
};
