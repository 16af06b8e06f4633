// A private directory under the system's temporary directory, removed with
// everything in it when the test is done.
#ifndef TESTS_TOOLS_COMMON_SCRATCH_DIR_H
#define TESTS_TOOLS_COMMON_SCRATCH_DIR_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarvo_test {

// Makes a uniquely named directory for one test and deletes it on destruction, next to small
// helpers that read, write and look for files. Creation can fail, which leaves the path empty, so
// check Ok() before joining names with the / operator. Clean-up goes one level deep: files and
// empty subdirectories go, but a filled subdirectory stays and keeps its parent.
class ScratchDir {
public:
    ScratchDir()
    {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvo-tools-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    ~ScratchDir()
    {
        if (path_.empty()) {
            return;
        }
        if (DIR* d = opendir(path_.c_str())) {
            for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") {
                    const std::string entry = path_ + "/" + name;
                    if (unlink(entry.c_str()) != 0) {
                        (void)rmdir(entry.c_str()); // an empty directory a test made
                    }
                }
            }
            closedir(d);
        }
        (void)rmdir(path_.c_str());
    }
    // A copy would delete the directory while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

inline bool FileExists(const std::string& path)
{
    struct stat st = {};
    // True for a directory too.
    return stat(path.c_str(), &st) == 0;
}

} // namespace tarvo_test

#endif // TESTS_TOOLS_COMMON_SCRATCH_DIR_H
