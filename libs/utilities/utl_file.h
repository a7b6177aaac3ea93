// An owned file descriptor with its path: opened for appending, written whole, sized and
// closed with an optional flush to disk. The rotating log files write through it.
#pragma once

#include <cstdint>
#include <string>

#include "core_bufview.h"

namespace NS_UTL {

class File {
public:
    // Mode bits.
    static constexpr int ModeWritable = 0x02;
    static constexpr int ModeFlushBeforeClose = 0x20;
    static constexpr int ModeFlushEveryWrite = 0x40;
    // What openFile sets: writable, flushed before closing (the other bits mean nothing here).
    static constexpr int OpenMode = 0xa7;
    static constexpr int OpenPermission = 0600;

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Read-write, appending, created when missing (0600). An object that is already open is a
    // failed check and keeps its file.
    bool openFile(const std::string& path);
    // The same for a file in a folder another account may write (a log in the work folder):
    // opened only as a regular file, never through a link at its own name or its folder's, never
    // waiting on a pipe (NS_UTL::SafeFile). lastFailure() says why it was not opened.
    bool openRegular(const std::string& path);
    // The same for name in the folder descriptor dir (one opened by NS_UTL::SafeFile::openFolder),
    // path being what the object reports as its path.
    bool openRegularAt(int dir, const std::string& name, const std::string& path);
    // Writes every byte (short writes are continued, interrupted calls retried); the count, or
    // -1 when the object is closed or not writable (failed check) or the system refuses.
    int writeFrom(GBufView data);
    // The file's size; -1 when closed (failed check) or unknown.
    std::int64_t size();
    // Flushes to disk when asked to, closes an owned descriptor and resets the object.
    void close();

    bool isOpen() const { return d_fd >= 0; }
    const std::string& path() const { return d_path; }
    int descriptor() const { return d_fd; }
    int mode() const { return d_mode; }
    void setMode(int mode) { d_mode = mode; }
    int permission() const { return d_permission; }
    std::uint64_t totalWritten() const { return d_total_written; }
    // Failures are logged on WARN only while this is set (the default). A log back-end clears
    // it: nothing it calls may log through the hub.
    bool logErrors() const { return d_log_errors; }
    void setLogErrors(bool on) { d_log_errors = on; }
    // The errno of the last failed open or write (0 when none failed).
    int lastError() const { return d_last_error; }
    // Why the last open failed, in words (what is there instead, or the system's reason).
    const std::string& lastFailure() const { return d_last_failure; }

private:
    std::string d_path;
    int d_fd = -1;
    int d_mode = 0;
    int d_permission = 0;
    std::uint64_t d_total_written = 0;
    bool d_log_errors = true;
    bool d_owns_fd = true;
    int d_last_error = 0;
    std::string d_last_failure;

    bool opened(int fd, const std::string& path);
    void openFailed(const std::string& path, int error, std::string why);
};

}  // namespace NS_UTL
