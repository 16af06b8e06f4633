// tarvo-dump run as a process on dumps built here from the image layout.
#include "tests/tools/common/scratch_dir.h"
#include "tests/tools/tool_process.h"
#include "tools/common/tensor_io.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using tarvo_test::RunTool;
using tarvo_test::ScratchDir;
using tarvo_test::ToolResult;

// Builds dump files in memory, writes them to a scratch directory, runs the tool as a separate
// process and judges it by exit status, output text and the files it leaves. Shape drives both the
// bytes that DumpBytes lays out and the file names the tests form. The tensor the dump was built
// from stays beside those bytes, so NpyHolds can compare what the tool wrote with the source
// values. Each test has its own scratch directory and builds its inputs before the first run.
const std::string TOOL = TARVO_DUMP_PATH;

struct Shape {
    int64_t n, c, h, w;
    int64_t Count() const { return n * c * h * w; }
    // The separator decides the use: "x" gives the form of --shape and of the error messages, "_"
    // the form inside a dump's file name.
    std::string Text(const char* sep) const
    {
        return std::to_string(n) + sep + std::to_string(c) + sep + std::to_string(h) + sep + std::to_string(w);
    }
};

// A tensor of random halves and its dump: for each texel (x, y), component k
// is channel 4 (x / W) + k of batch y / H at row y % H, column x % W; filler
// components get a marker that must not come back.
struct Dump {
    // Half bit patterns in N, C, H, W order, the last axis varying fastest.
    std::vector<uint16_t> tensor;
    // The image row by row, 8 bytes a texel: four halves, each low byte first.
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> DumpBytes(const Shape& s, const std::vector<uint16_t>& tensor)
{
    std::vector<uint8_t> bytes;
    // Channels are packed four to a texel and rounded up, the groups side by side: 5 channels of
    // width 2 give (5 + 3) / 4 * 2 = 4 texels. Batches are stacked downwards.
    const int64_t width = (s.c + 3) / 4 * s.w;
    const int64_t height = s.n * s.h;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            for (int64_t k = 0; k < 4; ++k) {
                // With C = 5 and W = 2, texel x = 3 lies in the second group: k = 0 is channel 4,
                // while k = 1 to 3 would be channels 5 to 7 and are filler.
                const int64_t c = 4 * (x / s.w) + k;
                // The channel must be tested before indexing, because a filler channel would read
                // the next batch or run past the end. For 2x5x3x2, x = 3, y = 4, k = 0 is batch 1,
                // channel 4, row 1, column 1: index ((1 * 5 + 4) * 3 + 1) * 2 + 1 = 57 of 60.
                const uint16_t v = c < s.c ? tensor[static_cast<size_t>(((y / s.h * s.c + c) * s.h + y % s.h) * s.w + x % s.w)]
                                           : uint16_t(0x7e55);
                bytes.push_back(static_cast<uint8_t>(v & 0xff));
                bytes.push_back(static_cast<uint8_t>(v >> 8));
            }
        }
    }
    return bytes;
}

Dump MakeDump(const Shape& s, uint32_t seed)
{
    // The standard fixes the sequence of mt19937, so a seed gives the same tensor on every
    // platform and a failure can be repeated.
    std::mt19937 rng(seed);
    Dump d;
    d.tensor.resize(static_cast<size_t>(s.Count()));
    for (uint16_t& v : d.tensor) {
        // Keeping the low 16 bits lets any pattern occur, NaNs, infinities and subnormals
        // included, so the results have to be compared as bits.
        v = static_cast<uint16_t>(rng());
    }
    d.bytes = DumpBytes(s, d.tensor);
    return d;
}

