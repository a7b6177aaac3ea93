#include "gantrel_login.h"

#include "gantrel_client.h"
#include "gantrel_silenthost.h"
#include "gantrel_testsupport.h"
#include "gantrel_utils.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace NS_GANTREL;
using NS_GANTREL_TEST::kWait;
using NS_GANTREL_TEST::RecordingCallback;
using NS_GANTREL_TEST::SilentHost;

constexpr auto kNow = std::chrono::milliseconds(0);

class GantrelLogin : public ::testing::Test {
protected:
    GantrelLogin() {
        Utils::setLineSink([](const std::string&) {});
    }
    ~GantrelLogin() override {
        // No login thread outlives its test.
        EXPECT_TRUE(Login::waitForThreads(kWait));
        Utils::setLineSink(nullptr);
    }

    ConnectionSettings settings() const { return {"127.0.0.1", "admin", "keri", 0, d_host.port()}; }

    SilentHost d_host;
    RecordingCallback d_callback;
};

// The login runs on its own thread: start() returns, and the result stays
// open, while the host sits on the request; the host's answer, whenever it
// comes, is the result.
TEST_F(GantrelLogin, endsWithTheHostsAnswerWhileTheCallerGoesOn) {
    struct Case {
        const char* name;
        void (*host)(SilentHost&);
        ConnectionState result;
    } cases[] = {
        {"accepted", [](SilentHost& h) { h.answer(true); }, ConnectionState::Authenticated},
        {"refused", [](SilentHost& h) { h.answer(false); }, ConnectionState::AuthenticationFailed},
        {"hung up", [](SilentHost& h) { h.hangUp(); }, ConnectionState::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<Client>(&d_callback);
        std::shared_ptr<Login> login = Login::start(client, settings());
        ASSERT_TRUE(d_host.takeLogin(kWait));
        ConnectionState state{};
        std::int32_t local_port = 0;
        EXPECT_FALSE(login->result(state, local_port));

        c.host(d_host);
        ASSERT_TRUE(Login::waitForThreads(kWait));
        ASSERT_TRUE(login->result(state, local_port));
        EXPECT_EQ(state, c.result);
        EXPECT_NE(local_port, 0);  // the port the SDK bound, written back
        client->dispose();
    }
    EXPECT_EQ(d_callback.count(), 0u);
}

// Disposal does not wait for a login under way, and the login, answered
// afterwards, opens no session: it ends the host's connection, calls nobody
// back and lets go of the client.
TEST_F(GantrelLogin, disposalDuringTheLoginReturnsAtOnceAndALateSuccessIsHarmless) {
    auto client = std::make_shared<Client>(&d_callback);
    std::weak_ptr<Client> watch = client;
    std::shared_ptr<Login> login = Login::start(client, settings());
    ASSERT_TRUE(d_host.takeLogin(kWait));

    client->dispose();
    client.reset();
    // Still unanswered, so disposal did not wait for the login.
    EXPECT_FALSE(d_host.loginEnded(kNow));
    EXPECT_FALSE(watch.expired());  // the login's thread holds it

    d_host.answer(true);
    EXPECT_TRUE(d_host.loginEnded(kWait));
    ASSERT_TRUE(Login::waitForThreads(kWait));
    EXPECT_TRUE(watch.expired());
    ConnectionState state{};
    std::int32_t local_port = 0;
    ASSERT_TRUE(login->result(state, local_port));
    EXPECT_EQ(state, ConnectionState::Failed);
    EXPECT_EQ(d_callback.count(), 0u);
}

// The same race from the other side: a session set up just before disposal
// is ended by it.
TEST_F(GantrelLogin, disposalAfterTheLoginEndsTheSession) {
    auto client = std::make_shared<Client>(&d_callback);
    std::shared_ptr<Login> login = Login::start(client, settings());
    ASSERT_TRUE(d_host.takeLogin(kWait));
    d_host.answer(true);
    ASSERT_TRUE(Login::waitForThreads(kWait));
    ConnectionState state{};
    std::int32_t local_port = 0;
    ASSERT_TRUE(login->result(state, local_port));
    ASSERT_EQ(state, ConnectionState::Authenticated);
    EXPECT_FALSE(d_host.loginEnded(kNow));
    client->dispose();
    EXPECT_TRUE(d_host.loginEnded(kWait));
    EXPECT_EQ(d_callback.count(), 0u);
}

}  // namespace
