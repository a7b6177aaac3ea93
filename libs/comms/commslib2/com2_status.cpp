#include "com2_status.h"

#include <unordered_map>

namespace NS_COM2 {

namespace {

struct StatusTable {
    std::unordered_map<std::int32_t, std::string> texts;
    std::string unhandled;
};

// Built once, by the runtime's serialised static initialisation, then only read. Never
// destroyed, so a reference handed out stays valid while the process exits.
const StatusTable& table() {
    static const StatusTable* const s_table = new StatusTable{
        {
            {STATUS_OK, "OK"},
            {STATUS_NO_CONTENT, "No content"},
            {STATUS_PART, "Part"},
            {STATUS_BAD_REQUEST, "Bad request"},
            {STATUS_UNAUTHORIZED, "Unauthorized"},
            {STATUS_FORBIDDEN, "Forbidden"},
            {STATUS_NOT_FOUND, "Not found"},
            {STATUS_REQUEST_TIMEOUT, "Request timeout"},
            {STATUS_CERTIFICATE_ERROR, "Certificate error"},
            {STATUS_INTERNAL_ERROR, "Internal server error"},
            {STATUS_LINK_DOWN, "Link down"},
            {STATUS_LINK_TIMEOUT, "Link timeout"},
            {STATUS_CORRUPT, "Corrupt"},
        },
        "Unhandled status",
    };
    return *s_table;
}

}  // namespace

const std::string& statusText(std::int32_t code) {
    const StatusTable& t = table();
    const auto it = t.texts.find(code);
    return it == t.texts.end() ? t.unhandled : it->second;
}

}  // namespace NS_COM2
