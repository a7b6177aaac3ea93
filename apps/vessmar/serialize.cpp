#include "serialize.h"

#include <cstdint>
#include <string>
#include <utility>

#include <absl/strings/numbers.h>

#include "core_assert.h"
#include "core_string.h"
#include "json_compressor.h"
#include "json_jnode.h"
#include "json_jnodeio.h"

using namespace NS_GANTREL;

namespace {

// Integers go to the peer as the record's 32-bit field read as unsigned.
template <class E>
unsigned asUnsigned(E value) {
    return static_cast<unsigned>(static_cast<std::uint32_t>(value));
}

template <class T>
const T* as(const Message& message) {
    return dynamic_cast<const T*>(&message);
}

bool writeMembers(const Message& message, NS_JSON::JObjectW& w) {
    switch (message.messageType()) {
        case MessageType::UserMessage:
            if (auto* m = as<UserMessage>(message)) {
                w.set<std::string>("name", m->name);
                return true;
            }
            break;
        case MessageType::ReaderStatus:
            if (auto* m = as<ReaderStatus>(message)) {
                w.set<unsigned>("door_status", asUnsigned(m->door_status))
                    .set<unsigned>("reader_mode", asUnsigned(m->reader_mode))
                    .set<std::string>("reader_id", m->reader_id);
                return true;
            }
            break;
        case MessageType::DhsMessage:
            if (auto* m = as<DhsMessage>(message)) {
                w.set<std::string>("time", m->time)
                    .set<std::string>("object_id", m->object_id)
                    .set<std::string>("object_name", m->object_name)
                    .set<std::string>("object_type", m->object_type)
                    .set<std::string>("cardholder_id", m->cardholder_id)
                    .set<std::string>("first_name", m->first_name)
                    .set<std::string>("last_name", m->last_name)
                    .set<std::string>("message_description", m->message_description);
                return true;
            }
            break;
        case MessageType::ConnectionStatus:
            if (auto* m = as<ConnectionStatus>(message)) {
                w.set<std::string>("time", m->time).set<unsigned>("state", asUnsigned(m->state));
                return true;
            }
            break;
        case MessageType::ReaderCollection:
            if (auto* m = as<ReaderCollection>(message)) {
                w.set<unsigned>("reader_count", m->reader_count);
                NS_JSON::JNode& list = w.setArray("readers", m->readers.size());
                for (const Reader& reader : m->readers) {
                    NS_JSON::JNode item;
                    NS_JSON::JObjectW(item)
                        .set<std::string>("reader_id", reader.reader_id)
                        .set<std::string>("description", reader.description);
                    list.append(std::move(item));
                }
                return true;
            }
            break;
        case MessageType::Photo:
            if (auto* m = as<Photo>(message)) {
                w.set<std::string>("cardholder_id", m->cardholder_id);
                return true;
            }
            break;
        case MessageType::ControlPointCollection:
            if (auto* m = as<ControlPointCollection>(message)) {
                NS_JSON::JNode& list = w.setArray("controlpoints", m->controlpoints.size());
                for (const ControlPoint& point : m->controlpoints) {
                    NS_JSON::JNode item;
                    NS_JSON::JObjectW(item)
                        .set<std::string>("controlpoint_id", point.controlpoint_id)
                        .set<std::string>("description", point.description);
                    list.append(std::move(item));
                }
                return true;
            }
            break;
        case MessageType::MonitorPointCollection:
            if (auto* m = as<MonitorPointCollection>(message)) {
                NS_JSON::JNode& list = w.setArray("monitorpoints", m->monitorpoints.size());
                for (const MonitorPoint& point : m->monitorpoints) {
                    NS_JSON::JNode item;
                    NS_JSON::JObjectW(item)
                        .set<std::string>("id", point.id)
                        .set<std::string>("description", point.description);
                    list.append(std::move(item));
                }
                return true;
            }
            break;
        case MessageType::ControlPointStatus:
            if (auto* m = as<ControlPointStatus>(message)) {
                w.set<std::string>("id", m->id).set<std::string>("state", m->state);
                return true;
            }
            break;
        case MessageType::MonitorPointStatus:
            if (auto* m = as<MonitorPointStatus>(message)) {
                w.set<std::string>("id", m->id).set<std::string>("state", m->state);
                return true;
            }
            break;
    }
    return false;
}

// Why a compressed peer text was refused: the compressor's code, nothing of the content.
std::string cannotBeDecompressed(int code) {
    return "cannot be decompressed (zlib " + std::to_string(code) + ")";
}

// The compressor stops at the size a blob's header declares, so that a stream holding more gives
// a text cut short, which reads as "not JSON". Whether the stream goes on past that size: the
// blob inflated again with one byte more declared. The caller has inflated it once, so its
// declared size is within kMaxPeerTextBytes.
bool inflatesPastDeclared(GBufView blob) {
    if (!NS_CORE::Compressor::isCompressed(blob)) return false;
    std::string copy(blob.str());
    std::uint32_t declared = 0;
    for (int i = 0; i < 4; ++i)
        declared |= static_cast<std::uint32_t>(static_cast<unsigned char>(copy[4 + i])) << (8 * i);
    const std::uint32_t more = declared + 1;
    for (int i = 0; i < 4; ++i) copy[4 + i] = static_cast<char>(more >> (8 * i));
    GUniqueBuf inflated;
    int code = 0;
    return NS_CORE::Compressor::decompressQuietly(copy.data(), copy.size(), inflated, more,
                                                  &code) &&
           static_cast<std::uint32_t>(inflated.size()) > declared;
}

// Why a text that did not read (why, as readPeerObject says) was refused: a compressed one whose
// stream holds more than it declared was read cut short, whatever the reader made of that.
std::string unreadableReason(GBufView data1, std::string why) {
    if (!inflatesPastDeclared(data1)) return why;
    return "decompresses to more than its declared size";
}

// Reads a peer's settings or command: a JSON object of at most kMaxPeerValues values. False
// with the fault in words an operator can act on: "not JSON", "invalid UTF-8", "more than 64
// values" (JSON, but larger than any peer sends), "not a JSON object" (JSON of another kind).
// The reader's finer reasons (which byte, which token) would quote nothing, but point at the
// syntax of a text whose fault may be its size or its kind.
bool readPeerObject(std::string_view text, NS_JSON::JNode& node, std::string& reason) {
    std::string why;
    if (NS_JSON::JNodeIO::LoadQuietly(text, node, &why, {kMaxPeerValues, true})) return true;
    if (why == "invalid UTF-8" || why == "not a JSON object")
        reason = why;
    else if (why == "exceeded maximum number of values")
        reason = "more than " + std::to_string(kMaxPeerValues) + " values";
    else
        reason = "not JSON";
    return false;
}

// True when every text of the document, member names included, is strict UTF-8 (see
// NS_CORE::String::isStrictUtf8). The reader takes overlong forms and surrogates in the raw
// text, and writes a lone surrogate escape ("\ud800") as the three bytes of one; the host
// refuses a login with either.
bool strictTexts(const NS_JSON::JNode& node) {
    auto strict = [](const std::string& text) {
        return NS_CORE::String::isStrictUtf8(text.data(), static_cast<std::int64_t>(text.size()));
    };
    if (const NS_JSON::Val* value = node.value())
        return !value->isString() || strict(value->text());
    if (const NS_JSON::JObject* object = node.object()) {
        for (const auto& [key, member] : *object)
            if (!strict(key) || !strictTexts(member)) return false;
    } else if (const NS_JSON::JArray* array = node.array()) {
        for (const NS_JSON::JNode& element : *array)
            if (!strictTexts(element)) return false;
    }
    return true;
}

}  // namespace

