// Field-level changes of saved targets, each saved again (so its CRC is right
// and the change reaches the graph checks): every edge dropped, redirected to
// another producer or moved to another index; descriptions added and taken
// away; every extent, data type and layout of every description changed;
// every attribute renamed, dropped or given another value; node types and
// names changed. The targets come from graphs built through the host library
// and optimised: one Data node with several outputs, several outputs, shared
// producers at both borders, casts at both borders, a size constant. Each goes
// through RestoreFromBuffer, CheckCompatibility and, when compatible, Init and
// Execute on PoCL's CPU device; no run may succeed with a result other than
// the resize its own restored graph describes (target_outcome.h).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/linked_services.h"
#include "tests/cls/tarvo/sweep/target_outcome.h"
#include "zu/attr_utils.h"
#include "zu/graph.h"

namespace {

using tarvo_test::GraphBuilder;

// One change, addressed by node position and index so that it applies to a
// fresh copy of the graph; false when it does not apply there.
struct FieldChange {
    std::string what;
    std::function<bool(zu::ComputeGraph&)> apply;
};

std::shared_ptr<zu::Node> NodeAt(const zu::ComputeGraph& g, size_t position)
{
    const auto nodes = g.GetDirectNodes();
    return position < nodes.size() ? nodes[position] : nullptr;
}

struct EdgeAt {
    size_t src;
    int32_t srcIdx;
    size_t dst;
    int32_t dstIdx;
};

std::vector<EdgeAt> EdgesOf(const zu::ComputeGraph& g)
{
    const auto nodes = g.GetDirectNodes();
    auto position = [&nodes](const zu::Node& n) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].get() == &n) {
                return i;
            }
        }
        return nodes.size();
    };
    std::vector<EdgeAt> edges;
    for (size_t i = 0; i < nodes.size(); ++i) {
        (void)nodes[i]->ROLE(NodeWalker).ListInDataEdges([&](zu::Edge& e) -> zu::GraphStatus {
            edges.push_back({position(e.SrcNode()), e.SrcIdx(), i, e.DstIdx()});
            return 0;
        });
    }
    return edges;
}

// Copies attribute `name` of `from` to `to` under `as`, whatever its kind.
void CopyAttr(const zu::OpDesc& from, zu::OpDesc& to, const std::string& name, const std::string& as)
{
    bool b = false;
    int64_t i = 0;
    std::string s;
    std::vector<int64_t> list;
    if (zu::AttrUtils::GetBool(from, name, b)) {
        (void)zu::AttrUtils::SetBool(to, as, b);
    } else if (zu::AttrUtils::GetInt(from, name, i)) {
        (void)zu::AttrUtils::SetInt(to, as, i);
    } else if (zu::AttrUtils::GetStr(from, name, s)) {
        (void)zu::AttrUtils::SetStr(to, as, s);
    } else if (zu::AttrUtils::GetListInt(from, name, list)) {
        (void)zu::AttrUtils::SetListInt(to, as, list);
    }
}

// The op description rebuilt: without input or output `drop*` (-1: keep
// all), with attribute `attr` renamed to `renamed` (empty: dropped).
void Rebuild(zu::OpDesc& op, int dropInput, int dropOutput, const std::string& attr, const std::string& renamed)
{
    zu::OpDesc copy(op.GetName(), op.GetType());
    for (size_t k = 0; k < op.GetInputsSize(); ++k) {
        if (static_cast<int>(k) != dropInput) {
            copy.AddInputDesc(op.GetInputDesc(static_cast<uint32_t>(k)));
        }
    }
    for (size_t k = 0; k < op.GetOutputsSize(); ++k) {
        if (static_cast<int>(k) != dropOutput) {
            copy.AddOutputDesc(op.GetOutputDesc(static_cast<uint32_t>(k)));
        }
    }
    for (const std::string& name : op.GetAttrNames()) {
        if (name != attr) {
            CopyAttr(op, copy, name, name);
        } else if (!renamed.empty()) {
            CopyAttr(op, copy, name, renamed);
        }
    }
    op = copy;
}