std::string Said(const ToolResult& r)
{
    return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

::testing::AssertionResult NpyHolds(const std::string& path, const Shape& s, const std::vector<uint16_t>& want)
{
    tarvo_tools::NpyArray array;
    std::string error;
    if (!tarvo_tools::ReadNpyFile(path, array, error)) {
        return ::testing::AssertionFailure() << error;
    }
    // A file stored as float32 fails even if its values match: the tool has to keep the halves as
    // they are.
    if (array.shape != std::vector<int64_t>{s.n, s.c, s.h, s.w} || array.wasFloat32) {
        return ::testing::AssertionFailure() << "not a " << s.Text("x") << " float16 array";
    }
    for (size_t i = 0; i < want.size(); ++i) {
        // Comparing patterns also tells -0 from +0 and one NaN from another, which a comparison of
        // floating-point values could not.
        if (array.half[i] != want[i]) {
            // The index goes out before std::hex, which stays in force for both values after it.
            return ::testing::AssertionFailure() << "index " << i << ": got 0x" << std::hex << array.half[i]
                                                 << ", want 0x" << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(TarvoDump, DecodesDumpsWithTheShapeFromTheNameOrFromShape)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    struct Case {
        Shape shape;
        bool byName; // else --shape, on a file whose name tells nothing
        const char* model;
    };
    // The channel counts cover the packing: 4 and 8 fill their texels, 1, 2 and 3 leave filler in
    // a single group, and 5 and 9 open a further group for one channel. Some model names end in a
    // number, which then stands right before the extents in the file name.
    const Case cases[] = {
        {{1, 3, 5, 7}, true, "tarvo_runtransdata_0"}, {{2, 5, 3, 2}, true, "m_resize_2"},
        {{1, 4, 2, 3}, false, "x"}, {{1, 1, 1, 1}, true, "net.v2/node_1"}, {{3, 9, 2, 5}, false, "y"},
        {{1, 8, 4, 1}, true, "a"}, {{2, 2, 6, 1}, false, "z"},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.Text("x"));
        const Dump d = MakeDump(c.shape, ++seed);
        std::string model = c.model;
        for (char& ch : model) {
            // A slash left in the name would also point into a subdirectory that does not exist.
            ch = ch == '/' || ch == '.' ? '_' : ch; // as the plug-in names dumps
        }
        // Shape 2x5x3x2 under m_resize_2 becomes m_resize_2_2_5_3_2_60_0.dump: the extents, their
        // product, then an index.
        const std::string name = c.byName ? model + "_" + c.shape.Text("_") + "_" + std::to_string(c.shape.Count()) + "_0.dump"
                                          : model + ".dump";
        const std::string input = dir / name;
        ASSERT_TRUE(tarvo_test::WriteBytes(input, d.bytes));
        std::vector<std::string> argv = {TOOL, input};
        if (!c.byName) {
            argv.insert(argv.end(), {"--shape", c.shape.Text("x")});
        }
        const ToolResult r = RunTool(argv);
        ASSERT_EQ(r.status, 0) << Said(r);
        // Without --output the tensor lands beside the dump; 5 is the length of ".dump".
        const std::string output = input.substr(0, input.size() - 5) + ".npy";
        EXPECT_NE(r.out.find("wrote " + output), std::string::npos) << Said(r);
        EXPECT_TRUE(NpyHolds(output, c.shape, d.tensor));
    }
}

TEST(TarvoDump, WritesThePngAndTheChosenOutput)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const Shape s = {1, 3, 4, 6};
    // Values in [0, 1] at multiples of 1/255 come back from the PNG unchanged.
    Dump d;
    std::mt19937 rng(9);
    for (int64_t i = 0; i < s.Count(); ++i) {
        // Rounding to a half moves a value in [0, 1] by at most 2^-12, far less than half a step
        // of 1/255, so the 8-bit level can still be recovered exactly.
        d.tensor.push_back(tarvo_tools::FloatToHalf(static_cast<float>(rng() % 256) / 255.0f));
    }
    d.bytes = DumpBytes(s, d.tensor);
    const std::string input = dir / "m_1_3_4_6_72_0.dump";
    ASSERT_TRUE(tarvo_test::WriteBytes(input, d.bytes));
    // One option takes its value as a separate argument and the other after "=", so both spellings
    // are exercised.
    const ToolResult r = RunTool({TOOL, input, "--output", dir / "t.npy", "--png=" + (dir / "t.png")});
    ASSERT_EQ(r.status, 0) << Said(r);
    EXPECT_TRUE(NpyHolds(dir / "t.npy", s, d.tensor));
    EXPECT_FALSE(tarvo_test::FileExists(dir / "m_1_3_4_6_72_0.npy")) << "--output replaces the default name";
    tarvo_tools::Tensor image;
    std::string error;
    ASSERT_TRUE(tarvo_tools::LoadTensor(dir / "t.png", image, error)) << error;
    EXPECT_EQ(image.shape, (std::array<int64_t, 4>{1, 3, 4, 6}));
    EXPECT_EQ(image.half, d.tensor);
}

// An output named through a symbolic link is written through it, also when
// the file it points to is not there yet: the link stays and leads to the
// tensor.
TEST(TarvoDump, WritesThroughALinkToAFileNotYetThere)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const Shape s = {1, 3, 5, 7};
    const Dump d = MakeDump(s, 12);
    const std::string input = dir / "m_1_3_5_7_105_0.dump";
    ASSERT_TRUE(tarvo_test::WriteBytes(input, d.bytes));
    const std::string link = dir / "link.npy";
    // A relative target is resolved from the link's own directory, so the tensor is expected at
    // real.npy in the scratch directory.
    ASSERT_EQ(symlink("real.npy", link.c_str()), 0);
    const ToolResult r = RunTool({TOOL, input, "--output", link});
    ASSERT_EQ(r.status, 0) << Said(r);
    struct stat status = {};
    // lstat looks at the link itself; stat would follow it and report a regular file even when the
    // link is intact.
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link is replaced by a file";
    EXPECT_TRUE(NpyHolds(dir / "real.npy", s, d.tensor));
}

