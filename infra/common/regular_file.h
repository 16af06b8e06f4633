// Whole-file reads of regular files only, shared by the plug-in and the
// tools: a FIFO would block, a directory fails only on the first read, and a
// device such as /dev/zero never ends.
#ifndef VEXA_REGULAR_FILE_H
#define VEXA_REGULAR_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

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
