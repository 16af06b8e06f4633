/*
 * Keeps an operator's name, type, attributes and ordered input and output tensor descriptions, and
 * copies or compares them by value. Descriptions are held through shared pointers, and the Mutable
 * getters hand out those same pointers, so an edit through one changes this object. Adding,
 * copying and cloning create new descriptions, which keeps two objects from sharing one. Running
 * out of memory gives GRAPH_FAILED when adding and null when cloning, while plain copying lets the
 * exception through.
 */
#include "zu/op_desc.h"

#include <new>

namespace zu {

namespace {

const TensorDesc& NoDesc()
{
    static const TensorDesc none;
    return none;
}

std::vector<std::shared_ptr<TensorDesc>> CopyDescs(const std::vector<std::shared_ptr<TensorDesc>>& descs)
{
    std::vector<std::shared_ptr<TensorDesc>> copies;
    copies.reserve(descs.size());
    for (const auto& desc : descs) {
        copies.push_back(std::make_shared<TensorDesc>(*desc));
    }
    return copies;
}

bool SameDescs(const std::vector<std::shared_ptr<TensorDesc>>& a, const std::vector<std::shared_ptr<TensorDesc>>& b)
{
    // Sizes are compared first because the loop indexes b by the length of a.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (*a[i] != *b[i]) {
            return false;
        }
    }
    return true;
}

GraphStatus Append(std::vector<std::shared_ptr<TensorDesc>>& descs, const TensorDesc& desc)
{
    try {
        // The copy exists before the list is touched, and push_back leaves the list as it was when
        // it cannot grow, so a failure adds nothing.
        auto copy = std::make_shared<TensorDesc>(desc);
        descs.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return GRAPH_FAILED;
    }
    return GRAPH_SUCCESS;
}

} // namespace

OpDesc::OpDesc(const std::string& name, const std::string& type) : name_(name), type_(type) {}

OpDesc::OpDesc(const OpDesc& other)
    : AttrHolder(other),
      name_(other.name_),
      type_(other.type_),
      inputs_(CopyDescs(other.inputs_)),
      outputs_(CopyDescs(other.outputs_))
{
}

OpDesc& OpDesc::operator=(const OpDesc& other)
{
    if (this != &other) {
        // Strings and descriptions are duplicated here, before any member changes. The swaps
        // cannot fail and come last, so an exception on the way leaves name, type and descriptions
        // as they were. Pointers handed out earlier by the Mutable getters afterwards refer to the
        // replaced descriptions.
        OpDesc copy(other);
        AttrHolder::operator=(copy);
        name_.swap(copy.name_);
        type_.swap(copy.type_);
        inputs_.swap(copy.inputs_);
        outputs_.swap(copy.outputs_);
    }
    return *this;
}

OpDesc::~OpDesc() = default;

std::shared_ptr<OpDesc> OpDesc::Clone() const
{
    try {
        return std::make_shared<OpDesc>(*this);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const std::string& OpDesc::GetName() const
{
    return name_;
}

void OpDesc::SetName(const std::string& name)
{
    name_ = name;
}

const std::string& OpDesc::GetType() const
{
    return type_;
}

void OpDesc::SetType(const std::string& type)
{
    type_ = type;
}

const TensorDesc& OpDesc::GetInputDesc(uint32_t index) const
{
    // With two inputs, index 2 yields the shared default description, while MutableInputDesc
    // yields null for it.
    return index < inputs_.size() ? *inputs_[index] : NoDesc();
}

const TensorDesc& OpDesc::GetOutputDesc(uint32_t index) const
{
    return index < outputs_.size() ? *outputs_[index] : NoDesc();
}

std::shared_ptr<TensorDesc> OpDesc::MutableInputDesc(uint32_t index)
{
    return index < inputs_.size() ? inputs_[index] : nullptr;
}

std::shared_ptr<TensorDesc> OpDesc::MutableOutputDesc(uint32_t index)
{
    return index < outputs_.size() ? outputs_[index] : nullptr;
}

GraphStatus OpDesc::AddInputDesc(const TensorDesc& desc)
{
    return Append(inputs_, desc);
}

GraphStatus OpDesc::AddOutputDesc(const TensorDesc& desc)
{
    return Append(outputs_, desc);
}

size_t OpDesc::GetInputsSize() const
{
    return inputs_.size();
}

size_t OpDesc::GetOutputsSize() const
{
    return outputs_.size();
}

bool OpDesc::operator==(const OpDesc& other) const
{
    return name_ == other.name_ && type_ == other.type_ && SameDescs(inputs_, other.inputs_) &&
        SameDescs(outputs_, other.outputs_) && AttrsEqual(other);
}

bool OpDesc::operator!=(const OpDesc& other) const
{
    return !(*this == other);
}

} // namespace zu
