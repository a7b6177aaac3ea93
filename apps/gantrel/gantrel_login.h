#ifndef GANTREL_LOGIN_H
#define GANTREL_LOGIN_H

// A login on a thread of the library's own. The SDK's login request blocks
// for as long as the host takes to answer, up to its time limit; run on the
// caller's thread (the bridge program's event loop) it would hold that
// thread, its peer link and its stop channel for the whole wait.
//
// The thread holds the client and this object by shared ownership and
// nothing ever waits for it: the caller may dispose of the client while the
// login runs. Disposal sets the client's stop flag, so a login that succeeds
// after it opens no session and calls nobody back (Client::connect).

#include "gantrel_client.h"
#include "gantrel_interface.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace NS_GANTREL {

class Login {
public:
    // Starts client->connect with a copy of settings on a new thread. When
    // no thread can be started the login has ended at once with Failed.
    static std::shared_ptr<Login> start(std::shared_ptr<Client> client,
                                        const ConnectionSettings& settings);

    // True once the login has ended: state is its result and local_port the
    // local port it bound (the SDK writes it back into the settings).
    bool result(ConnectionState& state, std::int32_t& local_port) const;
    // Why it failed (Client::connect); empty while it runs or after a success.
    std::string failureReason() const;
    // Set once the thread has let go of the client and of its copy of the
    // settings, and is about to end.
    std::shared_ptr<const std::atomic<bool>> finished() const { return d_finished; }

    // Waits until every login thread has ended and let go of what it held;
    // false when the limit passed first. For tests.
    static bool waitForThreads(std::chrono::milliseconds limit);

private:
    Login() = default;
    void finish(ConnectionState state, std::int32_t local_port, std::string reason);

    mutable std::mutex d_mutex;
    std::optional<ConnectionState> d_state;
    std::int32_t d_local_port = 0;
    std::string d_reason;
    std::shared_ptr<std::atomic<bool>> d_finished = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace NS_GANTREL

#endif
