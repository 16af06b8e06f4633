// The whole graph model in one include.
#ifndef ZU_GRAPH_H
#define ZU_GRAPH_H

#include "zu/attr_holder.h"
#include "zu/attr_utils.h"
#include "zu/buffer.h"
#include "zu/compute_graph.h"
#include "zu/graph_status.h"
#include "zu/node.h"
#include "zu/op_desc.h"
#include "zu/shape.h"
#include "zu/tensor_desc.h"
#include "zu/types.h"

#endif // ZU_GRAPH_H
