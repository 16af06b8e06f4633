// Named attributes carried by op descriptions and graphs.
#ifndef ZU_ATTR_HOLDER_H
#define ZU_ATTR_HOLDER_H

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zu {

// One attribute value. The alternative index is the kind: an int is never a
// bool and a list is never an int, whatever the numbers inside.
using AttrValue = std::variant<int64_t, bool, std::string, std::vector<int64_t>>;

enum AttrKind : uint8_t {
    ATTR_KIND_INT = 0,
    ATTR_KIND_BOOL = 1,
    ATTR_KIND_STR = 2,
    ATTR_KIND_LIST_INT = 3,
};

class AttrUtils;
class GraphCodec;

class AttrHolder {
public:
    AttrHolder() = default;
    AttrHolder(const AttrHolder&) = default;
    AttrHolder& operator=(const AttrHolder&) = default;
    virtual ~AttrHolder();

    bool HasAttr(const std::string& name) const;
    // Sorted by name.
    std::vector<std::string> GetAttrNames() const;
    // Same names with the same kinds and values.
    bool AttrsEqual(const AttrHolder& other) const;

protected:
    const AttrValue* FindAttr(const std::string& name) const;
    // Replaces any previous value of any kind; false when out of memory.
    bool StoreAttr(const std::string& name, AttrValue&& value);
    void SwapAttrs(AttrHolder& other) noexcept;

private:
    friend class AttrUtils;
    friend class GraphCodec;

    std::map<std::string, AttrValue> attrs_;
};

} // namespace zu

#endif // ZU_ATTR_HOLDER_H
