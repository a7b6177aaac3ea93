// The library as the bridge program sees it: only the boundary header and
// the shared library, against the host simulator.

#include "gantrel_interface.h"

#include "gantrel_silenthost.h"
#include "gantrel_testsupport.h"
#include "hostsim_simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace NS_GANTREL;
using NS_GANTREL_TEST::kWait;
using NS_GANTREL_TEST::RecordingCallback;
using NS_GANTREL_TEST::SilentHost;

class GantrelInterface : public ::testing::Test {
protected:
    GantrelInterface() : d_sim(NS_GANTREL_TEST::testDevices()) { d_sim.start(); }

    ConnectionSettings settings(const std::string& password = "keri") const {
        return {"127.0.0.1", "admin", password, 0, d_sim.port()};
    }

    NS_HOSTSIM::Simulator d_sim;
};

TEST_F(GantrelInterface, connectResults) {
    RecordingCallback callback;
    auto accepted = Interface::createInterface(&callback, settings());
    EXPECT_EQ(d_sim.logins().size(), 0u);  // creating does not contact the host
    EXPECT_EQ(accepted->connect(), ConnectionState::Authenticated);
    EXPECT_EQ(Interface::createInterface(&callback, settings("nope"))->connect(),
              ConnectionState::AuthenticationFailed);

    // A port outside 0..65535 is refused, not cut to 16 bits (which here
    // would reach the simulator).
    ConnectionSettings wide = settings();
    wide.remote_port += 65536;
    EXPECT_EQ(Interface::createInterface(&callback, wide)->connect(), ConnectionState::Failed);
    ConnectionSettings wide_local = settings();
    wide_local.local_port = 65536;
    EXPECT_EQ(Interface::createInterface(&callback, wide_local)->connect(),
              ConnectionState::Failed);
    EXPECT_EQ(d_sim.logins().size(), 2u);

    // The library writes the bound local port into its own copy only.
    ConnectionSettings mine = settings();
    auto other = Interface::createInterface(&callback, mine);
    EXPECT_EQ(other->connect(), ConnectionState::Authenticated);
    EXPECT_EQ(mine.local_port, 0);

    d_sim.stop();
    EXPECT_EQ(Interface::createInterface(&callback, settings())->connect(),
              ConnectionState::Failed);
}

// An SDK exception never reaches the caller: without a session, before or
// after a failed login, and on a dropped link.
TEST_F(GantrelInterface, sdkExceptionsStayInside) {
    RecordingCallback callback;
    auto exercise = [](Interface& client) {
        EXPECT_NO_THROW(client.getDevices());
        EXPECT_NO_THROW(client.getReaderStatus());
        EXPECT_NO_THROW(client.getControlPointStatus());
        EXPECT_NO_THROW(client.getMonitorPointStatus());
        EXPECT_NO_THROW(client.readerControl("R1", "lock"));
        EXPECT_NO_THROW(client.controlPointControl("C1", "set"));
    };
    {
        auto never = Interface::createInterface(&callback, settings());
        exercise(*never);
    }
    {
        auto refused = Interface::createInterface(&callback, settings("nope"));
        ASSERT_EQ(refused->connect(), ConnectionState::AuthenticationFailed);
        exercise(*refused);
    }
    auto client = Interface::createInterface(&callback, settings());
    ASSERT_EQ(client->connect(), ConnectionState::Authenticated);
    client->getDevices();
    ASSERT_EQ(callback.waitFor<ReaderCollection>(1).size(), 1u);
    d_sim.dropSessions();
    ASSERT_EQ(callback.waitFor<ConnectionStatus>(1).size(), 1u);
    exercise(*client);
    EXPECT_EQ(callback.all<ConnectionStatus>()[0]->state, ConnectionState::Failed);
    // A command the ended link could not take was not sent, and the caller is told so.
    client->readerControl("R1", "lock");
    EXPECT_EQ(client->commandRefusal(),
              "Interface::readerControl - exception: the link to the host has ended");
    client->controlPointControl("C1", "set");
    EXPECT_EQ(client->commandRefusal(),
              "Interface::controlPointControl - exception: the link to the host has ended");
}

