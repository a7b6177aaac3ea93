#include "core_watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core_assert.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_testlog.h"

namespace {

// What the watchdog did, as seen by its test actions. Shared, because a detached dump thread
// may outlive the test body.
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::int32_t lastPoll = 0;
    std::optional<std::int32_t> firedAfterPoll;  // the last poll seen before firing
    int dumps = 0;
    int aborts = 0;
    bool releaseDump = false;

    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        // A bound far beyond any expected wait, so a broken watchdog fails instead of hanging.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(*this); });
    }
};

// Actions that record instead of dumping and aborting; `script` runs on every poll.
Watchdog::Actions recordingActions(std::shared_ptr<Record> record,
                                   std::function<void(std::int32_t)> script = {}) {
    Watchdog::Actions actions;
    actions.dump = [record] {
        std::lock_guard<std::mutex> lock(record->mutex);
        ++record->dumps;
        record->changed.notify_all();
    };
    actions.abort = [record] {
        std::lock_guard<std::mutex> lock(record->mutex);
        ++record->aborts;
        record->firedAfterPoll = record->lastPoll;
        record->changed.notify_all();
    };
    actions.onPoll = [record, script](std::int32_t poll) {
        if (script) script(poll);
        std::lock_guard<std::mutex> lock(record->mutex);
        record->lastPoll = poll;
        record->changed.notify_all();
    };
    return actions;
}

TEST(WatchdogTest, FrozenCounterFiresOnTheThirtyFirstUnchangedPoll) {
    auto record = std::make_shared<Record>();
    // The same ratio as the kernel's 10000 ms / 300000 ms, a thousand times faster.
    Watchdog dog(10, 300, recordingActions(record));
    ASSERT_TRUE(record->waitFor([](Record& r) { return r.aborts > 0; }));
    std::lock_guard<std::mutex> lock(record->mutex);
    // Polls 1 to 30 passed; the 31st fired.
    EXPECT_EQ(record->firedAfterPoll, 30);
    EXPECT_EQ(record->aborts, 1);
}

TEST(WatchdogTest, LimitRuleTable) {
    struct Row {
        std::int32_t interval;
        std::int32_t timeout;
        std::int32_t firesOnPoll;
    };
    const Row rows[] = {
        {5, 20, 5},  // limit 4
        {5, 24, 5},  // 24 / 5 = 4: integer division
        {10, 5, 1},  // timeout below the interval: limit 0, the first unchanged poll fires
        {3, 0, 1},
    };
    for (const Row& row : rows) {
        auto record = std::make_shared<Record>();
        Watchdog dog(row.interval, row.timeout, recordingActions(record));
        ASSERT_TRUE(record->waitFor([](Record& r) { return r.aborts > 0; }));
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_EQ(record->firedAfterPoll, row.firesOnPoll - 1)
            << row.interval << "/" << row.timeout;
    }
}

TEST(WatchdogTest, CounterThatChangesAtEveryPollNeverFires) {
    auto record = std::make_shared<Record>();
    std::atomic<Watchdog*> self{nullptr};
    auto actions = recordingActions(record, [&](std::int32_t) {
        // The first poll waits until the test has the object, so that no poll goes unchanged.
        while (self.load() == nullptr) std::this_thread::yield();
        self.load()->beat();
    });
    {
        Watchdog dog(1, 3, std::move(actions));
        self.store(&dog);
        ASSERT_TRUE(record->waitFor([](Record& r) { return r.lastPoll >= 200; }));
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->aborts, 0);
    EXPECT_EQ(record->dumps, 0);
}

