// Captured log records as comparable lines: "<level> <tag> <file> <function>::<message>",
// the source line left out so the expectations survive edits of the code.
#ifndef TESTS_CLS_TARVO_COMPILE_LOG_EXPECT_H
#define TESTS_CLS_TARVO_COMPILE_LOG_EXPECT_H

#include <regex>
#include <string>
#include <vector>

#include "hilog_sink.h"

namespace tarvo_test {

inline std::string LevelLetter(int hilogLevel)
{
    switch (hilogLevel) {
        case 3: return "D";
        case 4: return "I";
        case 5: return "W";
        case 6: return "E";
        default: return "?" + std::to_string(hilogLevel);
    }
}

inline std::vector<std::string> Lines(const std::vector<platform::HiLogRecord>& records)
{
    static const std::regex LINE_NUMBER(R"(^(\S+ \S+?)\(\d+\)::)");
    std::vector<std::string> lines;
    for (const auto& r : records) {
        lines.push_back(LevelLetter(r.level) + " " + r.tag + " " + std::regex_replace(r.text, LINE_NUMBER, "$1::"));
    }
    return lines;
}

inline std::vector<std::string> Lines(platform::HiLogCapture& capture)
{
    return Lines(capture.Take());
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_COMPILE_LOG_EXPECT_H
