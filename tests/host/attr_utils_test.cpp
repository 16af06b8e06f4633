// Attribute kinds, ranges and the 32/64-bit list reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zu/graph.h"

namespace {

using zu::AttrUtils;
using zu::OpDesc;

// The call shapes plug-in code uses must resolve to one overload each.
TEST(AttrUtilsTest, PlugInCallShapesResolve)
{
    auto graph = zu::ComputeGraph::Make("g");
    ASSERT_NE(graph, nullptr);
    // The node keeps this very descriptor, so attributes set through opDesc, *opDesc, GetOpDesc()
    // or NodeSpec all land in one place and can be read back through any of the others.
    auto opDesc = std::make_shared<OpDesc>("resize", "Resize");
    zu::Node* node = graph->ROLE(GraphModifier).AddNode(opDesc);
    ASSERT_NE(node, nullptr);

    // The literal 0 is an int but also a null pointer constant, so it can make an overload set
    // ambiguous where another number would not.
    EXPECT_TRUE(AttrUtils::SetInt(opDesc, "x", 0));
    EXPECT_TRUE(AttrUtils::SetInt(graph, "weight_size", 0));
    EXPECT_TRUE(AttrUtils::SetListInt(node->GetOpDesc(), "InImageShape", std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(AttrUtils::SetInt(*opDesc, "format", 3));
    EXPECT_TRUE(AttrUtils::SetBool(node->ROLE(NodeSpec).OpDesc(), "flag", true));
    EXPECT_TRUE(AttrUtils::SetStr(graph, "mode", "fast"));

    // Stored from int32_t and read as uint32_t: the element type of a list need not be the same on
    // both sides.
    std::vector<uint32_t> vecU32;
    EXPECT_TRUE(AttrUtils::GetListInt(node->GetOpDesc(), "InImageShape", vecU32));
    EXPECT_EQ(vecU32, (std::vector<uint32_t>{1, 2}));
    // The output variables start with values other than the stored ones, so a getter that returned
    // true without writing would be caught.
    int32_t int32Value = -1;
    EXPECT_TRUE(AttrUtils::GetInt(*opDesc, "format", int32Value));
    EXPECT_EQ(int32Value, 3);
    int64_t int64Value = -1;
    EXPECT_TRUE(AttrUtils::GetInt(graph, "weight_size", int64Value));
    EXPECT_EQ(int64Value, 0);
    uint32_t u32Value = 9;
    EXPECT_TRUE(AttrUtils::GetInt(opDesc, "x", u32Value));
    EXPECT_EQ(u32Value, 0u);
    // Getters have to accept a pointer to a const descriptor as well. The flag was set through the
    // node and is read here through the shared descriptor.
    std::shared_ptr<const OpDesc> constDesc = opDesc;
    bool flag = false;
    EXPECT_TRUE(AttrUtils::GetBool(constDesc, "flag", flag));
    EXPECT_TRUE(flag);
    std::string mode;
    EXPECT_TRUE(AttrUtils::GetStr(*graph, "mode", mode));
    EXPECT_EQ(mode, "fast");
}

// A null handle makes setters and getters return false instead of being dereferenced, and the
// getters leave the caller's variable alone.
TEST(AttrUtilsTest, EmptyHandlesFail)
{
    std::shared_ptr<OpDesc> none;
    std::shared_ptr<const OpDesc> constNone;
    // None of these start values is the type's default, so a getter that cleared its output before
    // failing would show below.
    int64_t i = 5;
    bool b = true;
    std::string s = "keep";
    std::vector<int64_t> list{4};
    EXPECT_FALSE(AttrUtils::SetInt(none, "a", 1));
    EXPECT_FALSE(AttrUtils::SetBool(none, "a", true));
    EXPECT_FALSE(AttrUtils::SetStr(none, "a", "x"));
    EXPECT_FALSE(AttrUtils::SetListInt(none, "a", std::vector<int64_t>{1}));
    EXPECT_FALSE(AttrUtils::GetInt(constNone, "a", i));
    EXPECT_FALSE(AttrUtils::GetBool(constNone, "a", b));
    EXPECT_FALSE(AttrUtils::GetStr(constNone, "a", s));
    EXPECT_FALSE(AttrUtils::GetListInt(constNone, "a", list));
    EXPECT_EQ(i, 5);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(list, std::vector<int64_t>{4});
}

// For each stored kind, only the getter of that kind succeeds; the others
// leave their output as it was.
TEST(AttrUtilsTest, KindsDoNotMix)
{
    enum Kind { INT, BOOL, STR, LIST };
    const char* names[] = {"int", "bool", "str", "list"};
    // The loop needs INT first and LIST last in the enum, and names in the same order as the
    // enumerators.
    for (int stored = INT; stored <= LIST; ++stored) {
        // A new descriptor for each round, so that "a" has had one kind only.
        OpDesc op("n", "T");
        switch (stored) {
            case INT: ASSERT_TRUE(AttrUtils::SetInt(op, "a", 1)); break;
            case BOOL: ASSERT_TRUE(AttrUtils::SetBool(op, "a", true)); break;
            case STR: ASSERT_TRUE(AttrUtils::SetStr(op, "a", "1")); break;
            default: ASSERT_TRUE(AttrUtils::SetListInt(op, "a", std::vector<int64_t>{1})); break;
        }
        // 77 marks an output nobody wrote. A bool has no spare value, so b starts false and the
        // stored flag is true. All stored values are some form of 1, so a conversion between kinds
        // would show as a 1 in the wrong variable.
        int32_t i32 = 77;
        int64_t i64 = 77;
        uint32_t u32 = 77;
        bool b = false;
        std::string s = "77";
        std::vector<int32_t> l32{77};
        std::vector<int64_t> l64{77};
        std::vector<uint32_t> lu32{77};
        const bool gotI32 = AttrUtils::GetInt(op, "a", i32);
        const bool gotI64 = AttrUtils::GetInt(op, "a", i64);
        const bool gotU32 = AttrUtils::GetInt(op, "a", u32);
        const bool gotB = AttrUtils::GetBool(op, "a", b);
        const bool gotS = AttrUtils::GetStr(op, "a", s);
        const bool gotL32 = AttrUtils::GetListInt(op, "a", l32);
        const bool gotL64 = AttrUtils::GetListInt(op, "a", l64);
        const bool gotLu32 = AttrUtils::GetListInt(op, "a", lu32);
        // Adds the stored kind to the message of each check that fails in the rest of this round.
        SCOPED_TRACE(names[stored]);
        EXPECT_EQ(gotI32, stored == INT);
        EXPECT_EQ(gotI64, stored == INT);
        EXPECT_EQ(gotU32, stored == INT);
        EXPECT_EQ(gotB, stored == BOOL);
        EXPECT_EQ(gotS, stored == STR);
        EXPECT_EQ(gotL32, stored == LIST);
        EXPECT_EQ(gotL64, stored == LIST);
        EXPECT_EQ(gotLu32, stored == LIST);
        // Read or untouched: either way the value is the one stored or the sentinel.
        EXPECT_EQ(i32, stored == INT ? 1 : 77);
        EXPECT_EQ(i64, stored == INT ? 1 : 77);
        EXPECT_EQ(u32, stored == INT ? 1u : 77u);
        EXPECT_EQ(b, stored == BOOL);
        EXPECT_EQ(s, stored == STR ? "1" : "77");
        // Braces make a list of one element with this value; parentheses would make a list of that
        // many zeros.
        EXPECT_EQ(l32, std::vector<int32_t>{stored == LIST ? 1 : 77});
        EXPECT_EQ(l64, std::vector<int64_t>{stored == LIST ? 1 : 77});
        EXPECT_EQ(lu32, std::vector<uint32_t>{stored == LIST ? 1u : 77u});

        // Absent names behave like a kind mismatch.
        EXPECT_FALSE(AttrUtils::GetInt(op, "b", i64));
        // The failed read of "b" just before must not have created the attribute.
        EXPECT_FALSE(op.HasAttr("b"));
        EXPECT_TRUE(op.HasAttr("a"));
    }
}

// A scalar read into 32 bits succeeds only if the stored 64-bit value fits the type asked for.
// Otherwise it returns false and leaves the output unchanged; it never truncates.
TEST(AttrUtilsTest, ScalarRangeChecks)
{
    // The limits are held as int64_t so that i32Max + 1 in the table is 2147483648 and not an
    // overflow of int.
    const int64_t i32Min = std::numeric_limits<int32_t>::min();
    const int64_t i32Max = std::numeric_limits<int32_t>::max();
    const int64_t u32Max = std::numeric_limits<uint32_t>::max();
    struct Case {
        int64_t stored;
        bool fitsI32;
        bool fitsU32;
    } cases[] = {
        {0, true, true},
        {-1, true, false},
        {i32Min, true, false},
        {i32Min - 1, false, false},
        {i32Max, true, true},
        {i32Max + 1, false, true},
        {u32Max, false, true},
        {u32Max + 1, false, false},
        {std::numeric_limits<int64_t>::max(), false, false},
        {std::numeric_limits<int64_t>::min(), false, false},
    };
    for (const auto& c : cases) {
        OpDesc op("n", "T");
        ASSERT_TRUE(AttrUtils::SetInt(op, "v", c.stored));
        int32_t i32 = 42;
        uint32_t u32 = 42;
        int64_t i64 = 42;
        EXPECT_EQ(AttrUtils::GetInt(op, "v", i32), c.fitsI32) << c.stored;
        // 42 is not among the stored values, so finding it means that the getter did not write.
        EXPECT_EQ(i32, c.fitsI32 ? c.stored : 42) << c.stored;
        EXPECT_EQ(AttrUtils::GetInt(op, "v", u32), c.fitsU32) << c.stored;
        // Widened to a signed 64-bit value before comparing, so 4294967295 stays positive and can
        // be matched with the stored number.
        EXPECT_EQ(static_cast<int64_t>(u32), c.fitsU32 ? c.stored : 42) << c.stored;
        EXPECT_TRUE(AttrUtils::GetInt(op, "v", i64)) << c.stored;
        EXPECT_EQ(i64, c.stored);
    }
}

// Unlike scalars, lists are not range-checked: a 32-bit read takes the low 32 bits of each
// element, and a 64-bit read extends it by the sign rule of the type it was stored from.
TEST(AttrUtilsTest, ListWidthsRoundTrip)
{
    OpDesc op("n", "T");
    ASSERT_TRUE(AttrUtils::SetListInt(op, "i32", std::vector<int32_t>{-1, 7, std::numeric_limits<int32_t>::min()}));
    // 0x100000005 is 2^32 + 5, so its low 32 bits are 5, the value both narrow reads below expect.
    ASSERT_TRUE(AttrUtils::SetListInt(op, "i64", std::vector<int64_t>{0x100000005LL, -2, 0}));
    ASSERT_TRUE(AttrUtils::SetListInt(op, "u32", std::vector<uint32_t>{0xFFFFFFFFu, 3}));
    ASSERT_TRUE(AttrUtils::SetListInt(op, "empty", std::vector<int32_t>{}));

    std::vector<uint32_t> u32;
    std::vector<int32_t> i32;
    std::vector<int64_t> i64;

    ASSERT_TRUE(AttrUtils::GetListInt(op, "i32", u32));
    // The same 32 bits read as unsigned: -1 becomes 0xFFFFFFFF and the smallest int32_t becomes
    // 0x80000000.
    EXPECT_EQ(u32, (std::vector<uint32_t>{0xFFFFFFFFu, 7, 0x80000000u}));
    ASSERT_TRUE(AttrUtils::GetListInt(op, "i32", i64));  // sign-extended
    EXPECT_EQ(i64, (std::vector<int64_t>{-1, 7, -2147483648LL}));

    ASSERT_TRUE(AttrUtils::GetListInt(op, "i64", u32));  // low 32 bits
    EXPECT_EQ(u32, (std::vector<uint32_t>{5, 0xFFFFFFFEu, 0}));
    ASSERT_TRUE(AttrUtils::GetListInt(op, "i64", i32));
    EXPECT_EQ(i32, (std::vector<int32_t>{5, -2, 0}));

    ASSERT_TRUE(AttrUtils::GetListInt(op, "u32", i64));  // zero-extended
    // 0xFFFFFFFF was stored from uint32_t and reads as 4294967295, while the -1 stored from
    // int32_t has the same 32 bits and read as -1 above. The setter's element type decides.
    EXPECT_EQ(i64, (std::vector<int64_t>{4294967295LL, 3}));
    ASSERT_TRUE(AttrUtils::GetListInt(op, "u32", i32));
    EXPECT_EQ(i32, (std::vector<int32_t>{-1, 3}));

    i64 = {9};
    ASSERT_TRUE(AttrUtils::GetListInt(op, "empty", i64));  // replaces, not appends
    EXPECT_TRUE(i64.empty());
}

// A name holds one attribute, whatever its kind, and the last setter wins.
TEST(AttrUtilsTest, SettersOverwriteAnyKindAndNamesAreSorted)
{
    OpDesc op("n", "T");
    ASSERT_TRUE(AttrUtils::SetInt(op, "zeta", 5));
    ASSERT_TRUE(AttrUtils::SetStr(op, "zeta", "five"));
    ASSERT_TRUE(AttrUtils::SetBool(op, "alpha", false));
    ASSERT_TRUE(AttrUtils::SetListInt(op, "mid", std::vector<int64_t>{1}));
    ASSERT_TRUE(AttrUtils::SetInt(op, "mid", -3));

    int64_t i = 0;
    std::string s;
    std::vector<int64_t> l;
    // The int 5 is gone, not hidden behind the string.
    EXPECT_FALSE(AttrUtils::GetInt(op, "zeta", i));
    EXPECT_TRUE(AttrUtils::GetStr(op, "zeta", s));
    EXPECT_EQ(s, "five");
    EXPECT_FALSE(AttrUtils::GetListInt(op, "mid", l));
    EXPECT_TRUE(AttrUtils::GetInt(op, "mid", i));
    EXPECT_EQ(i, -3);
    // Sorted by name, although zeta was set first, and an overwritten name is listed once.
    EXPECT_EQ(op.GetAttrNames(), (std::vector<std::string>{"alpha", "mid", "zeta"}));

    // Built without the overwritten values, so equality here shows that only the final contents
    // count, not how they came about.
    OpDesc other("n", "T");
    AttrUtils::SetBool(other, "alpha", false);
    AttrUtils::SetInt(other, "mid", -3);
    // zeta is still missing from other; the two attributes it has do match.
    EXPECT_FALSE(op.AttrsEqual(other));
    AttrUtils::SetStr(other, "zeta", "five");
    EXPECT_TRUE(op.AttrsEqual(other));
    // A bool true and an int 1 are different attributes.
    AttrUtils::SetInt(other, "alpha", 0);
    // Only alpha changed, from the bool false to the int 0, so the kind alone makes the two
    // differ.
    EXPECT_FALSE(op.AttrsEqual(other));
}

} // namespace
