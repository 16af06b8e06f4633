// Writes an op executor's output images, texel for texel, to files named after
// the model, the node, the output tensor's shape and the output index.
#ifndef TARVO_UTIL_DUMP_UTIL_H
#define TARVO_UTIL_DUMP_UTIL_H

#include <cstdint>
#include <memory>
#include <string>

#include "cls/tarvo/execute/op_executor/op_executor.h"

namespace tarvo {

class DumpUtil {
public:
    // dumpPath ends in "/". Failures are logged; nothing reaches the run.
    static void DumpOpOut(const std::string& dumpPath, const std::string& modelName,
        const std::shared_ptr<OpExecutor>& op);
    // File name of output `index`: model, node, "_", each dimension and "_",
    // element count, "_", index digit; "/" and "." made "_"; ".dump" appended.
    static std::string DumpFileName(const std::string& modelName, const zu::OpDesc& opDesc, uint32_t index);

    DumpUtil() = delete;
};

} // namespace tarvo

#endif // TARVO_UTIL_DUMP_UTIL_H
