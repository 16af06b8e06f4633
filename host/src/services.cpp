// Out-of-line destructors anchor the service interfaces' vtables and type
// information in this library, so every plug-in shares one copy.
#include "zu/services.h"

namespace zu {

OpsKernelInfoStore::~OpsKernelInfoStore() = default;
GraphOptimizer::~GraphOptimizer() = default;
BinObject::~BinObject() = default;
CompiledTarget::~CompiledTarget() = default;
GraphCompiler::~GraphCompiler() = default;
CompiledTargetSaver::~CompiledTargetSaver() = default;
CompatibleHelper::~CompatibleHelper() = default;
GraphExecutor::~GraphExecutor() = default;
GraphExecutorFactory::~GraphExecutorFactory() = default;
DeviceEventHandler::~DeviceEventHandler() = default;
TunedTargetCompiler::~TunedTargetCompiler() = default;

uint32_t GraphExecutor::GetFFRTTaskFunc(void** /*taskFunc*/)
{
    return 0;
}

uint32_t GraphExecutor::FFRTTaskCheck(const std::vector<BaseBuffer>& /*input*/, std::vector<BaseBuffer>& /*output*/)
{
    return 0;
}

} // namespace zu
