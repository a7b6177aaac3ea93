// The abstract byte-stream connection. A stream has one owner that it tells when it comes up,
// goes down, has sent what it was given and has received what was asked for. The owner sends
// by handing over buffers and receives by lending the stream a buffer with a minimum fill:
// the stream answers each loan exactly once with that buffer holding between the minimum and
// the buffer's size. Kernel thread only.
//
// Misuse (sending on a stream that is down, a second loan, a delivery outside the loan) is a
// failed check and has no effect. Loss of the link is the owner's down callback with a status
// code (com2_status.h) and a reason text. Owner callbacks go through the owner guard: an owner
// must not delete the stream inside a callback but hand it to NS_KERN::DeleteLater.
//
// Example of the buffer loan (com2_streamconnection_test.cpp, StreamExampleTest.HeaderExample):
//     // Reads frames of a 4-byte length and a body: lends the stream a 4-byte buffer, then one
//     // of the announced size; each loan comes back full through handleStreamReceived.
//     class FrameReader : public NS_COM2::StreamConnection::Owner {
//     public:
//         void start(NS_COM2::StreamConnection* stream) {
//             stream->waitFor(4, 0);  // 0: all of it
//         }
//         void handleStreamReceived(NS_COM2::StreamConnection* stream,
//                                   GUniqueBuf buffer) override {
//             if (d_in_body) {
//                 frames.emplace_back(buffer.chars(), static_cast<std::size_t>(buffer.size()));
//                 d_in_body = false;
//                 stream->waitFor(4, 0);
//                 return;
//             }
//             std::uint32_t length = 0;
//             std::memcpy(&length, buffer.data(), 4);
//             d_in_body = length > 0;
//             stream->waitFor(d_in_body ? static_cast<std::int32_t>(length) : 4, 0);
//         }
//         void handleStreamUp(NS_COM2::StreamConnection*) override {}
//         void handleStreamDown(NS_COM2::StreamConnection*, std::int32_t,
//                               const std::string&) override {}
//         void handleStreamSent(NS_COM2::StreamConnection*) override {}
//         std::vector<std::string> frames;
//     private:
//         bool d_in_body = false;
//     };
// The loan ends before the callback, so the owner lends the next buffer from inside it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core_constbuf.h"
#include "core_owner.h"
#include "core_uniquebuf.h"
#include "core_v2masterlogger.h"
#include "kern_detachable.h"

namespace NS_COM2 {

// The log types of this library: "COM2_STRM" (stream lines) and "COM2_MSNGR" (registered
// only). Registered once per process by a static initialiser.
extern NS_CORE::LogType s_log_com2_strm;
extern NS_CORE::LogType s_log_com2_msngr;

class StreamConnection : public NS_KERN::Detachable {
public:
    enum class State : std::int32_t { Connecting = 0, Up = 1, Down = 2 };

    class Owner {
    public:
        virtual ~Owner() = default;
        // A connecting stream came up.
        virtual void handleStreamUp(StreamConnection* stream) = 0;
        // The stream went down for good; status as in com2_status.h.
        virtual void handleStreamDown(StreamConnection* stream, std::int32_t status,
                                      const std::string& reason) = 0;
        // The pending count fell from above the send threshold to at or below it.
        virtual void handleStreamSent(StreamConnection* stream) = 0;
        // The buffer lent with waitFor, now holding the received bytes; the owner keeps it.
        virtual void handleStreamReceived(StreamConnection* stream, GUniqueBuf buffer) = 0;
    };

    StreamConnection(Owner* owner, State initial);
    ~StreamConnection() override;

    // Replaces the owner (the encrypted stream becomes its inner stream's owner this way);
    // null is refused with a report.
    void setOwner(Owner* owner);
    // Lets go of the owner: from now on the stream calls nobody. For holders that hand the
    // stream to deferred deletion.
    void clearOwner();
    Owner* owner() const { return d_owner.get(); }

    // The sent callback fires when the pending count drops from above this value to at or
    // below it; 0 means "everything has left", a negative value never fires.
    void setSendThreshold(std::int32_t threshold) { d_send_threshold = threshold; }
    std::int32_t sendThreshold() const { return d_send_threshold; }

    // Queues the bytes for sending. False (after a report) for an empty buffer or a stream
    // that is down; the buffer is then dropped.
    bool send(GConstBuf buffer);
    // Lends the buffer for receiving; the owner gets it back full through its received
    // callback. A minimum of 0 or above the buffer's size means the whole buffer. False (after
    // a report) for an empty buffer, a loan still outstanding or a stream that is down.
    bool waitFor(GUniqueBuf buffer, std::int32_t minimum);
    // The same with a new buffer of size bytes; size 0 is refused.
    bool waitFor(std::int32_t size, std::int32_t minimum);

    // "stream/type" and the stream's own property names / values.
    void properties(std::set<std::string>& names);
    std::string property(const std::string& name);

    State state() const { return d_state; }
    bool isConnecting() const { return d_state == State::Connecting; }
    bool isUp() const { return d_state == State::Up; }
    bool isDown() const { return d_state == State::Down; }
    // Bytes accepted by send and not yet reported as sent.
    std::int32_t pending() const { return d_pending; }
    // The size and minimum of the outstanding loan; 0 when none.
    std::int32_t waitSize() const { return d_wait_size; }
    std::int32_t waitMinimum() const { return d_wait_minimum; }
    // Totals over the stream's life, never reset.
    std::uint64_t bytesSent() const { return d_bytes_sent; }
    std::uint64_t bytesReceived() const { return d_bytes_received; }
    const std::string& name() const { return d_name; }

    virtual const char* typeName() const = 0;
    // Self-check of the fields against the state: each violation is a report and false.
    virtual bool checkConsistency() = 0;
    virtual std::string toString() const = 0;
    // Logs toString() on the type when it is on.
    virtual void print(NS_CORE::LogType type);

protected:
    virtual void handleSend(GConstBuf buffer) = 0;
    virtual void handleWaitFor(GUniqueBuf buffer, std::int32_t minimum) = 0;
    virtual std::string propertyValue(const std::string& name) = 0;
    virtual void propertyNames(std::set<std::string>& names) = 0;
    // Hooks of pausing; nothing in this system pauses a stream.
    virtual void handlePause() = 0;
    virtual void handleUnpause() = 0;

    // For subclasses. Each may call the owner as its last step, and the owner may have handed
    // the stream to deferred deletion by then: callers do nothing with the stream afterwards.
    void changeState(State state, std::int32_t status, const std::string& reason);
    void deliver(GUniqueBuf buffer);
    void reportSent(std::int32_t count);
    void addBytesReceived(std::uint64_t count) { d_bytes_received += count; }

private:
    NS_CORE::Owner<Owner> d_owner;
    State d_state;
    std::int32_t d_pending = 0;
    std::int32_t d_send_threshold = 0;
    std::int32_t d_wait_size = 0;
    std::int32_t d_wait_minimum = 0;
    std::uint64_t d_bytes_sent = 0;
    std::uint64_t d_bytes_received = 0;
    std::string d_name;
};

}  // namespace NS_COM2
