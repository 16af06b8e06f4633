// The client dump directory for tests that dump with the "client" option:
// its parents made as mkdir -p would, and on the way out the files the test
// wrote removed together with every directory of the path that was missing
// at the start. Other dump tests expect the directory absent again.
//
// The dump directories are fixed paths under /data, so every test that may
// reach them runs through tests/private_data.sh, with a /data of its own, and
// first checks that it did (PrivateDataDir()).
#ifndef TESTS_CLS_TARVO_CLIENT_DUMP_AREA_H
#define TESTS_CLS_TARVO_CLIENT_DUMP_AREA_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tarvo_test {

// "" inside the namespace of tests/private_data.sh, which leaves its mark in
// the private /data; otherwise why the test must not go on.
inline std::string PrivateDataDir()
{
    struct stat st = {};
    if (lstat("/data/.tarvo-private-data", &st) == 0 && S_ISREG(st.st_mode)) {
        return "";
    }
    return "/data here is the machine's own, which tests never touch: run this test through "
           "tests/private_data.sh, as ctest does";
}

class ClientDumpArea {
public:
    static constexpr const char* DIR_PATH = "/data/local/tmp/dump";

    ClientDumpArea()
    {
        for (const char* dir : PATH_DIRS) {
            if (!IsDirectory(dir)) {
                absent_.push_back(dir);
            }
        }
    }
    ~ClientDumpArea()
    {
        for (const std::string& prefix : prefixes_) {
            for (const std::string& name : FilesStartingWith(DIR_PATH, prefix)) {
                files_.push_back(std::string(DIR_PATH) + "/" + name);
            }
        }
        for (const std::string& file : files_) {
            (void)unlink(file.c_str());
        }
        // Fails, harmlessly, where others' files remain.
        for (auto it = absent_.rbegin(); it != absent_.rend(); ++it) {
            (void)rmdir(*it);
        }
    }
    ClientDumpArea(const ClientDumpArea&) = delete;
    ClientDumpArea& operator=(const ClientDumpArea&) = delete;

    // Makes /data/local/tmp; "" when it exists now, else why not.
    static std::string MakeParents()
    {
        for (const char* dir : PATH_DIRS) {
            if (std::strcmp(dir, DIR_PATH) == 0) {
                break;
            }
            if (mkdir(dir, 0775) != 0 && (errno != EEXIST || !IsDirectory(dir))) {
                return std::string("cannot create ") + dir + ": " + std::strerror(errno);
            }
        }
        return "";
    }

    void RemoveAtEnd(const std::string& path) { files_.push_back(path); }
    // Every file of the directory whose name starts with `prefix`, as it is at the end.
    void RemoveAtEndStartingWith(const std::string& prefix) { prefixes_.push_back(prefix); }

    static bool IsDirectory(const std::string& path)
    {
        struct stat st = {};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    static std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix)
    {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            return names;
        }
        for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0 && name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static constexpr const char* PATH_DIRS[] = {"/data", "/data/local", "/data/local/tmp", DIR_PATH};

    std::vector<const char*> absent_;
    std::vector<std::string> files_;
    std::vector<std::string> prefixes_;
};

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_CLIENT_DUMP_AREA_H
