// Status codes and allocation helpers shared by every module.
#ifndef VEXA_TYPES_H
#define VEXA_TYPES_H

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace vexa {

using Status = uint32_t;
constexpr Status SUCCESS = 0;
constexpr Status FAILURE = 1;

// Our code never throws: the object comes from the non-throwing new, and a
// constructor that runs out of memory (copying a string, say) or a failed
// control-block allocation is turned into an empty handle as well.
template <typename T, typename... Args>
std::shared_ptr<T> make_shared_nothrow(Args&&... args)
{
    T* object = nullptr;
    try {
        object = new (std::nothrow) T(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr; // the storage was freed when the constructor threw
    }
    if (object == nullptr) {
        return nullptr;
    }
    try {
        return std::shared_ptr<T>(object);
    } catch (...) {
        return nullptr; // shared_ptr already deleted the object
    }
}

} // namespace vexa

#endif // VEXA_TYPES_H
