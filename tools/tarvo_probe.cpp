// Loads libtarvo.so with dlopen, resolves every entry point by name as the
// host engine does, calls the service exports with empty maps and prints
// what each one filed, then walks a small graph along the compile road.
// Exit status 0 when every expected export is present and the road passes.
#include <dlfcn.h>
#include <libgen.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zu/plugin_interface.h"

namespace {

std::string DefaultLibraryPath()
{
    char self[PATH_MAX] = {0};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return TARVO_LIBRARY_NAME;
    }
    self[length] = '\0';
    // Built tree: bin/tarvo-probe beside lib/libtarvo.so.
    return std::string(dirname(self)) + "/../lib/" + TARVO_LIBRARY_NAME;
}

template <typename Map>
void PrintSingle(const char* name, const Map& filled)
{
    for (const auto& entry : filled) {
        std::printf("  %-28s filed \"%s\" -> %s\n", name, entry.first.c_str(),
            entry.second ? "one service object" : "an empty handle");
    }
    if (filled.empty()) {
        std::printf("  %-28s filed nothing\n", name);
    }
}

template <typename Map>
void PrintList(const char* name, const Map& filled)
{
    for (const auto& entry : filled) {
        std::printf("  %-28s filed \"%s\" -> a list of %zu service object(s)\n", name, entry.first.c_str(),
            entry.second.size());
    }
    if (filled.empty()) {
        std::printf("  %-28s filed nothing\n", name);
    }
}

struct Export {
    const char* name;
    bool expected; // entry points this build of the plug-in must offer
};

// Every name the host looks up. The executor factory arrives with the
// execution road.
const Export EXPORTS[] = {
    {"GetOpsKernelInfoStores", true},
    {"GetGraphOptimizerObjs", true},
    {"GetGraphCompilerObjs", true},
    {"GetGraphExecutorFactoryObjs", false},
    {"GetCompatibleHelperObjs", true},
    {"GetDeviceEventHandlerObjs", true},
    {"GetCompiledTargetSaverObjs", true},
    {"GetTunedTargetCompilerObjs", true},
    {"SetOnServiceDiedCallback", true},
    {"Initialize", true},
    {"Finalize", true},
    {"GetProperty", true},
    {"AI_Log_Print", true},
    {"AI_Log_SetLevel", true},
    {"AI_Log_GetLevel", true},
};

