// tarvo-run: a host in miniature. Loads libtarvo.so with dlopen, resolves its
// exports by name, builds "Data" -> "ResizeBilinear" -> "NetOutput" for one
// input and walks both roads (support query, optimise, compile, save,
// restore, compatibility; executor, Init, Execute, Finalize), then compares
// the result with a double-precision resize on the CPU.
// Exit status: 0 success, 1 the run failed, 2 usage error or bad input.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_library_paths.h"
#include "infra/log/ai_log.h"
#include "tools/common/file_bytes.h"
#include "tools/common/resize_cpu.h"
#include "tools/common/resize_graph.h"
#include "tools/common/tensor_io.h"
#include "tools/common/trace_reader.h"
#include "tools/tarvo_run/opencl_device.h"
#include "zu/plugin_interface.h"

namespace {

using Json = nlohmann::ordered_json;
using Shape4 = std::array<int64_t, 4>;

constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Host buffers and the reference are held in memory; beyond this many
// elements a run is refused instead of exhausting it.
constexpr int64_t MAX_ELEMENTS = int64_t{1} << 28;
// The trailing slash is needed: Snapshot and the dump list append file names to it directly.
constexpr const char* CLIENT_DUMP_DIR = "/data/local/tmp/dump/";
// Both defaults are text because they go through ParseShape, the same parser that reads --shape
// and --size.
constexpr const char* DEFAULT_SHAPE = "1x3x224x224";
constexpr const char* DEFAULT_SIZE = "448x448";
constexpr uint64_t DEFAULT_SEED = 1;
// Every run's time is kept for the median: bounds that list.
constexpr uint64_t MAX_ITERATIONS = 10000000;

// Carries the exit status and the one sentence that explains it.
struct Failure {
    int status;
    std::string sentence;
};

// Throws instead of calling exit, so destructors run on the way to main and a temporary trace file
// is removed. Use it when the user's arguments or files are to blame; main returns status 2.
[[noreturn]] void Usage(const std::string& sentence)
{
    throw Failure{EXIT_USAGE, sentence};
}

// For failures of the run itself, status 1. With --json, main also prints a failure object for
// this status, which it does not do for Usage.
[[noreturn]] void RunFailed(const std::string& sentence)
{
    throw Failure{EXIT_RUN_FAILED, sentence};
}

// An empty string means that the option was not given. main refuses explicitly empty values, so
// MakePlan and Run can rely on that meaning.
struct Options {
    std::string library;
    std::string input;
    std::string shape;
    uint64_t seed = DEFAULT_SEED;
    std::string size;
    bool alignCorners = false;
    std::string output;
    // main sets this to a value from 1 to MAX_ITERATIONS, so at least one time is recorded per
    // mode.
    int64_t iterations = 1;
    std::string save;
    std::string load;
    std::string profile;
    bool dump = false;
    std::string device;
    std::string logLevel = "warning";
    bool json = false;
    bool noCheck = false;
};

std::string Describe(const Shape4& s)
{
    return std::to_string(s[0]) + "x" + std::to_string(s[1]) + "x" + std::to_string(s[2]) + "x" + std::to_string(s[3]);
}

// Returns the element count, or MAX_ELEMENTS + 1 for a shape that is too large or has an extent
// below 1. Callers therefore need just one comparison with the limit.
int64_t Elements(const Shape4& s)
{
    int64_t count = 1;
    for (int64_t d : s) {
        // Dividing the limit avoids overflow in the product. For 65536x65536x1x1, the second
        // extent compares 65536 with 268435456 / 65536 = 4096 and stops there. 1x3x224x224 passes
        // with 150528.
        if (d <= 0 || count > MAX_ELEMENTS / d) {
            return MAX_ELEMENTS + 1;
        }
        count *= d;
    }
    return count;
}

// The shared format code ends its sentences with a period; ours add context
// in front and end without one.
std::string WithoutPeriod(std::string text)
{
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the tail. The comparison is case-sensitive.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Finds the program's own directory through /proc, so the default library path does not depend on
// the working directory. If the link cannot be read, it falls back to ".".
std::string SelfDirectory()
{
    char self[PATH_MAX] = {0};
    // readlink adds no terminator, so one byte is held back for the one written below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return ".";
    }
    self[length] = '\0';
    // dirname may change the buffer and return a pointer into it; the conversion to std::string
    // copies the text before `self` goes out of scope.
    return dirname(self);
}

// Built tree (build/bin beside build/lib) and installed tree (prefix/bin
// beside prefix/lib) have the same shape.
std::string DefaultLibraryPath()
{
    return SelfDirectory() + "/../lib/" + TARVO_LIBRARY_NAME;
}

// An unreadable file is bad input, so it ends in Usage. `what` describes the file's role in the
// message, such as "the compiled target".
std::vector<uint8_t> ReadWholeFile(const std::string& path, const std::string& what)
{
    std::vector<uint8_t> bytes;
    tarvo_tools::FileReadError error;
    if (!tarvo_tools::ReadRegularFile(path, bytes, error)) {
        Usage("cannot read " + what + " " + path + ": " + error.reason);
    }
    return bytes;
}

// fclose's result counts: a full disk often shows only when the buffer is flushed.
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& what)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        Usage("cannot write " + what + " to " + path + ": " + std::strerror(errno));
    }
    // An empty vector may have a null data pointer, so fwrite is skipped and the empty file counts
    // as written.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Kept because fclose can change errno. If the write failed, its own reason is reported; if
    // only the close failed, errno still holds that one.
    const int writeErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        Usage("cannot write " + what + " to " + path + ": " + std::strerror(written ? errno : writeErrno));
    }
}

