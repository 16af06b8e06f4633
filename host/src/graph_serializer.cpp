// Saved graph layout, every integer little-endian, written byte by byte:
//   magic "ZUGF", u32 version 2, u64 payload length, u32 CRC-32 of the payload
//   (the IEEE polynomial, as zlib computes it), then the payload; version 1,
//   still read, has no CRC field:
//   str graph name, attrs graph attributes,
//   u32 node count, per node in insertion order:
//     str name, str type, attrs, u32 input count, descs, u32 output count, descs
//   u32 edge count, per edge: u32 source node, i32 output, u32 consumer node, i32 input,
//     grouped by source node, then output index, then consumer order.
// str   = u32 length + bytes
// attrs = u32 count, per attribute: str name, u8 kind, value
//         (int: i64; bool: u8 0/1; str; int list: u32 count + i64 each)
// desc  = u32 rank + i64 dims, i32 data type, i32 format
#include "zu/compute_graph.h"

#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace zu {

namespace {

// Load compares these four bytes before anything else, and Reseal and IsChecked refuse data that
// does not start with them.
constexpr uint8_t MAGIC[4] = {'Z', 'U', 'G', 'F'};
constexpr uint32_t VERSION_PLAIN = 1;
// The version Save writes. Load accepts both, while Reseal and IsChecked accept this one alone,
// because a version 1 header has no CRC field.
constexpr uint32_t VERSION_CRC = 2;
// Offsets follow the header layout: magic at 0, version at 4, length at 8, CRC at 16. The plain
// header therefore ends at 16 bytes and the CRC one at 20. Reseal patches bytes at these offsets,
// so they must match the order in which Save writes the fields.
constexpr size_t LENGTH_OFFSET = 4 + 4;
constexpr size_t CRC_OFFSET = LENGTH_OFFSET + 8;
constexpr size_t HEADER_SIZE_PLAIN = CRC_OFFSET;
constexpr size_t HEADER_SIZE_CRC = CRC_OFFSET + 4;

// Smallest encodings, used to refuse counts the remaining bytes cannot hold.
constexpr size_t MIN_ATTR_SIZE = 4 + 1 + 1;
// Name length, type length, attribute count, input count and output count, all zero: 20 bytes.
constexpr size_t MIN_NODE_SIZE = 4 + 4 + 4 + 4 + 4;
// A rank of 0 with no dimensions, then data type and format: 12 bytes.
constexpr size_t MIN_DESC_SIZE = 4 + 4 + 4;
// Edges have a fixed size, so for them this is the exact encoding and not just a lower bound.
constexpr size_t EDGE_SIZE = 4 + 4 + 4 + 4;

// The kind byte is the value's alternative index.
static_assert(std::variant_size_v<AttrValue> == 4, "one kind byte per alternative");
// SaveAttrs writes value.index() while LoadAttrs switches on the ATTR_KIND constants. Reordering
// the variant would make the two disagree about existing files, so it stops the build here
// instead.
static_assert(std::is_same_v<std::variant_alternative_t<ATTR_KIND_INT, AttrValue>, int64_t> &&
        std::is_same_v<std::variant_alternative_t<ATTR_KIND_BOOL, AttrValue>, bool> &&
        std::is_same_v<std::variant_alternative_t<ATTR_KIND_STR, AttrValue>, std::string> &&
        std::is_same_v<std::variant_alternative_t<ATTR_KIND_LIST_INT, AttrValue>, std::vector<int64_t>>,
    "kind bytes match the alternatives");

// A plain struct around the array, so that a constexpr function can return it by value.
struct Crc32Table {
    uint32_t entries[256];
};

// Entry n is the CRC register after the eight bits of n have been shifted out, lowest bit first.
// For n = 128, seven shifts bring it down to 1, and the eighth step finds the low bit set and
// yields 0xEDB88320, the polynomial in bit-reversed form.
constexpr Crc32Table MakeCrc32Table()
{
    Crc32Table table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        table.entries[n] = c;
    }
    return table;
}

// Computed at compile time, so Crc32 can be used during static initialisation without depending on
// its order.
constexpr Crc32Table CRC32_TABLE = MakeCrc32Table();

