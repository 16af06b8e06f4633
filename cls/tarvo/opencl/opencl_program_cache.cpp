/*
 * Keeps built OpenCL programs on disk and turns them back into programs without compiling their
 * source. Enabled decides once whether the cache is usable: it reads the setting, probes the
 * driver, collects the platform and device strings and opens the directory, whose descriptor then
 * serves as the on switch. Key adds a program's own name, text and options to those strings, and
 * Load and Store use the result to name and verify the entry file, so both need Enabled to have
 * returned true. The checksum handed back by Load or Store goes into the next Store, which skips a
 * binary that is already stored. No lock is taken, so calls on one object must not overlap.
 */
#include "cls/tarvo/opencl/opencl_program_cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "infra/common/regular_file.h"
#include "sys_param.h"

namespace tarvo {
namespace {

constexpr unsigned int PARAMETER_BUFFER_SIZE = 4096;

// The bytes of a string-valued clGet*Info query, without the NUL.
template <typename Fn, typename Object, typename Param>
cl_int QueryText(const char* entryPoint, Object object, Param param, std::string& text)
{
    // The first call asks only for the length, the second fetches the text.
    size_t size = 0;
    cl_int ret = CallOpencl<Fn>(entryPoint, object, param, static_cast<size_t>(0), nullptr, &size);
    if (ret != CL_SUCCESS) {
        return ret;
    }
    // One byte more than the driver asked for, all zeroed, so the text ends in a NUL even if the
    // driver's length leaves it out.
    std::unique_ptr<char[]> value(new (std::nothrow) char[size + 1]());
    if (value == nullptr) {
        return CL_OUT_OF_HOST_MEMORY;
    }
    ret = CallOpencl<Fn>(entryPoint, object, param, size, value.get(), nullptr);
    if (ret == CL_SUCCESS) {
        try {
            // Copies up to the first NUL. Running out of memory becomes an OpenCL error code, so
            // callers have a single kind of failure to handle.
            text.assign(value.get());
        } catch (...) {
            return CL_OUT_OF_HOST_MEMORY;
        }
    }
    return ret;
}

// `path` without empty and "." components, each ".." taking away the one
// before it, and no trailing slash: what is judged is then also what is
// opened, and the last component is the directory itself, never "." or "".
std::string NormalisePath(const std::string& path)
{
    // "/a/./b/../c//" gives the parts a, b, then a again after "..", then c, and so "/a/c". A ".."
    // at the root is dropped, and a path with no parts left becomes "/".
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // Steps over the slash. After the last part this is path.size() + 1, which ends the loop.
        start = end + 1;
    }
    std::string normal;
    for (const std::string& part : parts) {
        normal += "/" + part;
    }
    return normal.empty() ? "/" : normal;
}

// Creates the missing directories of the normalised `path`, each private to
// the user; 0, or why the directory could not be made: the first failure on
// the way to it (the last one would only say that a parent is missing).
int MakeDirectories(const std::string& path)
{
    int firstFailure = 0;
    // Starts at 1 to skip the leading slash: for "/a/b/c" the loop makes "/a" and "/a/b", and the
    // call after it makes "/a/b/c". A failure on the way does not stop it, since only the last
    // directory decides the result.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST && firstFailure == 0) {
            firstFailure = errno;
        }
    }
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        return 0;
    }
    return firstFailure != 0 ? firstFailure : errno;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered: if 4096 of 10000 go out, the next round
        // offers the 5904 from offset 4096. An interrupted call is repeated, and a result of 0
        // counts as failure so the loop cannot spin forever.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The binary of a program built for the context's one device.
