/*
 * Holds the queue of buffers still to be written and the one lent receive buffer for a stream
 * whose bytes are moved by a socket layer in a subclass. The base's send and waitFor reach
 * handleSend and handleWaitFor, which store the data and call wantWrite or wantRead. The socket
 * layer reads frontSegments or writePosition and reports counts through handleWritten and
 * handleRead, which trim the queue or fill the loan and pass the result to reportSent and deliver.
 * setDown empties both sides before the base state change.
 */
#include "com2_managedstreamconnection.h"

#include <utility>

#include "com2_status.h"
#include "core_assert.h"
#include "core_log.h"

namespace NS_COM2 {

ManagedStreamConnection::ManagedStreamConnection(Owner* owner)
    : StreamConnection(owner, State::Up) {}

ManagedStreamConnection::~ManagedStreamConnection() = default;

void ManagedStreamConnection::handleSend(GConstBuf buffer) {
    NS_LOG_CTX(s_log_com2_strm, "COM2::ManagedStreamConnection::handleSend", "(%u bytes)",
               static_cast<std::uint32_t>(buffer.size()));
    // Write interest is asked for only on the step from empty to non-empty; later buffers rely on
    // the interest already requested. pending() already includes this buffer, because the base
    // adds it before calling here.
    const bool wasEmpty = d_queue.empty();
    d_queue.push_back(std::move(buffer));
    if (wasEmpty && isUp()) wantWrite();
    NS_LOG_RAW(s_log_com2_strm, " - %d bytes in send queue (%d buffers)", pending(),
               static_cast<std::int32_t>(d_queue.size()));
}

void ManagedStreamConnection::handleWaitFor(GUniqueBuf buffer, std::int32_t minimum) {
    d_rx = std::move(buffer);
    d_received = 0;
    d_minimum = minimum;
    if (isUp()) wantRead();
}

void ManagedStreamConnection::handleWritten(std::int32_t n) {
    // A count the queue cannot hold is left for reportSent to refuse, queue untouched.
    if (n > 0 && n <= pending()) {
        if (n == pending()) {
            d_queue.clear();
        } else {
            std::int32_t left = n;
            while (left > 0 && !d_queue.empty()) {
                GConstBuf& front = d_queue.front();
                // Whole segments are popped and the rest of n lands in the first segment it does
                // not cover. For example, queue "abc","defg" with n=4 pops "abc" and narrows
                // "defg" past its first byte.
                if (left >= front.size()) {
                    left -= front.size();
                    d_queue.pop_front();
                } else {
                    // Narrowed in place: the rest of the segment is written from its own memory.
                    front.segmented(static_cast<std::uint32_t>(left), -1);
                    left = 0;
                }
            }
        }
    }
    // Reached for every count, including 0 and refused ones. reportSent checks the range against
    // the base pending total and may call the owner, so it stays last.
    reportSent(n);
}

void ManagedStreamConnection::handleRead(std::int32_t n) {
    const std::int32_t size = d_rx.size();
    // The sum is taken in 64 bits so a huge n cannot wrap past the check. Without a loan the size
    // is 0 and any positive n is refused. A refused read moves no counter; 2 received in a 4-byte
    // loan with n=3 reports "2+3>4".
    if (n < 0 || static_cast<std::int64_t>(d_received) + n > size) {
        CHECKF(NS_CORE::format("%d+%d>%d", d_received, n, size));
        return;
    }
    d_received += n;
    addBytesReceived(static_cast<std::uint64_t>(n));
    if (d_received < d_minimum || d_received == 0) return;
    // Trims the unused tail. Five bytes received in an 8-byte loan gives adjust(0,-3) and a 5-byte
    // buffer, which deliver requires to lie within minimum..loan size.
    d_rx.adjust(0, d_received - size);
    GUniqueBuf full = std::move(d_rx);
    d_rx = GUniqueBuf();
    // The loan is cleared before deliver calls the owner, so a waitFor issued inside the received
    // callback sets up a new loan that nothing here overwrites afterwards.
    d_received = 0;
    d_minimum = 0;
    deliver(std::move(full));
}

void ManagedStreamConnection::setDown(std::int32_t status, const std::string& reason) {
    if (NS_CORE::isLogEnabled(NS_CORE::LOG_NORM)) {
        NS_CORE::ThreadLogger::current().logWithObject(
            NS_CORE::LOG_NORM, NS_CORE::classContext("NS_COM2::ManagedStreamConnection::setDown"),
            toString(), "setDown",
            NS_CORE::format("status=%s, reason='%s'", statusText(status), reason));
    }
    // Emptied before changeState so the owner's down callback sees no queue or loan. A repeated
    // setDown still clears, but changeState refuses the second Down.
    d_queue.clear();
    d_rx = GUniqueBuf();
    d_received = 0;
    d_minimum = 0;
    changeState(State::Down, status, reason);
}

void ManagedStreamConnection::setUp() {
    if (!d_queue.empty()) wantWrite();
    if (d_rx.size() > 0) wantRead();
    changeState(State::Up, STATUS_OK, std::string());
}

std::int32_t ManagedStreamConnection::frontSize() const {
    return d_queue.empty() ? 0 : d_queue.front().size();
}

std::int32_t ManagedStreamConnection::frontSegments(Segment* out, std::int32_t max) const {
    std::int32_t n = 0;
    for (auto it = d_queue.begin(); it != d_queue.end() && n < max; ++it, ++n)
        out[n] = Segment{it->data(), it->size()};
    return n;
}

std::int32_t ManagedStreamConnection::freeRoom() const { return d_rx.size() - d_received; }

std::uint8_t* ManagedStreamConnection::writePosition() {
    return d_rx.size() > 0 ? d_rx.data() + d_received : nullptr;
}

bool ManagedStreamConnection::checkConsistency() {
    bool ok = true;
    if (isDown()) {
        if (!d_queue.empty()) {
            CHECKF("");
            ok = false;
        }
        if (pending() != 0) {
            CHECKF("");
            ok = false;
        }
        if (d_rx.size() != 0) {
            CHECKF("");
            ok = false;
        }
        if (d_received != 0 || d_minimum != 0) {
            CHECKF("");
            ok = false;
        }
        return ok;
    }
    std::int64_t total = 0;
    for (const GConstBuf& segment : d_queue) total += segment.size();
    if (total != pending()) {
        CHECKF("");
        ok = false;
    }
    // While a loan is outstanding it must exist, and the received count stays below both its size
    // and the minimum, since reaching the minimum delivers at once.
    if (waitSize() != 0) {
        if (d_rx.size() == 0) {
            CHECKF("");
            ok = false;
        }
        if (d_received >= d_rx.size() || d_received >= d_minimum) {
            CHECKF(NS_CORE::format("sz=%d,o=%d,min=%d", d_rx.size(), d_received, d_minimum));
            ok = false;
        }
    } else {
        if (d_rx.size() != 0) {
            CHECKF("");
            ok = false;
        }
        if (d_received != 0 || d_minimum != 0) {
            CHECKF("");
            ok = false;
        }
    }
    return ok;
}

}  // namespace NS_COM2
