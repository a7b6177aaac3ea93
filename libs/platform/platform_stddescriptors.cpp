#include "platform_stddescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace NS_PLATFORM {

bool openStandardDescriptors() {
    bool allOpen = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Not close-on-exec: the programs this one starts get it as well.
        const int opened = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened < 0) {
            allOpen = false;
            continue;
        }
        // The lowest free number, which is fd itself as those below it are open. Another
        // number means that fd was taken meanwhile: it is open then, and this one is not needed.
        if (opened != fd) ::close(opened);
    }
    return allOpen;
}

}  // namespace NS_PLATFORM