// Paths and labels are bytes, not necessarily UTF-8: a plain dump() throws
// on them, so invalid sequences become U+FFFD.
std::string JsonText(const Json& json)
{
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A decimal count without sign or spaces, at most `max`; CLI11 would wrap a
// negative seed and saturate an overlong one without a word.
bool ParseCount(const std::string& text, uint64_t max, uint64_t& value)
{
    // UINT64_MAX has 20 digits, so longer text cannot fit unless it is padded with zeros, and that
    // is refused too.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Tests before multiplying whether result * 10 + digit would exceed `max`. With max =
        // 10000000 and result = 1000000, the digit 0 passes (limit 1000000), but 1 fails (limit
        // 999999). `max` must be at least 9, or the subtraction could wrap.
        if (result > (max - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    // Written only on success, so the caller's default survives a refused text.
    value = result;
    return true;
}

// Reproducible values in [0, 1): the top 24 bits of a 64-bit Mersenne
// twister, the same on every platform.
tarvo_tools::Tensor RandomTensor(const Shape4& shape, uint64_t seed)
{
    tarvo_tools::Tensor tensor;
    tensor.shape = shape;
    // The shape must already be within the limit: for a refused one, Elements returns its marker
    // value and the buffer would not match the shape.
    tensor.half.resize(static_cast<size_t>(Elements(shape)));
    std::mt19937_64 generator(seed);
    for (auto& value : tensor.half) {
        // Shifting by 40 leaves 24 bits, which a float holds exactly, and 16777216 is 2 to the
        // 24th. A draw of 8388608 therefore gives exactly 0.5 before the conversion to half.
        value = tarvo_tools::FloatToHalf(static_cast<float>(generator() >> 40) / 16777216.0F);
    }
    return tensor;
}

// ------------------------------------------------------------ the plug-in --

struct Plugin {
    std::string path;
    // The six services are filled in by LoadPlugin, which throws if one is missing, so code that
    // has a loaded Plugin calls them without null checks.
    std::shared_ptr<zu::OpsKernelInfoStore> store;
    std::shared_ptr<zu::GraphOptimizer> optimizer;
    std::shared_ptr<zu::GraphCompiler> compiler;
    std::shared_ptr<zu::CompiledTargetSaver> saver;
    std::shared_ptr<zu::CompatibleHelper> helper;
    std::shared_ptr<zu::GraphExecutorFactory> factory;
    // A plain function from the library, not a service object. It is resolved by name like the
    // other exports and is null until LoadPlugin has run.
    bool (*setLevel)(const char*, AI_LogPriority) = nullptr;
};

// Looks up one export and casts it to the function type the caller names. dlsym knows nothing of
// types, so `Fn` must match the real signature. A missing export is blamed on the path given, as a
// usage error.
template <typename Fn>
Fn Export(void* library, const std::string& path, const char* name)
{
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        Usage(path + " is not the TARVO plug-in: it has no export " + name);
    }
    return reinterpret_cast<Fn>(symbol);
}

// Picks the plug-in's service from a map that an export has filled. A null pointer under the key
// is treated like a missing entry, so the result can be called directly.
template <typename Service>
Service Filed(const std::map<std::string, Service>& map, const char* what)
{
    const auto it = map.find(zu::TAR_VO);
    if (it == map.end() || !it->second) {
        RunFailed(std::string(what) + " filed no service object under \"TARVO\"");
    }
    return it->second;
}

// The host keeps plug-ins loaded until it exits; so do we (no dlclose).
Plugin LoadPlugin(const std::string& path)
{
    // RTLD_NOW resolves the library's undefined functions during the load, so a missing one is
    // reported here and not in the middle of a run. RTLD_LOCAL keeps its symbols out of the lookup
    // for libraries loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror may return null, which must not be added to a std::string.
        const char* reason = dlerror();
        Usage("cannot load the plug-in " + path + ": " + (reason != nullptr ? reason : "unknown reason"));
    }
    Plugin plugin;
    plugin.path = path;
    // Each export gets an empty map by reference and files its services there. All exports are
    // called before any map is examined, so a library that lacks one is refused as the wrong file
    // before its services are judged.
    zu::OpsKernelInfoStoreMap stores;
    Export<zu::GetOpsKernelInfoStoresFunc>(library, path, "GetOpsKernelInfoStores")(stores);
    zu::GraphOptimizerMap optimizers;
    Export<zu::GetGraphOptimizerObjsFunc>(library, path, "GetGraphOptimizerObjs")(optimizers);
    zu::GraphCompilerMap compilers;
    Export<zu::GetGraphCompilerObjsFunc>(library, path, "GetGraphCompilerObjs")(compilers);
    zu::CompiledTargetSaverMap savers;
    Export<zu::GetCompiledTargetSaverObjsFunc>(library, path, "GetCompiledTargetSaverObjs")(savers);
    zu::CompatibleHelperMap helpers;
    Export<zu::GetCompatibleHelperObjsFunc>(library, path, "GetCompatibleHelperObjs")(helpers);
    zu::GraphExecutorFactoryMap factories;
    Export<zu::GetGraphExecutorFactoryObjsFunc>(library, path, "GetGraphExecutorFactoryObjs")(factories);
    plugin.setLevel = Export<bool (*)(const char*, AI_LogPriority)>(library, path, "AI_Log_SetLevel");

    plugin.store = Filed(stores, "GetOpsKernelInfoStores");
    // This map holds a list of optimisers per key, so Filed does not fit. Missing key, empty list
    // and null first entry are tested in that order, and the first optimiser is used.
    const auto optimizerList = optimizers.find(zu::TAR_VO);
    if (optimizerList == optimizers.end() || optimizerList->second.empty() || !optimizerList->second[0]) {
        RunFailed("GetGraphOptimizerObjs filed no graph optimiser under \"TARVO\"");
    }
    plugin.optimizer = optimizerList->second[0];
    plugin.compiler = Filed(compilers, "GetGraphCompilerObjs");
    plugin.saver = Filed(savers, "GetCompiledTargetSaverObjs");
    plugin.helper = Filed(helpers, "GetCompatibleHelperObjs");
    plugin.factory = Filed(factories, "GetGraphExecutorFactoryObjs");
    return plugin;
}

// "warning" has no branch of its own and reaches the final return, as would any unknown name; the
// parser admits only the four documented ones.
AI_LogPriority LogLevelValue(const std::string& name)
{
    if (name == "debug") {
        return AI_LOG_DEBUG;
    }
    if (name == "info") {
        return AI_LOG_INFO;
    }
    if (name == "error") {
        return AI_LOG_ERROR;
    }
    return AI_LOG_WARN;
}

// ------------------------------------------------------------- the graph --

std::shared_ptr<zu::ComputeGraph> ResizeGraph(const Shape4& in, const Shape4& out, bool alignCorners)
{
    // Builds a fresh graph for each call. That matters for the default job, which compiles two
    // modes, because Optimize is handed the graph object itself.
    auto graph = zu::ComputeGraph::Make("tarvo_run");
    if (graph == nullptr) {
        RunFailed("cannot build the graph: out of memory");
    }
    // "align_corners" only when asked for, as a host graph leaves it out.
    if (!tarvo_tools::AddResizeNodes(*graph, std::vector<int64_t>(in.begin(), in.end()),
            std::vector<int64_t>(out.begin(), out.end()), alignCorners ? std::optional<bool>(true) : std::nullopt)) {
        RunFailed("cannot build the graph");
    }
    return graph;
}

// Joins the node types in the graph's own order, for example "Data -> ResizeBilinear ->
// NetOutput". The edges are not followed, so the arrows show listing order.
std::string NodeList(const zu::ComputeGraph& graph)
{
    std::string list;
    for (const auto& node : graph.GetDirectNodes()) {
        list += (list.empty() ? "" : " -> ") + node->ROLE(NodeSpec).Type();
    }
    return list;
}

// What a saved target says about itself: the shapes of its one input and
// one output, and the resize mode.
struct TargetInfo {
    Shape4 input{};
    Shape4 output{};
    bool alignCorners = false;
};

// Accepts exactly four extents, all positive, which also turns away the zero or negative ones of
// an unknown dimension. On false, `out` may be partly overwritten, so callers must not use it.
bool ToShape4(const zu::Shape& shape, Shape4& out)
{
    if (shape.GetDimNum() != 4) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        out[i] = shape.GetDim(i);
        if (out[i] <= 0) {
            return false;
        }
    }
    return true;
}

