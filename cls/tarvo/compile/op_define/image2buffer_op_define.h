#ifndef TARVO_COMPILE_OP_DEFINE_IMAGE2BUFFER_OP_DEFINE_H
#define TARVO_COMPILE_OP_DEFINE_IMAGE2BUFFER_OP_DEFINE_H

#include <memory>

#include "cls/tarvo/compile/op_define/op_define_factory.h"

namespace tarvo {

// Inserted by the trans-op pass, so every such node is accepted.
class Image2BufferOpDefine : public OpDefine {
public:
    ~Image2BufferOpDefine() override = default;
    bool CheckSupport(std::shared_ptr<zu::OpDesc> opDesc) override;
    // "InImageShape" from input 0, as a list of 32-bit values.
    vexa::Status InferImageShape(std::shared_ptr<zu::OpDesc> opDesc) override;
};

std::shared_ptr<OpDefine> Creator_Image2BufferOpDefine();

} // namespace tarvo

#endif // TARVO_COMPILE_OP_DEFINE_IMAGE2BUFFER_OP_DEFINE_H
