// The graph the host side walks through the plug-in: "Data" ("input") ->
// "ResizeBilinear" ("resize") -> "NetOutput" ("output") on half NCHW tensors.
#ifndef TOOLS_COMMON_RESIZE_GRAPH_H
#define TOOLS_COMMON_RESIZE_GRAPH_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu/graph.h"

namespace tarvo_tools {

// Adds the three nodes and their two edges to `graph`; `in` and `out` are
// NCHW extents. Without a value "align_corners" is left out of the resize
// node, as a host graph may leave it. False when a node, an edge or the
// attribute cannot be added.
bool AddResizeNodes(zu::ComputeGraph& graph, const std::vector<int64_t>& in, const std::vector<int64_t>& out,
    std::optional<bool> alignCorners);

// A new graph called `name` holding those nodes; null when it cannot be built.
std::shared_ptr<zu::ComputeGraph> ResizeGraph(const std::string& name, const std::vector<int64_t>& in,
    const std::vector<int64_t>& out, std::optional<bool> alignCorners = std::nullopt);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_RESIZE_GRAPH_H
