#include "keri_event.h"

namespace Keri {

void reportHandlerException(const char* event_name, const char* what) {
    std::string line = "Keri: exception in handler of ";
    line += event_name;
    line += ": ";
    for (const char* p = what; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            line += buf;
        } else {
            line += *p;
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace Keri
