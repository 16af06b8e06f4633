/*
 * Runs the graph optimiser on small built graphs and compares the attributes, node types and log
 * lines it leaves behind. The order under test is that weight_size is written first, then the pass
 * list inserts conversion nodes, then a walk over the nodes asks op definitions for image shapes.
 * The failure tests stop that sequence at different points and check what was already written. Spy
 * definitions registered for the skipped types share one counter, which must be reset before a run
 * that reads it. The last test covers the exported function that hands optimisers to the host.
 */
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "cls/tarvo/compile/optimizer/insert_trans_op_optimizer.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using tarvo_test::AttrText;
using tarvo_test::GraphBuilder;
using tarvo_test::Lines;

// Definitions for the skipped host types exist in this program only, so that
// handing one of those nodes to a definition is seen.
std::atomic<int> g_skippedTypeCalls{0};

// Stands in as the definition of a type the optimiser should skip. A mistaken call shows twice:
// the counter rises, and the returned failure is there for Optimize to act on.
class SpyOpDefine : public tarvo::OpDefine {
public:
    bool CheckSupport(std::shared_ptr<zu::OpDesc>) override { return false; }
    vexa::Status InferImageShape(std::shared_ptr<zu::OpDesc>) override
    {
        ++g_skippedTypeCalls;
        return vexa::FAILURE;
    }
};

std::shared_ptr<tarvo::OpDefine> CreateSpy()
{
    return std::make_shared<SpyOpDefine>();
}

// Registration happens when these namespace-scope objects are constructed, so it applies to the
// whole test program and no test has to set it up.
const tarvo::OpDefineRegister g_spyData("Data", CreateSpy);
const tarvo::OpDefineRegister g_spyNetOutput("NetOutput", CreateSpy);
const tarvo::OpDefineRegister g_spyConst("Const", CreateSpy);
const tarvo::OpDefineRegister g_spyCastT("CastT", CreateSpy);

// Works out the expected "[width, height]" text apart from the code under test. The four
// dimensions are read as batch, channels, height and width, with channels packed in fours: {2, 5,
// 6, 7} gives trunc(8 / 4) * 7 = 14 and 2 * 6 = 12, so "[14, 12]". The list must hold at least
// four entries.
std::string ReferenceImageShape(const std::vector<int64_t>& d)
{
    // Adding 3 before dividing rounds the channel count up to whole groups of four: 5 channels
    // give 2 groups, 4 give trunc(1.75) = 1.
    const double width = std::trunc((static_cast<double>(d[1]) + 3.0) / 4.0) * static_cast<double>(d[3]);
    const double height = static_cast<double>(d[0]) * static_cast<double>(d[2]);
    return "[" + std::to_string(static_cast<int64_t>(width)) + ", " + std::to_string(static_cast<int64_t>(height)) +
        "]";
}

// Returns the first match in the graph's node order, or null if there is none. With two nodes of
// one type, such as the casts, the later one cannot be reached through it.
std::shared_ptr<zu::Node> NodeOfType(const zu::ComputeGraph& graph, const std::string& type)
{
    for (const auto& node : graph.GetDirectNodes()) {
        if (node->ROLE(NodeSpec).Type() == type) {
            return node;
        }
    }
    return nullptr;
}

TEST(GraphOptimizer, ReportsItsEngineAndScope)
{
    tarvo::GPUGraphOptimizer optimizer;
    // Both fields start with wrong values, so the test passes only if GetAttributes overwrites
    // them.
    zu::GraphOptimizerAttribute attr{"SOMETHING ELSE ENTIRELY, LONG ENOUGH TO LIVE ON THE HEAP", -42};
    EXPECT_EQ(optimizer.GetAttributes(attr), vexa::SUCCESS);
    EXPECT_EQ(attr.engineName, "TARVO");
    EXPECT_EQ(attr.scope, 3);
}

TEST(GraphOptimizer, HoldsExactlyTheTransOpPass)
{
    tarvo::GPUGraphOptimizer optimizer;
    const auto& passes = optimizer.GetOptimizerList().GetOptimizers();
    ASSERT_EQ(passes.size(), 1U);
    EXPECT_NE(dynamic_cast<tarvo::InsertTransOpOptimizer*>(passes[0].get()), nullptr);
}

