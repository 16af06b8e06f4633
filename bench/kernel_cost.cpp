// What each kernel costs on any device, counted by Oclgrind: instructions
// executed, image reads and private-memory bytes per work-item (one output
// pixel, four channels), at Oclgrind's default optimisation level and at -O1
// to -O3, on small images.
//
// Every kernel launch runs in a child of this program that loads Oclgrind's
// runtime (liboclgrind-rt.so) as its OpenCL driver, with instruction counting
// on (OCLGRIND_INST_COUNTS=1): Oclgrind prints the launch's histogram of
// executed instructions on standard output when the kernel ends, and the
// child writes nothing else there. The child uploads its inputs without a
// kernel, so the one histogram is that of the kernel measured.
//
//   kernel_cost [--oclgrind PATH] [--check]
//
// --check: exit 1 unless every kernel runs without private memory at every
// level shown, and "Bilinear" within its instruction budget at the default
// level.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "cls/tarvo/execute/op_executor/resizebilinear_op_executor.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_program_texts.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace {

// Runs as two kinds of process built from the same tables. The parent, Measure, walks each case at
// each level, starts this program again with "--launch" and the two table indices, and reads the
// child's standard output. The child, Launch, opens the device, builds the kernel, binds its
// arguments, runs it once and waits. ParseHistogram then adds up the printed counts, and Measure
// divides them by the number of work-items before printing a row and, under --check, comparing it
// with the limits. Since only indices cross over, parent and child must agree on the order of
// CASES and LEVELS.
constexpr const char* DEFAULT_OCLGRIND = "/usr/lib/oclgrind/liboclgrind-rt.so";

// One launch: the kernel over the image (or, for the conversions, the
// tensor) of an N x C x H x W input resized to outH x outW.
struct CostCase {
    // Looked up in OP_TYPE_ADAPTER, passed to clCreateKernel and searched for in the histogram
    // header. Its text also picks the argument list in Launch, so a new name has to fit those
    // tests.
    const char* kernel;
    int n, c, h, w;
    int outH, outW; // the input's own for the conversions
};

const CostCase CASES[] = {
    {"NCHWBufferToImage", 1, 3, 16, 16, 16, 16},
    {"ImageToNCHWBuffer", 1, 3, 16, 16, 16, 16},
    {"Bilinear", 1, 3, 16, 16, 32, 32},
    {"Bilinear", 1, 3, 32, 32, 16, 16},
    {"BilinearAlignCorners", 1, 3, 16, 16, 32, 32},
    {"BilinearAlignCorners", 1, 3, 32, 32, 16, 16},
    {"BilinearAlignCornersFloat", 1, 3, 16, 16, 32, 32},
    {"BilinearAlignCornersFloat", 1, 3, 32, 32, 16, 16},
};
constexpr size_t CASE_COUNT = sizeof(CASES) / sizeof(CASES[0]);

struct Level {
    const char* name;
    const char* option; // added to the build options
};
// The default level must stay first: Measure applies the instruction budget at index 0 only.
const Level LEVELS[] = {{"default", ""}, {"-O1", "-O1"}, {"-O2", "-O2"}, {"-O3", "-O3"}};
constexpr size_t LEVEL_COUNT = sizeof(LEVELS) / sizeof(LEVELS[0]);

// Instructions per work-item at Oclgrind's default level that a kernel must
// stay within under --check.
const std::map<std::string, double> DEFAULT_LEVEL_BUDGET = {{"Bilinear", 80.0}};

// Four channels share one pixel, and blocks of channels lie side by side. With c = 3 and outW =
// 32, (3 + 3) / 4 = 1 block gives a width of 32; 5 channels would give 2 blocks and 64.
int ImageWidth(const CostCase& c) { return (c.c + 3) / 4 * c.outW; }
// The images of a batch are stacked downwards, so the height grows with n.
int ImageHeight(const CostCase& c) { return c.n * c.outH; }
// Compares the first 8 characters only, so the align-corners variants count as resizes too.
bool IsResize(const CostCase& c) { return std::strncmp(c.kernel, "Bilinear", 8) == 0; }

std::string Describe(const CostCase& c)
{
    std::ostringstream os;
    os << c.n << "x" << c.c << "x" << c.h << "x" << c.w;
    if (IsResize(c)) {
        os << " -> " << c.outH << "x" << c.outW;
    }
    return os.str();
}

