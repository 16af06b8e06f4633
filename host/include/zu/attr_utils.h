// Typed access to attributes. Setters return false only for an empty handle or
// when out of memory. Getters return false and leave the output unchanged when
// the attribute is absent, of another kind, or (for a scalar) out of the
// output's range.
#ifndef ZU_ATTR_UTILS_H
#define ZU_ATTR_UTILS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zu/attr_holder.h"

namespace zu {

class AttrUtils {
public:
    using HolderPtr = std::shared_ptr<AttrHolder>;
    using ConstHolderPtr = std::shared_ptr<const AttrHolder>;

    static bool SetInt(AttrHolder& holder, const std::string& name, int64_t value);
    static bool SetInt(const HolderPtr& holder, const std::string& name, int64_t value);
    static bool GetInt(const AttrHolder& holder, const std::string& name, int32_t& value);
    static bool GetInt(const AttrHolder& holder, const std::string& name, int64_t& value);
    static bool GetInt(const AttrHolder& holder, const std::string& name, uint32_t& value);
    static bool GetInt(const ConstHolderPtr& holder, const std::string& name, int32_t& value);
    static bool GetInt(const ConstHolderPtr& holder, const std::string& name, int64_t& value);
    static bool GetInt(const ConstHolderPtr& holder, const std::string& name, uint32_t& value);

    static bool SetBool(AttrHolder& holder, const std::string& name, bool value);
    static bool SetBool(const HolderPtr& holder, const std::string& name, bool value);
    static bool GetBool(const AttrHolder& holder, const std::string& name, bool& value);
    static bool GetBool(const ConstHolderPtr& holder, const std::string& name, bool& value);

    static bool SetStr(AttrHolder& holder, const std::string& name, const std::string& value);
    static bool SetStr(const HolderPtr& holder, const std::string& name, const std::string& value);
    static bool GetStr(const AttrHolder& holder, const std::string& name, std::string& value);
    static bool GetStr(const ConstHolderPtr& holder, const std::string& name, std::string& value);

    // Lists are kept as 64-bit values: int32 elements sign-extended, uint32
    // elements zero-extended. 32-bit reads give each element's low 32 bits.
    static bool SetListInt(AttrHolder& holder, const std::string& name, const std::vector<int32_t>& value);
    static bool SetListInt(AttrHolder& holder, const std::string& name, const std::vector<int64_t>& value);
    static bool SetListInt(AttrHolder& holder, const std::string& name, const std::vector<uint32_t>& value);
    static bool SetListInt(const HolderPtr& holder, const std::string& name, const std::vector<int32_t>& value);
    static bool SetListInt(const HolderPtr& holder, const std::string& name, const std::vector<int64_t>& value);
    static bool SetListInt(const HolderPtr& holder, const std::string& name, const std::vector<uint32_t>& value);
    static bool GetListInt(const AttrHolder& holder, const std::string& name, std::vector<int32_t>& value);
    static bool GetListInt(const AttrHolder& holder, const std::string& name, std::vector<int64_t>& value);
    static bool GetListInt(const AttrHolder& holder, const std::string& name, std::vector<uint32_t>& value);
    static bool GetListInt(const ConstHolderPtr& holder, const std::string& name, std::vector<int32_t>& value);
    static bool GetListInt(const ConstHolderPtr& holder, const std::string& name, std::vector<int64_t>& value);
    static bool GetListInt(const ConstHolderPtr& holder, const std::string& name, std::vector<uint32_t>& value);
};

} // namespace zu

#endif // ZU_ATTR_UTILS_H