// The compiled-target buffer is the host's serialisation of the optimised
// graph, so the host side can read the shapes from it.
TargetInfo InspectTarget(const std::vector<uint8_t>& bytes, const std::string& path)
{
    // Reads shapes and mode from the file before the plug-in is loaded, so MakePlan can compare
    // them with the command line. Every refusal is a usage error that names the file.
    auto graph = zu::ComputeGraph::Make("restored");
    if (graph == nullptr || !graph->ROLE(GraphSerializer).Load(bytes.data(), bytes.size())) {
        Usage(path + " does not hold a compiled target: its graph cannot be read");
    }
    TargetInfo info;
    int data = 0;
    int resizes = 0;
    for (const auto& node : graph->GetDirectNodes()) {
        const std::shared_ptr<zu::OpDesc> desc = node->ROLE(NodeSpec).OpDesc();
        if (desc == nullptr) {
            continue;
        }
        if (desc->GetType() == "Data") {
            ++data;
            // The element type is checked along with the shape because the host buffers hold two
            // bytes per element.
            if (!ToShape4(desc->GetOutputDesc(0).GetShape(), info.input) ||
                desc->GetOutputDesc(0).GetDataType() != zu::DT_FLOAT16) {
                Usage(path + " holds a compiled target whose input is not a 4-D float16 tensor");
            }
        } else if (desc->GetType() == "ResizeBilinear") {
            ++resizes;
            if (!ToShape4(desc->GetOutputDesc(0).GetShape(), info.output)) {
                Usage(path + " holds a compiled target whose resize output is not a 4-D tensor");
            }
            // GetBool returns false if the attribute is absent, and that counts as not aligned.
            // The second operand covers an attribute that is present but set to false.
            bool align = false;
            info.alignCorners = zu::AttrUtils::GetBool(*desc, "align_corners", align) && align;
        }
    }
    // The shapes are single fields that a second Data or resize node would overwrite, so the
    // counts must both be exactly one before `info` can be used.
    if (data != 1 || resizes != 1) {
        Usage(path + " holds a compiled target that is not a single-input resize graph");
    }
    // The reference resize is given only a new height and width, so the batch and channel extents
    // must be the same on both sides.
    if (info.output[0] != info.input[0] || info.output[1] != info.input[1]) {
        Usage(path + " holds a compiled target whose resize maps " + Describe(info.input) + " to " +
              Describe(info.output) + ", which changes N or C");
    }
    return info;
}

// --------------------------------------------------------------- the run --

struct Mode {
    // Also used in the model name passed to the executor and as the "mode" value in the JSON
    // summary.
    std::string name; // plain or aligned
    bool alignCorners;
    std::string outputPath; // empty: not written
};

// Filled in by Run, CompileRoad and ExecutionRoad as a mode proceeds, then only read by
// PrintReport and ReportJson.
struct RunReport {
    Mode mode;
    Shape4 input{};
    Shape4 output{};
    bool loaded = false;
    // Stays empty with --load, where nothing is optimised; the printers look at `loaded` before
    // using it.
    std::string optimised;
    size_t targetBytes = 0;
    // One entry per successful Execute. The printers take minimum, median and maximum without
    // testing for an empty list, so at least one run must have been recorded.
    std::vector<double> timesMs;
    bool checked = false;
    // Meaningful only when `checked` is true; otherwise it keeps its initial state.
    tarvo_tools::ErrorSummary errors;
    std::vector<tarvo_tools::OpStats> ops;
    bool profiled = false;
    std::vector<std::pair<std::string, uint64_t>> dumpFiles;
    std::string dumpNote;
};

// State shared by all modes of one invocation: the options, the loaded plug-in and how far the
// trace file has been read.
struct Context {
    Options options;
    // Receives the report for people. Run switches it to stderr with --json, which leaves stdout
    // to the JSON object.
    FILE* human = stdout;
    Plugin plugin;
    std::string tracePath; // empty: profiling off
    // The number of profiling records that earlier modes have accounted for. The trace file keeps
    // growing over the modes, so this marks where the next mode's records begin.
    size_t recordsSeen = 0;
};

// Any non-zero status throws, so the line after a CheckStep may rely on what the step produced.
void CheckStep(const char* step, uint32_t status)
{
    if (status != 0) {
        RunFailed(std::string(step) + " failed with status " + std::to_string(status) +
                  " (the plug-in's log lines on stderr say why)");
    }
}

// Walks the compile side in the order the steps depend on: the support query and Optimize use one
// graph, Compile turns it into a target, and SaveToBuffer turns that into bytes. The target itself
// is dropped, and RestoreRoad must rebuild it from the bytes.
std::vector<uint8_t> CompileRoad(Context& ctx, const Shape4& in, const Shape4& out, bool align, RunReport& report)
{
    auto graph = ResizeGraph(in, out, align);
    const std::vector<std::string> supported = ctx.plugin.store->CheckSupported(graph);
    // The answer is a list of strings that must contain "resize"; an empty list therefore means
    // the shapes were not accepted.
    if (std::find(supported.begin(), supported.end(), "resize") == supported.end()) {
        RunFailed("CheckSupported did not accept the ResizeBilinear node for " + Describe(in) + " -> " + Describe(out));
    }
    CheckStep("Optimize", ctx.plugin.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph));
    // Taken after Optimize, so it shows what the compiler receives and not the graph as it was
    // built.
    report.optimised = NodeList(*graph);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    CheckStep("Compile", ctx.plugin.compiler->Compile(zu::CompileOptions{}, graph, target, bin));
    if (target == nullptr) {
        RunFailed("Compile returned success but no compiled target");
    }
    // The buffer is sized from the target's own figure first, since SaveToBuffer only gets a view
    // and cannot enlarge the vector.
    std::vector<uint8_t> bytes(static_cast<size_t>(target->GetSize()));
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    CheckStep("SaveToBuffer", ctx.plugin.saver->SaveToBuffer(target, buffer));
    return bytes;
}

// Serves both freshly compiled bytes and a --load file. With `fromFile` set, a refusal is bad
// input (status 2) and names the file; otherwise it is a failed run (status 1).
std::shared_ptr<zu::CompiledTarget> RestoreRoad(Context& ctx, const std::vector<uint8_t>& bytes, bool fromFile)
{
    // The saver only reads the buffer; the view type wants a mutable pointer.
    zu::BaseBuffer buffer(const_cast<uint8_t*>(bytes.data()), bytes.size());
    std::shared_ptr<zu::CompiledTarget> restored;
    const uint32_t status = ctx.plugin.saver->RestoreFromBuffer(buffer, restored);
    // Success without an object is refused as well, since the target is passed on below.
    if (status != 0 || restored == nullptr) {
        const std::string sentence =
            "RestoreFromBuffer failed with status " + std::to_string(status) + (restored ? "" : " and gave no target");
        if (fromFile) {
            Usage(ctx.options.load + " does not restore: " + sentence);
        }
        RunFailed(sentence);
    }
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    const uint32_t checked = ctx.plugin.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type);
    // Tested before CheckStep, which would otherwise turn a bad --load file into status 1.
    if (checked != 0 && fromFile) {
        Usage(ctx.options.load + " does not restore: CheckCompatibility failed with status " + std::to_string(checked));
    }
    CheckStep("CheckCompatibility", checked);
    // A call that succeeds can still judge the target incompatible, so the verdict is tested apart
    // from the status. It starts as unknown, and a helper that leaves it untouched does not pass.
    if (type != zu::COMPATIBLE) {
        const std::string sentence =
            "CheckCompatibility judged the target " + std::to_string(static_cast<int>(type)) + ", not compatible (1)";
        if (fromFile) {
            Usage(ctx.options.load + " does not restore: " + sentence);
        }
        RunFailed(sentence);
    }
    return restored;
}

