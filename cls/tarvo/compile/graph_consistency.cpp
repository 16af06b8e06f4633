/*
 * Checks the nodes of a graph one at a time: first the name, then the tensor descriptions, the
 * image-shape attributes and the incoming data edges. Looking only at incoming edges is enough,
 * since each edge is met at its consumer. The graph is not modified, because image shapes are
 * inferred on a scratch description and then compared. The set of names lives for one call, so
 * checks of different graphs do not affect each other.
 */
#include "cls/tarvo/compile/graph_consistency.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

const char* const IMAGE_SHAPE_ATTRS[] = {"InImageShape", "OutImageShape"};

bool IsPositive4D(const zu::TensorDesc& desc)
{
    const std::vector<int64_t>& dims = desc.GetShape().GetDims();
    if (dims.size() != 4) {
        return false;
    }
    for (int64_t dim : dims) {
        // Zero is refused along with negative values: {1, 3, 0, 224} would give an image of height
        // 0.
        if (dim <= 0) {
            return false;
        }
    }
    return true;
}

// Called for host nodes too. A node without inputs or without outputs passes that half of the
// check.
bool DescsArePositive4D(const zu::OpDesc& op)
{
    for (size_t i = 0; i < op.GetInputsSize(); ++i) {
        if (!IsPositive4D(op.GetInputDesc(static_cast<uint32_t>(i)))) {
            TARVO_LOGW("node %s: input %u is not 4-D with positive extents", op.GetName().c_str(),
                static_cast<unsigned>(i));
            return false;
        }
    }
    for (size_t i = 0; i < op.GetOutputsSize(); ++i) {
        if (!IsPositive4D(op.GetOutputDesc(static_cast<uint32_t>(i)))) {
            TARVO_LOGW("node %s: output %u is not 4-D with positive extents", op.GetName().c_str(),
                static_cast<unsigned>(i));
            return false;
        }
    }
    return true;
}

// The tensor descriptions alone, which is all the definitions infer from. The
// attributes stay behind: a copy of an attribute map that runs out of memory
// part way is not safe to unwind with this standard library.
std::shared_ptr<zu::OpDesc> DescriptionsOf(const zu::OpDesc& op)
{
    std::shared_ptr<zu::OpDesc> copy = vexa::make_shared_nothrow<zu::OpDesc>(op.GetName(), op.GetType());
    if (copy == nullptr) {
        return nullptr;
    }
    // Adding a description may throw. Any failure drops the whole copy, since shapes inferred from
    // a partly filled one would be compared as if they were right.
    try {
        for (size_t i = 0; i < op.GetInputsSize(); ++i) {
            if (copy->AddInputDesc(op.GetInputDesc(static_cast<uint32_t>(i))) != zu::GRAPH_SUCCESS) {
                return nullptr;
            }
        }
        for (size_t i = 0; i < op.GetOutputsSize(); ++i) {
            if (copy->AddOutputDesc(op.GetOutputDesc(static_cast<uint32_t>(i))) != zu::GRAPH_SUCCESS) {
                return nullptr;
            }
        }
    } catch (...) {
        return nullptr;
    }
    return copy;
}

// The definition infers the shapes on a copy; the node's own must be the same.
bool ImageShapesAreInferred(const std::shared_ptr<zu::OpDesc>& opDesc)
{
    std::shared_ptr<OpDefine> opDefine = OpDefineFactory::GetInstance().CreateOpDefine(opDesc);
    if (opDefine == nullptr) {
        return true; // host operators hold no image
    }
    std::shared_ptr<zu::OpDesc> inferred = DescriptionsOf(*opDesc);
    if (inferred == nullptr) {
        TARVO_LOGE("no memory to check the image shapes of node %s", opDesc->GetName().c_str());
        return false;
    }
    (void)opDefine->InferImageShape(inferred);
    for (const char* attr : IMAGE_SHAPE_ATTRS) {
        std::vector<int64_t> own;
        std::vector<int64_t> expected;
        const bool hasOwn = zu::AttrUtils::GetListInt(*opDesc, attr, own);
        // If the inference could not write its attribute, this is false and a node that carries
        // the attribute is refused.
        const bool hasExpected = zu::AttrUtils::GetListInt(*inferred, attr, expected);
        // Presence is compared as well as values, so a Buffer2Image node with a readable
        // "InImageShape" fails, as its definition writes only the other one. For a ResizeBilinear
        // input of {1, 5, 10, 20} the expected "InImageShape" is [40, 10]: (5 + 3) / 4 = 2 blocks
        // of width 20, and 1 * 10 rows. A stored [20, 10] is refused.
        if (hasOwn != hasExpected || own != expected) {
            TARVO_LOGW("node %s: %s is not the image shape of its tensor descriptions", opDesc->GetName().c_str(),
                attr);
            return false;
        }
    }
    return true;
}

