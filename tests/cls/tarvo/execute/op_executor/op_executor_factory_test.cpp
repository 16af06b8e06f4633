// The executor registry: what the library registers while it loads, and how
// it refuses bad or repeated registrations. No executor here is initialised,
// so no OpenCL driver is involved.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/execute/op_executor/buffer2image_op_executor.h"
#include "cls/tarvo/execute/op_executor/image2buffer_op_executor.h"
#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/execute/op_executor/resizebilinear_op_executor.h"
#include "hilog_sink.h"
#include "infra/log/ai_log.h"
#include "tests/cls/tarvo/execute/op_executor/op_executor_test_util.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using optest::FACTORY_FILE;
using optest::SaidLine;
using tarvo::OpExecuteFactory;
using tarvo::OpExecutor;
using Lines = std::vector<std::string>;

// Dims and image shapes are the same for every type because the factory looks up by type alone and
// no executor here reaches Init. They still agree with each other: 4 channels fill one RGBA pixel,
// so a 1x4x8x8 tensor is an 8 by 8 image.
std::shared_ptr<zu::OpDesc> DescOfType(const std::string& type)
{
    return optest::MakeDesc({type, {1, 4, 8, 8}, {1, 4, 8, 8}, {8, 8}, {8, 8}, optest::Align::ABSENT});
}

// A creator that must never be reached; counts the calls that would prove otherwise.
struct CountingCreator {
    // A pointer rather than a count, because std::function stores a copy of the functor and every
    // copy has to report to the test's own int.
    int* calls;
    std::shared_ptr<OpExecutor> operator()(std::shared_ptr<zu::OpDesc> desc) const
    {
        // Counted before delegating. The product is a ResizeBilinear executor, so a creator
        // wrongly filed under Buffer2Image would also fail that test's cast.
        ++*calls;
        return tarvo::Creator_ResizeBilinearOp(std::move(desc));
    }
};

