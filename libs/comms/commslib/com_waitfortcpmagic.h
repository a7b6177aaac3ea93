// Learns a peer's connection mode from the first four bytes it sends: a little-endian uint32
// from a known set is a start magic and is consumed; anything else is left in the socket for
// the stream that follows. The wait ends once, through the owner: Magic (with the value),
// NotMagic (the first four bytes, peeked), LinkDown (the peer closed or failed) or Timeout.
//
// Fewer than four bytes are not a verdict: the waiter looks again every kRetryMs until four
// have arrived, the peer closed, or the time is up, so a peer that sends one to three bytes and
// then nothing ends in Timeout. Kernel thread only.
#pragma once

#include <cstdint>
#include <set>

#include "core_constbuf.h"
#include "core_owner.h"
#include "core_smartsocket.h"
#include "kern_descriptorinterface.h"
#include "kern_singleshottimer.h"

namespace NS_COM {

class WaitForTcpMagic : public NS_KERN::DescriptorInterface {
public:
    enum class Result : std::int32_t { Magic = 0, NotMagic = 1, LinkDown = 2, Timeout = 3 };
    // "Magic", "NotMagic", "LinkDown", "Timeout"; any other value is reported and gives "?".
    static const char* resultName(Result result);

    class Owner {
    public:
        virtual ~Owner() = default;
        // magic: the value read (Magic) or peeked (NotMagic), else 0. The owner may take the
        // socket back (takeSocket) and hand the waiter to deferred deletion from inside.
        virtual void handleMagic(WaitForTcpMagic* waiter, Result result, std::uint32_t magic) = 0;
    };

    static constexpr std::int32_t kRetryMs = 10;

    // initial: bytes sent to the peer before the magic is read (may be empty).
    WaitForTcpMagic(Owner* owner, NS_CORE::SmartSocket socket, std::set<std::uint32_t> magics,
                    GConstBuf initial = GConstBuf());
    ~WaitForTcpMagic() override;
    WaitForTcpMagic(const WaitForTcpMagic&) = delete;
    WaitForTcpMagic& operator=(const WaitForTcpMagic&) = delete;

    // Watches the socket and starts the time limit; false (after a report) without a socket.
    bool start(std::int32_t timeoutMs);
    bool isWaiting() const { return d_waiting; }
    // Hands the socket over: the stream that follows reads from it. A wait still running ends
    // without telling the owner.
    NS_CORE::SmartSocket takeSocket();
    const NS_CORE::SmartSocket& socket() const { return d_socket; }

    void handleDescriptor(NS_PLATFORM::SOCKET fd, std::int32_t type) override;
    std::string descriptorName() const override { return "COM::WaitForTcpMagic"; }

private:
    // One look at the socket; called on readable events and by the retry timer.
    void inspect();
    bool sendInitial();
    void finish(Result result, std::uint32_t magic);
    void stopWaiting();

    NS_CORE::Owner<Owner> d_owner;
    NS_CORE::SmartSocket d_socket;
    GConstBuf d_initial;
    std::set<std::uint32_t> d_magics;
    NS_KERN::TrackedFd d_tracked;
    NS_KERN::SingleShotTimer d_timeout{NS_KERN_TIMER_NAME};
    NS_KERN::SingleShotTimer d_retry{NS_KERN_TIMER_NAME};
    bool d_waiting = false;
};

}  // namespace NS_COM
