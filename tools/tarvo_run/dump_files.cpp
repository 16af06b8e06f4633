/*
 * Finds the dump files of one run by comparing two listings of the client dump directory, one
 * taken by the constructor and one by MoveInto. The watch must therefore be built before the run
 * writes its first dump. A file is picked when its name is absent from the first listing or its
 * time or size has changed since.
 */
#include "tools/tarvo_run/dump_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/file_bytes.h"

namespace tarvo_run {

namespace {

using DirSnapshot = std::map<std::string, std::pair<int64_t, uint64_t>>;

// A directory that cannot be opened gives an empty snapshot, so all files found later count as
// new.
DirSnapshot Snapshot(const std::string& dir)
{
    DirSnapshot snapshot;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        return snapshot;
    }
    while (const dirent* entry = readdir(handle)) {
        struct stat status = {};
        const std::string name = entry->d_name;
        if (stat((dir + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            // Seconds and nanoseconds in one integer: 2 s and 5 ns become 2000000005.
            snapshot[name] = {static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                static_cast<uint64_t>(status.st_size)};
        }
    }
    closedir(handle);
    return snapshot;
}

// rename, or across file systems a copy through the one writer and an unlink.
bool Move(const std::string& from, const std::string& to, std::string& reason)
{
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        reason = std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    tarvo_tools::FileReadError readError;
    if (!tarvo_tools::ReadRegularFile(from, bytes, readError)) {
        reason = readError.Sentence(from);
        return false;
    }
    // The source is unlinked only after this write succeeds, so a failed copy leaves the dump
    // where it was.
    tarvo_tools::FileWriteError writeError;
    if (!tarvo_tools::WriteFileAtomically(to, bytes.data(), bytes.size(), writeError)) {
        reason = writeError.sentence;
        return false;
    }
    (void)unlink(from.c_str());
    return true;
}

} // namespace

DumpWatch::DumpWatch(std::string& note)
{
    for (const char* dir : {"/data", "/data/local", "/data/local/tmp"}) {
        // mkdir makes one level at a time, so the order is outermost first and a failure ends the
        // loop.
        if (mkdir(dir, 0775) != 0 && errno != EEXIST) {
            note = std::string("cannot create ") + dir + ": " + std::strerror(errno);
            break;
        }
    }
    before_ = Snapshot(CLIENT_DUMP_DIR);
}

std::vector<DumpFile> DumpWatch::MoveInto(const std::string& modelName, const std::string& dir, std::string& note) const
{
    std::vector<DumpFile> moved;
    const std::string into = dir.back() == '/' ? dir : dir + "/";
    for (const auto& entry : Snapshot(CLIENT_DUMP_DIR)) {
        const auto old = before_.find(entry.first);
        if (entry.first.compare(0, modelName.size(), modelName) != 0 ||
            (old != before_.end() && old->second == entry.second)) {
            continue;
        }
        const std::string from = std::string(CLIENT_DUMP_DIR) + entry.first;
        std::string reason;
        if (!Move(from, into + entry.first, reason)) {
            note = "cannot move " + from + " into " + into + ": " + reason;
            // A file that stays behind is still listed, under its old path; `note` keeps the last
            // such failure.
            moved.push_back({from, entry.second.second});
            continue;
        }
        moved.push_back({into + entry.first, entry.second.second});
    }
    return moved;
}

} // namespace tarvo_run
