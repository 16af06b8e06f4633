// What a log call costs: a suppressed message must stay a few comparisons and
// a lock-free scan; an emitted one formats into a stack buffer.
#include <string>

#include <benchmark/benchmark.h>

#include "hilog_sink.h"
#include "infra/log/ai_log.h"

namespace {

void FillRegistry()
{
    for (int i = 0; i < 63; ++i) {
        AI_Log_SetLevel(("BENCH_MOD_" + std::to_string(i)).c_str(), AI_LOG_WARN);
    }
}

// Debug messages of a module without a row: dropped before formatting.
void BM_SuppressedMessage(benchmark::State& state)
{
    for (auto _ : state) {
        AI_Log_Print(AI_LOG_DEBUG, "TARVO", "%s %s(%d)::\"value %d\"", "file.cpp", "Function", 42, 7);
    }
}
BENCHMARK(BM_SuppressedMessage);

// The worst lookup: a full registry scanned without a match.
void BM_SuppressedMessageFullRegistry(benchmark::State& state)
{
    FillRegistry();
    for (auto _ : state) {
        AI_Log_Print(AI_LOG_DEBUG, "TARVO", "%s %s(%d)::\"value %d\"", "file.cpp", "Function", 42, 7);
    }
}
BENCHMARK(BM_SuppressedMessageFullRegistry);

// An emitted message, up to the sink (its echo is off).
void BM_EmittedMessage(benchmark::State& state)
{
    platform::HiLogSetEcho(false);
    for (auto _ : state) {
        AI_Log_Print(AI_LOG_ERROR, "TARVO", "%s %s(%d)::\"%s\"", "file.cpp", "Function", 42, "op not found");
    }
}
BENCHMARK(BM_EmittedMessage);

} // namespace
