// tarvo-dump on the dumps of a real run: tarvo-run resizes on the OpenCL CPU
// device with dumps on; the Buffer2Image dump must decode to the run's input
// and the resize dump to the run's output, bit for bit.
#include "tests/cls/tarvo/client_dump_area.h"
#include "tests/tools/common/scratch_dir.h"
#include "tests/tools/tool_process.h"
#include "tools/common/tensor_io.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tarvo_test::RunTool;
using tarvo_test::ToolResult;

// Runs the resize tool with dumps going to a scratch directory, picks the input and resize dumps
// out of its standard output by the end of their names, decodes them with the dump tool and
// compares the .npy files. DumpFiles finds the dumps and arranges their removal, and the fixture
// skips the tests where the dump directory cannot be made. The seeded test checks the input dump
// by its shape alone; the other supplies the input itself and compares its values too.
const std::string DUMP_TOOL = TARVO_DUMP_PATH;
const std::string RUN_TOOL = TARVO_RUN_PATH;
const std::string DUMP_DIR = tarvo_test::ClientDumpArea::DIR_PATH;
// Given to the resize runs only; Decode starts the dump tool without it.
const std::vector<std::string> RUN_ENV = {"TARVO_OPENCL_DEVICE_TYPE=cpu", "TARVO_OPENCL_LIBRARY="};