// ------------------------------------------------------------ the child ----

[[noreturn]] void Fail(const std::string& what)
{
    // Goes to standard error because the child's standard output is reserved for the histogram.
    std::fprintf(stderr, "kernel_cost: %s\n", what.c_str());
    std::exit(1);
}

template <typename Fn>
Fn Need(const char* name)
{
    // Resolved by name at run time, on each call, so the driver is the library the wrapper has
    // loaded.
    Fn function = tarvo::GetOpenclFunction<Fn>(name);
    if (function == nullptr) {
        Fail(std::string("the driver has no ") + name);
    }
    return function;
}
// Takes the function type and the looked-up string from one token, so they cannot disagree.
// decltype does not evaluate its operand, so no link-time reference to the OpenCL function arises.
#define CL(name) Need<decltype(&::name)>(#name)

void Check(cl_int err, const char* what)
{
    if (err != CL_SUCCESS) {
        Fail(std::string(what) + " failed: " + tarvo::OpenclErrorName(err));
    }
}

// Seeded halves in [0.25, 1) (bits 0x3400 to 0x3bff), for images and buffers alike.
std::vector<uint16_t> Halves(size_t count)
{
    // The generator restarts from the same seed on each call, so a case gets the same input at
    // every level and the counts can be compared.
    std::mt19937 gen(20);
    std::uniform_int_distribution<int> bits(0x3400, 0x3bff);
    std::vector<uint16_t> values(count);
    for (uint16_t& v : values) {
        v = static_cast<uint16_t>(bits(gen));
    }
    return values;
}

// Plain handles with no destructor: Launch releases the queue and the context itself, after its
// last use of them.
struct Device {
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    bool fp16 = false;
};

Device OpenDevice()
{
    Device d;
    cl_platform_id platform = nullptr;
    Check(CL(clGetPlatformIDs)(1, &platform, nullptr), "clGetPlatformIDs");
    Check(CL(clGetDeviceIDs)(platform, CL_DEVICE_TYPE_ALL, 1, &d.device, nullptr), "clGetDeviceIDs");
    // Asked twice: first for the length, which includes the closing null, then for the text.
    size_t size = 0;
    Check(CL(clGetDeviceInfo)(d.device, CL_DEVICE_EXTENSIONS, 0, nullptr, &size), "clGetDeviceInfo");
    std::string extensions(size, '\0');
    Check(CL(clGetDeviceInfo)(d.device, CL_DEVICE_EXTENSIONS, size, &extensions[0], nullptr), "clGetDeviceInfo");
    // c_str() drops the closing null, and the added spaces let the name match as a whole word even
    // when it is first or last in the list. Without them a longer extension name containing this
    // one would match too.
    d.fp16 = (" " + std::string(extensions.c_str()) + " ").find(" cl_khr_fp16 ") != std::string::npos;
    cl_int err = CL_SUCCESS;
    d.context = CL(clCreateContext)(nullptr, 1, &d.device, nullptr, nullptr, &err);
    Check(err, "clCreateContext");
    d.queue = CL(clCreateCommandQueue)(d.context, d.device, 0, &err);
    Check(err, "clCreateCommandQueue");
    return d;
}

