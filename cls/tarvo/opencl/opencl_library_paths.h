// Where the OpenCL driver library is looked for, in order. Kept apart from the
// wrapper so that the command-line tools can name the very same files.
#ifndef TARVO_OPENCL_LIBRARY_PATHS_H
#define TARVO_OPENCL_LIBRARY_PATHS_H

#include <cstddef>

namespace tarvo {

// When set and not empty, the only driver library that is tried.
inline constexpr char OPENCL_LIBRARY_ENV[] = "TARVO_OPENCL_LIBRARY";
// The device type asked of the driver.
inline constexpr char OPENCL_DEVICE_TYPE_ENV[] = "TARVO_OPENCL_DEVICE_TYPE";

// Vendor paths first, then the usual homes of the ICD loader on desktop Linux.
inline constexpr const char* OPENCL_LIBRARY_PATHS[] = {
    "/system/vendor/lib64/libOpenCL.so",
    "/vendor/lib64/libOpenCL.so",
#ifndef __OHOS__
    "/usr/lib/x86_64-linux-gnu/libOpenCL.so.1",
    "/usr/lib/aarch64-linux-gnu/libOpenCL.so.1",
    "/usr/lib64/libOpenCL.so.1",
    "/usr/lib/libOpenCL.so.1",
#endif
};
inline constexpr size_t OPENCL_LIBRARY_PATH_COUNT = sizeof(OPENCL_LIBRARY_PATHS) / sizeof(OPENCL_LIBRARY_PATHS[0]);

} // namespace tarvo

#endif // TARVO_OPENCL_LIBRARY_PATHS_H
