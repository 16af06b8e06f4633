// Whole-file reads shared by the tools. Only regular files are read: a FIFO
// would block the open, a directory fails only on the first read, and a
// device such as /dev/zero never ends.
#ifndef TOOLS_COMMON_FILE_BYTES_H
#define TOOLS_COMMON_FILE_BYTES_H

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

} // namespace tarvo_tools

#endif // TOOLS_COMMON_FILE_BYTES_H
