/*
 * Gives typed access to the attributes of an AttrHolder, reporting each problem as false. Setters
 * first build a complete AttrValue and then pass it to StoreAttr; getters look the name up with
 * FindAttr and accept the value only if it holds the expected alternative. Integers of each width
 * are stored as int64_t, so the width matters only when reading. The overloads taking a pointer
 * check it for null and forward to the reference versions.
 */
#include "zu/attr_utils.h"

#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace zu {

namespace {

// Takes the possibly null result of FindAttr, so a missing name and a value of another type both
// give false. out is written only once the range check has passed.
template <typename Int>
bool ReadScalar(const AttrValue* value, Int& out)
{
    const int64_t* stored = value == nullptr ? nullptr : std::get_if<int64_t>(value);
    if (stored == nullptr) {
        return false;
    }
    if constexpr (std::is_same_v<Int, uint32_t>) {
        // The unsigned limit is cast to int64_t to keep the comparison signed. 4294967295 is
        // accepted, while -1 and 4294967296 are refused.
        if (*stored < 0 || *stored > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
            return false;
        }
    } else if constexpr (!std::is_same_v<Int, int64_t>) {
        // For int32_t, 2147483647 passes and 2147483648 is refused instead of being cut down. An
        // int64_t target needs no check and skips both branches.
        if (*stored < std::numeric_limits<Int>::min() || *stored > std::numeric_limits<Int>::max()) {
            return false;
        }
    }
    out = static_cast<Int>(*stored);
    return true;
}

// Elements are not range-checked the way ReadScalar checks a single value: a stored 4294967295
// read as int32_t becomes -1, and a stored -1 read as uint32_t becomes 4294967295. This lets a
// list written with one signedness be read back with the other.
template <typename Int>
bool ReadList(const AttrValue* value, std::vector<Int>& out)
{
    const auto* stored = value == nullptr ? nullptr : std::get_if<std::vector<int64_t>>(value);
    if (stored == nullptr) {
        return false;
    }
    try {
        std::vector<Int> result;
        result.reserve(stored->size());
        for (int64_t v : *stored) {
            // Conversion to an unsigned type is modular, so this keeps the low bits.
            result.push_back(static_cast<Int>(static_cast<std::make_unsigned_t<Int>>(v)));
        }
        // Swapping in the finished list last means a failed allocation leaves the caller's vector
        // as it was.
        out.swap(result);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Widens by value, so an int32_t -1 is stored as -1 and a uint32_t 4294967295 as 4294967295. An
// empty input gives an empty list, which is still a stored value and not a missing one.
template <typename Int>
bool MakeList(const std::vector<Int>& in, AttrValue& value)
{
    try {
        std::vector<int64_t> list;
        list.reserve(in.size());
        for (Int v : in) {
            list.push_back(static_cast<int64_t>(v));
        }
        // The list is complete by now and is moved in, so value changes only after the allocations
        // have succeeded.
        value.emplace<std::vector<int64_t>>(std::move(list));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Wraps the copying assignment so that a failed allocation comes back as false instead of an
// exception.
template <typename T>
bool MakeValue(const T& in, AttrValue& value)
{
    try {
        value = in;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace

// Naming the alternative explicitly leaves no room for a conversion to choose between the integer
// and bool alternatives.
bool AttrUtils::SetInt(AttrHolder& holder, const std::string& name, int64_t value)
{
    return holder.StoreAttr(name, AttrValue(std::in_place_type<int64_t>, value));
}

// The null test must come first, since && then skips the dereference.
bool AttrUtils::SetInt(const HolderPtr& holder, const std::string& name, int64_t value)
{
    return holder != nullptr && SetInt(*holder, name, value);
}

// The type of the output argument selects the ReadScalar instance and with it the accepted range.
bool AttrUtils::GetInt(const AttrHolder& holder, const std::string& name, int32_t& value)
{
    return ReadScalar(holder.FindAttr(name), value);
}

bool AttrUtils::GetInt(const AttrHolder& holder, const std::string& name, int64_t& value)
{
    return ReadScalar(holder.FindAttr(name), value);
}

bool AttrUtils::GetInt(const AttrHolder& holder, const std::string& name, uint32_t& value)
{
    return ReadScalar(holder.FindAttr(name), value);
}

bool AttrUtils::GetInt(const ConstHolderPtr& holder, const std::string& name, int32_t& value)
{
    return holder != nullptr && GetInt(*holder, name, value);
}

bool AttrUtils::GetInt(const ConstHolderPtr& holder, const std::string& name, int64_t& value)
{
    return holder != nullptr && GetInt(*holder, name, value);
}

bool AttrUtils::GetInt(const ConstHolderPtr& holder, const std::string& name, uint32_t& value)
{
    return holder != nullptr && GetInt(*holder, name, value);
}

bool AttrUtils::SetBool(AttrHolder& holder, const std::string& name, bool value)
{
    return holder.StoreAttr(name, AttrValue(std::in_place_type<bool>, value));
}

bool AttrUtils::SetBool(const HolderPtr& holder, const std::string& name, bool value)
{
    return holder != nullptr && SetBool(*holder, name, value);
}

// The type must match exactly: an attribute set with SetInt to 1 is not readable as a bool, and
// value then keeps its old content.
bool AttrUtils::GetBool(const AttrHolder& holder, const std::string& name, bool& value)
{
    const AttrValue* stored = holder.FindAttr(name);
    const bool* b = stored == nullptr ? nullptr : std::get_if<bool>(stored);
    if (b == nullptr) {
        return false;
    }
    value = *b;
    return true;
}

bool AttrUtils::GetBool(const ConstHolderPtr& holder, const std::string& name, bool& value)
{
    return holder != nullptr && GetBool(*holder, name, value);
}

// The copy is made before the holder is touched, and && skips StoreAttr if it fails, so an earlier
// value under this name survives a failed copy.
bool AttrUtils::SetStr(AttrHolder& holder, const std::string& name, const std::string& value)
{
    AttrValue v;
    return MakeValue(value, v) && holder.StoreAttr(name, std::move(v));
}

bool AttrUtils::SetStr(const HolderPtr& holder, const std::string& name, const std::string& value)
{
    return holder != nullptr && SetStr(*holder, name, value);
}

bool AttrUtils::GetStr(const AttrHolder& holder, const std::string& name, std::string& value)
{
    const AttrValue* stored = holder.FindAttr(name);
    const std::string* s = stored == nullptr ? nullptr : std::get_if<std::string>(stored);
    if (s == nullptr) {
        return false;
    }
    try {
        value = *s;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool AttrUtils::GetStr(const ConstHolderPtr& holder, const std::string& name, std::string& value)
{
    return holder != nullptr && GetStr(*holder, name, value);
}

// The three element types share one stored form, so a list may be read through a GetListInt
// overload other than the one matching its setter.
bool AttrUtils::SetListInt(AttrHolder& holder, const std::string& name, const std::vector<int32_t>& value)
{
    AttrValue v;
    return MakeList(value, v) && holder.StoreAttr(name, std::move(v));
}

bool AttrUtils::SetListInt(AttrHolder& holder, const std::string& name, const std::vector<int64_t>& value)
{
    AttrValue v;
    return MakeList(value, v) && holder.StoreAttr(name, std::move(v));
}

bool AttrUtils::SetListInt(AttrHolder& holder, const std::string& name, const std::vector<uint32_t>& value)
{
    AttrValue v;
    return MakeList(value, v) && holder.StoreAttr(name, std::move(v));
}

bool AttrUtils::SetListInt(const HolderPtr& holder, const std::string& name, const std::vector<int32_t>& value)
{
    return holder != nullptr && SetListInt(*holder, name, value);
}

bool AttrUtils::SetListInt(const HolderPtr& holder, const std::string& name, const std::vector<int64_t>& value)
{
    return holder != nullptr && SetListInt(*holder, name, value);
}

bool AttrUtils::SetListInt(const HolderPtr& holder, const std::string& name, const std::vector<uint32_t>& value)
{
    return holder != nullptr && SetListInt(*holder, name, value);
}

// A single integer stored under the name does not count as a list of one; the result is false.
bool AttrUtils::GetListInt(const AttrHolder& holder, const std::string& name, std::vector<int32_t>& value)
{
    return ReadList(holder.FindAttr(name), value);
}

bool AttrUtils::GetListInt(const AttrHolder& holder, const std::string& name, std::vector<int64_t>& value)
{
    return ReadList(holder.FindAttr(name), value);
}

bool AttrUtils::GetListInt(const AttrHolder& holder, const std::string& name, std::vector<uint32_t>& value)
{
    return ReadList(holder.FindAttr(name), value);
}

bool AttrUtils::GetListInt(const ConstHolderPtr& holder, const std::string& name, std::vector<int32_t>& value)
{
    return holder != nullptr && GetListInt(*holder, name, value);
}

bool AttrUtils::GetListInt(const ConstHolderPtr& holder, const std::string& name, std::vector<int64_t>& value)
{
    return holder != nullptr && GetListInt(*holder, name, value);
}

bool AttrUtils::GetListInt(const ConstHolderPtr& holder, const std::string& name, std::vector<uint32_t>& value)
{
    return holder != nullptr && GetListInt(*holder, name, value);
}

} // namespace zu
