// Shapes, tensor descriptions, op descriptions and buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zu/graph.h"

namespace {

using zu::OpDesc;
using zu::Shape;
using zu::TensorDesc;

// Values the plug-in ABI and the saved format depend on.
static_assert(zu::DT_FLOAT16 == 1 && zu::DT_FLOAT == 0 && zu::DT_UNDEFINED == 17, "data type values");
// These checks run at compile time, so a changed value stops the build rather than failing a test.
static_assert(zu::FORMAT_NCHW == 0 && zu::FORMAT_RESERVED == 40, "format values");
// Failure is held only to being non-zero; callers may rely on success being 0.
static_assert(zu::GRAPH_SUCCESS == 0 && zu::GRAPH_FAILED != 0, "status values");

// Reading past the rank gives 0, while writing past it is refused with an error status.
TEST(ShapeTest, DimAccessBeyondRank)
{
    Shape shape({4, 5, 6});
    EXPECT_EQ(shape.GetDimNum(), 3u);
    EXPECT_EQ(shape.GetDim(2), 6);
    EXPECT_EQ(shape.GetDim(3), 0);
    // The largest index catches a bounds check that adds one to the index, since the sum would
    // wrap to 0.
    EXPECT_EQ(shape.GetDim(std::numeric_limits<size_t>::max()), 0);
    EXPECT_EQ(Shape().GetDim(0), 0);

    EXPECT_EQ(shape.SetDim(1, 9), zu::GRAPH_SUCCESS);
    EXPECT_NE(shape.SetDim(3, 9), zu::GRAPH_SUCCESS);
    // The refused write must neither grow the shape nor touch a dimension; just index 1 has
    // changed.
    EXPECT_EQ(shape.GetDims(), (std::vector<int64_t>{4, 9, 6}));
}

// The size is the product of the dimensions, with -1 for an unknown dimension or an overflow. An
// empty list gives 0, not the empty product 1.
TEST(ShapeTest, ShapeSize)
{
    const int64_t big = std::numeric_limits<int64_t>::max();
    // An unknown dimension outweighs a zero, so {0, -1} gives -1, but a zero still gives 0 beside
    // a huge dimension. The last two rows sit on either side of the limit: 2^31 * 2^31 = 2^62 fits
    // in int64_t, and 2^32 * 2^32 = 2^64 does not.
    struct Case {
        std::vector<int64_t> dims;
        int64_t size;
    } cases[] = {
        {{}, 0},                       // no shape known
        {{1}, 1},
        {{2, 3, 4}, 24},
        {{7, 0, 5}, 0},
        {{-1, 3}, -1},                 // unknown dimension
        {{0, -1}, -1},
        {{big, 2}, -1},                // overflow
        {{big, 0}, 0},
        {{1LL << 31, 1LL << 31}, 1LL << 62},
        {{1LL << 32, 1LL << 32}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shape(c.dims).GetShapeSize(), c.size) << "rank " << c.dims.size();
    }
}

TEST(TensorDescTest, DefaultsAndEquality)
{
    TensorDesc desc;
    EXPECT_EQ(desc.GetFormat(), zu::FORMAT_NCHW);
    EXPECT_EQ(desc.GetDataType(), zu::DT_FLOAT);
    EXPECT_EQ(desc.GetShape().GetDimNum(), 0u);

    // From here b is reset to a before each change, so each comparison differs in one field.
    TensorDesc a(Shape({1, 2}), zu::FORMAT_NHWC, zu::DT_FLOAT16);
    TensorDesc b = a;
    EXPECT_TRUE(a == b);
    // If the copy shared its shape with a, both would change and still compare equal, so this also
    // shows that the copy stands alone.
    b.MutableShape().SetDim(0, 3);
    EXPECT_FALSE(a == b);
    b = a;
    b.SetFormat(zu::FORMAT_ND);
    EXPECT_FALSE(a == b);
    b = a;
    b.SetDataType(zu::DT_INT8);
    EXPECT_FALSE(a == b);
    b = a;
    // Both shapes hold two elements, so equality must look at the dimensions and not at the shape
    // size.
    b.SetShape(Shape({1, 2, 1}));
    EXPECT_FALSE(a == b);
}

TEST(OpDescTest, DescsBeyondCountAndAliasing)
{
    OpDesc op("conv", "Conv2D");
    TensorDesc in(Shape({1, 3, 8, 8}), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    ASSERT_EQ(op.AddInputDesc(in), zu::GRAPH_SUCCESS);
    ASSERT_EQ(op.AddOutputDesc(TensorDesc(Shape({1, 4}))), zu::GRAPH_SUCCESS);
    EXPECT_EQ(op.GetInputsSize(), 1u);
    EXPECT_EQ(op.GetOutputsSize(), 1u);

    // The op keeps a copy of what it was given.
    in.SetDataType(zu::DT_INT8);
    EXPECT_EQ(op.GetInputDesc(0).GetDataType(), zu::DT_FLOAT16);

    // Beyond the count: the default description, whatever the index.
    for (uint32_t index : {1u, 2u, 1000u, std::numeric_limits<uint32_t>::max()}) {
        // Index 1 is the first one past the single description, and the largest uint32_t guards
        // against wrap-around. The read-only getters answer with a default description here.
        EXPECT_TRUE(op.GetInputDesc(index) == TensorDesc()) << index;
        EXPECT_TRUE(op.GetOutputDesc(index) == TensorDesc()) << index;
        // The mutable getters answer null instead, so a caller must test the pointer before
        // writing through it.
        EXPECT_EQ(op.MutableInputDesc(index), nullptr) << index;
        EXPECT_EQ(op.MutableOutputDesc(index), nullptr) << index;
    }

    // A mutable handle is the stored description itself.
    auto handle = op.MutableOutputDesc(0);
    ASSERT_NE(handle, nullptr);
    handle->MutableShape().SetDim(1, 40);
    handle->SetFormat(zu::FORMAT_NHWC);
    // Reading back through the op shows that the writes reached its own description and not a
    // copy.
    EXPECT_EQ(op.GetOutputDesc(0).GetShape().GetDim(1), 40);
    EXPECT_EQ(op.GetOutputDesc(0).GetFormat(), zu::FORMAT_NHWC);
}

TEST(OpDescTest, CopyIsDeepAndEqualityCoversEveryPart)
{
    OpDesc op("relu", "Relu");
    op.AddInputDesc(TensorDesc(Shape({2, 2})));
    op.AddOutputDesc(TensorDesc(Shape({2, 2})));
    // The attribute gives the mutations below something to change in value and in kind.
    zu::AttrUtils::SetInt(op, "axis", 1);

    OpDesc copy(op);
    EXPECT_TRUE(copy == op);
    // The handle belongs to the copy, so the original must keep its default DT_FLOAT.
    copy.MutableInputDesc(0)->SetDataType(zu::DT_INT32);
    EXPECT_EQ(op.GetInputDesc(0).GetDataType(), zu::DT_FLOAT);
    EXPECT_FALSE(copy == op);

    // Clone must be as deep as the copy constructor: the write to its output shape leaves the
    // original's first dimension at 2.
    auto clone = op.Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(*clone == op);
    clone->MutableOutputDesc(0)->MutableShape().SetDim(0, 5);
    EXPECT_EQ(op.GetOutputDesc(0).GetShape().GetDim(0), 2);

    // Each entry changes one part of an op. The "attr kind" entry stores true under the name that
    // held the integer 1, so equality must compare the kind of an attribute as well as its value.
    struct Mutation {
        const char* what;
        void (*apply)(OpDesc&);
    } mutations[] = {
        {"name", [](OpDesc& o) { o.SetName("relu2"); }},
        {"type", [](OpDesc& o) { o.SetType("Relu6"); }},
        {"extra input", [](OpDesc& o) { o.AddInputDesc(TensorDesc()); }},
        {"extra output", [](OpDesc& o) { o.AddOutputDesc(TensorDesc()); }},
        {"output format", [](OpDesc& o) { o.MutableOutputDesc(0)->SetFormat(zu::FORMAT_ND); }},
        {"attr value", [](OpDesc& o) { zu::AttrUtils::SetInt(o, "axis", 2); }},
        {"attr kind", [](OpDesc& o) { zu::AttrUtils::SetBool(o, "axis", true); }},
        {"extra attr", [](OpDesc& o) { zu::AttrUtils::SetStr(o, "mode", ""); }},
    };
    for (const auto& m : mutations) {
        // A fresh copy for each entry keeps the changes from adding up, so a failure points at one
        // part.
        OpDesc changed(op);
        m.apply(changed);
        EXPECT_FALSE(changed == op) << m.what;
        // The inequality operator is checked too, so that it cannot drift from equality.
        EXPECT_TRUE(changed != op) << m.what;
    }
}

TEST(BufferTest, OwnedAndViewed)
{
    zu::Buffer buffer;
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetSize(), 0u);
    std::vector<uint8_t> bytes{1, 2, 3};
    // The address is taken before the move, because afterwards the vector can no longer be asked
    // for it.
    const uint8_t* original = bytes.data();
    buffer.Assign(std::move(bytes));
    ASSERT_EQ(buffer.GetSize(), 3u);
    EXPECT_EQ(buffer.GetData(), original);  // taken over, not copied
    EXPECT_EQ(buffer.GetData()[2], 3);
    buffer.Clear();
    EXPECT_EQ(buffer.GetData(), nullptr);

    uint8_t raw[4] = {9, 8, 7, 6};
    zu::BaseBuffer view(raw, sizeof(raw));
    EXPECT_EQ(view.GetData(), raw);
    EXPECT_EQ(view.GetSize(), 4u);
    // Pointer and size are set separately. Moving the pointer by one while keeping size 4 would
    // describe a byte past the array, so the size is lowered too; the view then covers 8 and 7.
    view.SetData(raw + 1);
    view.SetSize(2);
    EXPECT_EQ(view.GetData()[0], 8);
    EXPECT_EQ(view.GetSize(), 2u);
    zu::BaseBuffer none;
    EXPECT_EQ(none.GetData(), nullptr);
    EXPECT_EQ(none.GetSize(), 0u);
}

} // namespace
