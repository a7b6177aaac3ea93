// The program's writers to the standard error and the standard output (see
// core_consolestream.h: they never wait for the reader and never end the process), their count's
// line stamped with the program's wall clock, as the log lines are.
#pragma once

#include "core_consolestream.h"

namespace NS_CORE {

class ConsoleWriter : public ConsoleStream {
public:
    static ConsoleWriter& standardError();
    static ConsoleWriter& standardOutput();

private:
    ConsoleWriter(int fd, const char* name);
};

}  // namespace NS_CORE
