/*
 * Formats a four-extent shape for messages and counts its elements, dividing the limit before each
 * multiplication so the product cannot overflow.
 */
#include "tools/tarvo_run/shape.h"

namespace tarvo_run {

std::string Describe(const Shape4& s)
{
    return std::to_string(s[0]) + "x" + std::to_string(s[1]) + "x" + std::to_string(s[2]) + "x" + std::to_string(s[3]);
}

int64_t Elements(const Shape4& s)
{
    int64_t count = 1;
    for (int64_t d : s) {
        if (d <= 0 || count > MAX_ELEMENTS / d) {
            return MAX_ELEMENTS + 1;
        }
        count *= d;
    }
    return count;
}

} // namespace tarvo_run
