#ifndef KERI_EVENT_H
#define KERI_EVENT_H

// A managed event: handlers are added with +=, raised one after the other on
// the raising thread. Copies of an Event share its handler list, so the
// connection's threads and the object the caller sees raise and fill the
// same event.

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Keri {

// Writes one report line ("Keri: ...", its line break added) to standard error
// without waiting for its reader: the receive thread must not stop on a pipe
// that nobody reads. What is refused is counted and told by the next line
// that gets through.
void reportLine(std::string line);

// Writes one line to standard error about a handler that threw.
void reportHandlerException(const char* event_name, const char* what);

template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    explicit Event(const char* name = "event") : d_state(std::make_shared<State>()) {
        d_state->name = name;
    }

    // Adds a handler; once the event is closed handlers are refused.
    Event& operator+=(Handler handler) {
        std::lock_guard lock(d_state->mutex);
        if (!d_state->closed && handler) d_state->handlers.push_back(std::move(handler));
        return *this;
    }

    // Drops every handler and refuses new ones. A raise already running
    // finishes with the handlers it copied; no later raise calls anything.
    void close() {
        std::vector<Handler> dropped;
        {
            std::lock_guard lock(d_state->mutex);
            d_state->closed = true;
            dropped.swap(d_state->handlers);
        }
        // The handlers die here, outside the lock: their captured state may
        // have owners that take locks of their own while being destroyed.
    }

    // Calls every handler in the order they were added. A handler that
    // throws is reported on standard error; the others still run.
    void raise(Args... args) const {
        std::vector<Handler> handlers;
        {
            std::lock_guard lock(d_state->mutex);
            handlers = d_state->handlers;
        }
        for (const Handler& handler : handlers) {
            try {
                handler(args...);
            } catch (const std::exception& e) {
                reportHandlerException(d_state->name, e.what());
            } catch (...) {
                reportHandlerException(d_state->name, "unknown exception");
            }
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Handler> handlers;
        bool closed = false;
        const char* name = "";
    };
    std::shared_ptr<State> d_state;
};

}  // namespace Keri

#endif
