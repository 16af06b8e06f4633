#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "hilog_sink.h"
#include "infra/log/ai_log.h"

namespace {

TEST(LogLevelCapacity, SixtyFourModulesThenRefusal)
{
    platform::HiLogCapture capture;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "MOD_" + std::to_string(i);
        ASSERT_TRUE(AI_Log_SetLevel(name.c_str(), AI_LOG_WARN)) << name;
    }
    EXPECT_TRUE(capture.Take().empty());

    EXPECT_FALSE(AI_Log_SetLevel("MOD_64", AI_LOG_ERROR));
    auto records = capture.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].tag, "AI_LOG");
    EXPECT_EQ(records[0].level, 6);
    EXPECT_TRUE(std::regex_match(records[0].text,
        std::regex(R"(log_level\.cpp SetLogLevel\(\d+\)::"the modules specified custom log level is too much\.")")))
        << records[0].text;
    // Nothing changed: the 65th module still has the default.
    EXPECT_EQ(AI_Log_GetLevel("MOD_64"), AI_LOG_INFO);

    // Known modules can still be changed, including the first and the last row.
    EXPECT_TRUE(AI_Log_SetLevel("MOD_0", AI_LOG_DEBUG));
    EXPECT_TRUE(AI_Log_SetLevel("MOD_63", AI_LOG_ERROR));
    EXPECT_EQ(AI_Log_GetLevel("MOD_0"), AI_LOG_DEBUG);
    EXPECT_EQ(AI_Log_GetLevel("MOD_63"), AI_LOG_ERROR);
    EXPECT_EQ(AI_Log_GetLevel("MOD_31"), AI_LOG_WARN);
    // A name that is a prefix of a known one is a different module.
    EXPECT_EQ(AI_Log_GetLevel("MOD_6"), AI_LOG_WARN);
    EXPECT_EQ(AI_Log_GetLevel("MOD_"), AI_LOG_INFO);
    EXPECT_TRUE(capture.Take().empty());

    // A full registry still filters and prints.
    AI_Log_Print(AI_LOG_WARN, "MOD_63", "dropped");
    AI_Log_Print(AI_LOG_DEBUG, "MOD_0", "kept");
    records = capture.Take();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].text, "kept");
}

} // namespace