// A command that is not sent tells the caller why, in the words of its
// standard-output line, until the next command; one that is sent tells
// nothing.
TEST_F(GantrelInterface, commandRefusalTellsWhyTheLastCommandWasNotSent) {
    RecordingCallback callback;
    auto client = Interface::createInterface(&callback, settings());
    EXPECT_EQ(client->commandRefusal(), "");
    ASSERT_EQ(client->connect(), ConnectionState::Authenticated);
    client->getDevices();
    ASSERT_EQ(callback.waitFor<ReaderCollection>(1).size(), 1u);
    ASSERT_EQ(callback.waitFor<ControlPointCollection>(1).size(), 1u);
    struct Case {
        bool reader;
        const char* id;
        std::string word;
        std::string refusal;
    };
    const Case cases[] = {
        {true, "R1", "lock", ""},
        {true, "R9", "lock", "Client::readerControl - could not locate reader data"},
        {true, "R1", "open\tsesame", "Unhandled command open\\tsesame"},
        {true, "R1", "unlock", ""},
        {false, "C9", "set", "Client::controlPointControl - could not locate control point data"},
        {false, "C1", "toggle", "Client::controlPointControl - Invalid command toggle"},
        {false, "C1", std::string(65, 'y'),
         "Client::controlPointControl - Invalid command " + std::string(64, 'y') +
             "... (65 bytes)"},
        {false, "C1", "pulse", ""},
    };
    const std::size_t before = d_sim.commands().size();
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.word);
        if (c.reader)
            client->readerControl(c.id, c.word);
        else
            client->controlPointControl(c.id, c.word);
        EXPECT_EQ(client->commandRefusal(), c.refusal);
        if (c.refusal.empty()) ++sent;
    }
    ASSERT_TRUE(d_sim.waitForCommands(before + sent, kWait));
    EXPECT_EQ(d_sim.commands().size(), before + sent);
}