cl_int ProgramBinary(cl_program program, std::vector<uint8_t>& binary)
{
    // The driver returns one size per device, so a single size_t is room enough only for a program
    // with one device.
    size_t size = 0;
    cl_int ret = CallOpencl<decltype(&::clGetProgramInfo)>(
        "clGetProgramInfo", program, static_cast<cl_program_info>(CL_PROGRAM_BINARY_SIZES), sizeof(size), &size,
        nullptr);
    if (ret != CL_SUCCESS) {
        return ret;
    }
    // A size of 0 means the driver has no binary to give. Oversized ones are turned away before
    // memory is taken for them.
    if (size == 0 || size > PROGRAM_ENTRY_MAX_BYTES) {
        return CL_INVALID_BINARY;
    }
    try {
        binary.assign(size, 0);
    } catch (...) {
        return CL_OUT_OF_HOST_MEMORY;
    }
    // The query wants an array of pointers, one per device, and writes each binary where its
    // pointer leads. The size passed is therefore that of the pointer, not of the binary.
    unsigned char* target = binary.data();
    return CallOpencl<decltype(&::clGetProgramInfo)>("clGetProgramInfo", program,
        static_cast<cl_program_info>(CL_PROGRAM_BINARIES), sizeof(target), &target, nullptr);
}

} // namespace

std::string ReadProgramCacheDirFromEnvironment()
{
    // secure_getenv gives null in a process running with raised privileges, such as a setuid
    // program, so the variable cannot turn the cache on there.
    const char* value = secure_getenv(PROGRAM_CACHE_DIR_ENV);
    try {
        return value == nullptr ? std::string() : std::string(value);
    } catch (...) {
        return std::string();
    }
}

std::string ReadProgramCacheDirFromParameters()
{
    // No memory, and a result of 0 or less from GetParameter, both count as no directory
    // configured, which leaves the cache off.
    std::unique_ptr<char[]> value(new (std::nothrow) char[PARAMETER_BUFFER_SIZE]());
    if (value == nullptr || GetParameter(PROGRAM_CACHE_DIR_PARAMETER, "", value.get(), PARAMETER_BUFFER_SIZE) <= 0) {
        return std::string();
    }
    try {
        return std::string(value.get());
    } catch (...) {
        return std::string();
    }
}

std::string ReadProgramCacheSetting()
{
#ifdef __OHOS__
    return ReadProgramCacheDirFromParameters();
#else
    return ReadProgramCacheDirFromEnvironment();
#endif
}

OpenclProgramCache::~OpenclProgramCache()
{
    // -1 marks a directory that was never opened; 0 is a valid descriptor.
    if (dirFd_ >= 0) {
        (void)close(dirFd_);
    }
}

bool OpenclProgramCache::Enabled()
{
    if (decided_) {
        return dirFd_ >= 0;
    }
    // Set before any of the work, so a failed attempt is not repeated and its warning not logged
    // again.
    decided_ = true;
    const std::string directory = ReadProgramCacheSetting();
    if (directory.empty()) {
        return false;
    }
    // Probed without a call: a driver without them simply has no cache.
    for (const char* entryPoint : {"clGetProgramInfo", "clCreateProgramWithBinary"}) {
        if (OpenclWrapper::GetInstance().GetSymbol(entryPoint) == nullptr) {
            TARVO_LOGI("program cache off: the driver has no %s", entryPoint);
            return false;
        }
    }
    // The identity comes first so that an open descriptor implies a complete identity. In the
    // other order, a failed query would leave the descriptor set and the next call would report
    // the cache as on.
    if (!ReadDeviceIdentity() || !Open(directory)) {
        return false;
    }
    TARVO_LOGI("program cache in %s", directory_.c_str());
    return true;
}

