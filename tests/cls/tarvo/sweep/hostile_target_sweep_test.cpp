// Every single-byte change of a saved 1x3x8x8 -> 16x16 target (each bit
// flipped, the byte set to 0x00, the byte set to 0xff) and every truncation,
// with the payload's CRC written again after the change so that the change
// reaches the graph checks, as it would in a format without a CRC. Each
// mutated target goes through RestoreFromBuffer, CheckCompatibility and, when
// compatible, Init and Execute on PoCL's CPU device. No run may succeed with a
// result other than the resize its own restored graph describes, as the
// kernels define it (target_outcome.h).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/cls/tarvo/linked_services.h"
#include "tests/cls/tarvo/sweep/target_outcome.h"
#include "tools/common/resize_graph.h"
#include "zu/graph.h"

namespace {

constexpr size_t LENGTH_OFFSET = 8;   // u64 payload length after magic and version
constexpr size_t LENGTH_SIZE = 8;

struct Mutation {
    enum Kind { FLIP, ZERO, ONES, TRUNCATE } kind;
    size_t pos;
    int bit; // FLIP only

    std::string Describe() const
    {
        const std::string at = std::to_string(pos);
        switch (kind) {
            case FLIP: return "bit " + std::to_string(bit) + " of byte " + at + " flipped";
            case ZERO: return "byte " + at + " set to 0x00";
            case ONES: return "byte " + at + " set to 0xff";
            default: return "truncated to " + at + " bytes";
        }
    }
};

std::vector<Mutation> AllMutations(const std::vector<uint8_t>& saved)
{
    std::vector<Mutation> all;
    for (size_t pos = 0; pos < saved.size(); ++pos) {
        for (int bit = 0; bit < 8; ++bit) {
            all.push_back({Mutation::FLIP, pos, bit});
        }
        if (saved[pos] != 0x00) {
            all.push_back({Mutation::ZERO, pos, 0});
        }
        if (saved[pos] != 0xff) {
            all.push_back({Mutation::ONES, pos, 0});
        }
        all.push_back({Mutation::TRUNCATE, pos, 0});
    }
    return all;
}

// The mutated bytes with the CRC written again. A truncation gets its payload
// length written too (else every one fails on the length alone); a changed
// byte keeps the length field as the change left it.
std::vector<uint8_t> Apply(const Mutation& m, const std::vector<uint8_t>& saved)
{
    std::vector<uint8_t> bytes = saved;
    if (m.kind == Mutation::TRUNCATE) {
        bytes.resize(m.pos);
        (void)zu::GraphSerializer::Reseal(bytes.data(), bytes.size());
        return bytes;
    }
    bytes[m.pos] = m.kind == Mutation::FLIP ? static_cast<uint8_t>(bytes[m.pos] ^ (1U << m.bit))
                                            : (m.kind == Mutation::ZERO ? 0x00 : 0xff);
    const std::vector<uint8_t> length(bytes.begin() + LENGTH_OFFSET, bytes.begin() + LENGTH_OFFSET + LENGTH_SIZE);
    // A changed magic or version is not resealed: Load refuses it as it is.
    if (zu::GraphSerializer::Reseal(bytes.data(), bytes.size())) {
        std::copy(length.begin(), length.end(), bytes.begin() + LENGTH_OFFSET);
    }
    return bytes;
}

// --------------------------------------------------------------- sweep ----

class HostileTargetSweep : public ::testing::TestWithParam<bool> {};

TEST_P(HostileTargetSweep, NoMutationRunsToAResultItsGraphDoesNotDescribe)
{
    // Held to the end: the ICD loader then stays mapped after the plug-in
    // closes it at exit, so the leak checker can name (and suppress) what it
    // and PoCL keep for the built programs, which live until exit.
    static void* const icdLoader = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    (void)icdLoader;
    const bool aligned = GetParam();
    tarvo_tools::PluginServices services;
    std::string error;
    ASSERT_EQ(tarvo_test::ServicesFromLinkedExports(services, error), tarvo_tools::ServicesResult::LOADED) << error;

    // As tarvo-run saves it: "align_corners" only for the aligned mode.
    auto graph = tarvo_tools::ResizeGraph("sweep", {1, 3, 8, 8}, {1, 3, 16, 16},
        aligned ? std::optional<bool>(true) : std::nullopt);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph), 0U);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(services.compiler->Compile(zu::CompileOptions{}, graph, target, bin), 0U);
    std::vector<uint8_t> saved(target->GetSize());
    zu::BaseBuffer savedBuffer(saved.data(), saved.size());
    ASSERT_EQ(services.saver->SaveToBuffer(target, savedBuffer), 0U);

    tarvo_test::OutcomeTally tally;
    size_t unchanged = 0; // the CRC field: written again, so the original target
    std::vector<std::string> wrong;
    for (const Mutation& m : AllMutations(saved)) {
        const std::vector<uint8_t> bytes = Apply(m, saved);
        unchanged += bytes == saved ? 1 : 0;
        tarvo_test::RunTarget(services, bytes, m.Describe(), tally, wrong);
    }

    const std::string report = std::string(aligned ? "aligned" : "plain") + " target of " +
        std::to_string(saved.size()) + " bytes: " + tally.Text() + " (" + std::to_string(unchanged) +
        " of the runs the CRC field, written again)";
    std::printf("%s\n", report.c_str());
    RecordProperty("mutations", report);
    EXPECT_GT(tally.ran, unchanged) << "some changed targets must still run";
    tally.Expect(wrong);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileTargetSweep, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Aligned" : "Plain"; });

} // namespace