void AddEdgeChanges(const zu::ComputeGraph& g, std::vector<FieldChange>& changes)
{
    const size_t nodeCount = g.GetDirectNodes().size();
    for (const EdgeAt& e : EdgesOf(g)) {
        const std::string edge = "edge " + std::to_string(e.src) + ":" + std::to_string(e.srcIdx) + "->" +
            std::to_string(e.dst) + ":" + std::to_string(e.dstIdx);
        auto remove = [e](zu::ComputeGraph& c) {
            return c.ROLE(GraphModifier).RemoveEdge(*NodeAt(c, e.src), e.srcIdx, *NodeAt(c, e.dst), e.dstIdx) ==
                zu::GRAPH_SUCCESS;
        };
        auto moved = [e, remove](size_t src, int32_t srcIdx, int32_t dstIdx) {
            return [=](zu::ComputeGraph& c) {
                return remove(c) &&
                    c.ROLE(GraphModifier).AddEdge(*NodeAt(c, src), srcIdx, *NodeAt(c, e.dst), dstIdx) ==
                    zu::GRAPH_SUCCESS;
            };
        };
        changes.push_back({edge + " dropped", remove});
        changes.push_back({edge + " from the next output", moved(e.src, e.srcIdx + 1, e.dstIdx)});
        changes.push_back({edge + " into the next input", moved(e.src, e.srcIdx, e.dstIdx + 1)});
        for (size_t n = 0; n < nodeCount; ++n) {
            if (n != e.src && n != e.dst) {
                changes.push_back({edge + " from node " + std::to_string(n), moved(n, 0, e.dstIdx)});
            }
        }
    }
}

void AddDescChanges(const zu::ComputeGraph& g, std::vector<FieldChange>& changes)
{
    const auto nodes = g.GetDirectNodes();
    for (size_t n = 0; n < nodes.size(); ++n) {
        const auto op = nodes[n]->GetOpDesc();
        const std::string node = "node " + std::to_string(n) + " (" + op->GetName() + ")";
        changes.push_back({node + ": one input more", [n](zu::ComputeGraph& c) {
            auto d = NodeAt(c, n)->GetOpDesc();
            return d->AddInputDesc(d->GetInputDesc(0)) == zu::GRAPH_SUCCESS;
        }});
        changes.push_back({node + ": one output more", [n](zu::ComputeGraph& c) {
            auto d = NodeAt(c, n)->GetOpDesc();
            return d->AddOutputDesc(d->GetOutputDesc(0)) == zu::GRAPH_SUCCESS;
        }});
        for (int side = 0; side < 2; ++side) {
            const bool input = side == 0;
            const size_t count = input ? op->GetInputsSize() : op->GetOutputsSize();
            for (size_t k = 0; k < count; ++k) {
                const std::string tensor = node + (input ? " input " : " output ") + std::to_string(k);
                auto desc = [n, input, k](zu::ComputeGraph& c) {
                    auto d = NodeAt(c, n)->GetOpDesc();
                    return input ? d->MutableInputDesc(static_cast<uint32_t>(k))
                                 : d->MutableOutputDesc(static_cast<uint32_t>(k));
                };
                changes.push_back({tensor + " taken away", [n, input, k](zu::ComputeGraph& c) {
                    Rebuild(*NodeAt(c, n)->GetOpDesc(), input ? static_cast<int>(k) : -1,
                        input ? -1 : static_cast<int>(k), "", "");
                    return true;
                }});
                const auto& dims = (input ? op->GetInputDesc(static_cast<uint32_t>(k))
                                          : op->GetOutputDesc(static_cast<uint32_t>(k))).GetShape().GetDims();
                for (size_t axis = 0; axis < dims.size(); ++axis) {
                    const int64_t v = dims[axis];
                    for (int64_t to : {v + 1, v * 2, int64_t{0}, int64_t{-1}, int64_t{1}}) {
                        if (to == v) {
                            continue;
                        }
                        changes.push_back({tensor + " extent " + std::to_string(axis) + " " + std::to_string(v) +
                                "->" + std::to_string(to),
                            [desc, axis, to](zu::ComputeGraph& c) {
                                return desc(c)->MutableShape().SetDim(axis, to) == zu::GRAPH_SUCCESS;
                            }});
                    }
                }
                changes.push_back({tensor + " rank 3", [desc](zu::ComputeGraph& c) {
                    auto d = desc(c);
                    std::vector<int64_t> dims3 = d->GetShape().GetDims();
                    if (dims3.empty()) {
                        return false;
                    }
                    dims3.pop_back();
                    d->SetShape(zu::Shape(dims3));
                    return true;
                }});
                for (zu::DataType dt : {zu::DT_FLOAT, zu::DT_FLOAT16, zu::DT_INT32}) {
                    changes.push_back({tensor + " data type " + std::to_string(dt), [desc, dt](zu::ComputeGraph& c) {
                        desc(c)->SetDataType(dt);
                        return true;
                    }});
                }
                for (zu::Format f : {zu::FORMAT_NCHW, zu::FORMAT_NHWC, zu::FORMAT_ND}) {
                    changes.push_back({tensor + " format " + std::to_string(f), [desc, f](zu::ComputeGraph& c) {
                        desc(c)->SetFormat(f);
                        return true;
                    }});
                }
            }
        }
    }
}