TEST(WatchdogTest, SuspendedCounterNeverFiresAndTheCountResumesAfterwards) {
    auto record = std::make_shared<Record>();
    std::atomic<Watchdog*> self{nullptr};
    std::atomic<bool> resume{false};
    // Ten unchanged polls, then suspended until the test lets it go, then back to the last
    // value seen: the unchanged count goes on from 10 and fires 21 polls later.
    std::atomic<std::int32_t> resumedAt{0};
    auto actions = recordingActions(record, [&](std::int32_t poll) {
        while (self.load() == nullptr) std::this_thread::yield();
        Watchdog* dog = self.load();
        if (poll == 10) dog->suspend();
        if (poll > 10 && resume.load() && resumedAt.load() == 0) {
            resumedAt.store(poll);
            dog->reset();  // 1: the value it had when it was suspended
        }
    });
    Watchdog dog(1, 30, std::move(actions));
    self.store(&dog);
    ASSERT_TRUE(record->waitFor([&](Record& r) { return r.lastPoll >= 10; }));
    EXPECT_EQ(dog.counter(), 0);
    ASSERT_TRUE(record->waitFor([](Record& r) { return r.lastPoll >= 300; }));
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_EQ(record->aborts, 0) << "fired while suspended";
    }
    resume.store(true);
    ASSERT_TRUE(record->waitFor([](Record& r) { return r.aborts > 0; }));
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(*record->firedAfterPoll, resumedAt.load() + 20);
}

TEST(WatchdogTest, DestructionWhileWaitingEndsTheThreadWithoutFiring) {
    auto record = std::make_shared<Record>();
    {
        // An interval far longer than the test's time limit: only an interrupted wait lets the
        // destructor return in time.
        Watchdog dog(600000, 1, recordingActions(record));
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->lastPoll, 0);
    EXPECT_EQ(record->aborts, 0);
    EXPECT_EQ(record->dumps, 0);
}

TEST(WatchdogTest, HangingDumpDoesNotKeepTheWatchdogFromAborting) {
    auto record = std::make_shared<Record>();
    auto actions = recordingActions(record);
    actions.dump = [record] {
        std::unique_lock<std::mutex> lock(record->mutex);
        ++record->dumps;
        record->changed.notify_all();
        record->changed.wait(lock, [&] { return record->releaseDump; });
    };
    actions.dumpLimit = std::chrono::milliseconds(20);
    {
        Watchdog dog(1, 0, std::move(actions));
        // The dump's own thread may start only after the limit has run out (a loaded machine):
        // the abort does not wait for it, the test does.
        ASSERT_TRUE(record->waitFor([](Record& r) { return r.aborts > 0 && r.dumps > 0; }));
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->dumps, 1);
    // Still inside the dump when the abort came.
    EXPECT_FALSE(record->releaseDump);
    record->releaseDump = true;
    record->changed.notify_all();
}

TEST(WatchdogTest, IntervalOfZeroOrBelowIsRefused) {
    for (std::int32_t interval : {0, -5}) {
        NS_CORE::AssertCapture capture;
        auto record = std::make_shared<Record>();
        Watchdog dog(interval, 1000, recordingActions(record));
        EXPECT_EQ(dog.interval(), Watchdog::kMinimumIntervalMs);
        ASSERT_EQ(capture.count(), 1u);
        EXPECT_EQ(capture.reports()[0].kind, "CHECKF");
        EXPECT_EQ(capture.reports()[0].file, "core_watchdog");
    }
}

TEST(WatchdogTest, DumpThenAbortLogsAndWritesADump) {
    namespace fs = std::filesystem;
    const fs::path start = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / ("vm_watchdog_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "work/logs");
    fs::current_path(dir);
    NS_CORE::Paths::setDefaults();
    {
        NS_CORE::testing::LogRecorder log;
        Watchdog::dumpThenAbort("Watchdog");
        const auto crit = log.texts(NS_CORE::LOG_CRIT);
        ASSERT_EQ(crit.size(), 2u);
        EXPECT_EQ(crit[0], "Watchdog - dump then abort");
        EXPECT_NE(crit[1].find("Wrote minidump for 'core_threaded_tests'"), std::string::npos);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "work/dumps"), fs::directory_iterator()),
              1);
    fs::current_path(start);
    fs::remove_all(dir);
}

}  // namespace
