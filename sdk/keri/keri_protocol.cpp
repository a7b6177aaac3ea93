/*
 * Carries messages as frames: a 4-byte big-endian body length, then a CBOR-encoded map, with the
 * length capped by MaxFrameSize in both directions. readFrame reads the header, grows the body as
 * bytes arrive, checks nesting depth in a streaming pass, and only then builds the value. For a
 * large byte string it first cuts the bytes out and puts them back afterwards, so a photo is not
 * copied. encodeObject and decodeObject turn the SDK's object types into maps keyed by "type" plus
 * their fields, and back. The field readers treat an absent or null field as its default and throw
 * ProtocolException for a wrong kind or an out-of-range integer.
 */
#include "keri_protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <string>

namespace Keri::Protocol {

using nlohmann::json;

namespace {

// A null String becomes JSON null rather than "", so null and empty survive a round trip.
json text(const String& value) { return value ? json(*value) : json(nullptr); }

// An absent key and an explicit null are treated alike; the pointer stays valid only while object
// lives.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

String getText(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string())
        throw ProtocolException(std::string("field ") + key + " is not a text");
    return value->get<std::string>();
}

// A non-negative CBOR integer is held as unsigned, so it is compared against high before the cast.
// For example, 2^63 against the int64 high would otherwise wrap negative. low matters only for
// negative values, and no call here passes a low above zero.
std::int64_t getInteger(const json& object, const char* key, std::int64_t low, std::int64_t high) {
    const json* value = member(object, key);
    if (!value) return 0;
    if (!value->is_number_integer())
        throw ProtocolException(std::string("field ") + key + " is not an integer");
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(high))
            throw ProtocolException(std::string("field ") + key + " is out of range");
        return static_cast<std::int64_t>(u);
    }
    auto v = value->get<std::int64_t>();
    if (v < low || v > high)
        throw ProtocolException(std::string("field ") + key + " is out of range");
    return v;
}

// getInteger has already checked the range of int32, so the narrowing cast keeps the value.
std::int32_t getInt32(const json& object, const char* key) {
    return static_cast<std::int32_t>(getInteger(object, key,
                                                std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max()));
}

// For example, "mode": 40000 exceeds 32767 and throws instead of wrapping to a negative int16.
std::int16_t getInt16(const json& object, const char* key) {
    return static_cast<std::int16_t>(getInteger(object, key,
                                                std::numeric_limits<std::int16_t>::min(),
                                                std::numeric_limits<std::int16_t>::max()));
}

bool getBool(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return false;
    if (!value->is_boolean())
        throw ProtocolException(std::string("field ") + key + " is not a bool");
    return value->get<bool>();
}

// The static empty array lets an absent list be returned by reference. Every item is checked to be
// a map before any is decoded, so one bad item refuses the whole list.
const json& getItems(const json& object, const char* key) {
    static const json empty = json::array();
    const json* value = member(object, key);
    if (!value) return empty;
    if (!value->is_array()) throw ProtocolException(std::string("field ") + key + " is not a list");
    for (const json& item : *value)
        if (!item.is_object())
            throw ProtocolException(std::string("an item of ") + key + " is not an object");
    return *value;
}

void encodeBase(json& out, const DHS_Commands::baseCommand& command) {
    out["ObjectID"] = text(command.ObjectID);
    out["GatewayID"] = text(command.GatewayID);
    out["SPMID"] = text(command.SPMID);
    out["BaseCommandID"] = text(command.BaseCommandID);
}

void decodeBase(DHS_Commands::baseCommand& command, const json& in) {
    command.ObjectID = getText(in, "ObjectID");
    command.GatewayID = getText(in, "GatewayID");
    command.SPMID = getText(in, "SPMID");
    command.BaseCommandID = getText(in, "BaseCommandID");
}

// Compares the exact dynamic type rather than using dynamic_cast, so no class matches a subclass
// and the order of the checks in encodeObject does not matter.
template <class T>
const T* as(const Object& object) {
    return typeid(object) == typeid(T) ? static_cast<const T*>(&object) : nullptr;
}

