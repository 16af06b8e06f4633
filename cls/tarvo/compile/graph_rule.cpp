#include "cls/tarvo/compile/graph_rule.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cls/tarvo/compile/node_rule.h"
#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

const char* const IMAGE_SHAPE_ATTRS[] = {"InImageShape", "OutImageShape"};

// The tensor descriptions alone, which is all the definitions infer from. The
// attributes stay behind: a copy of an attribute map that runs out of memory
// part way is not safe to unwind with this standard library.
std::shared_ptr<zu::OpDesc> DescriptionsOf(const zu::OpDesc& op)
{
    std::shared_ptr<zu::OpDesc> copy = vexa::make_shared_nothrow<zu::OpDesc>(op.GetName(), op.GetType());
    if (copy == nullptr) {
        return nullptr;
    }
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

// The definition infers the shapes on a copy; those the node carries must be
// the same. A graph not optimised yet carries none; the executor refuses a
// node without the shapes it needs.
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
        if (!opDesc->HasAttr(attr)) {
            continue;
        }
        std::vector<int64_t> own;
        std::vector<int64_t> expected;
        const bool hasOwn = zu::AttrUtils::GetListInt(*opDesc, attr, own);
        const bool hasExpected = zu::AttrUtils::GetListInt(*inferred, attr, expected);
        if (!hasOwn || !hasExpected || own != expected) {
            TARVO_LOGW("node %s: %s is not the image shape of its tensor descriptions", opDesc->GetName().c_str(),
                attr);
            return false;
        }
    }
    return true;
}

// The image of an extent the host has not filled in has no size yet.
bool ExtentsAreKnown(const zu::OpDesc& op)
{
    const struct {
        const char* side;
        const zu::TensorDesc& desc;
    } tensors[] = {{"input", op.GetInputDesc(0)}, {"output", op.GetOutputDesc(0)}};
    for (const auto& t : tensors) {
        const std::vector<int64_t>& dims = t.desc.GetShape().GetDims();
        for (size_t axis = 0; axis < dims.size(); ++axis) {
            if (dims[axis] == UNKNOWN_EXTENT) {
                TARVO_LOGW("node %s: %s 0 has an unknown extent at dimension %zu, so its image size is unknown",
                    op.GetName().c_str(), t.side, axis);
                return false;
            }
        }
    }
    return true;
}

bool IsGpuOp(const zu::OpDesc& op)
{
    return !IsHostOpType(op.GetType());
}

// Into NetOutput the host reads either end of the index in the producer's
// type: the trans-op pass adds no cast when the output is wanted in it.
bool DataTypesAgree(const zu::TensorDesc& out, const zu::OpDesc& dst, uint32_t dstIdx)
{
    if (out.GetDataType() == dst.GetInputDesc(dstIdx).GetDataType()) {
        return true;
    }
    return dst.GetType() == "NetOutput" && dstIdx < dst.GetOutputsSize() &&
        out.GetDataType() == dst.GetOutputDesc(dstIdx).GetDataType();
}

// NCHW and ND lay a 4-D tensor out alike; any other pair reads the host's
// bytes along the wrong axes.
bool LayoutsAgree(zu::Format a, zu::Format b)
{
    const auto plain = [](zu::Format f) { return f == zu::FORMAT_NCHW || f == zu::FORMAT_ND; };
    return a == b || (plain(a) && plain(b));
}

// The element count of a shape; -1 when an extent is not known yet or the
// count does not fit.
int64_t ElementCount(const zu::Shape& shape)
{
    int64_t count = 1;
    for (int64_t dim : shape.GetDims()) {
        if (dim < 0 || (dim != 0 && count > INT64_MAX / dim)) {
            return -1;
        }
        count *= dim;
    }
    return count;
}

