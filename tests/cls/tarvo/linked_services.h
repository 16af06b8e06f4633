// The services the plug-in files under "TARVO", from its export functions
// linked into the test program (no dlopen), picked as the plug-in loader
// picks them from a loaded library.
#ifndef TESTS_CLS_TARVO_LINKED_SERVICES_H
#define TESTS_CLS_TARVO_LINKED_SERVICES_H

#include <string>

#include "cls/tarvo/itf_handle.h"
#include "tools/common/plugin_loader.h"

namespace tarvo_test {

// Calls each export once: LOADED, or NOT_FILED with the sentence in `error`.
inline tarvo_tools::ServicesResult ServicesFromLinkedExports(tarvo_tools::PluginServices& services,
                                                             std::string& error)
{
    tarvo_tools::ServiceExports linked;
    linked.stores = &GetOpsKernelInfoStores;
    linked.optimizers = &GetGraphOptimizerObjs;
    linked.compilers = &GetGraphCompilerObjs;
    linked.savers = &GetCompiledTargetSaverObjs;
    linked.helpers = &GetCompatibleHelperObjs;
    linked.factories = &GetGraphExecutorFactoryObjs;
    return tarvo_tools::LoadServices(linked, services, error);
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_LINKED_SERVICES_H
