// AI_Log_Print on arbitrary text and on formats made from arbitrary bytes.
//
// Input: byte 0 picks the mode, byte 1 the level and byte 2 the tag; the
// rest is the text (mode 0) or the format (mode 1).
// - Mode 0: the text is the argument of the fixed formats "%{public}s" and
//   "%s". Expected: one record holding exactly the text when it has 1 to 1023
//   characters and the level passes, no record otherwise.
// - Mode 1: the bytes become a format whose conversions, after the marker
//   rewrite ("%{public}" reads as "%", the search resuming behind the inserted
//   "%"), each match the next argument of a fixed list; every other percent
//   sign that would start a conversion is dropped. Expected: the text that C's
//   snprintf makes of the rewritten format, emitted when it has 1 to 1023
//   characters.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hilog_sink.h"
#include "infra/log/ai_log.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t MAX_EMITTED = 1023;
constexpr size_t MAX_FORMAT = 4096;
constexpr char MARKER[] = "%{public}";
constexpr size_t MARKER_LEN = sizeof(MARKER) - 1;

// Tags with a level set at start-up, then tags left at the default (info).
struct TagLevel {
    const char* tag;
    int minLevel;
};
constexpr TagLevel TAGS[] = {
    {"FUZZ", 0}, {"QUILM_FUZZ", 0}, {"BELNORIK", 2}, {"TARVO", 1}, {"VEXA_LUN_MSG_X", 1}, {"", 1},
};
constexpr size_t TAG_COUNT = sizeof(TAGS) / sizeof(TAGS[0]);
constexpr int32_t LEVELS[] = {0, 1, 2, 3, 4, -1, INT32_MIN, 0x7fffffff};
constexpr size_t LEVEL_COUNT = sizeof(LEVELS) / sizeof(LEVELS[0]);

// The fixed argument list of mode 1, by kind.
enum ArgKind { ARG_STR, ARG_INT, ARG_UINT, ARG_LONG, ARG_ULONG, ARG_DOUBLE, ARG_CHAR };
constexpr ArgKind ARG_KINDS[] = {ARG_STR, ARG_INT, ARG_UINT, ARG_LONG, ARG_DOUBLE, ARG_CHAR, ARG_ULONG, ARG_STR,
    ARG_INT, ARG_DOUBLE};
constexpr size_t ARG_COUNT = sizeof(ARG_KINDS) / sizeof(ARG_KINDS[0]);
const char* const S0 = "alpha";
constexpr int I1 = -12345;
constexpr unsigned U2 = 4000000000U;
constexpr long L3 = -9000000000L;
constexpr double D4 = 3.25;
constexpr int C5 = 'Z';
constexpr unsigned long UL6 = 18000000000000000000UL;
const char* const S7 = "a longer string argument, 40 characters.";
constexpr int I8 = 7;
constexpr double D9 = -1.0e300;

#define FUZZ_LOG_ARGS S0, I1, U2, L3, D4, C5, UL6, S7, I8, D9

// The marker rewrite as the logging contract states it; map[k] is the index
// in `format` of character k of the result.
std::string RewriteMarkers(const std::string& format, std::vector<size_t>& map)
{
    std::string out;
    map.clear();
    size_t i = 0;
    while (i < format.size()) {
        if (format.compare(i, MARKER_LEN, MARKER) == 0) {
            // The marker becomes a "%" that the next search starts behind, so
            // the characters after it are read as if they followed that "%".
            out.push_back('%');
            map.push_back(i);
            i += MARKER_LEN;
            continue;
        }
        out.push_back(format[i]);
        map.push_back(i);
        ++i;
    }
    return out;
}

bool IsFlag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Parses the conversion that starts at text[pos] == '%'. Returns its length,
// and whether it is "%%" or a conversion of the given argument kind with at
// most four digits of width and of precision. 0 when it is no conversion that
// printf would accept as written.
size_t ParseConversion(const std::string& text, size_t pos, bool& isEscape, ArgKind& kind)
{
    size_t i = pos + 1;
    isEscape = false;
    if (i < text.size() && text[i] == '%') {
        isEscape = true;
        return 2;
    }
    while (i < text.size() && IsFlag(text[i])) {
        ++i;
    }
    size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (digits > 4) {
        return 0;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits = 0;
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
            ++digits;
        }
        if (digits > 4) {
            return 0;
        }
    }
    bool isLong = false;
    if (i < text.size() && text[i] == 'l') {
        isLong = true;
        ++i;
    }
    if (i >= text.size()) {
        return 0;
    }
    const char c = text[i];
    if (c == 's' && !isLong) {
        kind = ARG_STR;
    } else if (c == 'c' && !isLong) {
        kind = ARG_CHAR;
    } else if (c == 'd' || c == 'i') {
        kind = isLong ? ARG_LONG : ARG_INT;
    } else if (c == 'u' || c == 'x' || c == 'X' || c == 'o') {
        kind = isLong ? ARG_ULONG : ARG_UINT;
    } else if ((c == 'f' || c == 'e' || c == 'g' || c == 'E' || c == 'G' || c == 'a') && !isLong) {
        kind = ARG_DOUBLE;
    } else {
        return 0;
    }
    return i + 1 - pos;
}

