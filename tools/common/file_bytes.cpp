/*
 * Reads regular files whole or piece by piece, and writes a file by filling a temporary one beside
 * it and renaming that over the target. Both ways of reading open through the same non-blocking
 * helper and report a step and a reason, which the caller turns into a sentence. A reader object
 * must be opened before it is read, and it keeps its descriptor until it is destroyed. Symbolic
 * links are resolved before a write or a name comparison, so both work on the file a link leads
 * to.
 */
#include "tools/common/file_bytes.h"

#include "infra/common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarvo_tools {

std::string FileReadError::Sentence(const std::string& path) const
{
    // Only OPEN says "cannot open"; REGULAR shares the READ wording, as in "cannot read x: it is
    // not a regular file".
    return (step == Step::OPEN ? "cannot open " : "cannot read ") + path + ": " + reason;
}

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& bytes, FileReadError& error)
{
    const auto fail = [&error](FileReadError::Step step, std::string reason) {
        error.step = step;
        error.reason = std::move(reason);
        return false;
    };
    const char* reason = nullptr;
    const int fd = vexa::OpenWithoutBlocking(path.c_str(), O_RDONLY, 0, vexa::OpenedFileKind::REGULAR, reason);
    if (fd < 0) {
        // A non-null reason means the file was refused for its kind; otherwise errno tells why the
        // open failed.
        return reason != nullptr ? fail(FileReadError::Step::REGULAR, reason)
                                 : fail(FileReadError::Step::OPEN, std::strerror(errno));
    }
    const vexa::RegularFileRead result = vexa::ReadRegularFileFd(fd, SIZE_MAX, bytes);
    // Saved at once, because close may overwrite errno before the switch turns it into text.
    const int readErrno = errno;
    close(fd);
    switch (result) {
        case vexa::RegularFileRead::OK: return true;
        case vexa::RegularFileRead::NOT_REGULAR: return fail(FileReadError::Step::REGULAR, "it is not a regular file");
        case vexa::RegularFileRead::READ_FAILED: return fail(FileReadError::Step::READ, std::strerror(readErrno));
        case vexa::RegularFileRead::TOO_LARGE: return fail(FileReadError::Step::READ, std::strerror(EFBIG));
        case vexa::RegularFileRead::NO_MEMORY: return fail(FileReadError::Step::READ, std::strerror(ENOMEM));
    }
    return fail(FileReadError::Step::READ, "unknown failure");
}

RegularFileReader::~RegularFileReader()
{
    if (fd_ >= 0) {
        (void)close(fd_);
    }
}

bool RegularFileReader::Open(const std::string& path, FileReadError& error)
{
    const char* reason = nullptr;
    const int fd = vexa::OpenWithoutBlocking(path.c_str(), O_RDONLY, 0, vexa::OpenedFileKind::REGULAR, reason);
    if (fd < 0) {
        error.step = reason != nullptr ? FileReadError::Step::REGULAR : FileReadError::Step::OPEN;
        error.reason = reason != nullptr ? reason : std::strerror(errno);
        return false;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || status.st_size < 0) {
        error.step = FileReadError::Step::READ;
        error.reason = std::strerror(errno);
        (void)close(fd);
        return false;
    }
    // The members are set only after both checks pass, so a failed Open closes its own descriptor
    // and leaves the reader as it was.
    fd_ = fd;
    size_ = static_cast<uint64_t>(status.st_size);
    return true;
}