TEST(GraphOptimizer, WritesWeightSizeThenConversionsThenImageShapes)
{
    const std::vector<int64_t> inDims{2, 5, 6, 7};
    const std::vector<int64_t> outDims{2, 5, 12, 14};
    // The constant has no edges and checks that an unconnected node of a skipped type is passed
    // over too. Float data on both sides makes the pass add casts as well as image conversions.
    auto graph = GraphBuilder()
        .Node("in", "Data").Out(inDims, zu::DT_FLOAT)
        .Node("k", "Const").Out({1})
        .Node("rs", "ResizeBilinear").In(inDims, zu::DT_FLOAT).Out(outDims, zu::DT_FLOAT)
        .Node("out", "NetOutput").In(outDims, zu::DT_FLOAT).Out(outDims, zu::DT_FLOAT)
        .Edge("in", "rs").Edge("rs", "out")
        .Build();
    ASSERT_NE(graph, nullptr);
    // The counter belongs to the whole program, so calls made by earlier tests must be cleared
    // first.
    g_skippedTypeCalls = 0;
    platform::HiLogCapture capture;
    tarvo::GPUGraphOptimizer optimizer;
    ASSERT_EQ(optimizer.Optimize(zu::GraphOptimizerOptions{{{"ignored", "yes"}}}, graph), vexa::SUCCESS);
    EXPECT_EQ(Lines(capture), std::vector<std::string>{});
    EXPECT_EQ(g_skippedTypeCalls.load(), 0) << "a skipped type reached an op definition";
    EXPECT_EQ(AttrText(*graph, "weight_size"), "0");

    const std::string in = ReferenceImageShape(inDims);
    const std::string out = ReferenceImageShape(outDims);
    struct Expectation {
        const char* type;
        std::string compileAttrs;
    };
    // With these dimensions the input shape is "[14, 12]" and the output shape "[28, 24]". An
    // empty string means the node must carry no compile attributes.
    const Expectation expected[] = {
        {"Data", ""},
        {"Const", ""},
        {"CastT", "src_dtype=0 dst_dtype=1"}, // first cast in walk order: the input side
        {"Buffer2Image", "OutImageShape=" + in},
        {"ResizeBilinear", "InImageShape=" + in + " OutImageShape=" + out},
        {"Image2Buffer", "InImageShape=" + out},
        {"NetOutput", ""},
    };
    // Four nodes were built and four are inserted: a cast and a Buffer2Image before the resize, an
    // Image2Buffer and a cast after it.
    EXPECT_EQ(graph->GetDirectNodes().size(), 8U);
    for (const auto& e : expected) {
        auto node = NodeOfType(*graph, e.type);
        ASSERT_NE(node, nullptr) << e.type;
        EXPECT_EQ(tarvo_test::CompileAttrs(*node->GetOpDesc()), e.compileAttrs) << e.type;
    }
}

TEST(GraphOptimizer, NodeWithoutDefinitionFailsAfterEarlierShapesAreWritten)
{
    auto graph = GraphBuilder()
        .Node("in", "Data").Out({1, 4, 2, 2})
        .Node("add", "Add").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("out", "NetOutput").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Edge("in", "add").Edge("add", "out")
        .Build();
    ASSERT_NE(graph, nullptr);
    platform::HiLogCapture capture;
    tarvo::GPUGraphOptimizer optimizer;
    EXPECT_EQ(optimizer.Optimize({}, graph), vexa::FAILURE);
    // Adjacent raw strings join into one entry, so these are two lines: the failed check at error
    // level, then the explanation at info level. Only a comma starts a new entry.
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E INFRA gpu_graph_optimizer.cpp Optimize::"opDefine" "null, return FAIL.")",
        R"(I TARVO gpu_graph_optimizer.cpp Optimize::"node add (Add): no op definition for its type; besides Data, )"
        R"(NetOutput, Const and CastT only the nodes CheckSupported accepts (ResizeBilinear) and the conversions the )"
        R"(pass inserts are optimised")"}));
    // The pass had finished before the walk failed, so both conversions are in the graph although
    // Optimize reports failure; nothing is rolled back.
    EXPECT_EQ(tarvo_test::NodeTypes(*graph),
        (tarvo_test::Names{"Data", "Buffer2Image", "Add", "Image2Buffer", "NetOutput"}));
    // Buffer2Image comes before Add in the walk and already has its shape: {1, 4, 2, 2} gives 1 *
    // 2 wide and 1 * 2 high.
    EXPECT_EQ(tarvo_test::CompileAttrs(*NodeOfType(*graph, "Buffer2Image")->GetOpDesc()), "OutImageShape=[2, 2]");
    EXPECT_EQ(tarvo_test::CompileAttrs(*NodeOfType(*graph, "Image2Buffer")->GetOpDesc()), "")
        << "the walk ended at the Add node";
    EXPECT_EQ(AttrText(*graph, "weight_size"), "0");
}

