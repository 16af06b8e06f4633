// Assertions on captured log records. Lines() turns records into comparable
// lines "<level> <tag> <file> <function>::<message>", the source line left out
// so the expectations survive edits of the code; LoggedOnce() finds one exact
// message at one level and tag.
#ifndef TESTS_CLS_TARVO_LOG_EXPECT_H
#define TESTS_CLS_TARVO_LOG_EXPECT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hilog_sink.h"

namespace tarvo_test {

// HiLog levels as the sink records them.
constexpr int HILOG_DEBUG = 3;
constexpr int HILOG_INFO = 4;
constexpr int HILOG_WARN = 5;
constexpr int HILOG_ERROR = 6;

inline std::string DumpRecords(const std::vector<platform::HiLogRecord>& records)
{
    std::ostringstream os;
    for (const auto& r : records) {
        os << "\n  [" << r.level << " " << r.tag << "] " << r.text;
    }
    return records.empty() ? std::string("\n  <no records>") : os.str();
}

// True when text is exactly "<file> <func>(<line>)::<message>".
inline bool IsLogLine(const std::string& text, const std::string& file, const std::string& func,
    const std::string& message)
{
    const std::string head = file + " " + func + "(";
    if (text.compare(0, head.size(), head) != 0) {
        return false;
    }
    size_t pos = head.size();
    const size_t digits = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    return pos > digits && text.compare(pos, std::string::npos, ")::" + message) == 0;
}

// How many records carry that exact line at that level and tag.
inline size_t CountLog(const std::vector<platform::HiLogRecord>& records, int level, const std::string& tag,
    const std::string& file, const std::string& func, const std::string& message)
{
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const platform::HiLogRecord& r) {
        return r.level == level && r.tag == tag && IsLogLine(r.text, file, func, message);
    }));
}

inline ::testing::AssertionResult LoggedOnce(const std::vector<platform::HiLogRecord>& records, int level,
    const std::string& tag, const std::string& file, const std::string& func, const std::string& message)
{
    const size_t n = CountLog(records, level, tag, file, func, message);
    if (n == 1) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected once, found " << n << ": [" << level << " " << tag << "] "
                                         << file << " " << func << "(N)::" << message << "\nrecords:"
                                         << DumpRecords(records);
}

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

#endif // TESTS_CLS_TARVO_LOG_EXPECT_H