using DirSnapshot = std::map<std::string, std::pair<int64_t, uint64_t>>; // name -> (mtime ns, size)

// Records the time and size of each regular file directly inside `dir`, which must end in a slash.
// ExecutionRoad takes one before and one after a run and compares them.
DirSnapshot Snapshot(const std::string& dir)
{
    DirSnapshot snapshot;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        // A directory that cannot be opened gives an empty snapshot and no error. It may not exist
        // before the first dump, and then every file found afterwards counts as new.
        return snapshot;
    }
    while (const dirent* entry = readdir(handle)) {
        struct stat status = {};
        const std::string name = entry->d_name;
        if (stat((dir + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            // The time is kept in nanoseconds, so that a file rewritten at the same size soon
            // after the first snapshot can still be told apart.
            snapshot[name] = {static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                static_cast<uint64_t>(status.st_size)};
        }
    }
    closedir(handle);
    return snapshot;
}

// The plug-in creates only the last level of the client dump directory.
std::string PrepareDumpParent()
{
    // Parents come before children, as mkdir creates one level at a time, and a level that already
    // exists is fine. A failure is returned as a sentence and not thrown: the run goes on and the
    // report prints it as a note.
    for (const char* dir : {"/data", "/data/local", "/data/local/tmp"}) {
        if (mkdir(dir, 0775) != 0 && errno != EEXIST) {
            return std::string("cannot create ") + dir + ": " + std::strerror(errno);
        }
    }
    return "";
}

// Redraws one line on stderr: the carriage return goes back to its start and the flush makes it
// visible without a newline. `total` must be positive.
void ProgressBar(int64_t done, int64_t total)
{
    constexpr int WIDTH = 30;
    // Multiplying before dividing keeps the fraction. 50 of 200 gives 1500 / 200 = 7 filled cells,
    // leaving 23 dots.
    const int filled = static_cast<int>(done * WIDTH / total);
    std::fprintf(stderr, "\r  Execute [%s%s] %lld/%lld", std::string(static_cast<size_t>(filled), '#').c_str(),
        std::string(static_cast<size_t>(WIDTH - filled), '.').c_str(), static_cast<long long>(done),
        static_cast<long long>(total));
    std::fflush(stderr);
}

// Creates an executor, runs it the requested number of times on the same buffers and then gathers
// what diagnostics left behind. `result` holds the output of the last run, since each Execute is
// given the same memory.
void ExecutionRoad(Context& ctx, const std::shared_ptr<zu::CompiledTarget>& target, const tarvo_tools::Tensor& input,
    std::vector<uint16_t>& result, RunReport& report)
{
    zu::ExecutionOptions options;
    options.extraOptions["model_name"] = "tarvo_run_" + report.mode.name;
    // The mode field has room for one kind of diagnostics. The two do not compete here: --profile
    // excludes --dump, and Run makes a temporary trace only when --dump is off.
    if (!ctx.tracePath.empty()) {
        options.diagnosticMode = 1;
    } else if (ctx.options.dump) {
        options.diagnosticMode = 2;
        options.extraOptions["client"] = "1";
    }
    DirSnapshot before;
    // The first snapshot must be taken before the executor is created, or files written early
    // would look old and be missing from the list.
    if (ctx.options.dump) {
        report.dumpNote = PrepareDumpParent();
        before = Snapshot(CLIENT_DUMP_DIR);
    }
    std::shared_ptr<zu::GraphExecutor> executor = ctx.plugin.factory->CreateGraphExecutor();
    if (executor == nullptr) {
        RunFailed("CreateGraphExecutor gave no graph executor");
    }
    CheckStep("Init", executor->Init(options, target, nullptr));
    // The view needs a mutable pointer while `input` is const, so the executor works on a copy.
    // This also keeps the plan's tensor unchanged for the next mode and for the reference.
    std::vector<uint16_t> in = input.half;
    // Sized before the view is made, because a later resize would leave the view pointing at freed
    // memory. The view's length is in bytes, two per element: 602112 elements of 1x3x448x448 make
    // 1204224 bytes.
    result.assign(static_cast<size_t>(Elements(report.output)), 0);
    std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(reinterpret_cast<uint8_t*>(in.data()), in.size() * 2)};
    std::vector<zu::BaseBuffer> outputs{zu::BaseBuffer(reinterpret_cast<uint8_t*>(result.data()), result.size() * 2)};
    const int64_t total = ctx.options.iterations;
    // A bar needs a terminal, since carriage returns would clutter a log file, and more than one
    // run to show any progress.
    const bool terminal = isatty(STDERR_FILENO) == 1 && total > 1;
    const auto start = std::chrono::steady_clock::now();
    auto lastDrawn = start;
    bool drawn = false;
    for (int64_t i = 0; i < total; ++i) {
        // Only Execute lies between the two clock readings; storing the time and drawing the bar
        // fall outside. The steady clock is not affected by changes to the system time.
        const auto begin = std::chrono::steady_clock::now();
        const uint32_t status = executor->Execute(inputs, outputs);
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            // Ends the bar's line first, so the error sentence does not start behind it.
            if (drawn) {
                std::fprintf(stderr, "\n");
            }
            RunFailed("Execute (run " + std::to_string(i + 1) + " of " + std::to_string(total) +
                      ") failed with status " + std::to_string(status) +
                      " (the plug-in's log lines on stderr say why)");
        }
        report.timesMs.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        // Only long runs get a bar: one that is over within a second needs none.
        if (terminal && end - start > std::chrono::seconds(1) && end - lastDrawn > std::chrono::milliseconds(100)) {
            ProgressBar(i + 1, total);
            lastDrawn = end;
            drawn = true;
        }
    }
    // The last drawing may be up to a tenth of a second old, so the bar is completed before the
    // line ends.
    if (drawn) {
        ProgressBar(total, total);
        std::fprintf(stderr, "\n");
    }
    // Finalize is checked and the executor released before the diagnostics are read, so anything
    // written during shutdown is included.
    CheckStep("Finalize", executor->Finalize());
    executor.reset();

    if (!ctx.tracePath.empty()) {
        std::vector<tarvo_tools::TraceItem> items;
        std::vector<tarvo_tools::ProfilingRecord> records;
        std::map<uint32_t, uint64_t> otherTags;
        std::string error;
        if (!tarvo_tools::ReadTraceFile(ctx.tracePath, items, error) ||
            !tarvo_tools::CollectProfilingRecords(items, records, otherTags, error)) {
            RunFailed("cannot read the profiling records back: " + WithoutPeriod(error));
        }
        // ReadTraceFile returns the records of all modes so far. If the first mode left 6 and the
        // file now holds 12, the second mode reports the last 6. The min keeps the start inside
        // the list.
        const std::vector<tarvo_tools::ProfilingRecord> mine(
            records.begin() + static_cast<std::ptrdiff_t>(std::min(ctx.recordsSeen, records.size())), records.end());
        ctx.recordsSeen = records.size();
        report.ops = tarvo_tools::SummariseByOp(mine);
        report.profiled = true;
    }
    if (ctx.options.dump) {
        const DirSnapshot after = Snapshot(CLIENT_DUMP_DIR);
        for (const auto& entry : after) {
            const auto old = before.find(entry.first);
            // A file counts as written by this mode if its name is new or if its time or size has
            // changed, which also catches dumps that overwrite older ones.
            if (old == before.end() || old->second != entry.second) {
                report.dumpFiles.emplace_back(std::string(CLIENT_DUMP_DIR) + entry.first, entry.second.second);
            }
        }
    }
}

