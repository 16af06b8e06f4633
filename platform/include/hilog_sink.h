// Log service of the platform, as seen by its clients.
#ifndef PLATFORM_HILOG_SINK_H
#define PLATFORM_HILOG_SINK_H

#ifndef PLATFORM_EXPORT
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Levels: 3 debug, 4 info, 5 warn, 6 error, 7 fatal.
// Every "%{public}" conversion in `format` is printed as the plain conversion
// (e.g. "%{public}s" is "%s"); the text is cut at 4095 characters.
// Returns the length of the resulting text, or -1 for a null tag or format
// (or when the message could not be formatted).
// Each message is echoed as one line on standard error, e.g.
// "W 0xD002150 TARVO: text"; HILOG_STDERR=0 in the environment turns that off.
PLATFORM_EXPORT int HiLogPrintDictNew(int type, int level, unsigned int domain, const char* tag,
    unsigned int buildIdWord, unsigned int formatOffset, const char* format, ...);

#ifdef __cplusplus
} // extern "C"

#include <string>
#include <vector>

namespace platform {

struct HiLogRecord {
    int type;
    int level;
    unsigned int domain;
    std::string tag;
    unsigned int buildIdWord;
    unsigned int formatOffset;
    std::string format; // as passed by the caller
    std::string text;   // after formatting
};

// In-process capture, for tests. Start clears earlier records and records
// every later message until Stop. While capturing, the stderr echo is off
// unless HiLogSetEcho(true) was called. All functions are thread-safe.
PLATFORM_EXPORT void HiLogStartCapture();
PLATFORM_EXPORT void HiLogStopCapture();
// Returns the records collected so far and clears them.
PLATFORM_EXPORT std::vector<HiLogRecord> HiLogTakeRecords();
// Overrides HILOG_STDERR and the capture default for the rest of the process.
PLATFORM_EXPORT void HiLogSetEcho(bool on);
// Echoes only messages of `level` and above (default 0: all), for a reader
// that captures more than it shows.
PLATFORM_EXPORT void HiLogSetEchoLevel(int level);

// Captures for the lifetime of the object. Only one capture is active at a
// time: a second HiLogCapture restarts (and clears) the first one's records.
class PLATFORM_EXPORT HiLogCapture {
public:
    HiLogCapture();
    ~HiLogCapture();
    HiLogCapture(const HiLogCapture&) = delete;
    HiLogCapture& operator=(const HiLogCapture&) = delete;

    // Same as HiLogTakeRecords().
    std::vector<HiLogRecord> Take();
    // True when a record not yet taken has `textPart` in its text.
    bool Contains(const std::string& textPart) const;
};

} // namespace platform
#endif // __cplusplus

#endif // PLATFORM_HILOG_SINK_H
