/*
 * Maps a host errno value to the nearest system code. EEXIST gives 183, which systemMessageText
 * reports as "Already exists", and any value not listed, EINTR for one, falls to
 * ERROR_INVALID_PARAMETER.
 */
#include "platform_win32.h"

#include <cerrno>

namespace NS_PLATFORM {

DWORD systemCodeFromErrno(int hostErrno) {
    switch (hostErrno) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
        case EFBIG:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return 183;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace NS_PLATFORM
