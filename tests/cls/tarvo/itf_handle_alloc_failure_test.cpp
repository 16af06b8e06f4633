#include <regex>

#include <gtest/gtest.h>

#include "cls/tarvo/execute/gpu_graph_executor.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/gpu_device_event_handler.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "infra/common/vexa_types.h"
#include "tests/cls/tarvo/alloc_failure_switch.h"

namespace {

using tarvo_test::NoMemory;

TEST(ServiceExportAllocationFailure, WarnsAndLeavesTheMapAlone)
{
    platform::HiLogCapture capture;
    zu::DeviceEventHandlerMap handlers;
    {
        NoMemory noMemory;
        GetDeviceEventHandlerObjs(handlers);
    }
    EXPECT_TRUE(handlers.empty());

    auto records = capture.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].tag, "INFRA");
    EXPECT_EQ(records[0].level, 5);
    EXPECT_TRUE(std::regex_match(records[0].text,
        std::regex(R"(itf_handle\.cpp GetDeviceEventHandlerObjs\(\d+\)::"deviceEventHandlerPtr" "null, return FAIL\.")")))
        << records[0].text;

    // A foreign entry survives a failed call as well.
    zu::DeviceEventHandlerMap withOther{{"OTHER", {}}};
    {
        NoMemory noMemory;
        GetDeviceEventHandlerObjs(withOther);
    }
    EXPECT_EQ(withOther.size(), 1U);
    EXPECT_EQ(withOther.count("TARVO"), 0U);

    // And once memory is back, the export works.
    GetDeviceEventHandlerObjs(handlers);
    EXPECT_EQ(handlers["TARVO"].size(), 1U);
}

TEST(ServiceExportAllocationFailure, GraphExecutorFactoryWarnsAndLeavesTheMapAlone)
{
    platform::HiLogCapture capture;
    zu::GraphExecutorFactoryMap factories{{"OTHER", nullptr}};
    {
        NoMemory noMemory;
        GetGraphExecutorFactoryObjs(factories);
    }
    ASSERT_EQ(factories.size(), 1U);
    EXPECT_EQ(factories.count("TARVO"), 0U);

    auto records = capture.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].tag, "INFRA");
    EXPECT_EQ(records[0].level, 5);
    EXPECT_TRUE(std::regex_match(records[0].text,
        std::regex(R"(itf_handle\.cpp GetGraphExecutorFactoryObjs\(\d+\)::"graphExecutorFactoryPtr" "null, return FAIL\.")")))
        << records[0].text;

    GetGraphExecutorFactoryObjs(factories);
    EXPECT_EQ(factories.count("TARVO"), 1U);
}

TEST(ServiceExportAllocationFailure, CreateGraphExecutorWithoutMemoryGivesAnEmptyHandle)
{
    tarvo::GPUGraphExecutorFactory factory;
    platform::HiLogCapture capture;
    std::shared_ptr<zu::GraphExecutor> executor;
    {
        NoMemory noMemory;
        executor = factory.CreateGraphExecutor();
    }
    EXPECT_EQ(executor, nullptr);

    auto records = capture.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].tag, "INFRA");
    EXPECT_EQ(records[0].level, 6);
    EXPECT_TRUE(std::regex_match(records[0].text,
        std::regex(R"(gpu_graph_executor_factory\.cpp CreateGraphExecutor\(\d+\)::"gpuGraphExecutorPtr" "null, return FAIL\.")")))
        << records[0].text;

    executor = factory.CreateGraphExecutor();
    EXPECT_NE(dynamic_cast<tarvo::GPUGraphExecutor*>(executor.get()), nullptr);
}

TEST(ServiceExportAllocationFailure, MakeSharedNothrowGivesAnEmptyHandle)
{
    std::shared_ptr<tarvo::GPUDeviceEventHandler> handler;
    {
        NoMemory noMemory;
        handler = vexa::make_shared_nothrow<tarvo::GPUDeviceEventHandler>();
    }
    EXPECT_EQ(handler, nullptr);
    auto ok = vexa::make_shared_nothrow<tarvo::GPUDeviceEventHandler>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetEventType(), 1);
}

// A constructor that runs out of memory part-way must not throw through.
TEST(ServiceExportAllocationFailure, MakeSharedNothrowAbsorbsAThrowingConstructor)
{
    struct Throwing {
        Throwing() { throw std::bad_alloc(); }
    };
    std::shared_ptr<Throwing> object;
    EXPECT_NO_THROW(object = vexa::make_shared_nothrow<Throwing>());
    EXPECT_EQ(object, nullptr);
}

} // namespace