// Walks a frame without building it and stops at the first container nested
// deeper than the limit, so a hostile frame cannot exhaust the stack of the
// recursive reader that builds the value.
class DepthCheck {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return true; }
    // The counter rises before the test, so with MaxDepth 32 the 33rd nested container returns
    // false, and that stops sax_parse with a false result.
    bool start_object(std::size_t) { return ++d_depth <= MaxDepth; }
    bool key(string_t&) { return true; }
    bool end_object() {
        --d_depth;
        return true;
    }
    bool start_array(std::size_t) { return ++d_depth <= MaxDepth; }
    bool end_array() {
        --d_depth;
        return true;
    }
    // Malformed CBOR also makes the walk answer false, so parseBody reports both faults with one
    // exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    static constexpr int MaxDepth = 32;
    int d_depth = 0;
};

}  // namespace

// The size check comes before the narrowing cast to 32 bits. For example, a 300-byte body gets the
// header 00 00 01 2C, then the body follows unchanged.
std::vector<std::uint8_t> encodeFrame(const json& message) {
    std::vector<std::uint8_t> body = json::to_cbor(message);
    if (body.size() > MaxFrameSize) throw ProtocolException("frame too large");
    std::vector<std::uint8_t> frame(4 + body.size());
    auto size = static_cast<std::uint32_t>(body.size());
    frame[0] = static_cast<std::uint8_t>(size >> 24);
    frame[1] = static_cast<std::uint8_t>(size >> 16);
    frame[2] = static_cast<std::uint8_t>(size >> 8);
    frame[3] = static_cast<std::uint8_t>(size);
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return frame;
}

// The whole frame is encoded before sendAll, so a frame that is too large throws without writing
// any bytes.
void writeFrame(Socket& socket, const json& message) {
    std::vector<std::uint8_t> frame = encodeFrame(message);
    socket.sendAll(frame.data(), frame.size());
}

