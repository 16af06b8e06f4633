/*
 * Formats log messages and delivers each to up to two places: an in-memory list while a capture
 * runs, and one line on standard error. HiLogPrintDictNew strips the public markers from the
 * format, expands it into a stack buffer, then calls Record and Echo as the switches allow. All of
 * this consults one process-wide Sink, whose mutex guards the records while its switches are
 * atomics, so a message that is not captured never takes the mutex. The capture functions and
 * HiLogCapture act on the same Sink, so captures do not nest.
 */
#include "hilog_sink.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace platform {
namespace {

constexpr size_t TEXT_BUFFER_SIZE = 4096;
constexpr size_t SMALL_FORMAT_SIZE = 256;
// Leaves 256 bytes beyond the longest text for the level letter, domain and tag; with a very long
// tag Echo cuts the line.
constexpr size_t LINE_BUFFER_SIZE = TEXT_BUFFER_SIZE + 256;
constexpr char PUBLIC_MARKER[] = "{public}";
constexpr size_t PUBLIC_MARKER_LEN = sizeof(PUBLIC_MARKER) - 1;

enum EchoMode : int { ECHO_DEFAULT = 0, ECHO_ON = 1, ECHO_OFF = 2 };

struct Sink {
    std::mutex mutex;
    std::vector<HiLogRecord> records; // guarded by mutex
    // Changed only under the mutex, but read without it as a cheap first test; Record reads it
    // again under the mutex.
    std::atomic<bool> capturing{false};
    std::atomic<int> echo{ECHO_DEFAULT};
    std::atomic<int> echoLevel{0};
};

// Never destroyed: threads may still log while the process exits.
Sink& GetSink()
{
    alignas(Sink) static unsigned char storage[sizeof(Sink)];
    // Placement new registers no destructor, and the static pointer's guarded initialization makes
    // racing first callers construct the Sink just once.
    static Sink* sink = new (storage) Sink();
    return *sink;
}

// The order of the tests is the precedence: the level threshold beats even HiLogSetEcho(true), an
// explicit mode beats the capture default, and the environment is asked last.
bool ShouldEcho(const Sink& sink, int level)
{
    if (level < sink.echoLevel.load(std::memory_order_relaxed)) {
        return false;
    }
    const int mode = sink.echo.load(std::memory_order_relaxed);
    if (mode != ECHO_DEFAULT) {
        return mode == ECHO_ON;
    }
    if (sink.capturing.load(std::memory_order_relaxed)) {
        return false;
    }
    const char* env = secure_getenv("HILOG_STDERR");
    // Only the exact value "0" silences the echo; an unset or empty variable leaves it on.
    return env == nullptr || std::strcmp(env, "0") != 0;
}

char LevelLetter(int level)
{
    switch (level) {
        case 3: return 'D';
        case 4: return 'I';
        case 5: return 'W';
        case 6: return 'E';
        case 7: return 'F';
        default: return '?';
    }
}

// "%{public}s" -> "%s"; "%%" is a literal percent and is left alone.
// The result is never longer than the input; `out` needs strlen(in) + 1 bytes.
void RewriteFormat(const char* in, char* out)
{
    for (const char* p = in; *p != '\0'; ++p) {
        *out++ = *p;
        if (*p != '%') {
            continue;
        }
        // Both percents are consumed together. Otherwise the second one in "%%{public}s" would
        // pass for the start of a conversion and the literal text would lose its marker.
        if (p[1] == '%') {
            *out++ = '%';
            ++p;
        } else if (std::strncmp(p + 1, PUBLIC_MARKER, PUBLIC_MARKER_LEN) == 0) {
            // This stops on the closing brace, and the loop's own step moves on to the conversion
            // letter, so "%{public}d" continues at "d".
            p += PUBLIC_MARKER_LEN;
        }
    }
    *out = '\0';
}

// Continues after partial writes and retries when a signal interrupts; any other failure drops the
// rest of the line quietly.
void WriteAll(const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void Echo(int level, unsigned int domain, const char* tag, const char* text)
{
    char line[LINE_BUFFER_SIZE];
    int n = std::snprintf(line, sizeof(line), "%c 0x%X %s: %s\n", LevelLetter(level), domain, tag, text);
    if (n < 0) {
        return;
    }
    size_t size = static_cast<size_t>(n);
    // snprintf returns the uncut length. At 4352 or more, the buffer holds 4351 characters and the
    // last of them is overwritten with the newline.
    if (size >= sizeof(line)) {
        // Cut, but keep the line a line.
        size = sizeof(line) - 1;
        line[size - 1] = '\n';
    }
    WriteAll(line, size);
}

void Record(Sink& sink, int type, int level, unsigned int domain, const char* tag, unsigned int buildIdWord,
    unsigned int formatOffset, const char* format, const char* text)
{
    try {
        // The strings are copied before the lock is taken, which keeps allocation for them out of
        // the critical section.
        HiLogRecord record{type, level, domain, tag, buildIdWord, formatOffset, format, text};
        std::lock_guard<std::mutex> lock(sink.mutex);
        // The capture may have stopped since the caller's unlocked test; without this second look
        // a record could still arrive after HiLogStopCapture returned.
        if (sink.capturing.load(std::memory_order_relaxed)) {
            sink.records.push_back(std::move(record));
        }
    } catch (...) {
        // Out of memory: the record is lost, the caller goes on.
    }
}

bool PeekContains(const std::string& textPart)
{
    Sink& sink = GetSink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    for (const HiLogRecord& record : sink.records) {
        if (record.text.find(textPart) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

void HiLogStartCapture()
{
    Sink& sink = GetSink();
    // Declared before the lock so that it is destroyed after it: the old records are freed with
    // the mutex already released.
    std::vector<HiLogRecord> old;
    std::lock_guard<std::mutex> lock(sink.mutex);
    old.swap(sink.records);
    sink.capturing.store(true, std::memory_order_relaxed);
}

void HiLogStopCapture()
{
    Sink& sink = GetSink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    // The records stay in place, so they can still be taken after the capture has ended.
    sink.capturing.store(false, std::memory_order_relaxed);
}

std::vector<HiLogRecord> HiLogTakeRecords()
{
    Sink& sink = GetSink();
    std::vector<HiLogRecord> taken;
    std::lock_guard<std::mutex> lock(sink.mutex);
    taken.swap(sink.records);
    return taken;
}

void HiLogSetEcho(bool on)
{
    GetSink().echo.store(on ? ECHO_ON : ECHO_OFF, std::memory_order_relaxed);
}

void HiLogSetEchoLevel(int level)
{
    GetSink().echoLevel.store(level, std::memory_order_relaxed);
}

HiLogCapture::HiLogCapture()
{
    HiLogStartCapture();
}

HiLogCapture::~HiLogCapture()
{
    HiLogStopCapture();
}

std::vector<HiLogRecord> HiLogCapture::Take()
{
    return HiLogTakeRecords();
}

bool HiLogCapture::Contains(const std::string& textPart) const
{
    try {
        return PeekContains(textPart);
    } catch (...) {
        // A failure such as an exception from locking the mutex is answered as "not found".
        return false;
    }
}

} // namespace platform

extern "C" int HiLogPrintDictNew(int type, int level, unsigned int domain, const char* tag,
    unsigned int buildIdWord, unsigned int formatOffset, const char* format, ...)
{
    if (tag == nullptr || format == nullptr) {
        return -1;
    }
    // Formats are short: rewrite on the stack, on the heap only when long.
    char smallFormat[platform::SMALL_FORMAT_SIZE];
    // Must live until vsnprintf is done, since rewritten may point into it.
    std::string largeFormat;
    char* rewritten = smallFormat;
    const size_t formatLength = std::strlen(format);
    // A format of 255 characters plus its NUL still fits on the stack; one of 256 goes to the
    // heap.
    if (formatLength >= sizeof(smallFormat)) {
        try {
            largeFormat.resize(formatLength + 1);
        } catch (...) {
            return -1;
        }
        rewritten = &largeFormat[0];
    }
    platform::RewriteFormat(format, rewritten);
    char text[platform::TEXT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), rewritten, args);
    va_end(args);
    if (n < 0) {
        return -1;
    }
    // vsnprintf reports the uncut length, so a message of 5000 characters is returned as 4095, the
    // length text really holds.
    if (static_cast<size_t>(n) >= sizeof(text)) {
        n = static_cast<int>(sizeof(text) - 1);
    }
    platform::Sink& sink = platform::GetSink();
    if (sink.capturing.load(std::memory_order_relaxed)) {
        platform::Record(sink, type, level, domain, tag, buildIdWord, formatOffset, format, text);
    }
    if (platform::ShouldEcho(sink, level)) {
        platform::Echo(level, domain, tag, text);
    }
    return n;
}
