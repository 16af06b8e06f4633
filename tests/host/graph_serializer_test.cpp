// Saving and loading graphs: exact round trips, the byte layout, and bytes
// that are truncated, corrupted or crafted to mislead the loader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "zu/graph.h"

namespace {

using zu::AttrUtils;
using zu::ComputeGraph;
using zu::GRAPH_SUCCESS;
using zu::Node;
using zu::OpDesc;
using zu::Shape;
using zu::TensorDesc;
using zu_test::AllEdges;
using zu_test::EdgeKey;
using zu_test::ExpectSameGraph;
using zu_test::InEdges;
using zu_test::MakeOp;
using zu_test::NodeNames;
using zu_test::OutEdges;
using zu_test::SaveBytes;

// Loads from a copy sized exactly, so a read past the end is a heap overflow
// the sanitizers and valgrind report.
bool LoadExact(ComputeGraph& graph, const std::vector<uint8_t>& bytes)
{
    // An empty vector still gets a one-byte array, so Load receives a pointer that is not null
    // together with length 0. That keeps the empty input apart from the null pointer, which
    // NullAndEmptyInputsFail passes directly.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return graph.ROLE(GraphSerializer).Load(copy.get(), bytes.size());
}

// The same, with the reason the loader gives for a failure.
bool LoadExact(ComputeGraph& graph, const std::vector<uint8_t>& bytes, std::string& reason)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return graph.ROLE(GraphSerializer).Load(copy.get(), bytes.size(), reason);
}

// Saves the graph and loads the bytes into a new one whose name and contents the load has to
// replace. The check is an EXPECT because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns one. After a failed load the caller still gets a graph to
// compare, and the comparison then adds its own failures.
std::shared_ptr<ComputeGraph> RoundTrip(const ComputeGraph& graph)
{
    auto loaded = ComputeGraph::Make("placeholder");
    EXPECT_TRUE(LoadExact(*loaded, SaveBytes(graph)));
    return loaded;
}

// Builds the graph that the exact round trip, truncation, mutation and version tests share. It
// gathers the awkward values in one place: extreme integers, an empty string and an empty list, a
// string with a NUL in it, a repeated node name, a node without edges, and nodes added in an order
// that is not topological. Expected node and edge lists in other tests depend on the order of the
// calls below.
std::shared_ptr<ComputeGraph> RichGraph()
{
    auto graph = ComputeGraph::Make("rich graph");
    AttrUtils::SetInt(graph, "neg", -7);
    AttrUtils::SetInt(graph, "big", std::numeric_limits<int64_t>::min());
    AttrUtils::SetBool(graph, "flag", true);
    AttrUtils::SetBool(graph, "off", false);
    AttrUtils::SetStr(graph, "empty", "");
    // The length 5 is given because a constructor taking only the pointer would stop at the NUL.
    // The five bytes are a, NUL, 0xFF, space and z; the space also ends the hex escape. The value
    // survives only if strings are saved by length, not by terminator.
    AttrUtils::SetStr(graph, "binary", std::string("a\0\xff z", 5));
    // An empty list has to come back as an attribute that is present with no elements, which is
    // not the same as an attribute that is absent.
    AttrUtils::SetListInt(graph, "none", std::vector<int64_t>{});
    AttrUtils::SetListInt(graph, "wide",
        std::vector<int64_t>{std::numeric_limits<int64_t>::min(), -1, 0, std::numeric_limits<int64_t>::max()});

    auto& m = graph->ROLE(GraphModifier);
    // Added consumers first, so insertion order is not the topological order.
    auto out = MakeOp("out", "Concat", 2, 1);
    AttrUtils::SetListInt(out, "axes", std::vector<int32_t>{-1, 3});
    auto mix = MakeOp("mix", "Add", 2, 1);
    AttrUtils::SetStr(mix, "mode", "saturate");
    mix->MutableInputDesc(1)->SetDataType(zu::DT_FLOAT16);
    mix->MutableInputDesc(1)->SetFormat(zu::FORMAT_RESERVED);
    auto split = MakeOp("split", "Split", 1, 3);
    AttrUtils::SetInt(split, "num", 3);
    AttrUtils::SetBool(split, "keep", false);
    // A negative extent, a zero and the largest int64 must all come back unchanged, so the loader
    // may not judge extents or multiply them into an element count.
    split->MutableOutputDesc(2)->SetShape(Shape({-1, 0, std::numeric_limits<int64_t>::max()}));
    split->MutableOutputDesc(2)->SetDataType(zu::DT_UINT64);
    auto in = MakeOp("in", "Data", 0, 1);
    // A shape with no extents has rank 0, so the saved description holds a rank of 0 and no extent
    // values.
    in->MutableOutputDesc(0)->SetShape(Shape());
    in->MutableOutputDesc(0)->SetDataType(static_cast<zu::DataType>(5)); // unnamed value
    auto mix2 = MakeOp("mix", "Relu", 1, 1);                              // repeated name
    auto lone = MakeOp("lone", "Const", 0, 0);

    Node* nOut = m.AddNode(out);
    Node* nMix = m.AddNode(mix);
    Node* nSplit = m.AddNode(split);
    Node* nIn = m.AddNode(in);
    Node* nMix2 = m.AddNode(mix2);
    m.AddNode(lone);
    EXPECT_EQ(m.AddEdge(*nIn, 0, *nSplit, 0), GRAPH_SUCCESS);
    // split:0 feeds out:1 first, then mix:0, so consumer order is not node order.
    EXPECT_EQ(m.AddEdge(*nSplit, 0, *nOut, 1), GRAPH_SUCCESS);
    EXPECT_EQ(m.AddEdge(*nSplit, 0, *nMix, 0), GRAPH_SUCCESS);
    EXPECT_EQ(m.AddEdge(*nSplit, 1, *nMix, 1), GRAPH_SUCCESS);
    EXPECT_EQ(m.AddEdge(*nSplit, 2, *nMix2, 0), GRAPH_SUCCESS);
    EXPECT_EQ(m.AddEdge(*nMix, 0, *nOut, 0), GRAPH_SUCCESS);
    // Edge indices are independent of the number of descriptions: out has two input descriptions,
    // yet its input 7 takes an edge, and that edge has to survive the round trip.
    EXPECT_EQ(m.AddEdge(*nIn, 0, *nOut, 7), GRAPH_SUCCESS); // an input beyond the desc count
    return graph;
}

