/*
 * Checks the op definitions in three groups: how the factory registers and creates them, which
 * image-shape attributes they write, and which nodes they accept. Each test builds a one-input,
 * one-output node, runs a definition on it, then compares the return value, the attribute text or
 * the captured log lines with exact expectations. Image shapes are compared with an independent
 * reference formula, which is itself held against worked examples first. Log comparisons depend on
 * order: a capture must be open before the call, and reading it empties it, so the next comparison
 * sees only newer lines.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/op_define/buffer2image_op_define.h"
#include "cls/tarvo/compile/op_define/image2buffer_op_define.h"
#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "cls/tarvo/compile/op_define/resizebilinear_op_define.h"
#include "hilog_sink.h"
#include "infra/log/ai_log.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using tarvo::OpDefineFactory;
using tarvo_test::AttrText;
using tarvo_test::Lines;

// Builds a node with exactly one input and one output, both NCHW half precision, which the support
// tests then bend one property at a time. The name "node" is fixed because the expected warnings
// contain it, as in "node node: input 0 is 3-D". The default output suits tests that look only at
// the input or the type.
std::shared_ptr<zu::OpDesc> MakeOp(const std::string& type, const std::vector<int64_t>& in,
    const std::vector<int64_t>& out = {1, 1, 1, 1})
{
    auto op = std::make_shared<zu::OpDesc>("node", type);
    op->AddInputDesc(zu::TensorDesc(zu::Shape(in), zu::FORMAT_NCHW, zu::DT_FLOAT16));
    op->AddOutputDesc(zu::TensorDesc(zu::Shape(out), zu::FORMAT_NCHW, zu::DT_FLOAT16));
    return op;
}

// The image-shape definition in doubles: missing dimensions are 0, the
// channel-block count truncates toward zero.
std::vector<int64_t> ReferenceImageShape(const std::vector<int64_t>& dims)
{
    // Reading past the end yields 0 instead of failing, so lists shorter than four dimensions,
    // even an empty one, have a defined result.
    auto dim = [&dims](size_t i) { return i < dims.size() ? static_cast<double>(dims[i]) : 0.0; };
    // Four channels share one block, rounded up: 4 channels give trunc(7 / 4) = 1 and 5 give
    // trunc(8 / 4) = 2. Zero channels give trunc(0.75) = 0, and -1 gives trunc(0.5) = 0.
    const double blocks = std::trunc((dim(1) + 3.0) / 4.0);
    // Width is blocks times W and height is N times H. For {2, 5, 10, 7} that is 2 * 7 = 14 and 2
    // * 10 = 20. The doubles are exact for the sizes used here.
    return {static_cast<int64_t>(blocks * dim(3)), static_cast<int64_t>(dim(0) * dim(2))};
}

// Must produce the same spacing and brackets as AttrText, since the two strings are compared
// directly. The list needs at least two elements; further ones would be ignored.
std::string ListText(const std::vector<int64_t>& v)
{
    return "[" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + "]";
}

TEST(OpDefineRegistry, AllThreeDefinitionsAreRegisteredAtLoadTime)
{
    // Nothing in this program registers them: only the static registration objects can have.
    struct Case {
        const char* type;
        // A plain function pointer is enough because the lambdas below capture nothing.
        bool (*isExpectedClass)(tarvo::OpDefine*);
    };
    const Case cases[] = {
        {"Buffer2Image", [](tarvo::OpDefine* d) { return dynamic_cast<tarvo::Buffer2ImageOpDefine*>(d) != nullptr; }},
        {"Image2Buffer", [](tarvo::OpDefine* d) { return dynamic_cast<tarvo::Image2BufferOpDefine*>(d) != nullptr; }},
        {"ResizeBilinear",
            [](tarvo::OpDefine* d) { return dynamic_cast<tarvo::ResizeBilinearOpDefine*>(d) != nullptr; }},
    };
    for (const auto& c : cases) {
        // Both results stay alive until they are compared. Were the first released early, the
        // second could be allocated at the same address and look like a cached object.
        auto first = OpDefineFactory::GetInstance().CreateOpDefine(MakeOp(c.type, {1, 3, 4, 4}));
        auto second = OpDefineFactory::GetInstance().CreateOpDefine(MakeOp(c.type, {1, 3, 4, 4}));
        ASSERT_NE(first, nullptr) << c.type;
        EXPECT_TRUE(c.isExpectedClass(first.get())) << c.type;
        EXPECT_NE(first, second) << c.type << ": definitions are never cached";
    }
}

TEST(OpDefineRegistry, UnknownTypeGivesNothingAndLogsOnlyAtDebugLevel)
{
    // Opened before the first lookup, so the later check for an empty capture covers both unknown
    // types.
    platform::HiLogCapture capture;
    EXPECT_EQ(OpDefineFactory::GetInstance().CreateOpDefine(MakeOp("Add", {1, 1, 1, 1})), nullptr);
    EXPECT_EQ(OpDefineFactory::GetInstance().CreateOpDefine(MakeOp("resizebilinear", {1, 1, 1, 1})), nullptr)
        << "type names are case-sensitive";
    EXPECT_TRUE(capture.Take().empty()) << "debug messages are dropped at the default level";

    // The same lookup as before, now with debug output let through, which shows that the earlier
    // silence came from the level and not from a missing message.
    ASSERT_TRUE(AI_Log_SetLevel("TARVO", AI_LOG_DEBUG));
    EXPECT_EQ(OpDefineFactory::GetInstance().CreateOpDefine(MakeOp("Add", {1, 1, 1, 1})), nullptr);
    // The level goes back before the comparison, so neither the rest of this test nor later exact
    // log comparisons pick up debug lines.
    ASSERT_TRUE(AI_Log_SetLevel("TARVO", AI_LOG_INFO));
    EXPECT_EQ(Lines(capture),
        (std::vector<std::string>{R"(D TARVO op_define_factory.cpp CreateOpDefine::"Not supported OP, type = Add")"}));

    // No description at all is the caller's fault, and said so.
    EXPECT_EQ(OpDefineFactory::GetInstance().CreateOpDefine(nullptr), nullptr);
    // Only the error for the null description is expected here, because the previous comparison
    // already took the debug line. This one is logged under INFRA, not TARVO.
    EXPECT_EQ(Lines(capture),
        (std::vector<std::string>{R"(E INFRA op_define_factory.cpp CreateOpDefine::"opDesc" "null, return FAIL.")"}));
}

TEST(OpDefineRegistry, RejectedRegistrationsLeaveTheRegistryAsItWas)
{
    platform::HiLogCapture capture;
    bool impostorCalled = false;
    // Builds a ResizeBilinear definition whatever name it is registered under, so the class of a
    // created object reveals which creator ran.
    auto impostor = [&impostorCalled]() -> std::shared_ptr<tarvo::OpDefine> {
        impostorCalled = true;
        return tarvo::Creator_ResizeBilinearOpDefine();
    };
    auto& factory = OpDefineFactory::GetInstance();
    // Three separate reasons for refusal: a name already taken, an empty name and an empty
    // creator. The last two share one message, so the expected log has two equal lines.
    EXPECT_EQ(factory.RegisterOpDefine("Buffer2Image", impostor), vexa::FAILURE);
    EXPECT_EQ(factory.RegisterOpDefine("", impostor), vexa::FAILURE);
    EXPECT_EQ(factory.RegisterOpDefine("NoCreator", nullptr), vexa::FAILURE);
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E TARVO op_define_factory.cpp RegisterOpDefine::"Buffer2Image constructor already exist")",
        R"(E TARVO op_define_factory.cpp RegisterOpDefine::"Register Failed! Fun or name is nullptr!")",
        R"(E TARVO op_define_factory.cpp RegisterOpDefine::"Register Failed! Fun or name is nullptr!")",
    }));

    // A replaced creator would return a ResizeBilinear definition here and the cast would give
    // null.
    auto def = factory.CreateOpDefine(MakeOp("Buffer2Image", {1, 1, 1, 1}));
    EXPECT_NE(dynamic_cast<tarvo::Buffer2ImageOpDefine*>(def.get()), nullptr) << "the first creator stays";
    EXPECT_FALSE(impostorCalled);
    // The refused name must not have left an entry with an empty creator behind; the lookup has to
    // behave as for an unknown type.
    EXPECT_EQ(factory.CreateOpDefine(MakeOp("NoCreator", {1, 1, 1, 1})), nullptr);

    // A fresh name is accepted once.
    EXPECT_EQ(factory.RegisterOpDefine("TestOnlyType", impostor), vexa::SUCCESS);
    EXPECT_NE(factory.CreateOpDefine(MakeOp("TestOnlyType", {1, 1, 1, 1})), nullptr);
    // The flag was still false before this registration, so the accepted creator is what set it.
    EXPECT_TRUE(impostorCalled);
}

struct ShapeCase {
    // In the order N, C, H, W; it may hold fewer than four entries.
    std::vector<int64_t> dims;
    const char* expected; // written out where the example is given, else nullptr
};

std::vector<ShapeCase> ShapeCases()
{
    // The rows with 1, 3, 4 and 5 channels straddle the block boundary: the first three fill one
    // block and keep width 5, the fourth needs two and doubles it to 10.
    std::vector<ShapeCase> cases = {
        {{1, 3, 224, 224}, "[224, 224]"},
        {{2, 5, 10, 7}, "[14, 20]"},
        {{2, 1, 3, 5}, "[5, 6]"},
        {{2, 3, 3, 5}, "[5, 6]"},
        {{2, 4, 3, 5}, "[5, 6]"},
        {{2, 5, 3, 5}, "[10, 6]"},
        {{2, 0, 3, 5}, "[0, 6]"},
        {{2, -1, 3, 5}, "[0, 6]"},
        {{2, 8, 1, 1}, nullptr},
        {{2, 3}, "[0, 0]"},   // missing H and W read as 0
        {{}, "[0, 0]"},
    };
    // The fixed seed repeats the same cases on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(20240611);
    // Extents up to 40 keep results small, at most 10 * 40 = 400 by 40 * 40 = 1600. The 32-bit
    // conversions and the 64-bit resize therefore agree on them; wide values have their own test.
    std::uniform_int_distribution<int64_t> small(1, 40);
    for (int i = 0; i < 20; ++i) {
        // Elements of a braced list are evaluated left to right, so the draws fill N, C, H and W
        // in that order.
        cases.push_back({{small(rng), small(rng), small(rng), small(rng)}, nullptr});
    }
    return cases;
}

// Used for failure messages only. It takes a list of any length, including the empty one, which
// ListText cannot.
std::string CaseText(const std::vector<int64_t>& dims)
{
    return ::testing::PrintToString(dims);
}

TEST(OpDefineImageShape, EachDefinitionWritesItsAttributesByTheFormula)
{
    for (const auto& c : ShapeCases()) {
        const std::string want = ListText(ReferenceImageShape(c.dims));
        // The reference is checked before any definition is. A mismatch ends the test, since
        // comparisons against a wrong reference would say nothing.
        if (c.expected != nullptr) {
            ASSERT_EQ(want, c.expected) << "reference disagrees with the worked example " << CaseText(c.dims);
        }
        // Buffer2Image: "OutImageShape" from input 0 only; a preset "InImageShape" is untouched.
        auto b2i = MakeOp("Buffer2Image", c.dims, {9, 9, 9, 9});
        // The preset differs from what the formula gives for the 9x9x9x9 output, [27, 81], so a
        // stray write from either tensor would show.
        zu::AttrUtils::SetListInt(*b2i, "InImageShape", std::vector<int64_t>{7, 7});
        ASSERT_EQ(tarvo::Creator_Buffer2ImageOpDefine()->InferImageShape(b2i), vexa::SUCCESS);
        EXPECT_EQ(AttrText(*b2i, "OutImageShape"), want) << "Buffer2Image " << CaseText(c.dims);
        EXPECT_EQ(AttrText(*b2i, "InImageShape"), "[7, 7]") << "Buffer2Image " << CaseText(c.dims);

        auto i2b = MakeOp("Image2Buffer", c.dims, {9, 9, 9, 9});
        // The output is again 9x9x9x9, so reading it in place of the input would give [27, 81].
        ASSERT_EQ(tarvo::Creator_Image2BufferOpDefine()->InferImageShape(i2b), vexa::SUCCESS);
        EXPECT_EQ(AttrText(*i2b, "InImageShape"), want) << "Image2Buffer " << CaseText(c.dims);
        EXPECT_EQ(AttrText(*i2b, "OutImageShape"), "<absent>") << "Image2Buffer " << CaseText(c.dims);

        // ResizeBilinear: the input shape from input 0, the output shape from output 0.
        auto rb = MakeOp("ResizeBilinear", {3, 9, 2, 6}, c.dims);
        // The input is constant while the output varies, so swapped tensors would be noticed. {3,
        // 9, 2, 6} gives trunc(12 / 4) = 3 blocks, hence 3 * 6 = 18 and 3 * 2 = 6. Inference
        // succeeds even for the short shapes that CheckSupport refuses.
        ASSERT_EQ(tarvo::Creator_ResizeBilinearOpDefine()->InferImageShape(rb), vexa::SUCCESS);
        EXPECT_EQ(AttrText(*rb, "InImageShape"), "[18, 6]") << "ResizeBilinear " << CaseText(c.dims);
        EXPECT_EQ(AttrText(*rb, "OutImageShape"), want) << "ResizeBilinear " << CaseText(c.dims);
    }
}

TEST(OpDefineImageShape, ConversionsKeepTheLow32BitsResizeKeeps64)
{
    // This is 4294967301, whose low 32 bits are 5. With 4 channels there is one block, so the
    // image width equals this value and any narrowing is visible in the result.
    const int64_t wide = (int64_t{1} << 32) + 5; // width beyond 32 bits
    const std::vector<int64_t> dims{1, 4, 1, wide};
    auto b2i = MakeOp("Buffer2Image", dims);
    auto i2b = MakeOp("Image2Buffer", dims);
    auto rb = MakeOp("ResizeBilinear", dims, dims);
    tarvo::Creator_Buffer2ImageOpDefine()->InferImageShape(b2i);
    tarvo::Creator_Image2BufferOpDefine()->InferImageShape(i2b);
    tarvo::Creator_ResizeBilinearOpDefine()->InferImageShape(rb);
    EXPECT_EQ(AttrText(*b2i, "OutImageShape"), "[5, 1]");
    EXPECT_EQ(AttrText(*i2b, "InImageShape"), "[5, 1]");
    EXPECT_EQ(AttrText(*rb, "InImageShape"), "[" + std::to_string(wide) + ", 1]");
    // Read back as unsigned 32-bit values too, to show that the stored list is also readable in
    // that type.
    std::vector<uint32_t> asRead;
    ASSERT_TRUE(zu::AttrUtils::GetListInt(*b2i, "OutImageShape", asRead));
    EXPECT_EQ(asRead, (std::vector<uint32_t>{5U, 1U}));
}

TEST(OpDefineSupport, ResizeBilinearNeedsA4DInputInThePlainLayout)
{
    // The low 32 bits of 2^32 are all zero, so a reader that merely truncated it would see 0, the
    // plain layout, and accept the node. Half of it, negated, less one is -2147483649, just below
    // the smallest 32-bit integer.
    constexpr int64_t NOT_32_BIT = int64_t{1} << 32;
    const char* const NOT_INTEGER =
        R"(E TARVO resizebilinear_op_define.cpp CheckSupport::"node node: attribute inferred_format is not a 32-bit )"
        R"(integer")";
    struct Attr {
        const char* name; // nullptr: none
        int64_t value;
    };
    struct Case {
        const char* what;
        std::vector<int64_t> in;
        Attr attr;
        bool supported;
        // The complete log in order. Some refusals give an error followed by a warning, others a
        // single line, and an accepted node must log nothing.
        std::vector<std::string> log;
    };
    // Two attributes can state the layout, and the log shows where each is judged: inferred_format
    // in the resize definition itself, format in the shared node rule. One message contains a
    // parenthesis followed by a quote, which would end an ordinary raw string, hence its x
    // delimiter.
    const Case cases[] = {
        {"4-D, no attribute", {1, 3, 8, 8}, {nullptr, 0}, true, {}},
        {"4-D, inferred_format 0", {1, 3, 8, 8}, {"inferred_format", 0}, true, {}},
        {"4-D, format 0", {1, 3, 8, 8}, {"format", 0}, true, {}},
        {"4-D, inferred_format 1", {1, 3, 8, 8}, {"inferred_format", 1}, false,
            {R"(E TARVO resizebilinear_op_define.cpp CheckSupport::"format 1 not 0")",
                R"(W TARVO resizebilinear_op_define.cpp CheckSupport::"node node: attribute inferred_format is 1, )"
                R"x(the kernels take only the plain layout (0)")x"}},
        // A value that is no 32-bit integer must not read as the plain layout.
        {"4-D, inferred_format 2^32", {1, 3, 8, 8}, {"inferred_format", NOT_32_BIT}, false, {NOT_INTEGER}},
        {"4-D, format 2^32", {1, 3, 8, 8}, {"format", NOT_32_BIT}, false,
            {R"(W TARVO node_rule.cpp FormatAttrRunnable::"node node: attribute format is not a 32-bit integer")"}},
        {"4-D, inferred_format -2^31 - 1", {1, 3, 8, 8}, {"inferred_format", -NOT_32_BIT / 2 - 1}, false,
            {NOT_INTEGER}},
        {"3-D", {3, 8, 8}, {nullptr, 0}, false,
            {R"(E TARVO resizebilinear_op_define.cpp CheckSupport::"input dim error 3")",
                R"(W TARVO node_rule.cpp TensorRunnable::"node node: input 0 is 3-D, the kernels take 4-D NCHW tensors")"}},
        {"5-D checked before the format", {1, 1, 3, 8, 8}, {"inferred_format", 1}, false,
            {R"(E TARVO resizebilinear_op_define.cpp CheckSupport::"input dim error 5")",
                R"(W TARVO node_rule.cpp TensorRunnable::"node node: input 0 is 5-D, the kernels take 4-D NCHW tensors")"}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one case's lines out of the next comparison.
        platform::HiLogCapture capture;
        std::vector<int64_t> out = c.in;
        // Guards the two writes below, as a 3-D shape has no element 3. Shapes of other ranks are
        // refused for their input, so their output can stay a plain copy.
        if (out.size() == 4) {
            out[2] = 5; // a resize changes H and W only
            out[3] = 7;
        }
        auto op = MakeOp("ResizeBilinear", c.in, out);
        if (c.attr.name != nullptr) {
            zu::AttrUtils::SetInt(*op, c.attr.name, c.attr.value);
        }
        EXPECT_EQ(tarvo::Creator_ResizeBilinearOpDefine()->CheckSupport(op), c.supported) << c.what;
        EXPECT_EQ(Lines(capture), c.log) << c.what;
    }
    // A format attribute of another kind cannot be read as a number either
    // ("NHWC" as text would resize the wrong axes).
    const struct {
        // The attribute that gets the text, followed by the one log line expected for it.
        const char* name;
        const char* line;
    } asText[] = {
        {"inferred_format", NOT_INTEGER},
        {"format", R"(W TARVO node_rule.cpp FormatAttrRunnable::"node node: attribute format is not a 32-bit integer")"},
    };
    for (const auto& t : asText) {
        platform::HiLogCapture capture;
        auto op = MakeOp("ResizeBilinear", {1, 3, 8, 8}, {1, 3, 4, 4});
        zu::AttrUtils::SetStr(*op, t.name, "NHWC");
        EXPECT_FALSE(tarvo::Creator_ResizeBilinearOpDefine()->CheckSupport(op)) << t.name << " as a string";
        EXPECT_EQ(Lines(capture), std::vector<std::string>{t.line}) << t.name << " as a string";
    }
}

// What every GPU node must be, the same for the three definitions: the
// tensors the kernels read (input 0, output 0), their type and layout, and
// what the operator may change of the shape. Other inputs (a resize's size
// constant) take no part.
TEST(OpDefineSupport, EveryDefinitionHoldsItsNodeToWhatTheKernelsRead)
{
    using Make = std::function<void(zu::OpDesc&)>;
    // These helpers hand out the node's own descriptors, so a change made through them is what
    // CheckSupport later sees.
    auto in0 = [](zu::OpDesc& op) { return op.MutableInputDesc(0); };
    auto out0 = [](zu::OpDesc& op) { return op.MutableOutputDesc(0); };
    auto reshape = [](std::shared_ptr<zu::TensorDesc> d, std::vector<int64_t> dims) { d->SetShape(zu::Shape(dims)); };
    // The conversions give this same reason for a change in N, C, H or W.
    const char* const KEEPS = "output 0 does not have the shape of input 0; a layout conversion keeps it";
    struct Case {
        const char* what;
        // Applied to a node that is acceptable beforehand, with 1x3x4x4 on both sides, so the
        // change alone accounts for a refusal.
        Make change;
        // The warning after "node node: " and the rule's function that logs
        // it, for the conversions and for the resize; nullptr: supported.
        const char* conversion;
        const char* resize;
        const char* function;
    };
    // Exactly one warning is expected per refusal, so checking must stop at the first broken rule:
    // with a zero extent in both tensors only input 0 is named. A 3-D output is reported for its
    // rank, not as a shape mismatch, so tensor rules come before the shape comparison. An extent
    // of -1 passes as unknown, while 0 and -2 do not. The lambdas refer to the helpers above,
    // which must outlive this table.
    const Case cases[] = {
        {"as the pass makes it", [](zu::OpDesc&) {}, nullptr, nullptr, nullptr},
        {"an unknown extent", [&](zu::OpDesc& op) { reshape(in0(op), {1, -1, 4, 4}); reshape(out0(op), {1, -1, 4, 4}); },
            nullptr, nullptr, nullptr},
        {"ND tensors", [&](zu::OpDesc& op) { in0(op)->SetFormat(zu::FORMAT_ND); out0(op)->SetFormat(zu::FORMAT_ND); },
            nullptr, nullptr, nullptr},
        {"format attribute ND", [](zu::OpDesc& op) { zu::AttrUtils::SetInt(op, "format", 2); }, nullptr, nullptr,
            nullptr},
        {"a 1-D int32 second input",
            [](zu::OpDesc& op) { op.AddInputDesc(zu::TensorDesc(zu::Shape({2}), zu::FORMAT_ND, zu::DT_INT32)); },
            nullptr, nullptr, nullptr},
        {"H and W changed", [&](zu::OpDesc& op) { reshape(out0(op), {1, 3, 9, 2}); }, KEEPS, nullptr,
            "GpuNodeRunnable"},
        {"C changed", [&](zu::OpDesc& op) { reshape(out0(op), {1, 5, 4, 4}); }, KEEPS,
            "output 0 is 1x5 in N and C, input 0 1x3; a resize changes only H and W", "GpuNodeRunnable"},
        {"N changed", [&](zu::OpDesc& op) { reshape(out0(op), {2, 3, 4, 4}); }, KEEPS,
            "output 0 is 2x3 in N and C, input 0 1x3; a resize changes only H and W", "GpuNodeRunnable"},
        {"NHWC input", [&](zu::OpDesc& op) { in0(op)->SetFormat(zu::FORMAT_NHWC); },
            "input 0 has format 1, the kernels take only NCHW (0) and ND (2)",
            "input 0 has format 1, the kernels take only NCHW (0) and ND (2)", "TensorRunnable"},
        {"NHWC output", [&](zu::OpDesc& op) { out0(op)->SetFormat(zu::FORMAT_NHWC); },
            "output 0 has format 1, the kernels take only NCHW (0) and ND (2)",
            "output 0 has format 1, the kernels take only NCHW (0) and ND (2)", "TensorRunnable"},
        {"align_corners true", [](zu::OpDesc& op) { zu::AttrUtils::SetBool(op, "align_corners", true); }, nullptr,
            nullptr, nullptr},
        // Read as false, either would run the plain resize the host did not ask for.
        {"align_corners as the integer 1", [](zu::OpDesc& op) { zu::AttrUtils::SetInt(op, "align_corners", 1); },
            nullptr, "attribute align_corners is not a bool", "AlignCornersAttrRunnable"},
        {"align_corners as text", [](zu::OpDesc& op) { zu::AttrUtils::SetStr(op, "align_corners", "true"); },
            nullptr, "attribute align_corners is not a bool", "AlignCornersAttrRunnable"},
        {"format attribute NHWC", [](zu::OpDesc& op) { zu::AttrUtils::SetInt(op, "format", 1); },
            "attribute format is 1, the kernels take only NCHW (0) and ND (2)",
            "attribute format is 1, the kernels take only NCHW (0) and ND (2)", "FormatAttrRunnable"},
        {"single-precision input", [&](zu::OpDesc& op) { in0(op)->SetDataType(zu::DT_FLOAT); },
            "input 0 has data type 0, the kernels take only half precision (1)",
            "input 0 has data type 0, the kernels take only half precision (1)", "TensorRunnable"},
        {"3-D output", [&](zu::OpDesc& op) { reshape(out0(op), {3, 4, 4}); },
            "output 0 is 3-D, the kernels take 4-D NCHW tensors", "output 0 is 3-D, the kernels take 4-D NCHW tensors",
            "TensorRunnable"},
        {"a zero extent", [&](zu::OpDesc& op) { reshape(in0(op), {1, 3, 0, 4}); reshape(out0(op), {1, 3, 0, 4}); },
            "input 0 has extent 0 at dimension 2", "input 0 has extent 0 at dimension 2", "TensorRunnable"},
        {"an extent of -2", [&](zu::OpDesc& op) { reshape(in0(op), {1, 3, 4, -2}); reshape(out0(op), {1, 3, 4, -2}); },
            "input 0 has extent -2 at dimension 3", "input 0 has extent -2 at dimension 3", "TensorRunnable"},
    };
    const struct {
        const char* type;
        std::shared_ptr<tarvo::OpDefine> (*create)();
    } definitions[] = {{"Buffer2Image", tarvo::Creator_Buffer2ImageOpDefine},
        {"Image2Buffer", tarvo::Creator_Image2BufferOpDefine}, {"ResizeBilinear", tarvo::Creator_ResizeBilinearOpDefine}};
    for (const auto& d : definitions) {
        // Wrapped in std::string to compare the characters; comparing the two pointers would not
        // be reliable.
        const bool isResize = std::string(d.type) == "ResizeBilinear";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d.type) + ", " + c.what);
            // Built anew for each pair, because the change modifies the node and must not carry
            // over to the next case.
            auto op = MakeOp(d.type, {1, 3, 4, 4}, {1, 3, 4, 4});
            c.change(*op);
            const char* reason = isResize ? c.resize : c.conversion;
            platform::HiLogCapture capture;
            // The missing reason doubles as the expected verdict. "H and W changed", for example,
            // has a reason for the conversions but none for the resize, so the same node is
            // refused by two definitions and accepted by one.
            EXPECT_EQ(d.create()->CheckSupport(op), reason == nullptr);
            const std::vector<std::string> lines = Lines(capture);
            if (reason == nullptr) {
                EXPECT_EQ(lines, std::vector<std::string>{});
            } else {
                // Rebuilds the full line from its parts, so the table holds only what differs
                // between cases. The definitions must therefore report through the shared rule,
                // under its file name and not their own.
                EXPECT_EQ(lines, std::vector<std::string>{std::string("W TARVO node_rule.cpp ") + c.function +
                                     "::\"node node: " + reason + "\""});
            }
        }
    }
}

} // namespace
