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
    // As Load, but writes no log line: for texts whose content must not reach the log (the
    // reason in *error may quote a few bytes of the text).
    static bool LoadQuietly(const char* text, std::size_t length, JNode& node,
                            std::string* error = nullptr);
    static bool LoadQuietly(std::string_view text, JNode& node, std::string* error = nullptr) {
        return LoadQuietly(text.data(), text.size(), node, error);
    }

    // Compact JSON of an object or array node (no whitespace, no terminating NUL). Any other
    // node is reported and gives an empty buffer.
    static GUniqueBuf Save(const JNode& node);
    // Appends the compact JSON of an object or array node to out; any other node is reported
    // and nothing is written.
    static void Save(const JNode& node, GUniqueBuf& out);

private:
    static bool load(const char* text, std::size_t length, JNode& node, std::string* error,
                     bool logFailure);
};

}  // namespace NS_JSON
