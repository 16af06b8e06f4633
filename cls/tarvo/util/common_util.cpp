#include "cls/tarvo/util/common_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

// Closes whatever was opened on every way out.
class OutputFile {
public:
    // An empty path opens nothing.
    explicit OutputFile(const std::string& path)
    {
        if (path.empty()) {
            return;
        }
        // A link planted under the file's name in a shared directory must
        // not redirect the write.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            return;
        }
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            (void)close(fd);
        }
    }
    ~OutputFile()
    {
        if (file_ != nullptr) {
            (void)fclose(file_);
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* Get() const { return file_; }

private:
    FILE* file_ = nullptr;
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
    if (file.Get() == nullptr) {
        TARVO_LOGE("%s open failed !!! ", path.c_str());
        return;
    }
    if (size != 0 && fwrite(data, 1, size, file.Get()) < size) {
        TARVO_LOGE("write op output file failed !!!");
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
