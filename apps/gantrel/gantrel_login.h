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

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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

    // Waits until every login thread has ended and let go of what it held;
    // false when the limit passed first. For tests.
    static bool waitForThreads(std::chrono::milliseconds limit);

private:
    Login() = default;
    void finish(ConnectionState state, std::int32_t local_port);

    mutable std::mutex d_mutex;
    std::optional<ConnectionState> d_state;
    std::int32_t d_local_port = 0;
};

}  // namespace NS_GANTREL

#endif
