#include "core_consolewriter.h"

#include <unistd.h>

#include "core_time.h"

namespace NS_CORE {

ConsoleWriter::ConsoleWriter(int fd, const char* name)
    : ConsoleStream(fd, name, &cachedWallClock::seconds) {}

ConsoleWriter& ConsoleWriter::standardError() {
    // Never destroyed: lines may be written while the process's statics go.
    static ConsoleWriter* const writer = new ConsoleWriter(STDERR_FILENO, "standard error");
    return *writer;
}

ConsoleWriter& ConsoleWriter::standardOutput() {
    static ConsoleWriter* const writer = new ConsoleWriter(STDOUT_FILENO, "standard output");
    return *writer;
}

}  // namespace NS_CORE