// A saved graph is read back from storage the host does not control: a
// damaged payload must not parse into some other, plausible graph.
uint32_t Crc32(const uint8_t* data, size_t size)
{
    // Starting from all ones makes leading zero bytes change the result; from a zero register they
    // would leave it at zero. For empty input the loop does not run and the final inversion gives
    // 0.
    uint32_t c = 0xFFFFFFFFU;
    for (size_t i = 0; i < size; ++i) {
        // The register's low byte, mixed with the data byte, picks the entry that stands for eight
        // single-bit steps; the other three bytes move down by one.
        c = CRC32_TABLE.entries[(c ^ data[i]) & 0xFFU] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFU;
}

// Appends the format's primitive fields to a vector owned by the caller, which must outlive the
// writer. Growing the vector may throw std::bad_alloc, which Save turns into a failure.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

    void U8(uint8_t v)
    {
        out_.push_back(v);
    }

    void U32(uint32_t v)
    {
        LittleEndian(v);
    }

    void U64(uint64_t v)
    {
        LittleEndian(v);
    }

    void I32(int32_t v)
    {
        // The cast keeps the two's complement bits, so -1 is written as FF FF FF FF and
        // Reader::I32 turns it back into -1.
        U32(static_cast<uint32_t>(v));
    }

    void I64(int64_t v)
    {
        U64(static_cast<uint64_t>(v));
    }

    // Counts and lengths must fit the u32 fields.
    bool Count(size_t n)
    {
        // Checked before the cast, which would otherwise cut a larger size down to its low 32 bits
        // and leave a wrong count in the file.
        if (n > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
        U32(static_cast<uint32_t>(n));
        return true;
    }

    bool Str(const std::string& s)
    {
        if (!Count(s.size())) {
            return false;
        }
        // The bytes go in without a terminator. Since the length comes first, a string may contain
        // zero bytes.
        out_.insert(out_.end(), s.begin(), s.end());
        return true;
    }

private:
    template <typename T>
    void LittleEndian(T v)
    {
        for (size_t shift = 0; shift < sizeof(T) * 8; shift += 8) {
            // The cast keeps the lowest eight bits of the shifted value, so 0x12345678 gives 78 56
            // 34 12 whatever the byte order of the machine.
            out_.push_back(static_cast<uint8_t>(v >> shift));
        }
    }

    std::vector<uint8_t>& out_;
};

// Every failed read leaves what was wrong in Problem(), for the caller to
// put in context.
class Reader {
public:
    // The reader walks over bytes it does not own, so they must stay valid while it is in use.
    // data_ and left_ move together, while size_ stays fixed to let Truncated work out the offset.
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size), size_(size) {}

    size_t Left() const
    {
        return left_;
    }

    const std::string& Problem() const
    {
        return problem_;
    }

    bool U8(uint8_t& v)
    {
        if (left_ < 1) {
            return Truncated();
        }
        v = *data_;
        Skip(1);
        return true;
    }

    bool U32(uint32_t& v)
    {
        return LittleEndian(v);
    }

    bool U64(uint64_t& v)
    {
        return LittleEndian(v);
    }

    bool I32(int32_t& v)
    {
        uint32_t u = 0;
        if (!U32(u)) {
            return false;
        }
        // Undoes the cast in Writer::I32.
        v = static_cast<int32_t>(u);
        return true;
    }

    bool I64(int64_t& v)
    {
        uint64_t u = 0;
        if (!U64(u)) {
            return false;
        }
        v = static_cast<int64_t>(u);
        return true;
    }

    // A count of items each at least minSize bytes long that the rest can hold.
    bool Count(uint32_t& n, size_t minSize)
    {
        if (!U32(n)) {
            return false;
        }
        // Dividing avoids the overflow that n * minSize could hit, and needs a non-zero minSize.
        // left_ no longer includes the count itself: with 100 bytes left and 20-byte items, 5
        // passes and 6 is refused. Loops and reservations sized by n are thereby bounded by the
        // input.
        if (n > left_ / minSize) {
            problem_ = std::to_string(n) + " items cannot fit in the " + std::to_string(left_) + " bytes left";
            return false;
        }
        return true;
    }

    // A count, then that many 64-bit values.
    bool I64List(std::vector<int64_t>& list)
    {
        uint32_t n = 0;
        if (!Count(n, sizeof(int64_t))) {
            return false;
        }
        list.clear();
        list.reserve(n); // bounded by the bytes left
        for (uint32_t k = 0; k < n; ++k) {
            int64_t v = 0;
            if (!I64(v)) {
                return false;
            }
            list.push_back(v);
        }
        return true;
    }

    bool Str(std::string& s)
    {
        uint32_t len = 0;
        if (!U32(len)) {
            return false;
        }
        // Compared before the bytes are touched, so a damaged length cannot cause a read past the
        // end or a huge allocation.
        if (len > left_) {
            problem_ = std::to_string(len) + " bytes do not fit in the " + std::to_string(left_) + " bytes left";
            return false;
        }
        s.assign(reinterpret_cast<const char*>(data_), len);
        Skip(len);
        return true;
    }

    // Moves past the bytes only when all n match; after a mismatch the position is unchanged.
    bool Bytes(const uint8_t* expected, size_t n)
    {
        if (left_ < n) {
            return Truncated();
        }
        for (size_t i = 0; i < n; ++i) {
            if (data_[i] != expected[i]) {
                return false;
            }
        }
        Skip(n);
        return true;
    }

private:
    bool Truncated()
    {
        // What has been consumed so far is the offset of the field that did not fit: with 10 bytes
        // in total and 8 read, a U32 reports offset 8. It counts from the start of the data given
        // to the reader, header included.
        problem_ = "truncated at byte offset " + std::to_string(size_ - left_);
        return false;
    }

    template <typename T>
    bool LittleEndian(T& v)
    {
        // Checked for the whole value up front, so a failed read changes neither v nor the
        // position.
        if (left_ < sizeof(T)) {
            return Truncated();
        }
        v = 0;
        // Runs from the last byte to the first, because the most significant byte is stored last:
        // 78 56 34 12 builds up 0x12, 0x1234, 0x123456, 0x12345678. The decrement inside the
        // condition lets the unsigned index reach 0 without wrapping in the body.
        for (size_t i = sizeof(T); i-- > 0;) {
            v = static_cast<T>((v << 8) | data_[i]);
        }
        Skip(sizeof(T));
        return true;
    }

    // Callers must have checked that n bytes are left; otherwise left_ would wrap to a huge value
    // and later length checks would pass.
    void Skip(size_t n)
    {
        data_ += n;
        left_ -= n;
    }

    const uint8_t* data_;
    size_t left_;
    size_t size_;
    std::string problem_;
};

