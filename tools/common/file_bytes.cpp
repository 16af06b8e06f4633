#include "tools/common/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvo_tools {

std::string FileReadError::Sentence(const std::string& path) const
{
    return (step == Step::OPEN ? "cannot open " : "cannot read ") + path + ": " + reason;
}

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& bytes, FileReadError& error)
{
    const auto fail = [&error](FileReadError::Step step, std::string reason) {
        error.step = step;
        error.reason = std::move(reason);
        return false;
    };
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(FileReadError::Step::OPEN, std::strerror(errno));
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return fail(FileReadError::Step::REGULAR, "it is not a regular file");
    }
    std::vector<uint8_t> contents;
    uint8_t chunk[65536];
    while (true) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int readErrno = errno;
            close(fd);
            return fail(FileReadError::Step::READ, std::strerror(readErrno));
        }
        if (got == 0) {
            break;
        }
        contents.insert(contents.end(), chunk, chunk + got);
    }
    close(fd);
    bytes = std::move(contents);
    return true;
}

} // namespace tarvo_tools
