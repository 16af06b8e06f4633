// Pins the bytes the format writer emits on this build to their layouts, so
// the byte comparison with another architecture's build compares against a
// known-good side. Expected records are assembled here field by field.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/portable/portable_formats.h"
#include "tests/cls/tarvo/util/profiling_record_layout.h"
#include "zu/graph.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t Get(const Bytes& b, size_t offset, size_t size)
{
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) {
        v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
    }
    return v;
}

// Empty when equal, else the first differing index with both values.
std::string FirstMismatch(const Bytes& got, const Bytes& want)
{
    std::ostringstream os;
    if (got.size() != want.size()) {
        os << "size got " << got.size() << " want " << want.size() << "; ";
    }
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i]) {
            os << "first mismatch at byte " << i << ": got " << unsigned(got[i]) << " want " << unsigned(want[i]);
            return os.str();
        }
    }
    return os.str();
}


TEST(PortableFormats, ProfilingRecordsFollowTheLayout)
{
    const auto cases = portable::RecordCases();
    ASSERT_EQ(cases.size(), 3U);
    const size_t lengths[] = {182, 416, 163}; // from the layout, per case
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.what);
        const platform::TraceItem item = portable::RecordOf(c);
        EXPECT_EQ(item.tag, 12U);
        EXPECT_EQ(item.bytes.size(), lengths[k]);
        const Bytes want = util_test::ExpectedProfilingRecord(c.model, c.modelId, c.timeStamp, c.duration,
            c.node + "(" + c.type + ")");
        EXPECT_EQ(FirstMismatch(item.bytes, want), "");

        const Bytes framed = portable::FrameItems({item});
        ASSERT_EQ(framed.size(), 8 + item.bytes.size());
        EXPECT_EQ(Get(framed, 0, 4), 12U);
        EXPECT_EQ(Get(framed, 4, 4), item.bytes.size());
        EXPECT_TRUE(std::equal(item.bytes.begin(), item.bytes.end(), framed.begin() + 8));
    }
}

// [((C + 3) / 4) * W, N * H] of an NCHW tensor.
std::string ImageShape(const zu::TensorDesc& d)
{
    const auto& dims = d.GetShape().GetDims();
    if (dims.size() != 4) {
        return "<rank " + std::to_string(dims.size()) + ">";
    }
    return "[" + std::to_string((dims[1] + 3) / 4 * dims[3]) + ", " + std::to_string(dims[0] * dims[2]) + "]";
}

TEST(PortableFormats, SavedTargetIsTheOptimisedGraph)
{
    const Bytes saved = portable::SavedFixedTarget();
    ASSERT_GE(saved.size(), 20U);
    EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "ZUGF");
    EXPECT_EQ(Get(saved, 4, 4), 2U) << "format version";
    EXPECT_EQ(Get(saved, 8, 8), saved.size() - 20) << "payload length";

    auto graph = zu::ComputeGraph::Make("loaded");
    ASSERT_NE(graph, nullptr);
    ASSERT_TRUE(graph->ROLE(GraphSerializer).Load(saved.data(), saved.size()));
    EXPECT_EQ(graph->GetName(), "portable_formats");

    tarvo_test::Names types = tarvo_test::NodeTypes(*graph);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (tarvo_test::Names{"Buffer2Image", "Buffer2Image", "CastT", "CastT", "Data", "Data",
                         "Image2Buffer", "Image2Buffer", "NetOutput", "ResizeBilinear", "ResizeBilinear"}))
        << tarvo_test::Describe(*graph);

    // Every GPU node carries the image shapes of its own tensors.
    size_t checked = 0;
    for (const auto& node : graph->GetDirectNodes()) {
        const std::string type = node->ROLE(NodeSpec).Type();
        const auto op = node->GetOpDesc();
        ASSERT_NE(op, nullptr);
        const bool in = type == "Image2Buffer" || type == "ResizeBilinear";
        const bool out = type == "Buffer2Image" || type == "ResizeBilinear";
        SCOPED_TRACE(node->ROLE(NodeSpec).Name());
        if (in) {
            EXPECT_EQ(tarvo_test::AttrText(*op, "InImageShape"), ImageShape(op->GetInputDesc(0)));
        }
        if (out) {
            EXPECT_EQ(tarvo_test::AttrText(*op, "OutImageShape"), ImageShape(op->GetOutputDesc(0)));
        }
        checked += (in || out) ? 1 : 0;
    }
    EXPECT_EQ(checked, 6U);
    // The shapes of the resizes by the numbers, so a wrong formula above cannot agree with itself.
    EXPECT_EQ(tarvo_test::AttrText(*graph, "rx", "OutImageShape"), "[16, 16]");
    EXPECT_EQ(tarvo_test::AttrText(*graph, "ry", "InImageShape"), "[12, 8]");
    EXPECT_EQ(tarvo_test::AttrText(*graph, "ry", "OutImageShape"), "[6, 14]");
    EXPECT_EQ(tarvo_test::AttrText(*graph, "rx", "align_corners"), "true");

    // The values with high bits and bytes come back as they went in.
    EXPECT_EQ(tarvo_test::AttrText(*graph, "x", "bias"), "-5");
    EXPECT_EQ(tarvo_test::AttrText(*graph, "x", "marks"), "[-1, 4886718345, 0]");
    std::string note;
    const auto x = tarvo_test::FindNode(*graph, "x");
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(zu::AttrUtils::GetStr(*x->GetOpDesc(), "note", note));
    const std::string wantNote = "\x80\xA5\xCA\xEF\x94\xB9\xDE\x83\xA8";
    EXPECT_EQ(note, wantNote);
}

} // namespace