// Takes a copy, so sorting does not disturb the caller's run order. 3, 1, 2 gives 2; 4, 1, 3, 2
// gives (2 + 3) / 2 = 2.5. The list must not be empty.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Prints one mode's results to the stream chosen for people. The compile line is written only
// after every step it names has succeeded, as a failure would have thrown before this call.
void PrintReport(Context& ctx, const RunReport& r)
{
    FILE* out = ctx.human;
    std::fprintf(out, "\n%s resize: %s -> %s (align_corners %s)\n", r.mode.name.c_str(), Describe(r.input).c_str(),
        Describe(r.output).c_str(), r.mode.alignCorners ? "on" : "off");
    if (r.loaded) {
        std::fprintf(out, "  compile road    RestoreFromBuffer (%zu bytes from %s), CheckCompatibility: compatible\n",
            r.targetBytes, ctx.options.load.c_str());
    } else {
        std::fprintf(out,
            "  compile road    CheckSupported, Optimize, Compile, SaveToBuffer (%zu bytes), RestoreFromBuffer, "
            "CheckCompatibility: compatible\n",
            r.targetBytes);
        std::fprintf(out, "  optimised graph %s\n", r.optimised.c_str());
    }
    std::fprintf(out, "  execution road  CreateGraphExecutor, Init, Execute x%zu, Finalize: ok\n", r.timesMs.size());
    std::fprintf(out, "  time per run    min %.3f ms, median %.3f ms, max %.3f ms (%zu run%s)\n",
        *std::min_element(r.timesMs.begin(), r.timesMs.end()), Median(r.timesMs),
        *std::max_element(r.timesMs.begin(), r.timesMs.end()), r.timesMs.size(), r.timesMs.size() == 1 ? "" : "s");
    if (r.checked) {
        std::fprintf(out,
            "  check           largest absolute error %.6g, largest relative error %.6g against the CPU "
            "double-precision resize\n",
            r.errors.largestAbsolute, r.errors.largestRelative);
        // Half precision keeps 10 fraction bits, so the spacing is 2^(exponent - 10). A 224x224
        // input has a largest coordinate of 223, whose exponent is 7, and neighbouring halves
        // there lie 0.125 apart. A 1x1 input has no coordinate above 0, and the note is left out.
        const int64_t largestCoordinate = std::max(r.input[2], r.input[3]) - 1;
        if (r.mode.alignCorners && largestCoordinate >= 1) {
            // The device computes these coordinates in half precision.
            const double spacing = std::ldexp(1.0, std::ilogb(static_cast<double>(largestCoordinate)) - 10);
            std::fprintf(out,
                "  note            aligned corners: the kernel holds source coordinates (up to %lld) as halves, %g "
                "apart at the top, so errors up to about that step times the input's largest local change are "
                "expected\n",
                static_cast<long long>(largestCoordinate), spacing);
        }
        if (r.errors.nonFinite != 0) {
            std::fprintf(out, "  check           %llu result(s) are not finite\n",
                static_cast<unsigned long long>(r.errors.nonFinite));
        }
    } else {
        std::fprintf(out, "  check           skipped (--no-check)\n");
    }
    if (!r.mode.outputPath.empty()) {
        std::fprintf(out, "  output          %s\n", r.mode.outputPath.c_str());
    }
    if (r.profiled) {
        std::fprintf(out, "  per-op kernel times (profiling records):\n");
        tarvo_tools::PrintOpTable(out, r.ops);
    }
    // The note and the count are separate: the parent directories may have failed while files were
    // found, or the other way round.
    if (ctx.options.dump) {
        if (!r.dumpNote.empty()) {
            std::fprintf(out, "  dump            %s\n", r.dumpNote.c_str());
        }
        std::fprintf(out, "  dump files      %zu written%s\n", r.dumpFiles.size(),
            r.dumpFiles.empty() ? " (the plug-in's log lines on stderr say why)" : ":");
        for (const auto& file : r.dumpFiles) {
            std::fprintf(
                out, "    %s (%llu bytes)\n", file.first.c_str(), static_cast<unsigned long long>(file.second));
        }
    }
}

// The same facts as PrintReport for programs. Keys appear for every mode, with null or an empty
// array where a step was not run, so a reader need not test for missing keys.
Json ReportJson(const RunReport& r)
{
    Json run;
    run["mode"] = r.mode.name;
    run["align_corners"] = r.mode.alignCorners;
    run["input_shape"] = std::vector<int64_t>(r.input.begin(), r.input.end());
    run["output_shape"] = std::vector<int64_t>(r.output.begin(), r.output.end());
    run["loaded"] = r.loaded;
    run["target_bytes"] = r.targetBytes;
    // Null with --load, because no graph was optimised and an empty string could be mistaken for a
    // result.
    run["optimised_graph"] = r.loaded ? Json(nullptr) : Json(r.optimised);
    run["iterations"] = r.timesMs.size();
    run["time_ms"] = {{"min", *std::min_element(r.timesMs.begin(), r.timesMs.end())}, {"median", Median(r.timesMs)},
        {"max", *std::max_element(r.timesMs.begin(), r.timesMs.end())}};
    if (r.checked) {
        run["check"] = {{"max_abs_error", r.errors.largestAbsolute}, {"max_rel_error", r.errors.largestRelative},
            {"non_finite", r.errors.nonFinite}};
    } else {
        run["check"] = nullptr;
    }
    run["output"] = r.mode.outputPath.empty() ? Json(nullptr) : Json(r.mode.outputPath);
    if (r.profiled) {
        // Built as an explicit array, so a profiled mode without ops gives [] while an unprofiled
        // one gives null.
        Json ops = Json::array();
        for (const auto& op : r.ops) {
            ops.push_back({{"op", op.opLabel}, {"count", op.count}, {"total_us", op.totalUs}, {"mean_us", op.meanUs},
                {"min_us", op.minUs}, {"max_us", op.maxUs}});
        }
        run["profile"] = ops;
    } else {
        run["profile"] = nullptr;
    }
    Json files = Json::array();
    for (const auto& file : r.dumpFiles) {
        files.push_back({{"path", file.first}, {"bytes", file.second}});
    }
    run["dump_files"] = files;
    return run;
}

// ------------------------------------------------------------- the setup --

struct Plan {
    // The complete decision on what to run, made by MakePlan before a device or plug-in is
    // touched. Run only reads it.
    bool defaultJob = false;
    tarvo_tools::Tensor input;
    Shape4 output{};
    // Two entries for the default job, one otherwise. All of them share the input and the output
    // shape above.
    std::vector<Mode> modes;
    // The bytes of the --load file, kept because they were already read for inspection; empty
    // without --load.
    std::vector<uint8_t> loadedTarget;
};

