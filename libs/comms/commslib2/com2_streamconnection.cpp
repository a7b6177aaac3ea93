/*
 * Holds the state, counters and owner link shared by every stream. send and waitFor validate
 * requests, record the pending byte count and loan size, and pass the buffers to the subclass's
 * handleSend and handleWaitFor. Subclasses report back through reportSent, deliver and
 * changeState, which check counts against those records, clear them, and call the owner through
 * d_owner as their last step. Down is final: send and waitFor refuse it, and changeState refuses
 * any change out of it.
 */
#include "com2_streamconnection.h"

#include <limits>
#include <utility>

#include "com2_status.h"
#include "core_assert.h"
#include "core_log.h"

namespace NS_COM2 {

// constinit makes both levels ready before any dynamic initialiser, including the registrations
// below, reads them.
constinit NS_CORE::LogType s_log_com2_strm = NS_CORE::LOG_NORM;
constinit NS_CORE::LogType s_log_com2_msngr = NS_CORE::LOG_NORM;

namespace {

const NS_CORE::LibraryLogType s_register_strm(s_log_com2_strm, "COM2_STRM");
const NS_CORE::LibraryLogType s_register_msngr(s_log_com2_msngr, "COM2_MSNGR");

// The one context used for every log line in this file.
constexpr std::string_view kClass = NS_CORE::classContext("NS_COM2::StreamConnection::send");

}  // namespace

StreamConnection::StreamConnection(Owner* owner, State initial)
    : d_owner(owner), d_state(initial) {}

// The owner guard reports a destruction inside an owner callback by itself.
StreamConnection::~StreamConnection() = default;

void StreamConnection::setOwner(Owner* owner) { d_owner.set(owner); }

void StreamConnection::clearOwner() { d_owner.clear(); }

bool StreamConnection::send(GConstBuf buffer) {
    NS_LOG_OBJ(s_log_com2_strm, kClass, d_name, "send", "(%u bytes)",
               static_cast<std::uint32_t>(buffer.size()));
    // An empty buffer, or any buffer on a Down stream, is refused with a check. A Connecting
    // stream still accepts sends.
    if (buffer.empty()) {
        CHECKF("");
        return false;
    }
    if (d_state == State::Down) {
        CHECKF("");
        return false;
    }
    // The pending count is 32 bits wide: a send that would overflow it is refused.
    if (static_cast<std::int64_t>(d_pending) + buffer.size() >
        std::numeric_limits<std::int32_t>::max()) {
        CHECKF(NS_CORE::format("%d+%d", d_pending, buffer.size()));
        return false;
    }
    // Counted before handleSend so the subclass already sees the new total.
    d_pending += buffer.size();
    handleSend(std::move(buffer));
    return true;
}

bool StreamConnection::waitFor(GUniqueBuf buffer, std::int32_t minimum) {
    NS_LOG_OBJ(s_log_com2_strm, kClass, d_name, "waitFor", "(%d,min=%d)", buffer.size(), minimum);
    if (buffer.size() <= 0) {
        CHECKF("");
        return false;
    }
    if (d_wait_size != 0) {
        CHECKF("");
        return false;
    }
    if (d_state == State::Down) {
        CHECKF("");
        return false;
    }
    const std::int32_t size = buffer.size();
    // A minimum of 0 or less, or above the size, means the whole buffer. waitFor(8,0) and
    // waitFor(8,20) wait for 8 bytes; waitFor(8,4) waits for 4.
    const std::int32_t effective = (minimum <= 0 || minimum > size) ? size : minimum;
    d_wait_size = size;
    d_wait_minimum = effective;
    handleWaitFor(std::move(buffer), effective);
    return true;
}

bool StreamConnection::waitFor(std::int32_t size, std::int32_t minimum) {
    // Checked here so no buffer is allocated for a size that would be refused.
    if (size <= 0) {
        CHECKF("");
        return false;
    }
    return waitFor(GUniqueBuf(size), minimum);
}

void StreamConnection::properties(std::set<std::string>& names) {
    propertyNames(names);
    names.insert("stream/type");
}

std::string StreamConnection::property(const std::string& name) {
    // stream/type is answered from typeName and never reaches the subclass.
    if (name == "stream/type") return typeName();
    return propertyValue(name);
}

void StreamConnection::print(NS_CORE::LogType type) {
    if (!NS_CORE::isLogEnabled(type)) return;
    NS_CORE::ThreadLogger::current().logWithContext(
        type, NS_CORE::classContext("NS_COM2::StreamConnection::print"), toString());
}

void StreamConnection::changeState(State state, std::int32_t status, const std::string& reason) {
    switch (state) {
        case State::Connecting:
            // A stream never goes back to connecting.
            CHECKF("");
            return;
        case State::Up:
            NS_LOG_OBJ(s_log_com2_strm, kClass, d_name, "changeState", "(Up)");
            // Up is accepted only from Connecting, so a stream built Up refuses it.
            if (d_state != State::Connecting) {
                CHECKF("");
                return;
            }
            d_state = State::Up;
            d_owner.call(&Owner::handleStreamUp, this);
            return;
        case State::Down:
            NS_LOG_OBJ(s_log_com2_strm, kClass, d_name, "changeState", "(Down) - %s (%s)",
                       statusText(status), reason);
            if (d_state == State::Down) {
                CHECKF("");
                return;
            }
            // Counters are zeroed before the owner call so the callback sees a stream with nothing
            // pending or lent.
            d_state = State::Down;
            d_pending = 0;
            d_wait_size = 0;
            d_wait_minimum = 0;
            d_owner.call(&Owner::handleStreamDown, this, status, reason);
            return;
    }
    // Reached only for a State value outside the three cases.
    CHECKF("");
}

void StreamConnection::deliver(GUniqueBuf buffer) {
    if (d_state != State::Up) {
        CHECKF("");
        return;
    }
    // Without an outstanding loan there is nothing to answer, not even with an empty buffer.
    const std::int32_t size = buffer.size();
    // The delivered size must lie within the effective minimum and the loan size. With minimum 4
    // and loan size 8, 5 passes and 3 does not.
    if (d_wait_size == 0 || size < d_wait_minimum || size > d_wait_size) {
        CHECKF(NS_CORE::format("%d (%d-%d)", size, d_wait_minimum, d_wait_size));
        return;
    }
    // The loan is cleared before the owner hears of it, so the callback may start a new waitFor.
    d_wait_size = 0;
    d_wait_minimum = 0;
    d_owner.call(&Owner::handleStreamReceived, this, std::move(buffer));
}

void StreamConnection::reportSent(std::int32_t count) {
    if (d_state != State::Up) {
        CHECKF("");
        return;
    }
    if (count < 0 || count > d_pending) {
        CHECKF(NS_CORE::format("%d,%d", count, d_pending));
        return;
    }
    const std::int32_t before = d_pending;
    d_pending -= count;
    d_bytes_sent += static_cast<std::uint64_t>(count);
    // The owner hears only when pending crosses from above the threshold to at or below it. A
    // count of 0 never triggers it, since before then equals the new total.
    if (d_pending <= d_send_threshold && before > d_send_threshold)
        d_owner.call(&Owner::handleStreamSent, this);
}

}  // namespace NS_COM2
