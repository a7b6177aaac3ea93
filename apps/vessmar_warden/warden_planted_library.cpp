// A library that tells when it is loaded. The supervisor's tests plant it, under the name of a
// library the programs need, in every folder the service may write, to show that no program of
// the installation ever loads it from there.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void tellLoaded() {
    const char* file = std::getenv("WARDEN_PLANTED_MARK");
    if (file == nullptr || *file == '\0') return;
    char line[512] = "loaded into ";
    const std::size_t at = std::strlen(line);
    const ssize_t n = ::readlink("/proc/self/exe", line + at, sizeof(line) - at - 2);
    const std::size_t end = at + (n > 0 ? static_cast<std::size_t>(n) : 0);
    line[end] = '\n';
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line, end + 1);
    (void)written;
    ::close(fd);
}

}  // namespace
