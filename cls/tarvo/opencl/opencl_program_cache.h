// A persistent cache of built OpenCL programs: one entry file per program in
// a private directory, holding the driver's binary and everything it was built
// from. Off unless a directory is configured; an entry that does not check out
// is refused with a warning and the caller builds from source.
#ifndef TARVO_OPENCL_PROGRAM_CACHE_H
#define TARVO_OPENCL_PROGRAM_CACHE_H

#include <cstdint>
#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_program_entry.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace tarvo {

// Where the directory is configured: the environment on Linux builds, the
// system parameter on device builds.
inline constexpr char PROGRAM_CACHE_DIR_ENV[] = "TARVO_PROGRAM_CACHE_DIR";
inline constexpr char PROGRAM_CACHE_DIR_PARAMETER[] = "persist.tarvo.program_cache_dir";

// The configured directory, or "" when none is; ReadProgramCacheSetting picks
// the source of this build.
std::string ReadProgramCacheDirFromEnvironment();
std::string ReadProgramCacheDirFromParameters();
std::string ReadProgramCacheSetting();

class OpenclProgramCache {
public:
    OpenclProgramCache() = default;
    ~OpenclProgramCache();
    OpenclProgramCache(const OpenclProgramCache&) = delete;
    OpenclProgramCache& operator=(const OpenclProgramCache&) = delete;

    // Reads the setting and opens the directory on the first call; every
    // reason to stay off is logged once. Needs the context manager complete.
    bool Enabled();

    // The key of one of our programs on the context's device.
    ProgramKey Key(const std::string& programName, const std::string& text, const char* options) const;

    // A program built from the stored binary that defines every one of
    // `kernels`, or FAILURE with the reason logged and nothing left to
    // release. `checksum` is the binary's.
    uint32_t Load(const ProgramKey& key, const char* options, cl_program& program, uint64_t& checksum,
        const std::vector<std::string>& kernels = {});

    // Writes the program's binary as the entry for `key`, unless its checksum
    // equals `checksum` (the entry already holds it); `checksum` becomes the
    // stored binary's. False, with the reason logged, when nothing was written.
    bool Store(const ProgramKey& key, cl_program program, uint64_t& checksum);

private:
    bool Open(const std::string& directory);
    bool ReadDeviceIdentity();

    bool decided_ = false;
    int dirFd_ = -1;
    std::string directory_;
    ProgramKey identity_; // the platform and device part of every key
    unsigned tempCounter_ = 0;
};

} // namespace tarvo

#endif // TARVO_OPENCL_PROGRAM_CACHE_H
