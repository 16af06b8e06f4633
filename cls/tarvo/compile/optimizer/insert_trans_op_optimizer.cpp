#include "cls/tarvo/compile/optimizer/insert_trans_op_optimizer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cls/tarvo/util/reason.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

constexpr zu::DataType GPU_DATA_TYPE = zu::DT_FLOAT16;

// Numbers for the names of new nodes, across every graph of the process. The
// executor binds host buffers by node name, so hosts optimising two graphs at
// once must still get distinct names: one atomic step takes a number.
std::atomic<int32_t> g_castOpCount{0};
// Counts apart from the casts; the name prefixes differ, so "data_cast_0" and "transdata_0" can
// coexist.
std::atomic<int32_t> g_transOpCount{0};

bool IsInputEdge(const zu::OpDesc& srcOp)
{
    return srcOp.GetType() == "Data";
}

bool IsConversion(const zu::OpDesc& op)
{
    return op.GetType() == "Buffer2Image" || op.GetType() == "Image2Buffer";
}

// An edge that already ends in a conversion was converted by an earlier
// pass (the host optimising its graph again) or by hand.
bool IsBorderEdge(const zu::OpDesc& srcOp, const zu::OpDesc& dstOp)
{
    return (IsInputEdge(srcOp) && !IsConversion(dstOp)) || (dstOp.GetType() == "NetOutput" && !IsConversion(srcOp));
}

// False when "format" is there but is no 32-bit integer: such a node must not
// pass for format 0.
bool GetTensorFormatByAttr(const zu::OpDesc& opDesc, zu::Format& format)
{
    // Stays 0 when the attribute is absent, so a node without "format" gets the format numbered 0.
    int32_t value = 0;
    if (opDesc.HasAttr("format") && !zu::AttrUtils::GetInt(opDesc, "format", value)) {
        return false;
    }
    format = static_cast<zu::Format>(value);
    return true;
}

// Adds the cast node to the graph but does not link it; the caller does that with InsertBefore.
// Both descriptions passed in are changed: they take on the format of formatOp.
zu::Node* CreateCastOpNode(std::shared_ptr<zu::ComputeGraph>& graph, const zu::OpDesc& formatOp,
    const std::shared_ptr<zu::TensorDesc>& srcTensorDesc, const std::shared_ptr<zu::TensorDesc>& dstTensorDesc)
{
    // fetch_add returns the value before the step, so the first cast is "data_cast_0". A number is
    // used up even if the node cannot be made; gaps do no harm, as the names need only be
    // distinct.
    const int32_t number = g_castOpCount.fetch_add(1);
    std::shared_ptr<zu::OpDesc> opDesc;
    try {
        opDesc = vexa::make_shared_nothrow<zu::OpDesc>("data_cast_" + std::to_string(number), "CastT");
    } catch (...) {
        opDesc = nullptr; // building the name ran out of memory
    }
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc != nullptr, nullptr);

    zu::Format format = zu::FORMAT_NCHW;
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, GetTensorFormatByAttr(formatOp, format), nullptr);
    (void)zu::AttrUtils::SetInt(*opDesc, "src_dtype", static_cast<int64_t>(srcTensorDesc->GetDataType()));
    (void)zu::AttrUtils::SetInt(*opDesc, "dst_dtype", static_cast<int64_t>(dstTensorDesc->GetDataType()));
    // Set before the descriptions go into the cast, so that its two sides differ in data type but
    // not in format.
    srcTensorDesc->SetFormat(format);
    dstTensorDesc->SetFormat(format);
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc->AddInputDesc(*srcTensorDesc) == vexa::SUCCESS, nullptr);
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc->AddOutputDesc(*dstTensorDesc) == vexa::SUCCESS, nullptr);
    return graph->ROLE(GraphModifier).AddNode(opDesc);
}

// Buffer2Image on an input edge carries the consumer's input description,
// Image2Buffer on an output edge the producer's output description.
std::shared_ptr<zu::OpDesc> CreateTransOpDesc(const std::string& name, bool isInputEdge,
    const std::shared_ptr<zu::TensorDesc>& srcTensorDesc, const std::shared_ptr<zu::TensorDesc>& dstTensorDesc)
{
    std::shared_ptr<zu::OpDesc> opDesc =
        vexa::make_shared_nothrow<zu::OpDesc>(name, isInputEdge ? "Buffer2Image" : "Image2Buffer");
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc != nullptr, nullptr);
    // Both sides of a conversion get the same description. Its image shape is later inferred from
    // input 0 and so matches the tensor of the GPU node next to it.
    if (isInputEdge) {
        VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc->AddInputDesc(*dstTensorDesc) == vexa::SUCCESS, nullptr);
        VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc->AddOutputDesc(*dstTensorDesc) == vexa::SUCCESS, nullptr);
    } else {
        VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc->AddInputDesc(*srcTensorDesc) == vexa::SUCCESS, nullptr);
        VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, opDesc->AddOutputDesc(*srcTensorDesc) == vexa::SUCCESS, nullptr);
    }
    return opDesc;
}

