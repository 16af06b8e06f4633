#include "cls/tarvo/util/common_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

// The dump file, open for writing; closed on every way out. Only a regular
// file is taken: a FIFO, device or socket under the name is refused before
// anything is written, and opening never waits for a FIFO's other end.
class OutputFile {
public:
    // An empty path opens nothing.
    explicit OutputFile(const std::string& path)
    {
        if (path.empty()) {
            return;
        }
        // A link planted under the file's name in a shared directory must
        // not redirect the write. No O_TRUNC: nothing is cut before the file
        // is known to be regular.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            return;
        }
        struct stat st = {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
            (void)close(fd);
            return;
        }
        fd_ = fd;
        path_ = path;
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    ~OutputFile()
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    // Writes all of data and closes the file; false when any byte or the
    // close failed.
    bool WriteAllAndClose(const void* data, size_t size)
    {
        const char* next = static_cast<const char*>(data);
        bool written = true;
        while (size > 0) {
            const ssize_t n = write(fd_, next, std::min<size_t>(size, SSIZE_MAX));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                written = false;
                break;
            }
            next += n;
            size -= static_cast<size_t>(n);
        }
        const int closed = close(fd_);
        fd_ = -1;
        return written && closed == 0;
    }

    // Removes what was written, unless the name meanwhile names another file.
    void Remove() const
    {
        struct stat st = {};
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
            (void)unlink(path_.c_str());
        }
    }

private:
    int fd_ = -1;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace

void CommonUtil::WriteToFile(const std::string& directory, const std::string& fileName, const void* data,
    unsigned long size)
{
    TARVO_LOGI("Dump file name:%s", fileName.c_str());
    // The directory is resolved, not the whole path, so new files can be created.
    char resolved[PATH_MAX] = {0};
    if (realpath(directory.c_str(), resolved) == nullptr) {
        TARVO_LOGE("realpath failed !!! ");
        return;
    }
    std::string path(resolved);
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    path += fileName;
    // A name with a directory part would leave the resolved directory.
    const bool plainName = !fileName.empty() && fileName.find('/') == std::string::npos;
    OutputFile file(plainName ? path : std::string());
    if (!file.IsOpen()) {
        TARVO_LOGE("%s open failed !!! ", path.c_str());
        return;
    }
    // A dump cut short would pass for a whole image: none is left.
    if (!file.WriteAllAndClose(data, size)) {
        TARVO_LOGE("write op output file failed !!!");
        file.Remove();
    }
}

std::string CommonUtil::ReplaceAll(std::string str, const std::string& from, const std::string& to)
{
    for (size_t pos = str.find(from); pos != std::string::npos; pos = str.find(from)) {
        str.replace(pos, from.size(), to);
    }
    return str;
}

} // namespace tarvo
