// Compile-time knowledge about the operator types the GPU runs, created by
// type name through a registry that is filled while the library loads.
#ifndef TARVO_COMPILE_OP_DEFINE_OP_DEFINE_FACTORY_H
#define TARVO_COMPILE_OP_DEFINE_OP_DEFINE_FACTORY_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "infra/common/vexa_types.h"
#include "zu/graph.h"

namespace tarvo {

class OpDefine {
public:
    virtual ~OpDefine() = default;
    // True when this node can run on the GPU.
    virtual bool CheckSupport(std::shared_ptr<zu::OpDesc> opDesc) = 0;
    // Writes the image-shape attributes of the node.
    virtual vexa::Status InferImageShape(std::shared_ptr<zu::OpDesc> opDesc) = 0;
};

using OpDefineCreator = std::function<std::shared_ptr<OpDefine>()>;

class OpDefineFactory {
public:
    static OpDefineFactory& GetInstance();

    vexa::Status RegisterOpDefine(const std::string& name, OpDefineCreator fun);
    // Empty handle when the type has no definition.
    std::shared_ptr<OpDefine> CreateOpDefine(std::shared_ptr<zu::OpDesc> opDesc);

    OpDefineFactory(const OpDefineFactory&) = delete;
    OpDefineFactory& operator=(const OpDefineFactory&) = delete;

private:
    OpDefineFactory() = default;
    ~OpDefineFactory() = default;

    std::map<std::string, OpDefineCreator> opDefineMap_;
};

// The node's own definition accepts it; false for a type without definition.
bool IsNodeSupported(const std::shared_ptr<zu::OpDesc>& opDesc);

// One static object per definition source file registers its creator at load time.
class OpDefineRegister {
public:
    OpDefineRegister(const std::string& name, OpDefineCreator fun);
};

// Graph inputs, constants, casts and the output collector run on the host:
// they have no op definition and hold no image.
inline bool IsHostOpType(const std::string& type)
{
    return type == "Data" || type == "Const" || type == "CastT" || type == "NetOutput";
}

// [width, height] of the RGBA image holding an NCHW tensor: four channels per
// pixel, channel blocks side by side, batches stacked. Wraps instead of
// overflowing on absurd dimensions.
inline std::array<int64_t, 2> ComputeImageShape(const zu::Shape& shape)
{
    const auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
    const int64_t n = shape.GetDim(0);
    const int64_t c = shape.GetDim(1);
    const int64_t h = shape.GetDim(2);
    const int64_t w = shape.GetDim(3);
    const int64_t blocks = wrap(static_cast<uint64_t>(c) + 3U) / 4; // truncates toward zero
    return {wrap(static_cast<uint64_t>(blocks) * static_cast<uint64_t>(w)),
        wrap(static_cast<uint64_t>(n) * static_cast<uint64_t>(h))};
}

} // namespace tarvo

#endif // TARVO_COMPILE_OP_DEFINE_OP_DEFINE_FACTORY_H
