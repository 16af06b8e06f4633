/*
 * Gives the host a new GPUGraphExecutor behind the zu::GraphExecutor interface, turning a failed
 * allocation into an empty pointer; Init must follow before Execute.
 */
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"

#include "cls/tarvo/execute/gpu_graph_executor.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

std::shared_ptr<zu::GraphExecutor> GPUGraphExecutorFactory::CreateGraphExecutor()
{
    std::shared_ptr<GPUGraphExecutor> gpuGraphExecutorPtr = vexa::make_shared_nothrow<GPUGraphExecutor>();
    VEXA_CHECK_NOTNULL_RET(AI_LOG_ERROR, gpuGraphExecutorPtr, nullptr);
    TARVO_LOGD("Create GPUGraphExecutor SUCCESS");
    return gpuGraphExecutorPtr;
}

} // namespace tarvo
