/*
 * Exercises the plug-in's exported entry points in the way a host would: the tests hand in maps,
 * let the exports file their services under "TARVO", and look at what came back. The shared rule
 * checked for handlers and factories is that an existing "TARVO" entry wins, whatever it holds,
 * and that entries under other keys are left alone. Reference counts show that an export keeps no
 * handle of its own. The remaining tests cover the event handler's fixed answers, start and stop
 * in unusual orders, and the size limit of the property reader.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cls/tarvo/execute/gpu_graph_executor.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/gpu_device_event_handler.h"
#include "cls/tarvo/itf_handle.h"
#include "cls/tarvo/service_export.h"
#include "hilog_sink.h"

namespace {

// A handler that does not come from the plug-in. Its answers, 7 and 9, differ from the plug-in
// handler's 0 and 1, and the tests recognise it by pointer.
class OtherHandler : public zu::DeviceEventHandler {
public:
    uint32_t Handle(zu::DeviceEventMsg&) override { return 7; }
    int32_t GetEventType() override { return 9; }
};

TEST(ServiceExport, EmptyMapGetsOneListOfOneHandler)
{
    zu::DeviceEventHandlerMap handlers;
    GetDeviceEventHandlerObjs(handlers);
    ASSERT_EQ(handlers.size(), 1U);
    ASSERT_EQ(handlers.count("TARVO"), 1U);
    ASSERT_EQ(handlers["TARVO"].size(), 1U);
    // The map holds base-class pointers, so the cast is what proves that the plug-in's own handler
    // type was filed.
    auto* handler = dynamic_cast<tarvo::GPUDeviceEventHandler*>(handlers["TARVO"][0].get());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handlers["TARVO"][0].use_count(), 1) << "the host holds the only handle";
}

TEST(ServiceExport, SecondCallKeepsTheFirstHandler)
{
    zu::DeviceEventHandlerMap handlers;
    GetDeviceEventHandlerObjs(handlers);
    // This copy keeps the first handler alive, so a replacement could not be allocated at the same
    // address and pass the comparison below.
    const auto first = handlers["TARVO"][0];
    GetDeviceEventHandlerObjs(handlers);
    ASSERT_EQ(handlers.size(), 1U);
    ASSERT_EQ(handlers["TARVO"].size(), 1U);
    EXPECT_EQ(handlers["TARVO"][0], first);
}

TEST(ServiceExport, ForeignEntriesAreKeptAndAnExistingListIsNotExtended)
{
    auto foreign = std::make_shared<OtherHandler>();
    zu::DeviceEventHandlerMap handlers{{"OTHER", {foreign}}};
    GetDeviceEventHandlerObjs(handlers);
    ASSERT_EQ(handlers.size(), 2U);
    ASSERT_EQ(handlers["OTHER"].size(), 1U);
    EXPECT_EQ(handlers["OTHER"][0], foreign);
    EXPECT_EQ(handlers["TARVO"].size(), 1U);

    // An existing "TARVO" list, even an empty one, is neither replaced nor extended.
    zu::DeviceEventHandlerMap preset{{"TARVO", {foreign}}, {"AAA", {}}};
    // Here the key exists with a foreign handler in its list, so the export must add nothing, not
    // even its own handler beside it.
    GetDeviceEventHandlerObjs(preset);
    ASSERT_EQ(preset["TARVO"].size(), 1U);
    EXPECT_EQ(preset["TARVO"][0], foreign);
    zu::DeviceEventHandlerMap emptyList{{"TARVO", {}}};
    GetDeviceEventHandlerObjs(emptyList);
    EXPECT_TRUE(emptyList["TARVO"].empty());
}

TEST(ServiceExport, SingleObjectMapsFollowTheSameRule)
{
    // The single-object form of the pattern, with a map type of the host's.
    std::map<std::string, std::shared_ptr<zu::DeviceEventHandler>> single;
    auto mine = std::make_shared<tarvo::GPUDeviceEventHandler>();
    tarvo::FileServiceObject(single, mine);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_EQ(single["TARVO"], mine);
    auto second = std::make_shared<tarvo::GPUDeviceEventHandler>();
    tarvo::FileServiceObject(single, second);
    EXPECT_EQ(single["TARVO"], mine);
    // A count of 1 is the local variable alone, so the refused filing left no reference behind.
    EXPECT_EQ(second.use_count(), 1) << "the rejected object is not kept anywhere";
}

// Stands for a factory of another back-end. The tests compare its pointer and do not call it.
class OtherFactory : public zu::GraphExecutorFactory {
public:
    std::shared_ptr<zu::GraphExecutor> CreateGraphExecutor() override { return nullptr; }
};

TEST(ServiceExport, GraphExecutorFactoryIsFiledOnceUnderTarvo)
{
    auto foreign = std::make_shared<OtherFactory>();
    zu::GraphExecutorFactoryMap factories{{"OTHER", foreign}};
    GetGraphExecutorFactoryObjs(factories);
    ASSERT_EQ(factories.size(), 2U);
    ASSERT_EQ(factories.count("TARVO"), 1U);
    const auto first = factories["TARVO"];
    ASSERT_NE(dynamic_cast<tarvo::GPUGraphExecutorFactory*>(first.get()), nullptr);
    EXPECT_EQ(first.use_count(), 2) << "the map and this copy only";
    GetGraphExecutorFactoryObjs(factories);
    EXPECT_EQ(factories.size(), 2U);
    EXPECT_EQ(factories["TARVO"], first);
    EXPECT_EQ(factories["OTHER"], foreign);

    // An entry already under "TARVO", even an empty one, is left as it is.
    zu::GraphExecutorFactoryMap preset{{"TARVO", foreign}};
    GetGraphExecutorFactoryObjs(preset);
    ASSERT_EQ(preset.size(), 1U);
    EXPECT_EQ(preset["TARVO"], foreign);
    zu::GraphExecutorFactoryMap empty{{"TARVO", nullptr}};
    GetGraphExecutorFactoryObjs(empty);
    ASSERT_EQ(empty.size(), 1U);
    EXPECT_EQ(empty["TARVO"], nullptr);

    // The filed factory makes graph executors of this back-end.
    const std::shared_ptr<zu::GraphExecutor> executor = first->CreateGraphExecutor();
    // The factory returns the base type, so the cast checks which executor class was really made.
    EXPECT_NE(dynamic_cast<tarvo::GPUGraphExecutor*>(executor.get()), nullptr);
}

TEST(DeviceEventHandler, HandlesEverythingAsSuccessAndReportsType1)
{
    tarvo::GPUDeviceEventHandler handler;
    // Zero, negative and large numbers with empty, short and long texts: the result must not
    // depend on the message.
    zu::DeviceEventMsg messages[] = {{0, ""}, {-1, "x"}, {12345, std::string(1000, 'm')}};
    for (auto& msg : messages) {
        EXPECT_EQ(handler.Handle(msg), 0U);
    }
    EXPECT_EQ(handler.GetEventType(), 1);
}

TEST(EntryPoints, InitializeAndFinalizeAlwaysSucceed)
{
    // Finalize comes first and twice on purpose: it has to succeed without an earlier Initialize
    // and when repeated.
    EXPECT_EQ(Finalize(), 0U);
    EXPECT_EQ(Finalize(), 0U);
    EXPECT_EQ(Initialize({}), 0U);
    EXPECT_EQ(Initialize({{"any", "thing"}}), 0U);
    EXPECT_EQ(Finalize(), 0U);
    zu::TunedTargetCompilerMap tuned;
    GetTunedTargetCompilerObjs(tuned);
    EXPECT_TRUE(tuned.empty());
    bool called = false;
    SetOnServiceDiedCallback([&called] { called = true; });
    EXPECT_FALSE(called);
}

TEST(EntryPoints, GetPropertyReadsTheParameterWithA92ByteBuffer)
{
    // The capture starts before the first call, so the check at the end covers the null arguments
    // and the failed read as well.
    platform::HiLogCapture capture;
    char buffer[200];
    EXPECT_EQ(GetProperty(nullptr, buffer), -1);
    EXPECT_EQ(GetProperty("tarvo.test.prop", nullptr), -1);

    // 91 characters and the terminator fit in 92 bytes; 92 characters do not,
    // although the caller's buffer would hold them.
    const std::string fits(91, 'f');
    // The parameter is supplied through the environment, with the dots of its name written as
    // underscores.
    ASSERT_EQ(setenv("SYSPARAM_tarvo_test_prop", fits.c_str(), 1), 0);
    // The 'z' filling makes a missing terminator visible: the string compared below would then run
    // on past the 91 characters.
    std::memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(GetProperty("tarvo.test.prop", buffer), 91);
    EXPECT_EQ(std::string(buffer), fits);

    // With its terminator this value needs 93 bytes, one more than the limit of 92.
    ASSERT_EQ(setenv("SYSPARAM_tarvo_test_prop", std::string(92, 'g').c_str(), 1), 0);
    EXPECT_LT(GetProperty("tarvo.test.prop", buffer), 0);

    // Absent: the empty default.
    ASSERT_EQ(unsetenv("SYSPARAM_tarvo_test_prop"), 0);
    std::memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(GetProperty("tarvo.test.prop", buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_TRUE(capture.Take().empty()) << "GetProperty logs nothing";
}

} // namespace
