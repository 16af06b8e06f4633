// Description of one operation: name, type, attributes and the descriptions
// of its input and output tensors.
#ifndef ZU_OP_DESC_H
#define ZU_OP_DESC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zu/attr_holder.h"
#include "zu/graph_status.h"
#include "zu/tensor_desc.h"

namespace zu {

class OpDesc : public AttrHolder {
public:
    OpDesc(const std::string& name, const std::string& type);
    // Copies are deep: the copy's tensor descriptions are its own.
    OpDesc(const OpDesc& other);
    OpDesc& operator=(const OpDesc& other);
    ~OpDesc() override;

    // Deep copy; empty handle when out of memory.
    std::shared_ptr<OpDesc> Clone() const;

    const std::string& GetName() const;
    void SetName(const std::string& name);
    const std::string& GetType() const;
    void SetType(const std::string& type);

    // Beyond the count: a shared, default-constructed description.
    virtual const TensorDesc& GetInputDesc(uint32_t index) const;
    virtual const TensorDesc& GetOutputDesc(uint32_t index) const;
    // The stored description itself, or an empty handle beyond the count.
    std::shared_ptr<TensorDesc> MutableInputDesc(uint32_t index);
    std::shared_ptr<TensorDesc> MutableOutputDesc(uint32_t index);
    // Appends a copy.
    GraphStatus AddInputDesc(const TensorDesc& desc);
    GraphStatus AddOutputDesc(const TensorDesc& desc);
    size_t GetInputsSize() const;
    size_t GetOutputsSize() const;

    // Name, type, every tensor description and every attribute.
    bool operator==(const OpDesc& other) const;
    bool operator!=(const OpDesc& other) const;

private:
    std::string name_;
    std::string type_;
    std::vector<std::shared_ptr<TensorDesc>> inputs_;
    std::vector<std::shared_ptr<TensorDesc>> outputs_;
};

} // namespace zu

#endif // ZU_OP_DESC_H
