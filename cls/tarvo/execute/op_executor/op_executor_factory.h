// Op executors by operator type name, from creators registered while the
// library loads; read-only afterwards, so lookups need no lock.
#ifndef TARVO_EXECUTE_OP_EXECUTOR_OP_EXECUTOR_FACTORY_H
#define TARVO_EXECUTE_OP_EXECUTOR_OP_EXECUTOR_FACTORY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cls/tarvo/execute/op_executor/op_executor.h"

namespace tarvo {

using OpExecutorCreator = std::function<std::shared_ptr<OpExecutor>(std::shared_ptr<zu::OpDesc>)>;

class OpExecuteFactory {
public:
    static OpExecuteFactory& GetInstance();

    uint32_t RegisterOp(const std::string& name, OpExecutorCreator fun);
    // Empty when the type has no creator or the executor cannot be allocated.
    std::shared_ptr<OpExecutor> CreateOp(std::shared_ptr<zu::OpDesc> opDesc);

    OpExecuteFactory(const OpExecuteFactory&) = delete;
    OpExecuteFactory& operator=(const OpExecuteFactory&) = delete;

private:
    OpExecuteFactory() = default;
    ~OpExecuteFactory() = default;

    std::map<std::string, OpExecutorCreator> opMap_;
};

class OpExecuteRegister {
public:
    OpExecuteRegister(const std::string& name, OpExecutorCreator fun);
};

} // namespace tarvo

#endif // TARVO_EXECUTE_OP_EXECUTOR_OP_EXECUTOR_FACTORY_H