// The parser names the option (by the count) in its sentence.
Shape4 ParseShape(const std::string& text, size_t count)
{
    std::vector<int64_t> extents;
    std::string error;
    if (!tarvo_tools::ParseExtents(text, count, extents, error)) {
        Usage(WithoutPeriod(error));
    }
    Shape4 shape{};
    // Right-aligns the extents, so height and width are at indices 2 and 3 for both counts.
    // "448x448" with count 2 becomes {0, 0, 448, 448}; callers take only the last two. `count`
    // must not exceed 4.
    std::copy(extents.begin(), extents.end(), shape.begin() + static_cast<std::ptrdiff_t>(4 - count));
    return shape;
}

// Run before any work, so that a long run does not end in a file that cannot be written. The
// ending picks the format and is case-sensitive: ".PNG" is refused.
void CheckOutputPath(const std::string& path, const Shape4& shape)
{
    if (EndsWith(path, ".png")) {
        if (shape[0] != 1 || (shape[1] != 1 && shape[1] != 3 && shape[1] != 4)) {
            Usage("a .png output needs N = 1 and 1, 3 or 4 channels, but the result is " + Describe(shape) +
                  "; write a .npy instead");
        }
    } else if (!EndsWith(path, ".npy")) {
        Usage("--output " + path + ": the name must end in .npy or .png");
    }
}

// Turns the options into a plan or throws Usage. The default job returns early from its own
// branch; the rest settles the input first, then the output shape and the mode, because the last
// two may come from a loaded target.
Plan MakePlan(const Options& o)
{
    Plan plan;
    // --size, --seed and --output do not count here: given alone they adjust the default job and
    // do not replace it.
    plan.defaultJob = o.input.empty() && o.shape.empty() && o.load.empty();
    if (plan.defaultJob) {
        if (o.alignCorners) {
            Usage("--align-corners picks one mode, but the default job runs both: give --shape or --input as well");
        }
        // Each mode compiles its own target, and a single file name could hold only one of them.
        if (!o.save.empty()) {
            Usage("--save needs one mode, but the default job runs both: give --shape or --input as well");
        }
        const Shape4 in = ParseShape(DEFAULT_SHAPE, 4);
        const Shape4 size = ParseShape(o.size.empty() ? DEFAULT_SIZE : o.size, 2);
        plan.input = RandomTensor(in, o.seed);
        // N and C come from the input; only height and width are taken from the parsed size, whose
        // first two entries are zero.
        plan.output = {in[0], in[1], size[2], size[3]};
        // Here --output names a directory, unlike in the other jobs, and an unset one means the
        // current directory. This also guarantees that dir.back() below has a character to read.
        std::string dir = o.output.empty() ? "." : o.output;
        struct stat status = {};
        if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            Usage("--output " + dir + ": the default job writes two files and needs an existing directory here");
        }
        if (dir.back() != '/') {
            dir += '/';
        }
        plan.modes = {{"plain", false, dir + "resized.png"}, {"aligned", true, dir + "resized_aligned.png"}};
        return plan;
    }

    // Loaded ahead of the input, since without --input and --shape the target's own input shape
    // decides what is generated.
    TargetInfo target;
    if (!o.load.empty()) {
        plan.loadedTarget = ReadWholeFile(o.load, "the compiled target");
        target = InspectTarget(plan.loadedTarget, o.load);
    }
    if (!o.input.empty()) {
        std::string error;
        if (!tarvo_tools::LoadTensor(o.input, plan.input, error)) {
            Usage("--input " + o.input + ": " + WithoutPeriod(error));
        }
    } else if (!o.shape.empty()) {
        const Shape4 in = ParseShape(o.shape, 4);
        // Tested before RandomTensor, which would allocate the memory straight away.
        if (Elements(in) > MAX_ELEMENTS) {
            Usage("--shape " + o.shape + " is too large: at most " + std::to_string(MAX_ELEMENTS) + " elements");
        }
        plan.input = RandomTensor(in, o.seed);
    } else {
        plan.input = RandomTensor(target.input, o.seed);
    }
    const Shape4& in = plan.input.shape;
    // A .npy file can hold an array with a zero extent. It gets its own message, because Elements
    // reports such a shape with the same value as one that is too large.
    if (std::find(in.begin(), in.end(), 0) != in.end()) {
        Usage("--input " + o.input + " holds an empty " + Describe(in) + " array; every extent must be positive");
    }
    if (Elements(in) > MAX_ELEMENTS) {
        Usage("the input " + Describe(in) + " is too large: at most " + std::to_string(MAX_ELEMENTS) + " elements");
    }
    bool align = o.alignCorners;
    if (!o.load.empty()) {
        // A compiled target is fixed to its shapes, so an input from --input or --shape has to
        // match it in all four extents.
        if (in != target.input) {
            Usage("the input is " + Describe(in) + " but the compiled target in " + o.load + " takes " +
                  Describe(target.input));
        }
        // With --load the size is optional and cannot change anything; it is only compared, so
        // that a mistaken expectation is reported.
        if (!o.size.empty()) {
            const Shape4 size = ParseShape(o.size, 2);
            if (size[2] != target.output[2] || size[3] != target.output[3]) {
                Usage("--size " + o.size + " differs from the compiled target's output " + Describe(target.output));
            }
        }
        // Refused in one direction only. Leaving the flag out with an aligned target is fine, and
        // the target's own mode is used below.
        if (o.alignCorners && !target.alignCorners) {
            Usage("--align-corners differs from the compiled target, which resizes without aligned corners");
        }
        plan.output = target.output;
        align = target.alignCorners;
    } else {
        if (o.size.empty()) {
            Usage("--size HxW is required with --input or --shape");
        }
        const Shape4 size = ParseShape(o.size, 2);
        plan.output = {in[0], in[1], size[2], size[3]};
    }
    if (Elements(plan.output) > MAX_ELEMENTS) {
        Usage("the output " + Describe(plan.output) + " is too large: at most " + std::to_string(MAX_ELEMENTS) +
              " elements");
    }
    // Comes last because the .png rule depends on the output's batch and channel extents, which
    // are now known for both branches.
    if (!o.output.empty()) {
        CheckOutputPath(o.output, plan.output);
    }
    plan.modes = {{align ? "aligned" : "plain", align, o.output}};
    return plan;
}

// Truncated first, so each run starts clean; the trace engine appends.
void PrepareTraceFile(const std::string& path)
{
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once and does not wait for one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        Usage("cannot write the profile file " + path + ": " + std::strerror(errno));
    }
    // The file is read back after the run: a device or FIFO cannot be.
    struct stat status = {};
    // Asks about the open descriptor and not the path, so the answer concerns the very file that
    // was opened. The descriptor is closed before either outcome.
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    if (!regular) {
        Usage("cannot use " + path + " as the profile file: it is not a regular file");
    }
}

std::string TemporaryTraceFile()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tarvo-run-trace-XXXXXX";
    // mkstemp replaces the X characters in place, so it gets a mutable copy with a terminator. The
    // empty file remains after the close; Run hands its name to a TempFile for removal.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        RunFailed("cannot create a temporary trace file in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                  std::strerror(errno));
    }
    close(fd);
    return name.data();
}

// Removes the temporary trace file however the run ends.
struct TempFile {
    std::string path;
    ~TempFile()
    {
        if (!path.empty()) {
            (void)unlink(path.c_str());
        }
    }
};

