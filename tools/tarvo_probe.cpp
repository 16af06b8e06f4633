// Loads libtarvo.so with dlopen, resolves every entry point by name as the
// host engine does, calls the service exports with empty maps and prints
// what each one filed. Exit status 0 when every expected export is present.
#include <dlfcn.h>
#include <libgen.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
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
    // The host keeps plug-ins loaded until it exits; so do we.
    if (missing != 0) {
        std::fprintf(stderr, "%d expected entry point(s) missing\n", missing);
        return 1;
    }
    return 0;
}
