/*
 * Settles everything about a run that can be known before the plug-in is loaded, and refuses the
 * rest through Usage, which does not return. MakePlan first takes the checks that need only names,
 * then either fills in the default job with its two modes or builds a single mode from --input,
 * --shape or --load. For --load, ReadTargetFile fetches the bytes and InspectTarget reads shapes
 * and mode out of them, and the other options must agree with these. Output names are compared
 * before a tensor or target file is opened, and nothing is written here.
 */
#include "tools/tarvo_run/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/common/file_bytes.h"
#include "tools/tarvo_run/failure.h"
#include "tools/tarvo_run/test_image.h"
#include "zu/graph.h"

namespace tarvo_run {

namespace {

// Kept as text so that the defaults go through ParseShape just as a typed value does.
constexpr const char* DEFAULT_SHAPE = "1x3x224x224";
constexpr const char* DEFAULT_SIZE = "448x448";

// The length test comes first because the subtraction would wrap for a text shorter than `tail`.
// The comparison is case-sensitive, so "a.PNG" does not end with ".png".
bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The graph library's header, 20 bytes at most: enough to refuse a file
// that is no saved graph before the rest of it is read.
constexpr size_t TARGET_HEADER_BYTES = 20;
// A resize target is a few KB; the file of a larger one is not read.
constexpr uint64_t MAX_TARGET_BYTES = uint64_t{16} << 20;

// Reads in two steps, the header and then the whole file, so that a wrong or huge file is refused
// after a few bytes. A file shorter than the header is read only as far as it goes. The full
// contents are judged later, by InspectTarget.
std::vector<uint8_t> ReadTargetFile(const std::string& path)
{
    tarvo_tools::RegularFileReader file;
    tarvo_tools::FileReadError error;
    std::vector<uint8_t> bytes;
    if (!file.Open(path, error) ||
        !file.Read(0, static_cast<size_t>(std::min<uint64_t>(file.Size(), TARGET_HEADER_BYTES)), bytes, error)) {
        Usage("cannot read the compiled target " + path + ": " + error.reason);
    }
    // A wrong magic or format version is refused on the header alone.
    auto graph = zu::ComputeGraph::Make("header");
    std::string reason;
    // Even a good target is expected to fail this Load, since it sees no more than the header. So
    // only the two reasons that the header alone can prove are acted on, and any other failure is
    // left for the full load. rfind(text, 0) == 0 means "starts with": the test depends on the
    // wording of the graph library's reasons, and must change along with it.
    if (graph != nullptr && !graph->ROLE(GraphSerializer).Load(bytes.data(), bytes.size(), reason) &&
        (reason.rfind("not a saved graph", 0) == 0 || reason.rfind("format version", 0) == 0)) {
        Usage(path + " does not hold a compiled target: " + reason);
    }
    // Comes after the header test so that a large file of another kind is told that it is no saved
    // graph, not that it is too long.
    if (file.Size() > MAX_TARGET_BYTES) {
        Usage(path + " does not hold a compiled target: it is " + std::to_string(file.Size()) +
              " bytes long, more than the " + std::to_string(MAX_TARGET_BYTES) + " a compiled target may have");
    }
    if (!file.Read(0, static_cast<size_t>(file.Size()), bytes, error)) {
        Usage("cannot read the compiled target " + path + ": " + error.reason);
    }
    return bytes;
}

// A shape refused before anything of its size is made.
void RefuseTooLarge(const Shape4& shape, const std::string& what)
{
    if (Elements(shape) > MAX_ELEMENTS) {
        Usage(what + " " + Describe(shape) + " is too large: at most " + std::to_string(MAX_ELEMENTS) + " elements");
    }
}

// Reproducible values in [0, 1): the top 24 bits of a 64-bit Mersenne
// twister, the same on every platform.
tarvo_tools::Tensor RandomTensor(const Shape4& shape, uint64_t seed)
{
    // The shape must be positive and within MAX_ELEMENTS, since the buffer is allocated from it at
    // once; the callers check that first.
    tarvo_tools::Tensor tensor;
    tensor.shape = shape;
    tensor.half.resize(static_cast<size_t>(Elements(shape)));
    // The standard fixes the sequence of mt19937_64 but leaves the algorithms of its distributions
    // to each library, so the values are made from the raw draws.
    std::mt19937_64 generator(seed);
    for (auto& value : tensor.half) {
        // Shifting right by 40 leaves 24 bits, which a float holds exactly, and 16777216 is 2^24.
        // Top bits of 8388608, for example, give 0.5. The only rounding is the one in FloatToHalf.
        value = tarvo_tools::FloatToHalf(static_cast<float>(generator() >> 40) / 16777216.0F);
    }
    return tensor;
}

// What a saved target says about itself: the shapes of its one input and
// one output, and the resize mode.
struct TargetInfo {
    Shape4 input{};
    Shape4 output{};
    bool alignCorners = false;
};

// Accepts only four positive extents, so unknown or empty dimensions are refused. On failure `out`
// may be partly written, and the callers stop there.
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
    auto graph = zu::ComputeGraph::Make("restored");
    // This text is what the user sees if Make returns null, because Load is then not called and
    // cannot set a reason.
    std::string reason = "out of memory";
    if (graph == nullptr || !graph->ROLE(GraphSerializer).Load(bytes.data(), bytes.size(), reason)) {
        Usage(path + " does not hold a compiled target: " + reason);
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
            if (!ToShape4(desc->GetOutputDesc(0).GetShape(), info.input) ||
                desc->GetOutputDesc(0).GetDataType() != zu::DT_FLOAT16) {
                Usage(path + " holds a compiled target whose input is not a 4-D float16 tensor");
            }
        } else if (desc->GetType() == "ResizeBilinear") {
            ++resizes;
            if (!ToShape4(desc->GetOutputDesc(0).GetShape(), info.output)) {
                Usage(path + " holds a compiled target whose resize output is not a 4-D tensor");
            }
            bool align = false;
            // A target without the attribute counts as not aligned: both the lookup and the value
            // it found must be true.
            info.alignCorners = zu::AttrUtils::GetBool(*desc, "align_corners", align) && align;
        }
    }
    // The loop overwrites `info` for each match, so only these counts prove that the shapes come
    // from one input and one resize. A graph lacking either would otherwise pass on the zero
    // extents `info` starts with. Nodes of other types are not counted.
    if (data != 1 || resizes != 1) {
        Usage(path + " holds a compiled target that is not a single-input resize graph");
    }
    if (info.output[0] != info.input[0] || info.output[1] != info.input[1]) {
        Usage(path + " holds a compiled target whose resize maps " + Describe(info.input) + " to " +
              Describe(info.output) + ", which changes N or C");
    }
    return info;
}

