/*
 * Keeps named attribute values in one container and turns running out of memory into plain return
 * values. StoreAttr adds or overwrites an entry, and FindAttr hands out a pointer to the stored
 * value itself, not a copy.
 */
#include "zu/attr_holder.h"

#include <new>
#include <utility>

namespace zu {

AttrHolder::~AttrHolder() = default;

bool AttrHolder::HasAttr(const std::string& name) const
{
    return attrs_.find(name) != attrs_.end();
}

// If memory runs out, the partial list is dropped, so an empty result means either no attributes
// or a failed allocation.
std::vector<std::string> AttrHolder::GetAttrNames() const
{
    std::vector<std::string> names;
    try {
        names.reserve(attrs_.size());
        for (const auto& entry : attrs_) {
            names.push_back(entry.first);
        }
    } catch (const std::bad_alloc&) {
        names.clear();
    }
    return names;
}

bool AttrHolder::AttrsEqual(const AttrHolder& other) const
{
    return attrs_ == other.attrs_;
}

const AttrValue* AttrHolder::FindAttr(const std::string& name) const
{
    auto it = attrs_.find(name);
    return it == attrs_.end() ? nullptr : &it->second;
}

// An existing entry is overwritten even when it holds another type: storing a string under a name
// that held an int replaces both value and type.
bool AttrHolder::StoreAttr(const std::string& name, AttrValue&& value)
{
    try {
        auto it = attrs_.find(name);
        if (it == attrs_.end()) {
            attrs_.emplace(name, std::move(value));
        } else {
            // Moving any of the alternatives does not allocate.
            it->second = std::move(value);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void AttrHolder::SwapAttrs(AttrHolder& other) noexcept
{
    attrs_.swap(other.attrs_);
}

} // namespace zu
