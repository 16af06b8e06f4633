// Arbitrary bytes as a saved compiled target: restore them through the
// saver export; a target that restores is saved again, checked for
// compatibility and run through a graph executor's Init, Execute and
// Finalize on the fake OpenCL driver.
//
// Properties checked on every input:
// - a restored target saves to exactly GetSize() bytes, as many as it was
//   restored from, and restoring those bytes saves to the same bytes again;
// - CheckCompatibility succeeds exactly when it reports "compatible" (1),
//   and a failing check reports 3 or leaves the verdict alone;
// - once the graph executor is gone, every kernel, memory object and event it
//   made has been released exactly once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_cl_control.h"
#include "tests/cls/tarvo/linked_services.h"
#include "tests/fuzz/fuzz_check.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace {

constexpr size_t HEADER_SIZE = 20;                // magic, version, payload length, CRC
constexpr size_t HEADER_SIZE_VERSION_1 = 16;      // no CRC
constexpr uint64_t MAX_HOST_BYTES = 1U << 20;     // host buffers for one Execute
constexpr size_t MAX_HOST_BUFFERS = 16;

// FUZZ_TRACE=1 names the steps each input reached (for replays by hand).
bool Trace()
{
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    return on;
}

// The services, picked once; `loaded` says whether every export filed one.
struct Services {
    tarvo_tools::PluginServices picked;
    bool loaded = false;
};

const Services& GetServices()
{
    static const Services services = [] {
        Services s;
        std::string error;
        s.loaded = tarvo_test::ServicesFromLinkedExports(s.picked, error) == tarvo_tools::ServicesResult::LOADED;
        return s;
    }();
    return services;
}

bool Restore(const std::vector<uint8_t>& bytes, std::shared_ptr<zu::CompiledTarget>& target)
{
    // An exact-size heap copy: a read past the end is a sanitizer report.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    if (!bytes.empty()) {
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    }
    const zu::BaseBuffer buffer(copy.get(), bytes.size());
    std::shared_ptr<zu::CompiledTarget> before = target;
    const uint32_t status = GetServices().picked.saver->RestoreFromBuffer(buffer, target);
    if (status != 0) {
        FUZZ_CHECK(target == before, "a failed restore replaced the caller's target");
        return false;
    }
    FUZZ_CHECK(target != nullptr && target != before, "restore succeeded without a new target");
    return true;
}

std::vector<uint8_t> Save(const std::shared_ptr<zu::CompiledTarget>& target)
{
    const uint64_t size = target->GetSize();
    FUZZ_CHECK(size >= HEADER_SIZE && size < (1U << 30), "GetSize %llu", static_cast<unsigned long long>(size));
    std::vector<uint8_t> saved(size);
    zu::BaseBuffer exact(saved.data(), saved.size());
    FUZZ_CHECK(GetServices().picked.saver->SaveToBuffer(target, exact) == 0, "a restored target does not save");
    if (size > 1) {
        std::vector<uint8_t> shorter(size - 1);
        zu::BaseBuffer small(shorter.data(), shorter.size());
        FUZZ_CHECK(GetServices().picked.saver->SaveToBuffer(target, small) != 0, "saved into a buffer one byte short");
    }
    return saved;
}

// Half-precision bytes of one tensor description, or 0 when it is not a
// small positive shape.
uint64_t TensorBytes(const zu::TensorDesc& desc)
{
    uint64_t bytes = 2;
    for (int64_t dim : desc.GetShape().GetDims()) {
        if (dim <= 0 || static_cast<uint64_t>(dim) > MAX_HOST_BYTES || bytes * static_cast<uint64_t>(dim) > MAX_HOST_BYTES) {
            return 0;
        }
        bytes *= static_cast<uint64_t>(dim);
    }
    return bytes;
}

uint64_t LargestDesc(const zu::OpDesc& op)
{
    uint64_t largest = 0;
    for (uint32_t i = 0; i < op.GetInputsSize(); ++i) {
        largest = std::max(largest, TensorBytes(op.GetInputDesc(i)));
    }
    for (uint32_t i = 0; i < op.GetOutputsSize(); ++i) {
        largest = std::max(largest, TensorBytes(op.GetOutputDesc(i)));
    }
    return largest;
}

// Host buffers as the engine would size them: one per index used by the
// graph's Data out-edges and NetOutput in-edges, each as large as the
// largest tensor at that index. Returns false when they would be too large.
bool HostBuffers(const std::vector<uint8_t>& bytes, std::vector<std::vector<uint8_t>>& in,
    std::vector<std::vector<uint8_t>>& out)
{
    auto graph = zu::ComputeGraph::Make("host view");
    if (graph == nullptr || !graph->ROLE(GraphSerializer).Load(bytes.data(), bytes.size())) {
        return false;
    }
    std::vector<uint64_t> inSizes;
    std::vector<uint64_t> outSizes;
    bool fits = true;
    auto need = [&fits](std::vector<uint64_t>& sizes, int32_t index, uint64_t size) {
        if (index < 0 || static_cast<size_t>(index) >= MAX_HOST_BUFFERS) {
            fits = false;
            return;
        }
        if (sizes.size() <= static_cast<size_t>(index)) {
            sizes.resize(static_cast<size_t>(index) + 1, 0);
        }
        sizes[static_cast<size_t>(index)] = std::max(sizes[static_cast<size_t>(index)], size);
    };
    for (const auto& node : graph->GetDirectNodes()) {
        const std::string& type = node->ROLE(NodeSpec).Type();
        if (type == "Data") {
            (void)node->ROLE(NodeWalker).ListOutDataEdges([&](zu::Edge& edge) -> zu::GraphStatus {
                auto op = edge.DstNode().GetOpDesc();
                need(inSizes, edge.SrcIdx(), op ? LargestDesc(*op) : 0);
                return 0;
            });
        } else if (type == "NetOutput" || type == "Const") {
            (void)node->ROLE(NodeWalker).ListInDataEdges([&](zu::Edge& edge) -> zu::GraphStatus {
                auto op = edge.SrcNode().GetOpDesc();
                need(outSizes, edge.DstIdx(), op ? LargestDesc(*op) : 0);
                return 0;
            });
        }
    }
    uint64_t total = 0;
    for (uint64_t s : inSizes) {
        total += s;
    }
    for (uint64_t s : outSizes) {
        total += s;
    }
    if (!fits || total > MAX_HOST_BYTES) {
        return false;
    }
    for (uint64_t s : inSizes) {
        in.emplace_back(s, 0x3c); // 0x3c3c: a plain half value
    }
    for (uint64_t s : outSizes) {
        out.emplace_back(s, 0);
    }
    return true;
}