// The consumers of one output of a node; a walk that fails counts as shared.
size_t ConsumerCount(const zu::Node& node, int32_t outIdx)
{
    size_t count = 0;
    const auto countOne = [&count, outIdx](zu::Edge& e) -> zu::GraphStatus {
        count += e.SrcIdx() == outIdx ? 1 : 0;
        return vexa::SUCCESS;
    };
    const zu::GraphStatus status = node.ROLE(NodeWalker).ListOutDataEdges(countOne);
    return status == vexa::SUCCESS ? count : SIZE_MAX;
}

// Phase 1: every border edge, by value, in the host's walk order. Any failed
// check fails the pass before the graph is changed.
vexa::Status CollectBorderEdges(const std::shared_ptr<zu::ComputeGraph>& graph, std::vector<zu::Edge>& edges)
{
    return graph->ROLE(GraphListWalker).WalkAllNodes([&edges](zu::Node& node) -> zu::GraphStatus {
        return node.ROLE(NodeWalker).ListInDataEdges([&edges](zu::Edge& edge) -> zu::GraphStatus {
            std::shared_ptr<zu::OpDesc> srcOpDesc = edge.SrcNode().ROLE(NodeSpec).OpDesc();
            std::shared_ptr<zu::OpDesc> dstOpDesc = edge.DstNode().ROLE(NodeSpec).OpDesc();
            VEXA_CHECK_NOTNULL(AI_LOG_ERROR, srcOpDesc);
            VEXA_CHECK_NOTNULL(AI_LOG_ERROR, dstOpDesc);
            auto srcTensorDesc = srcOpDesc->MutableOutputDesc(static_cast<uint32_t>(edge.SrcIdx()));
            TARVO_CHECK_NOTNULL_BECAUSE(AI_LOG_ERROR, srcTensorDesc,
                "node %s (%s): output %d, which feeds node %s, has no tensor description; add one with AddOutputDesc",
                srcOpDesc->GetName().c_str(), srcOpDesc->GetType().c_str(), edge.SrcIdx(),
                dstOpDesc->GetName().c_str());
            auto dstTensorDesc = dstOpDesc->MutableInputDesc(static_cast<uint32_t>(edge.DstIdx()));
            TARVO_CHECK_NOTNULL_BECAUSE(AI_LOG_ERROR, dstTensorDesc,
                "node %s (%s): input %d, fed by node %s, has no tensor description; add one with AddInputDesc",
                dstOpDesc->GetName().c_str(), dstOpDesc->GetType().c_str(), edge.DstIdx(),
                srcOpDesc->GetName().c_str());
            if (!IsBorderEdge(*srcOpDesc, *dstOpDesc)) {
                return vexa::SUCCESS;
            }
            const zu::OpDesc& formatOp = IsInputEdge(*srcOpDesc) ? *dstOpDesc : *srcOpDesc;
            zu::Format format = zu::FORMAT_NCHW;
            if (!GetTensorFormatByAttr(formatOp, format)) {
                TARVO_LOGE("node %s: attribute format is not a 32-bit integer", formatOp.GetName().c_str());
                return vexa::FAILURE;
            }
            try {
                edges.push_back(edge);
            } catch (...) {
                TARVO_LOGE("no memory to collect the border edges");
                return vexa::FAILURE;
            }
            return vexa::SUCCESS;
        });
    });
}

