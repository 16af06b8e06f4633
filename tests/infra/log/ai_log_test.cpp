/*
 * Sends messages through the C logging functions and the macros built on them, then inspects the
 * records that arrive at a captured HiLog sink. A message passes argument checks and its module's
 * level, is formatted into a bounded buffer, and reaches the service as finished text. The file
 * also puts its own vsnprintf_s in front of the real one to count formatting calls. Module levels
 * belong to the whole process, so a test that changes a shared module such as TARVO must put it
 * back, while others use module names of their own.
 */
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hilog_sink.h"
#include "infra/log/ai_log.h"
#include "infra/log/vexa_log.h"

// Counts the bounded formatter's calls, to show that filtered messages are
// never formatted, then forwards to the real one.
namespace {
// Atomic because the concurrency test below logs from several threads at once.
std::atomic<int> g_formatCalls{0};
}

extern "C" int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args)
{
    using Fn = int (*)(char*, size_t, size_t, const char*, va_list);
    // RTLD_NEXT finds the definition that comes after this one in the loader's search order, which
    // is the real formatter; a plain call by name would come back here. The static is set once,
    // even when threads race to the first call.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "vsnprintf_s"));
    g_formatCalls.fetch_add(1);
    return real(dest, destMax, count, format, args);
}

namespace {

// Called through a plain pointer: these tests feed formats the compiler's
// printf checker rightly rejects ("%{public}s").
using PrintFn = void (*)(AI_LogPriority, const char*, const char*, ...);
const PrintFn g_print = &AI_Log_Print;

// Build-id read from the ELF file by readelf, independently of the logger.
uint32_t BuildIdWordFromReadelf()
{
    // readlink adds no terminator, so the array starts zeroed and its last byte is held back.
    char exe[4096] = {0};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return 0;
    }
    // The link is resolved in this process because /proc/self/exe inside readelf would name
    // readelf. The quotes keep a path with spaces in one piece.
    const std::string command = std::string("readelf -n '") + exe + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return 0;
    }
    std::string output;
    char chunk[512];
    while (fgets(chunk, sizeof(chunk), pipe) != nullptr) {
        // A line longer than the chunk arrives in pieces, and appending joins them again before
        // the search.
        output += chunk;
    }
    pclose(pipe);
    std::smatch match;
    // Eight hex digits are the first four bytes of the build-id. Zero is returned when they can't
    // be found, and the caller treats it as a failure.
    if (!std::regex_search(output, match, std::regex("Build ID: ([0-9a-f]{8})"))) {
        return 0;
    }
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        // Two digits make one byte: a1b2c3d4 gives a1, b2, c3, d4.
        bytes[i] = static_cast<uint8_t>(std::stoul(match[1].str().substr(i * 2, 2), nullptr, 16));
    }
    uint32_t word = 0;
    // Copying the bytes keeps their order in memory, so on a little-endian machine the example
    // reads as 0xd4c3b2a1.
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

class AiLogTest : public ::testing::Test {
protected:
    platform::HiLogCapture capture_;
};

TEST_F(AiLogTest, BadArgumentsEmitNothing)
{
    // Priorities run from 0 to 3, so 4 is the first value past the end, and the other two lie far
    // outside on either side.
    g_print(static_cast<AI_LogPriority>(4), "TARVO", "%s", "x");
    g_print(static_cast<AI_LogPriority>(-1), "TARVO", "%s", "x");
    g_print(static_cast<AI_LogPriority>(0x7fffffff), "TARVO", "%s", "x");
    // Error level passes the default threshold, so the silence here is due to the null argument
    // and not to filtering.
    g_print(AI_LOG_ERROR, nullptr, "%s", "x");
    g_print(AI_LOG_ERROR, "TARVO", nullptr);
    EXPECT_TRUE(capture_.Take().empty());
}

TEST_F(AiLogTest, PassesTheServiceEveryArgument)
{
    const uint32_t buildId = BuildIdWordFromReadelf();
    ASSERT_NE(buildId, 0U) << "test binary has no GNU build-id";
    struct Case {
        AI_LogPriority level;
        int hilogLevel;
    };
    // Debug is left out because the default level drops it; the next test covers it.
    const Case cases[] = {{AI_LOG_INFO, 4}, {AI_LOG_WARN, 5}, {AI_LOG_ERROR, 6}};
    for (const Case& c : cases) {
        g_print(c.level, "TARVO", "value %d", 42);
        auto records = capture_.Take();
        ASSERT_EQ(records.size(), 1U) << "level " << c.level;
        const auto& r = records[0];
        EXPECT_EQ(r.type, 3);
        EXPECT_EQ(r.level, c.hilogLevel);
        EXPECT_EQ(r.domain, 0xD002150U);
        EXPECT_EQ(r.tag, "TARVO");
        EXPECT_EQ(r.buildIdWord, buildId);
        EXPECT_EQ(r.formatOffset, 0U);
        // The service gets a constant format with the finished text as its one argument, so a
        // percent sign inside a message is not interpreted a second time.
        EXPECT_EQ(r.format, "%{public}s");
        EXPECT_EQ(r.text, "value 42");
    }
}

