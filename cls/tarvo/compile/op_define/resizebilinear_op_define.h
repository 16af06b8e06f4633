#ifndef TARVO_COMPILE_OP_DEFINE_RESIZEBILINEAR_OP_DEFINE_H
#define TARVO_COMPILE_OP_DEFINE_RESIZEBILINEAR_OP_DEFINE_H

#include <memory>

#include "cls/tarvo/compile/op_define/op_define_factory.h"

namespace tarvo {

class ResizeBilinearOpDefine : public OpDefine {
public:
    ~ResizeBilinearOpDefine() override = default;
    // 4-D input 0 in the plain layout ("inferred_format" 0 or absent), and
    // what every GPU node must be (node_rule.h).
    bool CheckSupport(std::shared_ptr<zu::OpDesc> opDesc) override;
    // "InImageShape" from input 0 and "OutImageShape" from output 0, as 64-bit lists.
    vexa::Status InferImageShape(std::shared_ptr<zu::OpDesc> opDesc) override;
};

std::shared_ptr<OpDefine> Creator_ResizeBilinearOpDefine();

} // namespace tarvo

#endif // TARVO_COMPILE_OP_DEFINE_RESIZEBILINEAR_OP_DEFINE_H
