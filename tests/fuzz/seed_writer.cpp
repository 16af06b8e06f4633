// Writes the seed corpus of the fuzz targets into <dir>/<target>/:
// - restore_fuzz: compiled targets saved by the compile road (optimiser,
//   compiler, saver, all through the exports) for a few small graphs;
// - npy_fuzz: .npy files written byte by byte from the format's definition
//   (float16 and float32, header versions 1.0 and 2.0, a 0-d array).
// Log seeds are short hand-written files and are not made here.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cls/tarvo/itf_handle.h"
#include "zu/attr_utils.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace {

using Dims = std::vector<int64_t>;

// One node of a declared graph. in and out hold one shape per port, in port order, and dtype goes
// to all of them, so a node cannot mix element types. The tables in WriteRestoreSeeds fill the
// fields by position, so a change of field order here has to be made there too.
struct NodeDecl {
    std::string name;
    std::string type;
    std::vector<Dims> in;
    std::vector<Dims> out;
    zu::DataType dtype;
    bool alignCorners;
};

// src and dst are positions in GraphDecl::nodes, and Build indexes with them unchecked, so moving
// a node in a table means renumbering the edges. {3, 0, 4, 1} joins output 0 of the fourth node to
// input 1 of the fifth.
struct EdgeDecl {
    size_t src;
    int32_t srcIdx;
    size_t dst;
    int32_t dstIdx;
};

// file is both the graph's name and the stem of the seed file, so it must differ between graphs: a
// repeated one would overwrite the earlier seed.
struct GraphDecl {
    const char* file;
    std::vector<NodeDecl> nodes;
    std::vector<EdgeDecl> edges;
};

// Adds every node before the first edge, so an edge may name any position in the table. Returns
// null as soon as a node or an edge is refused.
std::shared_ptr<zu::ComputeGraph> Build(const GraphDecl& decl)
{
    auto graph = zu::ComputeGraph::Make(decl.file);
    if (graph == nullptr) {
        return nullptr;
    }
    // Borrowed pointers to nodes the graph keeps, in declaration order, which is what lets the
    // EdgeDecl positions index this list.
    std::vector<zu::Node*> nodes;
    for (const NodeDecl& n : decl.nodes) {
        auto op = std::make_shared<zu::OpDesc>(n.name, n.type);
        for (const Dims& d : n.in) {
            (void)op->AddInputDesc(zu::TensorDesc(zu::Shape(d), zu::FORMAT_NCHW, n.dtype));
        }
        for (const Dims& d : n.out) {
            (void)op->AddOutputDesc(zu::TensorDesc(zu::Shape(d), zu::FORMAT_NCHW, n.dtype));
        }
        // A false flag leaves the attribute absent instead of storing false, so the seeds hold
        // both forms: with the attribute and without it.
        if (n.alignCorners) {
            (void)zu::AttrUtils::SetBool(*op, "align_corners", true);
        }
        zu::Node* node = graph->ROLE(GraphModifier).AddNode(op);
        if (node == nullptr) {
            return nullptr;
        }
        nodes.push_back(node);
    }
    for (const EdgeDecl& e : decl.edges) {
        // AddEdge refuses, among others, an input that already has a producer and an edge that
        // would close a cycle, so such a slip in a table ends here as a null graph.
        if (graph->ROLE(GraphModifier).AddEdge(*nodes[e.src], e.srcIdx, *nodes[e.dst], e.dstIdx) != zu::GRAPH_SUCCESS) {
            return nullptr;
        }
    }
    return graph;
}

// Replaces an existing file. True means that every byte was accepted and that the close succeeded
// too.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed after a short write as well. Its result
    // counts because buffered bytes may reach the disk only now, and a full disk can then show up
    // here first.
    return std::fclose(f) == 0 && ok;
}

