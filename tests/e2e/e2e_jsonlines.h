// The JSON lines that the host simulator and the test peer print, as the end-to-end tests read
// them: members as text or number, a process's lines kept as they are read, and the peer's
// message lines picked by type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_process.h"
#include "json_jnode.h"
#include "json_jnodeio.h"

namespace e2e {

inline std::string text(const NS_JSON::JNode& node, std::string_view key) {
    const NS_JSON::JNode& member = node[key];
    return member.value() ? member.value()->asString() : std::string();
}

inline std::int64_t number(const NS_JSON::JNode& node, std::string_view key) {
    const NS_JSON::JNode& member = node[key];
    return member.value() ? member.value()->int64() : -1;
}

inline std::optional<NS_JSON::JNode> parseLine(const std::string& line) {
    NS_JSON::JNode node;
    if (line.empty() || line[0] != '{' || !NS_JSON::JNodeIO::Load(line, node)) return std::nullopt;
    return node;
}

// A process whose standard output is JSON lines; every line read is kept.
struct JsonLines {
    using Pred = std::function<bool(const NS_JSON::JNode&)>;
    static constexpr milliseconds kWait = kEventually;

    Process process;
    std::vector<NS_JSON::JNode> lines;

    // The first line (already read or arriving within the limit) that satisfies pred.
    std::optional<NS_JSON::JNode> waitFor(const Pred& pred, milliseconds limit = kWait) {
        for (const NS_JSON::JNode& line : lines)
            if (pred(line)) return line;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto raw =
                process.readLine(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
            if (!raw) break;
            auto node = parseLine(*raw);
            if (!node) continue;
            lines.push_back(*node);
            if (pred(*node)) return node;
        }
        return std::nullopt;
    }
    // Reads what arrives within the time, keeping it.
    void drain(milliseconds limit) {
        waitFor([](const NS_JSON::JNode&) { return false; }, limit);
    }
    std::size_t count(const Pred& pred) const {
        std::size_t n = 0;
        for (const NS_JSON::JNode& line : lines) n += pred(line) ? 1 : 0;
        return n;
    }
    std::vector<NS_JSON::JNode> matching(const Pred& pred) const {
        std::vector<NS_JSON::JNode> out;
        for (const NS_JSON::JNode& line : lines)
            if (pred(line)) out.push_back(line);
        return out;
    }
};

// A peer line {"type":2,"message":{…}} of the message type, and more.
inline JsonLines::Pred message(int type, JsonLines::Pred more = nullptr) {
    return [type, more](const NS_JSON::JNode& line) {
        const NS_JSON::JNode& m = line["message"];
        return number(line, "type") == 2 && number(m, "message_type") == type && (!more || more(m));
    };
}

}  // namespace e2e