// Always false: a failed step reads `return Fail(why, ...)`.
bool Fail(std::string& why, std::string reason)
{
    why = std::move(reason);
    return false;
}

// Builds the place names used in reasons: Nth("node", 3) gives "node 3".
std::string Nth(const char* what, uint32_t i)
{
    return std::string(what) + " " + std::to_string(i);
}

} // namespace

// Node befriends this class under the name zu::GraphCodec, so it has to stay outside the unnamed
// namespace above, where it would be a different class without access to the edge maps.
// SavePayload and LoadPayload must handle the same fields in the same order.
class GraphCodec {
public:
    static bool Save(const ComputeGraph& graph, Buffer& buffer);
    // On failure `why` tells what is wrong and where.
    static bool Load(ComputeGraph& graph, const uint8_t* data, size_t size, std::string& why);
    static bool Reseal(uint8_t* data, size_t size);

private:
    static bool SaveAttrs(Writer& w, const AttrHolder& holder);
    static bool SaveDescs(Writer& w, const OpDesc& op, bool inputs);
    static bool SavePayload(Writer& w, const ComputeGraph& graph);
    // owner: "graph" or "node 3", the start of every reason.
    static bool LoadAttrs(Reader& r, AttrHolder& holder, const std::string& owner, std::string& why);
    static bool LoadDesc(Reader& r, TensorDesc& desc, const std::string& where, std::string& why);
    static bool LoadPayload(Reader& r, ComputeGraph& graph, std::string& why);
};

