// tarvo-dump: turns an op output dump (the raw RGBA half texels of a GPU
// image) back into the NCHW tensor it holds, as .npy and optionally .png.
#include "tarvo_version.h"
#include "infra/common/regular_file.h"
#include "tools/common/cli.h"
#include "tools/common/file_bytes.h"
#include "tools/common/tensor_io.h"
#include "tools/tarvo_dump/dump_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const int EXIT_OK = 0;
const int EXIT_IO = 1;    // a file could not be read or written
const int EXIT_USAGE = 2; // the command line cannot be carried out as given

const tarvo_tools::ToolHelp& Help()
{
    // Static, so the returned reference stays valid after the call. The first example's name reads
    // as shape 1x3x8x8, element count 1 * 3 * 8 * 8 = 192 and index 0.
    static const tarvo_tools::ToolHelp help = {
        "tarvo-dump",
        TARVO_VERSION,
        "tarvo-dump [OPTIONS] FILE.dump",
        "Decodes an op output dump (the RGBA half texels of a GPU image, row by row, as the plug-in writes them) "
        "into the NCHW tensor it holds and writes it as a float16 .npy file, and on request as a PNG.",
        {
            {"tarvo-dump dumps/tarvo_run_4242_plainresize_1_3_8_8_192_0.dump",
                "the tensor, shape from the file name, into the same name with .npy"},
            {"tarvo-dump --png out.png --output out.npy x.dump", "also as an 8-bit image"},
            {"tarvo-dump --shape 1x5x4x4 x.dump", "a file whose name does not carry the shape"},
        },
        {},
        {
            {EXIT_OK, "done"},
            {EXIT_IO, "a file could not be read or written"},
            {EXIT_USAGE, "bad usage: a bad or unknown shape, a shape that does not fit the file's size, a PNG for a "
                         "tensor that is not an image"},
        },
    };
    return help;
}

