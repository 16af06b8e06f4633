/*
 * Formats a log message and passes it to the HiLog service as one string, after checking the
 * arguments and the minimum level for the name. The name also selects the log domain by its
 * prefix. Markers that printf-style formatting does not know are rewritten first. Each message
 * carries the first word of this library's build-id, found once by walking the loaded modules, and
 * the offset of the shared format string in its section.
 */
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "bounds_safe.h"
#include "hilog_sink.h"
#include "infra/log/ai_log.h"

// The one entry of this library's log dictionary. Every message is passed as
// a single public string argument, so the log service never masks any part.
__attribute__((section("_hilog_"), used)) static const char g_hilogFormat[] = "%{public}s";
extern "C" {
// Provided by the linker for the section above.
extern const char __start__hilog_[] VEXA_HIDDEN;
}

namespace {

constexpr int HILOG_TYPE_CORE = 3;
constexpr uint32_t LOG_BUFFER_SIZE = 1024;
constexpr uint32_t LOG_MAX_CHARS = LOG_BUFFER_SIZE - 1;
constexpr int HILOG_LEVELS[] = {3, 4, 5, 6}; // debug, info, warn, error
constexpr char PUBLIC_MARKER[] = "%{public}";
constexpr size_t PUBLIC_MARKER_LEN = sizeof(PUBLIC_MARKER) - 1;

struct DomainPrefix {
    const char* prefix;
    size_t length;
    uint32_t domain;
};

constexpr DomainPrefix DOMAIN_TABLE[] = {
    {"BELNORIK", 8, 0xD002151},
    {"TEMBRA", 6, 0xD002152},
    {"QUILM", 5, 0xD002153},
    {"ORLASK", 6, 0xD002154},
    {"VEXA_LUN_MSG", 12, 0xD002155},
};
constexpr uint32_t DEFAULT_DOMAIN = 0xD002150;

uint32_t DomainOf(const char* name)
{
    for (const DomainPrefix& entry : DOMAIN_TABLE) {
        // Only the prefix is compared, so the name QUILM_X gets 0xD002153. The length in the table
        // must equal the prefix's character count, since a smaller one would match more names.
        if (strncmp(name, entry.prefix, entry.length) == 0) {
            return entry.domain;
        }
    }
    return DEFAULT_DOMAIN;
}

struct BuildIdSearch {
    uintptr_t address;
    uint32_t word;
};

// Called by dl_iterate_phdr for one loaded module after another until it returns nonzero. A module
// that does not contain search->address gives 0; the one that does ends the walk with 1, and word
// keeps its initial value if no build-id note is found there.
int FindBuildId(struct dl_phdr_info* info, size_t /*size*/, void* data)
{
    auto* search = static_cast<BuildIdSearch*>(data);
    bool mine = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !mine; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        mine = ph.p_type == PT_LOAD && search->address >= start && search->address < start + ph.p_memsz;
    }
    if (!mine) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) {
            continue;
        }
        const auto* note = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        size_t offset = 0;
        while (offset + sizeof(ElfW(Nhdr)) <= ph.p_memsz) {
            ElfW(Nhdr) header;
            memcpy(&header, note + offset, sizeof(header));
            // Name and descriptor are each padded to a multiple of 4 bytes: a size of 5 takes up
            // 8, while 4 and 20 stay unchanged.
            const size_t nameSize = (header.n_namesz + 3U) & ~3U;
            const size_t descSize = (header.n_descsz + 3U) & ~3U;
            const size_t descOffset = offset + sizeof(header) + nameSize;
            // The whole note must lie inside the segment before its name and descriptor are read.
            if (descOffset + descSize > ph.p_memsz) {
                break;
            }
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
                memcmp(note + offset + sizeof(header), "GNU", 4) == 0 && header.n_descsz >= 4) {
                memcpy(&search->word, note + descOffset, sizeof(search->word));
                return 1;
            }
            offset = descOffset + descSize;
        }
    }
    return 1;
}

// First 32-bit word of this library's GNU build-id (0 when it was linked without one).
uint32_t BuildIdWord()
{
    static const uint32_t word = [] {
        // The address of FindBuildId lies in this library's own code, which tells its module apart
        // from the others in the process.
        BuildIdSearch search{reinterpret_cast<uintptr_t>(&FindBuildId), 0};
        dl_iterate_phdr(FindBuildId, &search);
        return search.word;
    }();
    return word;
}

uint32_t FormatOffset()
{
    return static_cast<uint32_t>(g_hilogFormat - __start__hilog_);
}

// "%{public}" becomes "%"; the search resumes right behind the inserted "%",
// so that percent sign itself is never searched again.
void RewriteMarkers(std::string& format)
{
    size_t pos = 0;
    // In "id=%{public}d" the marker is found at 3, the text becomes "id=%d", and the search goes
    // on from 4.
    while ((pos = format.find(PUBLIC_MARKER, pos)) != std::string::npos) {
        format.replace(pos, PUBLIC_MARKER_LEN, "%");
        pos += 1;
    }
}

} // namespace

extern "C" VEXA_API void AI_Log_Print(AI_LogPriority level, const char* name, const char* format, ...)
{
    // The cast turns a negative level into a large number, -1 into 4294967295, so one comparison
    // keeps the later HILOG_LEVELS index within 0 to 3.
    if (name == nullptr || format == nullptr || static_cast<uint32_t>(level) > AI_LOG_ERROR) {
        return;
    }
    const uint32_t domain = DomainOf(name);
    if (AI_Log_GetLevel(name) > level) {
        return;
    }
    char buffer[LOG_BUFFER_SIZE];
    memset(buffer, 0, sizeof(buffer));
    int length = -1;
    try {
        // The string work that can throw is finished before va_start, so an exception cannot skip
        // va_end.
        std::string rewritten(format);
        RewriteMarkers(rewritten);
        va_list args;
        va_start(args, format);
        length = vsnprintf_s(buffer, LOG_BUFFER_SIZE, LOG_MAX_CHARS, rewritten.c_str(), args);
        va_end(args);
    } catch (...) {
        return; // no memory for the format copy: drop the message
    }
    // Drops an empty text as well as a negative result from the formatter.
    if (length < 1) {
        return;
    }
    (void)HiLogPrintDictNew(HILOG_TYPE_CORE, HILOG_LEVELS[level], domain, name, BuildIdWord(), FormatOffset(),
        g_hilogFormat, buffer);
}