// What the host receives is NetOutput's output of that index, in the bytes
// the producer writes: nothing here converts a GPU node's halves into another
// type, fills a larger buffer or lays them out along other axes.
zu::GraphStatus WantedAsItIsMade(const zu::TensorDesc& wanted, const zu::TensorDesc& made, const zu::OpDesc& dst,
    uint32_t dstIdx, const zu::OpDesc& src)
{
    if (wanted.GetDataType() != made.GetDataType()) {
        TARVO_LOGW("node %s: output %u is wanted in data type %d, and node %s gives data type %d; nothing converts "
                   "between them",
            dst.GetName().c_str(), dstIdx, static_cast<int>(wanted.GetDataType()), src.GetName().c_str(),
            static_cast<int>(made.GetDataType()));
        return vexa::FAILURE;
    }
    const int64_t wantedCount = ElementCount(wanted.GetShape());
    const int64_t madeCount = ElementCount(made.GetShape());
    const bool unknown = std::any_of(wanted.GetShape().GetDims().begin(), wanted.GetShape().GetDims().end(),
        [](int64_t dim) { return dim == UNKNOWN_EXTENT; });
    if (!unknown && wantedCount != madeCount) {
        TARVO_LOGW("node %s: output %u is wanted as %lld elements, and node %s gives %lld", dst.GetName().c_str(),
            dstIdx, static_cast<long long>(wantedCount), src.GetName().c_str(), static_cast<long long>(madeCount));
        return vexa::FAILURE;
    }
    if (!LayoutsAgree(wanted.GetFormat(), made.GetFormat())) {
        TARVO_LOGW("node %s: output %u is wanted in layout %d, and node %s lays it out in %d; nothing reorders it",
            dst.GetName().c_str(), dstIdx, static_cast<int>(wanted.GetFormat()), src.GetName().c_str(),
            static_cast<int>(made.GetFormat()));
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

// What the executor binds at an image input, seen before it allocates anything.
zu::GraphStatus ImageInputIsBound(const zu::OpDesc& src, const zu::OpDesc& dst, uint32_t dstIdx)
{
    if (dstIdx != 0) {
        return vexa::SUCCESS;
    }
    if (dst.GetType() == "Buffer2Image" && src.GetType() != "Data") {
        TARVO_LOGW("node %s: input 0 comes from node %s of type %s; only the Data node's buffers are written into a "
                   "Buffer2Image",
            dst.GetName().c_str(), src.GetName().c_str(), src.GetType().c_str());
        return vexa::FAILURE;
    }
    if (src.GetType() == "Const") {
        TARVO_LOGW("node %s: input 0 comes from node %s of type Const, which holds no image", dst.GetName().c_str(),
            src.GetName().c_str());
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

// An edge that touches a GPU node or enters NetOutput: both ends describe one tensor.
zu::GraphStatus EdgeEndsAgree(zu::Edge& edge, GraphStage stage)
{
    const std::shared_ptr<zu::OpDesc> src = edge.SrcNode().GetOpDesc();
    const std::shared_ptr<zu::OpDesc> dst = edge.DstNode().GetOpDesc();
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, src);
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, dst);
    const auto srcIdx = static_cast<uint32_t>(edge.SrcIdx());
    const auto dstIdx = static_cast<uint32_t>(edge.DstIdx());
    const bool hostOnly = !IsGpuOp(*src) && !IsGpuOp(*dst);
    if (hostOnly && dst->GetType() != "NetOutput") {
        return vexa::SUCCESS; // the host's own nodes among themselves
    }
    if (dstIdx >= dst->GetInputsSize()) {
        TARVO_LOGW("node %s: input %u is fed by node %s but has no tensor description", dst->GetName().c_str(), dstIdx,
            src->GetName().c_str());
        return vexa::FAILURE;
    }
    if (srcIdx >= src->GetOutputsSize()) {
        TARVO_LOGW("node %s: output %u feeds node %s but has no tensor description", src->GetName().c_str(), srcIdx,
            dst->GetName().c_str());
        return vexa::FAILURE;
    }
    if (hostOnly) {
        return vexa::SUCCESS;
    }
    const zu::TensorDesc& out = src->GetOutputDesc(srcIdx);
    const zu::TensorDesc& in = dst->GetInputDesc(dstIdx);
    if (out.GetShape() != in.GetShape() || !DataTypesAgree(out, *dst, dstIdx) ||
        !LayoutsAgree(out.GetFormat(), in.GetFormat())) {
        TARVO_LOGW("node %s: input %u does not describe the shape, data type and layout of output %u of node %s",
            dst->GetName().c_str(), dstIdx, srcIdx, src->GetName().c_str());
        return vexa::FAILURE;
    }
    // At Init the executor's own binding check says this, in its words.
    if (stage == GraphStage::COMPATIBILITY && IsGpuOp(*src) && srcIdx != 0) {
        TARVO_LOGW("node %s: output %u feeds node %s; a %s makes output 0 only", src->GetName().c_str(), srcIdx,
            dst->GetName().c_str(), src->GetType().c_str());
        return vexa::FAILURE;
    }
    if (dst->GetType() == "NetOutput" && dstIdx < dst->GetOutputsSize() &&
        WantedAsItIsMade(dst->GetOutputDesc(dstIdx), out, *dst, dstIdx, *src) != vexa::SUCCESS) {
        return vexa::FAILURE;
    }
    if (stage == GraphStage::EXECUTION && IsGpuOp(*dst)) {
        return ImageInputIsBound(*src, *dst, dstIdx);
    }
    return vexa::SUCCESS;
}

// Every input the executor reads or the host receives is fed by an edge, and
// every edge agrees with the nodes it joins.
zu::GraphStatus InputsAreFed(zu::Node& node, const zu::OpDesc& op, GraphStage stage)
{
    const bool checked = IsGpuOp(op) || op.GetType() == "NetOutput";
    std::vector<bool> fed(checked ? op.GetInputsSize() : 0, false);
    bool refused = false;
    const zu::GraphStatus status = node.ROLE(NodeWalker).ListInDataEdges([&](zu::Edge& edge) -> zu::GraphStatus {
        const auto dstIdx = static_cast<uint32_t>(edge.DstIdx());
        if (dstIdx < fed.size()) {
            fed[dstIdx] = true;
        }
        const zu::GraphStatus agreed = EdgeEndsAgree(edge, stage);
        refused = agreed != vexa::SUCCESS;
        return agreed;
    });
    if (status != vexa::SUCCESS) {
        if (!refused) {
            TARVO_LOGE("no memory to walk the edges into node %s", op.GetName().c_str());
        }
        return status;
    }
    for (size_t i = 0; i < fed.size(); ++i) {
        if (!fed[i]) {
            TARVO_LOGW("node %s: input %zu is fed by no edge", op.GetName().c_str(), i);
            return vexa::FAILURE;
        }
    }
    return vexa::SUCCESS;
}

// One node of the graph, with what the nodes before it left: the names of
// the GPU nodes and the first Data and NetOutput nodes (every Data node's
// output k would bind host input k, every NetOutput node's input k host
// output k).
zu::GraphStatus JudgeNode(zu::Node& node, GraphStage stage, std::set<std::string>& names,
    std::map<std::string, std::string>& borders)
{
    std::shared_ptr<zu::OpDesc> opDesc = node.GetOpDesc();
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, opDesc);
    const std::string& name = opDesc->GetName();
    const std::string& type = opDesc->GetType();
    if (type == "Data" || type == "NetOutput") {
        const auto first = borders.emplace(type, name);
        if (!first.second) {
            TARVO_LOGW("node %s: a second %s node beside node %s; the host's %s are the %s of one %s node",
                name.c_str(), type.c_str(), first.first->second.c_str(), type == "Data" ? "inputs" : "outputs",
                type == "Data" ? "outputs" : "inputs", type.c_str());
            return vexa::FAILURE;
        }
    }
    if (IsGpuOp(*opDesc)) {
        // The executor finds the executor of a GPU node by the node's name.
        if (!names.insert(name).second) {
            TARVO_LOGW("node %s: another node has the same name", name.c_str());
            return vexa::FAILURE;
        }
        if (stage == GraphStage::EXECUTION) {
            if (!IsNodeSupported(opDesc)) {
                TARVO_LOGW("node %s: type %s, not supported", name.c_str(), opDesc->GetType().c_str());
                return vexa::FAILURE;
            }
            if (!ExtentsAreKnown(*opDesc)) {
                return vexa::FAILURE;
            }
        }
    }
    if (IsGpuOp(*opDesc) && !ImageShapesAreInferred(opDesc)) {
        return vexa::FAILURE;
    }
    return InputsAreFed(node, *opDesc, stage);
}

} // namespace

