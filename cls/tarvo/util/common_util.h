// Small file and string helpers of the diagnostics.
#ifndef TARVO_UTIL_COMMON_UTIL_H
#define TARVO_UTIL_COMMON_UTIL_H

#include <string>

namespace tarvo {

class CommonUtil {
public:
    // Writes size bytes to directory + fileName. The directory is resolved to
    // its canonical form; the file itself is never reached through a symbolic
    // link and must be a regular file (or new). A write that fails removes
    // the file. Failures are logged, nothing is reported.
    static void WriteToFile(const std::string& directory, const std::string& fileName, const void* data,
        unsigned long size);
    // Every occurrence of `from` replaced by `to`, searching again from the
    // start after each replacement: `from` must not be empty and `to` must not
    // contain it.
    static std::string ReplaceAll(std::string str, const std::string& from, const std::string& to);

    CommonUtil() = delete;
};

} // namespace tarvo

#endif // TARVO_UTIL_COMMON_UTIL_H