// Exit 2 for what the command line asks wrongly, 1 when a file cannot be
// read or written; nothing is written in either case.
TEST(TarvoDump, RefusesWithAStatusAndOneSentence)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string good = dir / "m_1_3_5_7_105_0.dump";
    ASSERT_TRUE(tarvo_test::WriteBytes(good, MakeDump({1, 3, 5, 7}, 1).bytes));
    const std::string five = dir / "m_1_5_2_2_20_0.dump";
    ASSERT_TRUE(tarvo_test::WriteBytes(five, MakeDump({1, 5, 2, 2}, 2).bytes));
    // The count 0 fits two readings: extents 2, 0, 3, 4, or a node name ending in 2 followed by 0,
    // 3, 4 with N taken as 1.
    const std::string ambiguous = dir / "m_2_0_3_4_0_0.dump";
    ASSERT_TRUE(tarvo_test::WriteBytes(ambiguous, {}));
    // A dump under a name the tool would write to.
    const std::string misnamed = dir / "d_1_3_5_7_105_0.npy";
    ASSERT_TRUE(tarvo_test::WriteBytes(misnamed, MakeDump({1, 3, 5, 7}, 1).bytes));
    const std::string nameless = dir / "capture.dump";
    ASSERT_TRUE(tarvo_test::WriteBytes(nameless, MakeDump({1, 3, 5, 7}, 1).bytes));
    const std::string shortFile = dir / "n_1_3_5_7_105_0.dump";
    std::vector<uint8_t> bytes = MakeDump({1, 3, 5, 7}, 1).bytes;
    // One texel less: 280 - 8 = 272 bytes, the size the message must state.
    bytes.resize(bytes.size() - 8);
    ASSERT_TRUE(tarvo_test::WriteBytes(shortFile, bytes));
    // The directory and the FIFO carry well-formed dump names, so only the kind of file can be the
    // reason for refusing them.
    ASSERT_EQ(mkdir((dir / "sub_1_1_1_1_1_0.dump").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "pipe_1_1_1_1_1_0.dump").c_str(), 0600), 0);
    // A PNG name that leads to the .npy output.
    ASSERT_EQ(symlink("t.npy", (dir / "t.png").c_str()), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string error; // stderr, after "tarvo-dump: "
    };
    const std::string see = " (see tarvo-dump --help)";
    // Messages with status 2 end with the pointer to --help; those with status 1 do not, since the
    // command line is not what failed.
    const Case cases[] = {
        {"no file", {}, 2, "FILE.dump is required" + see},
        {"unknown option", {good, "--shap", "1x3x5x7"}, 2, "unknown option --shap; did you mean --shape?" + see},
        {"missing value", {good, "--shape"}, 2, "--shape: 1 required NxCxHxW missing" + see},
        {"twice", {good, "--shape", "1x3x5x7", "--shape=1x3x5x7"}, 2,
            "--shape: At Most 1 required but received 2" + see},
        {"two files", {good, five}, 2, "unexpected argument " + five + see},
        {"output over the dump", {misnamed, "--output", misnamed}, 2,
            "an output would overwrite the dump file " + misnamed + "; give it another name" + see},
        {"bad shape", {good, "--shape", "1x3x0x7"}, 2, "--shape 1x3x0x7: every extent must be a positive integer" + see},
        {"output not npy", {good, "--output", dir / "x.bin"}, 2,
            "--output " + (dir / "x.bin") + ": the tensor is written as .npy, so the name must end in .npy" + see},
        {"png not png", {good, "--png", dir / "x.jpg"}, 2, "--png " + (dir / "x.jpg") + ": the name must end in .png" + see},
        {"png of 5 channels", {five, "--png", dir / "x.png"}, 2,
            "--png needs N = 1 and C of 1, 3 or 4, but the tensor is 1x5x2x2" + see},
        {"ambiguous name", {ambiguous}, 2, "cannot tell the shape from the file name " + ambiguous +
                                               " (it reads as more than one shape (1x0x3x4 or 2x0x3x4)); pass --shape NxCxHxW" + see},
        {"name without shape", {nameless}, 2, "cannot tell the shape from the file name " + nameless +
                                                  " (it is not <model><node>_<dims>_<count>_<index>.dump); pass --shape NxCxHxW" + see},
        {"short file", {shortFile}, 2, shortFile + " holds 272 bytes, but a 1x3x5x7 tensor is an image of 7 x 5 texels, 280 bytes" + see},
        {"wrong shape", {good, "--shape", "1x4x5x8"}, 2, good + " holds 280 bytes, but a 1x4x5x8 tensor is an image of 8 x 5 texels, 320 bytes" + see},
        {"missing file", {dir / "gone_1_1_1_1_1_0.dump"}, 1,
            "cannot open " + (dir / "gone_1_1_1_1_1_0.dump") + ": No such file or directory"},
        // The missing file is said first, whatever its name or the shape would say.
        {"missing file without a shape in its name", {dir / "gone.dump"}, 1,
            "cannot open " + (dir / "gone.dump") + ": No such file or directory"},
        {"missing file with a bad shape", {dir / "gone.dump", "--shape", "1x3x0x7"}, 1,
            "cannot open " + (dir / "gone.dump") + ": No such file or directory"},
        {"a directory", {dir / "sub_1_1_1_1_1_0.dump"}, 1,
            "cannot read " + (dir / "sub_1_1_1_1_1_0.dump") + ": it is not a regular file"},
        // Opening a FIFO without a writer would block.
        {"a fifo", {dir / "pipe_1_1_1_1_1_0.dump"}, 1,
            "cannot read " + (dir / "pipe_1_1_1_1_1_0.dump") + ": it is not a regular file"},
        {"png over the output", {good, "--output", dir / "t.npy", "--png", dir / "t.png"}, 2,
            "--png and --output both name " + (dir / "t.png") + "; give each its own file" + see},
        {"unwritable output", {good, "--output", dir / "no/dir/t.npy"}, 1,
            "cannot write " + (dir / "no/dir/t.npy") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ToolResult r = RunTool(argv);
        EXPECT_EQ(r.status, c.status) << Said(r);
        // Equality over the whole of stderr also rejects a second message or a missing newline.
        EXPECT_EQ(r.err, "tarvo-dump: " + c.error + "\n") << Said(r);
        EXPECT_EQ(r.out, "") << Said(r);
    }
    // Checked once after the loop, as the cases share one directory and a file left by an earlier
    // case would still be there. The list holds default output names and names given to --output
    // and --png; t.npy is also where the t.png link leads.
    for (const char* name : {"m_1_3_5_7_105_0.npy", "m_1_5_2_2_20_0.npy", "x.png", "n_1_3_5_7_105_0.npy",
             "capture.npy", "m_2_0_3_4_0_0.npy", "t.npy"}) {
        EXPECT_FALSE(tarvo_test::FileExists(dir / name)) << name;
    }
}

TEST(TarvoDump, HelpAndVersion)
{
    const ToolResult help = RunTool({TOOL, "--help"});
    EXPECT_EQ(help.status, 0) << Said(help);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: tarvo-dump [OPTIONS] FILE.dump\n", 0), 0u)
        << Said(help);
    for (const char* option : {"--shape", "--output", "--png", "--help", "--version", "Exit status"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const ToolResult version = RunTool({TOOL, "--version"});
    EXPECT_EQ(version.status, 0) << Said(version);
    EXPECT_EQ(version.out, std::string("tarvo-dump ") + TARVO_PROJECT_VERSION + "\n");
}

} // namespace