bool OpenclProgramCache::Open(const std::string& setting)
{
    // Enabled has already turned away the empty setting, so there is a first character. A relative
    // path would depend on the working directory.
    if (setting[0] != '/') {
        TARVO_LOGW("program cache off: %s is not an absolute path", setting.c_str());
        return false;
    }
    // Longer names cannot be opened, nor logged whole.
    if (setting.size() >= PATH_MAX) {
        TARVO_LOGW("program cache off: the directory's name is %zu bytes long, the limit is %d", setting.size(),
            PATH_MAX - 1);
        return false;
    }
    std::string directory;
    try {
        directory = NormalisePath(setting);
    } catch (...) {
        return false;
    }
    const char* path = directory.c_str();
    // O_NOFOLLOW refuses a link only as the last component; links earlier in the path are
    // followed. A trailing slash would defeat it, which is one reason for normalising first.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path, flags);
    // Only a missing directory is created; other failures go straight to the report below.
    if (fd < 0 && errno == ENOENT) {
        const int made = MakeDirectories(directory);
        if (made != 0) {
            TARVO_LOGW("program cache off: cannot create the directory %s (%s)", path, strerror(made));
            return false;
        }
        fd = open(path, flags);
    }
    if (fd < 0) {
        // Saved because lstat may overwrite errno. The lstat only chooses the wording; the open
        // has already failed.
        const int openErrno = errno;
        struct stat link = {};
        if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            TARVO_LOGW("program cache off: %s is a symbolic link", path);
        } else {
            TARVO_LOGW("program cache off: cannot open the directory %s (%s)", path, strerror(openErrno));
        }
        return false;
    }
    // Judged on the directory opened, not on the path again.
    struct stat status = {};
    // The directory must belong to the effective user and be writable by nobody else, as its
    // binaries are handed to the driver. Mode 0755 passes, 0775 is refused for its group write
    // bit.
    const char* problem = nullptr;
    if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        problem = "is not a directory";
    } else if (status.st_uid != geteuid()) {
        problem = "is not owned by this user";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = "is writable by others";
    }
    if (problem != nullptr) {
        TARVO_LOGW("program cache off: %s %s", path, problem);
        (void)close(fd);
        return false;
    }
    // `path` points into `directory` and must not be used after this move. The descriptor now
    // belongs to the object, and the destructor closes it.
    directory_ = std::move(directory);
    dirFd_ = fd;
    return true;
}

bool OpenclProgramCache::ReadDeviceIdentity()
{
    cl_device_id device = OpenclContextMngr::GetInstance().GetDevice();
    cl_platform_id platform = nullptr;
    cl_int ret = CallOpencl<decltype(&::clGetDeviceInfo)>(
        "clGetDeviceInfo", device, static_cast<cl_device_info>(CL_DEVICE_PLATFORM), sizeof(platform), &platform,
        nullptr);
    // One row per identity string: the words for the warning, which object to ask, the parameter,
    // and the key member that receives the answer.
    struct Query {
        const char* what;
        bool platform;
        cl_uint param;
        std::string ProgramKey::*field;
    };
    const Query queries[] = {
        {"platform name", true, CL_PLATFORM_NAME, &ProgramKey::platformName},
        {"platform version", true, CL_PLATFORM_VERSION, &ProgramKey::platformVersion},
        {"device name", false, CL_DEVICE_NAME, &ProgramKey::deviceName},
        {"device version", false, CL_DEVICE_VERSION, &ProgramKey::deviceVersion},
        {"driver version", false, CL_DRIVER_VERSION, &ProgramKey::driverVersion},
    };
    if (ret != CL_SUCCESS) {
        TARVO_LOGW("program cache off: cannot read the device's platform (%s)", OpenclErrorName(ret));
        return false;
    }
    for (const Query& query : queries) {
        std::string& text = identity_.*query.field;
        // Platform and device queries have different function and parameter types, so each needs
        // its own QueryText instance.
        ret = query.platform
            ? QueryText<decltype(&::clGetPlatformInfo)>("clGetPlatformInfo", platform,
                  static_cast<cl_platform_info>(query.param), text)
            : QueryText<decltype(&::clGetDeviceInfo)>("clGetDeviceInfo", device,
                  static_cast<cl_device_info>(query.param), text);
        if (ret != CL_SUCCESS) {
            TARVO_LOGW("program cache off: cannot read the %s (%s)", query.what, OpenclErrorName(ret));
            return false;
        }
    }
    return true;
}

ProgramKey OpenclProgramCache::Key(const std::string& programName, const std::string& text, const char* options) const
{
    ProgramKey key = identity_;
    key.programName = programName;
    key.programText = text;
    // Null and empty options give the same key.
    key.buildOptions = options == nullptr ? "" : options;
    return key;
}

