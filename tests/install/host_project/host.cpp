// Loads the installed plug-in the way a host engine does, optimises, compiles
// and runs one plain bilinear resize, and compares the result with the
// resize's definition in double precision. Built with the package's own
// description of itself (CMake or pkg-config), which passes in
// TARVO_PLUGIN_PATH and TARVO_PACKAGE_VERSION.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarvo_version.h"
#include "zu/graph.h"
#include "zu/plugin_interface.h"

namespace {

// 1x3x5x7 -> 1x3x9x12: neither extent a multiple of the other.
struct Extent {
    int64_t h, w;
};
constexpr int64_t C = 3;
constexpr Extent IN{5, 7};
constexpr Extent OUT{9, 12};

// k / 1024 as a half, exactly (k below 1024).
uint16_t ExactHalf(uint32_t k)
{
    // Zero has no leading one bit: e would stay 0 and k - 1 would wrap around.
    if (k == 0) {
        return 0;
    }
    // Find the highest set bit, so that 2^e <= k < 2^(e+1). It becomes the implicit leading one of
    // the half.
    int e = 0;
    while ((k >> (e + 1)) != 0) {
        ++e;
    }
    // The value is k * 2^-10, so the biased exponent is e - 10 + 15. With k below 1024, e is at
    // most 9 and the left shift loses no bits. For k = 768, e is 9, the exponent field 14 and the
    // mantissa 256 << 1 = 512, which is 1.5 * 2^-1 = 0.75.
    return static_cast<uint16_t>(((e + 5) << 10) | ((k - (1u << e)) << (10 - e)));
}

double HalfToDouble(uint16_t bits)
{
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    // Exponent 0 means a subnormal, without the implicit 1024. Otherwise the bias 15 and the ten
    // mantissa bits make up the 25: 0x3a00 has exponent 14 and mantissa 512, giving 1536 * 2^-11 =
    // 0.75.
    double value = exponent == 0 ? std::ldexp(mantissa, -24)
        : exponent == 31         ? (mantissa != 0 ? NAN : INFINITY)
                                 : std::ldexp(mantissa + 1024, exponent - 25);
    return (bits & 0x8000) != 0 ? -value : value;
}

// Half-pixel source coordinate, clamped at 0 (align_corners off).
double Source(int64_t o, int64_t in, int64_t out)
{
    // For 5 -> 9, output 0 maps to -0.222 and is clamped to 0, while output 8 maps to 4.222. The
    // upper end is not clamped here, so the caller must limit the second neighbour.
    return std::max(0.0, (static_cast<double>(o) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5);
}

// Builds input -> resize -> output with half-precision NCHW tensors; the descriptions on both ends
// of an edge agree. Returns nullptr when a node or an edge cannot be added.
std::shared_ptr<zu::ComputeGraph> ResizeGraph()
{
    const zu::TensorDesc in(zu::Shape({1, C, IN.h, IN.w}), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    const zu::TensorDesc out(zu::Shape({1, C, OUT.h, OUT.w}), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    auto data = std::make_shared<zu::OpDesc>("input", "Data");
    data->AddOutputDesc(in);
    auto resize = std::make_shared<zu::OpDesc>("resize", "ResizeBilinear");
    resize->AddInputDesc(in);
    resize->AddOutputDesc(out);
    auto output = std::make_shared<zu::OpDesc>("output", "NetOutput");
    output->AddInputDesc(out);
    output->AddOutputDesc(out);
    auto graph = zu::ComputeGraph::Make("host_project");
    auto& modifier = graph->ROLE(GraphModifier);
    zu::Node* a = modifier.AddNode(data);
    zu::Node* b = modifier.AddNode(resize);
    zu::Node* c = modifier.AddNode(output);
    // The null tests come first because AddEdge takes the nodes by reference.
    if (a == nullptr || b == nullptr || c == nullptr || modifier.AddEdge(*a, 0, *b, 0) != 0 ||
        modifier.AddEdge(*b, 0, *c, 0) != 0) {
        return nullptr;
    }
    return graph;
}

int Fail(const std::string& what)
{
    std::fprintf(stderr, "host: %s\n", what.c_str());
    return 1;
}

// Gives nullptr for a symbol that is absent, so the caller must test the result before calling it.
template <typename Fn>
Fn Resolve(void* library, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(library, name));
}

} // namespace

// Returns 0 only when every stage succeeds and every output element is within tolerance; the first
// failure is printed to stderr and ends the run with 1.
int main()
{
    if (std::strcmp(TARVO_VERSION, TARVO_PACKAGE_VERSION) != 0) {
        return Fail(std::string("tarvo_version.h says ") + TARVO_VERSION + ", the package " + TARVO_PACKAGE_VERSION);
    }
    // RTLD_NOW makes an unresolved function fail here, where dlerror can name it, and not at a
    // later call. RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so they are
    // looked up through this handle.
    void* library = dlopen(TARVO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return Fail(std::string("cannot open the plug-in: ") + dlerror());
    }
    auto getOptimizers = Resolve<zu::GetGraphOptimizerObjsFunc>(library, "GetGraphOptimizerObjs");
    auto getCompilers = Resolve<zu::GetGraphCompilerObjsFunc>(library, "GetGraphCompilerObjs");
    auto getFactories = Resolve<zu::GetGraphExecutorFactoryObjsFunc>(library, "GetGraphExecutorFactoryObjs");
    if (getOptimizers == nullptr || getCompilers == nullptr || getFactories == nullptr) {
        return Fail("the plug-in lacks a service export");
    }
    zu::GraphOptimizerMap optimizers;
    zu::GraphCompilerMap compilers;
    zu::GraphExecutorFactoryMap factories;
    getOptimizers(optimizers);
    getCompilers(compilers);
    getFactories(factories);
    const std::string engine(zu::TAR_VO);
    // The list is tested for being empty before its first element is read; only that first
    // optimizer is used below.
    if (optimizers[engine].empty() || !optimizers[engine][0] || !compilers[engine] || !factories[engine]) {
        return Fail("a service object is missing");
    }

    auto graph = ResizeGraph();
    if (graph == nullptr) {
        return Fail("cannot build the graph");
    }
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    // Optimize works on the graph that Compile then takes, so the order matters. A zero status
    // alone is not enough: the target must also have been filled in.
    if (optimizers[engine][0]->Optimize(zu::GraphOptimizerOptions{}, graph) != 0 ||
        compilers[engine]->Compile(zu::CompileOptions{}, graph, target, bin) != 0 || target == nullptr) {
        return Fail("the compile road failed");
    }
    std::shared_ptr<zu::GraphExecutor> executor = factories[engine]->CreateGraphExecutor();
    if (executor == nullptr || executor->Init(zu::ExecutionOptions{}, target, nullptr) != 0) {
        return Fail("Init failed (is there an OpenCL device of TARVO_OPENCL_DEVICE_TYPE?)");
    }

    // The fixed seed and the standard's exact definition of mt19937 give the same input on every
    // run, all of it in [0, 1).
    std::mt19937 gen(16);
    std::vector<uint16_t> input(static_cast<size_t>(C * IN.h * IN.w));
    for (auto& v : input) {
        v = ExactHalf(static_cast<uint32_t>(gen() % 1024));
    }
    std::vector<uint16_t> output(static_cast<size_t>(C * OUT.h * OUT.w), 0x7e00); // NaN until written
    // Buffer sizes are in bytes, two per half: 210 for the input and 648 for the output. They
    // point into the vectors, which must not be resized while in use.
    std::vector<zu::BaseBuffer> in{zu::BaseBuffer(reinterpret_cast<uint8_t*>(input.data()), input.size() * 2)};
    std::vector<zu::BaseBuffer> out{zu::BaseBuffer(reinterpret_cast<uint8_t*>(output.data()), output.size() * 2)};
    if (executor->Execute(in, out) != 0 || executor->Finalize() != 0) {
        return Fail("the execution road failed");
    }

    // Float arithmetic rounded once to half: within one unit in the last
    // place of values below 1.
    const double tolerance = std::ldexp(1.0, -11);
    double worst = 0.0;
    for (int64_t ch = 0; ch < C; ++ch) {
        for (int64_t oh = 0; oh < OUT.h; ++oh) {
            for (int64_t ow = 0; ow < OUT.w; ++ow) {
                const double sh = Source(oh, IN.h, OUT.h);
                const double sw = Source(ow, IN.w, OUT.w);
                // Truncation equals floor here because Source never returns a negative number. At
                // the far edge, oh = 8 gives h0 = 4 and h1 = min(5, 4) = 4, so both rows are the
                // last one and the weights cannot reach outside the input.
                const int64_t h0 = static_cast<int64_t>(sh);
                const int64_t w0 = static_cast<int64_t>(sw);
                const int64_t h1 = std::min(h0 + 1, IN.h - 1);
                const int64_t w1 = std::min(w0 + 1, IN.w - 1);
                auto at = [&](int64_t h, int64_t w) {
                    return HalfToDouble(input[static_cast<size_t>((ch * IN.h + h) * IN.w + w)]);
                };
                const double lh = sh - static_cast<double>(h0);
                const double lw = sw - static_cast<double>(w0);
                const double want = (1 - lh) * ((1 - lw) * at(h0, w0) + lw * at(h0, w1)) +
                    lh * ((1 - lw) * at(h1, w0) + lw * at(h1, w1));
                const double got = HalfToDouble(output[static_cast<size_t>((ch * OUT.h + oh) * OUT.w + ow)]);
                const double error = std::fabs(got - want);
                // Written as a negation so that NaN fails too: an element the plug-in never wrote
                // still holds NaN, and error > tolerance would be false for it.
                if (!(error <= tolerance)) {
                    std::fprintf(stderr, "host: first mismatch at (0, %lld, %lld, %lld): got %.6f, want %.6f\n",
                        static_cast<long long>(ch), static_cast<long long>(oh), static_cast<long long>(ow), got, want);
                    return 1;
                }
                worst = std::max(worst, error);
            }
        }
    }
    std::printf("host: tarvo %s, %s: 1x%lldx%lldx%lld -> 1x%lldx%lldx%lld, largest error %.3g (tolerance %.3g)\n",
        TARVO_VERSION, TARVO_PLUGIN_PATH, static_cast<long long>(C), static_cast<long long>(IN.h),
        static_cast<long long>(IN.w), static_cast<long long>(C), static_cast<long long>(OUT.h),
        static_cast<long long>(OUT.w), worst, tolerance);
    // A host keeps its plug-ins loaded until it exits.
    return 0;
}