// The output the edge leaves and the input it enters describe one tensor.
zu::GraphStatus EdgeEndsAgree(zu::Edge& edge)
{
    const std::shared_ptr<zu::OpDesc> src = edge.SrcNode().GetOpDesc();
    const std::shared_ptr<zu::OpDesc> dst = edge.DstNode().GetOpDesc();
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, src);
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, dst);
    // A negative index would become a huge unsigned value here and fail the range tests below,
    // which must come before the descriptions are fetched by index.
    const auto srcIdx = static_cast<uint32_t>(edge.SrcIdx());
    const auto dstIdx = static_cast<uint32_t>(edge.DstIdx());
    if (srcIdx >= src->GetOutputsSize()) {
        TARVO_LOGW("node %s: output %u feeds node %s but has no tensor description", src->GetName().c_str(), srcIdx,
            dst->GetName().c_str());
        return vexa::FAILURE;
    }
    if (dstIdx >= dst->GetInputsSize()) {
        TARVO_LOGW("node %s: input %u is fed by node %s but has no tensor description", dst->GetName().c_str(), dstIdx,
            src->GetName().c_str());
        return vexa::FAILURE;
    }
    const zu::TensorDesc& out = src->GetOutputDesc(srcIdx);
    const zu::TensorDesc& in = dst->GetInputDesc(dstIdx);
    // The format is not part of the comparison, so two ends that differ in format alone agree.
    if (!(out.GetShape() == in.GetShape()) || out.GetDataType() != in.GetDataType()) {
        TARVO_LOGW("node %s: input %u does not describe the shape and data type of output %u of node %s",
            dst->GetName().c_str(), dstIdx, srcIdx, src->GetName().c_str());
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

} // namespace

// The try spans the whole body because growing the set of names can throw, while callers expect a
// status.
vexa::Status CheckGraphConsistency(const zu::ComputeGraph& graph)
try {
    // Only GPU nodes enter their names, so a host node may share its name with any other node. The
    // second insertion of a name reports false, which makes lookup and insertion one step.
    std::set<std::string> names;
    return graph.ROLE(GraphListWalker).WalkAllNodes([&names](zu::Node& node) -> zu::GraphStatus {
        std::shared_ptr<zu::OpDesc> opDesc = node.GetOpDesc();
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, opDesc);
        // The executor finds the executor of a GPU node by the node's name.
        if (!IsHostOpType(opDesc->GetType()) && !names.insert(opDesc->GetName()).second) {
            TARVO_LOGW("node %s: another node has the same name", opDesc->GetName().c_str());
            return vexa::FAILURE;
        }
        // The order counts: image shapes are inferred only once the descriptions are known to have
        // four positive extents.
        if (!DescsArePositive4D(*opDesc) || !ImageShapesAreInferred(opDesc)) {
            return vexa::FAILURE;
        }
        // The source of an edge may be a node the walk has not reached yet, so EdgeEndsAgree
        // checks both op descriptions for itself.
        return node.ROLE(NodeWalker).ListInDataEdges(EdgeEndsAgree);
    });
} catch (...) {
    TARVO_LOGE("no memory to check the graph");
    return vexa::FAILURE;
}

} // namespace tarvo
