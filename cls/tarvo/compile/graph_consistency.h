// Whether a graph read back from bytes still describes what the executor will
// build from it: the executor sizes every buffer and image from the tensor
// descriptions and the image-shape attributes, and binds nodes by name.
#ifndef TARVO_COMPILE_GRAPH_CONSISTENCY_H
#define TARVO_COMPILE_GRAPH_CONSISTENCY_H

#include "infra/common/vexa_types.h"
#include "zu/graph.h"

namespace tarvo {

// SUCCESS when every tensor description is 4-D with positive extents, every
// node with an op definition carries the image shapes that definition infers
// from its descriptions, both ends of every edge describe the same shape and
// data type, and no two GPU nodes share a name. Otherwise a warning names the
// first node found at fault, and FAILURE. Every node must have an op description.
vexa::Status CheckGraphConsistency(const zu::ComputeGraph& graph);

} // namespace tarvo

#endif // TARVO_COMPILE_GRAPH_CONSISTENCY_H
