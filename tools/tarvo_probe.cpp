// tarvo-probe: loads libtarvo.so as the host engine does, resolves every
// entry point by name, calls the service exports with empty maps and prints
// what each one filed, then walks a small graph along the compile road and
// runs it once on the first OpenCL device, checking the result against a
// double-precision resize of the same half inputs.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"
#include "tarvo_version.h"
#include "tools/common/cli.h"
#include "tools/common/half.h"
#ifdef TARVO_LISTING_JSON
#include "tools/common/json_text.h"
#endif
#include "tools/common/opencl_devices.h"
#include "tools/common/opencl_listing.h"
#include "tools/common/plugin_loader.h"
#include "tools/common/plugin_location.h"
#include "tools/common/resize_cpu.h"
#include "tools/common/resize_graph.h"
#include "zu/plugin_interface.h"

namespace {

// GCC before 13 has no _Float16 in C++ on AArch64, the device's own target;
// __fp16 is the same IEEE half there.
#if defined(__aarch64__) && !defined(__clang__) && defined(__GNUC__) && __GNUC__ < 13
using Half = __fp16;
#else
using Half = _Float16;
#endif
// WalkExecutionRoad copies these values bit for bit into uint16_t vectors and counts two bytes per
// element when it builds its buffers, so both depend on this size.
static_assert(sizeof(Half) == sizeof(uint16_t), "a half is 16 bits");

// For maps that hold one handle per key. The handle is tested as a boolean, so a key filed with an
// empty handle is reported differently from a map left with no keys at all.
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

// For maps that hold a container per key. Just its size is printed, so an empty handle inside the
// list still counts as one object, and a key filed with an empty list shows 0.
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

// One row of the lookup table. Where `expected` is false, a name that does not resolve is printed
// as "absent" and leaves the exit status alone; where it is true, it is printed as "MISSING" and
// makes Probe return 1.
struct Export {
    const char* name;
    bool expected; // entry points this build of the plug-in must offer
};

// Every name the host looks up.
const Export EXPORTS[] = {
    {"GetOpsKernelInfoStores", true},
    {"GetGraphOptimizerObjs", true},
    {"GetGraphCompilerObjs", true},
    {"GetGraphExecutorFactoryObjs", true},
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

// Both roads share these sizes: the compile road shapes its graph with them and the execution road
// sizes its buffers, 3*8*8 = 192 halves in and 3*16*16 = 768 out. The help text spells the same
// shapes out by hand, so a change here has to be repeated there.
constexpr int PROBE_C = 3;
constexpr int PROBE_IN = 8;
constexpr int PROBE_OUT = 16;

// Joins the nodes as "name (type)" in the order GetDirectNodes returns them; a graph without nodes
// gives an empty string. The compile road prints this before and after Optimize, so the two lines
// can be compared to see what the optimizer changed.
std::string NodeList(const zu::ComputeGraph& graph)
{
    std::string list;
    for (const auto& node : graph.GetDirectNodes()) {
        list += (list.empty() ? "" : " -> ") + node->ROLE(NodeSpec).Name() + " (" + node->ROLE(NodeSpec).Type() + ")";
    }
    return list;
}

// The host's compile road through the service objects: one line per step.
// Returns the number of steps that failed; `restored` receives the target.
int WalkCompileRoad(const tarvo_tools::PluginServices& services, std::shared_ptr<zu::CompiledTarget>& restoredTarget)
{
    std::printf("compile road:\n");
    // 1x3x8x8 -> 1x3x16x16, plain mode.
    auto graph = tarvo_tools::ResizeGraph("probe", {1, PROBE_C, PROBE_IN, PROBE_IN}, {1, PROBE_C, PROBE_OUT, PROBE_OUT});
    // The output parameter stays untouched on this and the other early returns, so the caller's
    // empty target reaches WalkExecutionRoad, which stops on it.
    if (graph == nullptr) {
        std::printf("  cannot build the graph\n");
        return 1;
    }
    std::printf("  graph              %s\n", NodeList(*graph).c_str());
    std::string supported;
    // The answer is printed for reading and does not count as a step: an empty result shows
    // "(none)" and the walk goes on to Optimize.
    for (const auto& name : services.store->CheckSupported(graph)) {
        supported += (supported.empty() ? "" : ", ") + name;
    }
    std::printf("  CheckSupported     %s\n", supported.empty() ? "(none)" : supported.c_str());
    int failed = 0;
    // Counts a non-zero status as one failure and returns true on zero, so a caller can leave the
    // road as soon as a later step would have nothing to work on.
    auto step = [&failed](const char* name, uint32_t status) {
        std::printf("  %-18s returned %u\n", name, status);
        failed += status != 0 ? 1 : 0;
        return status == 0;
    };
    if (!step("Optimize", services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph))) {
        return failed;
    }
    std::printf("  optimised          %s\n", NodeList(*graph).c_str());
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    // The status alone is not enough, since everything below dereferences the target. If Compile
    // returns 0 but leaves the target empty, `step` adds nothing and the return adds 1, so the
    // road still counts as failed. `bin` is there because Compile takes it; nothing here reads it.
    if (!step("Compile", services.compiler->Compile(zu::CompileOptions{}, graph, target, bin)) || !target) {
        return failed + (target ? 0 : 1);
    }
    // The target itself says how much room it needs. The same buffer serves SaveToBuffer and then
    // RestoreFromBuffer, so `bytes` has to stay in scope and keep its size across both calls.
    std::vector<uint8_t> bytes(static_cast<size_t>(target->GetSize()));
    std::printf("  GetSize            %zu bytes\n", bytes.size());
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    if (!step("SaveToBuffer", services.saver->SaveToBuffer(target, buffer))) {
        return failed;
    }
    // A second handle, apart from the compiled target. The compatibility check and the execution
    // road use this one, so anything lost between saving and restoring has a chance to show up
    // there.
    std::shared_ptr<zu::CompiledTarget> restored;
    if (!step("RestoreFromBuffer", services.saver->RestoreFromBuffer(buffer, restored)) || !restored) {
        return failed + (restored ? 0 : 1);
    }
    // Starts as unknown so that a helper that returns without writing a verdict is not taken for a
    // compatible one. The result of `step` is ignored because the verdict is printed either way.
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    step("CheckCompatibility", services.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type));
    std::printf("  verdict            %d (%s)\n", static_cast<int>(type), type == zu::COMPATIBLE ? "compatible" : "not compatible");
    // Handed over even when the verdict is not compatible, so the execution road still gets its
    // try. The failure is kept in the return value, which adds one for any verdict other than
    // COMPATIBLE, even if the call itself returned 0.
    restoredTarget = restored;
    return failed + (type == zu::COMPATIBLE ? 0 : 1);
}

