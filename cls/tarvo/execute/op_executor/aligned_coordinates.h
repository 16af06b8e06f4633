// How aligned-corner resizing computes its source coordinates, as the
// device's integrator chooses: "half" (the default, kernel
// "BilinearAlignCorners": coordinates, weights and blend in half precision)
// or "float" (kernel "BilinearAlignCornersFloat": all of it in float, rounded
// to half once when the image is written). Header-only names and parsing, so
// the tools read the setting exactly as the plug-in does.
#ifndef TARVO_EXECUTE_OP_EXECUTOR_ALIGNED_COORDINATES_H
#define TARVO_EXECUTE_OP_EXECUTOR_ALIGNED_COORDINATES_H

#include <cstring>

namespace tarvo {

// The system parameter on device builds, the environment on Linux builds.
inline constexpr char ALIGNED_COORDINATES_PARAMETER[] = "persist.tarvo.aligned_coordinates";
inline constexpr char ALIGNED_COORDINATES_ENV[] = "TARVO_ALIGNED_COORDINATES";

enum class AlignedCoordinates { HALF, FLOAT };

inline const char* AlignedCoordinatesName(AlignedCoordinates mode)
{
    return mode == AlignedCoordinates::FLOAT ? "float" : "half";
}

// Unset or empty is the default, half. False, with `mode` half, for any
// value other than "half" and "float".
inline bool ParseAlignedCoordinates(const char* value, AlignedCoordinates& mode)
{
    mode = AlignedCoordinates::HALF;
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "half") == 0) {
        return true;
    }
    if (std::strcmp(value, "float") == 0) {
        mode = AlignedCoordinates::FLOAT;
        return true;
    }
    return false;
}

// The kernel an aligned-corner node runs in `mode`.
inline const char* AlignedCornersKernel(AlignedCoordinates mode)
{
    return mode == AlignedCoordinates::FLOAT ? "BilinearAlignCornersFloat" : "BilinearAlignCorners";
}

// Reads the setting of this build (the environment on Linux, the system
// parameter on device builds); an unknown value logs a warning naming the
// setting and its values, and gives half.
AlignedCoordinates ReadAlignedCoordinatesSetting();
// The same from each source, for the tests of both.
AlignedCoordinates ReadAlignedCoordinatesFromEnvironment();
AlignedCoordinates ReadAlignedCoordinatesFromParameters();

} // namespace tarvo

#endif // TARVO_EXECUTE_OP_EXECUTOR_ALIGNED_COORDINATES_H
