#include "keri_event.h"

#include <unistd.h>

#include "core_consolestream.h"

namespace Keri {

void reportLine(std::string line) {
    // Never destroyed: a receive thread may still report while the process
    // runs its exit-time destructors.
    static NS_CORE::ConsoleStream* const s_console =
        new NS_CORE::ConsoleStream(STDERR_FILENO, "standard error");
    line += '\n';
    s_console->write(line);
}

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
    reportLine(std::move(line));
}

}  // namespace Keri