// "Data" (1x3x8x8, half) -> "ResizeBilinear" -> "NetOutput" (1x3x16x16).
std::shared_ptr<zu::ComputeGraph> ResizeGraph()
{
    const zu::TensorDesc in(zu::Shape({1, 3, 8, 8}), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    const zu::TensorDesc out(zu::Shape({1, 3, 16, 16}), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    auto graph = zu::ComputeGraph::Make("probe");
    auto data = std::make_shared<zu::OpDesc>("input", "Data");
    data->AddOutputDesc(in);
    auto resize = std::make_shared<zu::OpDesc>("resize", "ResizeBilinear");
    resize->AddInputDesc(in);
    resize->AddOutputDesc(out);
    auto output = std::make_shared<zu::OpDesc>("output", "NetOutput");
    output->AddInputDesc(out);
    output->AddOutputDesc(out);
    auto& modifier = graph->ROLE(GraphModifier);
    zu::Node* dataNode = modifier.AddNode(data);
    zu::Node* resizeNode = modifier.AddNode(resize);
    zu::Node* outputNode = modifier.AddNode(output);
    if (dataNode == nullptr || resizeNode == nullptr || outputNode == nullptr ||
        modifier.AddEdge(*dataNode, 0, *resizeNode, 0) != 0 || modifier.AddEdge(*resizeNode, 0, *outputNode, 0) != 0) {
        return nullptr;
    }
    return graph;
}

std::string NodeList(const zu::ComputeGraph& graph)
{
    std::string list;
    for (const auto& node : graph.GetDirectNodes()) {
        list += (list.empty() ? "" : " -> ") + node->ROLE(NodeSpec).Name() + " (" + node->ROLE(NodeSpec).Type() + ")";
    }
    return list;
}

// The host's compile road through the service objects: one line per step.
// Returns the number of steps that failed.
int WalkCompileRoad(void* library)
{
    auto getStores = reinterpret_cast<zu::GetOpsKernelInfoStoresFunc>(dlsym(library, "GetOpsKernelInfoStores"));
    auto getOptimizers = reinterpret_cast<zu::GetGraphOptimizerObjsFunc>(dlsym(library, "GetGraphOptimizerObjs"));
    auto getCompilers = reinterpret_cast<zu::GetGraphCompilerObjsFunc>(dlsym(library, "GetGraphCompilerObjs"));
    auto getSavers = reinterpret_cast<zu::GetCompiledTargetSaverObjsFunc>(dlsym(library, "GetCompiledTargetSaverObjs"));
    auto getHelpers = reinterpret_cast<zu::GetCompatibleHelperObjsFunc>(dlsym(library, "GetCompatibleHelperObjs"));
    std::printf("compile road:\n");
    if (getStores == nullptr || getOptimizers == nullptr || getCompilers == nullptr || getSavers == nullptr ||
        getHelpers == nullptr) {
        std::printf("  not offered by this build\n");
        return 1;
    }
    zu::OpsKernelInfoStoreMap stores;
    zu::GraphOptimizerMap optimizers;
    zu::GraphCompilerMap compilers;
    zu::CompiledTargetSaverMap savers;
    zu::CompatibleHelperMap helpers;
    getStores(stores);
    getOptimizers(optimizers);
    getCompilers(compilers);
    getSavers(savers);
    getHelpers(helpers);
    const std::string engine(zu::TAR_VO);
    if (!stores[engine] || optimizers[engine].empty() || !optimizers[engine][0] || !compilers[engine] ||
        !savers[engine] || !helpers[engine]) {
        std::printf("  a service object is missing\n");
        return 1;
    }
    auto graph = ResizeGraph();
    if (graph == nullptr) {
        std::printf("  cannot build the graph\n");
        return 1;
    }
    std::printf("  graph              %s\n", NodeList(*graph).c_str());
    std::string supported;
    for (const auto& name : stores[engine]->CheckSupported(graph)) {
        supported += (supported.empty() ? "" : ", ") + name;
    }
    std::printf("  CheckSupported     %s\n", supported.empty() ? "(none)" : supported.c_str());
    int failed = 0;
    auto step = [&failed](const char* name, uint32_t status) {
        std::printf("  %-18s returned %u\n", name, status);
        failed += status != 0 ? 1 : 0;
        return status == 0;
    };
    if (!step("Optimize", optimizers[engine][0]->Optimize(zu::GraphOptimizerOptions{}, graph))) {
        return failed;
    }
    std::printf("  optimised          %s\n", NodeList(*graph).c_str());
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    if (!step("Compile", compilers[engine]->Compile(zu::CompileOptions{}, graph, target, bin)) || !target) {
        return failed + (target ? 0 : 1);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(target->GetSize()));
    std::printf("  GetSize            %zu bytes\n", bytes.size());
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    if (!step("SaveToBuffer", savers[engine]->SaveToBuffer(target, buffer))) {
        return failed;
    }
    std::shared_ptr<zu::CompiledTarget> restored;
    if (!step("RestoreFromBuffer", savers[engine]->RestoreFromBuffer(buffer, restored)) || !restored) {
        return failed + (restored ? 0 : 1);
    }
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    step("CheckCompatibility", helpers[engine]->CheckCompatibility(zu::CompatibilityOptions{}, restored, type));
    std::printf("  verdict            %d (%s)\n", static_cast<int>(type), type == zu::COMPATIBLE ? "compatible" : "not compatible");
    return failed + (type == zu::COMPATIBLE ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: %s [PATH_TO_LIBTARVO]\n", argv[0]);
        return 0;
    }
    const std::string path = argc > 1 ? argv[1] : DefaultLibraryPath();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    std::printf("loaded %s\n", path.c_str());

    int missing = 0;
    std::printf("entry points:\n");
    for (const Export& entry : EXPORTS) {
        void* address = dlsym(library, entry.name);
        std::printf("  %-28s %s\n", entry.name, address != nullptr ? "found" : (entry.expected ? "MISSING" : "absent"));
        if (address == nullptr && entry.expected) {
            ++missing;
        }
    }

    std::printf("service exports:\n");
    auto find = [library](const char* name) { return dlsym(library, name); };
    if (void* fn = find("GetOpsKernelInfoStores")) {
        zu::OpsKernelInfoStoreMap filled;
        reinterpret_cast<zu::GetOpsKernelInfoStoresFunc>(fn)(filled);
        PrintSingle("GetOpsKernelInfoStores", filled);
    }
    if (void* fn = find("GetGraphOptimizerObjs")) {
        zu::GraphOptimizerMap filled;
        reinterpret_cast<zu::GetGraphOptimizerObjsFunc>(fn)(filled);
        PrintList("GetGraphOptimizerObjs", filled);
    }
    if (void* fn = find("GetGraphCompilerObjs")) {
        zu::GraphCompilerMap filled;
        reinterpret_cast<zu::GetGraphCompilerObjsFunc>(fn)(filled);
        PrintSingle("GetGraphCompilerObjs", filled);
    }
    if (void* fn = find("GetGraphExecutorFactoryObjs")) {
        zu::GraphExecutorFactoryMap filled;
        reinterpret_cast<zu::GetGraphExecutorFactoryObjsFunc>(fn)(filled);
        PrintSingle("GetGraphExecutorFactoryObjs", filled);
    }
    if (void* fn = find("GetCompatibleHelperObjs")) {
        zu::CompatibleHelperMap filled;
        reinterpret_cast<zu::GetCompatibleHelperObjsFunc>(fn)(filled);
        PrintSingle("GetCompatibleHelperObjs", filled);
    }
    if (void* fn = find("GetDeviceEventHandlerObjs")) {
        zu::DeviceEventHandlerMap filled;
        reinterpret_cast<zu::GetDeviceEventHandlerObjsFunc>(fn)(filled);
        PrintList("GetDeviceEventHandlerObjs", filled);
        for (const auto& entry : filled) {
            for (const auto& handler : entry.second) {
                std::printf("    handler event type %d\n", handler ? handler->GetEventType() : -1);
            }
        }
    }
    if (void* fn = find("GetCompiledTargetSaverObjs")) {
        zu::CompiledTargetSaverMap filled;
        reinterpret_cast<zu::GetCompiledTargetSaverObjsFunc>(fn)(filled);
        PrintSingle("GetCompiledTargetSaverObjs", filled);
    }
    std::printf("other entry points:\n");
    if (void* fn = find("Initialize")) {
        std::printf("  Initialize returned %u\n", reinterpret_cast<zu::InitializeFunc>(fn)({}));
    }
    if (void* fn = find("GetProperty")) {
        char value[zu::PROPERTY_VALUE_MAX] = {0};
        const char* key = "const.product.model";
        const int32_t result = reinterpret_cast<zu::GetPropertyFunc>(fn)(key, value);
        std::printf("  GetProperty(\"%s\") returned %d, value \"%s\"\n", key, result, result >= 0 ? value : "");
    }
    if (void* fn = find("Finalize")) {
        std::printf("  Finalize returned %u\n", reinterpret_cast<zu::FinalizeFunc>(fn)());
    }
    const int roadFailures = WalkCompileRoad(library);
    // The host keeps plug-ins loaded until it exits; so do we.
    if (missing != 0) {
        std::fprintf(stderr, "%d expected entry point(s) missing\n", missing);
        return 1;
    }
    if (roadFailures != 0) {
        std::fprintf(stderr, "the compile road failed at %d step(s)\n", roadFailures);
        return 1;
    }
    return 0;
}
