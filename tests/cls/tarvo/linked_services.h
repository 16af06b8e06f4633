// The services the plug-in files under "TARVO", from its export functions
// linked into the test program (no dlopen), each fetched once per call.
#ifndef TESTS_CLS_TARVO_LINKED_SERVICES_H
#define TESTS_CLS_TARVO_LINKED_SERVICES_H

#include <memory>

#include "cls/tarvo/itf_handle.h"
#include "zu/services.h"

namespace tarvo_test {

struct LinkedServices {
    std::shared_ptr<zu::GraphOptimizer> optimizer;
    std::shared_ptr<zu::GraphCompiler> compiler;
    std::shared_ptr<zu::CompiledTargetSaver> saver;
    std::shared_ptr<zu::CompatibleHelper> helper;
    std::shared_ptr<zu::GraphExecutorFactory> factory;

    bool Complete() const { return optimizer && compiler && saver && helper && factory; }
};

inline LinkedServices ServicesFromLinkedExports()
{
    LinkedServices s;
    zu::GraphOptimizerMap optimizers;
    GetGraphOptimizerObjs(optimizers);
    s.optimizer = optimizers["TARVO"].empty() ? nullptr : optimizers["TARVO"][0];
    zu::GraphCompilerMap compilers;
    GetGraphCompilerObjs(compilers);
    s.compiler = compilers["TARVO"];
    zu::CompiledTargetSaverMap savers;
    GetCompiledTargetSaverObjs(savers);
    s.saver = savers["TARVO"];
    zu::CompatibleHelperMap helpers;
    GetCompatibleHelperObjs(helpers);
    s.helper = helpers["TARVO"];
    zu::GraphExecutorFactoryMap factories;
    GetGraphExecutorFactoryObjs(factories);
    s.factory = factories["TARVO"];
    return s;
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_LINKED_SERVICES_H
