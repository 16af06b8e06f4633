// Opening the files a user names without blocking, and whole-file reads of
// regular files only, shared by the plug-in, the trace engine and the tools:
// a FIFO would block the open, a directory fails only on the first read, and
// a device such as /dev/zero never ends.
#ifndef VEXA_REGULAR_FILE_H
#define VEXA_REGULAR_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

// What the opened file may be: a library or an input must be a regular file;
// an output may also be a character device such as /dev/null.
enum class OpenedFileKind { REGULAR, REGULAR_OR_CHARACTER_DEVICE };

// Opens `path` with `flags` plus O_NONBLOCK and O_CLOEXEC (no open waits for
// a FIFO's other end), then checks the opened file with fstat. Returns the
// descriptor, with O_NONBLOCK cleared again, or -1 with `reason` set to a
// fixed text ("it is not a regular file", ...) or to null when errno says
// why. Nothing is truncated before the check: pass no O_TRUNC.
int OpenWithoutBlocking(const char* path, int flags, mode_t mode, OpenedFileKind kind, const char*& reason) noexcept;

// Reads `count` bytes at `offset` of `fd`, again after EINTR and short reads.
// Returns how many were read: fewer when the file ends there (errno 0) or a
// read fails (errno says why).
size_t ReadFullyAt(int fd, void* out, size_t count, uint64_t offset) noexcept;

enum class RegularFileRead {
    OK,
    NOT_REGULAR, // not a regular file, or fstat failed
    TOO_LARGE,   // more than the limit
    READ_FAILED, // read(2) failed; errno tells why
    NO_MEMORY,
};

// Reads the regular file open at `fd` whole into `bytes`, at most `limit`
// bytes; `bytes` is left as it was on failure. Never throws; does not close
// `fd`. Open the file with O_NONBLOCK so that the open itself cannot block.
RegularFileRead ReadRegularFileFd(int fd, size_t limit, std::vector<uint8_t>& bytes) noexcept;

} // namespace vexa

#endif // VEXA_REGULAR_FILE_H
