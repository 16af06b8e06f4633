// Fixtures shared by the diagnostics tests: a private scratch directory per
// test, whole-file reads, seeded values, byte comparisons that name the first
// difference, and the capture of what reaches the trace engine.
#ifndef TESTS_CLS_TARVO_UTIL_UTIL_TEST_SUPPORT_H
#define TESTS_CLS_TARVO_UTIL_UTIL_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "trace_engine.h"

namespace util_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
// Removal does not follow the symbolic links a test plants inside.
class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tarvo_util_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Ok() const { return !path_.empty(); }
    // As given to mkdtemp, without a trailing "/".
    const std::string& Path() const { return path_; }
    // As the dump callers pass a directory: ending in "/".
    std::string Slash() const { return path_ + "/"; }
    // The canonical form, as the writer resolves it.
    std::string Resolved() const
    {
        char resolved[PATH_MAX] = {0};
        return realpath(path_.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Seeded values spread over the whole range of an unsigned T.
template <typename T>
std::vector<T> RandomValues(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> value(0, std::numeric_limits<T>::max());
    std::vector<T> values(count);
    for (T& v : values) {
        v = static_cast<T>(value(random));
    }
    return values;
}

inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    return RandomValues<uint8_t>(count, seed);
}

// Names in a directory (not recursive), sorted.
inline std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Equal sizes and bytes; otherwise the sizes and the first differing index.
template <typename T>
::testing::AssertionResult SameElements(const std::vector<T>& got, const std::vector<T>& want)
{
    const size_t n = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure() << "first mismatch at index " << i << ": got "
                                                 << static_cast<uint64_t>(got[i]) << ", want "
                                                 << static_cast<uint64_t>(want[i]) << " (sizes " << got.size()
                                                 << " and " << want.size() << ")";
        }
    }
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "got " << got.size() << " elements, want " << want.size()
                                             << " (equal up to " << n << ")";
    }
    return ::testing::AssertionSuccess();
}

// Items handed to the trace engine while the object lives.
class TraceCapture {
public:
    TraceCapture() { platform::TraceStartCapture(); }
    ~TraceCapture() { platform::TraceStopCapture(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::vector<platform::TraceItem> Take() { return platform::TraceTakeItems(); }
};

} // namespace util_test

#endif // TESTS_CLS_TARVO_UTIL_UTIL_TEST_SUPPORT_H
