// The layout conversions that the trans-op pass puts at the graph's borders.
// They differ only in which image-shape attribute they write, so one template
// serves both; each instance derives directly from OpDefine and holds nothing.
#ifndef TARVO_COMPILE_OP_DEFINE_CONVERSION_OP_DEFINE_H
#define TARVO_COMPILE_OP_DEFINE_CONVERSION_OP_DEFINE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "cls/tarvo/compile/node_rule.h"
#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

template <const char* IMAGE_SHAPE_ATTR>
class ConversionOpDefine : public OpDefine {
public:
    ~ConversionOpDefine() override = default;

    // Inserted by the trans-op pass, yet a restored or hand-made graph may
    // carry one in a layout or type the kernels do not read.
    bool CheckSupport(std::shared_ptr<zu::OpDesc> opDesc) override { return GpuNodeRunnable(*opDesc); }

    // The attribute from input 0, as a list of 32-bit values; the other
    // image-shape attribute of the node is left alone.
    vexa::Status InferImageShape(std::shared_ptr<zu::OpDesc> opDesc) override
    {
        const auto image = ComputeImageShape(opDesc->GetInputDesc(0).GetShape());
        // The write's result does not fail the inference; a node left without
        // its shape is refused at Init, and the reason is logged here.
        bool written = false;
        try {
            // Narrowed to the low 32 bits; readers take the values as unsigned 32-bit.
            const std::vector<int32_t> imageShape{static_cast<int32_t>(image[0]), static_cast<int32_t>(image[1])};
            written = zu::AttrUtils::SetListInt(opDesc, IMAGE_SHAPE_ATTR, imageShape);
        } catch (...) {
            written = false;
        }
        if (!written) {
            TARVO_LOGW("no memory to write %s", IMAGE_SHAPE_ATTR);
        }
        return vexa::SUCCESS;
    }
};

} // namespace tarvo

#endif // TARVO_COMPILE_OP_DEFINE_CONVERSION_OP_DEFINE_H