namespace {

// The body of a frame. Its buffer grows with the bytes that arrive (a declared size is no
// promise) up to one block; once a block's worth has come, the rest of the declared size is
// reserved at once, so that a large frame is never held twice while its buffer grows by
// doubling. Pages are touched only as bytes arrive: a sender that stops then costs address
// space, not memory.
std::vector<std::uint8_t> readBody(Socket& socket, std::uint32_t size,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Each read is capped at the bytes still missing, so it never takes bytes of the next frame.
    // While the body stays within ReadBlock, the capacity at least doubles up to that cap. When
    // size plus n first passes ReadBlock, the full declared size is reserved in one step.
    std::vector<std::uint8_t> body;
    std::uint8_t piece[ReadPiece];
    while (body.size() < size) {
        std::size_t n = socket.readSome(
            piece, std::min<std::size_t>(sizeof piece, size - body.size()), deadline);
        // A read of zero bytes means the peer closed mid-frame; the partial body is dropped.
        if (n == 0) throw SocketException("connection ended inside a frame");
        if (body.size() + n > body.capacity())
            body.reserve(body.size() + n > ReadBlock
                             ? std::size_t(size)
                             : std::min(ReadBlock, std::max(body.size() + n, 2 * body.capacity())));
        body.insert(body.end(), piece, piece + n);
    }
    return body;
}

// Where the largest byte string of a frame lies: the head of the item and its bytes.
struct LargeBytes {
    // head is the offset of the item's first byte, data the offset of its first content byte, and
    // size its length; data minus head is the width of the item's head.
    std::size_t head = 0;
    std::size_t data = 0;
    std::size_t size = 0;
};

// Walks the items of a frame's CBOR without building anything and finds its largest byte
// string of at least LargeByteString bytes (a photo). Answers nothing, so that the frame is
// read as it is, when the walk meets anything the map reader would not take as plainly (tags,
// indefinite lengths, unassigned simple values, a length beyond the body, bytes left over) or
// an empty byte string, which would be mistaken for the mark left where the bytes were.
std::optional<LargeBytes> findLargeBytes(const std::vector<std::uint8_t>& body) {
    const std::size_t end = body.size();
    std::size_t pos = 0;
    // Starts at one for the top-level item. For example, a map of two pairs adds four, one for
    // each key and one for each value.
    std::uint64_t pending = 1;  // items still to walk
    std::optional<LargeBytes> largest;
    while (pending > 0) {
        if (pos >= end) return std::nullopt;
        --pending;
        const std::size_t head = pos;
        const unsigned major = body[pos] >> 5;
        const unsigned info = body[pos] & 31u;
        ++pos;
        std::uint64_t value = info;
        if (info >= 24) {
            // Info 28 to 31 covers reserved values and indefinite lengths; either one stops the
            // search.
            if (info > 27) return std::nullopt;
            // Info 24 to 27 reads the argument from the next 1, 2, 4 or 8 bytes.
            const std::size_t width = std::size_t(1) << (info - 24);
            if (end - pos < width) return std::nullopt;
            value = 0;
            for (std::size_t i = 0; i < width; ++i) value = (value << 8) | body[pos++];
        }
        switch (major) {
            case 0:
            case 1:
                break;
            case 2:
            case 3:
                // Compared against the bytes left rather than by adding value to pos, so a huge
                // declared length cannot overflow.
                if (value > end - pos) return std::nullopt;
                if (major == 2) {
                    // Any empty byte string gives up, so the only empty byte string a cut frame
                    // can hold is the mark that readFrame inserts.
                    if (value == 0) return std::nullopt;
                    // The strict comparison keeps the first of two equal-sized strings.
                    if (value >= LargeByteString && (!largest || value > largest->size))
                        largest = LargeBytes{head, pos, static_cast<std::size_t>(value)};
                }
                pos += static_cast<std::size_t>(value);
                break;
            case 4:
            case 5:
                // Every item takes a byte at least: more items than bytes left is malformed.
                if (value > end - pos) return std::nullopt;
                pending += major == 5 ? 2 * value : value;
                break;
            case 7:
                // false, true, null and the three float widths; the reader refuses the rest.
                if (info != 20 && info != 21 && info != 22 && (info < 25 || info > 27))
                    return std::nullopt;
                break;
            // Major type 6 (tags) ends up here and is refused, like every other case not handled
            // above.
            default:
                return std::nullopt;
        }
    }
    // Bytes after the top-level item make the frame fall back to being read whole.
    if (pos != end) return std::nullopt;
    return largest;
}

// The depth walk runs first because from_cbor builds recursively. With allow_exceptions false,
// from_cbor signals failure with a discarded value, which is caught below together with a top
// level that is not a map.
json parseBody(const std::vector<std::uint8_t>& body) {
    DepthCheck check;
    if (!json::sax_parse(body, &check, json::input_format_t::cbor, true))
        throw ProtocolException("frame is malformed or nested too deeply");
    json message = json::from_cbor(body, true, false);
    if (message.is_discarded() || !message.is_object())
        throw ProtocolException("frame does not hold a map");
    return message;
}

// The one empty byte string of a parsed frame (the mark), or null. The depth is bounded by
// the check every frame passes before it is built.
json* findMark(json& value) {
    // Depth-first, the first empty byte string found is the inserted mark, because findLargeBytes
    // refused any frame that already held one.
    if (value.is_binary()) return value.get_binary().empty() ? &value : nullptr;
    if (value.is_object() || value.is_array())
        for (json& item : value)
            if (json* mark = findMark(item)) return mark;
    return nullptr;
}

}  // namespace