GUniqueBuf serializeMessage(const Message& message) {
    NS_JSON::JNode node;
    NS_JSON::JObjectW w(node);
    const auto type = static_cast<std::int32_t>(message.messageType());
    w.set<int>("message_type", type);
    if (type < 0 || type > 9) {
        CHECKF("");
        return GUniqueBuf();
    }
    if (!writeMembers(message, w)) {
        // A record whose run-time type does not match the type it claims.
        CHECKF("record type mismatch");
        return GUniqueBuf();
    }
    return NS_JSON::JNodeIO::Save(node);
}

bool parseConnectionSettings(GBufView data1, ConnectionSettings& out, std::string* reason) {
    auto refuse = [reason](std::string why) {
        if (reason) *reason = std::move(why);
        return false;
    };
    GUniqueBuf inflated;
    std::string_view text = data1.str();
    int code = 0;
    if (NS_CORE::Compressor::isCompressed(data1)) {
        if (!NS_CORE::Compressor::decompressQuietly(data1.data(),
                                                    static_cast<std::size_t>(data1.size()),
                                                    inflated, kMaxPeerTextBytes, &code))
            return refuse(cannotBeDecompressed(code));
        text = inflated.view().str();
    }
    // The quiet reader writes nothing and its reasons quote nothing: the text holds the host
    // password. A peer's settings object has a handful of members.
    NS_JSON::JNode node;
    std::string why;
    if (!readPeerObject(text, node, why)) {
        why = unreadableReason(data1, std::move(why));
        NS_JSON::JErrors::add("settings - " + why);
        return refuse(std::move(why));
    }
    // The raw text for what the document holds but the reader keeps no node of (a member given
    // twice), the texts read for what escapes made.
    if (!NS_CORE::String::isStrictUtf8(text.data(), static_cast<std::int64_t>(text.size())) ||
        !strictTexts(node)) {
        NS_JSON::JErrors::add("settings - invalid UTF-8");
        return refuse("invalid UTF-8");
    }
    // Each member on its own, so that the reason names every one that is missing or unusable
    // (never a value).
    std::string missing, notText, notNumber, outOfRange;
    auto add = [](std::string& list, std::string_view key) {
        list.append(list.empty() ? "" : ", ").append(key);
    };
    auto read = [&](std::string_view key, auto& value, std::string& failures) {
        std::int32_t error = 0;
        NS_JSON::JObjectR(node, error).get(key, value);
        if (error == 0) return true;
        add(node[key].isNull() ? missing : failures, key);
        return false;
    };
    // A port is a whole number, or a text that holds one; the reader would also take a bool
    // or a fraction, which no login can use. The host's port is one the host listens on; the
    // local port may be 0 (the system chooses).
    auto readPort = [&](std::string_view key, std::int32_t& port, std::int32_t lowest) {
        if (!read(key, port, notNumber)) return;
        const NS_JSON::Val* v = node[key].value();
        std::int64_t whole = 0;
        const bool integral =
            v != nullptr && (v->isInteger() || (v->isNumber() && v->dbl() == double(port)) ||
                             (v->isString() && absl::SimpleAtoi(v->text(), &whole)));
        if (!integral)
            add(notNumber, key);
        else if (port < lowest || port > 65535)
            add(outOfRange, std::string(key) + (lowest == 0 ? " (0 to 65535)" : " (1 to 65535)"));
    };
    read("ip", out.ip, notText);
    read("user", out.user, notText);
    read("password", out.password, notText);
    readPort("local_port", out.local_port, 0);
    readPort("remote_port", out.remote_port, 1);
    std::string problems;
    for (const auto& [head, list] :
         {std::pair<const char*, const std::string*>{"missing ", &missing},
          {"not a text: ", &notText},
          {"not a 32-bit number: ", &notNumber},
          {"port out of range: ", &outOfRange}})
        if (!list->empty())
            problems.append(problems.empty() ? "" : "; ").append(head).append(*list);
    if (!problems.empty()) {
        if (reason) *reason = problems;
        return false;
    }
    return true;
}