// Compares the loaded graph with its source in several ways: as a whole, by edge list, by node
// order, by consumer order and by the bytes of a second save. The last check catches anything the
// loader drops or reorders that the saver would write.
TEST(GraphSerializerTest, RichGraphRoundTripsExactly)
{
    auto graph = RichGraph();
    auto loaded = RoundTrip(*graph);
    ExpectSameGraph(*graph, *loaded);
    EXPECT_EQ(AllEdges(*loaded), AllEdges(*graph));
    // out, added first, overtakes the second mix as soon as its producers are done.
    EXPECT_EQ(NodeNames(*loaded), (std::vector<std::string>{"in", "split", "mix", "out", "mix", "lone"}));
    Node* split = loaded->ROLE(GraphModifier).FindNode("split");
    ASSERT_NE(split, nullptr);
    // Edge keys hold names, so both consumers called mix look alike here. The edge to input 1 goes
    // to the Add node and the one from output 2 to the Relu node. Output 0 lists out before mix
    // because its edges were added in that order.
    EXPECT_EQ(OutEdges(*split), (std::vector<EdgeKey>{{"split", 0, "out", 1}, {"split", 0, "mix", 0},
                                    {"split", 1, "mix", 1}, {"split", 2, "mix", 0}}));
    std::vector<int64_t> wide;
    ASSERT_TRUE(AttrUtils::GetListInt(loaded, "wide", wide));
    EXPECT_EQ(wide.front(), std::numeric_limits<int64_t>::min());
    std::string binary;
    ASSERT_TRUE(AttrUtils::GetStr(loaded, "binary", binary));
    EXPECT_EQ(binary, std::string("a\0\xff z", 5));
    // Saving what was loaded gives the same bytes.
    EXPECT_EQ(SaveBytes(*loaded), SaveBytes(*graph));
}