void AddAttrAndNodeChanges(const zu::ComputeGraph& g, std::vector<FieldChange>& changes)
{
    const auto nodes = g.GetDirectNodes();
    const char* const TYPES[] = {"Data", "NetOutput", "Const", "CastT", "Buffer2Image", "Image2Buffer",
        "ResizeBilinear"};
    for (size_t n = 0; n < nodes.size(); ++n) {
        const auto op = nodes[n]->GetOpDesc();
        const std::string node = "node " + std::to_string(n) + " (" + op->GetName() + ")";
        for (const std::string& attr : op->GetAttrNames()) {
            std::string damaged = attr;
            damaged.back() = damaged.back() == 'z' ? 'y' : 'z';
            changes.push_back({node + " attribute " + attr + " renamed " + damaged,
                [n, attr, damaged](zu::ComputeGraph& c) {
                    Rebuild(*NodeAt(c, n)->GetOpDesc(), -1, -1, attr, damaged);
                    return true;
                }});
            changes.push_back({node + " attribute " + attr + " dropped", [n, attr](zu::ComputeGraph& c) {
                Rebuild(*NodeAt(c, n)->GetOpDesc(), -1, -1, attr, "");
                return true;
            }});
            bool b = false;
            int64_t i = 0;
            std::vector<int64_t> list;
            if (zu::AttrUtils::GetBool(*op, attr, b)) {
                changes.push_back({node + " attribute " + attr + " flipped", [n, attr, b](zu::ComputeGraph& c) {
                    return zu::AttrUtils::SetBool(*NodeAt(c, n)->GetOpDesc(), attr, !b);
                }});
            } else if (zu::AttrUtils::GetInt(*op, attr, i)) {
                for (int64_t to : {i + 1, i - 1, i + (int64_t{1} << 32)}) {
                    changes.push_back({node + " attribute " + attr + " " + std::to_string(to),
                        [n, attr, to](zu::ComputeGraph& c) {
                            return zu::AttrUtils::SetInt(*NodeAt(c, n)->GetOpDesc(), attr, to);
                        }});
                }
            } else if (zu::AttrUtils::GetListInt(*op, attr, list)) {
                for (size_t e = 0; e < list.size(); ++e) {
                    for (int64_t delta : {int64_t{1}, int64_t{-1}, int64_t{1} << 32}) {
                        std::vector<int64_t> to = list;
                        to[e] += delta;
                        changes.push_back({node + " attribute " + attr + "[" + std::to_string(e) + "] + " +
                                std::to_string(delta),
                            [n, attr, to](zu::ComputeGraph& c) {
                                return zu::AttrUtils::SetListInt(*NodeAt(c, n)->GetOpDesc(), attr, to);
                            }});
                    }
                }
            }
        }
        if (op->GetType() == "ResizeBilinear" && !op->HasAttr("align_corners")) {
            changes.push_back({node + " given align_corners", [n](zu::ComputeGraph& c) {
                return zu::AttrUtils::SetBool(*NodeAt(c, n)->GetOpDesc(), "align_corners", true);
            }});
        }
        for (const char* type : TYPES) {
            if (op->GetType() != type) {
                changes.push_back({node + " of type " + type, [n, type](zu::ComputeGraph& c) {
                    NodeAt(c, n)->GetOpDesc()->SetType(type);
                    return true;
                }});
            }
        }
        for (size_t other = 0; other < nodes.size(); ++other) {
            if (other != n) {
                const std::string name = nodes[other]->GetOpDesc()->GetName();
                changes.push_back({node + " named " + name, [n, name](zu::ComputeGraph& c) {
                    NodeAt(c, n)->GetOpDesc()->SetName(name);
                    return true;
                }});
            }
        }
    }
}