bool GraphCodec::SaveAttrs(Writer& w, const AttrHolder& holder)
{
    if (!w.Count(holder.attrs_.size())) {
        return false;
    }
    for (const auto& attr : holder.attrs_) {
        if (!w.Str(attr.first)) {
            return false;
        }
        const AttrValue& value = attr.second;
        // The kind byte precedes the value because LoadAttrs needs it to know how to read what
        // follows.
        w.U8(static_cast<uint8_t>(value.index()));
        if (const auto* i = std::get_if<int64_t>(&value)) {
            w.I64(*i);
        } else if (const auto* b = std::get_if<bool>(&value)) {
            w.U8(*b ? 1 : 0);
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            if (!w.Str(*s)) {
                return false;
            }
        } else if (const auto* list = std::get_if<std::vector<int64_t>>(&value)) {
            if (!w.Count(list->size())) {
                return false;
            }
            for (int64_t v : *list) {
                w.I64(v);
            }
        } else {
            // The branches above cover the four alternatives, so only a variant left without a
            // value by an exception ends here.
            return false;
        }
    }
    return true;
}

// One routine serves both sides; inputs selects which list is counted and read.
bool GraphCodec::SaveDescs(Writer& w, const OpDesc& op, bool inputs)
{
    const size_t count = inputs ? op.GetInputsSize() : op.GetOutputsSize();
    if (!w.Count(count)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // Cannot cut off anything: Count has already refused more descriptions than a u32 can
        // hold.
        const auto index = static_cast<uint32_t>(i);
        const TensorDesc& desc = inputs ? op.GetInputDesc(index) : op.GetOutputDesc(index);
        const auto& dims = desc.GetShape().GetDims();
        if (!w.Count(dims.size())) {
            return false;
        }
        for (int64_t d : dims) {
            w.I64(d);
        }
        w.I32(desc.GetDataType());
        w.I32(desc.GetFormat());
    }
    return true;
}

// Writes nodes first and edges after them, so that on loading both ends of an edge already exist.
// A false return leaves a partial payload in the writer, which Save throws away.
bool GraphCodec::SavePayload(Writer& w, const ComputeGraph& graph)
{
    if (!w.Str(graph.name_) || !SaveAttrs(w, graph) || !w.Count(graph.nodes_.size())) {
        return false;
    }
    size_t edges = 0;
    for (const auto& node : graph.nodes_) {
        const OpDesc* op = node->opDesc_.get();
        // The null test must come first, and the short-circuit chain fixes the field order. A node
        // without an op description makes the whole save fail.
        if (op == nullptr || !w.Str(op->GetName()) || !w.Str(op->GetType()) || !SaveAttrs(w, *op) ||
            !SaveDescs(w, *op, true) || !SaveDescs(w, *op, false)) {
            return false;
        }
        // Edges are counted on the consumer side, where each input index has one producer, but
        // written below from outs_. The two maps must mirror each other or the count would be
        // wrong. One output feeding two nodes adds 1 for each consumer, matching its two entries
        // in outs_.
        edges += node->ins_.size();
    }
    if (!w.Count(edges)) {
        return false;
    }
    for (const auto& node : graph.nodes_) {
        for (const auto& out : node->outs_) {
            for (const Node::Endpoint& consumer : out.second) {
                // LoadPayload uses this number as an index into nodes_, so seq_ must equal the
                // node's position there. The cast fits because the node count has already passed
                // Count.
                w.U32(static_cast<uint32_t>(node->seq_));
                w.I32(out.first);
                w.U32(static_cast<uint32_t>(consumer.node->seq_));
                w.I32(consumer.idx);
            }
        }
    }
    return true;
}

