/*
 * Simulates running out of memory while the service's exported objects are created, and checks
 * that callers get an empty handle or an unchanged map instead of an exception. A NoMemory object
 * in an inner scope makes allocations fail for the call under test; leaving that scope restores
 * them before the assertions run. The log tests start their capture before the failing call and
 * require its single record to name the null pointer. Most tests then repeat the call with memory
 * available, which shows that the failure leaves no lasting effect.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/execute/gpu_graph_executor.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/gpu_device_event_handler.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "infra/common/vexa_types.h"
#include "tests/cls/tarvo/alloc_failure_switch.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using tarvo_test::HILOG_ERROR;
using tarvo_test::HILOG_WARN;
using tarvo_test::NoMemory;

// The capture holds one record only: the check on `pointer` that found it null.
::testing::AssertionResult OnlyRecord(const std::vector<platform::HiLogRecord>& records, int level,
    const std::string& file, const std::string& function, const std::string& pointer)
{
    // The exact count comes first, so an empty capture or a second record of whatever level fails
    // here with a dump.
    if (records.size() != 1U) {
        return ::testing::AssertionFailure() << records.size() << " records:" << tarvo_test::DumpRecords(records);
    }
    return tarvo_test::LoggedOnce(records, level, "INFRA", file, function,
        "\"" + pointer + "\" \"null, return FAIL.\"");
}

TEST(ServiceExportAllocationFailure, WarnsAndLeavesTheMapAlone)
{
    platform::HiLogCapture capture;
    zu::DeviceEventHandlerMap handlers;
    {
        NoMemory noMemory;
        GetDeviceEventHandlerObjs(handlers);
    }
    EXPECT_TRUE(handlers.empty());

    ASSERT_TRUE(OnlyRecord(capture.Take(), HILOG_WARN, "itf_handle.cpp", "GetDeviceEventHandlerObjs",
        "deviceEventHandlerPtr"));

    // A foreign entry survives a failed call as well.
    zu::DeviceEventHandlerMap withOther{{"OTHER", {}}};
    {
        NoMemory noMemory;
        GetDeviceEventHandlerObjs(withOther);
    }
    EXPECT_EQ(withOther.size(), 1U);
    // count() looks without inserting, whereas operator[] would itself add the "TARVO" key being
    // ruled out.
    EXPECT_EQ(withOther.count("TARVO"), 0U);

    // And once memory is back, the export works.
    GetDeviceEventHandlerObjs(handlers);
    // If the export had added nothing, operator[] would create an empty entry and the size would
    // be 0, failing the check.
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

    ASSERT_TRUE(OnlyRecord(capture.Take(), HILOG_WARN, "itf_handle.cpp", "GetGraphExecutorFactoryObjs",
        "graphExecutorFactoryPtr"));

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

    ASSERT_TRUE(OnlyRecord(capture.Take(), HILOG_ERROR, "gpu_graph_executor_factory.cpp", "CreateGraphExecutor",
        "gpuGraphExecutorPtr"));

    executor = factory.CreateGraphExecutor();
    // A dynamic_cast of a null pointer gives null, so this check covers both an empty handle and a
    // wrong type.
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
    // Memory is available here; the exception comes from the constructor itself, so a non-throwing
    // allocation alone would not stop it.
    struct Throwing {
        Throwing() { throw std::bad_alloc(); }
    };
    std::shared_ptr<Throwing> object;
    // The handle starts out null, so only this check tells an absorbed exception from one that
    // skipped the assignment.
    EXPECT_NO_THROW(object = vexa::make_shared_nothrow<Throwing>());
    EXPECT_EQ(object, nullptr);
}

} // namespace
