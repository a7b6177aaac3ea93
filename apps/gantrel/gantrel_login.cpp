#include "gantrel_login.h"

#include "gantrel_utils.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace NS_GANTREL {

namespace {

// Never destroyed: a login thread may still be waiting on the host while the
// process runs its exit-time destructors.
struct ThreadCount {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};
ThreadCount& s_threads = *new ThreadCount;

}  // namespace

std::shared_ptr<Login> Login::start(std::shared_ptr<Client> client,
                                    const ConnectionSettings& settings) {
    std::shared_ptr<Login> login(new Login);
    {
        std::lock_guard lock(s_threads.mutex);
        ++s_threads.count;
    }
    try {
        std::thread([login, client = std::move(client),
                     settings = ConnectionSettings(settings)]() mutable {
            std::string reason;
            const ConnectionState state = client->connect(settings, &reason);
            // The client and the settings go before the count does: a waiter
            // then knows that nothing of them is held here any more.
            client.reset();
            const std::int32_t local_port = settings.local_port;
            settings = ConnectionSettings();
            std::shared_ptr<std::atomic<bool>> finished = login->d_finished;
            login->finish(state, local_port, std::move(reason));
            login.reset();
            {
                std::lock_guard lock(s_threads.mutex);
                if (--s_threads.count == 0) s_threads.done.notify_all();
            }
            finished->store(true);
        }).detach();
    } catch (...) {
        {
            std::lock_guard lock(s_threads.mutex);
            if (--s_threads.count == 0) s_threads.done.notify_all();
        }
        // As when the SDK's login handler cannot be made.
        Utils::writeLine("Client::connect unknown exception");
        login->finish(ConnectionState::Failed, settings.local_port, "failed");
        login->d_finished->store(true);
    }
    return login;
}

void Login::finish(ConnectionState state, std::int32_t local_port, std::string reason) {
    std::lock_guard lock(d_mutex);
    d_state = state;
    d_local_port = local_port;
    d_reason = std::move(reason);
}

std::string Login::failureReason() const {
    std::lock_guard lock(d_mutex);
    return d_reason;
}

bool Login::result(ConnectionState& state, std::int32_t& local_port) const {
    std::lock_guard lock(d_mutex);
    if (!d_state) return false;
    state = *d_state;
    local_port = d_local_port;
    return true;
}

bool Login::waitForThreads(std::chrono::milliseconds limit) {
    std::unique_lock lock(s_threads.mutex);
    return s_threads.done.wait_for(lock, limit, [] { return s_threads.count == 0; });
}

}  // namespace NS_GANTREL
