// How every creating export hands a new service object to the host: make it
// without throwing, warn and leave the map alone when that fails, and file it
// under the engine name only when the key is absent.
#ifndef TARVO_SERVICE_EXPORT_H
#define TARVO_SERVICE_EXPORT_H

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "infra/log/vexa_log.h"
#include "zu/services.h"

namespace tarvo {

inline constexpr char ENGINE_NAME[] = "TARVO";

template <typename Interface, typename Service>
void FileServiceObject(std::map<std::string, std::shared_ptr<Interface>>& serviceMap,
    const std::shared_ptr<Service>& service)
{
    try {
        serviceMap.emplace(ENGINE_NAME, service); // an existing entry wins
    } catch (...) {
        TARVO_LOGW("no memory to file the service object");
    }
}

template <typename Interface, typename Service>
void FileServiceObject(std::map<std::string, std::vector<std::shared_ptr<Interface>>>& serviceMap,
    const std::shared_ptr<Service>& service)
{
    try {
        const std::string key(zu::TAR_VO);
        if (serviceMap.find(key) == serviceMap.end()) {
            serviceMap.emplace(key, std::vector<std::shared_ptr<Interface>>{service});
        }
    } catch (...) {
        TARVO_LOGW("no memory to file the service object");
    }
}

} // namespace tarvo

// handleName is the name the warning shows: "handleName" "null, return FAIL.".
// Meant as the whole body of an export, whose name the warning carries. The
// shared handle's own bookkeeping (and the object's constructor) may still
// run out of memory after the object was made: that must not reach the host
// as an exception either.
#define TARVO_EXPORT_SERVICE(serviceMap, ServiceClass, handleName)                        \
    do {                                                                                  \
        try {                                                                             \
            std::shared_ptr<ServiceClass> handleName(new (std::nothrow) ServiceClass());  \
            VEXA_CHECK_NOTNULL_VOID(AI_LOG_WARN, handleName);                             \
            ::tarvo::FileServiceObject(serviceMap, handleName);                           \
        } catch (...) {                                                                   \
            TARVO_LOGW("no memory to file the service object");                          \
        }                                                                                 \
    } while (0)

#endif // TARVO_SERVICE_EXPORT_H