// Passes the entry through ever stricter steps: open, read, decode against the key, create, build,
// and find the kernels. The first failure ends it.
uint32_t OpenclProgramCache::Load(const ProgramKey& key, const char* options, cl_program& program, uint64_t& checksum,
    const std::vector<std::string>& kernels)
{
    const std::string fileName = ProgramEntryFileName(key);
    const char* name = key.programName.c_str();
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the read below then refuses
    // it as not a regular file.
    const int fd = openat(dirFd_, fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int openErrno = errno;
        // A missing entry is normal for a program not stored yet, so it is logged as information
        // and not as a warning.
        if (openErrno == ENOENT) {
            TARVO_LOGI("program %s: no cache entry %s, building from source", name, fileName.c_str());
        } else if (openErrno == ELOOP) {
            TARVO_LOGW("program %s: cache entry %s refused, it is a symbolic link; building from source", name,
                fileName.c_str());
        } else {
            TARVO_LOGW("program %s: cache entry %s refused, it cannot be opened (%s); building from source", name,
                fileName.c_str(), strerror(openErrno));
        }
        return vexa::FAILURE;
    }
    std::vector<uint8_t> entry;
    const vexa::RegularFileRead read = vexa::ReadRegularFileFd(fd, PROGRAM_ENTRY_MAX_BYTES, entry);
    // Taken before close, which may change errno.
    const int readErrno = errno;
    (void)close(fd);
    const char* refusal = nullptr;
    switch (read) {
        case vexa::RegularFileRead::OK: break;
        case vexa::RegularFileRead::NOT_REGULAR: refusal = "it is not a regular file"; break;
        case vexa::RegularFileRead::TOO_LARGE: refusal = "it is larger than the limit of 64 MiB"; break;
        case vexa::RegularFileRead::READ_FAILED: refusal = strerror(readErrno); break;
        case vexa::RegularFileRead::NO_MEMORY: refusal = "no memory to read it"; break;
    }
    const uint8_t* binary = nullptr;
    size_t length = 0;
    if (refusal == nullptr) {
        // The file name carries only a hash of the key, so two keys could share a name; comparing
        // the whole key here tells them apart. `binary` points into `entry`, which must stay alive
        // and unchanged until the checksum is taken.
        const ProgramEntryProblem problem = DecodeProgramEntry(entry.data(), entry.size(), key, binary, length);
        refusal = problem == ProgramEntryProblem::NONE ? nullptr : ProgramEntryProblemText(problem);
    }
    if (refusal != nullptr) {
        TARVO_LOGW("program %s: cache entry %s refused, %s; building from source", name, fileName.c_str(), refusal);
        return vexa::FAILURE;
    }

    OpenclContextMngr& contextMngr = OpenclContextMngr::GetInstance();
    cl_device_id device = contextMngr.GetDevice();
    cl_int binaryStatus = CL_SUCCESS;
    cl_int ret = CL_SUCCESS;
    program = CreateOpencl<decltype(&::clCreateProgramWithBinary)>("clCreateProgramWithBinary", &ret,
        contextMngr.GetContext(), 1U, &device, &length, &binary, &binaryStatus);
    const char* step = "the driver refused the binary";
    const char* missingKernel = nullptr;
    if (ret == CL_SUCCESS) {
        // A program made from a binary must still be built before kernels can be created from it.
        ret = CallOpencl<decltype(&::clBuildProgram)>("clBuildProgram", program, 1U, &device, options, nullptr,
            nullptr);
        step = "the binary did not build";
    }
    // A binary can build and still not be this program (another program's,
    // stored under this key): each of its kernels must be there.
    for (size_t i = 0; ret == CL_SUCCESS && i < kernels.size(); ++i) {
        cl_kernel kernel =
            CreateOpencl<decltype(&::clCreateKernel)>("clCreateKernel", &ret, program, kernels[i].c_str());
        if (ret == CL_SUCCESS) {
            (void)CallOpencl<decltype(&::clReleaseKernel)>("clReleaseKernel", kernel);
        } else {
            missingKernel = kernels[i].c_str();
        }
    }
    // The program exists already if the build or a kernel failed, so it is released here and set
    // to null, leaving the caller nothing to free.
    if (ret != CL_SUCCESS) {
        if (program != nullptr) {
            (void)CallOpencl<decltype(&::clReleaseProgram)>("clReleaseProgram", program);
            program = nullptr;
        }
        if (missingKernel != nullptr) {
            TARVO_LOGW("program %s: cache entry %s refused, its binary gives no kernel %s (%s); building from source",
                name, fileName.c_str(), missingKernel, OpenclErrorName(ret));
        } else {
            TARVO_LOGW("program %s: cache entry %s refused, %s (%s); building from source", name, fileName.c_str(),
                step, OpenclErrorName(ret));
        }
        return vexa::FAILURE;
    }
    checksum = ProgramBinaryChecksum(binary, length);
    TARVO_LOGI("program %s: loaded from the program cache", name);
    return vexa::SUCCESS;
}