bool WriteRestoreSeeds(const std::string& dir)
{
    // Shapes are in NCHW order. a to a2 doubles height and width (8x8 to 16x16), while b to b2
    // grows the height from 4 to 7 and halves the width from 6 to 3.
    const Dims a = {1, 3, 8, 8};
    const Dims a2 = {1, 3, 16, 16};
    const Dims b = {2, 5, 4, 6};
    const Dims b2 = {2, 5, 7, 3};
    const zu::DataType h = zu::DT_FLOAT16;
    // Each input shape repeats the shape of the output that feeds it, and NetOutput lists its
    // inputs again as outputs. float_borders declares 32-bit floats on Data and NetOutput but half
    // precision on the resize between them, so the element type changes on both edges.
    const std::vector<GraphDecl> graphs = {
        {"chain", {{"in", "Data", {}, {a}, h, false}, {"rs", "ResizeBilinear", {a}, {a2}, h, false},
                      {"out", "NetOutput", {a2}, {a2}, h, false}},
            {{0, 0, 1, 0}, {1, 0, 2, 0}}},
        {"align_corners_two_inputs",
            {{"x", "Data", {}, {a}, h, false}, {"y", "Data", {}, {b}, h, false},
                {"rx", "ResizeBilinear", {a}, {a2}, h, true}, {"ry", "ResizeBilinear", {b}, {b2}, h, false},
                {"out", "NetOutput", {a2, b2}, {a2, b2}, h, false}},
            {{0, 0, 2, 0}, {1, 0, 3, 0}, {2, 0, 4, 0}, {3, 0, 4, 1}}},
        {"float_borders", {{"in", "Data", {}, {a}, zu::DT_FLOAT, false}, {"rs", "ResizeBilinear", {a}, {a2}, h, false},
                              {"out", "NetOutput", {a2}, {a2}, zu::DT_FLOAT, false}},
            {{0, 0, 1, 0}, {1, 0, 2, 0}}},
        {"two_resizes_in_a_row",
            {{"in", "Data", {}, {b}, h, false}, {"r1", "ResizeBilinear", {b}, {a2}, h, false},
                {"r2", "ResizeBilinear", {a2}, {b2}, h, true}, {"out", "NetOutput", {b2}, {b2}, h, false}},
            {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}}},
        // One resize output on several border edges: a conversion each.
        {"one_output_twice",
            {{"in", "Data", {}, {a}, h, false}, {"rs", "ResizeBilinear", {a}, {a2}, h, false},
                {"out", "NetOutput", {a2, a2}, {a2, a2}, h, false}},
            {{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 2, 1}}},
        {"output_and_second_resize",
            {{"in", "Data", {}, {a}, h, false}, {"r1", "ResizeBilinear", {a}, {a2}, h, false},
                {"r2", "ResizeBilinear", {a2}, {b2}, h, true}, {"out", "NetOutput", {a2, b2}, {a2, b2}, h, false}},
            {{0, 0, 1, 0}, {1, 0, 3, 0}, {1, 0, 2, 0}, {2, 0, 3, 1}}},
    };

    zu::GraphOptimizerMap optimizers;
    GetGraphOptimizerObjs(optimizers);
    zu::GraphCompilerMap compilers;
    GetGraphCompilerObjs(compilers);
    zu::CompiledTargetSaverMap savers;
    GetCompiledTargetSaverObjs(savers);
    // operator[] adds an empty entry for a name that is not there, so a service that was not filed
    // shows up here as an empty list or a null pointer. Without this test the loop below would
    // skip the optimisers silently and call through a null compiler.
    if (optimizers["TARVO"].empty() || !compilers["TARVO"] || !savers["TARVO"]) {
        std::fprintf(stderr, "a compile service is missing\n");
        return false;
    }
    for (const GraphDecl& decl : graphs) {
        std::shared_ptr<zu::ComputeGraph> graph = Build(decl);
        if (graph == nullptr) {
            std::fprintf(stderr, "%s: graph not built\n", decl.file);
            return false;
        }
        // The optimisers run in list order on one graph, each on what the one before it left, and
        // all of them before the compiler.
        for (const auto& optimizer : optimizers["TARVO"]) {
            if (optimizer->Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
                std::fprintf(stderr, "%s: optimiser failed\n", decl.file);
                return false;
            }
        }
        std::shared_ptr<zu::CompiledTarget> target;
        std::shared_ptr<zu::BinObject> bin;
        // A status of 0 with no target also counts as a failure, since target->GetSize() is called
        // next. bin is there because Compile takes it; nothing here reads it.
        if (compilers["TARVO"]->Compile(zu::CompileOptions{}, graph, target, bin) != 0 || target == nullptr) {
            std::fprintf(stderr, "%s: compiler failed\n", decl.file);
            return false;
        }
        // The buffer is exactly GetSize() bytes and bytes owns the memory, so it has to outlive
        // the buffer that points into it.
        std::vector<uint8_t> bytes(target->GetSize());
        zu::BaseBuffer buffer(bytes.data(), bytes.size());
        // The order of the two operands matters: SaveToBuffer fills bytes, and WriteFile runs only
        // if that worked.
        if (savers["TARVO"]->SaveToBuffer(target, buffer) != 0 ||
            !WriteFile(dir + "/" + decl.file + ".zugf", bytes)) {
            std::fprintf(stderr, "%s: not saved\n", decl.file);
            return false;
        }
    }
    return true;
}

