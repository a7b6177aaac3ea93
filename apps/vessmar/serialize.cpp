#include "serialize.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// The members of a record, handed to a sink: text(key, value), number(key, value) and
// list(key, items, each), where each(sink, item) hands one element's members to a sink of its
// own. The writer and the size count walk the same members, so that they cannot differ in
// which. False for a record whose run-time type does not match the type it claims.
template <class Sink>
bool visitMembers(const Message& message, Sink& out) {
    switch (message.messageType()) {
        case MessageType::UserMessage:
            if (auto* m = as<UserMessage>(message)) {
                out.text("name", m->name);
                return true;
            }
            break;
        case MessageType::ReaderStatus:
            if (auto* m = as<ReaderStatus>(message)) {
                out.number("door_status", asUnsigned(m->door_status));
                out.number("reader_mode", asUnsigned(m->reader_mode));
                out.text("reader_id", m->reader_id);
                return true;
            }
            break;
        case MessageType::DhsMessage:
            if (auto* m = as<DhsMessage>(message)) {
                out.text("time", m->time);
                out.text("object_id", m->object_id);
                out.text("object_name", m->object_name);
                out.text("object_type", m->object_type);
                out.text("cardholder_id", m->cardholder_id);
                out.text("first_name", m->first_name);
                out.text("last_name", m->last_name);
                out.text("message_description", m->message_description);
                return true;
            }
            break;
        case MessageType::ConnectionStatus:
            if (auto* m = as<ConnectionStatus>(message)) {
                out.text("time", m->time);
                out.number("state", asUnsigned(m->state));
                return true;
            }
            break;
        case MessageType::ReaderCollection:
            if (auto* m = as<ReaderCollection>(message)) {
                out.number("reader_count", m->reader_count);
                out.list("readers", m->readers, [](auto& item, const Reader& reader) {
                    item.text("reader_id", reader.reader_id);
                    item.text("description", reader.description);
                });
                return true;
            }
            break;
        case MessageType::Photo:
            if (auto* m = as<Photo>(message)) {
                out.text("cardholder_id", m->cardholder_id);
                return true;
            }
            break;
        case MessageType::ControlPointCollection:
            if (auto* m = as<ControlPointCollection>(message)) {
                out.list("controlpoints", m->controlpoints,
                         [](auto& item, const ControlPoint& point) {
                             item.text("controlpoint_id", point.controlpoint_id);
                             item.text("description", point.description);
                         });
                return true;
            }
            break;
        case MessageType::MonitorPointCollection:
            if (auto* m = as<MonitorPointCollection>(message)) {
                out.list("monitorpoints", m->monitorpoints,
                         [](auto& item, const MonitorPoint& point) {
                             item.text("id", point.id);
                             item.text("description", point.description);
                         });
                return true;
            }
            break;
        case MessageType::ControlPointStatus:
            if (auto* m = as<ControlPointStatus>(message)) {
                out.text("id", m->id);
                out.text("state", m->state);
                return true;
            }
            break;
        case MessageType::MonitorPointStatus:
            if (auto* m = as<MonitorPointStatus>(message)) {
                out.text("id", m->id);
                out.text("state", m->state);
                return true;
            }
            break;
    }
    return false;
}

// Writes the members into a JSON object.
class JsonSink {
public:
    explicit JsonSink(NS_JSON::JObjectW& w) : d_w(w) {}
    void text(std::string_view key, const std::string& value) { d_w.set<std::string>(key, value); }
    void number(std::string_view key, unsigned value) { d_w.set<unsigned>(key, value); }
    template <class T, class Each>
    void list(std::string_view key, const std::vector<T>& items, Each each) {
        NS_JSON::JNode& list = d_w.setArray(key, items.size());
        for (const T& element : items) {
            NS_JSON::JNode node;
            NS_JSON::JObjectW w(node);
            JsonSink item(w);
            each(item, element);
            list.append(std::move(node));
        }
    }

private:
    NS_JSON::JObjectW& d_w;
};

// What the compact writer makes of each byte of a text beyond the byte itself: a control
// character becomes \u00XX (five more) or a two-character escape (\b \t \n \f \r),
// and so do the quote, the slash and the backslash. E2 80 A8/A9 (U+2028, U+2029) become
// \u2028 and \u2029, three more for the three bytes; textBytes looks at those.
struct ExtraBytes {
    unsigned char extra[256];
    constexpr ExtraBytes() : extra() {
        for (int c = 0; c < 0x20; ++c) extra[c] = 5;
        for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '/', '\\'}) extra[c] = 1;
    }
};
constexpr ExtraBytes kExtraBytes;

// A text as the writer writes it: its quotes and its bytes, escapes at their length; cut
// where its UTF-8 goes wrong, as the writer cuts it.
std::size_t textBytes(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto n = static_cast<std::size_t>(
        NS_CORE::String::validUtf8Prefix(text.data(), static_cast<std::int64_t>(text.size())));
    std::size_t bytes = 2 + n;
    for (std::size_t i = 0; i < n; ++i) {
        bytes += kExtraBytes.extra[p[i]];
        if (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x80 &&
            (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            bytes += 3;
            i += 2;
        }
    }
    return bytes;
}

std::size_t digits(std::uint64_t value) {
    std::size_t n = 1;
    for (; value >= 10; value /= 10) ++n;
    return n;
}

// Counts the bytes of the members as the compact writer writes them: "key":value, a comma
// between two, the object's braces.
class SizeSink {
public:
    void text(std::string_view key, const std::string& value) { member(key, textBytes(value)); }
    void number(std::string_view key, std::int64_t value) {
        member(key, value < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(value))
                              : digits(static_cast<std::uint64_t>(value)));
    }
    template <class T, class Each>
    void list(std::string_view key, const std::vector<T>& items, Each each) {
        std::size_t bytes = 2 + (items.empty() ? 0 : items.size() - 1);
        for (const T& element : items) {
            SizeSink item;
            each(item, element);
            bytes += item.bytes();
        }
        member(key, bytes);
    }
    std::size_t bytes() const { return d_bytes; }

private:
    void member(std::string_view key, std::size_t value) {
        d_bytes += (d_members++ == 0 ? 0 : 1) + key.size() + 3 + value;
    }
    std::size_t d_bytes = 2;
    std::size_t d_members = 0;
};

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
    JsonSink sink(w);
    if (!visitMembers(message, sink)) {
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

std::size_t serializedMessageBytes(const Message& message) {
    SizeSink size;
    size.number("message_type", static_cast<std::int32_t>(message.messageType()));
    visitMembers(message, size);
    return size.bytes();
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
