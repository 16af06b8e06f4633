/*
 * Checks the plug-in library from outside, through symbols looked up by name. The fixture opens
 * the library once and keeps the handle in a static, so the tests here share one loaded copy and
 * whatever state it holds. One test only looks names up; the other two turn the symbols into typed
 * function pointers and call them in the host's place.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hilog_sink.h"
#include "tests/cls/tarvo/plugin_library.h"
#include "zu/plugin_interface.h"

namespace {

using PluginLoadTest = tarvo_test::PluginLibraryTest;

TEST_F(PluginLoadTest, EveryEntryPointResolvesByItsPlainName)
{
    // Mangled names count as plain names here: C1 and D1 are the constructor and destructor
    // symbols of the Itanium C++ ABI.
    const char* names[] = {
        "GetDeviceEventHandlerObjs", "GetTunedTargetCompilerObjs", "SetOnServiceDiedCallback",
        "Initialize", "Finalize", "GetProperty", "AI_Log_Print", "AI_Log_SetLevel", "AI_Log_GetLevel",
        "_ZN4vexa17DynamicLoadHelperC1Ev", "_ZN4vexa17DynamicLoadHelperD1Ev",
        "_ZN4vexa17DynamicLoadHelper6DeinitEv", "_ZN4vexa17DynamicLoadHelper7IsValidEv",
    };
    for (const char* name : names) {
        EXPECT_NE(Symbol(name), nullptr) << name;
    }
    // Internal code stays internal.
    EXPECT_EQ(Symbol("_ZN4vexa8LogLevel8InstanceEv"), nullptr);
    EXPECT_EQ(Symbol("_ZN5tarvo21GPUDeviceEventHandler6HandleERN2zu14DeviceEventMsgE"), nullptr);
}

TEST_F(PluginLoadTest, HostDrivesTheEntryPoints)
{
    auto getHandlers = Resolve<zu::GetDeviceEventHandlerObjsFunc>("GetDeviceEventHandlerObjs");
    auto initialize = Resolve<zu::InitializeFunc>("Initialize");
    auto finalize = Resolve<zu::FinalizeFunc>("Finalize");
    auto getProperty = Resolve<zu::GetPropertyFunc>("GetProperty");
    auto getTuned = Resolve<zu::GetTunedTargetCompilerObjsFunc>("GetTunedTargetCompilerObjs");
    auto setDied = Resolve<zu::SetOnServiceDiedCallbackFunc>("SetOnServiceDiedCallback");
    // Resolve records a failure but still returns nullptr, so this stops the test before a null
    // pointer is called.
    ASSERT_TRUE(getHandlers && initialize && finalize && getProperty && getTuned && setDied);

    EXPECT_EQ(finalize(), 0U) << "no Initialize needed first";
    EXPECT_EQ(initialize({}), 0U);

    // The entry put in beforehand shows that the call adds to the host's map: size 2 means "OTHER"
    // survived beside "TARVO".
    zu::DeviceEventHandlerMap handlers{{"OTHER", {}}};
    getHandlers(handlers);
    ASSERT_EQ(handlers.size(), 2U);
    ASSERT_EQ(handlers["TARVO"].size(), 1U);
    zu::DeviceEventMsg msg{3, "hello"};
    EXPECT_EQ(handlers["TARVO"][0]->Handle(msg), 0U);
    EXPECT_EQ(handlers["TARVO"][0]->GetEventType(), 1);

    zu::TunedTargetCompilerMap tuned;
    getTuned(tuned);
    EXPECT_TRUE(tuned.empty());
    setDied([] {});

    char value[zu::PROPERTY_VALUE_MAX];
    EXPECT_EQ(getProperty(nullptr, value), -1);
    // The property's dots become underscores in the variable name. On success the call returns the
    // value's length, 3 for "gpu".
    ASSERT_EQ(setenv("SYSPARAM_tarvo_plugin_prop", "gpu", 1), 0);
    EXPECT_EQ(getProperty("tarvo.plugin.prop", value), 3);
    EXPECT_STREQ(value, "gpu");
    EXPECT_EQ(finalize(), 0U);
}

TEST_F(PluginLoadTest, LoggingThroughTheExportedFunctions)
{
    using PrintFn = void (*)(int, const char*, const char*, ...);
    using SetFn = bool (*)(const char*, int);
    using GetFn = int (*)(const char*);
    auto print = Resolve<PrintFn>("AI_Log_Print");
    auto setLevel = Resolve<SetFn>("AI_Log_SetLevel");
    auto getLevel = Resolve<GetFn>("AI_Log_GetLevel");
    ASSERT_TRUE(print && setLevel && getLevel);

    platform::HiLogCapture capture;
    // The threshold must still be 1 here: a message at 0 is then dropped, and passes once setLevel
    // lowers the threshold to 0.
    EXPECT_EQ(getLevel("HOST_ENGINE"), 1);
    print(0, "HOST_ENGINE", "%{public}s", "hidden");
    EXPECT_TRUE(setLevel("HOST_ENGINE", 0));
    print(0, "HOST_ENGINE", "%{public}s", "shown");
    auto records = capture.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].text, "shown");
    // The sink counts on another scale: what print was given as 0 arrives as 3.
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[0].tag, "HOST_ENGINE");
    EXPECT_EQ(records[0].formatOffset, 0U);
}

} // namespace