bool GraphCodec::Save(const ComputeGraph& graph, Buffer& buffer)
{
    try {
        // Bytes are gathered locally and reach the caller's buffer last, so a payload that cannot
        // be saved leaves the buffer as it was.
        std::vector<uint8_t> bytes;
        Writer w(bytes);
        for (uint8_t b : MAGIC) {
            w.U8(b);
        }
        w.U32(VERSION_CRC);
        // Zero placeholders for length and CRC. They reserve the 12 bytes that Reseal overwrites,
        // keeping the payload at offset 20.
        w.U64(0);
        w.U32(0);
        if (!SavePayload(w, graph)) {
            return false;
        }
        // Length and CRC go in now that the payload is known.
        if (!Reseal(bytes.data(), bytes.size())) {
            return false;
        }
        buffer.Assign(std::move(bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Adds to what the holder already has, and an existing name counts as a repeat, so callers pass a
// freshly made graph or op. After a failure the attributes read so far stay in the holder.
bool GraphCodec::LoadAttrs(Reader& r, AttrHolder& holder, const std::string& owner, std::string& why)
{
    uint32_t count = 0;
    if (!r.Count(count, MIN_ATTR_SIZE)) {
        return Fail(why, owner + " attributes: " + r.Problem());
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Built only for a reason: a load that succeeds pays nothing for it.
        auto where = [&owner, i]() { return owner + Nth(" attribute", i); };
        std::string name;
        uint8_t kind = 0;
        if (!r.Str(name)) {
            return Fail(why, where() + ": name: " + r.Problem());
        }
        if (!r.U8(kind)) {
            return Fail(why, where() + ": kind: " + r.Problem());
        }
        AttrValue value;
        // Each case stores its read result here for one shared check after the switch. After a
        // failed read, value may hold a default, but the function returns before inserting it.
        bool read = true;
        switch (kind) {
            case ATTR_KIND_INT: {
                int64_t v = 0;
                read = r.I64(v);
                value.emplace<int64_t>(v);
                break;
            }
            case ATTR_KIND_BOOL: {
                uint8_t v = 0;
                read = r.U8(v);
                // Without this test a byte of 2 would quietly load as false, since only 1 compares
                // as true below.
                if (read && v > 1) {
                    return Fail(why, where() + ": bool value " + std::to_string(v) + " is neither 0 nor 1");
                }
                value.emplace<bool>(v == 1);
                break;
            }
            case ATTR_KIND_STR: {
                std::string v;
                read = r.Str(v);
                value.emplace<std::string>(std::move(v));
                break;
            }
            case ATTR_KIND_LIST_INT: {
                std::vector<int64_t> list;
                read = r.I64List(list);
                value.emplace<std::vector<int64_t>>(std::move(list));
                break;
            }
            default:
                return Fail(why, where() + ": unknown kind " + std::to_string(kind));
        }
        if (!read) {
            return Fail(why, where() + ": value: " + r.Problem());
        }
        // A saved holder never repeats a name.
        if (!holder.attrs_.emplace(std::move(name), std::move(value)).second) {
            // The reason gives the position and not the name, which may already have been moved
            // from.
            return Fail(why, where() + ": repeats an earlier attribute's name");
        }
    }
    return true;
}

bool GraphCodec::LoadDesc(Reader& r, TensorDesc& desc, const std::string& where, std::string& why)
{
    std::vector<int64_t> dims;
    // The rank is the list's count, so it is checked against the bytes left before memory is
    // reserved. Rank 0 gives an empty shape, and negative dimensions are kept.
    if (!r.I64List(dims)) {
        return Fail(why, where + ": rank: " + r.Problem());
    }
    int32_t dataType = 0;
    int32_t format = 0;
    if (!r.I32(dataType) || !r.I32(format)) {
        return Fail(why, where + ": " + r.Problem());
    }
    // Values outside the known enumerators are kept so a save of them round-trips.
    desc = TensorDesc(Shape(std::move(dims)), static_cast<Format>(format), static_cast<DataType>(dataType));
    return true;
}

// Fills the graph step by step and can leave it half built on failure, so Load hands it a
// temporary. The graph must start out empty, because edges refer to nodes by their position in
// this payload.
bool GraphCodec::LoadPayload(Reader& r, ComputeGraph& graph, std::string& why)
{
    if (!r.Str(graph.name_)) {
        return Fail(why, "graph name: " + r.Problem());
    }
    if (!LoadAttrs(r, graph, "graph", why)) {
        return false;
    }
    uint32_t nodeCount = 0;
    if (!r.Count(nodeCount, MIN_NODE_SIZE)) {
        return Fail(why, "node count: " + r.Problem());
    }
    for (uint32_t i = 0; i < nodeCount; ++i) {
        const std::string node = Nth("node", i);
        std::string name;
        std::string type;
        if (!r.Str(name)) {
            return Fail(why, node + ": name: " + r.Problem());
        }
        if (!r.Str(type)) {
            return Fail(why, node + ": type: " + r.Problem());
        }
        auto op = std::make_shared<OpDesc>(name, type);
        if (!LoadAttrs(r, *op, node, why)) {
            return false;
        }
        // Inputs come before outputs, as in SavePayload. The word serves both as text for reasons
        // and, through its first letter, as the selector for the list to fill.
        for (const char* side : {"input", "output"}) {
            const bool inputs = side[0] == 'i';
            uint32_t descCount = 0;
            if (!r.Count(descCount, MIN_DESC_SIZE)) {
                return Fail(why, node + " " + side + "s: " + r.Problem());
            }
            for (uint32_t k = 0; k < descCount; ++k) {
                TensorDesc desc;
                if (!LoadDesc(r, desc, node + " " + Nth(side, k), why)) {
                    return false;
                }
                GraphStatus added = inputs ? op->AddInputDesc(desc) : op->AddOutputDesc(desc);
                if (added != GRAPH_SUCCESS) {
                    return Fail(why, node + " " + Nth(side, k) + ": cannot be added");
                }
            }
        }
        if (graph.AppendNode(op) == nullptr) {
            return Fail(why, node + ": out of memory");
        }
    }
    uint32_t edgeCount = 0;
    if (!r.Count(edgeCount, EDGE_SIZE)) {
        return Fail(why, "edge count: " + r.Problem());
    }
    for (uint32_t i = 0; i < edgeCount; ++i) {
        const std::string edge = Nth("edge", i);
        uint32_t src = 0;
        int32_t srcIdx = 0;
        uint32_t dst = 0;
        int32_t dstIdx = 0;
        if (!r.U32(src) || !r.I32(srcIdx) || !r.U32(dst) || !r.I32(dstIdx)) {
            return Fail(why, edge + ": " + r.Problem());
        }
        // nodeCount equals the size of nodes_ here, as every node was appended above. With 3
        // nodes, 0 to 2 are valid. Both ends must pass before they index nodes_ below.
        if (src >= nodeCount) {
            return Fail(why, edge + ": source index out of range");
        }
        if (dst >= nodeCount) {
            return Fail(why, edge + ": destination index out of range");
        }
        if (srcIdx < 0) {
            return Fail(why, edge + ": negative output index");
        }
        if (dstIdx < 0) {
            return Fail(why, edge + ": negative input index");
        }
        Node& consumer = *graph.nodes_[dst];
        // An input index takes a single producer, so a second edge into it is refused before
        // Connect is called.
        if (consumer.ins_.count(dstIdx) != 0) {
            return Fail(why, edge + ": input " + std::to_string(dstIdx) + Nth(" of node", dst) +
                    " already has a producer");
        }
        // Cycles are checked once below.
        if (!graph.Connect(*graph.nodes_[src], srcIdx, consumer, dstIdx)) {
            return Fail(why, edge + ": out of memory");
        }
    }
    std::vector<std::shared_ptr<Node>> order;
    if (!graph.TopoOrder(order)) {
        return Fail(why, "out of memory");
    }
    // A shorter order is taken as a cycle: with edges 0 to 1 and 1 to 0, neither node can come
    // before the other.
    if (order.size() != graph.nodes_.size()) {
        return Fail(why, "the edges form a cycle");
    }
    return true;
}

// Checks run from cheap to costly: size, magic, version, announced length, CRC, then the parse.
// The result is built in a separate graph and swapped in at the end, so a failed load leaves the
// caller's graph as it was.
bool GraphCodec::Load(ComputeGraph& graph, const uint8_t* data, size_t size, std::string& why)
{
    try {
        if (data == nullptr) {
            return Fail(why, "no data");
        }
        // The version is not known yet, so only the shorter header can be demanded. Version 2 data
        // of 16 to 19 bytes passes here and fails when its CRC is read.
        if (size < HEADER_SIZE_PLAIN) {
            return Fail(why, std::to_string(size) + " bytes, too few for the " + std::to_string(HEADER_SIZE_PLAIN) +
                    "-byte header");
        }
        Reader r(data, size);
        uint32_t version = 0;
        uint64_t length = 0;
        if (!r.Bytes(MAGIC, sizeof(MAGIC))) {
            return Fail(why, "not a saved graph: the first 4 bytes are not \"ZUGF\"");
        }
        if (!r.U32(version) || (version != VERSION_PLAIN && version != VERSION_CRC)) {
            return Fail(why, "format version " + std::to_string(version) + ", this library reads versions " +
                    std::to_string(VERSION_PLAIN) + " and " + std::to_string(VERSION_CRC));
        }
        uint32_t crc = 0;
        if (!r.U64(length) || (version == VERSION_CRC && !r.U32(crc))) {
            return Fail(why, std::to_string(size) + " bytes, too few for the " + std::to_string(HEADER_SIZE_CRC) +
                    "-byte header of version " + std::to_string(VERSION_CRC));
        }
        // Must match exactly, so both cut-off data and extra bytes are refused. A version 2 file
        // of 120 bytes has to announce 100.
        if (length != r.Left()) {
            return Fail(why, "the header announces a payload of " + std::to_string(length) + " bytes, " +
                    std::to_string(r.Left()) + " follow it");
        }
        // For version 2 the reader has consumed exactly HEADER_SIZE_CRC bytes, so the pointer and
        // r.Left() describe the payload. Version 1 skips the test, having nothing to compare.
        if (version == VERSION_CRC && crc != Crc32(data + HEADER_SIZE_CRC, r.Left())) {
            return Fail(why, "the payload's CRC-32 does not match the header's");
        }
        // The braces matter: with parentheses this line would declare a function. The empty name
        // is replaced by the one in the payload.
        ComputeGraph parsed{std::string()};
        if (!LoadPayload(r, parsed, why)) {
            return false;
        }
        // The announced length can agree with the data while the parse stops short of it, so
        // leftover bytes need their own check.
        if (r.Left() != 0) {
            return Fail(why, std::to_string(r.Left()) + (r.Left() == 1 ? " byte" : " bytes") +
                    " after the last edge");
        }
        // The old nodes leave with parsed, whose destructor strips their edges.
        graph.SwapContents(parsed);
    } catch (const std::bad_alloc&) {
        return Fail(why, "out of memory");
    }
    return true;
}

// Recomputes length and CRC from the bytes present and patches them in place. It does not parse
// the payload, so success says nothing about whether Load would accept it. On failure nothing is
// written.
bool GraphCodec::Reseal(uint8_t* data, size_t size)
{
    if (data == nullptr || size < HEADER_SIZE_CRC) {
        return false;
    }
    Reader r(data, size);
    uint32_t version = 0;
    if (!r.Bytes(MAGIC, sizeof(MAGIC)) || !r.U32(version) || version != VERSION_CRC) {
        return false;
    }
    const uint64_t length = size - HEADER_SIZE_CRC;
    const uint32_t crc = Crc32(data + HEADER_SIZE_CRC, size - HEADER_SIZE_CRC);
    for (size_t i = 0; i < 8; ++i) {
        // Same byte order as Writer: a length of 300, 0x12C, is stored as 2C 01 and six zero
        // bytes. The CRC covers the payload only, so changing the header does not invalidate it.
        data[LENGTH_OFFSET + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    for (size_t i = 0; i < 4; ++i) {
        data[CRC_OFFSET + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return true;
}

// Tells from the header alone whether the data carries a CRC; the CRC itself is not compared,
// which is left to Load.
bool GraphSerializer::IsChecked(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < HEADER_SIZE_CRC) {
        return false;
    }
    Reader r(data, size);
    uint32_t version = 0;
    return r.Bytes(MAGIC, sizeof(MAGIC)) && r.U32(version) && version == VERSION_CRC;
}

bool GraphSerializer::Reseal(uint8_t* data, size_t size)
{
    return GraphCodec::Reseal(data, size);
}

bool GraphSerializer::Save(Buffer& buffer) const
{
    return GraphCodec::Save(graph_, buffer);
}

bool GraphSerializer::Load(const uint8_t* data, size_t size)
{
    // Load needs somewhere to put its reason; this overload discards it.
    std::string reason;
    return GraphCodec::Load(graph_, data, size, reason);
}

// reason is written only when the load fails; after a success it keeps its earlier content, so
// test the return value and not the string.
bool GraphSerializer::Load(const uint8_t* data, size_t size, std::string& reason)
{
    return GraphCodec::Load(graph_, data, size, reason);
}

} // namespace zu
