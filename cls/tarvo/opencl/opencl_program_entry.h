// The bytes of one program cache entry: what a stored OpenCL program binary
// was built from, so that it is only ever used for exactly that again.
//
// Layout (integers little endian):
//   8 bytes   magic "TARVOPRG"
//   u32       format version (1)
//   8 fields  u32 length, then the bytes: platform name, platform version,
//             device name, device version, driver version, program name,
//             program text, build options
//   u64       binary length
//   u64       checksum of the binary (64-bit FNV-1a)
//   the binary; nothing after it
#ifndef TARVO_OPENCL_PROGRAM_ENTRY_H
#define TARVO_OPENCL_PROGRAM_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

// Everything a built program depends on; compared byte for byte.
struct ProgramKey {
    std::string platformName;
    std::string platformVersion;
    std::string deviceName;
    std::string deviceVersion;
    std::string driverVersion;
    std::string programName;
    std::string programText;
    std::string buildOptions;
};

constexpr uint32_t PROGRAM_ENTRY_VERSION = 1;
// Largest entry read or written: the program texts are a few KB, the
// binaries of the drivers we know a few hundred KB.
constexpr size_t PROGRAM_ENTRY_MAX_BYTES = size_t{64} << 20;

enum class ProgramEntryProblem {
    NONE,
    TRUNCATED,    // shorter than its own lengths say
    BAD_MAGIC,    // not an entry
    BAD_VERSION,  // another format version
    KEY_MISMATCH, // built for another device, driver, text or option set
    BAD_LENGTH,   // a zero, oversized or inconsistent binary length, or bytes after the binary
    BAD_CHECKSUM, // the binary is not the one stored
};

// Words for a warning: "it is truncated", "its key differs", ...
const char* ProgramEntryProblemText(ProgramEntryProblem problem);

// Checks `size` bytes at `data` against `key`; on NONE, `binary` and
// `binaryLength` point into `data`. Reads only inside the given bytes and
// allocates nothing.
ProgramEntryProblem DecodeProgramEntry(const uint8_t* data, size_t size, const ProgramKey& key,
    const uint8_t*& binary, size_t& binaryLength) noexcept;

// The entry for `binary`; false (and `entry` unchanged) when it would exceed
// PROGRAM_ENTRY_MAX_BYTES or memory runs out.
bool EncodeProgramEntry(const ProgramKey& key, const uint8_t* binary, size_t binaryLength,
    std::vector<uint8_t>& entry) noexcept;

uint64_t ProgramBinaryChecksum(const uint8_t* data, size_t size) noexcept;

// File name of the entry: the program name and a hash of the whole key.
std::string ProgramEntryFileName(const ProgramKey& key);

} // namespace tarvo

#endif // TARVO_OPENCL_PROGRAM_ENTRY_H
