// tarvo-run as a user runs it: a separate process on PoCL's CPU device (or
// the fake driver), judged by its exit status, its words and the files it
// writes, with results checked against the double-precision resize.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tests/tools/tool_process.h"
#include "tools/common/tensor_io.h"
#include "tools/common/trace_reader.h"
#include "zu/compute_graph.h"

namespace {

using tarvo_test::Dims;
using tarvo_test::RunTool;
using tarvo_test::ToolResult;

// PoCL through the ICD loader's usual path; nothing inherited from the shell.
const std::vector<std::string> POCL_ENV = {"TARVO_OPENCL_LIBRARY=", "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="};

class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tarvo_run_test_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        path_ = mkdtemp(name.data()) != nullptr ? name.data() : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string Describe(const ToolResult& r)
{
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

ToolResult RunTarvo(std::vector<std::string> args, std::vector<std::string> env = POCL_ENV)
{
    args.insert(args.begin(), TARVO_RUN_PATH);
    return RunTool(args, env);
}

// A .npy written by hand from the format's definition (version 1.0 header).
void WriteNpy(const std::string& path, const std::string& descr, const std::vector<int64_t>& shape, const void* data,
    size_t bytes)
{
    std::string dims;
    for (int64_t d : shape) {
        dims += std::to_string(d) + ", ";
    }
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) {
        header += ' ';
    }
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    const uint16_t length = static_cast<uint16_t>(header.size());
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(length & 0xff));
    out.put(static_cast<char>(length >> 8));
    out << header;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// The documented --seed input: the top 24 bits of a 64-bit Mersenne twister
// seeded with N, over 2^24, rounded to half.
std::vector<uint16_t> SeededInput(const Dims& d, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::vector<uint16_t> values(d.Count());
    for (auto& v : values) {
        v = tarvo_test::DoubleToHalf(static_cast<double>(generator() >> 40) / 16777216.0);
    }
    return values;
}

std::vector<uint16_t> ReadResult(const std::string& path, const Dims& expected, std::string& problem)
{
    tarvo_tools::NpyArray array;
    std::string error;
    if (!tarvo_tools::ReadNpyFile(path, array, error)) {
        problem = error;
        return {};
    }
    const std::vector<int64_t> shape = {expected.n, expected.c, expected.h, expected.w};
    if (array.shape != shape || array.wasFloat32) {
        problem = path + " is not a float16 " + tarvo_test::Describe(expected);
        return {};
    }
    return array.half;
}

std::string ShapeArg(const Dims& d)
{
    return tarvo_test::Describe(d);
}

// --------------------------------------------------------- main paths ----

enum class Source { Seeded, Npy16, Npy32, Png };

struct MainCase {
    const char* name;
    Source source;
    Dims in;
    int outH;
    int outW;
    bool align;
};

const MainCase MAIN_CASES[] = {
    {"seeded plain", Source::Seeded, {1, 3, 9, 7}, 17, 5, false},
    {"seeded aligned", Source::Seeded, {2, 5, 6, 8}, 3, 13, true},
    {"npy float16 plain", Source::Npy16, {1, 4, 5, 6}, 10, 12, false},
    {"npy float32 aligned", Source::Npy32, {2, 3, 4, 4}, 7, 9, true},
    {"png rgb plain", Source::Png, {1, 3, 6, 5}, 12, 10, false},
    {"png gray aligned", Source::Png, {1, 1, 7, 3}, 4, 8, true},
};

TEST(TarvoRunPocl, ResultsMatchTheDoubleReference)
{
    unsigned seed = 20240611;
    for (const MainCase& c : MAIN_CASES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A file name that is not UTF-8 must not break the JSON summary.
        const std::string output = dir / "out\xfe.npy";
        std::vector<std::string> args = {"--device", "cpu", "--size",
            std::to_string(c.outH) + "x" + std::to_string(c.outW), "--output", output, "--json"};
        std::vector<uint16_t> input;
        if (c.source == Source::Seeded) {
            input = SeededInput(c.in, 7);
            args.insert(args.end(), {"--shape", ShapeArg(c.in), "--seed", "7"});
        } else if (c.source == Source::Npy16) {
            input = tarvo_test::RandomHalves(c.in.Count(), 3.0, ++seed);
            WriteNpy(dir / "in.npy", "<f2", {c.in.n, c.in.c, c.in.h, c.in.w}, input.data(), input.size() * 2);
            args.insert(args.end(), {"--input", dir / "in.npy"});
        } else if (c.source == Source::Npy32) {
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
        const ToolResult r = RunTarvo(args);
        ASSERT_EQ(r.status, 0) << Describe(r);
        std::string problem;
        const Dims out = {c.in.n, c.in.c, c.outH, c.outW};
        const std::vector<uint16_t> result = ReadResult(output, out, problem);
        ASSERT_TRUE(problem.empty()) << problem;
        const tarvo_test::ResizeComparison cmp =
            tarvo_test::CompareResize(c.in, input, c.outH, c.outW, c.align, result);
        EXPECT_TRUE(cmp.ok) << "first mismatch " << cmp.firstMismatch;
        // The tool's own reference agrees with ours on the largest error.
        const nlohmann::json summary = nlohmann::json::parse(r.out);
        const double reported = summary["runs"][0]["check"]["max_abs_error"].get<double>();
        EXPECT_EQ(summary["runs"][0]["output"], dir / "out\xef\xbf\xbd.npy"); // U+FFFD in place of the byte
        EXPECT_NEAR(reported, cmp.largestDeviation, 1e-9 + 1e-9 * cmp.largestDeviation);
    }
}

TEST(TarvoRunPocl, SavedTargetRunsBitIdenticalWithoutCompiling)
{
    TempDir dir;
    const ToolResult saved = RunTarvo({"--device", "cpu", "--shape", "1x2x5x7", "--size", "9x3", "--align-corners",
        "--save", dir / "target.bin", "--output", dir / "a.npy"});
    ASSERT_EQ(saved.status, 0) << Describe(saved);
    // The shape comes from the target, the input from the same default seed.
    const ToolResult loaded = RunTarvo({"--device", "cpu", "--load", dir / "target.bin", "--output", dir / "b.npy"});
    ASSERT_EQ(loaded.status, 0) << Describe(loaded);
    EXPECT_NE(loaded.out.find("RestoreFromBuffer"), std::string::npos) << loaded.out;
    EXPECT_EQ(loaded.out.find("Optimize"), std::string::npos) << loaded.out;
    EXPECT_NE(loaded.out.find("aligned resize: 1x2x5x7 -> 1x2x9x3"), std::string::npos) << loaded.out;
    const ToolResult given =
        RunTarvo({"--device", "cpu", "--load", dir / "target.bin", "--shape", "1x2x5x7", "--output", dir / "c.npy"});
    ASSERT_EQ(given.status, 0) << Describe(given);
    std::string problem;
    const Dims out = {1, 2, 9, 3};
    const auto a = ReadResult(dir / "a.npy", out, problem);
    const auto b = ReadResult(dir / "b.npy", out, problem);
    const auto c = ReadResult(dir / "c.npy", out, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i], b[i]) << "index " << i;
        ASSERT_EQ(a[i], c[i]) << "index " << i;
    }
}

