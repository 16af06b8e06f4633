#include <atomic>
#include <new>
#include <regex>

#include <gtest/gtest.h>

#include "cls/tarvo/gpu_device_event_handler.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "infra/common/vexa_types.h"

namespace {
std::atomic<bool> g_failNothrowNew{false};
}

// Only the non-throwing form fails on demand; that is the one our code uses.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_failNothrowNew.load()) {
        return nullptr;
    }
    try {
        return ::operator new(size); // keeps new/delete pairs matched for the sanitizers
    } catch (...) {
        return nullptr;
    }
}

namespace {

TEST(ServiceExportAllocationFailure, WarnsAndLeavesTheMapAlone)
{
    platform::HiLogCapture capture;
    zu::DeviceEventHandlerMap handlers;
    g_failNothrowNew = true;
    GetDeviceEventHandlerObjs(handlers);
    g_failNothrowNew = false;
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
    g_failNothrowNew = true;
    GetDeviceEventHandlerObjs(withOther);
    g_failNothrowNew = false;
    EXPECT_EQ(withOther.size(), 1U);
    EXPECT_EQ(withOther.count("TARVO"), 0U);

    // And once memory is back, the export works.
    GetDeviceEventHandlerObjs(handlers);
    EXPECT_EQ(handlers["TARVO"].size(), 1U);
}

TEST(ServiceExportAllocationFailure, MakeSharedNothrowGivesAnEmptyHandle)
{
    g_failNothrowNew = true;
    auto handler = vexa::make_shared_nothrow<tarvo::GPUDeviceEventHandler>();
    g_failNothrowNew = false;
    EXPECT_EQ(handler, nullptr);
    auto ok = vexa::make_shared_nothrow<tarvo::GPUDeviceEventHandler>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetEventType(), 1);
}

} // namespace
