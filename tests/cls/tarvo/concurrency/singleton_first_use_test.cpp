// First use of every process-wide singleton from many threads at once. The
// program has one test and no global environment, so nothing touches an
// OpenCL singleton before the threads do; under ThreadSanitizer it also
// proves that the one-time constructions publish their state safely.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_ops_kernel_info_store.h"
#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/itf_handle.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"
#include "fake_cl_control.h"
#include "infra/log/ai_log.h"
#include "infra/log/log_level.h"
#include "tests/cls/tarvo/concurrency/barrier.h"
#include "tests/cls/tarvo/opencl/fake_exit_check.h"
#include "trace_engine.h"

namespace {

using tarvo_test::Barrier;

constexpr size_t THREADS = 8;

// Releases every waiting thread at the same moment.

struct Singleton {
    const char* name;
    std::function<const void*()> touch; // the instance's address, plus a use that needs it built
};

std::vector<Singleton> Singletons()
{
    return {
        {"OpenclWrapper", [] {
             tarvo::OpenclWrapper& w = tarvo::OpenclWrapper::GetInstance();
             return w.GetSymbol("clGetPlatformIDs") != nullptr ? static_cast<const void*>(&w) : nullptr;
         }},
        {"OpenclContextMngr", [] {
             tarvo::OpenclContextMngr& c = tarvo::OpenclContextMngr::GetInstance();
             return c.GetContext() != nullptr && c.GetCommandQueue() != nullptr ? static_cast<const void*>(&c)
                                                                                : nullptr;
         }},
        {"OpenclKernelMngr", [] { return static_cast<const void*>(&tarvo::OpenclKernelMngr::GetInstance()); }},
        {"OpenclMemoryMngr", [] { return static_cast<const void*>(&tarvo::OpenclMemoryMngr::GetInstance()); }},
        {"OpDefineFactory", [] { return static_cast<const void*>(&tarvo::OpDefineFactory::GetInstance()); }},
        {"OpExecuteFactory", [] { return static_cast<const void*>(&tarvo::OpExecuteFactory::GetInstance()); }},
        {"GPUOpsKernelInfoStore", [] {
             // First reached through the export, as the host reaches it.
             zu::OpsKernelInfoStoreMap stores;
             GetOpsKernelInfoStores(stores);
             const tarvo::GPUOpsKernelInfoStore* store = tarvo::GPUOpsKernelInfoStore::GetInstance();
             return stores["TARVO"].get() == store ? static_cast<const void*>(store) : nullptr;
         }},
        {"LogLevel", [] { return static_cast<const void*>(&vexa::LogLevel::Instance()); }},
        {"TraceEngine", [] { return static_cast<const void*>(&Orvel::ProFiling::TraceEngine::Instance()); }},
    };
}

TEST(SingletonFirstUse, ManyThreadsReleasedTogetherShareOneOfEach)
{
    cltest::InstallExitCheck(cltest::ExitExpectations{});
    FakeClReset();
    const std::vector<Singleton> singletons = Singletons();
    const size_t count = singletons.size();
    std::vector<std::vector<const void*>> seen(THREADS, std::vector<const void*>(count, nullptr));
    std::vector<AI_LogPriority> ownLevel(THREADS, AI_LOG_DEBUG);
    std::vector<cl_kernel> kernels(THREADS, nullptr);
    std::vector<uint32_t> kernelStatus(THREADS, vexa::FAILURE);
    Barrier start(THREADS);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string module = "first_use_" + std::to_string(t);
            start.ArriveAndWait();
            // Each thread starts at a different singleton, so that first uses
            // of different ones (which touch each other) overlap too.
            for (size_t i = 0; i < count; ++i) {
                const size_t k = (t + i) % count;
                seen[t][k] = singletons[k].touch();
            }
            (void)AI_Log_SetLevel(module.c_str(), static_cast<AI_LogPriority>(t % 4));
            AI_Log_Print(AI_LOG_ERROR, module.c_str(), "thread %zu", t);
            ownLevel[t] = AI_Log_GetLevel(module.c_str());
            // Both kernels of one program, first requested at the same time.
            const char* name = t % 2 == 0 ? "Bilinear" : "BilinearAlignCorners";
            kernelStatus[t] = tarvo::OpenclKernelMngr::GetInstance().GetKernel(name, kernels[t]);
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }

    for (size_t k = 0; k < count; ++k) {
        EXPECT_NE(seen[0][k], nullptr) << singletons[k].name << " not usable in thread 0";
        for (size_t t = 1; t < THREADS; ++t) {
            EXPECT_EQ(seen[t][k], seen[0][k]) << singletons[k].name << ": thread " << t << " got another instance";
        }
    }
    for (size_t t = 0; t < THREADS; ++t) {
        EXPECT_EQ(ownLevel[t], static_cast<AI_LogPriority>(t % 4)) << "thread " << t;
        ASSERT_EQ(kernelStatus[t], vexa::SUCCESS) << "thread " << t;
        EXPECT_STREQ(FakeClKernelName(kernels[t]), t % 2 == 0 ? "Bilinear" : "BilinearAlignCorners")
            << "thread " << t;
        for (size_t u = 0; u < t; ++u) {
            EXPECT_NE(kernels[t], kernels[u]) << "threads " << u << " and " << t << " share a kernel object";
        }
    }
    // One driver set-up and one build of the shared program for the process.
    EXPECT_EQ(FakeClCreated("context"), 1U);
    EXPECT_EQ(FakeClCreated("queue"), 1U);
    EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), 1U);
    EXPECT_EQ(FakeClBuildCount(), 1U);
    for (cl_kernel& kernel : kernels) {
        tarvo::OpenclKernelMngr::GetInstance().ReleaseKernel(kernel);
    }
}

} // namespace