vexa::Status InsertTransOp(std::shared_ptr<zu::ComputeGraph> graph)
{
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph);
    std::vector<zu::Edge> edges;
    if (CollectBorderEdges(graph, edges) != vexa::SUCCESS) {
        return vexa::FAILURE;
    }

    for (const zu::Edge& edge : edges) {
        std::shared_ptr<zu::OpDesc> srcOpDesc = edge.SrcNode().ROLE(NodeSpec).OpDesc();
        std::shared_ptr<zu::OpDesc> dstOpDesc = edge.DstNode().ROLE(NodeSpec).OpDesc();
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, srcOpDesc);
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, dstOpDesc);
        auto srcTensorDesc = srcOpDesc->MutableOutputDesc(static_cast<uint32_t>(edge.SrcIdx()));
        auto dstTensorDesc = dstOpDesc->MutableInputDesc(static_cast<uint32_t>(edge.DstIdx()));
        auto outTensorDesc = dstOpDesc->MutableOutputDesc(static_cast<uint32_t>(edge.DstIdx()));
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, srcTensorDesc);
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, dstTensorDesc);
        TARVO_CHECK_NOTNULL_BECAUSE(AI_LOG_ERROR, outTensorDesc,
            "node %s (%s): no output description %d beside input %d; the border pass reads one at each input's index "
            "(for NetOutput, the data type the host wants back): add one per input with AddOutputDesc",
            dstOpDesc->GetName().c_str(), dstOpDesc->GetType().c_str(), edge.DstIdx(), edge.DstIdx());

        const bool isInputEdge = IsInputEdge(*srcOpDesc);
        const zu::OpDesc& formatOp = isInputEdge ? *dstOpDesc : *srcOpDesc;
        const std::shared_ptr<zu::TensorDesc>& borderTensorDesc = isInputEdge ? dstTensorDesc : srcTensorDesc;
        zu::Format format = zu::FORMAT_NCHW;
        VEXA_CHECK_TRUE(AI_LOG_ERROR, GetTensorFormatByAttr(formatOp, format));
        borderTensorDesc->SetDataType(GPU_DATA_TYPE);
        borderTensorDesc->SetFormat(format);

        // Into "NetOutput" a cast is wanted only when the host asks for another type.
        const bool want = dstOpDesc->GetType() != "NetOutput" || outTensorDesc->GetDataType() != GPU_DATA_TYPE;
        const bool needCast = srcTensorDesc->GetDataType() != GPU_DATA_TYPE ||
            (want && dstTensorDesc->GetDataType() != GPU_DATA_TYPE);
        zu::Node* castOpNode = nullptr;
        if (needCast) {
            castOpNode = CreateCastOpNode(graph, formatOp, srcTensorDesc, dstTensorDesc);
            VEXA_CHECK_NOTNULL(AI_LOG_ERROR, castOpNode);
            VEXA_CHECK_TRUE(AI_LOG_ERROR,
                graph->ROLE(GraphModifier).InsertBefore(edge.DstNode(), edge.DstIdx(), *castOpNode) == vexa::SUCCESS);
        }

        std::shared_ptr<zu::OpDesc> transOpDesc;
        try {
            // A name a node of the graph already bears would make two GPU
            // nodes the executor cannot tell apart: the next number instead.
            std::string name;
            do {
                name = "transdata_" + std::to_string(g_transOpCount.fetch_add(1));
            } while (graph->ROLE(GraphModifier).FindNode(name) != nullptr);
            transOpDesc = CreateTransOpDesc(name, isInputEdge, srcTensorDesc, dstTensorDesc);
        } catch (...) {
            transOpDesc = nullptr; // the name ran out of memory
        }
        zu::Node* transOpNode = transOpDesc == nullptr ? nullptr : graph->ROLE(GraphModifier).AddNode(transOpDesc);
        if (transOpNode == nullptr) {
            TARVO_LOGE(" create trans op fail");
            return vexa::FAILURE;
        }
        // After the producer when this edge is its output's only one; on a
        // shared output before this consumer alone (or the cast already
        // there), so the other consumers keep reading the producer.
        if (!isInputEdge && ConsumerCount(edge.SrcNode(), edge.SrcIdx()) == 1) {
            VEXA_CHECK_TRUE(AI_LOG_ERROR,
                graph->ROLE(GraphModifier).InsertAfter(edge.SrcNode(), edge.SrcIdx(), *transOpNode) == vexa::SUCCESS);
        } else if (isInputEdge || castOpNode == nullptr) {
            VEXA_CHECK_TRUE(AI_LOG_ERROR,
                graph->ROLE(GraphModifier).InsertBefore(edge.DstNode(), edge.DstIdx(), *transOpNode) == vexa::SUCCESS);
        } else {
            VEXA_CHECK_TRUE(AI_LOG_ERROR,
                graph->ROLE(GraphModifier).InsertBefore(*castOpNode, 0, *transOpNode) == vexa::SUCCESS);
        }
    }
    return vexa::SUCCESS;
}

} // namespace

vexa::Status InsertTransOpOptimizer::Optimize(std::shared_ptr<zu::ComputeGraph>& graph)
{
    // Works through a second handle to the same graph: nodes are added in place, and the caller's
    // handle is never pointed elsewhere.
    std::shared_ptr<zu::ComputeGraph> graphPtr = graph;
    VEXA_CHECK_TRUE(AI_LOG_ERROR, InsertTransOp(graphPtr) == vexa::SUCCESS);
    return vexa::SUCCESS;
}

} // namespace tarvo