// The parser names the option (by the count) in its sentence.
Shape4 ParseShape(const std::string& text, size_t count)
{
    std::vector<int64_t> extents;
    std::string error;
    if (!tarvo_tools::ParseExtents(text, count, extents, error)) {
        Usage(WithoutPeriod(error));
    }
    Shape4 shape{};
    // The extents are placed at the end of the NCHW shape: with count 2, "600x800" becomes {0, 0,
    // 600, 800}. Callers asking for a size must therefore read only elements 2 and 3 and take N
    // and C from the input.
    std::copy(extents.begin(), extents.end(), shape.begin() + static_cast<std::ptrdiff_t>(4 - count));
    return shape;
}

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

// The default job's file names, and --error-map's second one beside it.
std::string WithMode(const std::string& path, const std::string& suffix)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // A dot counts only within the last path component. "out/err.png" with "_aligned" becomes
    // "out/err_aligned.png", while "out.d/err" has its dot before the slash and becomes
    // "out.d/err_aligned".
    const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return extension ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

// `option` is the option as the user types it, used only to word the refusal.
struct NamedPath {
    const char* option;
    std::string path;
};

// No output may overwrite an input or another output: checked before any
// file is read or written.
void CheckDistinctFiles(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs)
{
    // Each output is held against all inputs and then against the outputs before it, so every pair
    // of outputs is compared once. Two inputs are never compared, as reading one file twice does
    // no harm. Options not given arrive as empty paths, so the loop relies on SameFile not
    // matching those with each other.
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const NamedPath& input : inputs) {
            if (tarvo_tools::SameFile(outputs[i].path, input.path)) {
                Usage(std::string(outputs[i].option) + " would overwrite the " + input.option + " file " +
                      input.path + "; give it another name");
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (tarvo_tools::SameFile(outputs[i].path, outputs[j].path)) {
                Usage(std::string(outputs[i].option) + " and " + outputs[j].option + " both name " +
                      outputs[i].path + "; give each its own file");
            }
        }
    }
}

void CheckErrorMapPath(const std::string& path)
{
    if (!EndsWith(path, ".png")) {
        Usage("--error-map " + path + ": the name must end in .png");
    }
}

void CheckDumpDirectory(const std::string& dir)
{
    struct stat status = {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        Usage("--dump " + dir + ": the dump files are moved into a directory, and there is none of that name");
    }
}

} // namespace

