// The supervisor program: the common start-up chain, then the supervisor's own entry.
#include <csignal>

#include "core_entry.h"
#include "main.h"
#include "platform_stddescriptors.h"

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    // A reader of the output that goes away costs lines, never the supervisor (nor the bridge
    // it keeps: the process starter gives each child the default actions back).
    std::signal(SIGPIPE, SIG_IGN);
    return NS_CORE::winMain(argc, argv, &supervisorMain);
}