std::optional<json> readFrame(Socket& socket,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::uint8_t head[4];
    // An incomplete header answers nullopt instead of throwing, and RequestLogin treats that as
    // the host ending the connection.
    if (!socket.readExact(head, sizeof head, deadline)) return std::nullopt;
    std::uint32_t size = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                         (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    // Checked before readBody, so a huge declared size allocates nothing.
    if (size > MaxFrameSize)
        throw ProtocolException("frame of " + std::to_string(size) + " bytes is above the limit");
    std::vector<std::uint8_t> body = readBody(socket, size, deadline);
    const std::optional<LargeBytes> large = findLargeBytes(body);
    if (!large) return parseBody(body);
    // A photo's bytes are not copied by the reader, which would build them anew beside the
    // frame: the rest of the frame is read with an empty byte string in their place, and the
    // frame's own buffer, its bytes moved to the front, becomes that byte string.
    std::vector<std::uint8_t> rest;
    // For example, a body of 100 bytes with the string's head at 10, data at 15 and size 80 gives
    // 100 - 5 - 80 + 1 = 16: ten bytes before, the one-byte mark and five after.
    rest.reserve(body.size() - (large->data - large->head) - large->size + 1);
    rest.insert(rest.end(), body.begin(), body.begin() + large->head);
    rest.push_back(0x40);  // an empty byte string
    rest.insert(rest.end(), body.begin() + large->data + large->size, body.end());
    json message = parseBody(rest);
    if (json* mark = findMark(message)) {
        // memmove because source and destination can overlap in the same buffer; afterwards body
        // holds only the photo bytes and becomes the binary value without a copy.
        std::memmove(body.data(), body.data() + large->data, large->size);
        body.resize(large->size);
        *mark = json::binary(std::move(body));
    }
    return message;
}

// "type" is always written first. Each collection adds an Items list of maps, and each other
// modelled type adds its fields at the top level.
json encodeObject(const Object& object) {
    json out = json::object();
    out["type"] = object.typeName();
    if (auto* readers = as<DHS::Readers>(object)) {
        json items = json::array();
        for (const DHS::Reader& r : *readers)
            items.push_back({{"ReaderID", text(r.ReaderID)},
                             {"ReaderNumber", r.ReaderNumber},
                             {"PanelID", text(r.PanelID)},
                             {"Description", text(r.Description)},
                             {"Enabled", r.Enabled}});
        out["Items"] = std::move(items);
    } else if (auto* points = as<DHS::ControlPoints>(object)) {
        json items = json::array();
        for (const DHS::ControlPoint& p : *points)
            items.push_back({{"ControlPointID", text(p.ControlPointID)},
                             {"ControlPointNumber", p.ControlPointNumber},
                             {"PanelID", text(p.PanelID)},
                             {"Description", text(p.Description)},
                             {"Enabled", p.Enabled},
                             {"OutputType", p.OutputType}});
        out["Items"] = std::move(items);
    } else if (auto* monitors = as<DHS::MonitorPoints>(object)) {
        json items = json::array();
        for (const DHS::MonitorPoint& p : *monitors)
            items.push_back({{"MonitorPointID", text(p.MonitorPointID)},
                             {"MonitorPointNumber", p.MonitorPointNumber},
                             {"PanelID", text(p.PanelID)},
                             {"Description", text(p.Description)},
                             {"Enabled", p.Enabled},
                             {"Input_Type", p.Input_Type}});
        out["Items"] = std::move(items);
    } else if (auto* panels = as<DHS::Panels>(object)) {
        json items = json::array();
        for (const DHS::Panel& p : *panels)
            items.push_back({{"PanelID", text(p.PanelID)}, {"SPMID", text(p.SPMID)}});
        out["Items"] = std::move(items);
    } else if (auto* gateways = as<DHS::Gateways>(object)) {
        json items = json::array();
        for (const DHS::Gateway& g : *gateways) {
            json spms = json::array();
            for (const DHS::SPM& s : g.SPMCollection)
                spms.push_back({{"SPMID", text(s.SPMID)}, {"GatewayID", text(s.GatewayID)}});
            items.push_back({{"SPMCollection", std::move(spms)}});
        }
        out["Items"] = std::move(items);
    } else if (auto* photo = as<DHS::CardholderPhoto>(object)) {
        out["CardHolderID"] = text(photo->CardHolderID);
        // A null photo travels as null; an empty one as an empty byte string.
        out["PhotoFile"] = photo->PhotoFile ? json::binary(*photo->PhotoFile) : json(nullptr);
    } else if (auto* user = as<DHS::UserMessage>(object)) {
        out["Text"] = text(user->Text);
    } else if (auto* rs = as<DHS_Commands::StatusMessage_Reader>(object)) {
        out["ReaderID"] = text(rs->ReaderID);
        out["mode"] = rs->mode;
        out["door_status"] = rs->door_status;
    } else if (auto* cs = as<DHS_Commands::StatusMessage_ControlPoint>(object)) {
        out["ControlPointID"] = text(cs->ControlPointID);
        out["status"] = cs->status;
    } else if (auto* ms = as<DHS_Commands::StatusMessage_MonitorPoint>(object)) {
        out["MonitorPointID"] = text(ms->MonitorPointID);
        out["status"] = ms->status;
    } else if (auto* m = as<DHS_Commands::Message>(object)) {
        // Kind is sent as its integer value 0, 1 or 2, which is the range the decoder accepts
        // back.
        out["TimeStamp_GMT"] = {{"Milliseconds", m->TimeStamp_GMT.Milliseconds},
                                {"Kind", static_cast<int>(m->TimeStamp_GMT.Kind)}};
        out["ObjectID"] = text(m->ObjectID);
        out["Description"] = text(m->Description);
        out["DeviceTypeID"] = text(m->DeviceTypeID);
        out["CardHolderID"] = text(m->CardHolderID);
        out["FirstName"] = text(m->FirstName);
        out["LastName"] = text(m->LastName);
        out["MessageDescription"] = text(m->MessageDescription);
    } else if (auto* c = as<DHS_Commands::Command_Status_RDR>(object)) {
        encodeBase(out, *c);
        out["SPMNumber"] = c->SPMNumber;
        out["StartReader"] = c->StartReader;
        out["Count"] = c->Count;
    } else if (auto* c = as<DHS_Commands::Command_Status_CP>(object)) {
        encodeBase(out, *c);
        out["SPMNumber"] = c->SPMNumber;
        out["StartControlPoint"] = c->StartControlPoint;
        out["Count"] = c->Count;
    } else if (auto* c = as<DHS_Commands::Command_Status_MP>(object)) {
        encodeBase(out, *c);
        out["SPMNumber"] = c->SPMNumber;
        out["StartMonitorPoint"] = c->StartMonitorPoint;
        out["Count"] = c->Count;
    } else if (auto* c = as<DHS_Commands::Command_CP_Control>(object)) {
        encodeBase(out, *c);
        out["ControlPointNumber"] = c->ControlPointNumber;
        out["ControlPointMode"] = c->ControlPointMode;
    } else if (auto* c = as<DHS_Commands::Command_RDR_ChgMode>(object)) {
        encodeBase(out, *c);
        out["ReaderNumber"] = c->ReaderNumber;
        out["ReaderMode"] = c->ReaderMode;
    } else if (auto* c = as<DHS_Commands::Command_RDR_TempUnlock>(object)) {
        encodeBase(out, *c);
        out["ReaderNumber"] = c->ReaderNumber;
    }
    // Any other object travels as its type name alone.
    return out;
}

// For a photo, the bytes are moved out and the binary in the value is left empty. The const
// decoder then copies only that empty vector, and the moved bytes are put in its place. The
// static_cast holds because that type name always yields a CardholderPhoto. The caller's value is
// left with an empty PhotoFile.
std::shared_ptr<Object> decodeObject(json&& in) {
    // Input that is not a map goes on to the const overload, which throws for it.
    const auto type = in.is_object() ? in.find("type") : in.end();
    if (type != in.end() && type->is_string() && *type == "DHS.CardholderPhoto") {
        auto it = in.find("PhotoFile");
        if (it != in.end() && it->is_binary()) {
            std::vector<std::uint8_t> bytes = std::move(it->get_binary());
            it->get_binary().clear();
            std::shared_ptr<Object> decoded = decodeObject(static_cast<const json&>(in));
            static_cast<DHS::CardholderPhoto&>(*decoded).PhotoFile = std::move(bytes);
            return decoded;
        }
    }
    return decodeObject(static_cast<const json&>(in));
}

// Picks the class by the exact "type" text, and a missing type throws. The brace lists push fields
// in struct declaration order, so reordering a struct's members would also need these lists
// reordered.
std::shared_ptr<Object> decodeObject(const json& in) {
    if (!in.is_object()) throw ProtocolException("object is not a map");
    String type = getText(in, "type");
    if (!type) throw ProtocolException("object without a type");
    const std::string& name = *type;

    if (name == "DHS.Readers") {
        auto out = std::make_shared<DHS::Readers>();
        for (const json& item : getItems(in, "Items"))
            out->Items.push_back({getText(item, "ReaderID"), getInt32(item, "ReaderNumber"),
                                  getText(item, "PanelID"), getText(item, "Description"),
                                  getBool(item, "Enabled")});
        return out;
    }
    if (name == "DHS.ControlPoints") {
        auto out = std::make_shared<DHS::ControlPoints>();
        for (const json& item : getItems(in, "Items"))
            out->Items.push_back({getText(item, "ControlPointID"),
                                  getInt32(item, "ControlPointNumber"), getText(item, "PanelID"),
                                  getText(item, "Description"), getBool(item, "Enabled"),
                                  getInt32(item, "OutputType")});
        return out;
    }
    if (name == "DHS.MonitorPoints") {
        auto out = std::make_shared<DHS::MonitorPoints>();
        for (const json& item : getItems(in, "Items"))
            out->Items.push_back({getText(item, "MonitorPointID"),
                                  getInt32(item, "MonitorPointNumber"), getText(item, "PanelID"),
                                  getText(item, "Description"), getBool(item, "Enabled"),
                                  getInt32(item, "Input_Type")});
        return out;
    }
    if (name == "DHS.Panels") {
        auto out = std::make_shared<DHS::Panels>();
        for (const json& item : getItems(in, "Items"))
            out->Items.push_back({getText(item, "PanelID"), getText(item, "SPMID")});
        return out;
    }
    if (name == "DHS.Gateways") {
        auto out = std::make_shared<DHS::Gateways>();
        for (const json& item : getItems(in, "Items")) {
            DHS::Gateway gateway;
            for (const json& spm : getItems(item, "SPMCollection"))
                gateway.SPMCollection.push_back({getText(spm, "SPMID"), getText(spm, "GatewayID")});
            out->Items.push_back(std::move(gateway));
        }
        return out;
    }
    if (name == "DHS.CardholderPhoto") {
        auto out = std::make_shared<DHS::CardholderPhoto>();
        out->CardHolderID = getText(in, "CardHolderID");
        // An absent or null PhotoFile stays null; any other non-binary value throws.
        if (const json* bytes = member(in, "PhotoFile")) {
            if (!bytes->is_binary())
                throw ProtocolException("field PhotoFile is not a byte string");
            const auto& binary = bytes->get_binary();
            out->PhotoFile = std::vector<std::uint8_t>(binary.begin(), binary.end());
        }
        return out;
    }
    if (name == "DHS.UserMessage") {
        auto out = std::make_shared<DHS::UserMessage>();
        out->Text = getText(in, "Text");
        return out;
    }
    if (name == "DHS_Commands.StatusMessage_Reader") {
        auto out = std::make_shared<DHS_Commands::StatusMessage_Reader>();
        out->ReaderID = getText(in, "ReaderID");
        out->mode = getInt16(in, "mode");
        out->door_status = getInt16(in, "door_status");
        return out;
    }
    if (name == "DHS_Commands.StatusMessage_ControlPoint") {
        auto out = std::make_shared<DHS_Commands::StatusMessage_ControlPoint>();
        out->ControlPointID = getText(in, "ControlPointID");
        out->status = getInt16(in, "status");
        return out;
    }
    if (name == "DHS_Commands.StatusMessage_MonitorPoint") {
        auto out = std::make_shared<DHS_Commands::StatusMessage_MonitorPoint>();
        out->MonitorPointID = getText(in, "MonitorPointID");
        out->status = getInt16(in, "status");
        return out;
    }
    if (name == "DHS_Commands.Message") {
        auto out = std::make_shared<DHS_Commands::Message>();
        if (const json* stamp = member(in, "TimeStamp_GMT")) {
            if (!stamp->is_object()) throw ProtocolException("field TimeStamp_GMT is not a map");
            out->TimeStamp_GMT.Milliseconds =
                getInteger(*stamp, "Milliseconds", std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
            // Limited to 0..2 so that the cast always lands on a named DateTimeKind.
            out->TimeStamp_GMT.Kind = static_cast<DateTimeKind>(getInteger(*stamp, "Kind", 0, 2));
        }
        out->ObjectID = getText(in, "ObjectID");
        out->Description = getText(in, "Description");
        out->DeviceTypeID = getText(in, "DeviceTypeID");
        out->CardHolderID = getText(in, "CardHolderID");
        out->FirstName = getText(in, "FirstName");
        out->LastName = getText(in, "LastName");
        out->MessageDescription = getText(in, "MessageDescription");
        return out;
    }
    if (name == "DHS_Commands.Command_Status_RDR") {
        auto out = std::make_shared<DHS_Commands::Command_Status_RDR>();
        decodeBase(*out, in);
        out->SPMNumber = getInt16(in, "SPMNumber");
        out->StartReader = getInt16(in, "StartReader");
        out->Count = getInt16(in, "Count");
        return out;
    }
    if (name == "DHS_Commands.Command_Status_CP") {
        auto out = std::make_shared<DHS_Commands::Command_Status_CP>();
        decodeBase(*out, in);
        out->SPMNumber = getInt16(in, "SPMNumber");
        out->StartControlPoint = getInt16(in, "StartControlPoint");
        out->Count = getInt16(in, "Count");
        return out;
    }
    if (name == "DHS_Commands.Command_Status_MP") {
        auto out = std::make_shared<DHS_Commands::Command_Status_MP>();
        decodeBase(*out, in);
        out->SPMNumber = getInt16(in, "SPMNumber");
        out->StartMonitorPoint = getInt16(in, "StartMonitorPoint");
        out->Count = getInt16(in, "Count");
        return out;
    }
    if (name == "DHS_Commands.Command_CP_Control") {
        auto out = std::make_shared<DHS_Commands::Command_CP_Control>();
        decodeBase(*out, in);
        out->ControlPointNumber = getInt16(in, "ControlPointNumber");
        out->ControlPointMode = getInt16(in, "ControlPointMode");
        return out;
    }
    if (name == "DHS_Commands.Command_RDR_ChgMode") {
        auto out = std::make_shared<DHS_Commands::Command_RDR_ChgMode>();
        decodeBase(*out, in);
        out->ReaderNumber = getInt16(in, "ReaderNumber");
        out->ReaderMode = getInt16(in, "ReaderMode");
        return out;
    }
    if (name == "DHS_Commands.Command_RDR_TempUnlock") {
        auto out = std::make_shared<DHS_Commands::Command_RDR_TempUnlock>();
        decodeBase(*out, in);
        out->ReaderNumber = getInt16(in, "ReaderNumber");
        return out;
    }
    // An unknown type is not an error: its name is kept and its other fields are dropped.
    return std::make_shared<GenericObject>(name);
}

}  // namespace Keri::Protocol