TEST_F(AiLogTest, DefaultLevelDropsDebugAndSetLevelMovesTheThreshold)
{
    EXPECT_EQ(AI_Log_GetLevel("TARVO"), AI_LOG_INFO);
    // Sends one message at each priority and returns the service levels that got through. The
    // service level is the priority plus 3, so the default threshold of INFO yields 4, 5 and 6.
    auto emittedLevels = [this] {
        for (int level = 0; level <= 3; ++level) {
            g_print(static_cast<AI_LogPriority>(level), "TARVO", "m%d", level);
        }
        std::vector<int> levels;
        for (const auto& r : capture_.Take()) {
            levels.push_back(r.level);
        }
        return levels;
    };
    EXPECT_EQ(emittedLevels(), (std::vector<int>{4, 5, 6}));

    // The threshold itself passes: with DEBUG set, level 3 appears, and with ERROR set, 6 remains.
    ASSERT_TRUE(AI_Log_SetLevel("TARVO", AI_LOG_DEBUG));
    EXPECT_EQ(AI_Log_GetLevel("TARVO"), AI_LOG_DEBUG);
    EXPECT_EQ(emittedLevels(), (std::vector<int>{3, 4, 5, 6}));

    ASSERT_TRUE(AI_Log_SetLevel("TARVO", AI_LOG_ERROR));
    EXPECT_EQ(emittedLevels(), (std::vector<int>{6}));

    // The setting would outlast this test, and RegistryErrorsAreReported expects TARVO at INFO.
    ASSERT_TRUE(AI_Log_SetLevel("TARVO", AI_LOG_INFO));
}

TEST_F(AiLogTest, FilteringHappensBeforeFormatting)
{
    // The counter runs across all tests, so it is compared with its value at the start. FILTER_MOD
    // has no level set here, so the default applies to it.
    const int before = g_formatCalls.load();
    g_print(AI_LOG_DEBUG, "FILTER_MOD", "%s", "dropped");
    EXPECT_EQ(g_formatCalls.load(), before);
    g_print(AI_LOG_INFO, "FILTER_MOD", "%s", "kept");
    // Exactly one more call: a kept message is formatted once.
    EXPECT_EQ(g_formatCalls.load(), before + 1);
    EXPECT_EQ(capture_.Take().size(), 1U);
}

TEST_F(AiLogTest, DomainByPrefixLevelByExactName)
{
    // A module takes the domain of a listed name it begins with, so "QUILMX" gets the domain of
    // "QUILM". "QUIL" is one letter short and falls back to 0xD002150, as does "quilm", since case
    // counts.
    struct Case {
        const char* module;
        uint32_t domain;
    };
    const Case cases[] = {
        {"BELNORIK", 0xD002151}, {"BELNORIK_X", 0xD002151}, {"BELNORI", 0xD002150},
        {"TEMBRA", 0xD002152}, {"TEMBRAS", 0xD002152},
        {"QUILM", 0xD002153}, {"QUILMX", 0xD002153}, {"QUIL", 0xD002150},
        {"ORLASK", 0xD002154}, {"ORLASK2", 0xD002154},
        {"VEXA_LUN_MSG", 0xD002155}, {"VEXA_LUN_MSGS", 0xD002155}, {"VEXA_LUN_MS", 0xD002150},
        {"TARVO", 0xD002150}, {"INFRA", 0xD002150}, {"AI_LOG", 0xD002150}, {"", 0xD002150},
        {"quilm", 0xD002150},
    };
    for (const Case& c : cases) {
        // Error level keeps the level filter out of the way, so the domain and tag are tested
        // alone.
        g_print(AI_LOG_ERROR, c.module, "x");
        auto records = capture_.Take();
        ASSERT_EQ(records.size(), 1U) << c.module;
        EXPECT_EQ(records[0].domain, c.domain) << c.module;
        // The tag stays the full module name, even where a shorter prefix chose the domain.
        EXPECT_EQ(records[0].tag, c.module);
    }

    // A row for "QUILM" does not cover "QUILMX", although both share a domain.
    ASSERT_TRUE(AI_Log_SetLevel("QUILM", AI_LOG_ERROR));
    EXPECT_EQ(AI_Log_GetLevel("QUILMX"), AI_LOG_INFO);
    g_print(AI_LOG_INFO, "QUILM", "dropped");
    g_print(AI_LOG_INFO, "QUILMX", "kept");
    auto records = capture_.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].tag, "QUILMX");
    EXPECT_EQ(records[0].domain, 0xD002153U);
}

