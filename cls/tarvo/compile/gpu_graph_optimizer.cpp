/*
 * Applies the registered passes to the host's graph, then lets the op definition of each GPU node
 * write image shapes into that node's description. The constructor fills the pass list that
 * Optimize runs. The first error ends the walk, and changes already made to the graph stay in it.
 */
#include "cls/tarvo/compile/gpu_graph_optimizer.h"

#include "cls/tarvo/compile/graph_rule.h"
#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "cls/tarvo/compile/optimizer/insert_trans_op_optimizer.h"
#include "cls/tarvo/util/reason.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

constexpr int32_t OPTIMIZER_ATTR_VALUE = 3;

} // namespace

GPUGraphOptimizer::GPUGraphOptimizer() : engineName_("TARVO"), attrValue_(OPTIMIZER_ATTR_VALUE)
{
    (void)optimizerList_.AddOptimizer(vexa::make_shared_nothrow<InsertTransOpOptimizer>());
}

uint32_t GPUGraphOptimizer::Optimize(const zu::GraphOptimizerOptions& /*options*/,
    std::shared_ptr<zu::ComputeGraph>& graphPtr)
{
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graphPtr);
    (void)zu::AttrUtils::SetInt(*graphPtr, "weight_size", static_cast<int64_t>(0));
    VEXA_CHECK_TRUE(AI_LOG_ERROR, optimizerList_.ApplyOptimize(graphPtr) == vexa::SUCCESS);

    // Listed only after the passes have run, so that the conversions they insert get image shapes
    // too.
    std::vector<std::shared_ptr<zu::Node>> nodes;
    // An empty list alone is no error: ListDirectNodes returns false only when nodes were left
    // out.
    if (!ListDirectNodes(*graphPtr, nodes)) {
        return vexa::FAILURE;
    }
    for (const auto& node : nodes) {
        std::shared_ptr<zu::OpDesc> opDescPtr = node->GetOpDesc();
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, opDescPtr);
        // Host operators hold no image and have no op definition, so without this skip the null
        // check below would fail the whole graph.
        if (IsHostOpType(node->ROLE(NodeSpec).Type())) {
            continue;
        }
        std::shared_ptr<OpDefine> opDefine = OpDefineFactory::GetInstance().CreateOpDefine(opDescPtr);
        TARVO_CHECK_NOTNULL_BECAUSE(AI_LOG_ERROR, opDefine,
            "node %s (%s): no op definition for its type; besides Data, NetOutput, Const and CastT only the nodes "
            "CheckSupported accepts (ResizeBilinear) and the conversions the pass inserts are optimised",
            opDescPtr->GetName().c_str(), opDescPtr->GetType().c_str());
        VEXA_CHECK_TRUE(AI_LOG_ERROR, opDefine->InferImageShape(opDescPtr) == vexa::SUCCESS);
    }
    return vexa::SUCCESS;
}

uint32_t GPUGraphOptimizer::GetAttributes(zu::GraphOptimizerAttribute& attr) const
{
    // Copying the string can throw; the caller gets a status instead, with scope left unwritten.
    try {
        attr.engineName = engineName_;
    } catch (...) {
        TARVO_LOGE("no memory to copy the engine name");
        return vexa::FAILURE;
    }
    attr.scope = attrValue_;
    return vexa::SUCCESS;
}

} // namespace tarvo