// Round-trips 50 generated graphs, each with 0 to 14 nodes. Names come from a pool of five, so
// they often repeat, while the type T plus the index stays unique within a graph. The fixed seed
// makes the engine yield the same number sequence on each run.
TEST(GraphSerializerTest, RandomGraphsRoundTrip)
{
    std::mt19937_64 rng(77);
    for (int round = 0; round < 50; ++round) {
        auto graph = ComputeGraph::Make("random" + std::to_string(round));
        auto& m = graph->ROLE(GraphModifier);
        std::vector<Node*> nodes;
        const size_t n = rng() % 15;
        for (size_t i = 0; i < n; ++i) {
            auto op = MakeOp("n" + std::to_string(rng() % 5), "T" + std::to_string(i), rng() % 3, rng() % 3);
            // The bound is drawn anew before each pass, so a node gets at most three attributes.
            // Attribute names come from a pool of six, so a later call can hit a name already set,
            // perhaps with another kind.
            for (int k = 0; k < static_cast<int>(rng() % 4); ++k) {
                const std::string name = "a" + std::to_string(rng() % 6);
                switch (rng() % 4) {
                    case 0: AttrUtils::SetInt(op, name, static_cast<int64_t>(rng())); break;
                    case 1: AttrUtils::SetBool(op, name, rng() % 2 == 0); break;
                    case 2: AttrUtils::SetStr(op, name, std::string(rng() % 9, 'x')); break;
                    default: AttrUtils::SetListInt(op, name, std::vector<int64_t>(rng() % 5, -3)); break;
                }
            }
            nodes.push_back(m.AddNode(op));
        }
        // With one node the only possible edges are self edges, so the loop is skipped; with none
        // there is nothing to index. Otherwise it makes 2n attempts, for example 20 for 10 nodes.
        for (size_t k = 0; n > 1 && k < n * 2; ++k) {
            // Refused edges (cycles, taken inputs) are simply skipped.
            m.AddEdge(*nodes[rng() % n], static_cast<int32_t>(rng() % 3), *nodes[rng() % n],
                static_cast<int32_t>(rng() % 3));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        auto loaded = RoundTrip(*graph);
        ExpectSameGraph(*graph, *loaded);
    }
}

TEST(GraphSerializerTest, EmptyGraphRoundTrips)
{
    auto graph = ComputeGraph::Make("");
    auto loaded = RoundTrip(*graph);
    EXPECT_EQ(loaded->GetName(), "");
    EXPECT_TRUE(loaded->GetDirectNodes().empty());
    EXPECT_TRUE(loaded->GetAttrNames().empty());
}

// A successful load replaces everything the target held: name, attributes, nodes and edges. A node
// from before the load may still be held by a caller, so it has to lose its edges and can no
// longer be connected inside the target.
TEST(GraphSerializerTest, LoadReplacesContentsAndDetachesOldNodes)
{
    auto target = RichGraph();
    // The shared pointer keeps the node alive after the graph lets go of it. The assertion that it
    // has input edges comes before the load, since otherwise finding none afterwards would prove
    // nothing.
    std::shared_ptr<Node> old = target->GetDirectNodes()[1];
    ASSERT_FALSE(InEdges(*old).empty());

    auto source = ComputeGraph::Make("source");
    AttrUtils::SetInt(source, "only", 1);
    source->ROLE(GraphModifier).AddNode(MakeOp("x"));
    ASSERT_TRUE(LoadExact(*target, SaveBytes(*source)));
    ExpectSameGraph(*source, *target);
    EXPECT_FALSE(target->HasAttr("neg"));
    EXPECT_TRUE(InEdges(*old).empty());
    EXPECT_TRUE(OutEdges(*old).empty());
    Node* x = target->ROLE(GraphModifier).FindNode("x");
    ASSERT_NE(x, nullptr);
    EXPECT_NE(target->ROLE(GraphModifier).AddEdge(*x, 0, *old, 0), GRAPH_SUCCESS);
    // The loaded nodes belong to the target.
    Node* y = target->ROLE(GraphModifier).AddNode(MakeOp("y"));
    EXPECT_EQ(target->ROLE(GraphModifier).AddEdge(*x, 0, *y, 0), GRAPH_SUCCESS);
}

// A chain of 20000 nodes is as deep as it is long, so a saver, loader or sort that recursed once
// per node would go 20000 calls deep here. Chain order is also the only topological order, which
// is why the first node must be c0 and the last c19999, fed by c19998.
TEST(GraphSerializerTest, LargeChainRoundTrips)
{
    auto graph = ComputeGraph::Make("chain");
    auto& m = graph->ROLE(GraphModifier);
    Node* prev = nullptr;
    const size_t length = 20000;
    for (size_t i = 0; i < length; ++i) {
        Node* node = m.AddNode(MakeOp("c" + std::to_string(i), "Id", 1, 1));
        if (prev != nullptr) {
            ASSERT_EQ(m.AddEdge(*prev, 0, *node, 0), GRAPH_SUCCESS);
        }
        prev = node;
    }
    auto loaded = RoundTrip(*graph);
    auto nodes = loaded->GetDirectNodes();
    ASSERT_EQ(nodes.size(), length);
    EXPECT_EQ(nodes.front()->ROLE(NodeSpec).Name(), "c0");
    EXPECT_EQ(nodes.back()->ROLE(NodeSpec).Name(), "c" + std::to_string(length - 1));
    EXPECT_EQ(InEdges(*nodes.back()), (std::vector<EdgeKey>{{"c" + std::to_string(length - 2), 0,
                                          "c" + std::to_string(length - 1), 0}}));
}

// Writes the saved layout by hand, independently of the library.
class Enc {
public:
    // Each writer appends to the same buffer and returns the encoder, so a chained call reads in
    // the order of the bytes it produces.
    Enc& U8(uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    // Shifting the value out byte by byte gives little-endian output whatever the byte order of
    // the host: 0x01020304 becomes 04 03 02 01.
    Enc& U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    Enc& U64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            bytes_.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    // The conversion to unsigned is modulo 2^32, so negative values are written in two's
    // complement: -1 becomes FF FF FF FF and -5 becomes FB FF FF FF.
    Enc& I32(int32_t v)
    {
        return U32(static_cast<uint32_t>(v));
    }
    Enc& I64(int64_t v)
    {
        return U64(static_cast<uint64_t>(v));
    }
    // A string is its 32-bit byte count followed by the raw bytes, with no terminator. "k" becomes
    // 01 00 00 00 6B, and an empty string is four zero bytes.
    Enc& Str(const std::string& s)
    {
        U32(static_cast<uint32_t>(s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const
    {
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
};

// CRC-32 by its definition, bit by bit: reflected, polynomial 0xEDB88320,
// all ones in and out.
uint32_t Crc32(const std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The lowest bit decides: when the bit shifted out is 1, the polynomial is folded in.
            // Eight rounds consume the byte that was just mixed into the low end. With no bytes at
            // all the result is ~0xFFFFFFFF, that is 0, which is the CRC field of a frame with an
            // empty payload.
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

// Checks the helper against the published CRC-32 check value for the digits 1 to 9. The hand-built
// version 2 frames rest on this helper, so when this test fails, look here before trusting
// failures in the tests that compare or load such frames.
TEST(GraphSerializerTest, ReferenceCrcIsTheStandardOne)
{
    const std::string check = "123456789";
    EXPECT_EQ(Crc32(std::vector<uint8_t>(check.begin(), check.end())), 0xCBF43926u);
}

// Version 2 carries the CRC of the payload after the length; version 1 has none.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, uint64_t length, const char* magic = "ZUGF",
    uint32_t version = 2)
{
    // The length written is the caller's and may differ from the payload's size, while the CRC is
    // always that of the bytes really appended. A case can therefore have a wrong length and a
    // right CRC. The default payload has 123 bytes, so its frame has 20 + 123 = 143 bytes, or 139
    // in version 1.
    Enc e;
    for (int i = 0; i < 4; ++i) {
        e.U8(static_cast<uint8_t>(magic[i]));
    }
    e.U32(version).U64(length);
    if (version != 1) {
        e.U32(Crc32(payload));
    }
    std::vector<uint8_t> out = e.Bytes();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload)
{
    return Frame(payload, payload.size());
}

std::vector<uint8_t> FrameVersion1(const std::vector<uint8_t>& payload)
{
    return Frame(payload, payload.size(), "ZUGF", 1);
}

// A two-node graph "g" with a graph attribute k = 5 and the edge a:0 -> b:0.
// Each knob replaces one part of it, for the crafted cases below.
struct Knobs {
    // The count is separate from the bytes the next knob writes, so a case can announce more
    // attributes than it supplies. The same holds for the node count and the rank below.
    uint32_t graphAttrCount = 1;
    // An attribute is its name, one byte for the kind and the value. The cases below use kind 0
    // for a 64-bit integer, 1 for a bool in one byte, 2 for a string and 3 for a counted list of
    // 64-bit integers.
    std::function<void(Enc&)> graphAttrs = [](Enc& e) { e.Str("k").U8(0).I64(5); };
    uint32_t nodeCount = 2;
    uint32_t rankOfA = 1;
    // The edge count comes first, then 16 bytes for each edge: source node index, output index,
    // destination node index, input index. Nodes are referred to by position in the node list,
    // which is what lets names repeat.
    std::function<void(Enc&)> edges = [](Enc& e) { e.U32(1).U32(0).I32(0).U32(1).I32(0); };
};

std::vector<uint8_t> Payload(const Knobs& k)
{
    Enc e;
    e.Str("g").U32(k.graphAttrCount);
    k.graphAttrs(e);
    e.U32(k.nodeCount);
    // a: no attributes, no inputs, one output [4] NCHW float16
    e.Str("a").Str("A").U32(0).U32(0).U32(1).U32(k.rankOfA).I64(4).I32(1).I32(0);
    // b: no attributes, one input of rank 0 ND float, no outputs
    e.Str("b").Str("B").U32(0).U32(1).U32(0).I32(0).I32(2).U32(0);
    k.edges(e);
    return e.Bytes();
}

// Compares saved bytes with bytes written by hand. A round trip cannot notice a layout change made
// in the saver and the loader alike; this test does, and such a change would leave stored files
// unreadable.
TEST(GraphSerializerTest, LayoutIsLittleEndianAsDocumented)
{
    auto graph = ComputeGraph::Make("g");
    AttrUtils::SetInt(graph, "k", 5);
    auto a = std::make_shared<OpDesc>("a", "A");
    a->AddOutputDesc(TensorDesc(Shape({4}), zu::FORMAT_NCHW, zu::DT_FLOAT16));
    auto b = std::make_shared<OpDesc>("b", "B");
    b->AddInputDesc(TensorDesc(Shape(), zu::FORMAT_ND, zu::DT_FLOAT));
    auto& m = graph->ROLE(GraphModifier);
    Node* na = m.AddNode(a);
    Node* nb = m.AddNode(b);
    ASSERT_EQ(m.AddEdge(*na, 0, *nb, 0), GRAPH_SUCCESS);
    EXPECT_EQ(SaveBytes(*graph), Frame(Payload(Knobs())));

    // Multi-byte values written least significant byte first.
    auto wide = ComputeGraph::Make("");
    AttrUtils::SetInt(wide, "v", 0x0102030405060708LL);
    Enc e;
    e.Str("").U32(1).Str("v").U8(0).U64(0x0102030405060708ULL).U32(0).U32(0);
    const auto expected = Frame(e.Bytes());
    const auto saved = SaveBytes(*wide);
    EXPECT_EQ(saved, expected);
    ASSERT_GE(saved.size(), 16u);
    // Bytes 8 to 15 hold the payload length. The payload here has 30 bytes, so the lowest byte
    // comes first as 30 and the highest, at offset 15, is 0.
    EXPECT_EQ(saved[8], e.Bytes().size() & 0xFF);
    EXPECT_EQ(saved[15], 0);
}

// Each case is the small base graph with one part changed. Those that must fail mostly also name
// the start of the expected reason, which shows that the intended check refused the bytes and not
// a later one. The frames carry a matching CRC unless the CRC itself is the subject, since a wrong
// one would hide the check being tested.
TEST(GraphSerializerTest, CraftedBytes)
{
    // Edges are given as int64 so that one list can hold both 0xFFFFFFFF for a node index and -1
    // for an output index without narrowing; the casts then cut them to the 32-bit fields.
    auto withEdges = [](std::vector<std::vector<int64_t>> list) {
        Knobs k;
        k.edges = [list](Enc& e) {
            e.U32(static_cast<uint32_t>(list.size()));
            for (const auto& edge : list) {
                e.U32(static_cast<uint32_t>(edge[0]))
                    .I32(static_cast<int32_t>(edge[1]))
                    .U32(static_cast<uint32_t>(edge[2]))
                    .I32(static_cast<int32_t>(edge[3]));
            }
        };
        return Frame(Payload(k));
    };
    auto withAttr = [](uint32_t count, std::function<void(Enc&)> attrs) {
        Knobs k;
        k.graphAttrCount = count;
        k.graphAttrs = std::move(attrs);
        return Frame(Payload(k));
    };
    // The version-2 layout with a given version and CRC field.
    auto withCrcAs = [](uint32_t version, uint32_t crc) {
        Enc e;
        e.U8('Z').U8('U').U8('G').U8('F').U32(version).U64(Payload(Knobs()).size()).U32(crc);
        std::vector<uint8_t> out = e.Bytes();
        const auto payload = Payload(Knobs());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    const std::vector<uint8_t> valid = Frame(Payload(Knobs()));
    std::vector<uint8_t> trailing = Payload(Knobs());
    trailing.push_back(0);
    std::vector<uint8_t> trailingOutside = valid;
    trailingOutside.push_back(0);
    Knobs hugeNodes;
    // A count has to be compared with the bytes left before anything is allocated for it; here it
    // would ask for over four billion nodes.
    hugeNodes.nodeCount = 0xFFFFFFFFu;
    Knobs hugeRank;
    // At eight bytes an extent this rank needs 2^33 bytes, which wraps to 0 in 32-bit arithmetic.
    // Only a check done in wider numbers, or by division, refuses it.
    hugeRank.rankOfA = 0x40000000u;
    Knobs hugeEdges;
    hugeEdges.edges = [](Enc& e) { e.U32(0xFFFFFFFFu).U32(0).I32(0).U32(1).I32(0); };
    Knobs fewerNodes;
    // With one node announced, the bytes of b are read as the edge list: the length of its name
    // gives an edge count of 1, and the next four bytes, 62 01 00 00, a source index of 354. The
    // case leaves the reason open, because the refusal comes from misread bytes.
    fewerNodes.nodeCount = 1;
    Knobs moreNodes;
    // With three nodes announced, the edge list is read as a node. Its count of 1 becomes a name
    // length, and the fields after it soon ask for more than the bytes left, so the reason starts
    // with node 2.
    moreNodes.nodeCount = 3;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool loads;
        const char* reason; // the start of the reason given for a failure
    } cases[] = {
        {"the base case", valid, true, nullptr},
        {"no edges", withEdges({}), true, nullptr},
        {"edge on other indices", withEdges({{0, 3, 1, 9}}), true, nullptr},
        {"one output, two inputs", withEdges({{0, 0, 1, 0}, {0, 0, 1, 1}}), true, nullptr},
        {"bad magic", Frame(Payload(Knobs()), Payload(Knobs()).size(), "ZUGG"), false,
            "not a saved graph: the first 4 bytes are not \"ZUGF\""},
        {"version 0", Frame(Payload(Knobs()), Payload(Knobs()).size(), "ZUGF", 0), false,
            "format version 0, this library reads versions 1 and 2"},
        {"version 3", Frame(Payload(Knobs()), Payload(Knobs()).size(), "ZUGF", 3), false, "format version 3,"},
        {"version 1, without the CRC", FrameVersion1(Payload(Knobs())), true, nullptr},
        {"version 1 carrying a CRC field", withCrcAs(1, Crc32(Payload(Knobs()))), false,
            "the header announces a payload of "},
        {"CRC of another payload", withCrcAs(2, Crc32(Payload(Knobs())) ^ 0x00010000u), false,
            "the payload's CRC-32 does not match the header's"},
        {"CRC field left 0", withCrcAs(2, 0), false, "the payload's CRC-32 does not match the header's"},
        {"length past the end", Frame(Payload(Knobs()), Payload(Knobs()).size() + 1), false,
            "the header announces a payload of "},
        {"length near 2^64", Frame(Payload(Knobs()), ~0ULL), false,
            "the header announces a payload of 18446744073709551615 bytes"},
        {"length short of the bytes", Frame(Payload(Knobs()), Payload(Knobs()).size() - 1), false,
            "the header announces a payload of "},
        {"bytes after the frame", trailingOutside, false, "the header announces a payload of "},
        {"bytes after the payload", Frame(trailing), false, "1 byte after the last edge"},
        {"header only", Frame({}, 0), false, "graph name: truncated at byte offset "},
        {"node count beyond the bytes", Frame(Payload(hugeNodes)), false,
            "node count: 4294967295 items cannot fit in the "},
        {"fewer nodes than written", Frame(Payload(fewerNodes)), false, nullptr},
        {"more nodes than written", Frame(Payload(moreNodes)), false, "node 2 "},
        {"rank beyond the bytes", Frame(Payload(hugeRank)), false,
            "node 0 output 0: rank: 1073741824 items cannot fit in the "},
        {"edge count beyond the bytes", Frame(Payload(hugeEdges)), false,
            "edge count: 4294967295 items cannot fit in the 16 bytes left"},
        {"edge from a missing node", withEdges({{2, 0, 1, 0}}), false, "edge 0: source index out of range"},
        {"edge to a missing node", withEdges({{0, 0, 0xFFFFFFFF, 0}}), false, "edge 0: destination index out of range"},
        {"negative output index", withEdges({{0, -1, 1, 0}}), false, "edge 0: negative output index"},
        {"negative input index", withEdges({{0, 0, 1, -5}}), false, "edge 0: negative input index"},
        {"two producers for one input", withEdges({{0, 0, 1, 0}, {0, 1, 1, 0}}), false,
            "edge 1: input 0 of node 1 already has a producer"},
        {"the same edge twice", withEdges({{0, 0, 1, 0}, {0, 0, 1, 0}}), false,
            "edge 1: input 0 of node 1 already has a producer"},
        {"self edge", withEdges({{0, 0, 0, 0}}), false, "the edges form a cycle"},
        {"cycle", withEdges({{0, 0, 1, 0}, {1, 0, 0, 0}}), false, "the edges form a cycle"},
        {"attribute count beyond the bytes", withAttr(0x7FFFFFFF, [](Enc& e) { e.Str("k").U8(0).I64(5); }),
            false, "graph attributes: 2147483647 items cannot fit in the "},
        {"unknown attribute kind", withAttr(1, [](Enc& e) { e.Str("k").U8(4).I64(5); }), false,
            "graph attribute 0: unknown kind 4"},
        {"bool neither 0 nor 1", withAttr(1, [](Enc& e) { e.Str("k").U8(1).U8(2); }), false,
            "graph attribute 0: bool value 2"},
        {"bool 1", withAttr(1, [](Enc& e) { e.Str("k").U8(1).U8(1); }), true, nullptr},
        {"repeated attribute name", withAttr(2, [](Enc& e) { e.Str("k").U8(0).I64(5).Str("k").U8(1).U8(0); }),
            false, "graph attribute 1: repeats an earlier attribute's name"},
        {"string length beyond the bytes", withAttr(1, [](Enc& e) { e.Str("k").U8(2).U32(0xFFFFFFF0u); }), false,
            "graph attribute 0: value: 4294967280 bytes do not fit in the"},
        {"name length beyond the bytes", withAttr(1, [](Enc& e) { e.U32(0x80000000u); }), false,
            "graph attribute 0: name: 2147483648 bytes do not fit in the"},
        {"list count beyond the bytes", withAttr(1, [](Enc& e) { e.Str("k").U8(3).U32(0x10000000u).I64(1); }),
            false, "graph attribute 0: value: 268435456 items cannot fit in the"},
        {"list of two", withAttr(1, [](Enc& e) { e.Str("k").U8(3).U32(2).I64(-1).I64(1); }), true, nullptr},
    };
    // Each case loads into a new graph, so that a refused load can be seen to have left the name
    // and the empty node list as they were. Reasons are compared only up to the length given in
    // the table, which leaves offsets and byte counts at their end open.
    for (const auto& c : cases) {
        auto graph = ComputeGraph::Make("before");
        std::string reason;
        EXPECT_EQ(LoadExact(*graph, c.bytes, reason), c.loads) << c.what << ": " << reason;
        if (!c.loads) {
            EXPECT_EQ(graph->GetName(), "before") << c.what;
            EXPECT_TRUE(graph->GetDirectNodes().empty()) << c.what;
            EXPECT_FALSE(reason.empty()) << c.what;
            if (c.reason != nullptr) {
                EXPECT_EQ(reason.substr(0, std::strlen(c.reason)), c.reason) << c.what;
            }
        }
    }

    auto graph = ComputeGraph::Make("before");
    ASSERT_TRUE(LoadExact(*graph, valid));
    EXPECT_EQ(graph->GetName(), "g");
    EXPECT_EQ(AllEdges(*graph), (std::vector<EdgeKey>{{"a", 0, "b", 0}}));
    int64_t k = 0;
    EXPECT_TRUE(AttrUtils::GetInt(graph, "k", k));
    EXPECT_EQ(k, 5);
    const auto& out = graph->GetDirectNodes()[0]->GetOpDesc()->GetOutputDesc(0);
    EXPECT_TRUE(out == TensorDesc(Shape({4}), zu::FORMAT_NCHW, zu::DT_FLOAT16));
}

// The expected reasons show that the header is checked in two steps: 16 bytes are needed to learn
// the version, and version 2 then needs 20. So 15 bytes fail the first step and 17 the second. The
// save at the end shows that none of the refused calls changed the graph.
TEST(GraphSerializerTest, NullAndEmptyInputsFail)
{
    auto graph = RichGraph();
    const auto before = SaveBytes(*graph);
    const auto bytes = SaveBytes(*graph);
    EXPECT_FALSE(graph->ROLE(GraphSerializer).Load(nullptr, bytes.size()));
    EXPECT_FALSE(graph->ROLE(GraphSerializer).Load(nullptr, 0));
    EXPECT_FALSE(graph->ROLE(GraphSerializer).Load(bytes.data(), 0));
    std::string reason;
    EXPECT_FALSE(graph->ROLE(GraphSerializer).Load(nullptr, bytes.size(), reason));
    EXPECT_EQ(reason, "no data");
    EXPECT_FALSE(graph->ROLE(GraphSerializer).Load(bytes.data(), 15, reason));
    EXPECT_EQ(reason, "15 bytes, too few for the 16-byte header");
    EXPECT_FALSE(graph->ROLE(GraphSerializer).Load(bytes.data(), 17, reason));
    EXPECT_EQ(reason, "17 bytes, too few for the 20-byte header of version 2");
    EXPECT_EQ(SaveBytes(*graph), before);
}

// Loading is all or nothing. The same target goes through each failed load, and afterwards its
// bytes, its edge and even the address of its node p must be the same, so node pointers held by a
// caller survive a failed load.
TEST(GraphSerializerTest, EveryTruncationFailsAndLeavesTheGraphAlone)
{
    const auto bytes = SaveBytes(*RichGraph());
    auto target = ComputeGraph::Make("target");
    AttrUtils::SetStr(target, "keep", "me");
    auto& m = target->ROLE(GraphModifier);
    Node* p = m.AddNode(MakeOp("p"));
    Node* q = m.AddNode(MakeOp("q"));
    ASSERT_EQ(m.AddEdge(*p, 0, *q, 0), GRAPH_SUCCESS);
    const auto before = SaveBytes(*target);
    for (size_t len = 0; len < bytes.size(); ++len) {
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
        std::string reason;
        ASSERT_FALSE(LoadExact(*target, prefix, reason)) << "prefix of " << len << " of " << bytes.size() << " bytes";
        ASSERT_FALSE(reason.empty()) << "prefix of " << len;
    }
    EXPECT_EQ(SaveBytes(*target), before);
    EXPECT_EQ(OutEdges(*p), (std::vector<EdgeKey>{{"p", 0, "q", 0}}));
    EXPECT_EQ(m.FindNode("p"), p);
}

// Version 1 has no CRC: mutated bytes may load, but only as a graph in its own right.
TEST(GraphSerializerTest, SingleByteMutationsOfVersion1NeverBreakTheGraph)
{
    const auto bytes = FrameVersion1(Payload(Knobs()));
    const uint8_t changes[] = {0x01, 0x80, 0xFF};
    size_t loaded = 0;
    for (size_t pos = 0; pos < bytes.size(); ++pos) {
        for (uint8_t change : changes) {
            for (bool set : {false, true}) {
                auto mutated = bytes;
                mutated[pos] = set ? change : static_cast<uint8_t>(mutated[pos] ^ change);
                // Setting a byte to the value it already has changes nothing and would only load
                // the base case, so it is skipped.
                if (mutated == bytes) {
                    continue;
                }
                auto graph = ComputeGraph::Make("fresh");
                const std::string where = "byte " + std::to_string(pos) + (set ? " set to " : " xor ") +
                    std::to_string(change);
                if (!LoadExact(*graph, mutated)) {
                    ASSERT_EQ(graph->GetName(), "fresh") << where;
                    ASSERT_TRUE(graph->GetDirectNodes().empty()) << where;
                    continue;
                }
                // Whatever loaded is a graph in its own right.
                ++loaded;
                auto again = RoundTrip(*graph);
                ExpectSameGraph(*graph, *again);
                // The helpers above record failures without stopping the test. This line ends it
                // at the first mutation that caused one and names the byte and the change.
                ASSERT_FALSE(HasFailure()) << where;
            }
        }
    }
    // Names and values change freely without breaking the layout.
    EXPECT_GT(loaded, 0u);
}

// What Save writes now: every change of one byte, anywhere, and every
// truncation is refused (a CRC-32 detects every error burst up to 32 bits).
TEST(GraphSerializerTest, EverySingleByteMutationOfASavedGraphIsRefused)
{
    const auto bytes = SaveBytes(*RichGraph());
    ASSERT_GE(bytes.size(), 20u);
    size_t tried = 0;
    // The CRC covers only the payload, so a changed header byte has to be caught by another check
    // or by the comparison with the CRC field. Turning the version from 2 to 1, for instance,
    // makes the CRC field count as payload, and the length no longer matches.
    for (size_t pos = 0; pos < bytes.size(); ++pos) {
        for (unsigned value = 0; value < 256; ++value) {
            if (value == bytes[pos]) {
                continue;
            }
            auto mutated = bytes;
            mutated[pos] = static_cast<uint8_t>(value);
            auto graph = ComputeGraph::Make("fresh");
            ++tried;
            ASSERT_FALSE(LoadExact(*graph, mutated)) << "byte " << pos << " set to " << value;
            ASSERT_TRUE(graph->GetDirectNodes().empty()) << "byte " << pos << " set to " << value;
        }
    }
    // Each byte has 255 other values, so this total confirms that no position and no value was
    // left out.
    EXPECT_EQ(tried, bytes.size() * 255);
}

// An edited payload, sealed again, is what loads; Reseal takes only version 2.
TEST(GraphSerializerTest, ResealLetsAnEditedPayloadLoad)
{
    Knobs renamed;
    renamed.graphAttrs = [](Enc& e) { e.Str("k").U8(0).I64(6); };
    auto edited = Frame(Payload(Knobs()));
    const auto want = Frame(Payload(renamed));
    ASSERT_EQ(edited.size(), want.size());
    size_t differing = 0;
    // Only payload bytes are copied, from offset 20 on, so the frame keeps its old CRC. The one
    // byte that differs is the low byte of the value of k, which goes from 5 to 6.
    for (size_t i = 20; i < edited.size(); ++i) {
        if (edited[i] != want[i]) {
            edited[i] = want[i];
            ++differing;
        }
    }
    ASSERT_EQ(differing, 1u) << "one payload byte edited";
    auto graph = ComputeGraph::Make("fresh");
    EXPECT_FALSE(LoadExact(*graph, edited)) << "the CRC refuses the edit";
    ASSERT_TRUE(zu::GraphSerializer::Reseal(edited.data(), edited.size()));
    EXPECT_EQ(edited, want);
    ASSERT_TRUE(LoadExact(*graph, edited));
    int64_t k = 0;
    EXPECT_TRUE(AttrUtils::GetInt(graph, "k", k));
    EXPECT_EQ(k, 6);

    // A shorter payload gets its length written too.
    auto cut = Frame(Payload(Knobs()));
    // The frame shrinks from 143 to 142 bytes, and the resealed header has to announce 122. The
    // payload now ends inside its last edge, so the result is compared with a hand-built frame and
    // not loaded: Reseal writes the length and CRC without requiring a payload that parses.
    cut.pop_back();
    ASSERT_TRUE(zu::GraphSerializer::Reseal(cut.data(), cut.size()));
    std::vector<uint8_t> shortPayload = Payload(Knobs());
    shortPayload.pop_back();
    EXPECT_EQ(cut, Frame(shortPayload));

    auto version1 = FrameVersion1(Payload(Knobs()));
    const auto before = version1;
    EXPECT_FALSE(zu::GraphSerializer::Reseal(version1.data(), version1.size()));
    EXPECT_EQ(version1, before);
    // The smallest frame Reseal accepts is a header of 20 bytes with nothing behind it. One byte
    // less, or a null pointer, is refused.
    auto header = Frame({});
    EXPECT_TRUE(zu::GraphSerializer::Reseal(header.data(), header.size())) << "an empty payload";
    EXPECT_FALSE(zu::GraphSerializer::Reseal(header.data(), header.size() - 1)) << "shorter than the header";
    EXPECT_FALSE(zu::GraphSerializer::Reseal(nullptr, 20));
}

// Stored files may hold version 1: the same graph loads from either version.
TEST(GraphSerializerTest, Version1FilesStillLoad)
{
    const auto saved = SaveBytes(*RichGraph());
    ASSERT_EQ(saved[4], 2u) << "Save writes version 2";
    // The payload is the same in both versions, so cutting off the 20-byte header and framing the
    // rest as version 1 gives an older file of the same graph. The comparison on the next line
    // confirms that the cut is in the right place.
    const std::vector<uint8_t> payload(saved.begin() + 20, saved.end());
    ASSERT_EQ(saved, Frame(payload)) << "version 2: magic, version, length, CRC, payload";
    auto fromVersion1 = ComputeGraph::Make("v1");
    ASSERT_TRUE(LoadExact(*fromVersion1, FrameVersion1(payload)));
    auto fromVersion2 = ComputeGraph::Make("v2");
    ASSERT_TRUE(LoadExact(*fromVersion2, saved));
    ExpectSameGraph(*fromVersion1, *fromVersion2);
    EXPECT_EQ(SaveBytes(*fromVersion1), saved) << "saved again, a version-1 graph is written as version 2";

    // Only the checked format says so.
    const auto version1 = FrameVersion1(payload);
    EXPECT_TRUE(zu::GraphSerializer::IsChecked(saved.data(), saved.size()));
    EXPECT_FALSE(zu::GraphSerializer::IsChecked(version1.data(), version1.size()));
    EXPECT_FALSE(zu::GraphSerializer::IsChecked(saved.data(), 19)) << "shorter than the header";
    EXPECT_FALSE(zu::GraphSerializer::IsChecked(nullptr, 40));
    auto otherMagic = saved;
    otherMagic[0] = 'X';
    EXPECT_FALSE(zu::GraphSerializer::IsChecked(otherMagic.data(), otherMagic.size()));
}

} // namespace
