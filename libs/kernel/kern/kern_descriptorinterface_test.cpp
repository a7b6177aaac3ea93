/*
 * Tests DescriptorInterface against a StdDescriptorManager. It covers each record form's refusals
 * and set changes, the removal of every registration at destruction, and the reports and log line
 * when the thread has no manager. It also checks that a second manager on a thread leaves the slot
 * with the first.
 */
#include "kern_descriptorinterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "core_assert.h"
#include "core_testlog.h"
#include "kern_stddescriptormanager.h"

namespace {

using NS_KERN::DescriptorInterface;
using NS_KERN::SOCKET;
using NS_KERN::TrackedFd;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

class Client : public DescriptorInterface {
public:
    void handleDescriptor(SOCKET, std::int32_t) override {}
};

using RecordOp = void (DescriptorInterface::*)(TrackedFd&);

// One row per record form: the method, the flag it checks, whether it adds, and the set it
// changes.
struct RecordCase {
    const char* name;
    RecordOp op;
    bool TrackedFd::*flag;
    bool add;
    int set;  // 1 read, 2 write, 3 exception
};

const RecordCase kRecordCases[] = {
    {"addRead", &DescriptorInterface::addRead, &TrackedFd::inRead, true, 1},
    {"removeRead", &DescriptorInterface::removeRead, &TrackedFd::inRead, false, 1},
    {"addWrite", &DescriptorInterface::addWrite, &TrackedFd::inWrite, true, 2},
    {"removeWrite", &DescriptorInterface::removeWrite, &TrackedFd::inWrite, false, 2},
    {"addException", &DescriptorInterface::addException, &TrackedFd::inException, true, 3},
    {"removeException", &DescriptorInterface::removeException, &TrackedFd::inException, false, 3},
};

NS_KERN::DescriptorSet& setOf(NS_KERN::StdDescriptorManager& m, int set) {
    return set == 1 ? m.readSet() : set == 2 ? m.writeSet() : m.exceptionSet();
}

// Each record form refuses a missing manager, a missing socket and a flag in the wrong state,
// and otherwise flips the flag and changes exactly its own set.
TEST(DescriptorInterfaceTest, RecordForms) {
    for (const RecordCase& c : kRecordCases) {
        SCOPED_TRACE(c.name);
        NS_CORE::AssertCapture checks;
        Client client;
        TrackedFd record{7, false, false, false};
        // The flag starts in the state the operation expects: clear for an add, set for a remove.
        record.*c.flag = !c.add;
        (client.*c.op)(record);  // no manager
        // With no manager, takeRecord returns before flipping, so the flag keeps its value.
        EXPECT_EQ(record.*c.flag, !c.add);

        NS_KERN::StdDescriptorManager manager;
        // A remove needs the socket already in its set, so it is placed there directly.
        if (!c.add) setOf(manager, c.set).addDescriptor(7, &client);
        TrackedFd none{-1, false, false, false};
        none.*c.flag = !c.add;
        (client.*c.op)(none);
        TrackedFd wrong{7, false, false, false};
        wrong.*c.flag = c.add;
        (client.*c.op)(wrong);
        // One report each for no manager, socket -1 and a flag in the wrong state; none of these
        // touches a set.
        EXPECT_EQ(checks.count(), 3u);

        (client.*c.op)(record);
        EXPECT_EQ(record.*c.flag, c.add);
        EXPECT_EQ(checks.count(), 3u);
        // After an add only its own set holds socket 7; after a remove every set is empty.
        for (int set = 1; set <= 3; ++set) {
            EXPECT_EQ(setOf(manager, set).size(), set == c.set && c.add ? 1u : 0u) << set;
        }
    }
}

TEST(DescriptorInterfaceTest, DestructionLeavesNoRegistration) {
    NS_CORE::AssertCapture checks;
    NS_KERN::StdDescriptorManager manager;
    Client stays;
    {
        Client client;
        client.addReadFd(5);
        client.addWriteFd(5);
        client.addExceptionFd(6);
        stays.addReadFd(8);
    }
    // Only stays' read entry for socket 8 remains. stays is declared after the manager, so it is
    // destroyed while the manager still exists.
    EXPECT_EQ(manager.readSet().size(), 1u);
    EXPECT_EQ(manager.writeSet().size(), 0u);
    EXPECT_EQ(manager.exceptionSet().size(), 0u);
    // Counts only client, because stays has not been destroyed yet.
    EXPECT_EQ(manager.statistics().destructions, 1u);
    EXPECT_EQ(checks.count(), 0u);
}

TEST(DescriptorInterfaceTest, WithoutManagerRawFormsReportAndDestructionLogs) {
    NS_CORE::AssertCapture checks;
    NS_CORE::testing::LogRecorder log;
    {
        Client client;
        client.addReadFd(5);
        client.removeWriteFd(5);
        client.addExceptionFd(5);
    }
    EXPECT_EQ(checks.count(), 3u);
    // NS_LOG prefixes the message with the class and method.
    EXPECT_EQ(
        log.matching(NS_CORE::LOG_WARN,
                     "KERN::DescriptorInterface::~DescriptorInterface - destroyed but no manager")
            .size(),
        1u);
}

TEST(DescriptorManagerTest, OnePerThread) {
    NS_CORE::AssertCapture checks;
    NS_KERN::StdDescriptorManager first;
    {
        NS_KERN::StdDescriptorManager second;  // reported; the slot keeps the first
        // Unlike ClockTickManager, a second DescriptorManager leaves the slot with the first.
        EXPECT_EQ(NS_KERN::DescriptorManager::descriptorManager(), &first);
    }
    EXPECT_EQ(NS_KERN::DescriptorManager::descriptorManager(), &first);
    EXPECT_EQ(checks.count(), 2u);  // taken slot, and a foreign slot at destruction
}

}  // namespace
