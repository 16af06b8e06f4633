// Whether a whole graph runs right: the executor sizes every buffer and image
// from the tensor descriptions and the image-shape attributes, binds the host
// buffers through the Data and NetOutput nodes, and finds GPU nodes by name.
#ifndef TARVO_COMPILE_GRAPH_RULE_H
#define TARVO_COMPILE_GRAPH_RULE_H

#include <memory>
#include <vector>

#include "infra/common/vexa_types.h"
#include "zu/graph.h"

namespace tarvo {

enum class GraphStage {
    // A target the host may keep: not yet optimised, or with extents the
    // host fills in later.
    COMPATIBILITY,
    // A target about to get its images.
    EXECUTION,
};

// At both stages: at most one Data and one NetOutput node; no two GPU nodes share a name; every
// input of every GPU node and of every NetOutput node is fed by an edge; both
// ends of an edge that touches a GPU node have a description and describe one
// tensor in one layout (NCHW and ND count as one; into NetOutput, the data type of either end of that NetOutput index
// may be the producer's, and its output, what the host receives, must be); image-shape attributes that are there are the ones
// the node's definition infers. At EXECUTION also: every GPU node passes its
// definition, its extents are known, a Buffer2Image reads the Data node and
// no image input is fed by a Const node. Otherwise a warning names the node,
// its input or output and the reason, and FAILURE. Every node must have an op
// description.
vexa::Status CheckGraphRunnable(const zu::ComputeGraph& graph, GraphStage stage);

// The graph's direct nodes in the host's order. The host lists none when it
// runs out of memory; false, with an error, when that left out nodes.
bool ListDirectNodes(const zu::ComputeGraph& graph, std::vector<std::shared_ptr<zu::Node>>& nodes);

} // namespace tarvo

#endif // TARVO_COMPILE_GRAPH_RULE_H
