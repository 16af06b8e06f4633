// IEEE binary16 as bits, converted in software: the same on every host,
// whatever its compiler offers for half floats.
#ifndef TOOLS_COMMON_HALF_H
#define TOOLS_COMMON_HALF_H

#include <cstdint>

namespace tarvo_tools {

// Round-to-nearest-even conversions between float and binary16 bits.
uint16_t FloatToHalf(float value);
float HalfToFloat(uint16_t bits);
// Rounded once, to nearest even: a half operation on two halves done exactly
// in double (every sum, difference and product of two halves is) and then
// converted gives the correctly rounded half result.
uint16_t DoubleToHalf(double value);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_HALF_H
