#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/optimizer/optimizer_list.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using tarvo_test::Lines;

// Records its calls in a shared journal and answers with a fixed status.
class JournalPass : public tarvo::BaseOptimizer {
public:
    JournalPass(std::string name, vexa::Status status, std::vector<std::string>& journal)
        : name_(std::move(name)), status_(status), journal_(journal)
    {
    }
    vexa::Status Optimize(std::shared_ptr<zu::ComputeGraph>& graph) override
    {
        // A null graph is written as "(null)" instead of being dereferenced, so a wrong handle
        // shows up as a journal mismatch and not a crash.
        journal_.push_back(name_ + (graph == nullptr ? "(null)" : "(" + graph->GetName() + ")"));
        return status_;
    }

private:
    std::string name_;
    vexa::Status status_;
    // Held by reference so that several passes append to one sequence; it must outlive them.
    std::vector<std::string>& journal_;
};

TEST(OptimizerList, RunsPassesInOrderAndStopsAtTheFirstFailure)
{
    struct Case {
        const char* what;
        std::vector<vexa::Status> passes;
        vexa::Status result;
        std::vector<std::string> journal;
        size_t messages;
    };
    // The status 7 in the last case shows that the list doesn't pass a pass's own code on:
    // anything but SUCCESS comes back as FAILURE. There p1 fails, so the journal ends at p1 and p2
    // is never called.
    const Case cases[] = {
        {"empty list", {}, vexa::SUCCESS, {}, 0},
        {"all succeed", {vexa::SUCCESS, vexa::SUCCESS, vexa::SUCCESS}, vexa::SUCCESS, {"p0(g)", "p1(g)", "p2(g)"}, 0},
        {"first fails", {vexa::FAILURE, vexa::SUCCESS}, vexa::FAILURE, {"p0(g)"}, 1},
        {"middle fails", {vexa::SUCCESS, 7U, vexa::SUCCESS}, vexa::FAILURE, {"p0(g)", "p1(g)"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> journal;
        tarvo::OptimizerList list;
        for (size_t i = 0; i < c.passes.size(); ++i) {
            ASSERT_EQ(list.AddOptimizer(std::make_shared<JournalPass>("p" + std::to_string(i), c.passes[i], journal)),
                vexa::SUCCESS);
        }
        auto graph = zu::ComputeGraph::Make("g");
        // Starts after the passes are added, so the counted messages come from ApplyOptimize
        // alone.
        platform::HiLogCapture capture;
        EXPECT_EQ(list.ApplyOptimize(graph), c.result) << c.what;
        EXPECT_EQ(journal, c.journal) << c.what;
        const auto lines = Lines(capture);
        // Must be fatal, since lines[0] is read next.
        ASSERT_EQ(lines.size(), c.messages) << c.what;
        if (c.messages != 0) {
            EXPECT_EQ(lines[0], R"(E INFRA optimizer_list.cpp ApplyOptimize::"optimizer->Optimize(graphPtr) == )"
                                R"(vexa::SUCCESS" "false, return FAIL.")") << c.what;
        }
    }
}

TEST(OptimizerList, EmptyPassHandleIsRefused)
{
    std::vector<std::string> journal;
    tarvo::OptimizerList list;
    ASSERT_EQ(list.AddOptimizer(std::make_shared<JournalPass>("p", vexa::SUCCESS, journal)), vexa::SUCCESS);
    platform::HiLogCapture capture;
    EXPECT_EQ(list.AddOptimizer(nullptr), vexa::FAILURE);
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E INFRA optimizer_list.cpp AddOptimizer::"optimizer" "null, return FAIL.")"}));
    // The refused null leaves the pass added earlier in place, and the list still runs it.
    EXPECT_EQ(list.GetOptimizers().size(), 1U);
    auto graph = zu::ComputeGraph::Make("g");
    EXPECT_EQ(list.ApplyOptimize(graph), vexa::SUCCESS);
    EXPECT_EQ(journal, (std::vector<std::string>{"p(g)"}));
}

TEST(OptimizerList, SharesOwnershipOfItsPasses)
{
    std::vector<std::string> journal;
    auto pass = std::make_shared<JournalPass>("p", vexa::SUCCESS, journal);
    {
        tarvo::OptimizerList list;
        list.AddOptimizer(pass);
        // One reference is held here and one by the list; leaving the inner scope destroys the
        // list and drops the count to 1.
        EXPECT_EQ(pass.use_count(), 2);
    }
    EXPECT_EQ(pass.use_count(), 1) << "the list releases its passes";
}

} // namespace