// The option wins over the environment, and an unset or empty variable becomes "all". Both choices
// are exported, so that the device query here and the plug-in later go by the same type.
std::string DeviceTypeFromEnvironment(const Options& o, std::string& note)
{
    if (!o.device.empty()) {
        (void)setenv(tarvo::OPENCL_DEVICE_TYPE_ENV, o.device.c_str(), 1);
        return o.device;
    }
    const char* current = getenv(tarvo::OPENCL_DEVICE_TYPE_ENV);
    if (current == nullptr || current[0] == '\0') {
        (void)setenv(tarvo::OPENCL_DEVICE_TYPE_ENV, "all", 1);
        return "all";
    }
    const std::string value = current;
    if (value == "gpu" || value == "cpu" || value == "accelerator" || value == "all") {
        return value;
    }
    // The variable is not corrected, only reported: the note explains why the result is "gpu" and
    // not the value the user set.
    note = "TARVO_OPENCL_DEVICE_TYPE=" + value + " is not a device type; the plug-in uses gpu";
    return "gpu";
}

// Carries out one invocation: plan, trace file, device, plug-in, then each mode in turn, and last
// the JSON summary. Failures leave as exceptions for main, so reaching the end means that every
// step succeeded.
int Run(Options o)
{
    Context ctx;
    ctx.options = o;
    ctx.human = o.json ? stderr : stdout;
    // Planning comes first, so wrong arguments and unreadable inputs are reported before a trace
    // file is created or truncated.
    Plan plan = MakePlan(o);

    // Declared outside the branch so that it lives until Run is left: the file is written and read
    // back during the mode loop.
    TempFile temporary;
    // A named profile file is kept for the user. Without one, the default job still profiles into
    // a temporary file to show its kernel times, unless --dump needs the diagnostic mode.
    if (!o.profile.empty()) {
        PrepareTraceFile(o.profile);
        ctx.tracePath = o.profile;
    } else if (plan.defaultJob && !o.dump) {
        temporary.path = TemporaryTraceFile();
        ctx.tracePath = temporary.path;
    }
    // Read once, at the trace engine's first use: set before the plug-in loads.
    if (!ctx.tracePath.empty()) {
        (void)setenv("TRACE_ENGINE_FILE", ctx.tracePath.c_str(), 1);
    }
    std::string deviceNote;
    const std::string deviceType = DeviceTypeFromEnvironment(o, deviceNote);
    // Asks for the device before loading the plug-in, so a missing driver is explained with the
    // libraries that were tried.
    const tarvo_run::DeviceInfo device = tarvo_run::QueryDevice(deviceType);
    if (!device.found) {
        std::string tried;
        for (const auto& path : device.tried) {
            tried += (tried.empty() ? "" : ", ") + path;
        }
        Usage("no OpenCL device of type " + deviceType + ": " + device.problem + " (tried " + tried +
              "); set TARVO_OPENCL_LIBRARY to the driver library and TARVO_OPENCL_DEVICE_TYPE (or --device) to a type "
              "the driver offers");
    }

    std::string libraryPath = o.library.empty() ? DefaultLibraryPath() : o.library;
    // realpath returns malloc'ed memory, hence the free. If nothing resolves, the text goes to
    // dlopen unchanged, so a bare file name can still be found on the loader's search path.
    if (char* resolved = realpath(libraryPath.c_str(), nullptr)) {
        libraryPath = resolved;
        std::free(resolved);
    }
    ctx.plugin = LoadPlugin(libraryPath);
    for (const char* module : {"TARVO", "INFRA", "AI_LOG"}) {
        (void)ctx.plugin.setLevel(module, LogLevelValue(o.logLevel));
    }
    const std::string precision = device.fp16 ? "native half precision (cl_khr_fp16)"
                                              : "the float fallback path (no cl_khr_fp16; results rounded to half)";
    std::fprintf(ctx.human, "tarvo-run %s: plug-in %s\n", TARVO_VERSION, ctx.plugin.path.c_str());
    if (!deviceNote.empty()) {
        std::fprintf(ctx.human, "note: %s\n", deviceNote.c_str());
    }
    const std::string which = deviceType == "all" ? "first device of any type" : "first " + deviceType + " device";
    std::fprintf(ctx.human, "device: %s \"%s\" (%s, from %s), %s\n", device.kind.c_str(), device.name.c_str(),
        which.c_str(), device.library.c_str(), precision.c_str());
    if (plan.defaultJob) {
        std::fprintf(ctx.human, "default job: seeded input %s (seed %llu) resized to %lldx%lld in both modes\n",
            Describe(plan.input.shape).c_str(), static_cast<unsigned long long>(o.seed),
            static_cast<long long>(plan.output[2]), static_cast<long long>(plan.output[3]));
    }

    std::vector<RunReport> reports;
    // Modes run one after the other, each with its own graph, target and executor; only the
    // context and the input are shared. Each report is printed as soon as its mode is done.
    for (const Mode& mode : plan.modes) {
        RunReport report;
        report.mode = mode;
        report.input = plan.input.shape;
        report.output = plan.output;
        std::vector<uint8_t> bytes;
        if (!o.load.empty()) {
            bytes = plan.loadedTarget;
            report.loaded = true;
        } else {
            bytes = CompileRoad(ctx, plan.input.shape, plan.output, mode.alignCorners, report);
        }
        report.targetBytes = bytes.size();
        const std::shared_ptr<zu::CompiledTarget> target = RestoreRoad(ctx, bytes, !o.load.empty());
        // Written after RestoreRoad, so only bytes that restored and were judged compatible are
        // saved. A plan with two modes refuses --save, so the file is written once.
        if (!o.save.empty()) {
            WriteWholeFile(o.save, bytes, "the compiled target");
        }
        std::vector<uint16_t> result;
        ExecutionRoad(ctx, target, plan.input, result, report);
        // The comparison only fills in the report. However large the errors are, they do not
        // change the exit status here.
        if (!o.noCheck) {
            report.errors =
                tarvo_tools::CompareWithReference(result, tarvo_tools::ResizeReference(plan.input.shape, plan.input.half,
                                                            plan.output[2], plan.output[3], mode.alignCorners));
            report.checked = true;
        }
        if (!mode.outputPath.empty()) {
            tarvo_tools::Tensor tensor;
            tensor.shape = plan.output;
            // The result is moved and not copied, so this has to stay after the comparison.
            tensor.half = std::move(result);
            std::string error;
            if (!tarvo_tools::SaveTensor(mode.outputPath, tensor, error)) {
                Usage("cannot write --output " + mode.outputPath + ": " + WithoutPeriod(error));
            }
        }
        PrintReport(ctx, report);
        reports.push_back(std::move(report));
    }
    if (!o.save.empty()) {
        std::fprintf(ctx.human, "\ncompiled target saved to %s\n", o.save.c_str());
    }

    // The object goes out once, after all modes, so stdout does not hold half a summary if a later
    // mode fails.
    if (o.json) {
        Json summary;
        summary["ok"] = true;
        summary["exit_status"] = 0;
        summary["version"] = TARVO_VERSION;
        summary["library"] = ctx.plugin.path;
        summary["device"] = {{"requested_type", deviceType}, {"type", device.kind}, {"name", device.name},
            {"opencl_library", device.library}, {"fp16", device.fp16},
            {"precision", device.fp16 ? "native_half" : "fallback"}};
        summary["default_job"] = plan.defaultJob;
        // Null when the input came from a file, since the seed had no part in it then.
        summary["seed"] = (o.input.empty() ? Json(o.seed) : Json(nullptr));
        summary["saved_to"] = o.save.empty() ? Json(nullptr) : Json(o.save);
        summary["profile_file"] = o.profile.empty() ? Json(nullptr) : Json(o.profile);
        Json runs = Json::array();
        for (const auto& r : reports) {
            runs.push_back(ReportJson(r));
        }
        summary["runs"] = runs;
        std::printf("%s\n", JsonText(summary).c_str());
    }
    return 0;
}

} // namespace

