#include "cls/tarvo/compile/gpu_compatible_helper.h"

#include <string>
#include <vector>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/graph_rule.h"
#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "infra/common/vexa_types.h"
#include "infra/log/vexa_log.h"
#include "zu/graph.h"

namespace tarvo {

namespace {

constexpr zu::CompatibilityType TYPE_COMPATIBLE = static_cast<zu::CompatibilityType>(1);
constexpr zu::CompatibilityType TYPE_UNSUPPORTED_OP = static_cast<zu::CompatibilityType>(3);

} // namespace

GPUCompatibleHelper::~GPUCompatibleHelper() {}

uint32_t GPUCompatibleHelper::CheckCompatibility(const zu::CompatibilityOptions& /*options*/,
    std::shared_ptr<zu::CompiledTarget> compiledTarget, zu::CompatibilityType& type)
{
    TARVO_LOGD("Enter GPU CheckCompatibility");
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, compiledTarget);
    std::shared_ptr<zu::ComputeGraph> graph = GraphOfTarget(*compiledTarget);
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph);

    // Each node by its own definition: two nodes may share a name.
    const auto nodeTest = [&type](zu::Node& node) -> zu::GraphStatus {
        std::shared_ptr<zu::OpDesc> opDescPtr = node.GetOpDesc();
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, opDescPtr);
        const std::string& opType = opDescPtr->GetType();
        if (IsHostOpType(opType)) {
            TARVO_LOGD("op:%s do not need checksupport", opType.c_str());
            return vexa::SUCCESS;
        }
        if (IsNodeSupported(opDescPtr)) {
            return vexa::SUCCESS;
        }
        type = TYPE_UNSUPPORTED_OP;
        TARVO_LOGW("op:%s not support", opType.c_str());
        return vexa::FAILURE;
    };
    bool refused = false; // by a node, which said why
    zu::GraphStatus status = graph->ROLE(GraphListWalker).WalkAllNodes([&nodeTest, &refused](zu::Node& node) {
        const zu::GraphStatus tested = nodeTest(node);
        refused = tested != vexa::SUCCESS;
        return tested;
    });
    if (status != vexa::SUCCESS && !refused) {
        TARVO_LOGE("no memory to walk the graph"); // the host could not order its nodes
    }
    // A restored graph may have been damaged or made up: it must still
    // describe what the executor will build, and bind every host buffer.
    if (status == vexa::SUCCESS) {
        status = CheckGraphRunnable(*graph, GraphStage::COMPATIBILITY);
        if (status != vexa::SUCCESS) {
            type = TYPE_UNSUPPORTED_OP;
        }
    }
    if (status == vexa::SUCCESS) {
        type = TYPE_COMPATIBLE;
    }
    return status;
}

} // namespace tarvo
