// The whole road, compile and execution, run again and again with the k-th
// allocation failing, for k = 1, 2, ... until a run no longer reaches the k-th
// allocation. At every k the road must report the failure where it fell (or
// log it and go on where failures are only logged), stop cleanly, never let an
// exception reach the host, and give back every per-run OpenCL object.
//
// The sweeps in this process start after one full warm-up run, so the OpenCL
// context, queue, built programs and the other process-wide singletons already
// exist. Their first use is swept in child processes (this program again, with
// TARVO_SWEEP_CHILD_K set): each child makes them with the k-th allocation of
// its execution road failing.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/optimizer/insert_trans_op_optimizer.h"
#include "cls/tarvo/itf_handle.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "infra/common/vexa_types.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/opencl/fake_exit_check.h"
#include "tests/cls/tarvo/sweep/alloc_sweep_allocator.h"
#include "tests/tools/tool_process.h"
#include "zu/plugin_interface.h"
#include "zu/services.h"

namespace {

using alloc_sweep::Kind;
using Bytes = std::vector<uint8_t>;
using Records = std::vector<platform::HiLogRecord>;

enum Step {
    EXPORTS,
    CHECK_SUPPORTED,
    OPTIMIZE,
    COMPILE,
    GET_SIZE,
    SAVE,
    RESTORE,
    CHECK_COMPATIBILITY,
    CREATE_EXECUTOR,
    INIT,
    EXECUTE_1,
    EXECUTE_2,
    FINALIZE,
    DESTROY,
    STEP_COUNT
};

const char* const STEP_NAMES[STEP_COUNT] = {"exports", "CheckSupported", "Optimize", "Compile", "GetSize",
    "SaveToBuffer", "RestoreFromBuffer", "CheckCompatibility", "CreateGraphExecutor", "Init", "Execute#1",
    "Execute#2", "Finalize", "destruction"};

const char* StepName(int step)
{
    return step >= 0 && step < STEP_COUNT ? STEP_NAMES[step] : "none";
}

// One input feeding two resizes (one with aligned corners), one output node
// with two inputs. (Every "Data" node leaving from its output 0 reads the
// host's first buffer, so one input node is the general case here.)
const std::vector<int64_t> X = {1, 5, 8, 6};
const std::vector<int64_t> X_OUT = {1, 5, 16, 12};
const std::vector<int64_t> Y_OUT = {1, 5, 3, 7};

tarvo_test::GraphBuilder SweepGraph()
{
    tarvo_test::GraphBuilder b("sweep");
    b.Node("x", "Data").Out(X)
        .Node("rx", "ResizeBilinear").In(X).Out(X_OUT).AttrBool("align_corners", true)
        .Node("ry", "ResizeBilinear").In(X).Out(Y_OUT)
        .Node("out", "NetOutput").In(X_OUT).In(Y_OUT).Out(X_OUT).Out(Y_OUT)
        .Edge("x", "rx").Edge("x", "ry").Edge("rx", 0, "out", 0).Edge("ry", 0, "out", 1);
    return b;
}

const std::vector<std::string> SUPPORTED = {"rx", "ry"};

size_t HalfBytes(const std::vector<int64_t>& dims)
{
    size_t n = 2;
    for (int64_t d : dims) {
        n *= static_cast<size_t>(d);
    }
    return n;
}

Bytes Seeded(size_t count, unsigned seed)
{
    Bytes bytes(count);
    uint32_t state = seed;
    for (uint8_t& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// What a run that meets no failure gives. The size and the saved bytes are
// the host's own serialisation of the optimised graph, made by the test; the
// outputs come from the warm-up run.
struct Expected {
    std::array<Bytes, 2> outputs; // per Execute, output 0 and 1 joined; empty: not known
};

const char* const KINDS[] = {"kernel", "mem", "event"};

struct DriverCounts {
    unsigned live[3] = {0, 0, 0};
    unsigned badReleases = 0;

    static DriverCounts Now()
    {
        DriverCounts c;
        for (int i = 0; i < 3; ++i) {
            c.live[i] = FakeClLive(KINDS[i]);
        }
        c.badReleases = FakeClBadReleases();
        return c;
    }
};

struct Outcome {
    int failedAt = -1;       // first step whose result was not what a clean run gives
    int fallenIn = -1;       // the step in which the k-th allocation failed
    bool inHost = false;     // it was the host's graph library that asked for it
    std::string escaped;     // an exception that came out of the plug-in
    std::array<Records, STEP_COUNT> logs;
    std::array<Bytes, 2> outputs;
    uint64_t size = 0;
    Bytes saved;
    std::vector<std::string> supported;
    DriverCounts before;
    DriverCounts after;
};

// One run of the road. Counting (and failing) covers the plug-in's calls from
// step `firstCounted` on; the graph and the host buffers are made by the test
// outside the counted window.
class Road {
public:
    Road(Kind kind, int firstCounted, const Expected& expected)
        : kind_(kind), firstCounted_(firstCounted), expected_(expected)
    {
    }

    Outcome Run(unsigned long failAt)
    {
        Outcome o;
        o.before = DriverCounts::Now();
        std::shared_ptr<zu::ComputeGraph> graph = SweepGraph().Build();
        std::vector<Bytes> inputs = {Seeded(HalfBytes(X), 11U)};
        std::vector<Bytes> outputs = {Bytes(HalfBytes(X_OUT), 0xEE), Bytes(HalfBytes(Y_OUT), 0xEE)};
        std::vector<zu::BaseBuffer> in;
        std::vector<zu::BaseBuffer> out;
        for (Bytes& b : inputs) {
            in.emplace_back(b.data(), b.size());
        }
        for (Bytes& b : outputs) {
            out.emplace_back(b.data(), b.size());
        }
        Bytes reference;
        Bytes saveArea;
        const std::string engine(zu::TAR_VO);
        std::map<std::string, std::string> noOptions;

        platform::HiLogCapture capture;
        alloc_sweep::Arm(failAt);
        {
            zu::OpsKernelInfoStoreMap stores;
            zu::GraphOptimizerMap optimizers;
            zu::GraphCompilerMap compilers;
            zu::CompiledTargetSaverMap savers;
            zu::CompatibleHelperMap helpers;
            zu::GraphExecutorFactoryMap factories;
            std::shared_ptr<zu::CompiledTarget> target;
            std::shared_ptr<zu::CompiledTarget> restored;
            std::shared_ptr<zu::BinObject> bin;
            std::shared_ptr<zu::GraphExecutor> executor;
            zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
            zu::BaseBuffer save;

            // The host goes on only while every step gives what it should.
            bool go = graph != nullptr;
            go = go && Do(o, capture, EXPORTS, [&] {
                GetOpsKernelInfoStores(stores);
                GetGraphOptimizerObjs(optimizers);
                GetGraphCompilerObjs(compilers);
                GetCompiledTargetSaverObjs(savers);
                GetCompatibleHelperObjs(helpers);
                return stores.count(engine) == 1 && optimizers.count(engine) == 1 &&
                    optimizers[engine].size() == 1 && compilers.count(engine) == 1 && savers.count(engine) == 1 &&
                    helpers.count(engine) == 1;
            });
            go = go && Do(o, capture, CHECK_SUPPORTED, [&] {
                o.supported = stores[engine]->CheckSupported(graph);
                return o.supported == SUPPORTED;
            });
            go = go && Do(o, capture, OPTIMIZE, [&] {
                return optimizers[engine][0]->Optimize(zu::GraphOptimizerOptions{}, graph) == vexa::SUCCESS;
            });
            if (go) {
                // Trans nodes are numbered process-wide, so every run's graph is its own.
                reference = tarvo_test::Serialise(*graph);
                saveArea.assign(reference.size() + 16, 0);
                save = zu::BaseBuffer(saveArea.data(), saveArea.size());
            }
            go = go && Do(o, capture, COMPILE, [&] {
                return compilers[engine]->Compile(zu::CompileOptions{}, graph, target, bin) == vexa::SUCCESS &&
                    target != nullptr && bin == nullptr;
            });
            go = go && Do(o, capture, GET_SIZE, [&] {
                o.size = target->GetSize();
                return o.size == reference.size();
            });
            go = go && Do(o, capture, SAVE, [&] {
                save.SetSize(static_cast<size_t>(o.size));
                return savers[engine]->SaveToBuffer(target, save) == vexa::SUCCESS;
            });
            if (go) {
                o.saved.assign(saveArea.begin(), saveArea.begin() + static_cast<long>(o.size));
                if (o.saved != reference) {
                    o.failedAt = SAVE;
                    go = false;
                }
            }
            go = go && Do(o, capture, RESTORE, [&] {
                return savers[engine]->RestoreFromBuffer(save, restored) == vexa::SUCCESS && restored != nullptr &&
                    restored != target;
            });
            go = go && Do(o, capture, CHECK_COMPATIBILITY, [&] {
                return helpers[engine]->CheckCompatibility(zu::CompatibilityOptions{}, restored, type) ==
                    vexa::SUCCESS && type == zu::COMPATIBLE;
            });
            go = go && Do(o, capture, CREATE_EXECUTOR, [&] {
                GetGraphExecutorFactoryObjs(factories);
                if (factories.count(engine) == 0 || factories[engine] == nullptr) {
                    return false;
                }
                executor = factories[engine]->CreateGraphExecutor();
                return executor != nullptr;
            });
            go = go && Do(o, capture, INIT, [&] {
                return executor->Init(zu::ExecutionOptions{}, restored, nullptr) == vexa::SUCCESS;
            });
            for (int run = 0; run < 2; ++run) {
                go = go && Do(o, capture, EXECUTE_1 + run, [&] {
                    return executor->Execute(in, out) == vexa::SUCCESS;
                });
                if (go) {
                    o.outputs[run] = outputs[0];
                    o.outputs[run].insert(o.outputs[run].end(), outputs[1].begin(), outputs[1].end());
                    if (!expected_.outputs[run].empty() && o.outputs[run] != expected_.outputs[run]) {
                        o.failedAt = EXECUTE_1 + run;
                        go = false;
                    }
                }
            }
            go = go && Do(o, capture, FINALIZE, [&] { return executor->Finalize() == vexa::SUCCESS; });
            // Whatever happened, the host drops everything it holds.
            (void)Do(o, capture, DESTROY, [&] {
                executor.reset();
                factories.clear();
                restored.reset();
                target.reset();
                graph.reset();
                stores.clear();
                optimizers.clear();
                compilers.clear();
                savers.clear();
                helpers.clear();
                return true;
            });
        }
        alloc_sweep::Pause();
        o.fallenIn = alloc_sweep::g_fallenIn.load();
        const char* owner = alloc_sweep::g_failedIn.load();
        o.inHost = owner != nullptr && std::string(owner).find("libgraph") != std::string::npos;
        alloc_sweep::Arm(0);
        o.after = DriverCounts::Now();
        return o;
    }

private:
    template <typename F>
    bool Do(Outcome& o, platform::HiLogCapture& capture, int step, F&& body)
    {
        bool ok = false;
        if (step >= firstCounted_) {
            alloc_sweep::Resume(kind_, step);
        }
        try {
            ok = body();
        } catch (const std::exception& e) {
            alloc_sweep::Pause();
            o.escaped = std::string(StepName(step)) + " let " + e.what() + " escape";
        } catch (...) {
            alloc_sweep::Pause();
            o.escaped = std::string(StepName(step)) + " let an exception escape";
        }
        alloc_sweep::Pause();
        o.logs[step] = capture.Take();
        if (!ok && o.failedAt < 0) {
            o.failedAt = step;
        }
        return ok;
    }

    Kind kind_;
    int firstCounted_;
    const Expected& expected_;
};

bool LoggedAtLeast(const Records& records, int level)
{
    for (const auto& r : records) {
        if (r.level >= level) {
            return true;
        }
    }
    return false;
}

std::string AllLogs(const Outcome& o)
{
    std::ostringstream os;
    for (int s = 0; s < STEP_COUNT; ++s) {
        if (!o.logs[s].empty()) {
            os << "\n " << StepName(s) << ":" << tarvo_test::DumpRecords(o.logs[s]);
        }
    }
    return os.str();
}

// What went wrong with one run, or an empty string.
std::string Judge(const Outcome& o)
{
    std::ostringstream problem;
    if (!o.escaped.empty()) {
        problem << o.escaped << "; ";
    }
    for (int i = 0; i < 3; ++i) {
        if (o.after.live[i] != o.before.live[i]) {
            problem << o.after.live[i] << " live " << KINDS[i] << " objects after the run, " << o.before.live[i]
                    << " before; ";
        }
    }
    if (o.after.badReleases != o.before.badReleases) {
        problem << (o.after.badReleases - o.before.badReleases) << " releases of unknown or dead objects; ";
    }
    if (o.inHost) {
        // The host's graph library turns its own failures into a status, an
        // empty list or a false, which the plug-in reports or (where its
        // results are not examined) passes over; only the checks above hold.
    } else if (o.failedAt < 0) {
        // A clean run, or a failure absorbed where it fell (logged there, or
        // not at all): no warning or error anywhere else.
        for (int s = 0; s < STEP_COUNT; ++s) {
            if (s != o.fallenIn && LoggedAtLeast(o.logs[s], tarvo_test::HILOG_WARN)) {
                problem << "the road succeeded but " << StepName(s) << " logged a warning or error; ";
            }
        }
    } else {
        if (o.fallenIn < 0) {
            problem << StepName(o.failedAt) << " failed although no allocation failed; ";
        } else if (o.failedAt < o.fallenIn) {
            problem << StepName(o.failedAt) << " failed before the allocation failed; ";
        } else if (o.failedAt > o.fallenIn &&
                   !LoggedAtLeast(o.logs[o.fallenIn], tarvo_test::HILOG_WARN)) {
            problem << "the failure in " << StepName(o.fallenIn) << " went unreported until "
                    << StepName(o.failedAt) << " failed; ";
        }
        // A node whose definition cannot be made is left out without a word:
        // to the host it is a node of another engine.
        const bool leftOut = o.failedAt == CHECK_SUPPORTED && o.supported.size() < SUPPORTED.size() &&
            std::includes(SUPPORTED.begin(), SUPPORTED.end(), o.supported.begin(), o.supported.end());
        if (!leftOut && !LoggedAtLeast(o.logs[o.failedAt], tarvo_test::HILOG_WARN)) {
            problem << StepName(o.failedAt) << " failed without a warning or error; ";
        }
    }
    if (!problem.str().empty()) {
        problem << "\nlog:" << AllLogs(o);
    }
    return problem.str();
}

struct StepTally {
    unsigned points = 0;   // k that fell in this step
    unsigned failedHere = 0;
    unsigned failedLater = 0; // logged, went on, and a later step failed
    unsigned absorbed = 0;    // the road still succeeded
    unsigned inHost = 0;      // asked for by the host's graph library
};

struct SweepResult {
    unsigned long points = 0;
    std::array<StepTally, STEP_COUNT> tally{};
    std::vector<std::string> problems;
};

void Count(SweepResult& result, const Outcome& o)
{
    StepTally& t = result.tally[o.fallenIn];
    ++t.points;
    t.inHost += o.inHost ? 1U : 0U;
    if (o.failedAt < 0) {
        ++t.absorbed;
    } else if (o.failedAt == o.fallenIn) {
        ++t.failedHere;
    } else {
        ++t.failedLater;
    }
}

std::string Summary(const char* title, const SweepResult& r)
{
    std::ostringstream os;
    os << title << ": " << r.points << " allocation points\n";
    os << "  step                  points  failed-here  logged-then-later  absorbed  in-host\n";
    for (int s = 0; s < STEP_COUNT; ++s) {
        const StepTally& t = r.tally[s];
        if (t.points == 0) {
            continue;
        }
        char line[160];
        std::snprintf(line, sizeof(line), "  %-20s %7u %12u %18u %9u %8u\n", StepName(s), t.points, t.failedHere,
            t.failedLater, t.absorbed, t.inHost);
        os << line;
    }
    return os.str();
}

// A sweep stops at the first k that no run reaches, or at `limit`.
constexpr unsigned long LIMIT = 20000;

SweepResult Sweep(Kind kind, int firstCounted, const Expected& expected)
{
    SweepResult result;
    Road road(kind, firstCounted, expected);
    for (unsigned long k = 1; k <= LIMIT; ++k) {
        const Outcome o = road.Run(k);
        std::string problem = Judge(o);
        if (o.fallenIn < 0) {
            if (!problem.empty()) {
                result.problems.push_back("k=" + std::to_string(k) + " (not reached): " + problem);
            }
            break;
        }
        result.points = k;
        Count(result, o);
        if (!problem.empty()) {
            result.problems.push_back("k=" + std::to_string(k) + " fell in " + StepName(o.fallenIn) + ", " +
                (o.failedAt < 0 ? std::string("road succeeded") : std::string("failed at ") + StepName(o.failedAt)) +
                ": " + problem);
        }
    }
    return result;
}

void Report(const char* title, const SweepResult& r)
{
    std::printf("%s", Summary(title, r).c_str());
    std::fflush(stdout);
    EXPECT_GT(r.points, 0U) << title << ": no allocation was ever reached";
    EXPECT_LT(r.points, LIMIT) << title << ": the road never stopped reaching new allocations";
    if (std::getenv("TARVO_SWEEP_VERBOSE") != nullptr) {
        for (const std::string& p : r.problems) {
            std::printf("PROBLEM %s\n", p.c_str());
        }
    }
    const size_t shown = r.problems.size() < 5 ? r.problems.size() : 5;
    for (size_t i = 0; i < shown; ++i) {
        ADD_FAILURE() << title << ": " << r.problems[i];
    }
    EXPECT_EQ(r.problems.size(), 0U) << title << ": runs with a problem (first ones above)";
}

// The process's first run, unarmed, checked on its own terms; its results are
// what the armed runs must give when they succeed.
Expected WarmUp()
{
    static bool installed = false;
    if (!installed) {
        // Before the first OpenCL singleton, so it runs after their destructors.
        cltest::InstallExitCheck(cltest::ExitExpectations{});
        installed = true;
        FakeClReset();
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&FakeClReset), &info) != 0) {
            alloc_sweep::g_uncountedObject = info.dli_fbase;
        }
    }
    Expected loose;
    Road road(Kind::NONE, STEP_COUNT, loose);
    const Outcome o = road.Run(0);
    EXPECT_EQ(Judge(o), "");
    EXPECT_EQ(o.failedAt, -1) << "warm-up failed at " << StepName(o.failedAt) << AllLogs(o);
    EXPECT_EQ(o.saved.size(), o.size);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(o.after.live[i], 0U) << KINDS[i];
    }
    // The fake computes nothing, but the outputs are the driver's bytes, not the fill.
    EXPECT_NE(o.outputs[0], Bytes(o.outputs[0].size(), 0xEE));
    Expected e;
    e.outputs = o.outputs;
    return e;
}

