#include "infra/common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vexa {

int OpenWithoutBlocking(const char* path, int flags, mode_t mode, OpenedFileKind kind, const char*& reason) noexcept
{
    reason = nullptr;
    const char* const wrongKind = kind == OpenedFileKind::REGULAR ? "it is not a regular file"
                                                                  : "it is neither a regular file nor a character device";
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A FIFO without a reader, or a socket, refuses a non-blocking open for writing.
        const int openErrno = errno;
        struct stat status = {};
        if (openErrno == ENXIO && stat(path, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
            reason = wrongKind;
        }
        errno = openErrno;
        return -1;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        const int statErrno = errno;
        (void)close(fd);
        errno = statErrno;
        return -1;
    }
    const bool allowed = S_ISREG(status.st_mode) ||
                         (kind == OpenedFileKind::REGULAR_OR_CHARACTER_DEVICE && S_ISCHR(status.st_mode));
    // A terminal written to without blocking would drop bytes.
    const int statusFlags = allowed ? fcntl(fd, F_GETFL) : -1;
    if (!allowed || statusFlags < 0 || fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        const int fcntlErrno = errno;
        (void)close(fd);
        if (allowed) {
            errno = fcntlErrno;
        } else {
            reason = wrongKind;
        }
        return -1;
    }
    return fd;
}

size_t ReadFullyAt(int fd, void* out, size_t count, uint64_t offset) noexcept
{
    auto* bytes = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = pread(fd, bytes + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

RegularFileRead ReadRegularFileFd(int fd, size_t limit, std::vector<uint8_t>& bytes) noexcept
{
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return RegularFileRead::NOT_REGULAR;
    }
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > limit) {
        return RegularFileRead::TOO_LARGE;
    }
    try {
        std::vector<uint8_t> contents;
        contents.reserve(static_cast<size_t>(status.st_size));
        uint8_t chunk[65536];
        while (true) {
            const ssize_t got = read(fd, chunk, sizeof(chunk));
            // A signal can interrupt read before any data arrives, so the call is repeated.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return RegularFileRead::READ_FAILED;
            }
            if (got == 0) {
                break;
            }
            // The file may grow while it is read.
            if (static_cast<size_t>(got) > limit - contents.size()) {
                return RegularFileRead::TOO_LARGE;
            }
            // Appending only after the check keeps contents.size() at or below limit, so the
            // subtraction in that check cannot wrap.
            contents.insert(contents.end(), chunk, chunk + got);
        }
        bytes = std::move(contents);
    } catch (...) {
        return RegularFileRead::NO_MEMORY;
    }
    return RegularFileRead::OK;
}

} // namespace vexa
