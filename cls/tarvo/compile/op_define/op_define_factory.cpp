/*
 * Maps operator type names to creator functions. Static OpDefineRegister objects fill the map
 * while the library loads; later, CreateOpDefine finds the node's type and calls its creator, and
 * IsNodeSupported asks the resulting definition for its verdict. The map has no lock, so
 * registration must be over before threads look types up concurrently.
 */
#include "cls/tarvo/compile/op_define/op_define_factory.h"

#include <new>
#include <utility>

#include "infra/log/vexa_log.h"

namespace tarvo {

OpDefineFactory& OpDefineFactory::GetInstance()
{
    // Built on first use, because registrars in other source files may run before this file's own
    // statics would be ready.
    static OpDefineFactory instance;
    return instance;
}

vexa::Status OpDefineFactory::RegisterOpDefine(const std::string& name, OpDefineCreator fun)
{
    if (!fun || name.empty()) {
        TARVO_LOGE("Register Failed! Fun or name is nullptr!");
        return vexa::FAILURE;
    }
    try {
        // An existing entry is not replaced: the first creator registered under a name stays, and
        // the later call fails.
        if (!opDefineMap_.emplace(name, std::move(fun)).second) {
            TARVO_LOGE("%s constructor already exist", name.c_str());
            return vexa::FAILURE;
        }
    } catch (...) {
        TARVO_LOGE("no memory to register %s", name.c_str());
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

std::shared_ptr<OpDefine> OpDefineFactory::CreateOpDefine(std::shared_ptr<zu::OpDesc> opDesc)
{
    VEXA_CHECK_NOTNULL_RET(AI_LOG_ERROR, opDesc, nullptr);
    const std::string& type = opDesc->GetType();
    auto it = opDefineMap_.find(type);
    if (it == opDefineMap_.end()) {
        TARVO_LOGD("Not supported OP, type = %s", type.c_str());
        return nullptr;
    }
    return it->second();
}

bool IsNodeSupported(const std::shared_ptr<zu::OpDesc>& opDesc)
{
    std::shared_ptr<OpDefine> opDefine = OpDefineFactory::GetInstance().CreateOpDefine(opDesc);
    return opDefine != nullptr && opDefine->CheckSupport(opDesc);
}

OpDefineRegister::OpDefineRegister(const std::string& name, OpDefineCreator fun)
{
    (void)OpDefineFactory::GetInstance().RegisterOpDefine(name, std::move(fun));
}

} // namespace tarvo
