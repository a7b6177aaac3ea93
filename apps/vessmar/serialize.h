// The JSON that the bridge exchanges with its peer: access-control records written for the
// peer (payload type 2) and the settings and command payloads read from it (types 1, 3, 4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core_bufview.h"
#include "core_uniquebuf.h"
#include "gantrel_interface.h"

// One compact JSON object with "message_type" and the record's members. A type the peer does
// not know is reported and gives an empty buffer.
GUniqueBuf serializeMessage(const NS_GANTREL::Message& message);

// Settings and commands are a few hundred bytes: a peer payload larger than this, as sent or
// as a compressed one declares it, is refused before it is read (the bridge does so before it
// calls the functions below; a compressed one that declares more is refused here too).
constexpr std::uint32_t kMaxPeerTextBytes = 64 * 1024;
// Values (members, array elements and scalars) a settings or command document may hold: a
// document going past it is refused as soon as the reader reaches it.
constexpr std::size_t kMaxPeerValues = 64;

// Reads a settings payload (plain or compressed JSON); all five members are required, and the
// text must be valid UTF-8 throughout. A port is a whole number or a text holding one (a bool
// or a fraction is not), remote_port 1 to 65535, local_port 0 to 65535 (0: any). On false the
// output may hold some values and must be discarded, and *reason (when given) says why in
// words that name no content ("not JSON", "not a JSON object", "more than 64 values",
// "invalid UTF-8", "missing password, remote_port", "not a 32-bit
// number: local_port", "port out of range: remote_port (1 to 65535)"). Nothing is
// logged (the payload carries the host password), and neither is a compressed payload whose
// stream is broken or that declares more than kMaxPeerTextBytes: its reason is "cannot be
// decompressed (zlib <code>)".
bool parseConnectionSettings(GBufView data1, NS_GANTREL::ConnectionSettings& out,
                             std::string* reason = nullptr);

// A reader or control-point command: "command" and the id member named idKey, each read as
// text (a number or bool gives its text; missing, object or array members give ""). False only
// when the payload cannot be read (not JSON, JSON but not an object, not UTF-8, more than
// kMaxPeerValues values, or compressed with a broken stream or more than kMaxPeerTextBytes
// declared); then *reason (when given) says why in the words parseConnectionSettings uses,
// which quote nothing. Nothing is logged, the compressor included: a peer can send
// such payloads at will, and the caller writes one limited line.
struct PeerCommand {
    std::string command;
    std::string id;
};
bool parseCommand(GBufView data1, std::string_view idKey, PeerCommand& out,
                  std::string* reason = nullptr);

// Bytes serializeMessage writes for the record, counted from its texts without writing them
// (each escape at the length the writer gives it, a text cut where its UTF-8 goes wrong as the
// writer cuts it): as many as it writes, never fewer. What the bridge judges a record by
// against the bound of one message to the peer, where a text of control characters is six
// times its length and a list of short ids about half what it holds on the heap.
std::size_t serializedMessageBytes(const NS_GANTREL::Message& message);

// Bytes a queued record holds on the heap, roughly (texts, element lists, photo bytes): what
// the bridge counts against the bound of its message queue.
std::size_t approximateMessageBytes(const NS_GANTREL::Message& message);
