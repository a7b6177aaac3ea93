/*
 * Decides a peer's connection mode from the first four bytes on a socket, driven by the kernel
 * loop. start makes the socket non-blocking, registers it for read events and arms the time limit.
 * Each readable event or retry tick runs inspect, which first sends any pending initial bytes and
 * then peeks four bytes. A short peek drops the read registration and rearms the retry timer,
 * while a full peek either consumes a known magic or leaves the bytes in place. finish reports
 * exactly once through the owner, after stopWaiting has cleared d_waiting, the read registration
 * and both timers.
 */
#include "com_waitfortcpmagic.h"

#include <sys/socket.h>

#include <utility>

#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "core_varargs.h"

namespace NS_COM {

namespace {
constexpr const char* kContext = "NS_COM::WaitForTcpMagic::handleDescriptor";
}  // namespace

const char* WaitForTcpMagic::resultName(Result result) {
    switch (result) {
        case Result::Magic:
            return "Magic";
        case Result::NotMagic:
            return "NotMagic";
        case Result::LinkDown:
            return "LinkDown";
        case Result::Timeout:
            return "Timeout";
    }
    // Reached only for a value outside the four enumerators, e.g. static_cast<Result>(9), whose
    // number goes into the report as text.
    CHECKF(std::to_string(static_cast<std::int32_t>(result)));
    return "?";
}

WaitForTcpMagic::WaitForTcpMagic(Owner* owner, NS_CORE::SmartSocket socket,
                                 std::set<std::uint32_t> magics, GConstBuf initial)
    : d_owner(owner),
      d_socket(std::move(socket)),
      d_initial(std::move(initial)),
      d_magics(std::move(magics)) {
    // The timeout reports through finish, which ignores it once the wait has ended; the retry tick
    // just looks at the socket again.
    d_timeout.d_callback = [this] { finish(Result::Timeout, 0); };
    d_retry.d_callback = [this] { inspect(); };
}

WaitForTcpMagic::~WaitForTcpMagic() {
    if (d_tracked.inRead) removeRead(d_tracked);
}

bool WaitForTcpMagic::start(std::int32_t timeoutMs) {
    if (!GCHECK(!d_socket.empty()) || d_socket.empty()) return false;
    if (d_waiting) {
        CHECKF("already waiting");
        return false;
    }
    // The peek and the initial send must never block the loop.
    if (!d_socket.setNonBlocking()) {
        CHECKF(NS_CORE::socketErrorText());
        return false;
    }
    d_waiting = true;
    d_tracked = NS_KERN::TrackedFd{};
    d_tracked.fd = d_socket.get();
    addRead(d_tracked);
    d_timeout.start(timeoutMs);
    return true;
}

NS_CORE::SmartSocket WaitForTcpMagic::takeSocket() {
    // Stopping first means no event or timer can reach inspect with the moved-from socket.
    stopWaiting();
    return std::move(d_socket);
}

void WaitForTcpMagic::stopWaiting() {
    d_waiting = false;
    if (d_tracked.inRead) removeRead(d_tracked);
    d_timeout.stop();
    d_retry.stop();
}

void WaitForTcpMagic::handleDescriptor(NS_PLATFORM::SOCKET fd, std::int32_t) {
    if (!d_waiting || fd != d_socket.get()) return;
    inspect();
}

bool WaitForTcpMagic::sendInitial() {
    const int size = d_initial.size();
    // One non-blocking send; a partial send counts as failure, so inspect ends the wait as
    // LinkDown.
    const int sent = d_socket.send(d_initial.chars(), size);
    if (sent < 0) {
        const int error = NS_CORE::lastSocketError();
        CHECKF(NS_CORE::format("failed sending with error %d : '%s'", error,
                               NS_CORE::errnoText(error)));
        return false;
    }
    if (sent != size) {
        CHECKF(NS_CORE::format("only sent %d/%d bytes", sent, size));
        return false;
    }
    d_initial.clear();
    return true;
}

void WaitForTcpMagic::inspect() {
    if (!d_initial.empty() && !sendInitial()) {
        NS_LOG_CTX(NS_CORE::LOG_NORM, kContext, "failed sending initial data in READ");
        finish(Result::LinkDown, 0);
        return;
    }
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    // MSG_PEEK leaves the bytes queued, so a NotMagic verdict hands them untouched to the next
    // reader.
    const int n = d_socket.recv(reinterpret_cast<char*>(bytes), 4, MSG_PEEK);
    // Zero means the peer closed with nothing queued; a peer that sent one to three bytes and
    // closed still peeks those bytes, so it takes the short path below.
    if (n == 0) {
        NS_LOG_CTX(NS_CORE::LOG_NORM, kContext, "received zero bytes");
        finish(Result::LinkDown, 0);
        return;
    }
    if (n < 0) {
        if (NS_PLATFORM::WSAGetLastError() == NS_PLATFORM::WSAEWOULDBLOCK) return;
        NS_LOG_CTX(NS_CORE::LOG_NORM, kContext, "recv failed (%s)", NS_CORE::socketErrorText());
        finish(Result::LinkDown, 0);
        return;
    }
    if (n < 4) {
        // The socket stays readable while these bytes wait: look again later instead of
        // spinning the loop on it.
        if (d_tracked.inRead) removeRead(d_tracked);
        // Later looks come only from the retry timer, because inspect never registers the socket
        // again; e.g. two bytes now and two more within the limit are seen on a later tick.
        d_retry.start(kRetryMs);
        return;
    }
    // Little-endian: bytes 01 02 03 04 give 0x04030201.
    const std::uint32_t value =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    if (d_magics.count(value) == 0) {
        finish(Result::NotMagic, value);  // the bytes stay for the stream that follows
        return;
    }
    // Now the four bytes are really read, so the stream that follows starts right after the magic;
    // a short read is reported but still ends as Magic.
    const int got = d_socket.recv(reinterpret_cast<char*>(bytes), 4, 0);
    if (got != 4) CHECKF(NS_CORE::format("%d != %d", got, 4));
    finish(Result::Magic, value);
}

void WaitForTcpMagic::finish(Result result, std::uint32_t magic) {
    // Keeps a second verdict out, e.g. a timeout firing after a result already went out.
    if (!d_waiting) return;
    stopWaiting();
    // The last step: the owner may hand this object to deferred deletion.
    d_owner.call(&Owner::handleMagic, this, result, magic);
}

}  // namespace NS_COM
