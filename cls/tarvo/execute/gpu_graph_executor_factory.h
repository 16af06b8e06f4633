#ifndef TARVO_EXECUTE_GPU_GRAPH_EXECUTOR_FACTORY_H
#define TARVO_EXECUTE_GPU_GRAPH_EXECUTOR_FACTORY_H

#include <memory>

#include "zu/services.h"

namespace tarvo {

class GPUGraphExecutorFactory : public zu::GraphExecutorFactory {
public:
    ~GPUGraphExecutorFactory() override = default;
    // A new, uninitialised executor; empty when it cannot be allocated.
    std::shared_ptr<zu::GraphExecutor> CreateGraphExecutor() override;
};

} // namespace tarvo

#endif // TARVO_EXECUTE_GPU_GRAPH_EXECUTOR_FACTORY_H
