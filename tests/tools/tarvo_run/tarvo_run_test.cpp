// tarvo-run as a user runs it: a separate process on PoCL's CPU device (or
// the fake driver), judged by its exit status, its words and the files it
// writes, with results checked against the double-precision resize.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cls/tarvo/client_dump_area.h"
#include "tests/cls/tarvo/resize_reference.h"
#include "tests/opencl_configuration.h"
#include "tests/tools/common/scratch_dir.h"
#include "tests/tools/tool_process.h"
#include "tools/common/tensor_io.h"
#include "tools/common/trace_reader.h"
#include "zu/compute_graph.h"

namespace {

using tarvo_test::Dims;
using tarvo_test::RunTool;
using tarvo_test::ToolResult;

// PoCL through the ICD loader's usual path; nothing inherited from the shell.
const std::vector<std::string> POCL_ENV = {"TARVO_OPENCL_LIBRARY=", "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE=",
    "TARVO_ALIGNED_COORDINATES="};

// A directory of its own for one test or one case, removed with its contents when the object goes
// out of scope. Use it as a local and don't copy it, since the destructor removes whatever stands
// at its path.
class TempDir {
public:
    TempDir()
    {
        // TMPDIR set to an empty string counts as unset. Without that test the pattern would begin
        // with "/tarvo_run_test_" and the directory would be asked for in the root.
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tarvo_run_test_XXXXXX";
        // mkdtemp writes the name it chose over the six X characters, so it needs a writable
        // buffer. The copy from the string brings no terminating zero, which is why one is
        // appended.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // When mkdtemp fails the path is left empty, which a test can check through Path() before
        // building names on it.
        path_ = mkdtemp(name.data()) != nullptr ? name.data() : "";
    }
    ~TempDir()
    {
        // The overload with an error_code reports a failed removal through that argument. The
        // other overload throws filesystem_error, and an exception leaving a destructor would end
        // the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Plain joining of strings, with nothing normalised: "link/." and bytes that are not UTF-8
    // reach the tool as the case wrote them. As an operator it binds tighter than +, so dir / "a"
    // + ": text" first builds the path and then appends the text.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The text streamed into failed assertions, so that a failure in a child process shows what the
// tool said. The stderr marker follows r.out directly and relies on the output ending with a
// newline.
std::string Describe(const ToolResult& r)
{
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Both lists are taken by value because the tool's path is put in front of the arguments as
// argv[0]. An environment entry with nothing after its "=" removes that variable for the child
// instead of setting it to an empty text.
ToolResult RunTarvo(std::vector<std::string> args, std::vector<std::string> env = POCL_ENV)
{
    args.insert(args.begin(), TARVO_RUN_PATH);
    return RunTool(args, env);
}

// A .npy written by hand from the format's definition (version 1.0 header).
void WriteNpy(const std::string& path, const std::string& descr, const std::vector<int64_t>& shape, const void* data,
    size_t bytes)
{
    // Each extent is followed by a comma, the last one included: {3, 4, 5} gives "3, 4, 5, ". A
    // Python tuple may end that way, and a tuple of one element must, so no rank needs special
    // treatment.
    std::string dims;
    for (int64_t d : shape) {
        dims += std::to_string(d) + ", ";
    }
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    // The 10 bytes are the magic (6), the version (2) and the length field (2), and the 1 is the
    // newline added afterwards. Spaces are added until the data begins at a multiple of 64. For
    // "<f2" and 1x1x1x1 the text has 67 characters, so 50 spaces follow: 10 + 117 + 1 = 128.
    while ((10 + header.size() + 1) % 64 != 0) {
        header += ' ';
    }
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    // The length counts the padding and the newline but not the 10 bytes before the text. It goes
    // out low byte first by shifting, so the host's byte order plays no part: 118 is written as
    // 0x76 0x00.
    const uint16_t length = static_cast<uint16_t>(header.size());
    // The count of 8 is given because the version's second byte is zero, where operator<< would
    // take the literal to end.
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(length & 0xff));
    out.put(static_cast<char>(length >> 8));
    out << header;
    // The number of data bytes is the caller's and isn't compared with the shape. The truncated
    // case depends on this: its header promises more data than the file holds.
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// The documented --seed input: the top 24 bits of a 64-bit Mersenne twister
// seeded with N, over 2^24, rounded to half.
std::vector<uint16_t> SeededInput(const Dims& d, uint64_t seed)
{
    // The input is computed here a second time, independently of the tool, so the comparison also
    // covers how --seed is turned into values. An output of 0x8000000000000000 shifted right by 40
    // is 8388608, and over 16777216 that is 0.5. The largest quotient, 1 - 2^-24, rounds up to 1.0
    // in half precision.
    std::mt19937_64 generator(seed);
    std::vector<uint16_t> values(d.Count());
    for (auto& v : values) {
        v = tarvo_test::DoubleToHalf(static_cast<double>(generator() >> 40) / 16777216.0);
    }
    return values;
}

// On failure the result is empty and `problem` says why; on success `problem` is left as it was. A
// test can therefore read several files with the same string and check it once at the end, as the
// saved-target test does.
std::vector<uint16_t> ReadResult(const std::string& path, const Dims& expected, std::string& problem)
{
    tarvo_tools::NpyArray array;
    std::string error;
    if (!tarvo_tools::ReadNpyFile(path, array, error)) {
        problem = error;
        return {};
    }
    const std::vector<int64_t> shape = {expected.n, expected.c, expected.h, expected.w};
    // The reader can take float32 files too and notes it in wasFloat32. Such a file is refused
    // here, because a result in the wrong type would otherwise be converted and compared as if it
    // were right.
    if (array.shape != shape || array.wasFloat32) {
        problem = path + " is not a float16 " + tarvo_test::Describe(expected);
        return {};
    }
    return array.half;
}

// The text that describes a shape in failure messages, such as 1x3x9x7, is also the form --shape
// takes.
std::string ShapeArg(const Dims& d)
{
    return tarvo_test::Describe(d);
}

// --------------------------------------------------------- main paths ----

enum class Source { Seeded, Npy16, Npy32, Png };

// One resize of the main test: where its input comes from, the input's shape, the output's height
// and width, and the sampling mode. N and C pass through the resize unchanged, so the output needs
// just two numbers.
struct MainCase {
    const char* name;
    Source source;
    Dims in;
    int outH;
    int outW;
    bool align;
    const char* coordinates; // --aligned-coordinates, null: not given (half)
};

// The sizes grow in one direction and shrink in the other in some cases, so swapped axes would
// show. Channels are packed four to a block: C = 5 takes two blocks with the second partly filled,
// C = 4 fills one exactly, and 3 and 1 leave one partly empty. The PNG cases have N = 1, with C =
// 3 for colour and C = 1 for gray.
const MainCase MAIN_CASES[] = {
    {"seeded plain", Source::Seeded, {1, 3, 9, 7}, 17, 5, false, nullptr},
    {"seeded aligned", Source::Seeded, {2, 5, 6, 8}, 3, 13, true, nullptr},
    {"seeded aligned, float coordinates", Source::Seeded, {2, 5, 6, 8}, 3, 13, true, "float"},
    {"npy float16 plain", Source::Npy16, {1, 4, 5, 6}, 10, 12, false, nullptr},
    {"npy float32 aligned", Source::Npy32, {2, 3, 4, 4}, 7, 9, true, "half"},
    {"npy float32 aligned, float coordinates", Source::Npy32, {2, 3, 4, 4}, 7, 9, true, "float"},
    {"png rgb plain", Source::Png, {1, 3, 6, 5}, 12, 10, false, nullptr},
    {"png gray aligned", Source::Png, {1, 1, 7, 3}, 4, 8, true, nullptr},
};

// Each case makes its input twice, once in the form the tool reads and once as the halves the tool
// should end up with. After the run, the output file is compared with a reference computed in this
// process, and the tool's own JSON verdict is compared with that same result.
TEST(TarvoRunPocl, ResultsMatchTheDoubleReference)
{
    // Raised before each use, so the cases drawn from it differ from one another, yet a rerun
    // draws the same numbers and a failure can be repeated.
    unsigned seed = 20240611;
    for (const MainCase& c : MAIN_CASES) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so an output left by the case before can't be mistaken
        // for this one's.
        TempDir dir;
        // A file name that is not UTF-8 must not break the JSON summary.
        const std::string output = dir / "out\xfe.npy";
        std::vector<std::string> args = {"--device", "cpu", "--size",
            std::to_string(c.outH) + "x" + std::to_string(c.outW), "--output", output, "--json"};
        std::vector<uint16_t> input;
        if (c.source == Source::Seeded) {
            // The seed 7 must match the --seed argument below, because this copy is what the
            // result is judged against.
            input = SeededInput(c.in, 7);
            args.insert(args.end(), {"--shape", ShapeArg(c.in), "--seed", "7"});
        } else if (c.source == Source::Npy16) {
            // Two bytes per half: the file's data is the bit pattern of the vector that later
            // serves as the reference's input, so no rounding happens on the way.
            input = tarvo_test::RandomHalves(c.in.Count(), 3.0, ++seed);
            WriteNpy(dir / "in.npy", "<f2", {c.in.n, c.in.c, c.in.h, c.in.w}, input.data(), input.size() * 2);
            args.insert(args.end(), {"--input", dir / "in.npy"});
        } else if (c.source == Source::Npy32) {
            // The file holds the floats unrounded while `input` holds them rounded to half. The
            // tool has to narrow them in the same way, or the comparison fails.
            std::mt19937 gen(++seed);
            std::uniform_real_distribution<float> dist(-2.0F, 2.0F);
            std::vector<float> values(c.in.Count());
            for (auto& v : values) {
                v = dist(gen);
                input.push_back(tarvo_test::DoubleToHalf(v));
            }
            WriteNpy(dir / "in.npy", "<f4", {c.in.n, c.in.c, c.in.h, c.in.w}, values.data(), values.size() * 4);
            args.insert(args.end(), {"--input", dir / "in.npy"});
        } else {
            // 8-bit samples k; the tool reads k / 255.
            std::mt19937 gen(++seed);
            tarvo_tools::Tensor image;
            image.shape = {c.in.n, c.in.c, c.in.h, c.in.w};
            for (size_t i = 0; i < c.in.Count(); ++i) {
                // The file stores the level k, not the half. Rounding k / 255 to half moves it by
                // at most 2^-12 below 1, about 0.06 of a level, so saving finds the same k again
                // and the tool starts from the same value.
                const double value = static_cast<double>(gen() % 256) / 255.0;
                input.push_back(tarvo_test::DoubleToHalf(value));
                image.half.push_back(tarvo_test::DoubleToHalf(value));
            }
            std::string error;
            ASSERT_TRUE(tarvo_tools::SaveTensor(dir / "in.png", image, error)) << error;
            args.insert(args.end(), {"--input", dir / "in.png"});
        }
        if (c.align) {
            args.push_back("--align-corners");
        }
        if (c.coordinates != nullptr) {
            args.insert(args.end(), {"--aligned-coordinates", c.coordinates});
        }
        // Exit status 0 already includes the tool's own verdict, since the check is on and a miss
        // exits with 1. What follows tests whether that verdict was deserved.
        const ToolResult r = RunTarvo(args);
        ASSERT_EQ(r.status, 0) << Describe(r);
        std::string problem;
        const Dims out = {c.in.n, c.in.c, c.outH, c.outW};
        const std::vector<uint16_t> result = ReadResult(output, out, problem);
        ASSERT_TRUE(problem.empty()) << problem;
        // Float coordinates: one half step at the input's largest magnitude.
        const bool floatCoordinates = c.align && c.coordinates != nullptr && std::strcmp(c.coordinates, "float") == 0;
        // The magnitude is taken over absolute values because two of the sources produce negative
        // ones. Half steps grow with the exponent, so the allowance has to come from the largest
        // value of this input and not from a constant.
        double largest = 0.0;
        for (uint16_t v : input) {
            largest = std::max(largest, std::fabs(tarvo_test::HalfToDouble(v)));
        }
        // The last argument is extra slack and is 0 unless the aligned coordinates are computed in
        // float, so the other cases are held to the comparison's own limits.
        const tarvo_test::ResizeComparison cmp = tarvo_test::CompareResize(
            c.in, input, c.outH, c.outW, c.align, result, floatCoordinates ? tarvo_test::HalfUlp(largest) : 0.0);
        EXPECT_TRUE(cmp.ok) << "first mismatch " << cmp.firstMismatch;
        // The tool's own reference agrees with ours on the largest error, and
        // the result is within the tolerance of the kernel's definition.
        const nlohmann::json summary = nlohmann::json::parse(r.out);
        const nlohmann::json& check = summary["runs"][0]["check"];
        const double reported = check["double_reference"]["max_abs_error"].get<double>();
        EXPECT_EQ(summary["pass"], true);
        EXPECT_EQ(check["pass"], true);
        // In plain mode the option has no meaning and the summary must hold null. The conditional
        // turns nullptr into a JSON null, so one comparison serves both modes.
        const nlohmann::json coordinates = c.align ? nlohmann::json(floatCoordinates ? "float" : "half") : nullptr;
        EXPECT_EQ(summary["runs"][0]["aligned_coordinates"], coordinates);
        if (floatCoordinates) {
            EXPECT_EQ(check["tolerance"], check["half_step"]) << "one half step, as plain mode";
        }
        EXPECT_LE(check["kernel_definition"]["max_abs_error"].get<double>(), check["tolerance"].get<double>());
        // The replacement concerns the summary alone. The file on disk keeps the raw byte 0xfe in
        // its name, as ReadResult has just opened it under that name.
        EXPECT_EQ(summary["runs"][0]["output"], dir / "out\xef\xbf\xbd.npy"); // U+FFFD in place of the byte
        // The bound has an absolute part for errors near 0 and a relative part for larger ones. It
        // allows for two separate computations of the same maximum and its trip through decimal
        // text.
        EXPECT_NEAR(reported, cmp.largestDeviation, 1e-9 + 1e-9 * cmp.largestDeviation);
    }
}

// The "non-finite" lines of the report: each count with the noun and verb
// its number takes, as "3 values differ ...; 0 non-finite values agree".
struct NonFiniteCase {
    const char* size;                // --size of a resize of one NaN
    std::vector<std::string> lines;  // the report's "  non-finite" lines, in order
};

// Shared by the tests on PoCL and on the fake driver, which differ in the device arguments, the
// environment and the wording they expect. It resizes a single NaN to each size and compares the
// report's lines in order. The exit status isn't asserted, because values that differ can turn the
// run into a miss.
void ExpectNonFiniteLines(const std::vector<NonFiniteCase>& cases, const std::vector<std::string>& deviceArgs,
    const std::vector<std::string>& env)
{
    TempDir dir;
    // A half-precision NaN: the five exponent bits are set and the fraction isn't zero. With a
    // zero fraction, 0x7c00, it would be an infinity.
    const uint16_t nan = 0x7e00;
    WriteNpy(dir / "nan.npy", "<f2", {1, 1, 1, 1}, &nan, sizeof(nan));
    for (const NonFiniteCase& c : cases) {
        SCOPED_TRACE(std::string("--size ") + c.size);
        std::vector<std::string> args = {"--input", dir / "nan.npy", "--size", c.size};
        args.insert(args.end(), deviceArgs.begin(), deviceArgs.end());
        const ToolResult r = RunTarvo(args, env);
        std::vector<std::string> lines;
        std::istringstream text(r.out);
        for (std::string line; std::getline(text, line);) {
            // Calling rfind with position 0 asks whether the line starts with the text. That text
            // is 13 characters long, so the search for a non-blank from 13 skips the padding of
            // the report's column and leaves just the sentence.
            if (line.rfind("  non-finite ", 0) == 0) {
                lines.push_back(line.substr(line.find_first_not_of(' ', 13)));
            }
        }
        // An assertion that ends the helper, because the loop below indexes c.lines by the number
        // of lines found.
        ASSERT_EQ(lines.size(), c.lines.size()) << Describe(r);
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], c.lines[i]) << "line " << i;
        }
    }
}

