/*
 * Exercises DescriptorSet through the read and write sets of a StdDescriptorManager, using a
 * Handler that records each call and can run a hook from inside the dispatch. A fixture pass()
 * stands in for one loop turn: it marks a wait on the manager, then dispatches a ready set built
 * by readyOf(). The tests cover dispatch order, removal and registration during a pass, handler
 * self-deletion, misuse reports, duplicate adds, the socket-set size limit, disabled dispatch, a
 * set with no shared wait number, and handles dropped as closed.
 */
#include "kern_descriptorset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "kern_descriptorinterface.h"
#include "kern_stddescriptormanager.h"

namespace {

using NS_KERN::DescriptorSet;
using NS_KERN::SOCKET;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Calls the logger hub's instance() during static initialisation, so the hub exists before any
// test or kernel object is built.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

using Calls = std::vector<std::string>;

class Handler : public NS_KERN::DescriptorInterface {
public:
    Handler(Calls* calls, std::string name) : d_calls(calls), d_name(std::move(name)) {}
    // Records "name:fd:type" before the hook runs, so the call is still recorded when the hook
    // removes entries, disables dispatch or deletes this handler.
    void handleDescriptor(SOCKET fd, std::int32_t type) override {
        d_calls->push_back(d_name + ":" + std::to_string(fd) + ":" + std::to_string(type));
        if (d_on_ready) d_on_ready(fd);
    }
    std::function<void(SOCKET)> d_on_ready;

private:
    Calls* d_calls;
    std::string d_name;
};

// Starts from a zeroed set and adds each socket, so the order of the list does not matter to
// dispatch.
NS_PLATFORM::FdSet readyOf(std::initializer_list<SOCKET> fds) {
    NS_PLATFORM::FdSet set;
    NS_PLATFORM::fdZero(&set);
    for (SOCKET fd : fds) NS_PLATFORM::fdSet(fd, &set);
    return set;
}

class DescriptorSetTest : public ::testing::Test {
protected:
    // What the loop does: wait, then dispatch what the wait found.
    void pass(std::initializer_list<SOCKET> ready) {
        // Marking the wait first makes every registration made before this call older than the
        // wait, so only entries added by handlers during the dispatch are held back.
        d_manager.markWaited();
        d_set.dispatch(readyOf(ready));
    }
    NS_CORE::AssertCapture d_checks;
    NS_KERN::StdDescriptorManager d_manager;
    // Declared after d_manager, so the manager is built before this reference binds to its read
    // set.
    DescriptorSet& d_set = d_manager.readSet();
    Calls d_calls;
};

TEST_F(DescriptorSetTest, ReadyHandlersRunInAscendingSocketOrder) {
    Handler a(&d_calls, "a"), b(&d_calls, "b"), c(&d_calls, "c");
    d_set.addDescriptor(9, &c);
    d_set.addDescriptor(5, &a);
    d_set.addDescriptor(7, &b);
    d_set.addDescriptor(11, &c);
    // The ready list is given in descending order, yet dispatch calls 5, 9, 11; readEvents is 3,
    // one per handler call.
    pass({11, 9, 5});
    EXPECT_THAT(d_calls, ElementsAre("a:5:1", "c:9:1", "c:11:1"));
    EXPECT_EQ(d_manager.statistics().readEvents, 3u);
    // The set waits on the sockets in registration order.
    EXPECT_EQ(d_set.fdset().fd_count, 4u);
    EXPECT_EQ(d_set.fdset().fd_array[0], 9);
}

TEST_F(DescriptorSetTest, RemovalDuringAPassSkipsTheEntryAndErasesItAfterwards) {
    Handler a(&d_calls, "a"), b(&d_calls, "b");
    d_set.addDescriptor(5, &a);
    d_set.addDescriptor(7, &b);
    a.d_on_ready = [&](SOCKET) {
        d_set.removeDescriptor(7, &b);
        EXPECT_EQ(d_set.size(), 2u);  // only cleared while the pass runs
    };
    // The callback on 5 removes 7 before 7's turn, so b is skipped; the size drops from 2 to 1 and
    // 7 leaves the waited handles only after the pass.
    pass({5, 7});
    EXPECT_THAT(d_calls, ElementsAre("a:5:1"));
    EXPECT_EQ(d_set.size(), 1u);
    EXPECT_FALSE(NS_PLATFORM::fdIsSet(7, &d_set.fdset()));
    EXPECT_EQ(d_checks.count(), 0u);
}

// A socket value closed and reused during a pass (or any socket registered after the wait)
// must not receive readiness that the wait found for its predecessor.
TEST_F(DescriptorSetTest, SocketRegisteredDuringAPassWaitsForTheNextWait) {
    Handler a(&d_calls, "a"), old(&d_calls, "old"), fresh(&d_calls, "fresh"),
        added(&d_calls, "added");
    d_set.addDescriptor(5, &a);
    d_set.addDescriptor(7, &old);
    a.d_on_ready = [&](SOCKET) {
        d_set.removeDescriptor(7, &old);
        d_set.addDescriptor(7, &fresh);
        d_set.addDescriptor(8, &added);
    };
    // 7 and 8 are registered after this pass's markWaited, so their ready bits here belong to the
    // old socket 7 and to an earlier wait, and are ignored; the next pass marks a new wait and
    // both fire.
    pass({5, 7, 8});
    EXPECT_THAT(d_calls, ElementsAre("a:5:1"));
    a.d_on_ready = nullptr;
    d_calls.clear();
    pass({7, 8});
    EXPECT_THAT(d_calls, ElementsAre("fresh:7:1", "added:8:1"));
    EXPECT_EQ(d_set.size(), 3u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(DescriptorSetTest, RegistrationAcrossSetsIsJudgedByTheSameWait) {
    Handler reader(&d_calls, "reader"), writer(&d_calls, "writer");
    DescriptorSet& writes = d_manager.writeSet();
    d_set.addDescriptor(5, &reader);
    reader.d_on_ready = [&](SOCKET) { writes.addDescriptor(6, &writer); };
    // Both sets read the same wait number from the manager, so socket 6, added to the write set
    // while the read set dispatches, is newer than this wait and is not called.
    d_manager.markWaited();
    d_set.dispatch(readyOf({5}));
    writes.dispatch(readyOf({6}));  // found by the wait for an earlier socket 6
    EXPECT_THAT(d_calls, ElementsAre("reader:5:1"));
}

TEST_F(DescriptorSetTest, HandlerDestroyedInItsOwnCallback) {
    auto* doomed = new Handler(&d_calls, "doomed");
    Handler after(&d_calls, "after");
    doomed->d_on_ready = [doomed](SOCKET) { delete doomed; };
    d_set.addDescriptor(5, doomed);
    d_manager.writeSet().addDescriptor(5, doomed);
    d_set.addDescriptor(6, &after);
    // The handler deletes itself while handling 5; the test expects its entries to leave both sets
    // (read size 1, write size 0), with "after" still called and no check reported.
    pass({5, 6});
    EXPECT_THAT(d_calls, ElementsAre("doomed:5:1", "after:6:1"));
    EXPECT_EQ(d_set.size(), 1u);
    EXPECT_EQ(d_manager.writeSet().size(), 0u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(DescriptorSetTest, MisuseIsReportedAndChangesNothing) {
    Handler a(&d_calls, "a"), b(&d_calls, "b");
    DescriptorSet& writes = d_manager.writeSet();
    // Removing a socket that was never registered, and removing 5 with the wrong handler, each
    // report one check and leave a in place; the message carries the set type 2.
    writes.removeDescriptor(42, &a);
    writes.addDescriptor(5, &a);
    writes.removeDescriptor(5, &b);
    EXPECT_EQ(writes.handlerOf(5), &a);
    ASSERT_EQ(d_checks.count(), 2u);
    EXPECT_THAT(d_checks.reports()[0].message, HasSubstr("type=2,fd=42,n=0x"));
    EXPECT_EQ(d_checks.reports()[1].file, "kern_descriptorset");
}

TEST_F(DescriptorSetTest, AddingTwiceKeepsOneEntryAndLogs) {
    NS_CORE::testing::LogRecorder log;
    Handler a(&d_calls, "a"), b(&d_calls, "b");
    d_set.addDescriptor(5, &a);
    // The repeated add with the same handler and the add with b each log one warning, giving 2
    // lines, while the set keeps a single entry and a single waited handle.
    d_set.addDescriptor(5, &a);
    d_set.addDescriptor(5, &b);
    EXPECT_EQ(d_set.size(), 1u);
    EXPECT_EQ(d_set.fdset().fd_count, 1u);
    EXPECT_EQ(d_set.handlerOf(5), &b);
    const auto lines = log.matching(NS_CORE::LOG_WARN, "already exists with notifier");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("KERN::DescriptorSet::addDescriptor(5,0x"));
}

TEST_F(DescriptorSetTest, SocketBeyondTheSetSizeIsRegisteredButNeverWaitedOn) {
    Handler a(&d_calls, "a");
    // Registers kMaxSockets + 1 sockets starting at 100: the last one, 100 + kMaxSockets, gets an
    // entry but no waited handle, and no check is reported.
    for (SOCKET fd = 100; fd < 100 + static_cast<SOCKET>(DescriptorSet::kMaxSockets) + 1; ++fd) {
        d_set.addDescriptor(fd, &a);
    }
    EXPECT_EQ(d_set.size(), DescriptorSet::kMaxSockets + 1);
    EXPECT_EQ(d_set.fdset().fd_count, DescriptorSet::kMaxSockets);
    EXPECT_FALSE(NS_PLATFORM::fdIsSet(100 + static_cast<SOCKET>(DescriptorSet::kMaxSockets),
                                      &d_set.fdset()));
    EXPECT_EQ(d_checks.count(), 0u);
    // removeAll clears the entries together with the waited handles, including the one that was
    // never waited on.
    d_set.removeAll(&a);
    EXPECT_TRUE(d_set.empty());
    EXPECT_EQ(d_set.fdset().fd_count, 0u);
}

TEST_F(DescriptorSetTest, DisabledDispatchEndsThePassAndStillPurges) {
    Handler a(&d_calls, "a"), b(&d_calls, "b");
    d_set.addDescriptor(5, &a);
    d_set.addDescriptor(7, &b);
    d_set.addDescriptor(9, &b);
    a.d_on_ready = [&](SOCKET) {
        d_set.removeDescriptor(9, &b);
        // Disabling dispatch inside the callback ends the pass before 7 and 9, yet 9, removed in
        // the same callback, is still purged, leaving 5 and 7.
        d_manager.disableDispatch();
    };
    pass({5, 7, 9});
    EXPECT_THAT(d_calls, ElementsAre("a:5:1"));
    EXPECT_EQ(d_set.size(), 2u);
    EXPECT_FALSE(NS_PLATFORM::fdIsSet(9, &d_set.fdset()));
    d_calls.clear();
    // While dispatch stays disabled a pass calls nothing; after enableDispatch the same ready
    // socket 7 reaches b.
    pass({7});
    EXPECT_TRUE(d_calls.empty());
    d_manager.enableDispatch();
    pass({7});
    EXPECT_THAT(d_calls, ElementsAre("b:7:1"));
}

TEST(DescriptorSetStandaloneTest, EachDispatchCountsAsANewWait) {
    NS_KERN::StdDescriptorManager manager;  // for the handlers' destructors
    Calls calls;
    Handler a(&calls, "a"), b(&calls, "b");
    // Type 3 with neither an event counter nor a wait number: each dispatch counts as a new wait.
    DescriptorSet set(3, nullptr);
    set.addDescriptor(4, &a);
    a.d_on_ready = [&](SOCKET) { set.addDescriptor(6, &b); };
    set.dispatch(readyOf({4, 6}));
    a.d_on_ready = nullptr;
    set.dispatch(readyOf({4, 6}));
    // b, registered during the first dispatch, is skipped there and called on the second, after
    // a's second call, in ascending socket order.
    EXPECT_THAT(calls, ElementsAre("a:4:3", "a:4:3", "b:6:3"));
    set.removeAll(&a);
    set.removeAll(&b);
}

// A handle closed behind the set's back leaves the handles waited on at once; its entry stays
// until the owner removes it (no fault then) or a new socket with the same value registers.
TEST_F(DescriptorSetTest, ClosedHandleLeavesTheWaitUntilItsValueIsRegisteredAgain) {
    NS_CORE::testing::LogRecorder log;
    Handler a(&d_calls, "a");
    Handler b(&d_calls, "b");
    d_set.addDescriptor(5, &a);
    d_set.addDescriptor(6, &b);
    // The first dropClosed returns the handler and takes 5 out of the waited handles; the second
    // finds nothing left to drop and returns null.
    EXPECT_EQ(d_set.dropClosed(5), &a);
    EXPECT_EQ(d_set.dropClosed(5), nullptr);  // already out of the wait
    EXPECT_FALSE(NS_PLATFORM::fdIsSet(5, &d_set.fdset()));
    EXPECT_TRUE(NS_PLATFORM::fdIsSet(6, &d_set.fdset()));
    pass({5, 6});
    EXPECT_THAT(d_calls, ElementsAre("b:6:1"));
    // Removing the dropped entry reports no check (checked at the end) and leaves only 6.
    d_set.removeDescriptor(5, &a);
    EXPECT_EQ(d_set.size(), 1u);

    d_set.addDescriptor(5, &a);
    d_set.dropClosed(5);
    // Registering b on the dropped value puts 5 back among the waited handles under b, and logs no
    // "already exists" warning, as the final log check shows.
    d_set.addDescriptor(5, &b);  // a new socket took the value
    EXPECT_TRUE(NS_PLATFORM::fdIsSet(5, &d_set.fdset()));
    EXPECT_EQ(d_set.handlerOf(5), &b);
    d_calls.clear();
    pass({5});
    EXPECT_THAT(d_calls, ElementsAre("b:5:1"));
    EXPECT_EQ(d_checks.count(), 0u);
    EXPECT_TRUE(log.texts(NS_CORE::LOG_WARN).empty());
    d_set.removeAll(&b);
}

}  // namespace
