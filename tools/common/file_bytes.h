// Whole-file reads and writes shared by the tools. Only regular files are
// read or replaced: a FIFO would block the open, a directory fails only on
// the first read, and a device such as /dev/zero never ends.
#ifndef TOOLS_COMMON_FILE_BYTES_H
#define TOOLS_COMMON_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo_tools {

// Why a read stopped; each tool words its own sentence from it.
struct FileReadError {
    enum class Step { OPEN, REGULAR, READ };
    Step step = Step::OPEN;
    std::string reason; // strerror text, or "it is not a regular file"

    // "cannot open PATH: REASON" or "cannot read PATH: REASON", without a
    // full stop.
    std::string Sentence(const std::string& path) const;
};

// Reads the regular file at `path` whole into `bytes`, which is left as it
// was on failure.
bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& bytes, FileReadError& error);

// A regular file opened without blocking, for the readers that check its
// size and header before they read, and allocate, the rest.
class RegularFileReader {
public:
    RegularFileReader() = default;
    ~RegularFileReader();
    RegularFileReader(const RegularFileReader&) = delete;
    RegularFileReader& operator=(const RegularFileReader&) = delete;

    bool Open(const std::string& path, FileReadError& error);
    uint64_t Size() const { return size_; }
    int Descriptor() const { return fd_; }
    // `bytes` becomes the `count` bytes at `offset`; a file shorter than
    // that is a read error.
    bool Read(uint64_t offset, size_t count, std::vector<uint8_t>& bytes, FileReadError& error);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Why a write failed, as one sentence without a full stop:
// "cannot write PATH: REASON".
struct FileWriteError {
    std::string sentence;
};

// Replaces the whole content of `path` with `size` bytes at `data`. The bytes
// go to a new file in the same directory, which is renamed over `path` only
// once every byte is on disk; a failed write removes it, so `path` is either
// the old file or the complete new one, never empty or cut short. A
// character device (/dev/null) is written to directly; anything else that
// is not a regular file (a FIFO, a directory) is refused; a symbolic link
// is written through, to its target even when that is not there yet.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, FileWriteError& error);

// Whether two names reach the same file: the same inode when both exist,
// otherwise the same name in the same (resolved) directory, a symbolic link
// to a missing file standing for its target. An empty name
// is never the same as anything, nor is a character device (it takes
// every output written to it).
bool SameFile(const std::string& a, const std::string& b);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_FILE_BYTES_H