// A NaN input gives NaN wherever it is read: one output value or two, every
// one agreeing with both references.
TEST(TarvoRunPocl, NonFiniteCountsAreWordedForTheirNumber)
{
    // Both pixels of the 1x2 output are made from the one input pixel, so the count goes from 1 to
    // 2 and the noun and the verb change with it, while 0 takes the plural.
    ExpectNonFiniteLines(
        {
            {"1x1", {"0 values differ in finiteness from the kernel's definition; 1 non-finite value agrees",
                        "0 values differ in finiteness from the double-precision resize; 1 non-finite value agrees"}},
            {"1x2", {"0 values differ in finiteness from the kernel's definition; 2 non-finite values agree",
                        "0 values differ in finiteness from the double-precision resize; 2 non-finite values agree"}},
        },
        {"--device", "cpu"}, POCL_ENV);
}

// An infinity in the input: the blend of the definition makes NaN of it and
// of the neighbour that weighs it 0, the double-precision resize does not,
// so the exact line counts them as differing.
TEST(TarvoRunPocl, AnInfinityIsNaNByTheDefinitionAndNotByTheExactResize)
{
    // Half-precision positive infinity: exponent bits set, fraction zero.
    constexpr uint16_t INF = 0x7c00;
    struct Case {
        const char* what;
        std::vector<uint16_t> input; // 1x1x1xW, resized to 1xW
        std::string kernelLine;
        std::string exactLine;
    };
    // In "two" the row is 0.25, 0.5, inf, 0.75, 1 and the size doesn't change, so each pixel
    // weighs its right neighbour with 0. Pixel 1 then contains 0 times infinity, which is NaN, and
    // so does pixel 2. The exact resize gives 0.5 and infinity there: two differences, the first
    // at index 1. In "one" the lone pixel is its own neighbour.
    const std::vector<Case> cases = {
        {"one", {INF},
            "non-finite      0 values differ in finiteness from the kernel's definition; 1 non-finite value agrees\n",
            "non-finite      1 value differs in finiteness from the double-precision resize (the first at (0, 0, 0, "
            "0)); 0 non-finite values agree\n"},
        {"two", {0x3400, 0x3800, INF, 0x3a00, 0x3c00},
            "non-finite      0 values differ in finiteness from the kernel's definition; 2 non-finite values agree\n",
            "non-finite      2 values differ in finiteness from the double-precision resize (the first at (0, 0, 0, "
            "1)); 0 non-finite values agree\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const int64_t w = static_cast<int64_t>(c.input.size());
        WriteNpy(dir / "in.npy", "<f2", {1, 1, 1, w}, c.input.data(), c.input.size() * 2);
        // The output is as wide as the input, which puts the sample points on the pixels and makes
        // the weights exactly 0 and 1.
        const ToolResult r = RunTarvo({"--input", dir / "in.npy", "--size", "1x" + std::to_string(w)});
        // The run passes although the exact line reports differences, because the verdict goes by
        // the kernel's definition, and that agrees on every value.
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find(c.kernelLine), std::string::npos) << Describe(r);
        EXPECT_NE(r.out.find(c.exactLine), std::string::npos) << Describe(r);
    }
}