// Destroying the interface waits for a delivery under way, and no callback
// comes after it.
TEST_F(GantrelInterface, destructionDuringDelivery) {
    RecordingCallback callback;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_while_delivering{false};
    std::atomic<int> calls{0};
    callback.hook = [&](const Message&) {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
            destroyed_while_delivering = destroyed.load();
        }
    };
    auto client = Interface::createInterface(&callback, settings());
    ASSERT_EQ(client->connect(), ConnectionState::Authenticated);
    ASSERT_TRUE(d_sim.waitForLiveSessions(1, kWait));
    d_sim.setLink(false);
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    auto destroyer = std::async(std::launch::async, [&] {
        client.reset();
        destroyed = true;
    });
    // The destroyer cannot finish while the callback holds the delivery.
    EXPECT_EQ(destroyer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(destroyer.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(destroyed_while_delivering);
    d_sim.setLink(true);
    DHS_Commands::StatusMessage_Reader status;
    d_sim.injectEvent(status);
    d_sim.stop();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(GantrelInterface, twoInterfacesAreIndependent) {
    RecordingCallback first_callback;
    RecordingCallback second_callback;
    auto first = Interface::createInterface(&first_callback, settings());
    auto second = Interface::createInterface(&second_callback, settings());
    ASSERT_EQ(first->connect(), ConnectionState::Authenticated);
    ASSERT_EQ(second->connect(), ConnectionState::Authenticated);
    first->getDevices();
    ASSERT_EQ(first_callback.waitFor<ReaderCollection>(1).size(), 1u);
    // The second has no tables yet: its command finds no reader.
    second->readerControl("R2", "lock");
    second->getDevices();
    ASSERT_EQ(second_callback.waitFor<ReaderCollection>(1).size(), 1u);
    first->readerControl("R2", "lock");
    second->readerControl("R2", "unlock");
    ASSERT_TRUE(d_sim.waitForCommands(2, kWait));
    auto commands = d_sim.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_NE(commands[0].session, commands[1].session);
    EXPECT_EQ(commands[0].command->BaseCommandID, "1");
    EXPECT_EQ(commands[1].command->BaseCommandID, "1");

    // The two connections race: find the second's by its command.
    int second_session = 0;
    for (const auto& record : commands) {
        auto* change = dynamic_cast<const DHS_Commands::Command_RDR_ChgMode*>(record.command.get());
        if (change && change->ReaderMode == 2) second_session = record.session;
    }
    ASSERT_NE(second_session, 0);

    first.reset();
    second->readerControl("R2", "card_only");
    ASSERT_TRUE(d_sim.waitForCommands(3, kWait));
    EXPECT_EQ(d_sim.commands()[2].command->BaseCommandID, "2");
    EXPECT_EQ(d_sim.commands()[2].session, second_session);
}

// A callback that throws does not end the process; later events arrive.
TEST_F(GantrelInterface, throwingCallbackIsContained) {
    RecordingCallback callback;
    std::atomic<int> calls{0};
    callback.hook = [&](const Message&) {
        if (calls++ == 0) throw std::runtime_error("callback fault");
    };
    auto client = Interface::createInterface(&callback, settings());
    ASSERT_EQ(client->connect(), ConnectionState::Authenticated);
    ASSERT_TRUE(d_sim.waitForLiveSessions(1, kWait));
    d_sim.setLink(false);
    d_sim.setLink(true);
    auto changes = callback.waitFor<ConnectionStatus>(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->state, ConnectionState::Authenticated);
}

// pollConnect leaves the caller free while the host sits on the login (the
// SDK would wait up to its time limit): it answers "not yet" until the host
// answers. An interface destroyed meanwhile goes at once, and the login,
// answered afterwards, ends the host's connection and calls nobody back.
TEST_F(GantrelInterface, pollConnectNeverWaitsForTheHost) {
    SilentHost host;
    ConnectionSettings silent = settings();
    silent.remote_port = host.port();
    auto poll = [](Interface& client) {
        ConnectionState state{};
        return client.pollConnect(state) ? std::optional<ConnectionState>(state) : std::nullopt;
    };
    auto waitForResult = [&](Interface& client) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        std::optional<ConnectionState> result;
        while (!(result = poll(client)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return result;
    };

    RecordingCallback callback;
    auto client = Interface::createInterface(&callback, silent);
    EXPECT_EQ(poll(*client), std::nullopt);
    ASSERT_TRUE(host.takeLogin(kWait));
    EXPECT_EQ(poll(*client), std::nullopt);
    host.answer(true);
    EXPECT_EQ(waitForResult(*client), ConnectionState::Authenticated);
    EXPECT_EQ(poll(*client), ConnectionState::Authenticated);  // asked again: the same
    // The session is live: its end reaches the callback.
    host.hangUp();
    auto changes = callback.waitFor<ConnectionStatus>(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->state, ConnectionState::Failed);

    RecordingCallback abandoned_callback;
    auto abandoned = Interface::createInterface(&abandoned_callback, silent);
    EXPECT_EQ(poll(*abandoned), std::nullopt);
    ASSERT_TRUE(host.takeLogin(kWait));
    abandoned.reset();
    EXPECT_FALSE(host.loginEnded(std::chrono::milliseconds(0)));  // still unanswered
    host.answer(true);
    EXPECT_TRUE(host.loginEnded(kWait));
    EXPECT_EQ(abandoned_callback.count(), 0u);

    // A login that fails is reported the same way.
    auto refused = Interface::createInterface(&callback, settings("nope"));
    EXPECT_EQ(waitForResult(*refused), ConnectionState::AuthenticationFailed);
}

}  // namespace