TEST(GraphOptimizer, FailingPassIsReportedByEachLayerInOrderAndNoShapeIsWritten)
{
    // The resize has two inputs but one output description. The pass looks up an output at each
    // input's index, so index 1 finds none and the pass fails.
    auto graph = GraphBuilder()
        .Node("a", "Data").Out({1, 1, 1, 1})
        .Node("b", "Data").Out({1, 1, 1, 1})
        .Node("rs", "ResizeBilinear").In({1, 1, 1, 1}).In({1, 1, 1, 1}).Out({1, 1, 2, 2})
        .Edge("a", 0, "rs", 0).Edge("b", 0, "rs", 1)
        .Build();
    ASSERT_NE(graph, nullptr);
    // A value other than 0 beforehand shows that Optimize replaces the attribute and does not
    // merely add it when absent.
    zu::AttrUtils::SetInt(*graph, "weight_size", 99);
    platform::HiLogCapture capture;
    tarvo::GPUGraphOptimizer optimizer;
    EXPECT_EQ(optimizer.Optimize({}, graph), vexa::FAILURE);
    // The order is innermost first: the failed lookup and its explanation, then one line from each
    // caller as the failure travels up through the pass, the list and the optimiser.
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E INFRA insert_trans_op_optimizer.cpp InsertTransOp::"outTensorDesc" "null, return FAIL.")",
        R"(I TARVO insert_trans_op_optimizer.cpp InsertTransOp::"node rs (ResizeBilinear): no output description 1 )"
        R"(beside input 1; the border pass reads one at each input's index (for NetOutput, the data type the host )"
        R"(wants back): add one per input with AddOutputDesc")",
        R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
        R"("false, return FAIL.")",
        R"(E INFRA optimizer_list.cpp ApplyOptimize::"optimizer->Optimize(graphPtr) == vexa::SUCCESS" )"
        R"("false, return FAIL.")",
        R"(E INFRA gpu_graph_optimizer.cpp Optimize::"optimizerList_.ApplyOptimize(graphPtr) == vexa::SUCCESS" )"
        R"("false, return FAIL.")",
    }));
    for (const auto& node : graph->GetDirectNodes()) {
        EXPECT_EQ(tarvo_test::CompileAttrs(*node->GetOpDesc()), "") << node->ROLE(NodeSpec).Name();
    }
    EXPECT_EQ(AttrText(*graph, "weight_size"), "0") << "written before the passes run";
}

TEST(GraphOptimizer, EmptyGraphHandleIsRejected)
{
    platform::HiLogCapture capture;
    std::shared_ptr<zu::ComputeGraph> none;
    tarvo::GPUGraphOptimizer optimizer;
    EXPECT_EQ(optimizer.Optimize({}, none), vexa::FAILURE);
    // A single line means the handle is checked before anything uses it, so neither the attribute
    // write nor the passes are reached.
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E INFRA gpu_graph_optimizer.cpp Optimize::"graphPtr" "null, return FAIL.")"}));
}

TEST(GraphOptimizerExport, FilesOneOptimizerListUnderTarvoOnce)
{
    // An unrelated engine is already present, so the test can see that its entry is left as it
    // was.
    zu::GraphOptimizerMap map{{"OTHER", {}}};
    GetGraphOptimizerObjs(map);
    ASSERT_EQ(map.size(), 2U);
    // Indexing a map with a missing key would insert it, so the size check above must come first
    // to prove the entry was really added.
    ASSERT_EQ(map["TARVO"].size(), 1U);
    auto first = map["TARVO"][0];
    EXPECT_NE(dynamic_cast<tarvo::GPUGraphOptimizer*>(first.get()), nullptr);
    EXPECT_EQ(first.use_count(), 2); // the map and this test
    EXPECT_TRUE(map["OTHER"].empty());

    GetGraphOptimizerObjs(map);
    ASSERT_EQ(map["TARVO"].size(), 1U);
    // The same pointer after a second call shows that the first optimiser was kept, not swapped
    // for a new one.
    EXPECT_EQ(map["TARVO"][0], first);

    // Here the key exists but its list is empty. It stays empty, so the presence of the key
    // decides, not the length of its list.
    zu::GraphOptimizerMap emptyList{{"TARVO", {}}};
    GetGraphOptimizerObjs(emptyList);
    EXPECT_TRUE(emptyList["TARVO"].empty()) << "an existing list is not extended";
}

} // namespace