TEST_F(AiLogTest, PublicMarkerRewrite)
{
    // The marker is removed wherever it follows a percent sign, before formatting, so "%{public}d"
    // is formatted as "%d". Both "%%{public}d" and "%{public}%{public}d" become "%%d", which
    // prints "%d" and uses no argument. Without a percent sign in front, "{public}" is ordinary
    // text and stays.
    struct Case {
        const char* format;
        const char* expected;
    };
    // Every format is given the arguments (7, "str"): an int conversion, if
    // any, comes before a string conversion.
    const Case cases[] = {
        {"%{public}d", "7"},
        {"id=%{public}d name=%{public}s", "id=7 name=str"},
        {"%{public}d%{public}s", "7str"},
        {"no markers %d", "no markers 7"},
        {"{public}d", "{public}d"},
        // A percent sign right before a marker: the marker goes too, and the
        // two percent signs print one literal percent sign.
        {"%%{public}d", "%d"},
        {"%{public}%{public}d", "%d"},
        {"100%% %{public}d", "100% 7"},
    };
    for (const Case& c : cases) {
        // printf-style formatting ignores surplus arguments, so the same two can be passed to
        // every format.
        g_print(AI_LOG_ERROR, "TARVO", c.format, 7, "str");
        auto records = capture_.Take();
        ASSERT_EQ(records.size(), 1U) << c.format;
        EXPECT_EQ(records[0].text, c.expected) << c.format;
        EXPECT_EQ(records[0].text.find("{public}") == std::string::npos,
            std::string(c.expected).find("{public}") == std::string::npos)
            << c.format;
    }
    // This needs its own call because the first conversion is a string, and the loop passes an
    // integer first.
    g_print(AI_LOG_ERROR, "TARVO", "%{public}s", "only a string");
    auto records = capture_.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].text, "only a string");
}

TEST_F(AiLogTest, LongestMessageIs1023Characters)
{
    // 1023 characters and the terminating null fill 1024 bytes. A longer message is dropped whole
    // rather than cut short, and an empty one is dropped too.
    struct Case {
        size_t length;
        bool emitted;
    };
    const Case cases[] = {{1, true}, {1022, true}, {1023, true}, {1024, false}, {5000, false}, {0, false}};
    for (const Case& c : cases) {
        const std::string text(c.length, 'a');
        g_print(AI_LOG_ERROR, "TARVO", "%s", text.c_str());
        auto records = capture_.Take();
        ASSERT_EQ(records.size(), c.emitted ? 1U : 0U) << "length " << c.length;
        if (c.emitted) {
            EXPECT_EQ(records[0].text, text);
        }
    }
    // The limit is on the formatted text, not on the format.
    const std::string half(1000, 'b');
    // 1000 + 23 = 1023 characters still pass; one more below makes 1024 and nothing is emitted,
    // though the format is the same.
    g_print(AI_LOG_ERROR, "TARVO", "%{public}s%{public}s", half.c_str(), std::string(23, 'c').c_str());
    EXPECT_EQ(capture_.Take().size(), 1U);
    g_print(AI_LOG_ERROR, "TARVO", "%{public}s%{public}s", half.c_str(), std::string(24, 'c').c_str());
    EXPECT_TRUE(capture_.Take().empty());
}

TEST_F(AiLogTest, MessageConventionOfTheMacros)
{
    TARVO_LOGE("op not found");
    INFRA_LOGW("value %d", 5);
    auto records = capture_.Take();
    ASSERT_EQ(records.size(), 2U);
    // TestBody is the method that TEST_F generates around this code, so it is the function name
    // the macro records.
    EXPECT_TRUE(std::regex_match(records[0].text,
        std::regex(R"(ai_log_test\.cpp TestBody\(\d+\)::"op not found")")))
        << records[0].text;
    EXPECT_EQ(records[0].tag, "TARVO");
    EXPECT_EQ(records[0].level, 6);
    EXPECT_TRUE(std::regex_match(records[1].text, std::regex(R"(ai_log_test\.cpp TestBody\(\d+\)::"value 5")")))
        << records[1].text;
    EXPECT_EQ(records[1].tag, "INFRA");
    EXPECT_EQ(records[1].level, 5);
}