// Parses the command line, checks what the parser cannot, and turns every outcome into an exit
// status. Option conflicts that depend on the kind of job are left to MakePlan.
int main(int argc, char** argv)
{
    Options o;
    // Both numbers are read as text and converted by ParseCount, so that out-of-range values are
    // refused and not altered.
    std::string seedText;
    std::string iterationsText;
    CLI::App app{"tarvo-run: load libtarvo.so as a host engine does, compile and run a bilinear resize on the "
                 "OpenCL device, and compare it with a double-precision resize on the CPU. Without --input, --shape "
                 "or --load it runs the default job: a seeded 1x3x224x224 input resized to 448x448 in both modes, "
                 "written to resized.png and resized_aligned.png, with the per-op kernel times.",
        "tarvo-run"};
    app.set_version_flag("--version", std::string("tarvo-run ") + TARVO_VERSION);
    app.add_option("--library", o.library, "libtarvo.so to load (default: ../lib/ beside this program)")
        ->type_name("PATH");
    auto* input = app.add_option("--input", o.input,
                         "input tensor: .npy (4-D NCHW float16 or float32) or .png (8-bit gray, RGB or RGBA; N=1, "
                         "C=channels, /255)")
                      ->type_name("FILE");
    auto* shape = app.add_option("--shape", o.shape, "a reproducible random input in [0, 1) instead of a file")
                      ->type_name("NxCxHxW");
    auto* seed = app.add_option("--seed", seedText, "seed of the random input (default 1)")->type_name("N");
    app.add_option("--size", o.size, "output height and width (required with --input or --shape; default job: 448x448)")
        ->type_name("HxW");
    app.add_flag("--align-corners", o.alignCorners, "set \"align_corners\" on the resize node");
    app.add_option("--output", o.output,
           "write the result: .npy (float16, NCHW) or .png (clamped to [0, 1], x255); default job: the directory for "
           "resized.png and resized_aligned.png (default .)")
        ->type_name("FILE");
    auto* iterations =
        app.add_option("--iterations", iterationsText, "run Execute N times (default 1); report min, median, max")
            ->type_name("N");
    auto* save = app.add_option("--save", o.save, "write the compiled target to FILE")->type_name("FILE");
    auto* load =
        app.add_option("--load", o.load, "run the compiled target in FILE without compiling")->type_name("FILE");
    auto* profile = app.add_option("--profile", o.profile,
                           "profiling on: the trace engine writes its items to FILE; print the per-op timing table")
                        ->type_name("FILE");
    auto* dump = app.add_flag("--dump", o.dump, "dumps on, into /data/local/tmp/dump/; list the files written");
    app.add_option(
           "--device", o.device, "OpenCL device type: gpu, cpu or all (default all, or TARVO_OPENCL_DEVICE_TYPE)")
        ->type_name("TYPE")
        ->check(CLI::IsMember({"gpu", "cpu", "all"}));
    app.add_option("--log-level", o.logLevel, "plug-in log level: debug, info, warning or error (default warning)")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
    app.add_flag("--json", o.json, "one JSON summary object on stdout; the human text goes to stderr");
    app.add_flag("--no-check", o.noCheck, "skip the comparison with the CPU reference");
    // Each pair contradicts itself: two sources for the input, a seed with nothing to generate,
    // saving a target that is already a file, and two uses of the single diagnostic mode.
    input->excludes(shape);
    seed->excludes(input);
    save->excludes(load);
    profile->excludes(dump);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are also ParseErrors in CLI11, so their handlers must stay
        // above the general one, or asking for help would end as a usage error.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Returns the tool's own status 2, since CLI11's exit would supply a code of its own for
        // each kind of error.
        std::fprintf(stderr, "tarvo-run: %s (see tarvo-run --help)\n", e.what());
        return EXIT_USAGE;
    }
    // An empty value would otherwise read as "not given" and pick another job.
    for (const CLI::Option* option : app.get_options()) {
        // Flags take no value and have a type size of 0, so they are passed over. Only the last
        // value is examined.
        if (option->count() > 0 && option->get_type_size() != 0 && !option->results().empty() &&
            option->results().back().empty()) {
            std::fprintf(stderr, "tarvo-run: %s needs a value, not an empty string\n", option->get_name().c_str());
            return EXIT_USAGE;
        }
    }
    // The seed may be any 64-bit value, including 0, so the text only has to be a number that
    // fits. Without --seed the default in Options stays.
    if (seed->count() > 0 && !ParseCount(seedText, UINT64_MAX, o.seed)) {
        std::fprintf(stderr, "tarvo-run: --seed %s: the seed must be a whole number from 0 to %llu\n",
            seedText.c_str(), static_cast<unsigned long long>(UINT64_MAX));
        return EXIT_USAGE;
    }
    uint64_t runs = 1;
    // ParseCount accepts "0", so the lower bound needs its own test. Without the option `runs`
    // keeps its 1.
    if (iterations->count() > 0 && (!ParseCount(iterationsText, MAX_ITERATIONS, runs) || runs < 1)) {
        std::fprintf(stderr, "tarvo-run: --iterations %s: give a whole number from 1 to %llu\n",
            iterationsText.c_str(), static_cast<unsigned long long>(MAX_ITERATIONS));
        return EXIT_USAGE;
    }
    // The cast cannot overflow: the value is at most 10000000.
    o.iterations = static_cast<int64_t>(runs);
    try {
        const int status = Run(o);
        // With --json the summary is the output: losing it is a failure.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fprintf(stderr, "tarvo-run: cannot write to standard output: %s\n", std::strerror(errno));
            return EXIT_RUN_FAILED;
        }
        return status;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "tarvo-run: %s\n", failure.sentence.c_str());
        // A usage error is reported on stderr alone. A failed run also gives a JSON object, so a
        // program reading stdout gets an answer with "ok" set to false.
        if (o.json && failure.status == EXIT_RUN_FAILED) {
            const Json summary = {{"ok", false}, {"exit_status", failure.status}, {"error", failure.sentence}};
            std::printf("%s\n", JsonText(summary).c_str());
        }
        return failure.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tarvo-run: out of memory\n");
        return EXIT_RUN_FAILED;
    } catch (const std::exception& e) {
        // Caught so that the stack unwinds and the temporary trace file goes.
        std::fprintf(stderr, "tarvo-run: the run stopped on an unexpected error: %s\n", e.what());
        return EXIT_RUN_FAILED;
    }
}