cl_kernel BuildKernel(const Device& d, const std::string& kernelName, const Level& level)
{
    const auto adapter = tarvo::OP_TYPE_ADAPTER.find(kernelName);
    if (adapter == tarvo::OP_TYPE_ADAPTER.end()) {
        Fail("no kernel named " + kernelName);
    }
    const std::vector<char>& text = tarvo::g_opencl_program_map.at(adapter->second);
    const std::string source(text.begin(), text.end());
    const char* sources[] = {source.c_str()};
    // The length is passed explicitly, so the driver does not depend on a closing null.
    const size_t sizes[] = {source.size()};
    cl_int err = CL_SUCCESS;
    cl_program program = CL(clCreateProgramWithSource)(d.context, 1, sources, sizes, &err);
    Check(err, "clCreateProgramWithSource");
    // The options the plug-in builds with on this device, and the level.
    std::string options = d.fp16 ? "" : tarvo::OPENCL_HALF_FALLBACK_OPTION;
    // The space goes in only when something precedes it: at -O2 a device with fp16 gets "-O2", one
    // without gets the fallback option, a space, then "-O2".
    options += std::string(options.empty() ? "" : " ") + level.option;
    err = CL(clBuildProgram)(program, 1, &d.device, options.c_str(), nullptr, nullptr);
    if (err != CL_SUCCESS) {
        size_t size = 0;
        (void)CL(clGetProgramBuildInfo)(program, d.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string log(size, '\0');
        (void)CL(clGetProgramBuildInfo)(program, d.device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
        Fail(std::string("clBuildProgram failed: ") + tarvo::OpenclErrorName(err) + "\n" + log);
    }
    cl_kernel kernel = CL(clCreateKernel)(program, kernelName.c_str(), &err);
    Check(err, "clCreateKernel");
    (void)CL(clReleaseProgram)(program); // the kernel keeps it
    return kernel;
}

// With pixels, the vector must hold width * height * 4 halves, which are copied while the image is
// created. Without them the contents are undefined, which suits an image the kernel only writes.
// OpenCL demands a null host pointer when no copy flag is set, so flag and pointer depend on the
// same test.
cl_mem Image(const Device& d, int width, int height, std::vector<uint16_t>* pixels)
{
    const cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
    cl_image_desc desc;
    // Zeroed fields matter: a row pitch of 0 tells the driver that the host rows are tightly
    // packed.
    std::memset(&desc, 0, sizeof(desc));
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = static_cast<size_t>(width);
    desc.image_height = static_cast<size_t>(height);
    cl_int err = CL_SUCCESS;
    const cl_mem_flags flags = CL_MEM_READ_WRITE | (pixels != nullptr ? CL_MEM_COPY_HOST_PTR : 0);
    cl_mem image = CL(clCreateImage)(d.context, flags, &format, &desc, pixels != nullptr ? pixels->data() : nullptr,
                                     &err);
    Check(err, "clCreateImage");
    return image;
}

cl_mem Buffer(const Device& d, std::vector<uint16_t>& data)
{
    cl_int err = CL_SUCCESS;
    // The size is in bytes, two for each half.
    cl_mem buffer = CL(clCreateBuffer)(d.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, data.size() * 2,
                                       data.data(), &err);
    Check(err, "clCreateBuffer");
    return buffer;
}

// One kernel argument, bound by index in list order.
struct Arg {
    // The constructors are implicit so that one braced list can mix ints, floats and memory
    // objects. Each records the size of the member it sets, which clSetKernelArg needs later.
    Arg(int v) : size(sizeof(cl_int)), i(v) {}
    Arg(float v) : size(sizeof(cl_float)), f(v) {}
    Arg(cl_mem v) : size(sizeof(cl_mem)), m(v) {}
    size_t size;
    union {
        cl_int i;
        cl_float f;
        cl_mem m;
    };
};

int Launch(size_t caseIndex, size_t levelIndex)
{
    const CostCase& c = CASES[caseIndex];
    const Device d = OpenDevice();
    cl_kernel kernel = BuildKernel(d, c.kernel, LEVELS[levelIndex]);
    const int width = ImageWidth(c);
    const int height = ImageHeight(c);
    // Same packing as ImageWidth, but from the input's own width; for the conversions both come
    // out equal.
    const int inWidth = (c.c + 3) / 4 * c.w;
    const int inHeight = c.n * c.h;
    // The cast comes first so that the whole product is computed in size_t. A 1x3x16x16 input
    // needs 768 halves here, while its image needs 16 * 16 * 4 = 1024, as the fourth channel is
    // stored as well.
    std::vector<uint16_t> tensor = Halves(static_cast<size_t>(c.n) * c.c * c.h * c.w);
    std::vector<uint16_t> pixels = Halves(static_cast<size_t>(inWidth) * inHeight * 4);
    std::vector<cl_mem> memory;
    // Every kernel takes the global width and height first. The position in this list is the
    // argument index, so the order must match the kernel's parameters.
    std::vector<Arg> args = {width, height};
    if (std::strcmp(c.kernel, "NCHWBufferToImage") == 0) {
        // Source first, destination second, in each of the three branches.
        memory = {Buffer(d, tensor), Image(d, width, height, nullptr)};
        args.insert(args.end(), {memory[0], memory[1], c.h, c.w, c.c});
    } else if (std::strcmp(c.kernel, "ImageToNCHWBuffer") == 0) {
        memory = {Image(d, width, height, &pixels), Buffer(d, tensor)};
        args.insert(args.end(), {memory[0], memory[1], c.h, c.w, c.c});
    } else {
        // Also true for the Float variant, whose name contains the same text.
        const bool align = std::strstr(c.kernel, "AlignCorners") != nullptr;
        memory = {Image(d, inWidth, inHeight, &pixels), Image(d, width, height, nullptr)};
        args.insert(args.end(), {memory[0], memory[1], tarvo::ResizeScale(c.h, c.outH, align),
                                 tarvo::ResizeScale(c.w, c.outW, align), c.h, c.w, c.outH, c.outW});
    }
    for (size_t index = 0; index < args.size(); ++index) {
        // Union members share one address, so the address of i serves whichever member was set;
        // the stored size says how many bytes to read.
        Check(CL(clSetKernelArg)(kernel, static_cast<cl_uint>(index), args[index].size, &args[index].i),
              "clSetKernelArg");
    }
    // One work-item per output pixel. Measure divides by this same product.
    const size_t global[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
    Check(CL(clEnqueueNDRangeKernel)(d.queue, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
    // The enqueue returns before the kernel is done; waiting here lets it finish before its memory
    // is released.
    Check(CL(clFinish)(d.queue), "clFinish");
    (void)CL(clReleaseKernel)(kernel);
    for (cl_mem m : memory) {
        (void)CL(clReleaseMemObject)(m);
    }
    (void)CL(clReleaseCommandQueue)(d.queue);
    (void)CL(clReleaseContext)(d.context);
    return 0;
}

// ----------------------------------------------------------- the parent ----

struct Cost {
    // Holds the totals of a launch first, then the same figures per work-item.
    double instructions = 0;
    double imageReads = 0;
    double privateBytes = 0;
};

// Drops the thousands separators, as strtod would stop at the first comma: "1,024 bytes)" becomes
// 1024. Text after the number is ignored, and text without a number gives 0.
double Number(const std::string& digits)
{
    std::string plain;
    for (char ch : digits) {
        if (ch != ',') {
            plain += ch;
        }
    }
    return std::strtod(plain.c_str(), nullptr);
}

// Totals of the histogram Oclgrind printed for `kernel`: lines "COUNT - WHAT"
// up to the first empty line; loads and stores give their bytes as
// "load private (N bytes)".
bool ParseHistogram(const std::string& output, const std::string& kernel, Cost& total)
{
    // The closing quote keeps "Bilinear" from matching the header of "BilinearAlignCorners".
    const std::string header = "Instructions executed for kernel '" + kernel + "':";
    const size_t at = output.find(header);
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream lines(output.substr(at + header.size()));
    std::string line;
    // Without this read, the empty remainder of the header line would end the loop at once.
    std::getline(lines, line); // the rest of the header line
    while (std::getline(lines, line) && line.find_first_not_of(" \t\r") != std::string::npos) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            // One unreadable line rejects the whole output. total may be partly filled by then, so
            // callers must not use it after false.
            return false;
        }
        const double count = Number(line.substr(0, dash));
        const std::string what = line.substr(dash + 3);
        total.instructions += count;
        // "_Z" starts a mangled function name, and the search accepts any overload of read_image.
        // These calls stay in the instruction count as well.
        if (what.rfind("call _Z", 0) == 0 && what.find("read_image") != std::string::npos) {
            total.imageReads += count;
        }
        const size_t bytes = what.find(" private (");
        if (bytes != std::string::npos) {
            // Skips the 10 characters of " private (" to reach the number. It is added as it
            // stands, not multiplied by count, because it already covers all executions on that
            // line.
            total.privateBytes += Number(what.substr(bytes + 10));
        }
    }
    return true;
}

int Measure(const std::string& oclgrind, bool check)
{
    const std::string self = tarvo_bench::SelfPath();
    std::printf("Oclgrind instruction counts per work-item (one output pixel, four channels); driver %s\n",
                oclgrind.c_str());
    std::printf("%-26s %-22s %-8s %12s %12s %14s\n", "kernel", "case", "level", "instructions", "image reads",
                "private bytes");
    int failures = 0;
    for (size_t caseIndex = 0; caseIndex < CASE_COUNT; ++caseIndex) {
        const CostCase& c = CASES[caseIndex];
        // The divisor for the averages: 32 * 32 = 1024 for the 16x16 to 32x32 resize.
        const double items = static_cast<double>(ImageWidth(c)) * ImageHeight(c);
        for (size_t levelIndex = 0; levelIndex < LEVEL_COUNT; ++levelIndex) {
            // Inherited values are removed first, so that the settings added below are the only
            // ones the child sees.
            std::vector<std::string> env = tarvo_bench::EnvironmentWithout(
                {"OCLGRIND_INST_COUNTS", "TARVO_OPENCL_LIBRARY", "HILOG_STDERR"});
            env.emplace_back("OCLGRIND_INST_COUNTS=1");
            env.push_back("TARVO_OPENCL_LIBRARY=" + oclgrind);
            env.emplace_back("HILOG_STDERR=0");
            std::string output;
            // Fresh for each launch, because ParseHistogram adds to what it is given.
            Cost total;
            if (!tarvo_bench::RunChild(self, {"--launch", std::to_string(caseIndex), std::to_string(levelIndex)}, env,
                                       output) ||
                !ParseHistogram(output, c.kernel, total)) {
                std::fprintf(stderr, "kernel_cost: %s %s at %s: no instruction counts from %s\n", c.kernel,
                             Describe(c).c_str(), LEVELS[levelIndex].name, oclgrind.c_str());
                // A launch without counts ends the run even without --check, since the table would
                // be incomplete.
                return 1;
            }
            const Cost cost = {total.instructions / items, total.imageReads / items, total.privateBytes / items};
            std::printf("%-26s %-22s %-8s %12.1f %12.2f %14.1f\n", c.kernel, Describe(c).c_str(),
                        LEVELS[levelIndex].name, cost.instructions, cost.imageReads, cost.privateBytes);
            // Pushes the row out before any message about it goes to standard error, and shows
            // progress when the output is piped.
            std::fflush(stdout);
            if (!check) {
                continue;
            }
            if (cost.privateBytes > 0) {
                std::fprintf(stderr, "kernel_cost: %s %s at %s uses %.1f bytes of private memory per work-item\n",
                             c.kernel, Describe(c).c_str(), LEVELS[levelIndex].name, cost.privateBytes);
                // Counted rather than returned, so that one run reports every kernel over its
                // limits.
                ++failures;
            }
            const auto budget = DEFAULT_LEVEL_BUDGET.find(c.kernel);
            // Kernels missing from the map have no budget, and a cost equal to the budget passes.
            // For 1024 work-items, 80 each allows 81920 instructions in total.
            if (levelIndex == 0 && budget != DEFAULT_LEVEL_BUDGET.end() && cost.instructions > budget->second) {
                std::fprintf(stderr, "kernel_cost: %s %s executes %.1f instructions per work-item, budget %.0f\n",
                             c.kernel, Describe(c).c_str(), cost.instructions, budget->second);
                ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Tested before the ordinary options, which do not know "--launch" and would answer with the
    // usage text.
    if (argc == 4 && std::strcmp(argv[1], "--launch") == 0) {
        const size_t caseIndex = std::strtoul(argv[2], nullptr, 10);
        const size_t levelIndex = std::strtoul(argv[3], nullptr, 10);
        // Both indices are checked here because Launch uses them on the tables directly.
        if (caseIndex >= CASE_COUNT || levelIndex >= LEVEL_COUNT) {
            Fail("no such case or level");
        }
        return Launch(caseIndex, levelIndex);
    }
    std::string oclgrind = DEFAULT_OCLGRIND;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        // As the last argument, --oclgrind has no path to take and falls through to the usage
        // message with exit code 2, which keeps it apart from a failed measurement's 1.
        if (std::strcmp(argv[i], "--oclgrind") == 0 && i + 1 < argc) {
            oclgrind = argv[++i];
        } else if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else {
            std::fprintf(stderr, "usage: %s [--oclgrind PATH] [--check]\n", argv[0]);
            return 2;
        }
    }
    return Measure(oclgrind, check);
}
