// Trace engine of the platform: collects tag-length-value items.
#ifndef PLATFORM_TRACE_ENGINE_H
#define PLATFORM_TRACE_ENGINE_H

#include <cstdint>
#include <vector>

#ifndef PLATFORM_EXPORT
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif

namespace Orvel {
namespace ProFiling {

class PLATFORM_EXPORT TraceEngine {
public:
    static TraceEngine& Instance();

    // Copies the item before returning. Returns 0, or -1 for null data with
    // length > 0 (or when the item cannot be copied).
    // With TRACE_ENGINE_FILE set, every item is appended to that file as
    // tag (u32 LE), length (u32 LE), bytes.
    int WriteTlv(unsigned int tag, unsigned int length, const void* data);

    TraceEngine(const TraceEngine&) = delete;
    TraceEngine& operator=(const TraceEngine&) = delete;

private:
    TraceEngine() = default;
    ~TraceEngine() = default;
};

} // namespace ProFiling
} // namespace Orvel

namespace platform {

struct TraceItem {
    unsigned int tag;
    std::vector<uint8_t> bytes;
};

// In-process capture, for tests: items are kept only while capture is on.
// Start clears earlier items. Thread-safe.
PLATFORM_EXPORT void TraceStartCapture();
PLATFORM_EXPORT void TraceStopCapture();
// Returns the items kept so far and clears them.
PLATFORM_EXPORT std::vector<TraceItem> TraceTakeItems();

} // namespace platform

#endif // PLATFORM_TRACE_ENGINE_H