// The execution road on the restored target. Returns the number of failed steps.
int WalkExecutionRoad(const tarvo_tools::PluginServices& services, const std::shared_ptr<zu::CompiledTarget>& target)
{
    std::printf("execution road:\n");
    // Reached when the compile road stopped before handing over a target. It counts as a failed
    // run, though Probe reports the compile road's failure first.
    if (target == nullptr) {
        std::printf("  no target\n");
        return 1;
    }
    std::shared_ptr<zu::GraphExecutor> executor = services.factory->CreateGraphExecutor();
    if (executor == nullptr) {
        std::printf("  no graph executor\n");
        return 1;
    }
    const uint32_t init = executor->Init(zu::ExecutionOptions{}, target, nullptr);
    std::printf("  %-18s returned %u\n", "Init", init);
    // Without an initialised executor there is nothing to run or compare, so the road ends here
    // with one failure and a hint at the variables that choose the driver and the device type.
    if (init != 0) {
        std::printf("  (no usable OpenCL device? see TARVO_OPENCL_LIBRARY and TARVO_OPENCL_DEVICE_TYPE)\n");
        return 1;
    }
    std::vector<Half> input(PROBE_C * PROBE_IN * PROBE_IN);
    // A repeatable pattern in [-0.5, 0.5] in steps of 0.01: i = 0 gives -0.5, i = 1 gives 0.37 -
    // 0.5 = -0.13, i = 2 gives 0.24, and i = 3 wraps (111 % 101 = 10) to -0.4. Neighbours differ
    // widely, so a sample taken from the wrong place stands out against the tolerance.
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<Half>(static_cast<double>((i * 37) % 101) / 100.0 - 0.5);
    }
    // The fill lies far outside the expected range. An element the run never writes stays at -100,
    // at least 99.5 away from a reference value in [-0.5, 0.5], and so fails the comparison below.
    std::vector<Half> output(PROBE_C * PROBE_OUT * PROBE_OUT, static_cast<Half>(-100.0));
    // The buffers are built from the vectors' own storage and take their length in bytes, 192 * 2
    // = 384 here and 768 * 2 = 1536 for the output. Neither vector may be resized before Execute
    // has returned.
    std::vector<zu::BaseBuffer> in{zu::BaseBuffer(reinterpret_cast<uint8_t*>(input.data()), input.size() * 2)};
    std::vector<zu::BaseBuffer> out{zu::BaseBuffer(reinterpret_cast<uint8_t*>(output.data()), output.size() * 2)};
    // A non-zero status does not end the road. The comparison still runs, and Finalize is still
    // reached after an Init that succeeded.
    const uint32_t run = executor->Execute(in, out);
    std::printf("  %-18s returned %u\n", "Execute", run);
    // The reference resize and HalfToFloat work on raw 16-bit patterns. Copying with memcpy keeps
    // the bits as they are, where reading a Half through a uint16_t pointer would break the
    // aliasing rules.
    std::vector<uint16_t> inputBits(input.size());
    std::memcpy(inputBits.data(), input.data(), input.size() * sizeof(Half));
    // The final `false` turns aligned corners off, to match the plain mode of the graph built on
    // the compile road. If that graph changes mode, this argument has to change with it.
    const std::vector<double> reference =
        tarvo_tools::ResizeReference({1, PROBE_C, PROBE_IN, PROBE_IN}, inputBits, PROBE_OUT, PROBE_OUT, false);
    std::vector<uint16_t> outputBits(output.size());
    std::memcpy(outputBits.data(), output.data(), output.size() * sizeof(Half));
    double worst = 0.0;
    for (size_t i = 0; i < outputBits.size(); ++i) {
        const double got = static_cast<double>(tarvo_tools::HalfToFloat(outputBits[i]));
        worst = std::fmax(worst, std::fabs(got - reference[i]));
    }
    // Half results of values in [-0.5, 0.5]: a few units in the last place.
    const bool close = worst <= 2e-3;
    std::printf("  largest error      %.6f against the double-precision resize (%s)\n", worst, close ? "ok" : "TOO LARGE");
    const uint32_t fin = executor->Finalize();
    std::printf("  %-18s returned %u\n", "Finalize", fin);
    // Three independent checks, so the count runs from 0 to 3: the run's status, the accuracy and
    // the status of Finalize.
    return (run != 0 ? 1 : 0) + (close ? 0 : 1) + (fin != 0 ? 1 : 0);
}