// A .npy image: magic, version, header length (2 bytes for 1.0, 4 for 2.0),
// the header dictionary padded with blanks to a multiple of 64 and ended by
// a newline, then the data.
std::vector<uint8_t> Npy(int major, const std::string& dict, const std::vector<uint8_t>& payload)
{
    // major picks the width of the length field: 2 bytes give a prefix of 10, 4 bytes a prefix of
    // 12. The payload is not compared with the shape in dict, so the caller has to pass a matching
    // count.
    const size_t lengthBytes = major == 1 ? 2 : 4;
    const size_t prefix = 6 + 2 + lengthBytes;
    std::string header = dict;
    // The 1 keeps room for the newline. For the 65-character dictionary of half_1x3x2x2.npy, 10 +
    // 65 + 1 is 76, so 52 blanks bring it to 128 and the data starts on a multiple of 64.
    while ((prefix + header.size() + 1) % 64 != 0) {
        header.push_back(' ');
    }
    header.push_back('\n');
    std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
    // Low byte first, and the size counts the blanks and the newline: 118 is written as 0x76,
    // 0x00. With version 1.0 a header of 65536 bytes or more would lose its upper bits.
    for (size_t i = 0; i < lengthBytes; ++i) {
        out.push_back(static_cast<uint8_t>(header.size() >> (8 * i)));
    }
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Two bytes per value, low byte first, whatever the host's byte order. Value 1 is 0x3c01, written
// as 01 3c. The values are distinct, so swapped elements can be told apart, and they stay below
// 2.0 for counts up to 1024.
std::vector<uint8_t> HalfValues(size_t count)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t bits = static_cast<uint16_t>(0x3c00 + i); // 1.0 and up, in steps of 2^-10
        bytes.push_back(static_cast<uint8_t>(bits));
        bytes.push_back(static_cast<uint8_t>(bits >> 8));
    }
    return bytes;
}

// Values run -1.0, -0.5, 0.0, 0.5 and so on, all exact in binary, so no rounding enters the seeds.
std::vector<uint8_t> FloatValues(size_t count)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        const float value = 0.5f * static_cast<float>(i) - 1.0f;
        uint32_t bits = 0;
        // memcpy reads the bit pattern without breaking the aliasing rules. The shifts below then
        // write the low byte first on any host: -1.0 is 0xbf800000 and becomes 00 00 80 bf.
        std::memcpy(&bits, &value, sizeof(bits));
        for (int k = 0; k < 4; ++k) {
            bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
        }
    }
    return bytes;
}

bool WriteNpySeeds(const std::string& dir)
{
    struct Seed {
        const char* file;
        std::vector<uint8_t> bytes;
    };
    // Each count is the product of the shape: 12 for (1, 3, 2, 2), 1 for the empty shape of a
    // scalar and 0 for (0, 3). int32.npy only borrows the eight bytes of two floats as its two
    // integers.
    const std::vector<Seed> seeds = {
        {"half_1x3x2x2.npy", Npy(1, "{'descr': '<f2', 'fortran_order': False, 'shape': (1, 3, 2, 2), }", HalfValues(12))},
        {"float_1x1x2x3.npy", Npy(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1, 2, 3), }", FloatValues(6))},
        {"half_v2_2x5.npy", Npy(2, "{'descr': '<f2', 'fortran_order': False, 'shape': (2, 5), }", HalfValues(10))},
        {"float_vector.npy", Npy(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }", FloatValues(4))},
        {"half_scalar.npy", Npy(1, "{'descr': '<f2', 'fortran_order': False, 'shape': (), }", HalfValues(1))},
        {"half_empty.npy", Npy(1, "{'descr': '<f2', 'fortran_order': False, 'shape': (0, 3), }", {})},
        {"fortran_order.npy", Npy(1, "{'descr': '<f2', 'fortran_order': True, 'shape': (2, 2), }", HalfValues(4))},
        {"int32.npy", Npy(1, "{'descr': '<i4', 'fortran_order': False, 'shape': (2,), }", FloatValues(2))},
    };
    for (const Seed& seed : seeds) {
        if (!WriteFile(dir + "/" + seed.file, seed.bytes)) {
            std::fprintf(stderr, "%s: not written\n", seed.file);
            return false;
        }
    }
    return true;
}

} // namespace

// Exit status 2 means wrong usage, 1 a seed that could not be made or written, and 0 that both
// sets are complete.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    (void)mkdir((root + "/restore_fuzz").c_str(), 0775);
    (void)mkdir((root + "/npy_fuzz").c_str(), 0775);
    // The mkdir results are dropped because the directories may exist from an earlier run. If one
    // is really missing, the first WriteFile into it fails and is reported. The .npy seeds are not
    // tried once the restore seeds have failed.
    if (!WriteRestoreSeeds(root + "/restore_fuzz") || !WriteNpySeeds(root + "/npy_fuzz")) {
        return 1;
    }
    std::printf("seeds written under %s\n", root.c_str());
    return 0;
}
