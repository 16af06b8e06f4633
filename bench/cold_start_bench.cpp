// First start of a fresh process: Init plus the first Execute of the default
// job's two graphs (1x3x224x224 to 448x448, plain and aligned corners) on the
// ICD loader's device, with PoCL's own kernel cache off so that only ours
// acts. Three configurations: no program cache, an empty one, a warm one.
//
// Each iteration spawns this program again as a child, which reports its
// program acquisition (the time spent in Init, where the programs are built
// or loaded), its first Executes, and the time from its spawn to the end of
// its last first Execute. The benchmark's time is that last figure.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/child_process.h"
#include "bench/resize_graph_bench_util.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"

namespace {

constexpr const char* SPAWNED_AT_ENV = "COLD_START_SPAWNED_AT_NS";

// The monotonic clock is common to all processes of the machine and ignores changes of the wall
// clock, so the child can subtract a stamp taken by its parent.
int64_t NowNs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- the child ----

int RunChild()
{
    double initMs = 0;
    double executeMs = 0;
    tarvo::GPUGraphExecutorFactory factory;
    // Both graphs run in one process and their times are summed, so process-wide set-up done for
    // the first is not paid again by the second.
    for (bool align : {false, true}) {
        std::shared_ptr<zu::CompiledTarget> target = tarvo_bench::CompileGraph(
            tarvo_bench::ResizeGraph("cold_start", {1, 3, 224, 224}, {1, 3, 448, 448}, align));
        std::shared_ptr<zu::GraphExecutor> executor = factory.CreateGraphExecutor();
        // Exit codes 2, 3 and 4 tell a missing target or executor, a failed Init and a failed
        // Execute apart; Spawn treats any nonzero code alike.
        if (target == nullptr || executor == nullptr) {
            return 2;
        }
        // Two bytes per half: 2 * 3 * 224 * 224 = 301056 bytes. Filling with 0x38 makes each
        // element 0x3838, an ordinary finite value of about 0.53.
        std::vector<uint8_t> input(2 * 3 * 224 * 224, 0x38);
        std::vector<uint8_t> output(2 * 3 * 448 * 448, 0);
        std::vector<zu::BaseBuffer> in{zu::BaseBuffer(input.data(), input.size())};
        std::vector<zu::BaseBuffer> out{zu::BaseBuffer(output.data(), output.size())};
        const int64_t start = NowNs();
        if (executor->Init(zu::ExecutionOptions{}, target, nullptr) != 0) {
            return 3;
        }
        const int64_t initialised = NowNs();
        if (executor->Execute(in, out) != 0) {
            return 4;
        }
        const int64_t executed = NowNs();
        initMs += static_cast<double>(initialised - start) / 1e6;
        executeMs += static_cast<double>(executed - initialised) / 1e6;
        (void)executor->Finalize();
    }
    const char* spawnedAt = getenv(SPAWNED_AT_ENV);
    // The total also covers process start, graph compilation, buffer filling and both Finalize
    // calls, so it exceeds initMs plus executeMs.
    const double totalMs = static_cast<double>(NowNs() - (spawnedAt != nullptr ? atoll(spawnedAt) : 0)) / 1e6;
    // The order and the separators must match the sscanf in Spawn.
    printf("%.3f %.3f %.3f\n", initMs, executeMs, totalMs);
    return 0;
}

// ---- the parent ----

struct ChildFigures {
    double initMs = 0;
    double executeMs = 0;
    double totalMs = 0;
};

bool Spawn(const std::string& self, const std::string& cacheDir, ChildFigures& figures)
{
    std::vector<std::string> env = tarvo_bench::EnvironmentWithout({"TARVO_PROGRAM_CACHE_DIR", "POCL_KERNEL_CACHE"});
    env.emplace_back("POCL_KERNEL_CACHE=0");
    env.emplace_back("HILOG_STDERR=0");
    if (getenv("TARVO_OPENCL_DEVICE_TYPE") == nullptr) {
        env.emplace_back("TARVO_OPENCL_DEVICE_TYPE=all");
    }
    if (!cacheDir.empty()) {
        env.push_back("TARVO_PROGRAM_CACHE_DIR=" + cacheDir);
    }
    env.push_back(std::string(SPAWNED_AT_ENV) + "=" + std::to_string(NowNs()));
    std::string text;
    if (!tarvo_bench::RunChild(self, {"--cold-start-child"}, env, text)) {
        return false;
    }
    return sscanf(text.c_str(), "%lf %lf %lf", &figures.initMs, &figures.executeMs, &figures.totalMs) == 3;
}

std::string g_self;

enum Cache { OFF, EMPTY, WARM };

void BM_ColdStart(benchmark::State& state)
{
    const Cache cache = static_cast<Cache>(state.range(0));
    char pattern[] = "/tmp/tarvo_cold_start_XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable array; base points into it.
    const char* base = mkdtemp(pattern);
    if (base == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string directory = std::string(base) + "/cache";
    ChildFigures figures;
    if (cache == WARM && !Spawn(g_self, directory, figures)) {
        // No return here: after SkipWithError the loop body does not run, and control still
        // reaches the removal of the temporary directory.
        state.SkipWithError("the warming run failed");
    }
    double initMs = 0;
    double executeMs = 0;
    for (auto _ : state) {
        std::error_code ignored;
        if (cache == EMPTY) {
            // Repeated each round, since the previous child may have filled the directory. Manual
            // timing keeps the removal out of the result.
            std::filesystem::remove_all(directory, ignored);
        }
        if (!Spawn(g_self, cache == OFF ? std::string() : directory, figures)) {
            state.SkipWithError("the child failed: no OpenCL device?");
            break;
        }
        // The library expects seconds: 250 ms is passed as 0.25.
        state.SetIterationTime(figures.totalMs / 1e3);
        initMs += figures.initMs;
        executeMs += figures.executeMs;
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    const double runs = static_cast<double>(state.iterations());
    state.counters["acquire_ms"] = runs > 0 ? initMs / runs : 0;
    state.counters["first_execute_ms"] = runs > 0 ? executeMs / runs : 0;
}
BENCHMARK(BM_ColdStart)->ArgName("cache")->Arg(OFF)->Arg(EMPTY)->Arg(WARM)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--cold-start-child") == 0) {
        return RunChild();
    }
    g_self = tarvo_bench::SelfPath();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
