/*
 * Produces the bytes that builds for different architectures are compared on. One path builds a
 * fixed graph in memory, passes it through the registered optimisers, compiler and saver, and
 * returns the saved target. The other has the profiling code write one record per case into a
 * trace capture, and then frames the captured items. Failures go to stderr and come back as an
 * empty result, so callers have to check for that.
 */
#include "tests/cls/tarvo/portable/portable_formats.h"

#include <cstdio>
#include <memory>

#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/itf_handle.h"
#include "cls/tarvo/util/profiling_util.h"
#include "zu/attr_utils.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace portable {

namespace {

using Dims = std::vector<int64_t>;

// Bytes 0x80..0xFF and back, so unsigned and signed char read differently.
std::string HighBytes(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // 37 is odd, so i * 37 modulo 128 takes all 128 values before it repeats. The first bytes
        // are 0x80, 0xA5, 0xCA, 0xEF, 0x94.
        s.push_back(static_cast<char>(0x80 + (i * 37) % 0x80));
    }
    return s;
}

void PutLittleEndian(std::vector<uint8_t>& out, uint32_t v)
{
    // Shifting the value, not copying its memory, gives the same bytes on any host: 182 becomes B6
    // 00 00 00.
    for (unsigned shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

// The node is appended even when it is null, so a caller must drop the list once this returns
// false.
bool AddNode(zu::ComputeGraph& graph, std::vector<zu::Node*>& nodes, std::shared_ptr<zu::OpDesc> op)
{
    zu::Node* node = graph.ROLE(GraphModifier).AddNode(op);
    nodes.push_back(node);
    return node != nullptr;
}

zu::TensorDesc Desc(const Dims& dims, zu::DataType dtype = zu::DT_FLOAT16)
{
    return zu::TensorDesc(zu::Shape(dims), zu::FORMAT_NCHW, dtype);
}

std::shared_ptr<zu::ComputeGraph> FixedGraph()
{
    const Dims a = {1, 3, 8, 8};
    const Dims a2 = {1, 3, 16, 16};
    // Five channels need two blocks of four and the batch is 2, so the input image of "ry" is [2 *
    // 6, 2 * 4] = [12, 8]. This resize grows the height and shrinks the width.
    const Dims b = {2, 5, 4, 6};
    const Dims b2 = {2, 5, 7, 3};
    auto graph = zu::ComputeGraph::Make("portable_formats");
    if (graph == nullptr) {
        return nullptr;
    }
    auto x = std::make_shared<zu::OpDesc>("x", "Data");
    // Single precision here against half in "rx" makes the types differ on both edges of this
    // branch, which calls for a cast on each. The "y" branch is half throughout.
    x->AddOutputDesc(Desc(a, zu::DT_FLOAT));
    // Attributes the compile road does not write itself: a negative integer,
    // a text with high bytes, a list with a value beyond 32 bits.
    zu::AttrUtils::SetInt(*x, "bias", -5);
    zu::AttrUtils::SetStr(*x, "note", HighBytes(9));
    zu::AttrUtils::SetListInt(*x, "marks", std::vector<int64_t>{-1, 0x123456789LL, 0});
    auto y = std::make_shared<zu::OpDesc>("y", "Data");
    y->AddOutputDesc(Desc(b));
    auto rx = std::make_shared<zu::OpDesc>("rx", "ResizeBilinear");
    rx->AddInputDesc(Desc(a));
    rx->AddOutputDesc(Desc(a2));
    zu::AttrUtils::SetBool(*rx, "align_corners", true);
    auto ry = std::make_shared<zu::OpDesc>("ry", "ResizeBilinear");
    ry->AddInputDesc(Desc(b));
    ry->AddOutputDesc(Desc(b2));
    auto out = std::make_shared<zu::OpDesc>("out", "NetOutput");
    out->AddInputDesc(Desc(a2, zu::DT_FLOAT));
    out->AddInputDesc(Desc(b2));
    out->AddOutputDesc(Desc(a2, zu::DT_FLOAT));
    out->AddOutputDesc(Desc(b2));

    std::vector<zu::Node*> n;
    // This order fixes the indices the edges use below: 0 is x, 1 is y, 2 is rx, 3 is ry and 4 is
    // out.
    for (const auto& op : {x, y, rx, ry, out}) {
        if (!AddNode(*graph, n, op)) {
            return nullptr;
        }
    }
    auto& modifier = graph->ROLE(GraphModifier);
    if (modifier.AddEdge(*n[0], 0, *n[2], 0) != zu::GRAPH_SUCCESS ||
        modifier.AddEdge(*n[1], 0, *n[3], 0) != zu::GRAPH_SUCCESS ||
        modifier.AddEdge(*n[2], 0, *n[4], 0) != zu::GRAPH_SUCCESS ||
        modifier.AddEdge(*n[3], 0, *n[4], 1) != zu::GRAPH_SUCCESS) {
        return nullptr;
    }
    return graph;
}

} // namespace

std::vector<RecordCase> RecordCases()
{
    // Only the "node(type)" text changes a record's length. It is 21 bytes in the first case and
    // 2, just "()", in the last, giving 182 and 163. In the middle case 316 bytes are cut to 255,
    // giving 416.
    return {
        {"worked example", "m", 7, "conv1", "ResizeBilinear", 0x0123456789ABCDEFULL, 250},
        {"top bits and cuts", HighBytes(200), 0xFFFFFFFEU, HighBytes(300), "ResizeBilinear", 0xFEDCBA9876543210ULL,
            0x8000000000000001ULL},
        {"empty name and type", "", 0, "", "", 0, 0},
    };
}

platform::TraceItem RecordOf(const RecordCase& c)
{
    // The executor's type is fixed by the registry; the node then gets the
    // type under test. Building a record needs no GPU.
    auto desc = std::make_shared<zu::OpDesc>(c.node, "ResizeBilinear");
    std::shared_ptr<tarvo::OpExecutor> op = tarvo::OpExecuteFactory::GetInstance().CreateOp(desc);
    if (op == nullptr) {
        std::fprintf(stderr, "%s: no executor\n", c.what);
        return {0, {}};
    }
    // Has to follow CreateOp, which picks the executor by type, and precede the write: the
    // executor shares this descriptor, so the record shows the new type.
    desc->SetType(c.type);
    platform::TraceStartCapture();
    tarvo::ProfilingUtil::WriteProfiling(c.model, c.modelId, op, c.timeStamp, c.duration);
    std::vector<platform::TraceItem> items = platform::TraceTakeItems();
    // Capture ends before the count is checked, so neither return below leaves it running.
    platform::TraceStopCapture();
    if (items.size() != 1) {
        std::fprintf(stderr, "%s: %zu trace items, want 1\n", c.what, items.size());
        return {0, {}};
    }
    return items[0];
}

std::vector<uint8_t> SavedFixedTarget()
{
    zu::GraphOptimizerMap optimizers;
    GetGraphOptimizerObjs(optimizers);
    zu::GraphCompilerMap compilers;
    GetGraphCompilerObjs(compilers);
    zu::CompiledTargetSaverMap savers;
    GetCompiledTargetSaverObjs(savers);
    // Indexing a map adds an empty entry for an absent key, so a service that was not registered
    // shows up here as an empty list or a null pointer.
    if (optimizers["TARVO"].empty() || !compilers["TARVO"] || !savers["TARVO"]) {
        std::fprintf(stderr, "a compile service is missing\n");
        return {};
    }
    std::shared_ptr<zu::ComputeGraph> graph = FixedGraph();
    if (graph == nullptr) {
        std::fprintf(stderr, "fixed graph not built\n");
        return {};
    }
    // Each optimiser works on the graph as the ones before it left it, so their order in the list
    // matters.
    for (const auto& optimizer : optimizers["TARVO"]) {
        if (optimizer->Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
            std::fprintf(stderr, "optimiser failed\n");
            return {};
        }
    }
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    if (compilers["TARVO"]->Compile(zu::CompileOptions{}, graph, target, bin) != 0 || target == nullptr) {
        std::fprintf(stderr, "compiler failed\n");
        return {};
    }
    std::vector<uint8_t> bytes(target->GetSize());
    // The buffer is a view of bytes, which must therefore have its full size before the save and
    // outlive it.
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    if (bytes.empty() || savers["TARVO"]->SaveToBuffer(target, buffer) != 0) {
        std::fprintf(stderr, "saver failed\n");
        return {};
    }
    return bytes;
}

std::vector<uint8_t> FrameItems(const std::vector<platform::TraceItem>& items)
{
    std::vector<uint8_t> out;
    for (const auto& item : items) {
        // A 182-byte record with tag 12 gives 0C 00 00 00 B6 00 00 00 and then its bytes, 190 in
        // all. The empty item of a failed RecordOf still adds eight zero bytes.
        PutLittleEndian(out, item.tag);
        PutLittleEndian(out, static_cast<uint32_t>(item.bytes.size()));
        out.insert(out.end(), item.bytes.begin(), item.bytes.end());
    }
    return out;
}

} // namespace portable