// The device the plug-in will take, found by its own rule.
void PrintDevice(const std::string& typeName, const tarvo_tools::GivenOptions& given)
{
    const tarvo_tools::DeviceInfo device = tarvo_tools::QueryDevice(typeName, given);
    // Warnings are printed before `found` is tested, so they also appear when no device matches.
    // Finding none changes no exit status here; that is left to the execution road.
    for (const std::string& warning : device.warnings) {
        std::printf("  note: %s\n", warning.c_str());
    }
    if (!device.found) {
        std::printf("  %-28s none of type %s: %s\n", "OpenCL device", typeName.c_str(), device.problem.c_str());
        return;
    }
    std::printf("  %-28s %s \"%s\", device %zu of type %s on platform %zu \"%s\" (from %s), %s path\n",
        "OpenCL device", device.kind.c_str(), device.name.c_str(), device.deviceIndex, device.typeName.c_str(),
        device.platformIndex, device.platformName.c_str(), device.library.c_str(), tarvo_tools::HalfPath(device.fp16));
}

// The integrator's settings the plug-in reads on this build, as it reads them.
void PrintSettings(const std::string& typeName, const tarvo_tools::GivenOptions& given)
{
    std::printf("settings:\n");
    PrintDevice(typeName, given);
    const char* value = std::getenv(tarvo::ALIGNED_COORDINATES_ENV);
    tarvo::AlignedCoordinates mode = tarvo::AlignedCoordinates::HALF;
    const bool known = tarvo::ParseAlignedCoordinates(value, mode);
    // The null test has to come first, because appending a null pointer to a std::string is
    // undefined. The text tells a setting that came from the environment from one that was never
    // made.
    std::string origin = value == nullptr ? std::string(tarvo::ALIGNED_COORDINATES_ENV) + " unset, the default"
                                          : std::string(tarvo::ALIGNED_COORDINATES_ENV) + "=" + value;
    if (!known) {
        origin += ", neither half nor float: the plug-in warns and uses half";
    }
    std::printf("  %-28s %s (%s): aligned corners run %s\n", "aligned coordinates", tarvo::AlignedCoordinatesName(mode),
        origin.c_str(), tarvo::AlignedCornersKernel(mode));
}