bool parseCommand(GBufView data1, std::string_view idKey, PeerCommand& out, std::string* reason) {
    auto refuse = [reason](std::string why) {
        if (reason) *reason = std::move(why);
        return false;
    };
    GUniqueBuf inflated;
    std::string_view text = data1.str();
    int code = 0;
    if (NS_CORE::Compressor::isCompressed(data1)) {
        if (!NS_CORE::Compressor::decompressQuietly(data1.data(),
                                                    static_cast<std::size_t>(data1.size()),
                                                    inflated, kMaxPeerTextBytes, &code))
            return refuse(cannotBeDecompressed(code));
        text = inflated.view().str();
    }
    NS_JSON::JNode node;
    std::string why;
    if (!readPeerObject(text, node, why)) return refuse(unreadableReason(data1, std::move(why)));
    // A missing member, an object or an array leaves its text empty; the reader's error
    // record is not consulted.
    std::int32_t ignored = 0;
    NS_JSON::JObjectR r(node, ignored);
    r.get("command", out.command).get(idKey, out.id);
    return true;
}

std::size_t approximateMessageBytes(const Message& message) {
    std::size_t bytes = 128;  // the record, its control block and the queue's slot
    switch (message.messageType()) {
        case MessageType::UserMessage:
            if (auto* m = as<UserMessage>(message)) bytes += m->name.size();
            break;
        case MessageType::ReaderStatus:
            if (auto* m = as<ReaderStatus>(message)) bytes += m->reader_id.size();
            break;
        case MessageType::DhsMessage:
            if (auto* m = as<DhsMessage>(message))
                bytes += 8 * 32 + m->time.size() + m->object_id.size() + m->object_name.size() +
                         m->object_type.size() + m->cardholder_id.size() + m->first_name.size() +
                         m->last_name.size() + m->message_description.size() +
                         m->reserved_bytes.size();
            break;
        case MessageType::ConnectionStatus:
            if (auto* m = as<ConnectionStatus>(message)) bytes += m->time.size();
            break;
        case MessageType::ReaderCollection:
            if (auto* m = as<ReaderCollection>(message))
                for (const Reader& r : m->readers)
                    bytes += 64 + r.reader_id.size() + r.description.size();
            break;
        case MessageType::Photo:
            if (auto* m = as<Photo>(message))
                bytes += m->cardholder_id.size() + m->photo_file.size();
            break;
        case MessageType::ControlPointCollection:
            if (auto* m = as<ControlPointCollection>(message))
                for (const ControlPoint& p : m->controlpoints)
                    bytes += 64 + p.controlpoint_id.size() + p.description.size();
            break;
        case MessageType::MonitorPointCollection:
            if (auto* m = as<MonitorPointCollection>(message))
                for (const MonitorPoint& p : m->monitorpoints)
                    bytes += 64 + p.id.size() + p.description.size();
            break;
        case MessageType::ControlPointStatus:
            if (auto* m = as<ControlPointStatus>(message)) bytes += m->id.size() + m->state.size();
            break;
        case MessageType::MonitorPointStatus:
            if (auto* m = as<MonitorPointStatus>(message)) bytes += m->id.size() + m->state.size();
            break;
    }
    return bytes;
}