// The shared format code ends its sentences with a full stop; the tools' do not.
int Fail(int status, std::string sentence)
{
    // Returns `status` unchanged, so a caller can report and leave in one return statement.
    while (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    std::fprintf(stderr, "tarvo-dump: %s\n", sentence.c_str());
    return status;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix)
{
    // Only `text` is folded, and only A to Z, so `suffix` must be given in lower case: "OUT.NPY"
    // matches ".npy", but nothing matches ".NPY".
    if (text.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        char ch = text[text.size() - suffix.size() + i];
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (ch != suffix[i]) {
            return false;
        }
    }
    return true;
}

// An empty string means the option was not given; ParseArguments fills in `output` before Run sees
// it.
struct Options {
    std::string input;
    std::string shape;
    std::string output;
    std::string png;
};

// Returns -1 to go on, or the exit status.
int ParseArguments(int argc, char** argv, Options& options)
{
    const tarvo_tools::ToolHelp& help = Help();
    std::unique_ptr<CLI::App> app = tarvo_tools::MakeApp(help);
    app->add_option("FILE.dump", options.input, "the dump file")->required();
    app->add_option("--shape", options.shape,
           "the tensor's shape; without it the shape is read from the file name "
           "<model><node>_<dims>_<count>_<index>.dump")
        ->type_name("NxCxHxW");
    app->add_option("--output", options.output, "where to write the tensor")
        ->type_name("OUT.npy")
        ->default_str("FILE with .dump replaced by .npy");
    app->add_option("--png", options.png, "also write the tensor as an 8-bit image (N = 1 and C of 1, 3 or 4; values "
                                          "clamped to [0, 1])")
        ->type_name("OUT.png");
    const int parsed = tarvo_tools::ParseCommandLine(*app, help, argc, argv, EXIT_USAGE);
    // Zero or more is a finished exit status to hand on; a negative value means the options were
    // parsed and the work goes on.
    if (parsed >= 0) {
        return parsed;
    }
    const auto usage = [](const std::string& sentence) {
        return Fail(EXIT_USAGE, tarvo_tools::WithHelpPointer("tarvo-dump", sentence));
    };
    if (!options.output.empty() && !EndsWithNoCase(options.output, ".npy")) {
        return usage("--output " + options.output + ": the tensor is written as .npy, so the name must end in .npy");
    }
    if (!options.png.empty() && !EndsWithNoCase(options.png, ".png")) {
        return usage("--png " + options.png + ": the name must end in .png");
    }
    if (options.output.empty()) {
        // x.dump becomes x.npy, the 5 being the length of ".dump"; a name with another ending
        // keeps it, so x.bin becomes x.bin.npy.
        options.output = options.input;
        if (EndsWithNoCase(options.output, ".dump")) {
            options.output.resize(options.output.size() - 5);
        }
        options.output += ".npy";
    }
    // Compared after the default name is filled in, so a derived output is checked too, and before
    // anything is opened for writing.
    if (tarvo_tools::SameFile(options.output, options.input) || tarvo_tools::SameFile(options.png, options.input)) {
        return usage("an output would overwrite the dump file " + options.input + "; give it another name");
    }
    if (tarvo_tools::SameFile(options.png, options.output)) {
        return usage("--png and --output both name " + options.png + "; give each its own file");
    }
    return -1;
}

// Lets unique_ptr close the file on every early return in Run.
struct FileCloser {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

// A usage error: the sentence, without its full stop, and where to look.
int UsageFail(std::string sentence)
{
    // Fail strips only the end of the text WithHelpPointer returns, so the sentence's own full
    // stop has to go before that call.
    while (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return Fail(EXIT_USAGE, tarvo_tools::WithHelpPointer("tarvo-dump", sentence));
}

int Run(const Options& options)
{
    // The file first: one that is missing or unreadable is said before
    // anything about its name or the shape.
    const char* reason = nullptr;
    const int fd = vexa::OpenWithoutBlocking(options.input.c_str(), O_RDONLY, 0, vexa::OpenedFileKind::REGULAR, reason);
    if (fd < 0 && reason != nullptr) {
        return Fail(EXIT_IO, "cannot read " + options.input + ": " + reason + ".");
    }
    if (fd < 0) {
        return Fail(EXIT_IO, "cannot open " + options.input + ": " + std::strerror(errno) + ".");
    }
    // On success the stream owns the descriptor and closes it; when fdopen fails the descriptor is
    // still ours, hence the close below.
    std::unique_ptr<std::FILE, FileCloser> opened(fdopen(fd, "rb"));
    if (opened == nullptr) {
        close(fd);
        return Fail(EXIT_IO, "cannot open " + options.input + ": " + std::strerror(errno) + ".");
    }
    std::FILE* file = opened.get();

    std::array<int64_t, 4> shape{};
    std::string source;
    if (!options.shape.empty()) {
        std::vector<int64_t> extents;
        std::string error;
        if (!tarvo_tools::ParseExtents(options.shape, 4, extents, error)) {
            return UsageFail(error);
        }
        std::copy(extents.begin(), extents.end(), shape.begin());
        source = "from --shape";
    } else {
        std::string why;
        if (!tarvo_tools::DumpShapeFromName(options.input, shape, why)) {
            return UsageFail("cannot tell the shape from the file name " + options.input + " (" + why +
                                        "); pass --shape NxCxHxW");
        }
        source = "from the file name";
    }
    const std::string shapeText = tarvo_tools::ShapeText(shape);
    uint64_t width = 0;
    uint64_t height = 0;
    // Has to precede the arithmetic below: it refuses extents that are not positive, so the
    // division by the width cannot be by zero, and it bounds the image's byte size to 64 bits.
    if (!tarvo_tools::DumpImageExtents(shape, width, height)) {
        return UsageFail("the shape " + shapeText + " is too large for an image.");
    }
    // Extents fit in 31 bits each, so the product of the first three cannot wrap.
    const uint64_t planes = static_cast<uint64_t>(shape[0]) * static_cast<uint64_t>(shape[1]);
    const uint64_t limit = static_cast<uint64_t>(tarvo_tools::MAX_TENSOR_ELEMENTS);
    // Dividing the limit instead of multiplying by the fourth extent avoids a product that could
    // wrap, and gives the same answer in whole numbers. For 1x4x8192x8192 both sides are 32768 and
    // the shape is accepted at exactly 2^28 elements; a height of 8193 gives 32772 and is refused.
    if (planes * static_cast<uint64_t>(shape[2]) > limit / static_cast<uint64_t>(shape[3])) {
        return UsageFail("the shape " + shapeText + " holds more than 268435456 (2^28) elements, the most a "
                                "tensor may hold.");
    }
    // Checked before anything is written, so an impossible PNG does not leave a lone .npy behind.
    if (!options.png.empty() && (shape[0] != 1 || (shape[1] != 1 && shape[1] != 3 && shape[1] != 4))) {
        return UsageFail("--png needs N = 1 and C of 1, 3 or 4, but the tensor is " + shapeText + ".");
    }

    // Size first, so a wrong shape never makes us read (or allocate) a huge file.
    const uint64_t expected = width * height * 8;
    std::vector<uint16_t> texels;
    bool readFailed = false;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        std::rewind(file);
        if (size >= 0 && static_cast<uint64_t>(size) == expected) {
            // Read straight into the halves, then put them in host order.
            texels.resize(static_cast<size_t>(expected / 2));
            readFailed = std::fread(texels.data(), 2, texels.size(), file) != texels.size();
            for (uint16_t& texel : texels) {
                // Reassembled from its bytes in file order, so the value is the same on any host:
                // 00 3c gives 0x3c00, which is 1.0.
                const auto* b = reinterpret_cast<const uint8_t*>(&texel);
                texel = static_cast<uint16_t>(b[0] | b[1] << 8); // little endian
            }
        } else if (size >= 0) {
            return UsageFail(options.input + " holds " + std::to_string(size) + " bytes, but a " + shapeText +
                                        " tensor is an image of " + std::to_string(width) + " x " +
                                        std::to_string(height) + " texels, " + std::to_string(expected) + " bytes.");
        } else {
            readFailed = true;
        }
    } else {
        readFailed = true;
    }
    // Saved first because closing the file may change errno.
    const int readErrno = errno;
    opened.reset();
    if (readFailed) {
        return Fail(EXIT_IO, "cannot read " + options.input + ": " + std::strerror(readErrno) + ".");
    }

    tarvo_tools::Tensor tensor;
    tensor.shape = shape;
    tensor.half = tarvo_tools::DumpTexelsToNchw(shape, texels);

    std::string error;
    if (!tarvo_tools::SaveTensor(options.output, tensor, error)) {
        return Fail(EXIT_IO, error);
    }
    std::printf("wrote %s: %s float16 tensor (shape %s)\n", options.output.c_str(), shapeText.c_str(), source.c_str());
    if (!options.png.empty()) {
        // The .npy is already written and reported by now, and it stays in place when the PNG
        // fails, although the exit status is then 1.
        if (!tarvo_tools::SaveTensor(options.png, tensor, error)) {
            return Fail(EXIT_IO, error);
        }
        std::printf("wrote %s\n", options.png.c_str());
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // A status of zero or more, from help or a usage error for instance, is already the exit
    // status, and Run is not called. Otherwise Run finishes before FinishStandardOutput is
    // entered, as its result is an argument.
    const int status = ParseArguments(argc, argv, options);
    // What it wrote is reported on stdout; a lost report is a failure too.
    return tarvo_tools::FinishStandardOutput("tarvo-dump", status >= 0 ? status : Run(options), EXIT_IO);
}
