/*
 * Turns the text of one setting into a coordinate mode. The build picks the source, a system
 * parameter when __OHOS__ is defined and the environment otherwise, and both readers pass their
 * text to one helper that parses it and warns.
 */
#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"

#include <stdlib.h>

#include "infra/log/vexa_log.h"
#include "sys_param.h"

namespace tarvo {
namespace {

// "float" and "half" fit; a longer value is unknown whatever it holds.
constexpr unsigned int PARAMETER_BUFFER_SIZE = 64;

AlignedCoordinates Decide(const char* source, const char* value)
{
    AlignedCoordinates mode = AlignedCoordinates::HALF;
    if (!ParseAlignedCoordinates(value, mode)) {
        TARVO_LOGW("unknown %s value %s (half or float), using half", source, value);
    }
    return mode;
}

} // namespace

AlignedCoordinates ReadAlignedCoordinatesFromEnvironment()
{
    return Decide(ALIGNED_COORDINATES_ENV, secure_getenv(ALIGNED_COORDINATES_ENV));
}

AlignedCoordinates ReadAlignedCoordinatesFromParameters()
{
    char value[PARAMETER_BUFFER_SIZE] = {0};
    const int length = GetParameter(ALIGNED_COORDINATES_PARAMETER, "", value, sizeof(value));
    // The substitute text matches neither name, so an overlong value is warned about instead of
    // passing for unset.
    if (length == -3) {
        return Decide(ALIGNED_COORDINATES_PARAMETER, "(longer than 63 bytes)");
    }
    // Zero or another negative length reads as unset: half, without a warning.
    return Decide(ALIGNED_COORDINATES_PARAMETER, length > 0 ? value : "");
}

AlignedCoordinates ReadAlignedCoordinatesSetting()
{
#ifdef __OHOS__
    return ReadAlignedCoordinatesFromParameters();
#else
    return ReadAlignedCoordinatesFromEnvironment();
#endif
}

} // namespace tarvo
