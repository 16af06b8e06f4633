/*
 * Reads an open regular file into memory under a size limit, checking the reported size first and
 * the bytes actually read again in the loop. The data gathers in a local vector that is moved to
 * the caller only at end of file.
 */
#include "infra/common/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vexa {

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