// Helpers shaped like the code that uses the checks.
vexa::Status NullCheck(const int* opDescPtr)
{
    // The macro returns from this function when the pointer is null. It logs the argument as
    // written and the enclosing function's name, so renaming either breaks the patterns below.
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, opDescPtr);
    return vexa::SUCCESS;
}

int NullCheckWithValue(const int* graph)
{
    // The given value is returned, but the message still ends in "return FAIL.".
    VEXA_CHECK_NOTNULL_RET(AI_LOG_ERROR, graph, -7);
    return 0;
}

bool g_voidReached = false;
void NullCheckVoid(const int* handlerPtr)
{
    // A void function has no result to check, so the flag shows whether control got past the
    // macro; it is reset first because several calls share it.
    g_voidReached = false;
    VEXA_CHECK_NOTNULL_VOID(AI_LOG_WARN, handlerPtr);
    g_voidReached = true;
}

vexa::Status TrueCheck(int value)
{
    VEXA_CHECK_TRUE(AI_LOG_ERROR, value == 0);
    return vexa::SUCCESS;
}

vexa::Status TrueCheckNamingResult(const std::string& type)
{
    // This form puts its result expression in the message, giving "return vexa::FAILURE.". The
    // string literal in the condition is logged with its quotes escaped.
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, type == "Buffer2Image", vexa::FAILURE);
    return vexa::SUCCESS;
}

void TrueCheckVoid(int result)
{
    g_voidReached = false;
    // The message ends in "return." here, unlike the void null check, which says "return FAIL.".
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, result == 0);
    g_voidReached = true;
}

// Pastes a suffix onto its argument, so TEST_ROLE(Name) becomes NameRole().
#define TEST_ROLE(x) x##Role()
struct Thing {
    int NameRole() const { return 1; }
};
vexa::Status MacroInsideCheck(const Thing& thing)
{
    // NameRole returns 1, so the check fails and logs. The text must show TEST_ROLE(Name) as
    // written, which holds only if the check macro turns its argument into a string before that
    // argument is expanded.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, thing.TEST_ROLE(Name) == 2);
    return vexa::SUCCESS;
}

TEST_F(AiLogTest, CheckMacrosQuoteTheExpressionAndTheEnding)
{
    const int value = 0;
    EXPECT_EQ(NullCheck(&value), vexa::SUCCESS);
    EXPECT_EQ(NullCheckWithValue(&value), 0);
    NullCheckVoid(&value);
    EXPECT_TRUE(g_voidReached);
    EXPECT_EQ(TrueCheck(0), vexa::SUCCESS);
    EXPECT_EQ(TrueCheckNamingResult("Buffer2Image"), vexa::SUCCESS);
    // The passing calls come first and must log nothing, so the records taken later belong to the
    // failing calls alone.
    EXPECT_TRUE(capture_.Take().empty());

    EXPECT_EQ(NullCheck(nullptr), vexa::FAILURE);
    EXPECT_EQ(NullCheckWithValue(nullptr), -7);
    NullCheckVoid(nullptr);
    EXPECT_FALSE(g_voidReached);
    EXPECT_EQ(TrueCheck(3), vexa::FAILURE);
    EXPECT_EQ(TrueCheckNamingResult("Data"), vexa::FAILURE);
    TrueCheckVoid(-1);
    EXPECT_FALSE(g_voidReached);
    EXPECT_EQ(MacroInsideCheck(Thing{}), vexa::FAILURE);

    // Rows stand in the order of the failing calls above and are matched by position, so a new
    // call needs its row in the same place.
    struct Expected {
        int level;
        const char* pattern;
    };
    const Expected expected[] = {
        {6, R"(ai_log_test\.cpp NullCheck\(\d+\)::"opDescPtr" "null, return FAIL\.")"},
        {6, R"(ai_log_test\.cpp NullCheckWithValue\(\d+\)::"graph" "null, return FAIL\.")"},
        {5, R"(ai_log_test\.cpp NullCheckVoid\(\d+\)::"handlerPtr" "null, return FAIL\.")"},
        {6, R"(ai_log_test\.cpp TrueCheck\(\d+\)::"value == 0" "false, return FAIL\.")"},
        {6, R"(ai_log_test\.cpp TrueCheckNamingResult\(\d+\)::"type == \\"Buffer2Image\\"" "false, return vexa::FAILURE\.")"},
        {5, R"(ai_log_test\.cpp TrueCheckVoid\(\d+\)::"result == 0" "false, return\.")"},
        {6, R"(ai_log_test\.cpp MacroInsideCheck\(\d+\)::"thing\.TEST_ROLE\(Name\) == 2" "false, return FAIL\.")"},
    };
    auto records = capture_.Take();
    // The loop uses one index for both lists, so their sizes must agree first.
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].tag, "INFRA") << i;
        EXPECT_EQ(records[i].level, expected[i].level) << i;
        EXPECT_TRUE(std::regex_match(records[i].text, std::regex(expected[i].pattern)))
            << "record " << i << ": " << records[i].text;
    }
}