std::vector<uint8_t> Save(const zu::ComputeGraph& g)
{
    zu::Buffer buffer;
    if (!g.ROLE(GraphSerializer).Save(buffer)) {
        return {};
    }
    return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

struct BaseGraph {
    const char* name;
    GraphBuilder graph;
};

std::vector<BaseGraph> BaseGraphs()
{
    const std::vector<int64_t> a = {1, 3, 6, 6};
    const std::vector<int64_t> a2 = {1, 3, 9, 9};
    const std::vector<int64_t> a3 = {1, 3, 4, 7};
    const std::vector<int64_t> b = {2, 5, 4, 3};
    const std::vector<int64_t> b2 = {2, 5, 7, 5};
    std::vector<BaseGraph> bases;
    bases.push_back({"chain", tarvo_test::ChainGraph(a, a2)});
    bases.push_back({"aligned chain", tarvo_test::AlignedChainGraph(a, a3)});
    bases.push_back(
        {"one Data node with two outputs, two outputs crossed", tarvo_test::TwoOutputsCrossedGraph(a, b, a2, b2)});
    {
        GraphBuilder g("shared_producers");
        g.Node("in", "Data").Out(a)
            .Node("r1", "ResizeBilinear").In(a).Out(a2)
            .Node("r2", "ResizeBilinear").AttrBool("align_corners", true).In(a).Out(a3)
            .Node("out", "NetOutput").In(a2).In(a2).In(a3).Out(a2).Out(a2).Out(a3)
            .Edge("in", "r1").Edge("in", "r2").Edge("r1", 0, "out", 0).Edge("r1", 0, "out", 1).Edge("r2", 0, "out", 2);
        bases.push_back({"a Data output and a resize output each shared", g});
    }
    {
        GraphBuilder g("output_and_consumer");
        g.Node("in", "Data").Out(a)
            .Node("up", "ResizeBilinear").In(a).Out(a2)
            .Node("down", "ResizeBilinear").AttrBool("align_corners", true).In(a2).Out(a3)
            .Node("out", "NetOutput").In(a2).In(a3).Out(a2).Out(a3)
            .Edge("in", "up").Edge("up", "down").Edge("up", 0, "out", 0).Edge("down", 0, "out", 1);
        bases.push_back({"a resize output into NetOutput and into another resize", g});
    }
    bases.push_back({"casts at both borders", tarvo_test::ChainGraph(a, a2, zu::DT_FLOAT)});
    bases.push_back({"a size Const, a NetOutput wanting half", tarvo_test::SizeConstGraph(a, a2, zu::DT_FLOAT)});
    return bases;
}

TEST(FieldTargetSweep, NoChangedTargetRunsToAResultItsGraphDoesNotDescribe)
{
    // Held to the end: the ICD loader then stays mapped after the plug-in
    // closes it at exit, so the leak checker can name what PoCL keeps.
    static void* const icdLoader = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    (void)icdLoader;
    tarvo_tools::PluginServices services;
    std::string error;
    ASSERT_EQ(tarvo_test::ServicesFromLinkedExports(services, error), tarvo_tools::ServicesResult::LOADED) << error;

    for (const BaseGraph& base : BaseGraphs()) {
        SCOPED_TRACE(base.name);
        auto graph = base.graph.Build();
        ASSERT_NE(graph, nullptr);
        ASSERT_EQ(services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph), 0U);
        const std::vector<uint8_t> saved = Save(*graph);
        ASSERT_FALSE(saved.empty());

        std::vector<FieldChange> changes;
        AddEdgeChanges(*graph, changes);
        AddDescChanges(*graph, changes);
        AddAttrAndNodeChanges(*graph, changes);
        tarvo_test::OutcomeTally tally;
        std::vector<std::string> wrong;
        size_t notApplied = 0;
        tarvo_test::RunTarget(services, saved, "unchanged", tally, wrong);
        const bool baseRuns = tally.ran == 1;
        for (const FieldChange& change : changes) {
            auto copy = tarvo_test::LoadGraph(saved);
            ASSERT_NE(copy, nullptr);
            if (!change.apply(*copy)) {
                ++notApplied;
                continue;
            }
            tarvo_test::RunTarget(services, Save(*copy), change.what, tally, wrong);
        }
        const std::string report = std::string(base.name) + ": " + std::to_string(changes.size()) + " changes (" +
            std::to_string(notApplied) + " not applicable), " + tally.Text();
        std::printf("%s\n", report.c_str());
        RecordProperty(base.name, report);
        if (std::string(base.name) != "casts at both borders") {
            EXPECT_TRUE(baseRuns) << "the unchanged target runs";
            EXPECT_GT(tally.ran, 1U) << "some changed targets still run";
        }
        tally.Expect(wrong);
    }
}

} // namespace
