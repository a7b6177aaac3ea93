// The socket-independent half of a socket-backed stream: the queue of buffers still to be
// written and the buffer lent for reading. The socket layer moves the bytes and reports how
// many moved (handleWritten, handleRead); this class turns the counts into the base class's
// sent and received notifications and takes the stream down cleanly. Starts Up.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "com2_streamconnection.h"

namespace NS_COM2 {

class ManagedStreamConnection : public StreamConnection {
public:
    explicit ManagedStreamConnection(Owner* owner);
    ~ManagedStreamConnection() override;

    bool checkConsistency() override;

    // Ends the stream: the queue and the lent buffer are dropped, the state becomes Down and
    // the owner hears the down callback (its last step).
    void setDown(std::int32_t status, const std::string& reason);
    // Completes a connecting stream. The streams of this system start Up and never use it.
    void setUp();

    // The size of the front segment (0 when the queue is empty).
    std::int32_t frontSize() const;
    // Up to max segments from the front of the queue, in order, for one gathered write; the
    // number filled (0 when the queue is empty).
    struct Segment {
        const std::uint8_t* data;
        std::int32_t size;
    };
    std::int32_t frontSegments(Segment* out, std::int32_t max) const;
    // Room left in the lent buffer behind the bytes already received, and where it starts
    // (null without a lent buffer).
    std::int32_t freeRoom() const;
    std::uint8_t* writePosition();
    std::size_t queuedBuffers() const { return d_queue.size(); }
    std::int32_t received() const { return d_received; }

protected:
    void handleSend(GConstBuf buffer) override;
    void handleWaitFor(GUniqueBuf buffer, std::int32_t minimum) override;

    // The socket wrote n bytes from the front of the queue. May call the owner (last step).
    void handleWritten(std::int32_t n);
    // The socket placed n more bytes into the lent buffer behind the received ones. May call
    // the owner (last step).
    void handleRead(std::int32_t n);

    // Make sure the socket is watched for writability / readability.
    virtual void wantWrite() = 0;
    virtual void wantRead() = 0;

private:
    std::deque<GConstBuf> d_queue;
    GUniqueBuf d_rx;
    std::int32_t d_received = 0;
    std::int32_t d_minimum = 0;
};

}  // namespace NS_COM2