TEST_F(AiLogTest, RegistryErrorsAreReported)
{
    EXPECT_FALSE(AI_Log_SetLevel(nullptr, AI_LOG_ERROR));
    EXPECT_FALSE(AI_Log_SetLevel("TARVO", static_cast<AI_LogPriority>(4)));
    EXPECT_FALSE(AI_Log_SetLevel("TARVO", static_cast<AI_LogPriority>(-1)));
    // The refused values left the level as it was. This lookup is valid and logs nothing, which is
    // why five calls give four records.
    EXPECT_EQ(AI_Log_GetLevel("TARVO"), AI_LOG_INFO);
    // A null module reads as the default level, with a warning rather than an error.
    EXPECT_EQ(AI_Log_GetLevel(nullptr), AI_LOG_INFO);
    auto records = capture_.Take();
    ASSERT_EQ(records.size(), 4U);
    const char* patterns[] = {
        R"(log_level\.cpp SetLogLevel\(\d+\)::"Module name is null, set log level fail\.")",
        R"(log_level\.cpp SetLogLevel\(\d+\)::"Log level is illegal, set log level fail\.")",
        R"(log_level\.cpp SetLogLevel\(\d+\)::"Log level is illegal, set log level fail\.")",
        R"(log_level\.cpp GetLogLevel\(\d+\)::"Module name is null, Please check\.")",
    };
    const int levels[] = {6, 6, 6, 5};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].tag, "AI_LOG");
        EXPECT_EQ(records[i].level, levels[i]);
        EXPECT_TRUE(std::regex_match(records[i].text, std::regex(patterns[i]))) << records[i].text;
    }
}

TEST_F(AiLogTest, ConcurrentWritersAndLockFreeReaders)
{
    constexpr int kModules = 8;
    constexpr int kRounds = 2000;
    std::vector<std::string> names;
    for (int i = 0; i < kModules; ++i) {
        // The names are built before any thread starts and are only read afterwards, so they need
        // no lock.
        names.push_back("CONC_" + std::to_string(i));
    }
    std::atomic<bool> stop{false};
    // Threads count problems here, and the main thread checks the totals after joining them.
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (const auto& name : names) {
                    const int level = AI_Log_GetLevel(name.c_str());
                    // Writers store 0 to 3 and a module without a setting reads as INFO, so any
                    // other number would be a broken read.
                    if (level < 0 || level > 3) {
                        badReads.fetch_add(1);
                    }
                }
                // The first module's level changes all the while, so this debug message is
                // sometimes dropped and sometimes emitted, and both paths run during writes.
                g_print(AI_LOG_DEBUG, names[0].c_str(), "maybe %d", 1);
            }
        });
    }
    std::vector<std::thread> writers;
    std::atomic<int> failedWrites{0};
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                // The writers are one module apart in the same round but still compete for each
                // name: the first sets CONC_0 to 0 in round 0, and the second sets it to 3 in
                // round 7.
                const auto& name = names[(round + w) % kModules];
                if (!AI_Log_SetLevel(name.c_str(), static_cast<AI_LogPriority>(round % 4))) {
                    failedWrites.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    // Readers loop until this flag is set, so it must come before their joins, and after the
    // writers' joins so that reads overlap the writes to the end.
    stop.store(true);
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(failedWrites.load(), 0);
    for (const auto& name : names) {
        // After the contention each name must still accept a level and give it back.
        ASSERT_TRUE(AI_Log_SetLevel(name.c_str(), AI_LOG_WARN));
        EXPECT_EQ(AI_Log_GetLevel(name.c_str()), AI_LOG_WARN);
    }
    // How many debug messages got through depends on timing, so they are discarded without a
    // check.
    capture_.Take();
}

} // namespace
