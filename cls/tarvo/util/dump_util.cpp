#include "cls/tarvo/util/dump_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/util/common_util.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

constexpr uint32_t BYTES_PER_TEXEL = 8; // four half-precision values

// Frees the read-back block on every way out.
struct Block {
    void* addr = nullptr;
    ~Block() { free(addr); }
};

} // namespace

std::string DumpUtil::DumpFileName(const std::string& modelName, const zu::OpDesc& opDesc, uint32_t index)
{
    std::string name = modelName + opDesc.GetName() + "_";
    uint64_t count = 1; // signed product, wrapping instead of overflowing
    for (int64_t dim : opDesc.GetOutputDesc(index).GetShape().GetDims()) {
        name += std::to_string(dim);
        name += "_";
        count *= static_cast<uint64_t>(dim);
    }
    name += std::to_string(static_cast<int64_t>(count));
    name += "_";
    name.push_back(static_cast<char>('0' + index));
    name = CommonUtil::ReplaceAll(name, "/", "_");
    name = CommonUtil::ReplaceAll(name, ".", "_");
    return name + ".dump";
}

void DumpUtil::DumpOpOut(const std::string& dumpPath, const std::string& modelName,
    const std::shared_ptr<OpExecutor>& op)
{
    try {
        std::vector<clImage> outputs = op->GetOutputs();
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            const std::string fileName = DumpFileName(modelName, *op->OpDesc(), i);
            clImage& image = outputs[i];
            // In 64 bits: a 32-bit product wraps on devices with large images
            // (65536 x 65536 x 8 is 0) and would refuse every dump. The cap
            // keeps the size within what one read-back takes.
            uint64_t totalSize = BYTES_PER_TEXEL;
            for (unsigned int extent : image.shape) {
                totalSize *= extent;
            }
            const std::pair<uint32_t, uint32_t> maxShape = OpenclContextMngr::GetInstance().GetMaxImageShape();
            const uint64_t maxSize = std::min<uint64_t>(
                static_cast<uint64_t>(maxShape.first) * maxShape.second * BYTES_PER_TEXEL, UINT32_MAX);
            VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, totalSize != 0 && totalSize <= maxSize);

            Block block;
            block.addr = malloc(static_cast<size_t>(totalSize));
            void* ouputAddr = block.addr;
            VEXA_CHECK_NOTNULL_VOID(AI_LOG_WARN, ouputAddr);
            // Without the image's bytes the block holds old heap content: write no file.
            if (OpenclMemoryMngr::GetInstance().ReadImage2D(image, ouputAddr, static_cast<uint32_t>(totalSize)) != vexa::SUCCESS) {
                continue;
            }
            CommonUtil::WriteToFile(dumpPath, fileName, ouputAddr, totalSize);
        }
    } catch (...) {
        TARVO_LOGE("no memory to dump op output");
    }
}

} // namespace tarvo