vexa::Status CheckGraphRunnable(const zu::ComputeGraph& graph, GraphStage stage)
try {
    std::set<std::string> names;
    std::map<std::string, std::string> borders;
    bool refused = false; // by a node, which said why
    const zu::GraphStatus status = graph.ROLE(GraphListWalker).WalkAllNodes([&](zu::Node& node) {
        const zu::GraphStatus judged = JudgeNode(node, stage, names, borders);
        refused = judged != vexa::SUCCESS;
        return judged;
    });
    if (status != vexa::SUCCESS && !refused) {
        TARVO_LOGE("no memory to check the graph");
    }
    return status;
} catch (...) {
    TARVO_LOGE("no memory to check the graph");
    return vexa::FAILURE;
}

bool ListDirectNodes(const zu::ComputeGraph& graph, std::vector<std::shared_ptr<zu::Node>>& nodes)
{
    nodes = graph.GetDirectNodes();
    // A walk that meets a node, or cannot start, says the list left it out.
    if (nodes.empty() && graph.ROLE(GraphListWalker).WalkAllNodes([](zu::Node&) { return vexa::FAILURE; }) != 0) {
        TARVO_LOGE("no memory to list the nodes of graph %s", graph.GetName().c_str());
        return false;
    }
    return true;
}

} // namespace tarvo