// Nothing is registered in this test: the three names must already be there when it starts,
// whatever order the tests run in.
TEST(OpExecuteFactoryTest, TheThreeTypesAreRegisteredAtLoad)
{
    using IsType = std::function<bool(OpExecutor*)>;
    struct Case {
        std::string type;
        // Tells by dynamic_cast whether the executor has the class its name promises; a plain null
        // check would miss two swapped creators.
        IsType isType;
    };
    const Case cases[] = {
        {"Buffer2Image", [](OpExecutor* e) { return dynamic_cast<tarvo::Buffer2ImageOpExecutor*>(e) != nullptr; }},
        {"Image2Buffer", [](OpExecutor* e) { return dynamic_cast<tarvo::Image2BufferOpExecutor*>(e) != nullptr; }},
        {"ResizeBilinear",
            [](OpExecutor* e) { return dynamic_cast<tarvo::ResizeBilinearOpExecutor*>(e) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        platform::HiLogCapture capture;
        auto desc = DescOfType(c.type);
        // Both executors come from one description, so sharing and distinctness can be checked
        // together.
        auto first = OpExecuteFactory::GetInstance().CreateOp(desc);
        auto second = OpExecuteFactory::GetInstance().CreateOp(desc);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(c.isType(first.get()));
        EXPECT_NE(first, second) << "every call makes a new executor";
        EXPECT_EQ(first->OpDesc(), desc.get()) << "the node's own description, shared";
        // One reference is the test's and one is held by each executor: 1 + 2 = 3. A copied
        // description would leave the count at 1.
        EXPECT_EQ(desc.use_count(), 3);
        EXPECT_TRUE(first->GetOutputs().empty());
        EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
    }
}

TEST(OpExecuteFactoryTest, ASecondRegistrationIsRefusedAndTheFirstStays)
{
    int calls = 0;
    platform::HiLogCapture capture;
    EXPECT_EQ(OpExecuteFactory::GetInstance().RegisterOp("Buffer2Image", CountingCreator{&calls}), vexa::FAILURE);
    EXPECT_EQ(tarvo_test::Lines(capture),
        (Lines{SaidLine("E", FACTORY_FILE, "RegisterOp", "Buffer2Image constructor already exist")}));

    // Asked for after the refusal, so this shows that the failed call did not replace the first
    // creator.
    auto executor = OpExecuteFactory::GetInstance().CreateOp(DescOfType("Buffer2Image"));
    EXPECT_NE(dynamic_cast<tarvo::Buffer2ImageOpExecutor*>(executor.get()), nullptr);
    EXPECT_EQ(calls, 0);
}

// The registry is a process-wide singleton and these entries stay in it, so a name used here must
// not be registered by any other test.
TEST(OpExecuteFactoryTest, NewNamesAreServedByTheirCreatorsUnchanged)
{
    // A creator returning nothing stands for one that could not allocate.
    struct Case {
        std::string name;
        tarvo::OpExecutorCreator creator;
        // Whether CreateOp is expected to hand back an executor.
        bool makes;
    };
    const Case cases[] = {
        {"TestResizeAlias", tarvo::Creator_ResizeBilinearOp, true},
        {"TestOutOfMemory", [](std::shared_ptr<zu::OpDesc>) { return std::shared_ptr<OpExecutor>(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HiLogCapture capture;
        ASSERT_EQ(OpExecuteFactory::GetInstance().RegisterOp(c.name, c.creator), vexa::SUCCESS);
        auto executor = OpExecuteFactory::GetInstance().CreateOp(DescOfType(c.name));
        // A null result from the creator passes through as it is, and the log check below shows
        // that the factory adds no message of its own.
        EXPECT_EQ(executor != nullptr, c.makes);
        if (c.makes) {
            EXPECT_NE(dynamic_cast<tarvo::ResizeBilinearOpExecutor*>(executor.get()), nullptr);
        }
        EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
    }
}

TEST(OpExecuteFactoryTest, AnEmptyNameOrCreatorIsRefused)
{
    int calls = 0;
    struct Case {
        std::string name;
        tarvo::OpExecutorCreator creator;
    };
    // Each row spoils one argument and keeps the other usable, so neither check can hide behind
    // the other.
    const Case cases[] = {
        {"", CountingCreator{&calls}},
        {"TestNoCreator", tarvo::OpExecutorCreator()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        platform::HiLogCapture capture;
        EXPECT_EQ(OpExecuteFactory::GetInstance().RegisterOp(c.name, c.creator), vexa::FAILURE);
        EXPECT_EQ(tarvo_test::Lines(capture),
            (Lines{SaidLine("E", FACTORY_FILE, "RegisterOp", "Register Failed! Fun or name is nullptr!")}));
        // Nothing was filed under the name.
        EXPECT_EQ(OpExecuteFactory::GetInstance().CreateOp(DescOfType(c.name)), nullptr);
    }
    EXPECT_EQ(calls, 0);
}

TEST(OpExecuteFactoryTest, AnUnsupportedTypeIsReportedAtDebugLevelOnly)
{
    // The level belongs to the log module and not to this test, so it is put back at the end for
    // the tests that follow.
    const AI_LogPriority saved = AI_Log_GetLevel("TARVO");
    const AI_LogPriority levels[] = {AI_LOG_DEBUG, AI_LOG_INFO};
    for (AI_LogPriority level : levels) {
        SCOPED_TRACE("TARVO level " + std::to_string(level));
        ASSERT_TRUE(AI_Log_SetLevel("TARVO", level));
        platform::HiLogCapture capture;
        // The result is null at both levels; the level decides just whether the line appears.
        EXPECT_EQ(OpExecuteFactory::GetInstance().CreateOp(DescOfType("CastT")), nullptr);
        const Lines expected = level == AI_LOG_DEBUG
            ? Lines{SaidLine("D", FACTORY_FILE, "CreateOp", "Not supported OP, type = CastT")}
            : Lines{};
        EXPECT_EQ(tarvo_test::Lines(capture), expected);
    }
    AI_Log_SetLevel("TARVO", saved);
}

} // namespace