bool KindAccepts(ArgKind arg, ArgKind conversion)
{
    // %c takes an int; the char argument is passed as one.
    if (arg == ARG_CHAR) {
        return conversion == ARG_CHAR || conversion == ARG_INT;
    }
    if (arg == ARG_INT) {
        return conversion == ARG_INT || conversion == ARG_CHAR;
    }
    return arg == conversion;
}

// Index in the rewritten format of the first percent sign that does not
// start "%%" or the conversion of the next argument; npos when none.
size_t FirstBadPercent(const std::string& rewritten)
{
    size_t next = 0;
    for (size_t i = 0; i < rewritten.size(); ++i) {
        if (rewritten[i] != '%') {
            continue;
        }
        bool isEscape = false;
        ArgKind kind = ARG_STR;
        const size_t length = ParseConversion(rewritten, i, isEscape, kind);
        if (length == 0) {
            return i;
        }
        if (!isEscape) {
            if (next >= ARG_COUNT || !KindAccepts(ARG_KINDS[next], kind)) {
                return i;
            }
            ++next;
        }
        i += length - 1;
    }
    return std::string::npos;
}

// Drops percent signs from `format` until the rewritten format is safe for
// the argument list. Returns the rewritten format.
std::string MakeSafe(std::string& format)
{
    std::vector<size_t> map;
    for (;;) {
        const std::string rewritten = RewriteMarkers(format, map);
        const size_t bad = FirstBadPercent(rewritten);
        if (bad == std::string::npos) {
            return rewritten;
        }
        format.erase(map[bad], 1);
    }
}

std::string Reference(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Reference(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

void ExpectEmitted(const char* what, int32_t level, const TagLevel& tag, const std::string& want)
{
    const bool passes = level >= 0 && level <= 3 && level >= tag.minLevel;
    const bool fits = !want.empty() && want.size() <= MAX_EMITTED;
    const std::vector<platform::HiLogRecord> records = platform::HiLogTakeRecords();
    if (!passes || !fits) {
        FUZZ_CHECK(records.empty(), "%s: level %d tag \"%s\" text of %zu chars: %zu records, want none", what,
            static_cast<int>(level), tag.tag, want.size(), records.size());
        return;
    }
    FUZZ_CHECK(records.size() == 1, "%s: level %d tag \"%s\": %zu records, want 1", what, static_cast<int>(level),
        tag.tag, records.size());
    const platform::HiLogRecord& record = records[0];
    FUZZ_CHECK(record.tag == tag.tag && record.format == "%{public}s", "%s: tag \"%s\" format \"%s\"", what,
        record.tag.c_str(), record.format.c_str());
    size_t mismatch = 0;
    while (mismatch < want.size() && mismatch < record.text.size() && want[mismatch] == record.text[mismatch]) {
        ++mismatch;
    }
    FUZZ_CHECK(record.text == want, "%s: text differs at %zu (got %zu chars, want %zu)", what, mismatch,
        record.text.size(), want.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    setenv("HILOG_STDERR", "0", 1);
    for (const TagLevel& tag : TAGS) {
        if (tag.minLevel != 1) {
            FUZZ_CHECK(AI_Log_SetLevel(tag.tag, static_cast<AI_LogPriority>(tag.minLevel)), "set level of %s",
                tag.tag);
        }
    }
    platform::HiLogStartCapture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > MAX_FORMAT + 3) {
        return 0;
    }
    const int mode = data[0] % 2;
    const int32_t level = LEVELS[data[1] % LEVEL_COUNT];
    const TagLevel& tag = TAGS[data[2] % TAG_COUNT];
    const auto priority = static_cast<AI_LogPriority>(level);
    // The text ends at the first NUL, as a C string does.
    std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
    text.resize(std::strlen(text.c_str()));
    (void)platform::HiLogTakeRecords();

    if (mode == 0) {
        // Held in variables: the compiler's format check knows no markers.
        const std::string marked = "%{public}s";
        const char* noFormat = nullptr;
        AI_Log_Print(priority, tag.tag, marked.c_str(), text.c_str());
        ExpectEmitted("%{public}s", level, tag, text);
        AI_Log_Print(priority, tag.tag, "%s", text.c_str());
        ExpectEmitted("%s", level, tag, text);
        // Bad arguments are ignored whatever follows.
        AI_Log_Print(priority, nullptr, "%s", text.c_str());
        AI_Log_Print(priority, tag.tag, noFormat, text.c_str());
        FUZZ_CHECK(platform::HiLogTakeRecords().empty(), "a null tag or format was printed");
        return 0;
    }
    std::string format = text;
    const std::string rewritten = MakeSafe(format);
    AI_Log_Print(priority, tag.tag, format.c_str(), FUZZ_LOG_ARGS);
    ExpectEmitted("built format", level, tag, Reference(rewritten.c_str(), FUZZ_LOG_ARGS));
    return 0;
}
