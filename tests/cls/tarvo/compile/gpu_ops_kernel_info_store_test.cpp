/*
 * Checks what the process-wide kernel store reports as supported for whole graphs, how
 * GetOpsKernelInfoStores hands it out, and that its lifecycle calls leave the caller's data alone.
 * Graphs are declared with GraphBuilder, and the log is captured around a call so that both the
 * returned names and the printed lines can be compared. The tests share one store, because
 * GetInstance gives the same pointer again, so state left by one of them could reach the next.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_ops_kernel_info_store.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "infra/common/vexa_types.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using tarvo::GPUOpsKernelInfoStore;
using tarvo_test::GraphBuilder;
using tarvo_test::Lines;
using tarvo_test::Names;

TEST(OpsKernelInfoStore, ListsSupportedNodesByNameInGraphOrder)
{
    struct Case {
        const char* what;
        GraphBuilder graph;
        Names supported;
    };
    // The third list leaves out Data, Add and CastT, the resize with three dimensions and the one
    // with inferred_format 1. rsA has inferred_format 0 and rsB has no such attribute, and both
    // are listed, so leaving it out has the same effect as 0 here.
    const Case cases[] = {
        {"no nodes", GraphBuilder(), {}},
        {"Data, ResizeBilinear without inferred_format, NetOutput",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8})
                .Node("rs", "ResizeBilinear").In({1, 3, 8, 8}).Out({1, 3, 16, 16})
                .Node("out", "NetOutput").In({1, 3, 16, 16}).Out({1, 3, 16, 16})
                .Edge("in", "rs").Edge("rs", "out"),
            {"rs"}},
        {"every kind of node; names, not types, are listed",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8})
                .Node("b2i", "Buffer2Image").In({1, 3, 8, 8}).Out({1, 3, 8, 8})
                .Node("rs3d", "ResizeBilinear").In({3, 8, 8}).Out({3, 16, 16})
                .Node("rsNhwc", "ResizeBilinear").AttrInt("inferred_format", 1).In({1, 3, 8, 8}).Out({1, 3, 4, 4})
                .Node("rsA", "ResizeBilinear").AttrInt("inferred_format", 0).In({1, 3, 8, 8}).Out({1, 3, 4, 4})
                .Node("add", "Add").In({1, 3, 4, 4}).Out({1, 3, 4, 4})
                .Node("rsB", "ResizeBilinear").In({1, 3, 4, 4}).Out({1, 3, 2, 2})
                .Node("i2b", "Image2Buffer").In({1, 3, 2, 2}).Out({1, 3, 2, 2})
                .Node("cast", "CastT").In({1, 3, 2, 2}).Out({1, 3, 2, 2})
                .Edge("in", "b2i").Edge("b2i", "rsA").Edge("rsA", "add").Edge("add", "rsB").Edge("rsB", "i2b")
                .Edge("i2b", "cast"),
            {"b2i", "rsA", "rsB", "i2b"}},
    };
    for (const auto& c : cases) {
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr) << c.what;
        // Opened after Build, so it holds only what CheckSupported logs.
        platform::HiLogCapture capture;
        EXPECT_EQ(GPUOpsKernelInfoStore::GetInstance()->CheckSupported(graph), c.supported) << c.what;
        // Only the rejecting definitions speak; the store itself says nothing.
        for (const auto& line : Lines(capture)) {
            EXPECT_EQ(line.find("gpu_ops_kernel_info_store"), std::string::npos) << c.what << ": " << line;
        }
    }
}

TEST(OpsKernelInfoStore, EmptyGraphHandleGivesAnEmptyListAndAnError)
{
    platform::HiLogCapture capture;
    EXPECT_TRUE(GPUOpsKernelInfoStore::GetInstance()->CheckSupported(nullptr).empty());
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E INFRA gpu_ops_kernel_info_store.cpp CheckSupported::"computeGraph" "null, return FAIL.")"}));
}

TEST(OpsKernelInfoStore, OneStoreForTheProcessThatNoHandleDestroys)
{
    GPUOpsKernelInfoStore* store = GPUOpsKernelInfoStore::GetInstance();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(GPUOpsKernelInfoStore::GetInstance(), store);

    // This handle must not own the store, so its deleter does nothing. The default one would
    // delete the process-wide object when the last copy goes.
    auto foreign = std::shared_ptr<zu::OpsKernelInfoStore>(GPUOpsKernelInfoStore::GetInstance(),
        [](zu::OpsKernelInfoStore*) {});
    {
        zu::OpsKernelInfoStoreMap first;
        zu::OpsKernelInfoStoreMap second{{"OTHER", foreign}};
        GetOpsKernelInfoStores(first);
        GetOpsKernelInfoStores(second);
        // The sizes are asserted before the lookups, because operator[] on a map adds a missing
        // key with an empty handle.
        ASSERT_EQ(first.size(), 1U);
        ASSERT_EQ(second.size(), 2U);
        EXPECT_EQ(first["TARVO"].get(), store);
        EXPECT_EQ(second["TARVO"].get(), store);
        EXPECT_EQ(second["OTHER"], foreign);

        // An existing entry stays.
        zu::OpsKernelInfoStoreMap preset{{"TARVO", nullptr}};
        GetOpsKernelInfoStores(preset);
        // The key was present with a null value and stays null: presence of the key decides, not
        // whether its handle is set.
        EXPECT_EQ(preset["TARVO"], nullptr);
    } // every handle dropped here

    // Still alive (the sanitizer build catches a use after free).
    auto graph = GraphBuilder().Node("b", "Buffer2Image").In({1, 1, 1, 1}).Out({1, 1, 1, 1}).Build();
    EXPECT_EQ(store->CheckSupported(graph), (Names{"b"}));
}

TEST(OpsKernelInfoStore, LifecycleCallsChangeNothing)
{
    auto* store = GPUOpsKernelInfoStore::GetInstance();
    // Finalize succeeds here with no Initialize before it in this test, and Initialize may be
    // repeated with other options.
    EXPECT_EQ(store->Finalize(), vexa::SUCCESS);
    EXPECT_EQ(store->Initialize({{"any", "thing"}}), vexa::SUCCESS);
    EXPECT_EQ(store->Initialize({}), vexa::SUCCESS);
    EXPECT_EQ(store->Finalize(), vexa::SUCCESS);
    // The map starts with one entry so that clearing, overwriting and adding would all show.
    std::map<std::string, zu::OpInfo> infos{{"X", zu::OpInfo{"E", "L", 4, true, false}}};
    store->GetAllOpsKernelInfo(infos);
    ASSERT_EQ(infos.size(), 1U);
    EXPECT_EQ(infos["X"].engine, "E");
    EXPECT_EQ(infos["X"].opKernelLib, "L");
    EXPECT_EQ(infos["X"].computeCost, 4);
    EXPECT_TRUE(infos["X"].flagPartial);
}

} // namespace