TEST(TarvoRunPocl, JsonSummaryWithIterations)
{
    const ToolResult r =
        RunTarvo({"--device", "cpu", "--shape", "1x3x4x4", "--size", "8x8", "--iterations", "3", "--json"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // Human text goes to stderr so that stdout is one JSON document.
    EXPECT_NE(r.err.find("Execute x3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(3 runs)"), std::string::npos) << r.err;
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
    EXPECT_EQ(run["optimised_graph"], "Data -> Buffer2Image -> ResizeBilinear -> Image2Buffer -> NetOutput");
    EXPECT_EQ(run["iterations"], 3);
    const double low = run["time_ms"]["min"];
    const double mid = run["time_ms"]["median"];
    const double high = run["time_ms"]["max"];
    EXPECT_TRUE(0.0 < low && low <= mid && mid <= high) << run["time_ms"];
    EXPECT_GE(run["check"]["max_abs_error"].get<double>(), 0.0);
    EXPECT_EQ(run["check"]["non_finite"], 0);
    EXPECT_TRUE(run["output"].is_null());
    EXPECT_TRUE(run["profile"].is_null());
    EXPECT_EQ(run["dump_files"], nlohmann::json::array());
}

std::map<std::string, int> RecordsByType(const std::string& path, std::string& error)
{
    std::vector<tarvo_tools::TraceItem> items;
    std::vector<tarvo_tools::ProfilingRecord> records;
    std::map<uint32_t, uint64_t> others;
    std::map<std::string, int> byType;
    if (!tarvo_tools::ReadTraceFile(path, items, error) ||
        !tarvo_tools::CollectProfilingRecords(items, records, others, error)) {
        return byType;
    }
    for (const auto& record : records) {
        const size_t open = record.opLabel.find('(');
        byType[open == std::string::npos ? record.opLabel : record.opLabel.substr(open)]++;
    }
    return byType;
}

TEST(TarvoRunPocl, ProfileFileHoldsOneRecordPerOpAndRunAndStartsClean)
{
    TempDir dir;
    const std::string trace = dir / "trace.bin";
    for (int iterations : {2, 1}) {
        SCOPED_TRACE("iterations " + std::to_string(iterations));
        const ToolResult r = RunTarvo({"--device", "cpu", "--shape", "1x3x5x5", "--size", "9x9", "--iterations",
            std::to_string(iterations), "--profile", trace});
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find("(ResizeBilinear)"), std::string::npos) << r.out;
        std::string error;
        const std::map<std::string, int> byType = RecordsByType(trace, error);
        ASSERT_TRUE(error.empty()) << error;
        const std::map<std::string, int> expected = {
            {"(Buffer2Image)", iterations}, {"(Image2Buffer)", iterations}, {"(ResizeBilinear)", iterations}};
        EXPECT_EQ(byType, expected);
    }
}

TEST(TarvoRunPocl, DefaultJobWritesBothModesAsPng)
{
    TempDir dir;
    const ToolResult r = RunTarvo({"--device", "cpu", "--output", dir.Path()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("plain resize: 1x3x224x224 -> 1x3x448x448"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("aligned resize: 1x3x224x224 -> 1x3x448x448"), std::string::npos) << r.out;
    size_t tables = 0;
    for (size_t at = r.out.find("(ResizeBilinear)"); at != std::string::npos;
         at = r.out.find("(ResizeBilinear)", at + 1)) {
        ++tables;
    }
    EXPECT_EQ(tables, 2U) << r.out;

    const Dims in = {1, 3, 224, 224};
    const std::vector<uint16_t> input = SeededInput(in, 1);
    std::vector<double> src(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        src[i] = tarvo_test::HalfToDouble(input[i]);
    }
    for (const char* name : {"resized.png", "resized_aligned.png"}) {
        SCOPED_TRACE(name);
        tarvo_tools::Tensor image;
        std::string error;
        ASSERT_TRUE(tarvo_tools::LoadTensor(dir / name, image, error)) << error;
        ASSERT_EQ(image.shape, (std::array<int64_t, 4>{1, 3, 448, 448}));
        if (std::strcmp(name, "resized.png") != 0) {
            continue; // aligned results carry half coordinates: their bound is the .npy cases'
        }
        // Plain results are within a few half steps of the reference: one 8-bit level.
        for (int ch = 0; ch < 3; ++ch) {
            for (int oh = 0; oh < 448; ++oh) {
                for (int ow = 0; ow < 448; ++ow) {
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
TEST(TarvoRunPocl, LogLevelFiltersThePluginsMessages)
{
    struct LevelCase {
        std::vector<std::string> level;
        bool infoShown;
        bool debugShown;
    };
    const LevelCase cases[] = {{{}, false, false}, {{"--log-level", "error"}, false, false},
        {{"--log-level", "info"}, true, false}, {{"--log-level", "debug"}, true, true}};
    std::vector<std::string> env = POCL_ENV;
    env.push_back("HILOG_STDERR=1");
    for (const LevelCase& c : cases) {
        std::vector<std::string> args = {"--device", "cpu", "--shape", "1x1x2x2", "--size", "3x3"};
        args.insert(args.end(), c.level.begin(), c.level.end());
        SCOPED_TRACE(c.level.empty() ? "default" : c.level[1]);
        const ToolResult r = RunTarvo(args, env);
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(r.err.find("I 0xD002150 TARVO: ") != std::string::npos, c.infoShown) << r.err;
        EXPECT_EQ(r.err.find("D 0xD002150 TARVO: ") != std::string::npos, c.debugShown) << r.err;
    }
}

// Every listed file exists with the listed size: the image bytes of each op
// that owns an output image (width ceil(C/4) x W, height N x H, 8 bytes each).
// Other dump tests expect the client directory absent: ClientDumpArea
// removes what the run wrote and the directories that were not there before.
TEST(TarvoRunDump, ListsTheFilesItWrote)
{
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    tarvo_test::ClientDumpArea area;
    const ToolResult r = RunTarvo({"--device", "cpu", "--shape", "1x3x4x6", "--size", "8x12", "--dump"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    if (r.out.find("cannot create /data") != std::string::npos) {
        GTEST_SKIP() << "no permission to create /data/local/tmp here: " << r.out;
    }
    std::istringstream lines(r.out);
    std::string line;
    std::vector<uint64_t> sizes;
    while (std::getline(lines, line)) {
        const size_t start = line.find("/data/local/tmp/dump/");
        const size_t open = line.find(" (");
        if (start == std::string::npos || open == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(start, open - start);
        area.RemoveAtEnd(path);
        const uint64_t listed = std::stoull(line.substr(open + 2));
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(static_cast<uint64_t>(status.st_size), listed) << path;
        EXPECT_NE(path.find("tarvo_run_plain"), std::string::npos) << path;
        sizes.push_back(listed);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<uint64_t>{1 * 6 * 4 * 8, 1 * 12 * 8 * 8})) << r.out;
}

// The road through the fake driver: nothing computed, but every step taken,
// and no PoCL in the process, so leaks are checked (under ASan).
TEST(TarvoRunFakeDriver, WalksTheWholeRoad)
{
    TempDir dir;
    const ToolResult r = RunTarvo({"--no-check", "--shape", "1x3x8x8", "--size", "16x16", "--iterations", "2",
                                      "--profile", dir / "trace.bin", "--json"},
        {"TARVO_OPENCL_LIBRARY=" FAKE_OPENCL_PATH, "TARVO_OPENCL_DEVICE_TYPE=", "TRACE_ENGINE_FILE="});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const nlohmann::json s = nlohmann::json::parse(r.out);
    EXPECT_EQ(s["device"]["opencl_library"], FAKE_OPENCL_PATH);
    EXPECT_TRUE(s["runs"][0]["check"].is_null());
    EXPECT_EQ(s["runs"][0]["iterations"], 2);
    std::string error;
    const std::map<std::string, int> byType = RecordsByType(dir / "trace.bin", error);
    EXPECT_EQ(byType.size(), 3U) << error;
}

// ------------------------------------------------------------- usage ----

TEST(TarvoRunUsage, VersionAndHelp)
{
    const ToolResult version = RunTarvo({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("tarvo-run ") + TARVO_VERSION + "\n");
    const ToolResult help = RunTarvo({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--library", "--input", "--shape", "--seed", "--size", "--align-corners", "--output",
             "--iterations", "--save", "--load", "--profile", "--dump", "--device", "--log-level", "--json",
             "--no-check", "--help", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

struct BadCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the case's directory
    std::vector<std::string> env;  // here too, right after the "="
    int status;
    std::vector<std::string> fragments; // all in the last line of stderr
};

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
    WriteNpy(dir / "short.npy", "<f2", {1, 3, 4, 5}, halves.data(), halves.size());
    std::ofstream(dir / "junk.bin") << "not a compiled target";
    mkdir((dir / "folder.npy").c_str(), 0755);
    WriteNpy(dir / "empty.npy", "<f2", {1, 3, 0, 4}, nullptr, 0);
    ASSERT_EQ(mkfifo((dir / "pipe.npy").c_str(), 0600), 0);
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
    const size_t op = alien.find("Image2Buffer");
    ASSERT_NE(op, std::string::npos);
    alien[op + 8] = 'x';
    // The saved format's CRC would refuse any edit: seal the edited bytes again.
    ASSERT_TRUE(zu::GraphSerializer::Reseal(reinterpret_cast<uint8_t*>(alien.data()), alien.size()));
    std::ofstream(dir / "alien.bin", std::ios::binary) << alien;
    const int64_t from[4] = {1, 1, 3, 3};
    const int64_t to[4] = {1, 2, 3, 3};
    const std::string fromBytes(reinterpret_cast<const char*>(from), sizeof(from));
    const std::string toBytes(reinterpret_cast<const char*>(to), sizeof(to));
    std::string reshaped = target;
    size_t replaced = 0;
    for (size_t at = reshaped.find(fromBytes); at != std::string::npos; at = reshaped.find(fromBytes, at + 1)) {
        reshaped.replace(at, toBytes.size(), toBytes);
        ++replaced;
    }
    ASSERT_GT(replaced, 0U);
    ASSERT_TRUE(zu::GraphSerializer::Reseal(reinterpret_cast<uint8_t*>(reshaped.data()), reshaped.size()));
    std::ofstream(dir / "reshaped.bin", std::ios::binary) << reshaped;
    std::ofstream(dir / "cut.bin", std::ios::binary) << target.substr(0, target.size() - 1);

    const std::vector<std::string> cpu = {"--device", "cpu"};
    const std::vector<BadCase> cases = {
        {"missing input", {"--input", "@/none.npy", "--size", "4x4"}, POCL_ENV, 2, {"--input", "none.npy"}},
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
        {"unknown option", {"--frobnicate"}, POCL_ENV, 2, {"--frobnicate"}},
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
        {"save to a full disk", {"--shape", "1x1x2x2", "--size", "3x3", "--save", "/dev/full"}, POCL_ENV, 2,
            {"/dev/full", "No space left on device"}},
        {"profile a device", {"--shape", "1x1x2x2", "--size", "3x3", "--profile", "/dev/full"}, POCL_ENV, 2,
            {"/dev/full", "not a regular file"}},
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
            {"no OpenCL device of type gpu", "/vendor/lib64/libOpenCL.so", "TARVO_OPENCL_LIBRARY",
                "TARVO_OPENCL_DEVICE_TYPE"}},
        {"plug-in missing", {"--shape", "1x1x2x2", "--size", "3x3", "--library", "@/libnone.so"}, POCL_ENV, 2,
            {"cannot load the plug-in", "libnone.so"}},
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
            args.push_back(arg[0] == '@' ? dir.Path() + arg.substr(1) : arg);
            hasDevice = hasDevice || arg == "--device";
        }
        if (!hasDevice && c.env == POCL_ENV) {
            args.insert(args.end(), cpu.begin(), cpu.end());
        }
        std::vector<std::string> env;
        for (const std::string& entry : c.env) {
            const size_t at = entry.find("=@");
            env.push_back(at == std::string::npos ? entry : entry.substr(0, at + 1) + dir.Path() + entry.substr(at + 2));
        }
        const ToolResult r = RunTarvo(args, env);
        ASSERT_EQ(r.status, c.status) << Describe(r);
        std::string last = r.err;
        while (!last.empty() && last.back() == '\n') {
            last.pop_back();
        }
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        EXPECT_EQ(last.rfind("tarvo-run: ", 0), 0U) << Describe(r);
        for (const std::string& fragment : c.fragments) {
            EXPECT_NE(last.find(fragment), std::string::npos) << "fragment \"" << fragment << "\" in: " << last;
        }
    }
}

// A report lost to a full standard output is a failure, not a success.
TEST(TarvoRunUsage, EveryToolFailsWhenStandardOutputIsFull)
{
    TempDir dir;
    std::ofstream(dir / "empty.trace").flush();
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
            "tarvo-trace: cannot write to standard output: No space left on device.\n"},
        {"tarvo-dump", {TARVO_DUMP_PATH, dir / "m_1_1_1_1_1_0.dump", "--output", dir / "o.npy"},
            "tarvo-dump: cannot write to standard output: No space left on device.\n"},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const ToolResult r = RunTool(argv, POCL_ENV);
        EXPECT_EQ(r.status, 1) << Describe(r);
        ASSERT_GE(r.err.size(), c.sentence.size()) << Describe(r);
        EXPECT_EQ(r.err.substr(r.err.size() - c.sentence.size()), c.sentence) << Describe(r);
    }
}

TEST(TarvoRunUsage, FailedRunStillGivesJson)
{
    const ToolResult r = RunTarvo({"--device", "cpu", "--shape", "1x1x1x1", "--size", "1x100000", "--json"});
    ASSERT_EQ(r.status, 1) << Describe(r);
    const nlohmann::json s = nlohmann::json::parse(r.out);
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["exit_status"], 1);
    EXPECT_NE(s["error"].get<std::string>().find("Init failed"), std::string::npos) << s;
}

} // namespace