TEST(AllocFailureSweep, NonThrowingNewAfterWarmUp)
{
    if (std::getenv("TARVO_SWEEP_CHILD_K") != nullptr) {
        GTEST_SKIP() << "child process";
    }
    const Expected expected = WarmUp();
    ASSERT_FALSE(HasFailure());
    Report("non-throwing new", Sweep(Kind::NOTHROW, EXPORTS, expected));
}

TEST(AllocFailureSweep, ThrowingNewAfterWarmUp)
{
    if (std::getenv("TARVO_SWEEP_CHILD_K") != nullptr) {
        GTEST_SKIP() << "child process";
    }
    const Expected expected = WarmUp();
    ASSERT_FALSE(HasFailure());
    Report("throwing new", Sweep(Kind::THROWING, EXPORTS, expected));
}

// The conversion of an output edge goes after its producer when that output
// has no other consumer, and before the consumer when it is shared: swept
// over every throwing allocation of the trans-op pass, a failed InsertAfter
// is reported with its own expression only in the first case.
TEST(AllocFailureSweep, OutputConversionsTakeTheInsertTheirProducerNeeds)
{
    if (std::getenv("TARVO_SWEEP_CHILD_K") != nullptr) {
        GTEST_SKIP() << "child process";
    }
    const std::string AFTER = "InsertTransOp::\"graph->ROLE(GraphModifier).InsertAfter(edge.SrcNode(), "
                              "edge.SrcIdx(), *transOpNode) == vexa::SUCCESS\" \"false, return FAIL.\"";
    using tarvo_test::ChainGraph;
    using tarvo_test::GraphBuilder;
    GraphBuilder shared("shared");
    shared.Node("in", "Data").Out({1, 4, 2, 2})
        .Node("rs", "ResizeBilinear").In({1, 4, 2, 2}).Out({1, 4, 4, 4})
        .Node("out", "NetOutput").In({1, 4, 4, 4}).In({1, 4, 4, 4}).Out({1, 4, 4, 4}).Out({1, 4, 4, 4})
        .Edge("in", "rs").Edge("rs", 0, "out", 0).Edge("rs", 0, "out", 1);
    const struct {
        const char* name;
        GraphBuilder graph;
        bool after;
    } cases[] = {{"one consumer", ChainGraph({1, 4, 2, 2}, {1, 4, 4, 4}), true},
        {"one consumer, cast before NetOutput", ChainGraph({1, 4, 2, 2}, {1, 4, 4, 4}, zu::DT_FLOAT), true},
        {"a shared output", shared, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool sawAfter = false;
        unsigned long k = 1;
        for (;; ++k) {
            auto graph = c.graph.Build();
            ASSERT_NE(graph, nullptr);
            tarvo::InsertTransOpOptimizer pass;
            platform::HiLogCapture capture;
            alloc_sweep::Arm(k);
            alloc_sweep::Resume(Kind::THROWING, OPTIMIZE);
            const vexa::Status status = pass.Optimize(graph);
            alloc_sweep::Pause();
            const bool reached = alloc_sweep::Reached();
            alloc_sweep::Arm(0);
            for (const std::string& line : tarvo_test::Lines(capture)) {
                sawAfter = sawAfter || line.find(AFTER) != std::string::npos;
            }
            if (!reached) {
                EXPECT_EQ(status, vexa::SUCCESS);
                break;
            }
        }
        EXPECT_GT(k, 1U);
        EXPECT_EQ(sawAfter, c.after);
    }
}

// The child's part: the compile road without failures, then the execution
// road, where the OpenCL singletons are made, with the k-th non-throwing
// allocation failing; then one more run without failures, which must pass.
TEST(AllocFailureSweepChild, FirstUse)
{
    const char* k = std::getenv("TARVO_SWEEP_CHILD_K");
    if (k == nullptr) {
        GTEST_SKIP() << "run by FirstUseInChildProcesses";
    }
    cltest::InstallExitCheck(cltest::ExitExpectations{});
    FakeClReset();
    const Expected loose;
    Road road(Kind::NOTHROW, CREATE_EXECUTOR, loose);
    const Outcome o = road.Run(std::strtoul(k, nullptr, 10));
    std::printf("SWEEP-CHILD fell=%d failed=%d\n", o.fallenIn, o.failedAt);
    EXPECT_EQ(Judge(o), "");
    Road again(Kind::NONE, STEP_COUNT, loose);
    const Outcome second = again.Run(0);
    EXPECT_EQ(second.failedAt, -1) << "the process did not recover: " << StepName(second.failedAt)
                                   << AllLogs(second);
    std::fflush(stdout);
}

TEST(AllocFailureSweep, FirstUseInChildProcesses)
{
    if (std::getenv("TARVO_SWEEP_CHILD_K") != nullptr) {
        GTEST_SKIP() << "child process";
    }
    // First use needs a dozen allocations today; the bound only keeps a
    // runaway sweep finite and must never be what ends it.
    constexpr unsigned long CHILD_LIMIT = 200;
    SweepResult result;
    for (unsigned long k = 1; k <= CHILD_LIMIT; ++k) {
        const tarvo_test::ToolResult child =
            tarvo_test::RunTestsInChild("AllocFailureSweepChild.FirstUse", {"TARVO_SWEEP_CHILD_K=" + std::to_string(k)});
        int fell = -2;
        int failed = -2;
        const size_t at = child.out.find("SWEEP-CHILD ");
        if (at != std::string::npos) {
            (void)std::sscanf(child.out.c_str() + at, "SWEEP-CHILD fell=%d failed=%d", &fell, &failed);
        }
        if (child.status != 0 || fell == -2) {
            result.problems.push_back("k=" + std::to_string(k) + ": child status " + std::to_string(child.status) +
                "\n" + child.out + child.err);
            if (fell < 0) {
                break;
            }
        }
        if (fell < 0) {
            break;
        }
        result.points = k;
        Outcome o;
        o.fallenIn = fell;
        o.failedAt = failed;
        Count(result, o);
    }
    EXPECT_LT(result.points, CHILD_LIMIT) << "first use never stopped reaching new allocations";
    Report("first use, non-throwing new (child processes)", result);
}

} // namespace
