// JSON text to JNode (a strict recursive-descent reader) and JNode to compact JSON text.
//
// Reading a peer's command, plain or compressed, member by member (from the test
// JNodeIOExample.ReadsACommand):
//
//     bool readCommand(const void* data, std::size_t length, std::string& word,
//                      std::string& readerId) {
//         NS_JSON::JNode command;
//         if (!command.fromJson(data, length)) return false;  // the reader has logged why
//         std::int32_t firstError = 0;
//         NS_JSON::JObjectR(command, firstError).get("command", word).get("reader_id", readerId);
//         return firstError == 0;  // else NS_JSON::JErrors::text(firstError) says what failed
//     }
//
// Writing an event (from the test JNodeIOExample.WritesAnEvent):
//
//     GUniqueBuf readerStatus(const std::string& readerId, int doorStatus) {
//         NS_JSON::JNode event;
//         NS_JSON::JObjectW(event)
//             .set("message_type", 1)
//             .set("door_status", doorStatus)
//             .set("reader_id", readerId);
//         return NS_JSON::JNodeIO::Save(event);  // compact text, members in no fixed order
//     }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core_uniquebuf.h"
#include "json_jnode.h"

namespace NS_JSON {

// What a quiet read accepts beyond the grammar. A caller that knows its documents are small
// (a peer's settings object has five members, a command two) passes a low maxValues: a text
// that goes past it is refused as soon as the limit is reached, before its values take memory.
struct JQuietLimits {
    std::size_t maxValues = 1000000;  // JNodeIO::MAX_VALUES; a larger number counts as that
    bool objectOnly = false;          // refuse a JSON value that is not an object
};

class JNodeIO {
public:
    // Deepest nesting accepted: a value at depth 200 is read, one at 201 is refused.
    static constexpr int MAX_DEPTH = 200;
    // Most values one document may hold (scalars, nulls, objects and arrays all count). A
    // peer's settings or command holds a handful, an event a dozen, a list of 2,000 devices
    // about 6,000; a text that goes on past the limit is refused with "exceeded maximum number
    // of values" as soon as it is reached, so a small compressed blob that inflates to tens of
    // millions of values costs at most the nodes of this many (about 50 MB), not gigabytes.
    static constexpr std::size_t MAX_VALUES = 1000000;

    // Parses one JSON value followed only by whitespace. On failure logs one WARN line,
    // leaves node unchanged, stores the reason in *error when given and returns false.
    // Never reads outside [text, text + length).
    static bool Load(const char* text, std::size_t length, JNode& node,
                     std::string* error = nullptr);
    static bool Load(std::string_view text, JNode& node, std::string* error = nullptr) {
        return Load(text.data(), text.size(), node, error);
    }
    // As Load, but writes nothing whatever the input (no log line, no check report): for texts
    // whose content must not reach the log. A string or member name that is not UTF-8 is
    // refused rather than reported and cut. On failure *reason (when given) says why in words
    // that quote nothing of the text, so that the caller may log it with the text's size:
    //   "not a JSON object"              (objectOnly, and the text is JSON throughout but its
    //                                     value is not an object; any other text gets one of the
    //                                     reasons below)
    //   "unterminated string"            "control character in string"
    //   "bad escape in string"           "invalid UTF-8"
    //   "unterminated object"            (the text ends inside an object or array)
    //   "bytes after the object"         "bytes after the value"
    //   "exceeded maximum number of values"   "exceeded maximum nesting depth"
    //   "unexpected end of input"        (an empty text)
    //   "expected value"                 "expected '\"' in object"
    //   "expected ':' in object"         "expected ',' in object"      "expected ',' in list"
    //   "parse error: expected true" (false, null)                     "invalid number"
    //   "leading 0s not permitted in numbers"
    //   "at least one digit required in fractional part" (in exponent)
    static bool LoadQuietly(const char* text, std::size_t length, JNode& node,
                            std::string* reason = nullptr, const JQuietLimits& limits = {});
    static bool LoadQuietly(std::string_view text, JNode& node, std::string* reason = nullptr,
                            const JQuietLimits& limits = {}) {
        return LoadQuietly(text.data(), text.size(), node, reason, limits);
    }

    // Compact JSON of an object or array node (no whitespace, no terminating NUL). Any other
    // node is reported and gives an empty buffer.
    static GUniqueBuf Save(const JNode& node);
    // Appends the compact JSON of an object or array node to out; any other node is reported
    // and nothing is written.
    static void Save(const JNode& node, GUniqueBuf& out);

private:
    // quiet: null for Load (logs its failure), the limits for LoadQuietly.
    static bool load(const char* text, std::size_t length, JNode& node, std::string* error,
                     const JQuietLimits* quiet);
};

static_assert(JQuietLimits().maxValues == JNodeIO::MAX_VALUES);

}  // namespace NS_JSON
