/*
 * Checks StdDescriptorManager::display. Two real datagram sockets are registered through handlers,
 * and the log output then shows each set's header followed by its descriptor count. A disabled log
 * type writes nothing, and type 0 writes all six lines.
 */
#include "kern_stddescriptormanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "core_threadlogger.h"
#include "kern_descriptorinterface.h"
#include "platform_winsock.h"

namespace {

using ::testing::ElementsAre;

class Handler : public NS_KERN::DescriptorInterface {
public:
    void handleDescriptor(NS_KERN::SOCKET, std::int32_t) override {}
};

// Two datagram sockets, closed when the test ends.
struct Sockets {
    Sockets() {
        // Real sockets, because the sets hold platform handles.
        for (auto& s : fds) s = NS_PLATFORM::socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~Sockets() {
        for (auto s : fds) NS_PLATFORM::closesocket(s);
    }
    NS_KERN::SOCKET fds[2];
};

TEST(StdDescriptorManagerTest, DisplayListsTheSizeOfEachSet) {
    NS_CORE::AssertCapture checks;
    NS_CORE::testing::LogRecorder log;
    Sockets sockets;
    // Built before the handlers register and destroyed after them, since locals are destroyed in
    // reverse order.
    NS_KERN::StdDescriptorManager manager;
    Handler reader, writer;
    // fds[1] is registered for both read and write, so the counts come out 2, 1 and 0.
    reader.addReadFd(sockets.fds[0]);
    reader.addReadFd(sockets.fds[1]);
    writer.addWriteFd(sockets.fds[1]);

    manager.display(NS_CORE::LOG_INFO);
    EXPECT_THAT(log.texts(NS_CORE::LOG_INFO),
                ElementsAre("Read set:", "KERN::DescriptorSet::display - 2 descriptors",
                            "Write set:", "KERN::DescriptorSet::display - 1 descriptors",
                            "Exception set:", "KERN::DescriptorSet::display - 0 descriptors"));

    // A type that is off writes nothing; LOG2STRING (0) always writes.
    log.clear();
    manager.display(NS_CORE::LOG_NORM);
    EXPECT_TRUE(log.lines().empty());
    NS_CORE::LogCapture capture;
    manager.display(0);
    EXPECT_EQ(capture.lineCount(), 6);
    EXPECT_THAT(capture.text(), ::testing::HasSubstr("Exception set:"));

    // Unregistered explicitly so the sets hold no handle when Sockets closes them at scope end.
    writer.removeWriteFd(sockets.fds[1]);
    reader.removeReadFd(sockets.fds[0]);
    reader.removeReadFd(sockets.fds[1]);
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