// Built on the first call and kept for the life of the program, so the reference stays valid for
// the parser that uses it. The exit codes listed here describe the values Probe returns and have
// to be kept in step with them, as do the shapes named in the text.
const tarvo_tools::ToolHelp& Help()
{
    static const tarvo_tools::ToolHelp help = tarvo_tools::WithDeviceSelection({
        "tarvo-probe",
        TARVO_VERSION,
        "tarvo-probe [OPTIONS]",
        "Loads libtarvo.so as the host engine does and lists every entry point the host looks up, what each "
        "service export files under \"TARVO\", and the other entry points' results; then compiles a 1x3x8x8 -> "
        "1x3x16x16 resize along the compile road and runs it once on the OpenCL device the plug-in takes, against "
        "a double-precision resize. With --list it lists every OpenCL platform and device instead, as clinfo -l "
        "does, with what the plug-in needs of each and the one it would take.",
        {
            {"tarvo-probe", "the plug-in beside this program, on a device of any type"},
            {"tarvo-probe --list", "every platform and device, and the one the plug-in would take"},
            {"tarvo-probe --platform oclgrind --device-index 0", "both roads on Oclgrind's first device"},
            {"tarvo-probe --library /opt/tarvo/lib/libtarvo.so --device gpu", "an installed plug-in, on a GPU"},
        },
        {
            {"TARVO_OPENCL_LIBRARY", "the OpenCL driver library the plug-in opens (default: the vendor paths, then "
                                     "the ICD loader)"},
            {"TARVO_OPENCL_DEVICE_TYPE", "gpu, cpu, accelerator or all, when --device is not given"},
            {"TARVO_ALIGNED_COORDINATES", "half or float: how aligned corners compute their coordinates (shown; "
                                          "on a device the system parameter persist.tarvo.aligned_coordinates)"},
        },
        {
            {0, "every expected entry point is there and both roads pass"},
            {1, "an entry point is missing or a road failed; with --list, no driver or no platform"},
            {2, "bad usage, or the library cannot be loaded"},
        },
    });
    return help;
}