bool OpenclProgramCache::Store(const ProgramKey& key, cl_program program, uint64_t& checksum)
{
    const char* name = key.programName.c_str();
    std::string fileName;
    std::string tempName;
    try {
        fileName = ProgramEntryFileName(key);
        // Process id and counter keep concurrent writers apart: the first store in process 1234
        // writes ".<name>.1234.1.tmp", the next ends in ".1234.2.tmp". O_EXCL below refuses a name
        // that already exists.
        tempName = "." + fileName + "." + std::to_string(getpid()) + "." + std::to_string(++tempCounter_) + ".tmp";
    } catch (...) {
        return false;
    }
    std::vector<uint8_t> binary;
    const cl_int ret = ProgramBinary(program, binary);
    if (ret != CL_SUCCESS) {
        TARVO_LOGW("program %s: not stored in the program cache, the driver gives no binary (%s)", name,
            OpenclErrorName(ret));
        return false;
    }
    const uint64_t newChecksum = ProgramBinaryChecksum(binary.data(), binary.size());
    // Only the binary is compared, so `checksum` must come from a Load or Store with the same key.
    // False here means nothing needed writing, not that something failed.
    if (newChecksum == checksum) {
        return false;
    }
    std::vector<uint8_t> entry;
    if (!EncodeProgramEntry(key, binary.data(), binary.size(), entry)) {
        TARVO_LOGW("program %s: not stored in the program cache, the entry would exceed 64 MiB", name);
        return false;
    }
    // Written aside and renamed into place: readers, in this process or
    // another, see the whole old entry or the whole new one.
    const int fd = openat(dirFd_, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TARVO_LOGW("program %s: not stored in the program cache, cannot create %s/%s (%s)", name, directory_.c_str(),
            tempName.c_str(), strerror(errno));
        return false;
    }
    const bool written = WriteAll(fd, entry);
    const int writeErrno = errno;
    // The result of close counts too, since some file systems report a failed write only then.
    const bool closed = close(fd) == 0;
    // The rename runs only after a full write and a good close, so a partial file never takes the
    // entry's name.
    if (!written || !closed || renameat(dirFd_, tempName.c_str(), dirFd_, fileName.c_str()) != 0) {
        // After a failed write, close may have changed errno, hence the saved value; otherwise
        // errno comes from the close or the rename. It is read before unlinkat can replace it.
        const int failure = !written ? writeErrno : errno;
        (void)unlinkat(dirFd_, tempName.c_str(), 0);
        TARVO_LOGW("program %s: not stored in the program cache, cannot write %s/%s (%s)", name, directory_.c_str(),
            fileName.c_str(), strerror(failure));
        return false;
    }
    // Updated only once the entry is in place, so after a failed store the same binary is tried
    // again.
    checksum = newChecksum;
    return true;
}

} // namespace tarvo
