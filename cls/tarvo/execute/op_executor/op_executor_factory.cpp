/*
 * Maps an operator type name to the function that creates its executor. OpExecuteRegister objects
 * call RegisterOp, and CreateOp later looks up the type of a node and runs the creator found.
 * RegisterOp changes the map without a lock, so registration must be over before other threads
 * create executors.
 */
#include "cls/tarvo/execute/op_executor/op_executor_factory.h"

#include <utility>

#include "infra/log/vexa_log.h"

namespace tarvo {

OpExecuteFactory& OpExecuteFactory::GetInstance()
{
    // Constructed at the first call, so a registration object in another source file can use it
    // whatever the order of static initialization.
    static OpExecuteFactory instance;
    return instance;
}

uint32_t OpExecuteFactory::RegisterOp(const std::string& name, OpExecutorCreator fun)
{
    if (!fun || name.empty()) {
        TARVO_LOGE("Register Failed! Fun or name is nullptr!");
        return vexa::FAILURE;
    }
    try {
        // emplace leaves an existing entry alone, so the first creator registered under a name
        // stays.
        if (!opMap_.emplace(name, std::move(fun)).second) {
            TARVO_LOGE("%s constructor already exist", name.c_str());
            return vexa::FAILURE;
        }
    } catch (...) {
        TARVO_LOGE("no memory to register %s", name.c_str());
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

std::shared_ptr<OpExecutor> OpExecuteFactory::CreateOp(std::shared_ptr<zu::OpDesc> opDesc)
{
    const std::string& type = opDesc->GetType();
    auto it = opMap_.find(type);
    if (it == opMap_.end()) {
        TARVO_LOGD("Not supported OP, type = %s", type.c_str());
        return nullptr;
    }
    try {
        return it->second(std::move(opDesc));
    } catch (...) {
        // A creator that throws is one that could not allocate.
        return nullptr;
    }
}

OpExecuteRegister::OpExecuteRegister(const std::string& name, OpExecutorCreator fun)
{
    (void)OpExecuteFactory::GetInstance().RegisterOp(name, std::move(fun));
}

} // namespace tarvo