// The order matters: names before contents, target before input, input before output shape. Each
// step uses what the earlier ones have established, and the first refusal ends the call, so a
// caller never sees a half-made plan.
Plan MakePlan(const Options& o)
{
    Plan plan;
    // --load alone is not the default job: it runs one mode, the target's, on a random input.
    plan.defaultJob = o.input.empty() && o.shape.empty() && o.load.empty();
    if (!o.errorMap.empty()) {
        CheckErrorMapPath(o.errorMap);
    }
    if (!o.dump.empty()) {
        CheckDumpDirectory(o.dump);
    }
    if (plan.defaultJob) {
        if (o.alignCorners) {
            Usage("--align-corners picks one mode, but the default job runs both: give --shape or --input as well");
        }
        if (!o.save.empty()) {
            Usage("--save needs one mode, but the default job runs both: give --shape or --input as well");
        }
        const Shape4 in = ParseShape(DEFAULT_SHAPE, 4);
        const Shape4 size = ParseShape(o.size.empty() ? DEFAULT_SIZE : o.size, 2);
        std::string dir = o.output.empty() ? "." : o.output;
        struct stat status = {};
        if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            Usage("--output " + dir + ": the default job writes three files and needs an existing directory here");
        }
        // `dir` cannot be empty here, since an empty --output has become ".", so back() is valid.
        if (dir.back() != '/') {
            dir += '/';
        }
        plan.inputImagePath = dir + "input.png";
        // CheckErrorMapPath has made sure of the .png ending, so the suffix lands before it:
        // "err.png" gives "err_aligned.png". The empty case is kept apart because WithMode would
        // turn "" into a file name.
        const std::string alignedMap = o.errorMap.empty() ? "" : WithMode(o.errorMap, "_aligned");
        plan.modes = {{"plain", false, dir + "resized.png", o.errorMap},
            {"aligned", true, dir + "resized_aligned.png", alignedMap}};
        // The derived names are included, so a --profile that points at resized.png in the output
        // directory is refused, as is an --error-map that names one of the three PNGs.
        CheckDistinctFiles({}, {{"--output", plan.inputImagePath}, {"--output", plan.modes[0].outputPath},
                                   {"--output", plan.modes[1].outputPath}, {"--profile", o.profile},
                                   {"--error-map", o.errorMap}, {"--error-map", alignedMap}});
        plan.input = TestImage(in, o.seed);
        plan.output = {in[0], in[1], size[2], size[3]};
        return plan;
    }

    CheckDistinctFiles({{"--input", o.input}, {"--load", o.load}},
        {{"--output", o.output}, {"--save", o.save}, {"--profile", o.profile}, {"--error-map", o.errorMap}});

    TargetInfo target;
    if (!o.load.empty()) {
        plan.loadedTarget = ReadTargetFile(o.load);
        target = InspectTarget(plan.loadedTarget, o.load);
        // Has to come before RandomTensor below, which allocates from target.input when no other
        // input is given. These extents come from a file, so they may be of any size.
        RefuseTooLarge(target.input, "the input of the compiled target in " + o.load + ",");
        RefuseTooLarge(target.output, "the output of the compiled target in " + o.load + ",");
    }
    if (!o.input.empty()) {
        std::string error;
        if (!tarvo_tools::LoadTensor(o.input, plan.input, error)) {
            Usage("--input: " + WithoutPeriod(error));
        }
    } else if (!o.shape.empty()) {
        const Shape4 in = ParseShape(o.shape, 4);
        if (Elements(in) > MAX_ELEMENTS) {
            Usage("--shape " + o.shape + " is too large: at most " + std::to_string(MAX_ELEMENTS) + " elements");
        }
        plan.input = RandomTensor(in, o.seed);
    } else {
        // Reached only with --load, as the default job has already returned.
        plan.input = RandomTensor(target.input, o.seed);
    }
    const Shape4& in = plan.input.shape;
    // A .npy file may hold an array with a zero extent; the shapes from a target were already held
    // to positive extents by ToShape4.
    if (std::find(in.begin(), in.end(), 0) != in.end()) {
        Usage("--input " + o.input + " holds an empty " + Describe(in) + " array; every extent must be positive");
    }
    RefuseTooLarge(in, "the input");
    bool align = o.alignCorners;
    if (!o.load.empty()) {
        // The target was compiled for fixed shapes, so the input must match in all four extents.
        if (in != target.input) {
            Usage("the input is " + Describe(in) + " but the compiled target in " + o.load + " takes " +
                  Describe(target.input));
        }
        if (!o.size.empty()) {
            const Shape4 size = ParseShape(o.size, 2);
            if (size[2] != target.output[2] || size[3] != target.output[3]) {
                Usage("--size " + o.size + " differs from the compiled target's output " + Describe(target.output));
            }
        }
        // Only this direction is a conflict. A flag left out looks the same as "not aligned", so
        // an aligned target simply runs aligned without the flag.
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
    // For --load this repeats a check already passed; for --size it is the first bound on the
    // output, and even a small input can be given a huge one.
    RefuseTooLarge(plan.output, "the output");
    if (!o.output.empty()) {
        CheckOutputPath(o.output, plan.output);
    }
    // One mode, named after what will really run: with --load, `align` is the target's setting and
    // not the option's.
    plan.modes = {{align ? "aligned" : "plain", align, o.output, o.errorMap}};
    return plan;
}

} // namespace tarvo_run