bool RegularFileReader::Read(uint64_t offset, size_t count, std::vector<uint8_t>& bytes, FileReadError& error)
{
    error.step = FileReadError::Step::READ;
    try {
        // The resize comes before the read and is not undone, so after a failed read `bytes` has
        // the new size but no dependable content. Whatever resize throws is reported as lack of
        // memory.
        bytes.resize(count);
    } catch (...) {
        error.reason = std::strerror(ENOMEM);
        return false;
    }
    if (vexa::ReadFullyAt(fd_, bytes.data(), count, offset) != count) {
        // An errno of 0 with too few bytes is taken as the file ending early, for instance when it
        // shrank after Open measured it.
        error.reason = errno == 0 ? "it is shorter than its size said" : std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "a/b" gives "a", while "/b" gives "/", since cutting at the slash would leave an empty name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a chain of symbolic links ends, followed as far as the kernel
// would: a link to a file not yet there names the file a write through it
// makes.
std::string LinkEnd(std::string path)
{
    // The bound also ends a cycle: with a -> b -> a the loop stops after 40 hops and returns the
    // name it has reached.
    constexpr int MAX_HOPS = 40;
    for (int hop = 0; hop < MAX_HOPS; ++hop) {
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            break;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(path.c_str(), &target[0], target.size());
        // readlink cuts a long target short without an error, so a completely filled buffer counts
        // as a failure.
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            break;
        }
        target.resize(static_cast<size_t>(length));
        // A relative target starts from the link's own directory: /a/b pointing to c becomes /a/c.
        path = target[0] == '/' ? target : DirectoryOf(path) + "/" + target;
    }
    return path;
}

// The file the bytes end up in: a link's target, so the link stays (also
// a target not yet there).
std::string Destination(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    // realpath fails when the file is missing, which is normal for a new output, so the links are
    // then followed by hand.
    if (resolved == nullptr) {
        return LinkEnd(path);
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            // A write that returns 0 sets no errno, so EIO gives the caller a reason to print.
            errno = wrote == 0 ? EIO : errno;
            return false;
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

// The directory resolved, the last name kept; the name itself when the
// directory cannot be resolved.
std::string CanonicalName(const std::string& linkOrPath)
{
    // In /w with a directory out, "out/../a.npy" and "a.npy" both become "/w/a.npy", though a.npy
    // need not exist.
    const std::string path = LinkEnd(linkOrPath);
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* dir = realpath(DirectoryOf(path).c_str(), nullptr);
    if (dir == nullptr) {
        return path;
    }
    std::string result = std::string(dir) + "/" + name;
    std::free(dir);
    return result;
}

} // namespace

bool SameFile(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty()) {
        return false;
    }
    struct stat first = {};
    struct stat second = {};
    // stat follows links, so hard and symbolic links to one file match. The device is compared
    // too, as inode numbers are unique only within one file system.
    if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0) {
        // A device is written to, never replaced: /dev/null may take several outputs.
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino && !S_ISCHR(first.st_mode);
    }
    return CanonicalName(a) == CanonicalName(b);
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, FileWriteError& error)
{
    const auto fail = [&error, &path](const std::string& reason) {
        error.sentence = "cannot write " + path + ": " + reason;
        return false;
    };
    if (path.empty()) {
        return fail("the name is empty");
    }
    const std::string target = Destination(path);
    struct stat existing = {};
    if (lstat(target.c_str(), &existing) == 0 && S_ISCHR(existing.st_mode)) {
        // A device such as /dev/null takes the bytes as they come; it cannot be replaced.
        const char* reason = nullptr;
        const int fd = vexa::OpenWithoutBlocking(target.c_str(), O_WRONLY, 0,
            vexa::OpenedFileKind::REGULAR_OR_CHARACTER_DEVICE, reason);
        if (fd < 0) {
            return fail(reason != nullptr ? reason : std::strerror(errno));
        }
        bool written = WriteAll(fd, static_cast<const uint8_t*>(data), size);
        int failure = errno;
        if (close(fd) != 0 && written) {
            written = false;
            failure = errno;
        }
        return written || fail(std::strerror(failure));
    }
    // A target that does not exist fails lstat and passes here, to be created by the rename.
    if (lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        return fail("it is neither a regular file nor a character device");
    }
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // mkstemp replaces the X's in place, so `pattern` then holds the name to rename or unlink.
    std::string pattern = DirectoryOf(target) + "/.tarvo-write-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // file gets mode 0644.
    umask(mask);
    bool written = fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, static_cast<const uint8_t*>(data), size);
    // Kept before close and unlink, which may change errno, so the first failure is the one
    // reported.
    int reason = errno;
    // The close can be the first to report a full disk.
    if (close(fd) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (written && rename(pattern.c_str(), target.c_str()) != 0) {
        written = false;
        reason = errno;
    }
    if (!written) {
        (void)unlink(pattern.c_str());
        return fail(std::strerror(reason));
    }
    return true;
}

} // namespace tarvo_tools