// Returns the exit status. The order matters: the command line settles the environment, and the
// plug-in is loaded and called after that. Failures of entry points and roads are collected and
// judged at the end, so one of them does not hide the output of the rest; a plug-in that cannot be
// opened ends the run at once with 2.
int Probe(int argc, char** argv)
{
    const tarvo_tools::ToolHelp& help = Help();
    std::unique_ptr<CLI::App> app = tarvo_tools::MakeApp(help);
    // Filled before the option is declared, since it is both the value used when --library is not
    // given and the text shown as its default. CLI11 keeps references to the variables bound to
    // options, so they all have to outlive the parsing.
    std::string path = tarvo_tools::DefaultPluginPath();
    std::string device;
    app->add_option("--library", path, "libtarvo.so to load")
        ->type_name("PATH")
        ->default_str(path + ", beside this program");
    app->add_option("--device", device, "OpenCL device type: gpu, cpu, accelerator or all")
        ->type_name("TYPE")
        ->default_str("TARVO_OPENCL_DEVICE_TYPE, else all")
        ->check(CLI::IsMember(tarvo_tools::DeviceTypes()));
    tarvo_tools::DeviceSelection selection;
    tarvo_tools::AddDeviceSelectionOptions(*app, selection);
    bool list = false;
    bool json = false;
    // The handle is kept so that --json can require --list. In a build without TARVO_LISTING_JSON
    // that option does not exist and `json` stays false.
    auto* listFlag = app->add_flag("--list", list,
        "list every OpenCL platform and device (type, cl_khr_fp16, half FP config, largest image, largest "
        "allocation, native or fallback path) and the plug-in's choice, then exit");
#ifdef TARVO_LISTING_JSON
    app->add_flag("--json", json, "with --list: one JSON object on stdout")->needs(listFlag);
#else
    (void)listFlag;
#endif
#ifdef TARVO_LISTING_JSON
    const int parsed = tarvo_tools::ParseCommandLine(*app, help, argc, argv, 2, &tarvo_tools::PrintJsonError);
#else
    const int parsed = tarvo_tools::ParseCommandLine(*app, help, argc, argv, 2);
#endif
    // Zero or more is an exit status to hand straight back; a negative value means the run goes
    // on.
    if (parsed >= 0) {
        return parsed;
    }
    // A Linux box often has only a CPU OpenCL device; the plug-in asks for a GPU by default.
    if (!device.empty()) {
        (void)setenv("TARVO_OPENCL_DEVICE_TYPE", device.c_str(), 1);
    } else {
        (void)setenv("TARVO_OPENCL_DEVICE_TYPE", "all", 0);
    }
    // Above, --device cpu replaces an exported gpu, because setenv is told to overwrite. Without
    // --device an exported gpu stays, and "all" fills in when the variable is unset. That also
    // gives getenv below a value, which a std::string needs, as it cannot be built from null.
    tarvo_tools::ApplyDeviceSelection(selection);
    const std::string typeName = std::getenv("TARVO_OPENCL_DEVICE_TYPE");
    // Records which selections came from the command line rather than the environment. The fields
    // are filled by position: device type, platform, device index.
    const tarvo_tools::GivenOptions given = {!device.empty(), !selection.platform.empty(), !selection.deviceIndex.empty()};
    // Leaves before the plug-in is opened, so a listing does not need libtarvo.so to be loadable.
    if (list) {
        return tarvo_tools::PrintOpenclListing("tarvo-probe", typeName, given, json);
    }
    tarvo_tools::PluginLibrary plugin;
    std::string error;
    if (!tarvo_tools::OpenPlugin(path, plugin, error)) {
        std::fprintf(stderr, "tarvo-probe: %s\n",
            tarvo_tools::WithHelpPointer("tarvo-probe", "cannot load the plug-in " + path + ": " + error).c_str());
        return 2;
    }
    std::printf("loaded %s\n", path.c_str());

    int missing = 0;
    std::printf("entry points:\n");
    for (const Export& entry : EXPORTS) {
        void* address = plugin.Symbol(entry.name);
        std::printf("  %-28s %s\n", entry.name, address != nullptr ? "found" : (entry.expected ? "MISSING" : "absent"));
        if (address == nullptr && entry.expected) {
            ++missing;
        }
    }

    std::printf("service exports:\n");
    // A name that does not resolve gives null and its block below is skipped; the table above has
    // already counted it.
    auto find = [&plugin](const char* name) { return plugin.Symbol(name); };
    // In this and the blocks below, the cast is unchecked: the function type from
    // plugin_interface.h has to match what the library exports under that name, or the call is
    // undefined. Each export gets a map of its own, so what is printed came from that call.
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
                // An empty handle prints -1 instead of being dereferenced.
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
        // The argument is an empty option map. The status is printed for reading and does not
        // affect the exit status.
        std::printf("  Initialize returned %u\n", reinterpret_cast<zu::InitializeFunc>(fn)({}));
    }
    if (void* fn = find("GetProperty")) {
        // Zeroed up front, so the text is terminated even if the call writes nothing. A negative
        // result prints an empty value rather than the buffer's contents.
        char value[zu::PROPERTY_VALUE_MAX] = {0};
        const char* key = "const.product.model";
        const int32_t result = reinterpret_cast<zu::GetPropertyFunc>(fn)(key, value);
        std::printf("  GetProperty(\"%s\") returned %d, value \"%s\"\n", key, result, result >= 0 ? value : "");
    }
    if (void* fn = find("Finalize")) {
        std::printf("  Finalize returned %u\n", reinterpret_cast<zu::FinalizeFunc>(fn)());
    }
    PrintSettings(typeName, given);
    tarvo_tools::PluginServices services;
    int roadFailures = 0;
    int runFailures = 0;
    // The compile road has to come first because it fills the target that the execution road runs.
    // If the services cannot be loaded, neither is walked and that counts as one failure, so the
    // exit status is still 1.
    if (tarvo_tools::LoadServices(plugin, services, error) == tarvo_tools::ServicesResult::LOADED) {
        std::shared_ptr<zu::CompiledTarget> target;
        roadFailures = WalkCompileRoad(services, target);
        runFailures = WalkExecutionRoad(services, target);
    } else {
        std::printf("compile and execution roads: not walked, %s\n", error.c_str());
        roadFailures = 1;
    }
    // The host keeps plug-ins loaded until it exits; so do we.
    if (missing != 0) {
        std::fprintf(stderr, "tarvo-probe: %d expected entry point(s) missing\n", missing);
        return 1;
    }
    // The checks go from cause to consequence: entry points, compile road, execution road. Only
    // the first that failed is named on stderr, though stdout already holds the details of them
    // all.
    if (roadFailures != 0) {
        std::fprintf(stderr, "tarvo-probe: the compile road failed at %d step(s)\n", roadFailures);
        return 1;
    }
    if (runFailures != 0) {
        std::fprintf(stderr, "tarvo-probe: the execution road failed at %d step(s)\n", runFailures);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Probe is evaluated as an argument, so it has finished printing before FinishStandardOutput
    // starts and receives its status.
    return tarvo_tools::FinishStandardOutput("tarvo-probe", Probe(argc, argv), 1);
}