// One run compiles and saves, two load the saved target, and the three outputs must agree bit for
// bit. The target is then rewritten in the older format and loaded once more, so a change to the
// format that breaks existing files shows here.
TEST(TarvoRunPocl, SavedTargetRunsBitIdenticalWithoutCompiling)
{
    TempDir dir;
    const ToolResult saved = RunTarvo({"--device", "cpu", "--shape", "1x2x5x7", "--size", "9x3", "--align-corners",
        "--save", dir / "target.bin", "--output", dir / "a.npy"});
    ASSERT_EQ(saved.status, 0) << Describe(saved);
    // The shape comes from the target, the input from the same default seed.
    const ToolResult loaded = RunTarvo({"--device", "cpu", "--load", dir / "target.bin", "--output", dir / "b.npy"});
    ASSERT_EQ(loaded.status, 0) << Describe(loaded);
    // The report names the steps it took. Finding RestoreFromBuffer and no Optimize proves that
    // the graph came from the file and wasn't built again with an equal result.
    EXPECT_NE(loaded.out.find("RestoreFromBuffer"), std::string::npos) << loaded.out;
    EXPECT_EQ(loaded.out.find("Optimize"), std::string::npos) << loaded.out;
    EXPECT_NE(loaded.out.find("aligned resize: 1x2x5x7 -> 1x2x9x3"), std::string::npos) << loaded.out;
    // A --shape beside --load is accepted when it equals the target's own. The refusal of a
    // different one is among the bad inputs further down.
    const ToolResult given =
        RunTarvo({"--device", "cpu", "--load", dir / "target.bin", "--shape", "1x2x5x7", "--output", dir / "c.npy"});
    ASSERT_EQ(given.status, 0) << Describe(given);
    // One string for the three reads: it stays empty unless a read fails, so a single check covers
    // them.
    std::string problem;
    const Dims out = {1, 2, 9, 3};
    const auto a = ReadResult(dir / "a.npy", out, problem);
    const auto b = ReadResult(dir / "b.npy", out, problem);
    const auto c = ReadResult(dir / "c.npy", out, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    // The elements are 16-bit patterns, so this is stricter than comparing numbers: 0 and -0 would
    // count as different.
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i], b[i]) << "index " << i;
        ASSERT_EQ(a[i], c[i]) << "index " << i;
    }
    EXPECT_EQ(loaded.err.find("no checksum"), std::string::npos) << loaded.err;

    // The same target as an earlier version stored it (format 1, no CRC):
    // it still runs, and the tool says what the restore warned, whatever the
    // plug-in's own lines do.
    std::string bytes;
    {
        // The inner block closes the stream as soon as the bytes are copied.
        std::ifstream in(dir / "target.bin", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The checked format begins with 20 bytes: magic (4), version (4), payload length (8) and CRC
    // (4). A file no longer than that holds no payload, and the cuts below would have nothing to
    // work on.
    ASSERT_GT(bytes.size(), 20U);
    std::string version1 = bytes.substr(0, 16) + bytes.substr(20); // magic, version, length; no CRC
    // The version is stored low byte first in bytes 4 to 7, so changing byte 4 is enough to turn
    // it into 1. The length field stays right, as it counts the payload alone.
    version1[4] = 1;
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next run opens it.
    std::ofstream(dir / "v1.bin", std::ios::binary) << version1;
    std::vector<std::string> quiet = POCL_ENV;
    // With the log's echo on stderr switched off, the warning found below must have been printed
    // by tarvo-run itself.
    quiet.push_back("HILOG_STDERR=0");
    const ToolResult old = RunTarvo({"--device", "cpu", "--load", dir / "v1.bin", "--output", dir / "d.npy"}, quiet);
    ASSERT_EQ(old.status, 0) << Describe(old);
    EXPECT_NE(old.err.find("tarvo-run: " + dir / "v1.bin" +
                  ": compiled target in format version 1: it has no checksum, so damage cannot be detected; "
                  "saving it again writes the checked format"),
        std::string::npos)
        << old.err;
    // The older file holds the same graph and the default seed gives the same input, so its output
    // has to equal the first run's.
    const auto d = ReadResult(dir / "d.npy", out, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(d, a);
}

// The aligned mode the plug-in runs, from --aligned-coordinates or else the
// environment as the plug-in reads it; the verdict and the summary follow it.
TEST(TarvoRunPocl, AlignedCoordinatesComeFromTheOptionOrTheEnvironment)
{
    // One way of choosing the coordinates, with the mode that must run and the note the report
    // must carry.
    struct Case {
        const char* env;    // TARVO_ALIGNED_COORDINATES, "": unset
        const char* option; // --aligned-coordinates, null: not given
        const char* runs;
        const char* note; // in the header, null: none
    };
    // The option wins over the environment in both directions, neither of them means half, and a
    // value that is no mode also means half but is pointed out. The two rows where option and
    // environment disagree are the ones that prove the order.
    const Case cases[] = {
        {"float", nullptr, "float", nullptr},
        {"half", "float", "float", nullptr},
        {"float", "half", "half", nullptr},
        {"", nullptr, "half", nullptr},
        {"fast", nullptr, "half", "note: TARVO_ALIGNED_COORDINATES=fast is neither half nor float; the plug-in uses half"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TARVO_ALIGNED_COORDINATES=") + c.env + ", option " + (c.option ? c.option : "none"));
        std::vector<std::string> args = {"--device", "cpu", "--shape", "1x3x9x7", "--size", "17x13", "--align-corners",
            "--json"};
        if (c.option != nullptr) {
            args.insert(args.end(), {"--aligned-coordinates", c.option});
        }
        std::vector<std::string> env = POCL_ENV;
        // This overwrites the last entry, so TARVO_ALIGNED_COORDINATES has to stay last in
        // POCL_ENV. A variable added after it would be replaced instead, and these cases would run
        // without their setting.
        env.back() = std::string("TARVO_ALIGNED_COORDINATES=") + c.env; // "" unsets it
        const ToolResult r = RunTarvo(args, env);
        ASSERT_EQ(r.status, 0) << Describe(r);
        const nlohmann::json s = nlohmann::json::parse(r.out);
        EXPECT_EQ(s["runs"][0]["aligned_coordinates"], c.runs);
        EXPECT_EQ(s["runs"][0]["check"]["pass"], true);
        // The header is looked for on stderr because --json keeps stdout for the JSON document.
        const std::string header = std::string("(align_corners on, ") + c.runs + " coordinates)";
        EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
        // Two truth values are compared, so a note that is missing and a note that is out of place
        // both fail.
        EXPECT_EQ(r.err.find("note: TARVO_ALIGNED_COORDINATES") != std::string::npos, c.note != nullptr) << r.err;
        if (c.note != nullptr) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        }
    }
    // A half definition close to the exact resize (a constant input) names no other mode.
    TempDir dir;
    // 0x3800 is 0.5. Blending equal values gives the same value whatever the weights are, so the
    // half coordinates cost nothing and the reported distance is 0. The text searched for ends
    // with the newline, which proves that no advice about float coordinates follows.
    const std::vector<uint16_t> constant(1 * 2 * 5 * 4, 0x3800);
    WriteNpy(dir / "in.npy", "<f2", {1, 2, 5, 4}, constant.data(), constant.size() * 2);
    const ToolResult r = RunTarvo({"--device", "cpu", "--input", dir / "in.npy", "--size", "9x7", "--align-corners"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("is itself up to 0 from the double-precision resize of this input\n"), std::string::npos)
        << r.out;
}

// Goes through the summary's fields for one plain run with default settings, those for features
// that weren't asked for included. Scripts may read these names, so changing one here means
// changing the tool's interface.
TEST(TarvoRunPocl, JsonSummaryWithIterations)
{
    // The seed and the warm-up aren't given, so the values 1 and 1 expected below are the
    // defaults.
    const ToolResult r =
        RunTarvo({"--device", "cpu", "--shape", "1x3x4x4", "--size", "8x8", "--iterations", "3", "--json"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // Human text goes to stderr so that stdout is one JSON document.
    EXPECT_NE(r.err.find("Execute x1 warm-up + x3 timed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(3 timed runs)"), std::string::npos) << r.err;
    const nlohmann::json s = nlohmann::json::parse(r.out);
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["exit_status"], 0);
    EXPECT_EQ(s["version"], TARVO_VERSION);
    EXPECT_EQ(s["default_job"], false);
    EXPECT_EQ(s["seed"], 1);
    EXPECT_NE(s["library"].get<std::string>().find("libtarvo.so"), std::string::npos);
    EXPECT_EQ(s["device"]["requested_type"], "cpu");
    EXPECT_EQ(s["device"]["type"], "cpu");
    EXPECT_FALSE(s["device"]["name"].get<std::string>().empty());
    // Which precision applies depends on the driver. The test therefore ties the two fields to
    // each other instead of expecting a fixed one.
    EXPECT_EQ(s["device"]["precision"], s["device"]["fp16"].get<bool>() ? "native_half" : "fallback");
    EXPECT_EQ(tarvo_test::Fp16Mismatch(s["device"]["fp16"].get<bool>()), "");
    ASSERT_EQ(s["runs"].size(), 1U);
    const nlohmann::json& run = s["runs"][0];
    EXPECT_EQ(run["mode"], "plain");
    EXPECT_EQ(run["align_corners"], false);
    EXPECT_EQ(run["input_shape"], nlohmann::json({1, 3, 4, 4}));
    EXPECT_EQ(run["output_shape"], nlohmann::json({1, 3, 8, 8}));
    EXPECT_EQ(run["loaded"], false);
    EXPECT_GT(run["target_bytes"].get<int64_t>(), 0);
    // The optimised graph as node records: a chain, each node fed by the one before.
    const nlohmann::json& nodes = run["optimised_graph"];
    ASSERT_TRUE(nodes.is_array()) << nodes;
    // Resizing works on images, so the pass puts a conversion on either side of the resize. The
    // five nodes are expected in the order in which data flows through them.
    const std::vector<std::string> types = {"Data", "Buffer2Image", "ResizeBilinear", "Image2Buffer", "NetOutput"};
    ASSERT_EQ(nodes.size(), types.size()) << nodes;
    // Node 0 has no producer and must show an empty array. Node i names node i - 1 and its output
    // 0. The names are taken from the listing itself, so the test fixes how the nodes are linked
    // and not what they are called.
    for (size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(nodes[i]["type"], types[i]);
        const nlohmann::json wantInputs =
            i == 0 ? nlohmann::json::array() : nlohmann::json{{{"node", nodes[i - 1]["name"]}, {"output", 0}}};
        EXPECT_EQ(nodes[i]["inputs"], wantInputs);
    }
    EXPECT_EQ(nodes[2]["output_shapes"], nlohmann::json({{1, 3, 8, 8}}));
    EXPECT_EQ(nodes[2]["out_image_shape"], nlohmann::json({8, 8})); // one channel block of 8 columns, 8 rows
    EXPECT_EQ(run["warmup"], 1);
    EXPECT_EQ(run["iterations"], 3);
    // Timings can't be compared with fixed numbers, but their order can. The median and the mean
    // both lie between the smallest and the largest, while neither is bound to be the smaller of
    // the two.
    const nlohmann::json& t = run["time_ms"];
    const double low = t["min"];
    const double mid = t["median"];
    const double mean = t["mean"];
    const double high = t["max"];
    EXPECT_TRUE(0.0 < low && low <= mid && mid <= high && low <= mean && mean <= high) << t;
    // The spread of three samples can't exceed max - min whether the variance is divided by n or
    // by n - 1: for 0, 0, 1 the deviation is 0.47 or 0.58.
    EXPECT_TRUE(t["stddev"].get<double>() >= 0.0 && t["stddev"].get<double>() <= high - low) << t;
    EXPECT_EQ(s["pass"], true);
    EXPECT_EQ(run["check"]["pass"], true);
    EXPECT_EQ(run["check"]["kernel_definition"]["non_finite_differ"], 0);
    EXPECT_EQ(run["check"]["double_reference"]["non_finite_differ"], 0);
    // An output or a profile that wasn't requested is null, while the list of dump files is an
    // empty array, so a reader can loop over it without a test.
    EXPECT_TRUE(run["output"].is_null());
    EXPECT_TRUE(run["profile"].is_null());
    EXPECT_EQ(run["dump_files"], nlohmann::json::array());
}

// Counts a trace's profiling records by op type. An empty map together with a filled `error` means
// the file couldn't be read, while an empty map alone means it had no such records.
std::map<std::string, int> RecordsByType(const std::string& path, std::string& error)
{
    std::vector<tarvo_tools::TraceItem> items;
    std::vector<tarvo_tools::ProfilingRecord> records;
    std::map<uint32_t, uint64_t> others;
    std::map<std::string, int> byType;
    // The short circuit keeps CollectProfilingRecords from running on items that weren't read, and
    // `error` then holds the message of the step that failed.
    if (!tarvo_tools::ReadTraceFile(path, items, error) ||
        !tarvo_tools::CollectProfilingRecords(items, records, others, error)) {
        return byType;
    }
    for (const auto& record : records) {
        // The label is cut at its first parenthesis, so "rs(ResizeBilinear)" is counted under
        // "(ResizeBilinear)", whatever the node is called. A label without a parenthesis is kept
        // whole.
        const size_t open = record.opLabel.find('(');
        byType[open == std::string::npos ? record.opLabel : record.opLabel.substr(open)]++;
    }
    return byType;
}

// A kernel run leaves a record for each of the three ops, warm-up runs included, while the printed
// table leaves the warm-up out. The test reads both and compares them with the two counts.
TEST(TarvoRunPocl, ProfileFileHoldsOneRecordPerOpAndRunAndStartsClean)
{
    TempDir dir;
    const std::string trace = dir / "trace.bin";
    struct ProfileCase {
        int iterations;
        int warmup; // -1: the default, 1
    };
    // The same file name is used for all three cases, and that is what tests the clean start. The
    // cases make 2 + 1 = 3, 1 + 0 = 1 and 3 + 2 = 5 runs, so a file that was appended to would
    // hold 4 records per op after the second.
    for (const ProfileCase c : {ProfileCase{2, -1}, ProfileCase{1, 0}, ProfileCase{3, 2}}) {
        const int warmup = c.warmup < 0 ? 1 : c.warmup;
        SCOPED_TRACE("iterations " + std::to_string(c.iterations) + ", warm-up " + std::to_string(warmup));
        std::vector<std::string> args = {"--device", "cpu", "--shape", "1x3x5x5", "--size", "9x9", "--iterations",
            std::to_string(c.iterations), "--profile", trace};
        // The option is left out for -1, which makes the tool's default part of the test. A case
        // that gave 1 would not notice if the default changed.
        if (c.warmup >= 0) {
            args.insert(args.end(), {"--warmup", std::to_string(c.warmup)});
        }
        const ToolResult r = RunTarvo(args);
        ASSERT_EQ(r.status, 0) << Describe(r);
        // The file holds every run's records; the table counts the timed ones only.
        std::string error;
        const std::map<std::string, int> byType = RecordsByType(trace, error);
        ASSERT_TRUE(error.empty()) << error;
        // This is the count in the file. For 3 iterations and 2 warm-up runs it is 5, while the
        // table checked below must say 3.
        const int runs = c.iterations + warmup;
        const std::map<std::string, int> expected = {
            {"(Buffer2Image)", runs}, {"(Image2Buffer)", runs}, {"(ResizeBilinear)", runs}};
        EXPECT_EQ(byType, expected);
        // The first number after the op's type in the table's row is its count. Reading it through
        // a stream skips the padding between the columns.
        const size_t row = r.out.find("(ResizeBilinear)");
        ASSERT_NE(row, std::string::npos) << r.out;
        std::istringstream numbers(r.out.substr(row + std::strlen("(ResizeBilinear)")));
        int counted = 0;
        numbers >> counted;
        EXPECT_EQ(counted, c.iterations) << r.out;
    }
}

// The default job's picture: in every channel a gradient, sharp edges and
// fine detail, each channel its own, so that a wrong resize shows.
void ExpectTestImage(const tarvo_tools::Tensor& image)
{
    // The extents come from the image, and just the first batch is looked at. The totals expected
    // below are fixed numbers, so they suit a picture about as large as the default job's.
    const int64_t c = image.shape[1];
    const int64_t h = image.shape[2];
    const int64_t w = image.shape[3];
    // Channels lie one after another, each row by row, so the element is (ch * h + y) * w + x.
    auto at = [&](int64_t ch, int64_t y, int64_t x) {
        return tarvo_test::HalfToDouble(image.half[static_cast<size_t>((ch * h + y) * w + x)]);
    };
    for (int64_t ch = 0; ch < c; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        int64_t edges = 0;   // neighbours a quarter of the range apart
        int64_t detail = 0;  // pixels above or below both horizontal neighbours by 0.15
        int64_t smooth = 0;  // neighbours (across or down) that differ, by less than 3 levels
        double rowShift = 0; // what a row off by one would change
        // The loops leave out the last row and the first and last columns, because a pixel is
        // compared with the one below it and those to its left and right.
        for (int64_t y = 0; y + 1 < h; ++y) {
            for (int64_t x = 1; x + 1 < w; ++x) {
                const double v = at(ch, y, x);
                const double d = std::fabs(v - at(ch, y, x + 1));
                edges += d >= 0.25 ? 1 : 0;
                const double down = std::fabs(v - at(ch, y + 1, x));
                // The values are 8-bit levels, and 2.5 / 255 lies midway between two levels and
                // three. The small error of storing a level as a half can't carry a difference
                // across it. A pixel adds up to 2 here, one for the neighbour to its right and one
                // for the one below.
                smooth += (d > 0.0 && d < 2.5 / 255 ? 1 : 0) + (down > 0.0 && down < 2.5 / 255 ? 1 : 0);
                const double l = v - at(ch, y, x - 1);
                const double r = v - at(ch, y, x + 1);
                // The conditional operator binds more loosely than ||, so the sum rises by 1 when
                // either pair of comparisons holds. Both neighbours must lie on the same side: a
                // steep ramp is no detail.
                detail += (l >= 0.15 && r >= 0.15) || (l <= -0.15 && r <= -0.15) ? 1 : 0;
                rowShift += down;
            }
        }
        EXPECT_GE(edges, 200);
        EXPECT_GE(detail, 500);
        EXPECT_GE(smooth, 5000);
        // If this mean were near 0, a result shifted by a row would look almost right and the
        // picture would be a poor test of the resize.
        EXPECT_GE(rowShift / static_cast<double>(h * w), 0.01);
        // Channels that look alike would hide a resize that mixes them up. The first channel has
        // none before it to be compared with.
        if (ch > 0) {
            double apart = 0.0;
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    apart += std::fabs(at(ch, y, x) - at(ch - 1, y, x));
                }
            }
            EXPECT_GE(apart / static_cast<double>(h * w), 0.05) << "channel like the one before";
        }
    }
}

// Without --shape, --size or --input the tool picks its own job: its test picture, resized in both
// modes. The test reads the report, the summary and the three PNG files that the run leaves in the
// given directory.
TEST(TarvoRunPocl, DefaultJobWritesItsInputAndBothModesAsPng)
{
    TempDir dir;
    const ToolResult r = RunTarvo({"--device", "cpu", "--output", dir.Path(), "--json"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("plain resize: 1x3x224x224 -> 1x3x448x448"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("aligned resize: 1x3x224x224 -> 1x3x448x448"), std::string::npos) << r.err;
    // The resize has one row in a profiling table, so counting its type on stderr counts the
    // tables. Two modes must give two.
    size_t tables = 0;
    for (size_t at = r.err.find("(ResizeBilinear)"); at != std::string::npos;
         at = r.err.find("(ResizeBilinear)", at + 1)) {
        ++tables;
    }
    EXPECT_EQ(tables, 2U) << r.err;
    const nlohmann::json s = nlohmann::json::parse(r.out);
    EXPECT_EQ(s["pass"], true);
    EXPECT_EQ(s["input_image"], dir / "input.png");
    // Aligned corners: the verdict's reference models the kernel's half
    // arithmetic, far closer to the result than the double resize is.
    const nlohmann::json& aligned = s["runs"][1]["check"];
    // If the two references were equal here, the comparison below would say nothing about which of
    // them the verdict goes by.
    EXPECT_GT(aligned["definition_vs_double"]["max_abs_error"].get<double>(), 0.0);
    EXPECT_LT(aligned["kernel_definition"]["max_abs_error"].get<double>() * 10,
        aligned["double_reference"]["max_abs_error"].get<double>()) << aligned;
    EXPECT_NE(r.err.find("the kernel's definition (half-precision coordinates, weights and blend) is itself up to"),
        std::string::npos) << r.err;
    // The test image's edges put the half definition above 1e-2 from the exact resize.
    EXPECT_GT(aligned["definition_vs_double"]["max_abs_error"].get<double>(), 1e-2);
    EXPECT_NE(r.err.find("; --aligned-coordinates float (on a device the system parameter "
                         "persist.tarvo.aligned_coordinates) computes them in float"),
        std::string::npos) << r.err;

    // The input's values are 8-bit levels, so input.png holds it exactly.
    tarvo_tools::Tensor input;
    std::string error;
    ASSERT_TRUE(tarvo_tools::LoadTensor(dir / "input.png", input, error)) << error;
    ASSERT_EQ(input.shape, (std::array<int64_t, 4>{1, 3, 224, 224}));
    ExpectTestImage(input);
    const Dims in = {1, 3, 224, 224};
    // The picture is decoded to double once, because the reference reads it again for each output
    // pixel.
    std::vector<double> src(input.half.size());
    for (size_t i = 0; i < input.half.size(); ++i) {
        src[i] = tarvo_test::HalfToDouble(input.half[i]);
    }
    for (const char* name : {"resized.png", "resized_aligned.png"}) {
        SCOPED_TRACE(name);
        tarvo_tools::Tensor image;
        ASSERT_TRUE(tarvo_tools::LoadTensor(dir / name, image, error)) << error;
        ASSERT_EQ(image.shape, (std::array<int64_t, 4>{1, 3, 448, 448}));
        if (std::strcmp(name, "resized.png") != 0) {
            continue; // aligned results carry half coordinates: their bound is the .npy cases'
        }
        // Plain results are within a few half steps of the reference: one 8-bit level.
        for (int ch = 0; ch < 3; ++ch) {
            for (int oh = 0; oh < 448; ++oh) {
                for (int ow = 0; ow < 448; ++ow) {
                    // The reference is clamped to 0..1 and rounded to a level as a PNG stores it,
                    // and the comparison is made in whole levels. One level of difference has to
                    // be allowed: 100.49 and 100.51 are almost equal but round to 100 and 101.
                    const double ref = tarvo_test::BilinearAt(in, src, false, 448, 448, 0, ch, oh, ow).ref;
                    const double want = std::nearbyint(std::min(1.0, std::max(0.0, ref)) * 255.0);
                    const double got =
                        std::nearbyint(tarvo_test::HalfToDouble(image.half[(ch * 448 + oh) * 448 + ow]) * 255.0);
                    ASSERT_LE(std::fabs(got - want), 1.0)
                        << "(0, " << ch << ", " << oh << ", " << ow << "): got " << got << ", want " << want;
                }
            }
        }
    }
}

// --log-level sets the plug-in's modules through its exported AI_Log_SetLevel;
// the log sink echoes what passes on stderr.
// The program cache by default in $XDG_CACHE_HOME/tarvo: a first run builds
// and stores every program, a second loads them all, an entry with a flipped
// byte is refused with its reason and replaced, --no-program-cache leaves the
// directory alone, and a TARVO_PROGRAM_CACHE_DIR of the user's wins.
TEST(TarvoRunPocl, ProgramCacheReportsEachProgramsOrigin)
{
    TempDir home;
    // An empty path would turn the XDG_CACHE_HOME entry below into one that removes the variable,
    // and the run would use another cache directory.
    ASSERT_FALSE(home.Path().empty());
    std::vector<std::string> env = POCL_ENV;
    env.push_back("XDG_CACHE_HOME=" + home.Path());
    env.push_back("TARVO_PROGRAM_CACHE_DIR="); // removed: the default applies
    const std::vector<std::string> job = {"--device", "cpu", "--shape", "1x2x5x7", "--size", "9x4", "--json"};
    const std::string directory = home.Path() + "/tarvo";
    // The job stays the same from run to run, so the programs it needs do too, and differences in
    // the outcome come from the cache. The status is checked with EXPECT because GoogleTest's
    // ASSERT macros can't be used in a function that returns a value.
    const auto run = [&](const std::vector<std::string>& extra, const std::vector<std::string>& runEnv) {
        std::vector<std::string> args = job;
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolResult r = RunTarvo(args, runEnv);
        EXPECT_EQ(r.status, 0) << Describe(r);
        return r;
    };
    // Turns the summary's list into a map from a program to its outcome and reason. A JSON null
    // becomes an empty string, so outcomes with and without a reason have one form.
    const auto outcomes = [](const ToolResult& r) {
        std::map<std::string, std::pair<std::string, std::string>> result; // program: outcome, reason
        const nlohmann::json cache = nlohmann::json::parse(r.out).at("program_cache");
        for (const auto& p : cache.at("programs")) {
            result[p.at("program").get<std::string>()] = {p.at("outcome").get<std::string>(),
                p.at("reason").is_null() ? "" : p.at("reason").get<std::string>()};
        }
        return result;
    };

    const ToolResult first = run({}, env);
    const nlohmann::json firstCache = nlohmann::json::parse(first.out).at("program_cache");
    EXPECT_EQ(firstCache.at("on"), true);
    EXPECT_EQ(firstCache.at("directory"), directory);
    EXPECT_EQ(firstCache.at("origin"), "$XDG_CACHE_HOME/tarvo");
    const auto built = outcomes(first);
    // The loop below would pass without testing anything if the list were empty.
    ASSERT_FALSE(built.empty()) << Describe(first);
    for (const auto& p : built) {
        EXPECT_EQ(p.second.first, "built_and_stored") << p.first;
    }
    EXPECT_NE(first.err.find("program cache   " + directory + " ($XDG_CACHE_HOME/tarvo)"), std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("built and stored"), std::string::npos) << first.err;

    // One file for each program that was built: a temporary file left behind or a program that
    // wasn't stored would both change the count.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        entries.push_back(entry.path().string());
    }
    ASSERT_EQ(entries.size(), built.size());

    const ToolResult second = run({}, env);
    // The size is compared as well, because the loop alone would accept a summary that lists fewer
    // programs than the first run.
    for (const auto& p : outcomes(second)) {
        EXPECT_EQ(p.second.first, "loaded") << p.first;
    }
    EXPECT_EQ(outcomes(second).size(), built.size());
    EXPECT_NE(second.err.find("loaded from the cache"), std::string::npos) << second.err;

    // The binary's last byte flipped: that entry is refused for its checksum.
    std::sort(entries.begin(), entries.end());
    // directory_iterator gives the entries in no particular order. Sorting first makes each run of
    // the test damage the same one.
    const std::string victim = entries[0];
    // An entry's file name starts with its program's name, followed by a '-'. The part before the
    // first '-' is therefore the key to look up in the map of outcomes.
    const std::string victimProgram = std::filesystem::path(victim).filename().string().substr(
        0, std::filesystem::path(victim).filename().string().find('-'));
    {
        // Opening for reading and writing without trunc keeps the content. get() moves the
        // position past the byte, so a second seek is needed to write over it. A stream also has
        // to be repositioned between reading and writing. XOR with a value other than zero is
        // certain to change the byte, and the file's length stays the same.
        std::fstream file(victim, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-1, std::ios::end);
        const char last = static_cast<char>(file.get());
        file.seekp(-1, std::ios::end);
        file.put(static_cast<char>(last ^ 0x5a));
        ASSERT_TRUE(file.good());
    }
    const ToolResult refused = run({}, env);
    const auto afterFlip = outcomes(refused);
    // Checks the name taken from the file before at() is used with it, which would throw for an
    // unknown key.
    ASSERT_EQ(afterFlip.count(victimProgram), 1U) << victim << "\n" << Describe(refused);
    EXPECT_EQ(afterFlip.at(victimProgram).first, "built_entry_refused");
    EXPECT_EQ(afterFlip.at(victimProgram).second, "its binary does not match its checksum");
    EXPECT_NE(refused.err.find("built because the entry was refused: its binary does not match its checksum"),
        std::string::npos) << refused.err;
    // The damage is confined to its own entry: the other programs still come from the cache.
    for (const auto& p : afterFlip) {
        if (p.first != victimProgram) {
            EXPECT_EQ(p.second.first, "loaded") << p.first;
        }
    }
    // Replaced: the next run loads it.
    EXPECT_EQ(outcomes(run({}, env)).at(victimProgram).first, "loaded");

    // Off: nothing read or written.
    TempDir otherHome;
    // A second home that no run has used yet. If "tarvo" appears in it, the run with the cache
    // switched off must have made it.
    std::vector<std::string> offEnv = POCL_ENV;
    offEnv.push_back("XDG_CACHE_HOME=" + otherHome.Path());
    offEnv.push_back("TARVO_PROGRAM_CACHE_DIR=");
    const ToolResult off = run({"--no-program-cache"}, offEnv);
    const nlohmann::json offCache = nlohmann::json::parse(off.out).at("program_cache");
    EXPECT_EQ(offCache.at("on"), false);
    EXPECT_TRUE(offCache.at("directory").is_null());
    EXPECT_EQ(offCache.at("origin"), "--no-program-cache");
    EXPECT_TRUE(offCache.at("programs").empty());
    EXPECT_NE(off.err.find("program cache   off (--no-program-cache)"), std::string::npos) << off.err;
    EXPECT_FALSE(std::filesystem::exists(otherHome.Path() + "/tarvo"));

    // The user's own setting wins over the default.
    const std::string own = otherHome.Path() + "/own";
    // The list is copied with TARVO_PROGRAM_CACHE_DIR= as its last entry, and that entry is then
    // replaced. The order of the two lines that filled offEnv therefore matters.
    std::vector<std::string> ownEnv = offEnv;
    ownEnv.back() = "TARVO_PROGRAM_CACHE_DIR=" + own;
    const ToolResult mine = run({}, ownEnv);
    const nlohmann::json mineCache = nlohmann::json::parse(mine.out).at("program_cache");
    EXPECT_EQ(mineCache.at("directory"), own);
    EXPECT_EQ(mineCache.at("origin"), "TARVO_PROGRAM_CACHE_DIR");
    EXPECT_EQ(outcomes(mine).size(), built.size());
    // The chosen directory and the default one would both lie in the same home, so this shows that
    // nothing went to the default as well.
    EXPECT_FALSE(std::filesystem::exists(otherHome.Path() + "/tarvo"));
}

TEST(TarvoRunPocl, LogLevelFiltersThePluginsMessages)
{
    struct LevelCase {
        std::vector<std::string> level;
        bool infoShown;
        bool debugShown;
    };
    // An empty list stands for a run without --log-level, which must be as quiet as "error" here.
    // Debug lets info through too, as a lower threshold includes the levels above it.
    const LevelCase cases[] = {{{}, false, false}, {{"--log-level", "error"}, false, false},
        {{"--log-level", "info"}, true, false}, {{"--log-level", "debug"}, true, true}};
    // Without the echo on stderr, the cases that expect no lines would pass for the wrong reason.
    std::vector<std::string> env = POCL_ENV;
    env.push_back("HILOG_STDERR=1");
    for (const LevelCase& c : cases) {
        std::vector<std::string> args = {"--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3"};
        args.insert(args.end(), c.level.begin(), c.level.end());
        SCOPED_TRACE(c.level.empty() ? "default" : c.level[1]);
        const ToolResult r = RunTarvo(args, env);
        ASSERT_EQ(r.status, 0) << Describe(r);
        // Comparing truth values tests both directions, so a level that lets too much through
        // fails as well as one that hides its lines.
        EXPECT_EQ(r.err.find("I 0xD002150 TARVO: ") != std::string::npos, c.infoShown) << r.err;
        EXPECT_EQ(r.err.find("D 0xD002150 TARVO: ") != std::string::npos, c.debugShown) << r.err;
    }
}

// Every listed file exists with the listed size: the image bytes of each op
// that owns an output image (width ceil(C/4) x W, height N x H, 8 bytes each).
// Other dump tests expect the client directory absent: ClientDumpArea
// removes what the run wrote and the directories that were not there before.
TEST(TarvoRunDump, MovesItsOwnFilesIntoTheDirectoryAndListsThem)
{
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    tarvo_test::ClientDumpArea area;
    TempDir dir;
    // Someone else's file in the plug-in's directory stays where it is.
    const std::string why = tarvo_test::ClientDumpArea::MakeParents();
    // Where the parent directories can't be made, the plug-in has nowhere to write and the test is
    // skipped instead of failing.
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The result is ignored because the directory may be there already. It has to exist before the
    // run so that the foreign file can be placed in it.
    mkdir(tarvo_test::ClientDumpArea::DIR_PATH, 0775);
    const std::string foreign = std::string(tarvo_test::ClientDumpArea::DIR_PATH) + "/someone_else.dump";
    std::ofstream(foreign) << "theirs";
    // This file isn't the run's, so it has to be registered for removal. Otherwise it would stay
    // behind and keep the directory from being empty for later tests.
    area.RemoveAtEnd(foreign);
    const ToolResult r = RunTarvo({"--device", "cpu", "--shape", "1x3x4x6", "--size", "8x12", "--dump", dir.Path()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<uint64_t> sizes;
    // A dump line holds the full path, then " (" and the size. Both markers must be present, which
    // skips the rest of the report. The path is the text between them, and stoull reads the digits
    // and stops at the first character that isn't one.
    while (std::getline(lines, line)) {
        const size_t start = line.find(dir.Path() + "/");
        const size_t open = line.find(" (");
        if (start == std::string::npos || open == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(start, open - start);
        const uint64_t listed = std::stoull(line.substr(open + 2));
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(static_cast<uint64_t>(status.st_size), listed) << path;
        // The model's name is the process's own.
        const std::string name = path.substr(dir.Path().size() + 1);
        EXPECT_EQ(name.rfind("tarvo_run_", 0), 0u) << name;
        EXPECT_NE(name.find("_plain"), std::string::npos) << name;
        EXPECT_FALSE(tarvo_test::FileExists(std::string(tarvo_test::ClientDumpArea::DIR_PATH) + "/" + name)) << name;
        sizes.push_back(listed);
    }
    std::sort(sizes.begin(), sizes.end());
    // The input image is one block of 6 columns and 4 rows, 192 bytes, and the output image one
    // block of 12 columns and 8 rows, 768 bytes. The list is sorted first because the order of the
    // lines isn't what is tested.
    EXPECT_EQ(sizes, (std::vector<uint64_t>{1 * 6 * 4 * 8, 1 * 12 * 8 * 8})) << r.out;
    EXPECT_TRUE(tarvo_test::FileExists(foreign));
}

// A dump the plug-in could not write leaves no file behind, so nothing is
// listed or moved, and the report points at the plug-in's log lines. The
// file-size limit makes every write fail.
TEST(TarvoRunDump, AFailedDumpWriteLeavesNothingToList)
{
    // Declared before the other objects, so it is destroyed last, after the run and the checks are
    // over.
    tarvo_test::ClientDumpArea area;
    TempDir dir;
    const std::string why = tarvo_test::ClientDumpArea::MakeParents();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The shell sets the limit and then becomes the tool through exec. Going over the limit raises
    // SIGXFSZ, which would kill the process. An ignored signal stays ignored across exec, so the
    // write returns an error instead. The word "sh" fills $0, so "$@" starts with the tool's path.
    const ToolResult r = RunTool({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "sh", TARVO_RUN_PATH,
                                     "--no-check", "--shape", "1x3x4x6", "--size", "8x12", "--dump", dir.Path()},
        {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE=", "HILOG_STDERR=1"});
    // Dumps are a side product: failing to write them is reported but doesn't make the run fail.
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("dump files      0 written (the plug-in's log lines on stderr say why)"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(dir.Path() + "/"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("write op output file failed"), std::string::npos) << r.err;
}

// The road through the fake driver: nothing computed, but every step taken,
// and no PoCL in the process, so leaks are checked (under ASan).
TEST(TarvoRunFakeDriver, WalksTheWholeRoad)
{
    TempDir dir;
    // --no-check is needed because this driver computes nothing and the result would miss. The
    // profile, the save path and the JSON summary don't depend on the values.
    const ToolResult r = RunTarvo({"--no-check", "--shape", "1x3x8x8", "--size", "16x16", "--iterations", "2",
                                      "--profile", dir / "trace.bin", "--json"},
        {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const nlohmann::json s = nlohmann::json::parse(r.out);
    EXPECT_EQ(s["device"]["opencl_library"], FAKE_OPENCL_PATH);
    EXPECT_TRUE(s["runs"][0]["check"].is_null());
    EXPECT_EQ(s["runs"][0]["iterations"], 2);
    std::string error;
    // Three op types: the two conversions and the resize. Fewer would mean that a step of the
    // graph was never started.
    const std::map<std::string, int> byType = RecordsByType(dir / "trace.bin", error);
    EXPECT_EQ(byType.size(), 3U) << error;
}

// The fake driver computes nothing: every NaN of the definition meets a 0.
TEST(TarvoRunFakeDriver, NonFiniteCountsAreWordedForTheirNumber)
{
    // A 0 is finite where both references have NaN, so the counts change sides compared with the
    // run on PoCL: all values differ and none agree. The differing lines also name the first
    // position.
    ExpectNonFiniteLines(
        {
            {"1x1", {"1 value differs in finiteness from the kernel's definition (the first at (0, 0, 0, 0)); 0 "
                     "non-finite values agree",
                        "1 value differs in finiteness from the double-precision resize (the first at (0, 0, 0, 0)); "
                        "0 non-finite values agree"}},
            {"1x2", {"2 values differ in finiteness from the kernel's definition (the first at (0, 0, 0, 0)); 0 "
                     "non-finite values agree",
                        "2 values differ in finiteness from the double-precision resize (the first at (0, 0, 0, 0)); "
                        "0 non-finite values agree"}},
        },
        {}, {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="});
}

// An output wider than the device's largest image: the node, the image and
// the limit in one line of tarvo-run's own, before the failed step.
TEST(TarvoRunFakeDriver, AnImageBeyondTheLimitIsNamed)
{
    // The image is one block times 70000 columns wide, as three channels fit in one block, and 8
    // rows high. The width is beyond the 16384 this driver reports.
    const ToolResult r = RunTarvo({"--no-check", "--shape", "1x3x224x224", "--size", "8x70000"},
        {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="});
    ASSERT_EQ(r.status, 1) << Describe(r);
    // The text looked for spans two lines, newline included. It therefore also proves that the
    // reason stands directly before the step that failed, with nothing between them.
    EXPECT_NE(r.err.find("tarvo-run: node resize (ResizeBilinear): its output image 70000x8 (width x height) not "
                         "allocated: clCreateImage failed with CL_INVALID_IMAGE_SIZE (-40); the device's largest 2-D "
                         "image is 16384x16384, and this one is larger\ntarvo-run: Init failed with status 1"),
        std::string::npos)
        << Describe(r);
}

// Outputs may be character devices; the run goes through as with files.
TEST(TarvoRunFakeDriver, OutputsMayBeCharacterDevices)
{
    // Two kinds of output at once, the saved target and the profile, both sent to a device that
    // takes any amount of data and keeps none.
    const ToolResult ok = RunTarvo({"--no-check", "--shape", "1x3x4x4", "--size", "8x8", "--save", "/dev/null",
                                       "--profile", "/dev/null"},
        {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="});
    EXPECT_EQ(ok.status, 0) << Describe(ok);
}

// Neither host waits on a FIFO named as the plug-in.
// --library names a file: a bare name is the file in the working
// directory, never one the loader's search path finds under that name
// (the tools' own run path holds the real plug-in).
TEST(TarvoRunUsage, APluginNamedWithoutADirectoryIsTheFileHere)
{
    TempDir dir;
    // Its 14 bytes are fewer than an ELF header, so the loader answers "file too short". That
    // message proves that this file was opened, since the real plug-in would have loaded.
    std::ofstream(dir / "libtarvo.so") << "not a library\n";
    const std::vector<std::vector<std::string>> runs = {
        {TARVO_RUN_PATH, "--library", "libtarvo.so", "--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3"},
        {TARVO_PROBE_PATH, "--library", "libtarvo.so"},
    };
    for (const std::vector<std::string>& run : runs) {
        SCOPED_TRACE(run[0]);
        // The word after the script becomes $0, here the directory, and "$@" is the tool with its
        // arguments. The working directory has to change in the child, because the name under test
        // has no directory part.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.Path()};
        argv.insert(argv.end(), run.begin(), run.end());
        const ToolResult r = RunTool(argv, POCL_ENV);
        EXPECT_EQ(r.status, 2) << Describe(r);
        EXPECT_NE(r.err.find("cannot load the plug-in "), std::string::npos) << Describe(r);
        EXPECT_NE(r.err.find("libtarvo.so: file too short"), std::string::npos) << Describe(r);
    }
}

TEST(TarvoRunUsage, APluginThatIsAFifoIsRefusedByBothHosts)
{
    TempDir dir;
    // Opening a FIFO for reading waits until something opens it for writing, and nothing here
    // does.
    ASSERT_EQ(mkfifo((dir / "libtarvo.so").c_str(), 0600), 0);
    for (const char* tool : {TARVO_RUN_PATH, TARVO_PROBE_PATH}) {
        SCOPED_TRACE(tool);
        // If a tool did wait, timeout would end it after 20 seconds with status 124 and the check
        // for 2 would fail, so the test can't hang.
        const ToolResult r = RunTool({"/usr/bin/timeout", "20", tool, "--library", dir / "libtarvo.so"}, POCL_ENV);
        EXPECT_EQ(r.status, 2) << Describe(r);
        EXPECT_NE(r.err.find(dir / "libtarvo.so" + ": it is not a regular file"), std::string::npos) << Describe(r);
    }
}

// PNG's CRC-32 (ISO 3309), bit by bit: for the one chunk written below.
uint32_t PngCrc(const std::string& bytes)
{
    // The register starts with all bits set and is complemented at the end. Bits go through low
    // end first, which is why the polynomial appears in its reversed form. For the four bytes
    // "IEND" the result is 0xae426082, the value that closes a PNG file.
    uint32_t crc = 0xffffffffU;
    // Read as unsigned, because a negative char would be sign-extended and disturb the upper 24
    // bits of the register.
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The mask 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is applied just when a 1 is shifted out, without a branch.
            crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

std::string BigEndian32(uint32_t v)
{
    // PNG stores its numbers high byte first: 13 becomes 00 00 00 0d. The list of characters sets
    // the string's length to 4, so zero bytes are kept.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string LittleEndian(uint64_t v, int bytes)
{
    // The low `bytes` bytes of v, lowest first: 12 in four bytes is 0c 00 00 00. Bits above that
    // are dropped, so the caller has to pick a width that holds the value.
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
    return out;
}

// `head` at the start of a sparse file of `size` bytes: it costs no disk.
void SparseFile(const std::string& path, const std::string& head, uint64_t size)
{
    // The temporary stream closes before truncate lengthens the file, and the added part reads as
    // zeros. The assertion makes this a void function, and when it fails it ends the helper but
    // not the test that called it.
    std::ofstream(path, std::ios::binary) << head;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// Files far larger than anything they may hold, and headers that announce
// more than a tensor may be: each is refused (or, for a well-formed trace,
// read) from its size and header, and the tool's peak resident memory stays
// a small fraction of the file.
TEST(TarvoRunFakeDriver, HugeFilesCostNoMoreThanWhatTheyHold)
{
    TempDir dir;
    constexpr uint64_t GIB = uint64_t{1} << 30;
    // A quarter of the 1 GiB that most of these files measure, so a tool that read or allocated
    // such a file whole would exceed it.
    constexpr long RSS_LIMIT_KB = 256 * 1024;
    // A saved target whose input claims 1x3x99999x99999, sealed again.
    ASSERT_EQ(RunTarvo({"--no-check", "--shape", "1x3x5x7", "--size", "9x11", "--save", dir / "t.bin"},
                  {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="})
                  .status,
        0);
    std::string target;
    {
        std::ifstream in(dir / "t.bin", std::ios::binary);
        target.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const int64_t from[4] = {1, 3, 5, 7};
    const int64_t to[4] = {1, 3, 99999, 99999};
    // The shape is looked for as the bytes of four consecutive int64 values in the host's order,
    // the form in which the target holds it.
    const std::string fromBytes(reinterpret_cast<const char*>(from), sizeof(from));
    size_t replaced = 0;
    // The replacement is as long as the original, so the offsets and lengths elsewhere in the
    // target stay right. The search goes on one byte later, and the counter proves that the
    // pattern was there at all.
    for (size_t at = target.find(fromBytes); at != std::string::npos; at = target.find(fromBytes, at + 1)) {
        target.replace(at, sizeof(to), reinterpret_cast<const char*>(to), sizeof(to));
        ++replaced;
    }
    ASSERT_GT(replaced, 0U);
    // The edit breaks the CRC. Without a new one the file would be refused for its checksum before
    // its shape was looked at.
    ASSERT_TRUE(zu::GraphSerializer::Reseal(reinterpret_cast<uint8_t*>(target.data()), target.size()));
    std::ofstream(dir / "huge_input.bin", std::ios::binary) << target;

    // Read as a trace, zeros are items with tag 0 and length 0, 8 bytes each: 2^30 / 8 = 134217728
    // items, the number the first case expects to be skipped.
    SparseFile(dir / "zeros.trace", "", GIB);
    // After the item's 8 bytes of tag and length, the record claims the rest of the file: 2^30 - 8
    // = 1073741816 bytes. The claim fits the file, so the refusal must come from the record's size
    // and not from a file that is too short.
    SparseFile(dir / "record.trace", LittleEndian(12, 4) + LittleEndian(GIB - 8, 4), GIB);
    SparseFile(dir / "m_1_3_8_8_192_0.dump", "", GIB);
    SparseFile(dir / "wide.dump", "", GIB);
    SparseFile(dir / "zeros.bin", "", GIB);
    // The announced length is the file's size less its 20-byte header, so header and file agree.
    // What refuses it is the limit on a target's payload, before a buffer of that size is needed.
    SparseFile(dir / "payload.bin", "ZUGF" + LittleEndian(2, 4) + LittleEndian(GIB - 20, 8) + LittleEndian(0, 4), GIB);
    std::string npyHeader = "{'descr': '<f2', 'fortran_order': False, 'shape': (1, 3, 16384, 16384), }";
    // The same padding rule as in WriteNpy, repeated here because that function wants the data in
    // memory.
    while ((10 + npyHeader.size() + 1) % 64 != 0) {
        npyHeader += ' ';
    }
    npyHeader += '\n';
    const std::string npy = std::string("\x93NUMPY\x01\x00", 8) + LittleEndian(npyHeader.size(), 2) + npyHeader;
    // The file is as long as its shape demands, 3 * 2^28 = 805306368 elements of two bytes. It
    // isn't truncated, so the count of elements alone is what refuses it.
    SparseFile(dir / "big.npy", npy, npy.size() + uint64_t{2} * 3 * 16384 * 16384);
    // A PNG chunk's CRC covers its type and data but not its length, so the type is part of this
    // string while the length of 13 is written separately. The last five bytes are given with
    // their count because three of them are zero.
    const std::string ihdr = "IHDR" + BigEndian32(65535) + BigEndian32(65535) + std::string("\x08\x02\x00\x00\x00", 5);
    // The header, then the start of an IDAT chunk that fills the file.
    SparseFile(dir / "big.png",
        "\x89PNG\r\n\x1a\n" + BigEndian32(13) + ihdr + BigEndian32(PngCrc(ihdr)) + BigEndian32(GIB - 45) + "IDAT",
        GIB);

    // One tool on one file, with the exit status and a piece of the message that shows which check
    // stopped it.
    struct Case {
        const char* name;
        std::vector<std::string> argv; // "@" stands for the directory
        int status;
        std::string fragment;
    };
    // The first case is well formed, so it ends with 0 although the file is as large as the
    // others. The shape 1x4x16384x8192 holds 2^29 elements, twice the limit.
    const Case cases[] = {
        {"trace of empty items", {TARVO_TRACE_PATH, "@/zeros.trace"}, 0, "skipped 134217728 items with other tags"},
        {"trace record of a GiB", {TARVO_TRACE_PATH, "@/record.trace"}, 1,
            "item 1 at byte offset 0: the profiling record is 1073741816 bytes long"},
        {"dump of the wrong size", {TARVO_DUMP_PATH, "@/m_1_3_8_8_192_0.dump"}, 2,
            "holds 1073741824 bytes, but a 1x3x8x8 tensor"},
        {"dump shape above the limit", {TARVO_DUMP_PATH, "--shape", "1x4x16384x8192", "@/wide.dump"}, 2,
            "the shape 1x4x16384x8192 holds more than 268435456 (2^28) elements"},
        {"target of zeros", {TARVO_RUN_PATH, "--load", "@/zeros.bin"}, 2, "the first 4 bytes are not \"ZUGF\""},
        {"target announcing a GiB", {TARVO_RUN_PATH, "--load", "@/payload.bin"}, 2,
            "more than the 16777216 a compiled target may have"},
        {"target declaring a huge input", {TARVO_RUN_PATH, "--load", "@/huge_input.bin"}, 2,
            "1x3x99999x99999 is too large"},
        {"npy header above the limit", {TARVO_RUN_PATH, "--input", "@/big.npy", "--size", "4x4"}, 2,
            "its shape holds 805306368 elements, more than 268435456 (2^28)"},
        {"png header above the limit", {TARVO_RUN_PATH, "--input", "@/big.png", "--size", "4x4"}, 2,
            "its header announces more than 268435456 (2^28) samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        for (const std::string& arg : c.argv) {
            argv.push_back(arg[0] == '@' ? dir.Path() + arg.substr(1) : arg);
        }
        // Put in front after the paths are filled in, so the time limit covers the whole run of
        // the tool.
        argv.insert(argv.begin(), {"/usr/bin/timeout", "60"});
        const ToolResult r = RunTool(argv, {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=",
                                               "TRACE_ENGINE_FILE="});
        EXPECT_EQ(r.status, c.status) << Describe(r);
        // The count of skipped items belongs to the report and the refusals to the error output,
        // so both streams are searched.
        EXPECT_NE((r.out + r.err).find(c.fragment), std::string::npos) << Describe(r);
        // Peak memory is what shows that the file wasn't loaded. Status and message would be the
        // same if it had been.
        EXPECT_LT(r.maxRssKb, RSS_LIMIT_KB) << "peak resident memory";
    }
}

// A cache directory the plug-in cannot use: the report says off and why.
TEST(TarvoRunFakeDriver, AnUnusableCacheDirectoryIsReportedOff)
{
    // The cache is a convenience: when its directory can't be used the run goes on without it and
    // still ends with 0. The summary and the report must both give the same reason.
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    std::ofstream(dir / "file") << "x";
    // A slash and PATH_MAX letters make a name of PATH_MAX + 1 bytes, two more than the limit
    // quoted in the reason.
    const std::string tooLong = "/" + std::string(PATH_MAX, 'a');
    struct Case {
        std::string directory;
        std::string reason;
    };
    // A trailing "/." makes the system resolve the link and show the directory behind it, so the
    // link itself has to be looked at without that ending. The reason accordingly names the link
    // alone. The second path runs through a regular file, which the system answers with "Not a
    // directory".
    const Case cases[] = {
        {dir / "link/.", dir / "link" + " is a symbolic link"},
        {dir / "file/sub", "cannot open the directory " + (dir / "file/sub") + " (Not a directory)"},
        {tooLong, "the directory's name is " + std::to_string(tooLong.size()) + " bytes long, the limit is " +
                      std::to_string(PATH_MAX - 1)},
    };
    for (const Case& c : cases) {
        // Cut short because one of the names is thousands of characters long.
        SCOPED_TRACE(c.directory.substr(0, 200));
        const ToolResult r = RunTarvo({"--no-check", "--shape", "1x3x4x4", "--size", "8x8", "--json"},
            {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE=",
                "TARVO_PROGRAM_CACHE_DIR=" + c.directory});
        ASSERT_EQ(r.status, 0) << Describe(r);
        const nlohmann::json cache = nlohmann::json::parse(r.out)["program_cache"];
        EXPECT_EQ(cache["on"], false);
        EXPECT_EQ(cache["off_reason"], c.reason);
        EXPECT_NE(r.err.find("program cache   off: " + c.reason), std::string::npos) << r.err.substr(0, 2000);
    }
    // Being reported as off isn't enough: the link leads to a usable directory, and it must have
    // stayed empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "real")) << "nothing written through the link";
}

// A whole run on Oclgrind, exit included: the driver's per-thread state is
// gone once the main thread's thread-local destructors have run, so anything
// released after them corrupts its heap. The result is checked too.
TEST(TarvoRunOclgrind, NpyInputRunsAndExitsCleanly)
{
    TempDir dir;
    const Dims in = {1, 3, 56, 56};
    const std::vector<uint16_t> input = tarvo_test::RandomHalves(in.Count(), 1.0, 56);
    WriteNpy(dir / "x.npy", "<f2", {in.n, in.c, in.h, in.w}, input.data(), input.size() * 2);
    // No program cache, so the simulator compiles the kernels itself. The status that is checked
    // comes from the process's end, so a crash during exit fails the test even when the output
    // file is right.
    const ToolResult r =
        RunTarvo({"--input", dir / "x.npy", "--size", "112x112", "--output", dir / "y.npy", "--no-program-cache"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // The device's name in the report shows that the simulator ran the job and not another
    // installed driver.
    EXPECT_NE(r.out.find("\"Oclgrind Simulator\""), std::string::npos) << Describe(r);
    std::string problem;
    const Dims out = {1, 3, 112, 112};
    const std::vector<uint16_t> result = ReadResult(dir / "y.npy", out, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    const tarvo_test::ResizeComparison cmp = tarvo_test::CompareResize(in, input, 112, 112, false, result);
    EXPECT_TRUE(cmp.ok) << "first mismatch " << cmp.firstMismatch;
}

// ------------------------------------------------------------- usage ----

TEST(TarvoRunUsage, VersionAndHelp)
{
    const ToolResult version = RunTarvo({"--version"});
    EXPECT_EQ(version.status, 0);
    // Compared as a whole, so nothing else may appear on standard output beside the version line.
    EXPECT_EQ(version.out, std::string("tarvo-run ") + TARVO_VERSION + "\n");
    const ToolResult help = RunTarvo({"--help"});
    EXPECT_EQ(help.status, 0);
    // One of the entries is an environment variable and not an option, because the help has to
    // explain both ways of choosing the coordinates.
    for (const char* option : {"--library", "--input", "--shape", "--seed", "--size", "--align-corners", "--output",
             "--iterations", "--save", "--load", "--profile", "--dump", "--device", "--log-level", "--json",
             "--no-check", "--aligned-coordinates", "TARVO_ALIGNED_COORDINATES", "--help", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// One way of calling the tool wrongly. Status 2 stands for bad input or a bad environment and
// status 1 for a run that failed on the device.
struct BadCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the case's directory
    std::vector<std::string> env;  // here too, right after the "="
    int status;
    std::vector<std::string> fragments; // all in the last line of stderr
};

// Prepares a set of unusable files once and then runs the tool on one mistake at a time. What is
// judged is the last line on stderr: it must begin with the tool's name and contain the fragments
// that tell the user what was wrong.
TEST(TarvoRunUsage, EveryBadInputGetsOneSentence)
{
    TempDir dir;
    // Files for the cases: a 3-D array, an int32 array, a cut-off one, a
    // saved target of another shape, something that is no target, and a
    // target cut short.
    const std::vector<uint16_t> halves(3 * 4 * 5, 0x3c00);
    WriteNpy(dir / "rank3.npy", "<f2", {3, 4, 5}, halves.data(), halves.size() * 2);
    const std::vector<int32_t> ints(2 * 2 * 2 * 2, 1);
    WriteNpy(dir / "int32.npy", "<i4", {2, 2, 2, 2}, ints.data(), ints.size() * 4);
    // The shape 1x3x4x5 needs 60 halves, 120 bytes. Passing the number of elements as the number
    // of bytes writes 60 of them, half the data.
    WriteNpy(dir / "short.npy", "<f2", {1, 3, 4, 5}, halves.data(), halves.size());
    std::ofstream(dir / "junk.bin") << "not a compiled target";
    // The name has the right ending but belongs to a directory, so the failure comes from reading
    // it and not from an unknown kind of file.
    mkdir((dir / "folder.npy").c_str(), 0755);
    WriteNpy(dir / "empty.npy", "<f2", {1, 3, 0, 4}, nullptr, 0);
    ASSERT_EQ(mkfifo((dir / "pipe.npy").c_str(), 0600), 0);
    // A valid target from 1x1x2x2 to 1x1x3x3. The edited copies below start from it, and the cases
    // about a differing --shape or --size load it unchanged.
    ASSERT_EQ(
        RunTarvo({"--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3", "--save", dir / "t.bin", "--no-check"})
            .status,
        0);
    // Targets that read as graphs but are not ours: an op type the plug-in
    // does not know, and a resize whose output changes C (1x1x3x3 -> 1x2x3x3
    // wherever the host's serialisation holds the four int64 extents).
    std::string target;
    {
        std::ifstream in(dir / "t.bin", std::ios::binary);
        target.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string alien = target;
    // Offset 8 is the first 'f', so the type becomes "Image2Buxfer": the same length but unknown
    // to the plug-in. The graph still reads, and it is CheckCompatibility that refuses it.
    const size_t op = alien.find("Image2Buffer");
    ASSERT_NE(op, std::string::npos);
    alien[op + 8] = 'x';
    // The saved format's CRC would refuse any edit: seal the edited bytes again.
    ASSERT_TRUE(zu::GraphSerializer::Reseal(reinterpret_cast<uint8_t*>(alien.data()), alien.size()));
    std::ofstream(dir / "alien.bin", std::ios::binary) << alien;
    // The output's four extents before and after, with C raised from 1 to 2 while the input keeps
    // C = 1. That is no resize, although each shape is valid by itself.
    const int64_t from[4] = {1, 1, 3, 3};
    const int64_t to[4] = {1, 2, 3, 3};
    const std::string fromBytes(reinterpret_cast<const char*>(from), sizeof(from));
    const std::string toBytes(reinterpret_cast<const char*>(to), sizeof(to));
    std::string reshaped = target;
    size_t replaced = 0;
    // The shape may be stored in more than one place, so each occurrence is replaced and the graph
    // stays consistent with itself.
    for (size_t at = reshaped.find(fromBytes); at != std::string::npos; at = reshaped.find(fromBytes, at + 1)) {
        reshaped.replace(at, toBytes.size(), toBytes);
        ++replaced;
    }
    ASSERT_GT(replaced, 0U);
    ASSERT_TRUE(zu::GraphSerializer::Reseal(reinterpret_cast<uint8_t*>(reshaped.data()), reshaped.size()));
    std::ofstream(dir / "reshaped.bin", std::ios::binary) << reshaped;
    // One byte less than the header announces, the smallest cut possible, so a comparison that is
    // off by one would let it through.
    std::ofstream(dir / "cut.bin", std::ios::binary) << target.substr(0, target.size() - 1);

    const std::vector<std::string> cpu = {"--device", "cpu"};
    // The fragments name the option or file concerned and, where the tool offers one, the remedy.
    // Each case has one mistake and is otherwise complete, so that another complaint can't come
    // first and hide the one being tested.
    const std::vector<BadCase> cases = {
        {"missing input", {"--input", "@/none.npy", "--size", "4x4"}, POCL_ENV, 2, {"--input: ", "none.npy"}},
        {"unreadable input", {"--input", "@/folder.npy", "--size", "4x4"}, POCL_ENV, 2, {"--input", "folder.npy"}},
        {"fifo input", {"--input", "@/pipe.npy", "--size", "4x4"}, POCL_ENV, 2, {"pipe.npy", "not a regular file"}},
        {"npy empty", {"--input", "@/empty.npy", "--size", "4x4"}, POCL_ENV, 2, {"empty.npy", "1x3x0x4", "positive"}},
        {"shape empty", {"--shape", "", "--size", "4x4"}, POCL_ENV, 2, {"--shape needs a value"}},
        {"npy not 4-D", {"--input", "@/rank3.npy", "--size", "4x4"}, POCL_ENV, 2, {"rank3.npy", "3"}},
        {"npy int32", {"--input", "@/int32.npy", "--size", "4x4"}, POCL_ENV, 2, {"int32.npy"}},
        {"npy truncated", {"--input", "@/short.npy", "--size", "4x4"}, POCL_ENV, 2, {"short.npy"}},
        {"unknown input kind", {"--input", "@/junk.bin", "--size", "4x4"}, POCL_ENV, 2, {"junk.bin"}},
        {"shape of three", {"--shape", "1x3x4", "--size", "4x4"}, POCL_ENV, 2, {"--shape", "4"}},
        {"shape with letter", {"--shape", "1x3xax4", "--size", "4x4"}, POCL_ENV, 2, {"--shape", "positive"}},
        {"size zero", {"--shape", "1x3x4x4", "--size", "0x4"}, POCL_ENV, 2, {"--size", "positive"}},
        {"size negative", {"--shape", "1x3x4x4", "--size", "-2x4"}, POCL_ENV, 2, {"--size", "positive"}},
        {"size of one", {"--shape", "1x3x4x4", "--size", "4"}, POCL_ENV, 2, {"--size"}},
        {"size missing", {"--shape", "1x3x4x4"}, POCL_ENV, 2, {"--size HxW is required"}},
        {"too large", {"--shape", "1x3x4x4", "--size", "100000x100000"}, POCL_ENV, 2, {"too large"}},
        {"iterations zero", {"--shape", "1x3x4x4", "--size", "4x4", "--iterations", "0"}, POCL_ENV, 2,
            {"--iterations"}},
        {"iterations overflow", {"--shape", "1x3x4x4", "--size", "4x4", "--iterations", "99999999999999999999"},
            POCL_ENV, 2, {"--iterations 99999999999999999999", "10000000"}},
        {"seed negative", {"--shape", "1x3x4x4", "--size", "4x4", "--seed", "-1"}, POCL_ENV, 2, {"--seed -1"}},
        {"seed overflow", {"--shape", "1x3x4x4", "--size", "4x4", "--seed", "18446744073709551616"}, POCL_ENV, 2,
            {"--seed 18446744073709551616"}},
        {"output kind", {"--shape", "1x3x4x4", "--size", "4x4", "--output", "@/o.bmp"}, POCL_ENV, 2, {".npy or .png"}},
        {"png of two batches", {"--shape", "2x3x4x4", "--size", "4x4", "--output", "@/o.png"}, POCL_ENV, 2, {".png"}},
        {"input and shape", {"--shape", "1x3x4x4", "--input", "@/x.npy", "--size", "4x4"}, POCL_ENV, 2, {"excludes"}},
        {"device unknown", {"--device", "tpu"}, POCL_ENV, 2, {"--device", "tpu"}},
        {"log level unknown", {"--log-level", "loud"}, POCL_ENV, 2, {"--log-level"}},
        {"aligned coordinates unknown", {"--aligned-coordinates", "double"}, POCL_ENV, 2,
            {"--aligned-coordinates", "double"}},
        {"unknown option", {"--frobnicate"}, POCL_ENV, 2, {"unknown option --frobnicate (see tarvo-run --help)"}},
        {"near option", {"--shape", "1x3x4x4", "--sise", "4x4"}, POCL_ENV, 2,
            {"unknown option --sise; did you mean --size?"}},
        // Every value of TARVO_OPENCL_DEVICE_TYPE is taken; PoCL has no accelerator.
        {"device accelerator", {"--shape", "1x1x2x2", "--size", "3x3", "--device", "accelerator"}, POCL_ENV, 2,
            {"no OpenCL device of type accelerator"}},
        {"tolerance negative", {"--shape", "1x3x4x4", "--size", "4x4", "--tolerance=-1"}, POCL_ENV, 2,
            {"--tolerance -1", "at least 0"}},
        {"tolerance not a number", {"--shape", "1x3x4x4", "--size", "4x4", "--tolerance", "tiny"}, POCL_ENV, 2,
            {"--tolerance tiny"}},
        {"tolerance without a check", {"--shape", "1x3x4x4", "--size", "4x4", "--tolerance", "1", "--no-check"},
            POCL_ENV, 2, {"--tolerance excludes --no-check"}},
        {"warmup negative", {"--shape", "1x3x4x4", "--size", "4x4", "--warmup=-1"}, POCL_ENV, 2, {"--warmup -1"}},
        {"error map not png", {"--shape", "1x3x4x4", "--size", "4x4", "--error-map", "@/e.bmp"}, POCL_ENV, 2,
            {"--error-map", "e.bmp", ".png"}},
        {"error map without a check", {"--shape", "1x3x4x4", "--size", "4x4", "--error-map", "@/e.png", "--no-check"},
            POCL_ENV, 2, {"--error-map needs the check"}},
        {"dump into nothing", {"--shape", "1x3x4x4", "--size", "4x4", "--dump", "@/none"}, POCL_ENV, 2,
            {"--dump", "none", "directory"}},
        {"target missing", {"--load", "@/none.bin"}, POCL_ENV, 2, {"none.bin"}},
        {"target junk", {"--load", "@/junk.bin"}, POCL_ENV, 2,
            {"junk.bin", "compiled target", "the first 4 bytes are not \"ZUGF\""}},
        {"target cut short", {"--load", "@/cut.bin"}, POCL_ENV, 2,
            {"cut.bin", "compiled target", "the header announces a payload of"}},
        {"target a directory", {"--load", "@"}, POCL_ENV, 2, {"compiled target", "not a regular file"}},
        {"target a fifo", {"--load", "@/pipe.npy"}, POCL_ENV, 2, {"pipe.npy", "not a regular file"}},
        {"target incompatible", {"--load", "@/alien.bin"}, POCL_ENV, 2,
            {"alien.bin does not restore", "CheckCompatibility"}},
        {"target changes C", {"--load", "@/reshaped.bin"}, POCL_ENV, 2, {"reshaped.bin", "1x1x2x2 to 1x2x3x3"}},
        // A character device is written to, and a full one says so.
        {"save over a full device", {"--shape", "1x1x2x2", "--size", "3x3", "--save", "/dev/full"}, POCL_ENV, 2,
            {"cannot write /dev/full: No space left on device"}},
        {"profile a full device", {"--shape", "1x1x2x2", "--size", "3x3", "--profile", "/dev/full"}, POCL_ENV, 2,
            {"cannot write /dev/full: No space left on device", "profile file"}},
        {"save into a fifo", {"--shape", "1x1x2x2", "--size", "3x3", "--save", "@/pipe.npy"}, POCL_ENV, 2,
            {"pipe.npy", "neither a regular file nor a character device"}},
        {"target shape differs", {"--load", "@/t.bin", "--shape", "1x1x3x3"}, POCL_ENV, 2, {"1x1x3x3", "1x1x2x2"}},
        {"target size differs", {"--load", "@/t.bin", "--size", "5x5"}, POCL_ENV, 2, {"--size", "1x1x3x3"}},
        {"profile unwritable", {"--shape", "1x1x2x2", "--size", "3x3", "--profile", "@/none/trace.bin"}, POCL_ENV, 2,
            {"profile file"}},
        {"no library", {"--shape", "1x1x2x2", "--size", "3x3"},
            {"TARVO_OPENCL_LIBRARY=/nonexistent/libOpenCL.so", "TARVO_OPENCL_DEVICE_TYPE="}, 2,
            {"no OpenCL device", "/nonexistent/libOpenCL.so", "TARVO_OPENCL_LIBRARY", "TARVO_OPENCL_DEVICE_TYPE"}},
        {"library a fifo", {"--shape", "1x1x2x2", "--size", "3x3"},
            {"TARVO_OPENCL_LIBRARY=@/pipe.npy", "TARVO_OPENCL_DEVICE_TYPE="}, 2,
            {"no OpenCL device", "pipe.npy", "not a regular file"}},
        {"no gpu on pocl", {"--shape", "1x1x2x2", "--size", "3x3"},
            {"TARVO_OPENCL_LIBRARY=", "TARVO_OPENCL_DEVICE_TYPE=gpu"}, 2,
            {"no OpenCL device of type gpu in ", "libOpenCL.so",
                ": no gpu device on platform Portable Computing Language; it has: cpu; set TARVO_OPENCL_DEVICE_TYPE=cpu "
                "(see tarvo-run --help)"}},
        {"device index not a number", {"--device-index", "first"}, POCL_ENV, 2,
            {"--device-index first is not a device index", "(see tarvo-run --help)"}},
        {"plug-in missing", {"--shape", "1x1x2x2", "--size", "3x3", "--library", "@/libnone.so"}, POCL_ENV, 2,
            {"cannot load the plug-in", "libnone.so"}},
        {"plug-in a fifo", {"--shape", "1x1x2x2", "--size", "3x3", "--library", "@/pipe.npy"}, POCL_ENV, 2,
            {"cannot load the plug-in", "pipe.npy: it is not a regular file"}},
        {"not the plug-in", {"--shape", "1x1x2x2", "--size", "3x3", "--library", GRAPH_LIBRARY_PATH}, POCL_ENV, 2,
            {"not the TARVO plug-in"}},
        // The device refuses an image this wide: the run fails, the step is named.
        {"run fails", {"--shape", "1x1x1x1", "--size", "1x100000"}, POCL_ENV, 1, {"Init failed with status 1"}},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        bool hasDevice = false;
        for (const std::string& arg : c.args) {
            // For an empty argument, as in the case with an empty shape, arg[0] is the terminating
            // zero. It isn't '@', so the argument is passed on empty.
            args.push_back(arg[0] == '@' ? dir.Path() + arg.substr(1) : arg);
            hasDevice = hasDevice || arg == "--device";
        }
        // The device type is added where the case leaves it open. Cases with an environment of
        // their own test how the device is chosen there, and an option on the command line would
        // interfere with that.
        if (!hasDevice && c.env == POCL_ENV) {
            args.insert(args.end(), cpu.begin(), cpu.end());
        }
        std::vector<std::string> env;
        for (const std::string& entry : c.env) {
            // In an entry such as "NAME=@/pipe.npy" the part up to and including "=" is kept and
            // the '@' gives way to the directory's path. Entries without "=@" pass unchanged.
            const size_t at = entry.find("=@");
            env.push_back(at == std::string::npos ? entry : entry.substr(0, at + 1) + dir.Path() + entry.substr(at + 2));
        }
        const ToolResult r = RunTarvo(args, env);
        ASSERT_EQ(r.status, c.status) << Describe(r);
        // Other lines may come before the sentence. The trailing newlines are removed first,
        // because the last one would otherwise leave an empty last line.
        std::string last = r.err;
        while (!last.empty() && last.back() == '\n') {
            last.pop_back();
        }
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        EXPECT_EQ(last.rfind("tarvo-run: ", 0), 0U) << Describe(r);
        const std::string SEE_HELP = " (see tarvo-run --help)";
        // The pointer to the help belongs to usage errors. A run that fails on the device has
        // status 1, and the ending isn't asked for there.
        if (c.status == 2) {
            EXPECT_TRUE(last.size() > SEE_HELP.size() &&
                        last.compare(last.size() - SEE_HELP.size(), SEE_HELP.size(), SEE_HELP) == 0)
                << "a usage error ends with" << SEE_HELP << ": " << last;
        }
        for (const std::string& fragment : c.fragments) {
            EXPECT_NE(last.find(fragment), std::string::npos) << "fragment \"" << fragment << "\" in: " << last;
        }
    }
}

// A report lost to a full standard output is a failure, not a success;
// so is a help text or version line lost there.
TEST(TarvoRunUsage, EveryToolFailsWhenStandardOutputIsFull)
{
    TempDir dir;
    // An empty trace is a valid one without items, so the tool gets as far as printing its report.
    std::ofstream(dir / "empty.trace").flush();
    // Eight zero bytes are one pixel of four halves, all that a 1x1x1x1 tensor needs, so the full
    // output is the one thing that goes wrong.
    std::ofstream(dir / "m_1_1_1_1_1_0.dump", std::ios::binary) << std::string(8, '\0');
    struct FullCase {
        const char* name;
        std::vector<std::string> argv;
        std::string sentence;
    };
    const FullCase cases[] = {
        {"tarvo-run", {TARVO_RUN_PATH, "--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3"},
            "tarvo-run: cannot write to standard output: No space left on device\n"},
        {"tarvo-run --json", {TARVO_RUN_PATH, "--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3", "--json"},
            "tarvo-run: cannot write to standard output: No space left on device\n"},
        {"tarvo-trace", {TARVO_TRACE_PATH, dir / "empty.trace"},
            "tarvo-trace: cannot write to standard output: No space left on device\n"},
        {"tarvo-dump", {TARVO_DUMP_PATH, dir / "m_1_1_1_1_1_0.dump", "--output", dir / "o.npy"},
            "tarvo-dump: cannot write to standard output: No space left on device\n"},
        {"tarvo-probe", {TARVO_PROBE_PATH}, "tarvo-probe: cannot write to standard output: No space left on device\n"},
        {"tarvo-probe --list", {TARVO_PROBE_PATH, "--list"},
            "tarvo-probe: cannot write to standard output: No space left on device\n"},
        {"tarvo-probe --list --json", {TARVO_PROBE_PATH, "--list", "--json"},
            "tarvo-probe: cannot write to standard output: No space left on device\n"},
        {"tarvo-run --help", {TARVO_RUN_PATH, "--help"},
            "tarvo-run: cannot write to standard output: No space left on device\n"},
        {"tarvo-trace --version", {TARVO_TRACE_PATH, "--version"},
            "tarvo-trace: cannot write to standard output: No space left on device\n"},
        {"tarvo-dump --help", {TARVO_DUMP_PATH, "--help"},
            "tarvo-dump: cannot write to standard output: No space left on device\n"},
        {"tarvo-probe --help", {TARVO_PROBE_PATH, "--help"},
            "tarvo-probe: cannot write to standard output: No space left on device\n"},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening /dev/full works and writing to it fails with "No space left on device". The
        // shell redirects standard output alone, so the sentence still arrives on stderr.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const ToolResult r = RunTool(argv, POCL_ENV);
        // Status 1 and not 2: the command was right, but its result was lost.
        EXPECT_EQ(r.status, 1) << Describe(r);
        // This comes before the subtraction below, where a shorter text would make the unsigned
        // difference wrap around.
        ASSERT_GE(r.err.size(), c.sentence.size()) << Describe(r);
        EXPECT_EQ(r.err.substr(r.err.size() - c.sentence.size()), c.sentence) << Describe(r);
    }
}

// An output never replaces an input or another output: refused before
// anything is read or written, and the files stay as they were.
TEST(TarvoRunUsage, OutputsNeverOverwriteInputsOrEachOther)
{
    // The tool has to notice that two options lead to the same file, even when the names differ or
    // the file doesn't exist yet. Both inputs are compared with their first content after each
    // case.
    TempDir dir;
    const std::vector<uint16_t> halves(1 * 3 * 4 * 4, 0x3c00);
    WriteNpy(dir / "x.npy", "<f2", {1, 3, 4, 4}, halves.data(), halves.size() * 2);
    ASSERT_EQ(RunTarvo({"--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3", "--save", dir / "t.bin",
                           "--no-check"})
                  .status,
        0);
    // The directory serves two cases: "sub/../x.npy" is the input spelled differently, and the
    // link made in it leads back out to new.bin.
    mkdir((dir / "sub").c_str(), 0755);
    // A link to a file not yet there: written through, it is that file.
    ASSERT_EQ(symlink("../new.bin", (dir / "sub/link.npy").c_str()), 0);
    struct SameCase {
        const char* name;
        std::vector<std::string> args; // "@" stands for the directory
        std::string fragment;
    };
    // The last case names two different paths, and neither file exists. Comparing the texts or
    // looking at existing files would miss it, so the link has to be followed to where a write
    // would end up.
    const SameCase cases[] = {
        {"profile over the input", {"--input", "@/x.npy", "--size", "4x4", "--profile", "@/x.npy"},
            "--profile would overwrite the --input file"},
        {"profile over the target", {"--load", "@/t.bin", "--profile", "@/t.bin"},
            "--profile would overwrite the --load file"},
        {"save over the input", {"--input", "@/x.npy", "--size", "4x4", "--save", "@/x.npy"},
            "--save would overwrite the --input file"},
        {"save over the input by another name", {"--input", "@/x.npy", "--size", "4x4", "--save", "@/sub/../x.npy"},
            "--save would overwrite the --input file"},
        {"output over the save", {"--shape", "1x3x4x4", "--size", "4x4", "--save", "@/new.bin", "--output",
                                     "@/new.bin"},
            "--save and --output both name"},
        {"error map over the output", {"--shape", "1x3x4x4", "--size", "4x4", "--output", "@/o.png", "--error-map",
                                          "@/o.png"},
            "--error-map and --output both name"},
        {"save over a new output", {"--shape", "1x3x4x4", "--size", "4x4", "--output", "@/o.npy", "--save",
                                       "@/o.npy"},
            "--save and --output both name"},
        {"output through a dangling link to the save", {"--shape", "1x3x4x4", "--size", "4x4", "--save", "@/new.bin",
                                                           "--output", "@/sub/link.npy"},
            "--save and --output both name"},
    };
    // Read before the first case, so damage done by an earlier case still shows in the later ones.
    const std::vector<uint8_t> input = tarvo_test::ReadBytes(dir / "x.npy");
    const std::vector<uint8_t> target = tarvo_test::ReadBytes(dir / "t.bin");
    for (const SameCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--device", "cpu"};
        for (const std::string& arg : c.args) {
            args.push_back(arg[0] == '@' ? dir.Path() + arg.substr(1) : arg);
        }
        const ToolResult r = RunTarvo(args);
        EXPECT_EQ(r.status, 2) << Describe(r);
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << Describe(r);
        // The refusal has to come before an output is opened, as opening a file for writing would
        // already empty it.
        EXPECT_EQ(tarvo_test::ReadBytes(dir / "x.npy"), input);
        EXPECT_EQ(tarvo_test::ReadBytes(dir / "t.bin"), target);
        EXPECT_FALSE(tarvo_test::FileExists(dir / "o.npy"));
        EXPECT_FALSE(tarvo_test::FileExists(dir / "o.png"));
        EXPECT_FALSE(tarvo_test::FileExists(dir / "new.bin"));
    }
}

// A write that fails (here: past the file-size limit) leaves neither an
// empty or cut file nor the temporary one behind.
// An output that cannot be written: one sentence that names the file once
// and says which output it is.
TEST(TarvoRunUsage, AnUnwritableOutputIsNamedOnce)
{
    TempDir dir;
    // This directory isn't created, so a write below it fails with the same system message for
    // every kind of output.
    const std::string none = dir / "none";
    struct WriteCase {
        const char* option;
        std::string path;
        std::string sentence; // the last line of stderr
    };
    const std::string missing = ": No such file or directory";
    const std::string seeHelp = " (see tarvo-run --help)";
    // For --output and --error-map the option leads the sentence, while --save and --profile are
    // explained in parentheses after the reason. Either way the path appears once.
    const WriteCase cases[] = {
        {"--output", none + "/o.npy", "--output: cannot write " + none + "/o.npy" + missing + seeHelp},
        {"--output", none + "/o.png", "--output: cannot write " + none + "/o.png" + missing + seeHelp},
        {"--error-map", none + "/e.png", "--error-map: cannot write " + none + "/e.png" + missing + seeHelp},
        {"--save", none + "/t.bin", "cannot write " + none + "/t.bin" + missing + " (the compiled target)" + seeHelp},
        {"--profile", none + "/p.bin", "cannot write " + none + "/p.bin" + missing + " (the profile file)" + seeHelp},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.path);
        const ToolResult r = RunTarvo({"--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3", c.option, c.path});
        EXPECT_EQ(r.status, 2) << Describe(r);
        // Removes one newline at the end if there is one. An empty text is left as it is, since
        // back() needs at least one character.
        std::string last = r.err.substr(0, r.err.size() - (r.err.empty() || r.err.back() != '\n' ? 0 : 1));
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        // Equality instead of a search for a part, because a path named twice would still contain
        // the right piece.
        EXPECT_EQ(last, "tarvo-run: " + c.sentence) << Describe(r);
    }
}

TEST(TarvoRunUsage, FailedWritesLeaveNoFile)
{
    struct WriteCase {
        const char* name;
        std::vector<std::string> argv; // "@" stands for the directory
        std::string gone;
    };
    // The outputs are larger than one block, whether the shell counts blocks of 512 or of 1024
    // bytes: the first result alone has 3 * 32 * 32 * 2 = 6144 bytes of data. Writing therefore
    // starts and fails on the way, the moment at which a cut file could be left behind.
    const WriteCase cases[] = {
        {"tarvo-run --output", {TARVO_RUN_PATH, "--no-check", "--shape", "1x3x16x16", "--size", "32x32", "--output",
                                   "@/out.npy"},
            "out.npy"},
        {"tarvo-run --save", {TARVO_RUN_PATH, "--no-check", "--shape", "1x3x16x16", "--size", "32x32", "--save",
                                 "@/t.bin"},
            "t.bin"},
        // Some 70 profiling records, far more than the limit.
        {"tarvo-run --profile", {TARVO_RUN_PATH, "--no-check", "--shape", "1x3x16x16", "--size", "32x32",
                                    "--iterations", "20", "--profile", "@/trace.bin"},
            "trace.bin"},
        {"tarvo-dump --output", {TARVO_DUMP_PATH, "@/m_1_3_16_16_768_0.dump", "--output", "@/d.npy"}, "d.npy"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Written by the test itself, outside the limited shell: one block of 16 by 16 pixels at 8
        // bytes each, 2048 bytes. It is present in the tarvo-run cases as well, so the final count
        // is the same for all.
        std::ofstream(dir / "m_1_3_16_16_768_0.dump", std::ios::binary) << std::string(16 * 16 * 8, '\0');
        // The ignored signal turns going over the limit into an error of the write, which gives
        // the tool the chance to clean up. Without the trap it would be killed.
        std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"", "sh"};
        for (const std::string& arg : c.argv) {
            argv.push_back(arg[0] == '@' ? dir.Path() + arg.substr(1) : arg);
        }
        const ToolResult r = RunTool(argv, {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=",
                                                "TRACE_ENGINE_FILE="});
        EXPECT_NE(r.status, 0) << Describe(r);
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << Describe(r);
        EXPECT_FALSE(tarvo_test::FileExists(dir / c.gone)) << Describe(r);
        // Counting the entries also finds a temporary file whose name the test doesn't know: the
        // directory would then hold two.
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            (void)entry;
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "only the dump file is left";
    }
}

// On the fake driver nothing is computed: the result misses the kernel's
// definition, the run says where and exits 1, and the error map shows the
// error, batches stacked and channels side by side, the largest white.
TEST(TarvoRunFakeDriver, MissIsExitOneWithAVerdictAndAnErrorMap)
{
    // Two batches and two channels make the map's layout visible, and a 3x4 input enlarged to 6x8
    // keeps height and width apart.
    TempDir dir;
    const Dims in = {2, 2, 3, 4};
    const std::vector<uint16_t> input = tarvo_test::RandomHalves(in.Count(), 1.0, 5);
    WriteNpy(dir / "in.npy", "<f2", {in.n, in.c, in.h, in.w}, input.data(), input.size() * 2);
    const ToolResult r = RunTarvo({"--input", dir / "in.npy", "--size", "6x8", "--error-map", dir / "map.png",
                                      "--output", dir / "out.npy", "--json"},
        {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="});
    // A miss ends with 1, like a failed run, but the summary is complete and both files are
    // written, which the rest of the test depends on.
    ASSERT_EQ(r.status, 1) << Describe(r);
    const nlohmann::json s = nlohmann::json::parse(r.out);
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["exit_status"], 1);
    EXPECT_EQ(s["pass"], false);
    EXPECT_EQ(s["runs"][0]["check"]["pass"], false);
    const double largest = s["runs"][0]["check"]["kernel_definition"]["max_abs_error"].get<double>();
    EXPECT_GT(largest, s["runs"][0]["check"]["tolerance"].get<double>());
    EXPECT_NE(r.err.find("tarvo-run: the plain result misses the kernel's definition: largest error"),
        std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  verdict         MISS"), std::string::npos) << r.err;

    std::string problem;
    const Dims out = {2, 2, 6, 8};
    const std::vector<uint16_t> result = ReadResult(dir / "out.npy", out, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    tarvo_tools::Tensor map;
    std::string error;
    ASSERT_TRUE(tarvo_tools::LoadTensor(dir / "map.png", map, error)) << error;
    // Batches go downwards and channels across: two times 6 rows and two times 8 columns, in a
    // single gray channel.
    ASSERT_EQ(map.shape, (std::array<int64_t, 4>{1, 1, 2 * 6, 2 * 8}));
    // The double resize stands in for the kernel's definition: they are a
    // half step apart at most, a fraction of one 8-bit level of the map.
    std::vector<double> src(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        src[i] = tarvo_test::HalfToDouble(input[i]);
    }
    // The errors are kept in the order n, channel, y, x, and their maximum sets the map's scale.
    // Both are computed from the saved result, independently of the tool.
    double top = 0.0;
    std::vector<double> errors;
    for (int n = 0; n < 2; ++n) {
        for (int ch = 0; ch < 2; ++ch) {
            for (int y = 0; y < 6; ++y) {
                for (int x = 0; x < 8; ++x) {
                    const double ref = tarvo_test::BilinearAt(in, src, false, 6, 8, n, ch, y, x).ref;
                    // For n = 1, channel 1, y = 2, x = 3 the index is ((1 * 2 + 1) * 6 + 2) * 8 +
                    // 3 = 163.
                    const double got = tarvo_test::HalfToDouble(result[static_cast<size_t>(((n * 2 + ch) * 6 + y) * 8 + x)]);
                    errors.push_back(std::fabs(got - ref));
                    top = std::max(top, errors.back());
                }
            }
        }
    }
    EXPECT_NEAR(top, largest, 1e-3);
    // Advanced in the innermost loop. These loops have to stay nested as those above, because
    // errors[i] is found by its position alone.
    size_t i = 0;
    for (int n = 0; n < 2; ++n) {
        for (int ch = 0; ch < 2; ++ch) {
            for (int y = 0; y < 6; ++y) {
                for (int x = 0; x < 8; ++x, ++i) {
                    // The largest error becomes 255 and the others are in proportion. A result
                    // without an error at all can't occur here, as the fake driver computes
                    // nothing and the input is random.
                    const double want = errors[i] / top * 255.0;
                    // The same pixel, n = 1, channel 1, y = 2, x = 3, lies in row 1 * 6 + 2 = 8
                    // and column 1 * 8 + 3 = 11 of a map 16 columns wide, at index 8 * 16 + 11 =
                    // 139.
                    const double got =
                        tarvo_test::HalfToDouble(map.half[static_cast<size_t>((n * 6 + y) * 16 + ch * 8 + x)]) * 255.0;
                    ASSERT_NEAR(got, want, 1.5) << "(" << n << ", " << ch << ", " << y << ", " << x << ")";
                }
            }
        }
    }
}

// With --json every failure, usage errors and a missing device included, is
// one JSON object on stdout beside the sentence on stderr.
TEST(TarvoRunUsage, JsonFailuresAreOneObject)
{
    // The tool is part of the arguments here because tarvo-run and tarvo-probe share the rule.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        int status;
        std::string message; // its ending
    };
    const std::vector<std::string> NO_DRIVER = {"TARVO_OPENCL_LIBRARY=/nonexistent/libOpenCL.so"};
    // --json stands both before and after the option that can't be parsed. The tool has to know
    // that JSON is wanted even though reading its arguments failed.
    const std::vector<Case> cases = {
        {"unknown option", {TARVO_RUN_PATH, "--json", "--sise", "4x4"}, POCL_ENV, 2,
            "unknown option --sise; did you mean --size? (see tarvo-run --help)"},
        // The flag with a value, as CLI11 takes it.
        {"unknown option after --json=true", {TARVO_RUN_PATH, "--json=true", "--sise", "4x4"}, POCL_ENV, 2,
            "unknown option --sise; did you mean --size? (see tarvo-run --help)"},
        {"unknown option after --json=yes", {TARVO_RUN_PATH, "--sise", "4x4", "--json=yes"}, POCL_ENV, 2,
            "unknown option --sise; did you mean --size? (see tarvo-run --help)"},
        {"bad value", {TARVO_RUN_PATH, "--shape", "1x1x2x2", "--size", "3x3", "--iterations", "0", "--json"},
            POCL_ENV, 2, "--iterations 0: give a whole number from 1 to 10000000 (see tarvo-run --help)"},
        {"no device of the type", {TARVO_RUN_PATH, "--json", "--device", "gpu", "--shape", "1x1x2x2", "--size", "3x3"},
            POCL_ENV, 2,
            "no gpu device on platform Portable Computing Language; it has: cpu; use --device cpu (see tarvo-run "
            "--help)"},
        {"probe: --json without --list", {TARVO_PROBE_PATH, "--json"}, POCL_ENV, 2,
            "--json requires --list (see tarvo-probe --help)"},
        {"probe: bad device index", {TARVO_PROBE_PATH, "--list", "--json", "--device-index", "x"}, POCL_ENV, 2,
            "--device-index x is not a device index (0, 1, ...) (see tarvo-probe --help)"},
        {"probe: no driver", {TARVO_PROBE_PATH, "--list", "--json"}, NO_DRIVER, 1,
            "(tried /nonexistent/libOpenCL.so)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = RunTool(c.argv, c.env);
        ASSERT_EQ(r.status, c.status) << Describe(r);
        // The third argument turns exceptions off, so bad text gives a discarded value and a
        // readable failure. The parser also refuses anything after the first value, so two objects
        // in a row would not pass.
        const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not one JSON object: " << r.out;
        // The three are ok, exit_status and message. A run that got further has more fields, but
        // an early failure has just these.
        EXPECT_EQ(j.size(), 3U) << j;
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["exit_status"], c.status);
        const std::string message = j["message"].get<std::string>();
        // Compared from the end, because the start can hold details of the machine, such as the
        // path of the library that was loaded.
        EXPECT_TRUE(message.size() >= c.message.size() &&
                    message.compare(message.size() - c.message.size(), c.message.size(), c.message) == 0)
            << message;
        const std::string tool = c.argv[0] == TARVO_RUN_PATH ? "tarvo-run" : "tarvo-probe";
        // The sentence on stderr must be the JSON message word for word, with the tool's name
        // before it and a newline after it.
        EXPECT_NE(r.err.find(tool + ": " + message + "\n"), std::string::npos) << Describe(r);
    }
}

TEST(TarvoRunUsage, FailedRunStillGivesJson)
{
    // The output is too wide for the device's images, so the arguments are accepted and the
    // failure comes later, in Init. The JSON then has to come from the path of a failed run and
    // not from that of a usage error.
    const ToolResult r = RunTarvo({"--device", "cpu", "--shape", "1x1x1x1", "--size", "1x100000", "--json"});
    ASSERT_EQ(r.status, 1) << Describe(r);
    const nlohmann::json s = nlohmann::json::parse(r.out);
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["exit_status"], 1);
    EXPECT_NE(s["message"].get<std::string>().find("Init failed"), std::string::npos) << s;
}

} // namespace

namespace {

// Debian's PoCL and Oclgrind side by side (OCL_ICD_VENDORS names a directory
// with both .icd files): tarvo-probe lists both, and --platform and
// --device-index pick either in both tools.
const std::vector<std::string> TWO_ICDS_ENV = {"TARVO_OPENCL_LIBRARY=", "TARVO_OPENCL_DEVICE_TYPE=",
    "TARVO_OPENCL_PLATFORM=", "TARVO_OPENCL_DEVICE_INDEX=", "TRACE_ENGINE_FILE=", "TARVO_ALIGNED_COORDINATES="};

// The environment clears the variables that choose a platform or device, so a choice comes from
// the arguments alone. It doesn't set OCL_ICD_VENDORS, which has to come from the environment the
// test is started in.
ToolResult RunProbe(std::vector<std::string> args)
{
    args.insert(args.begin(), TARVO_PROBE_PATH);
    return RunTool(args, TWO_ICDS_ENV);
}

// Gives the index the listing states for a platform with exactly this name, or SIZE_MAX if there
// is none, a value no listing can reach.
size_t PlatformIndex(const nlohmann::json& listing, const std::string& name)
{
    for (const auto& platform : listing["platforms"]) {
        if (platform["name"] == name) {
            return platform["index"].get<size_t>();
        }
    }
    return SIZE_MAX;
}

// Checks the listing as text and as JSON. The order of the two platforms is left to the loader, so
// names are looked up and index 0 is expected just for the default choice.
TEST(TarvoProbeTwoIcds, ListsBothPlatformsWithWhatThePluginNeeds)
{
    const ToolResult text = RunProbe({"--list"});
    ASSERT_EQ(text.status, 0) << Describe(text);
    // The fragments are looked for separately, so their order and the text between them may change
    // without breaking the test.
    for (const char* line : {"Platform #0: ", "Platform #1: ", "Portable Computing Language\n", "Oclgrind\n",
             " `-- Device #0: ", "cl_khr_fp16 no, half FP config none, largest image ", "fallback path",
             " <- the plug-in's choice", "the plug-in takes platform #0's device #0 (first device of any type)"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << "\"" << line << "\" in:\n" << text.out;
    }

    const ToolResult json = RunProbe({"--list", "--json"});
    ASSERT_EQ(json.status, 0) << Describe(json);
    const nlohmann::json listing = nlohmann::json::parse(json.out);
    EXPECT_EQ(listing["ok"], true);
    ASSERT_EQ(listing["platforms"].size(), 2U) << json.out;
    ASSERT_NE(PlatformIndex(listing, "Portable Computing Language"), SIZE_MAX) << json.out;
    ASSERT_NE(PlatformIndex(listing, "Oclgrind"), SIZE_MAX) << json.out;
    // Counted over the devices of both platforms: exactly one may be marked, and more than one or
    // none fails.
    int chosen = 0;
    for (const auto& platform : listing["platforms"]) {
        ASSERT_FALSE(platform["devices"].empty()) << platform;
        for (const auto& device : platform["devices"]) {
            SCOPED_TRACE(device.dump());
            EXPECT_FALSE(device["name"].get<std::string>().empty());
            EXPECT_EQ(device["path"], device["cl_khr_fp16"].get<bool>() ? "native" : "fallback");
            // Neither implementation here has cl_khr_fp16, so neither reports a half configuration.
            EXPECT_EQ(device["half_fp_config"], "none");
            // 8192 is the smallest maximum width OpenCL 1.x allows a full-profile device that
            // supports images, so a lower number would point to a value that was read wrongly.
            EXPECT_GE(device["image2d_max"][0].get<uint64_t>(), 8192U);
            EXPECT_GT(device["max_mem_alloc_size"].get<uint64_t>(), 0U);
            chosen += device["chosen"].get<bool>() ? 1 : 0;
        }
    }
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(listing["chosen"]["platform_index"], 0);
}

TEST(TarvoProbeTwoIcds, PlatformAndDeviceIndexPickEither)
{
    // Taken first so that the cases that choose by number can expect whatever name the loader put
    // at that place.
    const nlohmann::json listing = nlohmann::json::parse(RunProbe({"--list", "--json"}).out);
    struct Case {
        std::vector<std::string> args;
        std::string platform; // the name the choice must land on
        std::string warning;  // a part of the one warning, or "" for none
    };
    // A name matches in part and without regard to case, and a number is an index. With two
    // platforms the number 2 is just out of range. A platform that can't be found falls back to
    // the first with a warning, while a bad device index keeps the platform that was asked for.
    const std::vector<Case> cases = {
        {{"--platform", "oclgrind"}, "Oclgrind", ""},
        {{"--platform", "PORTABLE"}, "Portable Computing Language", ""},
        {{"--platform", "1"}, listing["platforms"][1]["name"], ""},
        {{"--platform", "oclgrind", "--device-index", "0"}, "Oclgrind", ""},
        {{"--platform", "2"}, listing["platforms"][0]["name"], "--platform 2 is out of range"},
        {{"--platform", "nvidia"}, listing["platforms"][0]["name"], "--platform nvidia names no platform"},
        {{"--platform", "portable", "--device-index", "9"}, "Portable Computing Language",
            "--device-index 9 is out of range: platform "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--list", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = RunProbe(args);
        SCOPED_TRACE(Describe(r));
        // A choice that can't be met is a warning and not an error, so the status is 0 in all the
        // cases.
        ASSERT_EQ(r.status, 0);
        const nlohmann::json got = nlohmann::json::parse(r.out);
        ASSERT_TRUE(got["chosen"].is_object());
        // The chosen index is used as a position in the array, so this also checks that the
        // platforms are listed in the order of their indexes.
        EXPECT_EQ(got["platforms"][got["chosen"]["platform_index"].get<size_t>()]["name"], c.platform);
        if (c.warning.empty()) {
            EXPECT_TRUE(got["warnings"].empty());
        } else {
            // Asserted before element 0 is read, and it also makes sure that one wrong option
            // gives one warning.
            ASSERT_EQ(got["warnings"].size(), 1U);
            EXPECT_NE(got["warnings"][0].get<std::string>().find(c.warning), std::string::npos);
        }
    }
    // tarvo-run runs on the one picked and names it.
    for (const char* platform : {"Oclgrind", "Portable Computing Language"}) {
        // Run once on each platform with the check on, so it isn't enough to name the platform:
        // the resize has to be right there too.
        const ToolResult r = RunTool({TARVO_RUN_PATH, "--shape", "1x3x4x4", "--size", "8x8", "--json", "--platform",
                                         platform, "--device-index", "0"},
            TWO_ICDS_ENV);
        ASSERT_EQ(r.status, 0) << Describe(r);
        const nlohmann::json s = nlohmann::json::parse(r.out);
        EXPECT_EQ(s["device"]["platform"], platform);
        EXPECT_EQ(s["device"]["device_index"], 0);
        EXPECT_EQ(s["pass"], true);
    }
}

} // namespace
