/*
 * Passes each tag-length-value item to up to two places: a file named by the environment and an
 * in-memory list kept while capture is on. Both hang off one TraceState, built on first use, which
 * holds the descriptor, the capture flag and the list. WriteTlv checks its arguments, appends to
 * the file if one is open, then lets Keep store a copy. The mutex covers the list alone; file
 * writes take no lock. Trouble with the file is reported once on stderr and does not change the
 * result of WriteTlv.
 */
#include "trace_engine.h"

#include "infra/common/regular_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr size_t TLV_HEADER_SIZE = 8;

struct TraceState {
    std::mutex mutex;
    std::vector<TraceItem> items; // guarded by mutex
    std::atomic<bool> capturing{false};
    std::atomic<bool> writeErrorReported{false};
    int fd = -1;

    TraceState()
    {
        // secure_getenv gives null in a process running with raised privileges (set-user-ID, for
        // example), so no file named by the environment is opened there.
        const char* path = secure_getenv("TRACE_ENGINE_FILE");
        if (path == nullptr || path[0] == '\0') {
            return;
        }
        // A FIFO must not hold up the first profiled Execute; /dev/null is fine.
        const char* reason = nullptr;
        fd = vexa::OpenWithoutBlocking(path, O_WRONLY | O_APPEND | O_CREAT, 0644,
            vexa::OpenedFileKind::REGULAR_OR_CHARACTER_DEVICE, reason);
        if (fd < 0) {
            std::fprintf(stderr, "trace engine: cannot open %s: %s\n", path,
                reason != nullptr ? reason : std::strerror(errno));
        }
    }
};

// Never destroyed: items may still arrive while the process exits.
TraceState& GetState()
{
    alignas(TraceState) static unsigned char storage[sizeof(TraceState)];
    // The initialiser of a function-local static runs once even when several threads arrive
    // together. The descriptor is set only in there, which is why later reads of it need no lock.
    static TraceState* state = new (storage) TraceState();
    return *state;
}

void PutU32(uint8_t* out, uint32_t v)
{
    // Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

void ReportWriteError(TraceState& state, const char* what)
{
    // exchange returns the old value, so of several threads failing at once only one sees false
    // and prints.
    if (!state.writeErrorReported.exchange(true)) {
        std::fprintf(stderr, "trace engine: cannot write the trace file: %s\n", what);
    }
}

// One write per item, so items of concurrent threads stay whole in the file.
void AppendToFile(TraceState& state, unsigned int tag, unsigned int length, const void* data)
{
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(TLV_HEADER_SIZE + static_cast<size_t>(length));
    } catch (...) {
        ReportWriteError(state, "out of memory");
        return;
    }
    PutU32(buffer.data(), tag);
    PutU32(buffer.data() + 4, length);
    // An empty item may come with null data, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (length > 0) {
        std::memcpy(buffer.data() + TLV_HEADER_SIZE, data, length);
    }
    ssize_t n;
    do {
        n = write(state.fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        ReportWriteError(state, std::strerror(errno));
    } else if (static_cast<size_t>(n) != buffer.size()) {
        ReportWriteError(state, "short write");
    }
}

// Returns false when the copy could not be made.
bool Keep(TraceState& state, unsigned int tag, unsigned int length, const void* data)
{
    try {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // The payload is copied before the lock is taken, so a large item does not hold up other
        // threads.
        TraceItem item{tag, length > 0 ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>()};
        std::lock_guard<std::mutex> lock(state.mutex);
        // Capture may have stopped since WriteTlv looked at the flag. Testing again under the
        // mutex means nothing is added once TraceStopCapture has returned.
        if (state.capturing.load(std::memory_order_relaxed)) {
            state.items.push_back(std::move(item));
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void TraceStartCapture()
{
    TraceState& state = GetState();
    // Declared before the lock, so destroyed after it: the earlier items are freed with the mutex
    // already released.
    std::vector<TraceItem> old;
    std::lock_guard<std::mutex> lock(state.mutex);
    old.swap(state.items);
    state.capturing.store(true, std::memory_order_relaxed);
}

void TraceStopCapture()
{
    TraceState& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.capturing.store(false, std::memory_order_relaxed);
}

std::vector<TraceItem> TraceTakeItems()
{
    TraceState& state = GetState();
    std::vector<TraceItem> taken;
    std::lock_guard<std::mutex> lock(state.mutex);
    taken.swap(state.items);
    return taken;
}

} // namespace platform

namespace Orvel {
namespace ProFiling {

TraceEngine& TraceEngine::Instance()
{
    static TraceEngine engine;
    return engine;
}

int TraceEngine::WriteTlv(unsigned int tag, unsigned int length, const void* data)
{
    if (data == nullptr && length > 0) {
        return -1;
    }
    platform::TraceState& state = platform::GetState();
    if (state.fd >= 0) {
        platform::AppendToFile(state, tag, length, data);
    }
    // This unlocked read only spares the copy while capture is off. A -1 from here can follow an
    // item that has already gone to the file.
    if (state.capturing.load(std::memory_order_relaxed) && !platform::Keep(state, tag, length, data)) {
        return -1;
    }
    return 0;
}

} // namespace ProFiling
} // namespace Orvel