std::string Said(const ToolResult& r)
{
    return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// The .dump files a run listed on its standard output (full paths) that
// lie in `dir`. The client dump area removes, when it goes, anything the
// run left in the plug-in's own directory and the directories made for it.
class DumpFiles {
public:
    // Returns an empty string on success and otherwise the reason, which SetUp reports when it
    // skips.
    std::string MakeParents() { return tarvo_test::ClientDumpArea::MakeParents(); }

    // Also registers files for removal, so call it even when the listed names are not needed.
    std::vector<std::string> Listed(const std::string& out, const std::string& dir)
    {
        std::vector<std::string> listed;
        std::istringstream words(out);
        std::string word;
        // Splits at white space, so a path is recognised only if it contains none.
        while (words >> word) {
            if (word.size() > 5 && word.compare(word.size() - 5, 5, ".dump") == 0) {
                // The added slash keeps a sibling such as /tmp/ab from matching when `dir` is
                // /tmp/a.
                if (word.compare(0, dir.size() + 1, dir + "/") == 0) {
                    listed.push_back(word);
                }
                const size_t slash = word.rfind('/');
                // Registered for every dump named, inside `dir` or not, under the same file name
                // in the plug-in's directory. Without a slash, npos + 1 wraps to 0 and the whole
                // word is the name.
                area_.RemoveAtEnd(DUMP_DIR + "/" + word.substr(slash + 1));
            }
        }
        return listed;
    }

private:
    // Its clean-up runs when the fixture goes, so the dumps last through the test body.
    tarvo_test::ClientDumpArea area_;
};

// The one listed dump whose name ends in `tail`, or "".
std::string EndingIn(const std::vector<std::string>& files, const std::string& tail)
{
    std::string found;
    for (const std::string& f : files) {
        if (f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0) {
            // A second match gives "" as well, so an ambiguous listing fails the caller's check
            // instead of picking one of the two.
            if (!found.empty()) {
                return "";
            }
            found = f;
        }
    }
    return found;
}

::testing::AssertionResult SameNpy(const std::string& gotPath, const std::string& wantPath)
{
    tarvo_tools::NpyArray got;
    tarvo_tools::NpyArray want;
    std::string error;
    // The second file is read only if the first succeeded, so `error` belongs to the one that
    // failed.
    if (!tarvo_tools::ReadNpyFile(gotPath, got, error) || !tarvo_tools::ReadNpyFile(wantPath, want, error)) {
        return ::testing::AssertionFailure() << error;
    }
    // Equal shapes are required first, since the loop uses one index for both arrays.
    if (got.shape != want.shape) {
        return ::testing::AssertionFailure() << "shapes differ";
    }
    for (size_t i = 0; i < want.half.size(); ++i) {
        if (got.half[i] != want.half[i]) {
            return ::testing::AssertionFailure() << "index " << i << ": got 0x" << std::hex << got.half[i] << ", want 0x"
                                                 << want.half[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Decodes `dump` by its name alone into `npy`.
void Decode(const std::string& dump, const std::string& npy)
{
    const ToolResult r = RunTool({DUMP_TOOL, dump, "--output", npy});
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(r.status, 0) << Said(r);
}

class TarvoDumpOnRealDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Ok());
        ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
        const std::string why = dumps_.MakeParents();
        if (!why.empty()) {
            // Skipping in SetUp keeps the test body from running.
            GTEST_SKIP() << why << ": the client dump directory cannot exist here";
        }
    }
    tarvo_test::ScratchDir scratch_;
    DumpFiles dumps_;
};

TEST_F(TarvoDumpOnRealDumps, SeededRunsResizeDumpIsItsOutput)
{
    const std::string out = scratch_ / "out.npy";
    const ToolResult run = RunTool({RUN_TOOL, "--shape", "1x3x5x7", "--seed", "3", "--size", "9x4", "--dump",
                                       scratch_.Path(), "--device", "cpu", "--output", out},
        RUN_ENV);
    // Comes before the status check so that dumps left by a failed run are still registered for
    // removal.
    const std::vector<std::string> listed = dumps_.Listed(run.out, scratch_.Path());
    ASSERT_EQ(run.status, 0) << Said(run);
    // The tail holds shape, element count and index: 1 * 3 * 5 * 7 = 105. For the output, the size
    // 9x4 is height by width, giving 3 * 9 * 4 = 108.
    const std::string input = EndingIn(listed, "_1_3_5_7_105_0.dump");
    const std::string resized = EndingIn(listed, "_1_3_9_4_108_0.dump");
    ASSERT_NE(input, "") << "one Buffer2Image dump of the 1x3x5x7 input expected\n" << Said(run);
    ASSERT_NE(resized, "") << "one resize dump of the 1x3x9x4 output expected\n" << Said(run);
    ASSERT_NO_FATAL_FAILURE(Decode(input, scratch_ / "input.npy"));
    ASSERT_NO_FATAL_FAILURE(Decode(resized, scratch_ / "resized.npy"));
    EXPECT_TRUE(SameNpy(scratch_ / "resized.npy", out));
    tarvo_tools::NpyArray decoded;
    std::string error;
    ASSERT_TRUE(tarvo_tools::ReadNpyFile(scratch_ / "input.npy", decoded, error)) << error;
    // The tool generated this input from the seed and the test holds no copy of it, so only the
    // shape can be checked.
    EXPECT_EQ(decoded.shape, (std::vector<int64_t>{1, 3, 5, 7}));
}

TEST_F(TarvoDumpOnRealDumps, KnownInputComesBackFromBothDumps)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<uint16_t> values(105);
    for (uint16_t& v : values) {
        // Rounding to half happens before the file is written, so the dump can be compared with it
        // bit for bit.
        v = tarvo_tools::FloatToHalf(unit(rng));
    }
    const std::string in = scratch_ / "in.npy";
    std::string error;
    ASSERT_TRUE(tarvo_tools::WriteNpyHalf(in, {1, 3, 5, 7}, values.data(), values.size(), error)) << error;
    const std::string out = scratch_ / "out.npy";
    const ToolResult run =
        RunTool({RUN_TOOL, "--input", in, "--size", "9x4", "--dump", scratch_.Path(), "--device", "cpu", "--output", out},
            RUN_ENV);
    const std::vector<std::string> listed = dumps_.Listed(run.out, scratch_.Path());
    ASSERT_EQ(run.status, 0) << Said(run);
    const std::string input = EndingIn(listed, "_1_3_5_7_105_0.dump");
    const std::string resized = EndingIn(listed, "_1_3_9_4_108_0.dump");
    ASSERT_NE(input, "") << Said(run);
    ASSERT_NE(resized, "") << Said(run);
    ASSERT_NO_FATAL_FAILURE(Decode(input, scratch_ / "input.npy"));
    ASSERT_NO_FATAL_FAILURE(Decode(resized, scratch_ / "resized.npy"));
    // Comparing both ends tells a wrong decoding of the input from a wrong decoding of the result.
    EXPECT_TRUE(SameNpy(scratch_ / "input.npy", in));
    EXPECT_TRUE(SameNpy(scratch_ / "resized.npy", out));
}

} // namespace
