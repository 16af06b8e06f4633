// Result codes of the graph model: 0 is success, anything else a failure.
#ifndef ZU_GRAPH_STATUS_H
#define ZU_GRAPH_STATUS_H

#include <cstdint>

namespace zu {

using GraphStatus = uint32_t;
constexpr GraphStatus GRAPH_SUCCESS = 0;
constexpr GraphStatus GRAPH_FAILED = 1;

} // namespace zu

#endif // ZU_GRAPH_STATUS_H
