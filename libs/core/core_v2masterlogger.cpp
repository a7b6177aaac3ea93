/*
 * Keeps the process-wide table of log types, the enable mask and the back-end, and routes log
 * lines to that back-end. Entries live in a fixed static array that an atomic count publishes.
 * Only the thread that built the hub may register types or change flags, levels and the back-end;
 * any thread may read entries and test the mask. Changes of console routing or level go through
 * storeFlags, which rebuilds the Enabled and Dispatch bits and copies Enabled into the mask;
 * setEnabled alone writes the mask directly. implLog sends a line to the back-end under d_mutex,
 * guarded against recursion on one thread, against a back-end being replaced and, under
 * BoundedLogLocks, against waiting forever.
 */
#include "core_v2masterlogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core_assert.h"
#include "core_consolewriter.h"

namespace NS_CORE {

namespace {

// Short aliases of the entry flag bits, used in the flag arithmetic below.
constexpr std::uint8_t kEnabled = LogTypeEntry::Enabled;
constexpr std::uint8_t kDispatch = LogTypeEntry::Dispatch;
constexpr std::uint8_t kConsole = LogTypeEntry::Console;
constexpr std::uint8_t kObservers = LogTypeEntry::Observers;
constexpr std::uint8_t kHistory = LogTypeEntry::History;

// Longest name and colour kept: one less than the 16- and 6-byte buffers, so the last byte stays
// the terminator.
constexpr std::size_t kMaxName = 15;
constexpr std::size_t kMaxColour = 5;

// One entry of the table. Name and colour are written once, before the entry is published by
// raising the count (release); flags and level may change later and are atomics, so readers
// on other threads never race with the main thread's changes.
struct Slot {
    char name[16];
    char colour[6];
    // Console, Observers and History come from callers; Enabled and Dispatch are rebuilt by
    // derivedFlags on every change made through storeFlags.
    std::atomic<std::uint8_t> flags;
    std::atomic<std::uint8_t> level;
};

// The table and the count live in static storage that is never freed: a thread that has passed
// the mask test may still read its entry while the process exits. The built-in types are there
// from program load.
constinit Slot s_table[LOG_TYPE_MAX] = {
    {"LOG2STRING", "", 0, 0},
    {"CRIT", "1;31", kConsole | kDispatch | kEnabled, 1},
    {"WARN", "1;34", kDispatch | kEnabled, 2},
    {"INFO", "1", kDispatch | kEnabled, 4},
    {"NORM", "", 0, 0},
};
// Number of entries in use, which is also the number the next registration gets; it starts at 5
// for the built-in types 0 to 4.
constinit std::atomic<std::uint32_t> s_count{5};

// True only on the thread that ran the hub's constructor; every table change checks it.
thread_local bool s_initialisingThread = false;
// Set while this thread is inside implLog, so a back-end that logs from within its own log call is
// caught.
thread_local bool s_dispatching = false;
// The bound of this thread's BoundedLogLocks; zero: none (wait without limit).
thread_local std::chrono::milliseconds s_lockBound{0};

// Codes written after "\nERROR in core_v2masterlogger:".
enum ErrorCode : int {
    kRegisterOtherThread = 234,
    kRegisterTableFull = 240,
    kConsoleOtherThread = 258,
    kConsoleBadType = 265,
    kSetLevelOtherThread = 351,
    kSetLevelBadType = 357,
    kGetLevelOtherThread = 370,
    kGetLevelBadType = 376,
    kEntryBadType = 394,
    kFindOtherThread = 447,
    kSetImplOtherThread = 473,
    kSetEnabledOtherThread = 654,
    kSetEnabledBadType = 660,
};

// Reports a refused call on standard output; each caller then returns without changing anything.
void printError(int code) {
    std::string text = "\nERROR in core_v2masterlogger:" + std::to_string(code);
    ConsoleWriter::standardOutput().write(text);
}

// Drops the two derived bits and rebuilds them: Dispatch when the level is non-zero or observers
// or history are wanted, then Enabled when the line goes anywhere. Example: Console with level 0
// gives Console|Enabled, and no bits with level 4 give Dispatch|Enabled.
std::uint8_t derivedFlags(std::uint8_t flags, std::uint8_t level) {
    flags = static_cast<std::uint8_t>(flags & ~(kEnabled | kDispatch));
    if (level != 0 || (flags & (kObservers | kHistory))) flags |= kDispatch;
    if (flags & (kConsole | kDispatch)) flags |= kEnabled;
    return flags;
}

void setMaskBit(LogType type, bool on) {
    // Bit n is in word n/64 at position n%64; type 70, for example, is bit 6 of word 1.
    const std::uint64_t bit = std::uint64_t{1} << (type % 64);
    if (on)
        detail::g_logMask[type / 64].fetch_or(bit, std::memory_order_relaxed);
    else
        detail::g_logMask[type / 64].fetch_and(~bit, std::memory_order_relaxed);
}

// Recomputes the derived flags of an entry after a change and sets its mask bit from them.
void storeFlags(LogType type, std::uint8_t flags, std::uint8_t level) {
    flags = derivedFlags(flags, level);
    s_table[type].level.store(level, std::memory_order_relaxed);
    s_table[type].flags.store(flags, std::memory_order_relaxed);
    // The mask follows the rebuilt Enabled bit, so this undoes an earlier setEnabled for the type.
    setMaskBit(type, (flags & kEnabled) != 0);
}

// Builds the fallback line used when the back-end is not used: the heading, then "  <[NAME]
// {thread} text>" and a newline. The text is left out when it is null or its length is not
// positive.
void writeLine(ConsoleWriter& stream, const char* first, const char* name, std::uint32_t thread,
               const char* text, std::int32_t length) {
    std::string line = first;
    line += "  <[";
    line += name;
    line += "] {";
    line += std::to_string(thread);
    line += "} ";
    if (text && length > 0) line.append(text, static_cast<std::size_t>(length));
    line += ">\n";
    // Never waits for the reader: a stalled journal must not stop the logging thread.
    stream.write(line);
}

}  // namespace

namespace detail {
// Only word 0 has bits at start: bits 1, 2 and 3 for CRIT, WARN and INFO, which is the value 14.
// NORM and every later type start off.
constinit std::atomic<std::uint64_t> g_logMask[LOG_TYPE_MAX / 64] = {
    (1u << LOG_CRIT) | (1u << LOG_WARN) | (1u << LOG_INFO),
};
}  // namespace detail

MasterLogger::MasterLogger() : d_impl(new DefaultLogImpl) {
    // Whichever thread first calls instance() becomes the only one allowed to change the table.
    s_initialisingThread = true;
    std::atexit(&MasterLogger::teardownAtExit);
}

MasterLogger& MasterLogger::instance() {
    // Built on first use and never destroyed; its exit-time clean-up only silences the mask and
    // releases the back-end, so late log calls of other threads find valid state.
    static MasterLogger* const s_hub = new MasterLogger();
    return *s_hub;
}

// Clears the mask first, so log calls from then on stop at the mask test. It then deletes the
// back-end under d_mutex, so no line is being sent while the back-end goes away.
void MasterLogger::teardownAtExit() {
    for (auto& word : detail::g_logMask) word.store(0, std::memory_order_relaxed);
    MasterLogger& hub = instance();
    std::lock_guard<std::mutex> lock(hub.d_mutex);
    hub.d_settingImpl.store(true, std::memory_order_release);  // a back-end that logs while it goes
    delete hub.d_impl;
    // Null makes implLog and flushWithin skip the back-end from now on.
    hub.d_impl = nullptr;
    hub.d_settingImpl.store(false, std::memory_order_release);
}

bool MasterLogger::isInitialisingThread() { return s_initialisingThread; }

std::uint32_t MasterLogger::nextThreadNumber() {
    // fetch_add returns the value from before the increment, so the first call gets 1.
    return d_nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
}

void MasterLogger::setColour(LogTypeEntry& entry, const char* colour) {
    // Zeroing the buffer first and copying at most five characters leaves the sixth byte zero;
    // "0;1;31" becomes "0;1;3".
    std::memset(entry.colour, 0, sizeof entry.colour);
    if (colour) std::strncpy(entry.colour, colour, kMaxColour);
}

bool MasterLogger::readEntry(LogType type, LogTypeEntry& out) {
    // The acquire load pairs with the release store in registerLogType, so the name and colour of
    // every entry below the count are fully written.
    if (type == 0 || type >= s_count.load(std::memory_order_acquire)) return false;
    const Slot& slot = s_table[type];
    std::memcpy(out.name, slot.name, sizeof out.name);
    std::memcpy(out.colour, slot.colour, sizeof out.colour);
    out.flags = slot.flags.load(std::memory_order_relaxed);
    out.level = slot.level.load(std::memory_order_relaxed);
    return true;
}

LogType MasterLogger::registerLogType(const char* name, const char* colour) {
    if (!s_initialisingThread) {
        printError(kRegisterOtherThread);
        return 0;
    }
    // A relaxed load suffices because only this thread stores the count.
    const std::uint32_t number = s_count.load(std::memory_order_relaxed);
    if (number >= LOG_TYPE_MAX) {
        printError(kRegisterTableFull);
        return 0;
    }
    // A null name registers an empty one.
    if (!name) name = "";
    // A name that is too long is reported through CHECKF; where that returns, registration goes on
    // with the name cut to 15 characters.
    if (std::strlen(name) > kMaxName) CHECKF("");
    Slot& slot = s_table[number];
    // Zeroing before the bounded copy keeps the name terminated whatever its length.
    std::memset(slot.name, 0, sizeof slot.name);
    std::strncpy(slot.name, name, kMaxName);
    std::memset(slot.colour, 0, sizeof slot.colour);
    if (colour) std::strncpy(slot.colour, colour, kMaxColour);
    // Starts the type with no flags and level 0, which also clears any mask bit that setEnabled
    // may already have set for this number.
    storeFlags(number, 0, 0);
    // Raising the count last makes the entry visible to readers only once it is complete.
    s_count.store(number + 1, std::memory_order_release);
    return number;
}

LogType MasterLogger::findLogType(const char* name) {
    if (!s_initialisingThread) {
        printError(kFindOtherThread);
        return 0;
    }
    if (!name) return 0;
    const std::uint32_t count = s_count.load(std::memory_order_acquire);
    // The search runs from 1 upward, so type 0 is never found and the lowest of duplicate names
    // wins.
    for (std::uint32_t type = 1; type < count; ++type)
        // Stored names are at most 15 characters, so a longer name never matches.
        if (std::strncmp(s_table[type].name, name, sizeof s_table[type].name) == 0) return type;
    return 0;
}

void MasterLogger::setConsole(LogType type, bool on) {
    if (!s_initialisingThread) {
        printError(kConsoleOtherThread);
        return;
    }
    if (type == 0 || type >= s_count.load(std::memory_order_relaxed)) {
        printError(kConsoleBadType);
        return;
    }
    // Only the Console bit changes here; storeFlags then rebuilds Enabled, Dispatch and the mask
    // bit.
    std::uint8_t flags = s_table[type].flags.load(std::memory_order_relaxed);
    flags = on ? static_cast<std::uint8_t>(flags | kConsole)
               : static_cast<std::uint8_t>(flags & ~kConsole);
    storeFlags(type, flags, s_table[type].level.load(std::memory_order_relaxed));
}

void MasterLogger::setEnabled(LogType type, bool on) {
    if (!s_initialisingThread) {
        printError(kSetEnabledOtherThread);
        return;
    }
    // The check is against the table size, not the count, so numbers not yet registered are
    // accepted.
    if (type == 0 || type >= LOG_TYPE_MAX) {
        printError(kSetEnabledBadType);
        return;
    }
    // Changes the mask only. The entry's flags keep their value, and the next storeFlags for the
    // type sets the bit from them again.
    setMaskBit(type, on);
}

void MasterLogger::setLevel(LogType type, std::uint8_t level) {
    if (!s_initialisingThread) {
        printError(kSetLevelOtherThread);
        return;
    }
    // The levels of CRIT, WARN and INFO are fixed.
    if (type < LOG_NORM || type >= s_count.load(std::memory_order_relaxed)) {
        printError(kSetLevelBadType);
        return;
    }
    // Keeps the caller-set bits and rebuilds the rest from the new level; level 0 with no console,
    // observers or history turns the type off.
    storeFlags(type, s_table[type].flags.load(std::memory_order_relaxed), level);
}

std::uint8_t MasterLogger::getLevel(LogType type) {
    if (!s_initialisingThread) {
        printError(kGetLevelOtherThread);
        return 0;
    }
    // Type 0 is accepted here and returns the level of slot 0.
    if (type >= s_count.load(std::memory_order_relaxed)) {
        printError(kGetLevelBadType);
        return 0;
    }
    return s_table[type].level.load(std::memory_order_relaxed);
}

bool MasterLogger::getLogTypeEntry(LogType type, LogTypeEntry& out) {
    if (!readEntry(type, out)) {
        printError(kEntryBadType);
        return false;
    }
    return true;
}

std::uint32_t MasterLogger::count() const { return s_count.load(std::memory_order_acquire); }

void MasterLogger::setImpl(LogImpl* impl) {
    if (!s_initialisingThread) {
        printError(kSetImplOtherThread);
        delete impl;
        return;
    }
    // Null installs an empty back-end, so d_impl is non-null when this call returns.
    if (!impl) impl = new DefaultLogImpl;
    std::lock_guard<std::mutex> lock(d_mutex);
    // While the flag is up, implLog on any thread writes to standard output instead of reaching
    // the old back-end. That includes lines logged from inside the old back-end's destructor.
    d_settingImpl.store(true, std::memory_order_release);
    LogImpl* previous = d_impl;
    d_impl = impl;
    delete previous;
    d_settingImpl.store(false, std::memory_order_release);
}

void MasterLogger::implLog(LogType type, std::uint32_t thread, const LogTypeEntry& entry,
                           const char* text, std::int32_t length) {
    // A back-end that logs from inside its own log call re-enters here on the same thread; that
    // inner line goes to standard error and is dropped.
    if (s_dispatching) {
        writeLine(ConsoleWriter::standardError(), "MasterLogger:implLog - called recursively!\n",
                  entry.name, thread, text, length);
        return;
    }
    s_dispatching = true;
    // Checked before locking. Otherwise a line logged while setImpl holds d_mutex would wait for
    // the swap to end.
    if (d_settingImpl.load(std::memory_order_acquire)) {
        writeLine(ConsoleWriter::standardOutput(),
                  "MasterLogger:implLog - log while setting impl\n", entry.name, thread, text,
                  length);
        s_dispatching = false;
        return;
    }
    // Level 0 never reaches the back-end.
    if (entry.level != 0) {
        try {
            // With no BoundedLogLocks on this thread this waits without limit; with one, a try
            // that runs out of time drops the line without a report.
            if (lockLogMutex(d_mutex)) {
                std::lock_guard<std::mutex> lock(d_mutex, std::adopt_lock);
                if (d_impl) d_impl->log(type, thread, &entry, entry.level, text, length);
            }
        } catch (...) {
            // A failing back-end must not take the logging thread with it.
            writeLine(ConsoleWriter::standardError(),
                      "MasterLogger:implLog - exception in back-end\n", entry.name, thread, text,
                      length);
        }
    }
    // Cleared on every path out, including after a caught exception, so the next line on this
    // thread goes through.
    s_dispatching = false;
}

// Waits up to wait for d_mutex and then gives the back-end its own wait, so the whole call may
// take about twice wait.
bool MasterLogger::flushWithin(std::chrono::milliseconds wait) {
    if (!tryLockFor(d_mutex, wait)) return false;
    std::lock_guard<std::mutex> lock(d_mutex, std::adopt_lock);
    // With no back-end (after exit-time clean-up) or one being replaced, the call reports failure
    // instead of flushing.
    if (!d_impl || d_settingImpl.load(std::memory_order_acquire)) return false;
    try {
        return d_impl->flushWithin(wait);
    } catch (...) {
        return false;
    }
}

// Saves this thread's previous bound so that nested objects restore it in reverse order.
BoundedLogLocks::BoundedLogLocks(std::chrono::milliseconds wait) : d_previous(s_lockBound) {
    // Zero would mean "no bound": the shortest real bound instead.
    s_lockBound = wait.count() > 0 ? wait : std::chrono::milliseconds(1);
}

BoundedLogLocks::~BoundedLogLocks() { s_lockBound = d_previous; }

bool lockLogMutex(std::mutex& mutex) {
    if (s_lockBound.count() == 0) {
        mutex.lock();
        return true;
    }
    return tryLockFor(mutex, s_lockBound);
}

bool tryLockFor(std::mutex& mutex, std::chrono::milliseconds wait) {
    // Polls every millisecond; with a zero wait the mutex is tried exactly once.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (mutex.try_lock()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LibraryLogType::LibraryLogType(LogType& global, const char* name) {
    // Registers only while the global still holds LOG_NORM. Both a success and a failed 0 change
    // it, so later constructors with the same global do nothing.
    if (global == LOG_NORM) global = MasterLogger::instance().registerLogType(name, "");
}

}  // namespace NS_CORE