std::vector<zu::BaseBuffer> Views(std::vector<std::vector<uint8_t>>& buffers)
{
    std::vector<zu::BaseBuffer> views;
    for (auto& b : buffers) {
        views.emplace_back(b.data(), b.size());
    }
    return views;
}

void CheckCompatibility(const std::shared_ptr<zu::CompiledTarget>& target)
{
    const zu::CompatibilityType untouched = static_cast<zu::CompatibilityType>(77);
    zu::CompatibilityType type = untouched;
    const uint32_t status = GetServices().picked.helper->CheckCompatibility(zu::CompatibilityOptions{}, target, type);
    if (Trace()) {
        std::fprintf(stderr, "  CheckCompatibility %u, verdict %u\n", status, static_cast<unsigned>(type));
    }
    if (status == 0) {
        FUZZ_CHECK(type == zu::COMPATIBLE, "success with verdict %u", static_cast<unsigned>(type));
    } else {
        FUZZ_CHECK(type == zu::INCOMPATIBLE || type == untouched, "failure with verdict %u",
            static_cast<unsigned>(type));
    }
}

void RunExecutor(const std::shared_ptr<zu::CompiledTarget>& target, const std::vector<uint8_t>& bytes)
{
    const unsigned kernels = FakeClLive("kernel");
    const unsigned mems = FakeClLive("mem");
    const unsigned events = FakeClLive("event");
    const unsigned badReleases = FakeClBadReleases();
    {
        std::shared_ptr<zu::GraphExecutor> executor = GetServices().picked.factory->CreateGraphExecutor();
        FUZZ_CHECK(executor != nullptr, "no graph executor");
        zu::ExecutionOptions options;
        options.extraOptions = {{"model_name", "fuzz"}, {"model_id", "7"}};
        const uint32_t init = executor->Init(options, target, nullptr);
        if (Trace()) {
            std::fprintf(stderr, "  Init %u\n", init);
        }
        if (init == 0) {
            std::vector<std::vector<uint8_t>> in;
            std::vector<std::vector<uint8_t>> out;
            if (HostBuffers(bytes, in, out)) {
                const std::vector<zu::BaseBuffer> inputs = Views(in);
                std::vector<zu::BaseBuffer> outputs = Views(out);
                const uint32_t run = executor->Execute(inputs, outputs);
                if (Trace()) {
                    std::fprintf(stderr, "  Execute %u with %zu inputs, %zu outputs\n", run, inputs.size(),
                        outputs.size());
                }
            }
        }
        FUZZ_CHECK(executor->Finalize() == 0, "Finalize failed");
    }
    FUZZ_CHECK(FakeClLive("kernel") == kernels && FakeClLive("mem") == mems && FakeClLive("event") == events,
        "live after the executor: kernels %u (was %u), mems %u (was %u), events %u (was %u)", FakeClLive("kernel"),
        kernels, FakeClLive("mem"), mems, FakeClLive("event"), events);
    FUZZ_CHECK(FakeClBadReleases() == badReleases, "%u releases of unknown or dead objects",
        FakeClBadReleases() - badReleases);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    setenv("HILOG_STDERR", "0", 1);
    setenv("TARVO_OPENCL_LIBRARY", FUZZ_FAKE_OPENCL, 1);
    unsetenv("TARVO_OPENCL_DEVICE_TYPE");
    FUZZ_CHECK(GetServices().loaded, "a service export filed nothing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    std::shared_ptr<zu::CompiledTarget> target;
    if (!Restore(bytes, target)) {
        // Mutations rarely keep the payload length and CRC right: try once
        // with them written again (version 1 has only the length).
        if (size < HEADER_SIZE_VERSION_1) {
            return 0;
        }
        if (!zu::GraphSerializer::Reseal(bytes.data(), bytes.size())) {
            const uint64_t length = size - HEADER_SIZE_VERSION_1;
            for (size_t i = 0; i < 8; ++i) {
                bytes[8 + i] = static_cast<uint8_t>(length >> (8 * i));
            }
        }
        if (!Restore(bytes, target)) {
            return 0;
        }
    }
    // Load took every byte, and the encoding has one size per content.
    const std::vector<uint8_t> saved = Save(target);
    // Saved again, a version-1 target gains the CRC field.
    const size_t savedSize = bytes.size() + (bytes[4] == 1 ? HEADER_SIZE - HEADER_SIZE_VERSION_1 : 0);
    FUZZ_CHECK(saved.size() == savedSize, "restored from %zu bytes, saves to %zu", bytes.size(), saved.size());
    std::shared_ptr<zu::CompiledTarget> again;
    FUZZ_CHECK(Restore(saved, again), "a saved target does not restore");
    FUZZ_CHECK(Save(again) == saved, "save, restore, save changed the bytes");

    CheckCompatibility(target);
    RunExecutor(target, bytes);
    return 0;
}
