/*
 * Checks GetParameter, which looks a key up as an environment variable, SYSPARAM_ plus the mangled
 * key, and copies the value or the default into the caller's buffer. A result of zero or more is
 * the length without the terminator; -1 means bad arguments, -2 no value and no default, -3 a
 * buffer that is too small. The fixture sets up the variables and fills the buffer with a sentinel
 * before each test, so stray writes can be seen.
 */
#include "sys_param.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Must not occur in an expected value, or a written byte could pass for an untouched one.
constexpr char SENTINEL = '#';
constexpr unsigned int BUFFER_SIZE = 32;

class SysParamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SYSPARAM_tarvo_test_hello", "hello", 1);
        setenv("SYSPARAM_tarvo_test_empty", "", 1);
        setenv("SYSPARAM_tarvo_test_longer", "value", 1);
        // Cleared in case the variable was inherited from the environment that started the tests.
        unsetenv("SYSPARAM_tarvo_test_absent");
        std::memset(buffer_, SENTINEL, sizeof(buffer_));
    }
    void TearDown() override
    {
        unsetenv("SYSPARAM_tarvo_test_hello");
        unsetenv("SYSPARAM_tarvo_test_empty");
        unsetenv("SYSPARAM_tarvo_test_longer");
    }

    bool Untouched() const
    {
        for (char c : buffer_) {
            if (c != SENTINEL) {
                return false;
            }
        }
        return true;
    }

    char buffer_[BUFFER_SIZE];
};

TEST_F(SysParamTest, ValuesDefaultsAndLengthLimits)
{
    struct Case {
        const char* key;
        const char* def;
        unsigned int len;
        int result;
        const char* value; // expected in the buffer; null: buffer untouched
    };
    // The default obeys the same limit as a stored value: "dflt" needs 5 bytes with its
    // terminator, so a length of 5 works and 4 gives -3.
    const Case cases[] = {
        {"tarvo.test.hello", nullptr, BUFFER_SIZE, 5, "hello"},
        {"tarvo.test.hello", "ignored", BUFFER_SIZE, 5, "hello"},
        {"tarvo.test.hello", nullptr, 6, 5, "hello"},   // exact fit: strlen + 1
        {"tarvo.test.hello", nullptr, 5, -3, nullptr},  // one byte short
        {"tarvo.test.hello", "x", 1, -3, nullptr},      // a default does not replace a value that is too long
        {"tarvo.test.empty", "ignored", 1, 0, ""},      // set but empty is present
        {"tarvo.test.absent", "dflt", BUFFER_SIZE, 4, "dflt"},
        {"tarvo.test.absent", "", BUFFER_SIZE, 0, ""},
        {"tarvo.test.absent", "dflt", 5, 4, "dflt"},
        {"tarvo.test.absent", "dflt", 4, -3, nullptr},
        {"tarvo.test.absent", nullptr, BUFFER_SIZE, -2, nullptr},
        {"tarvo.test.hell", nullptr, BUFFER_SIZE, -2, nullptr},     // a prefix of a set name
        {"tarvo.test.hello.x", nullptr, BUFFER_SIZE, -2, nullptr},  // a set name is a prefix of it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("key ") + c.key + " len " + std::to_string(c.len));
        // Earlier cases have written to the buffer, so it is refilled before each call.
        std::memset(buffer_, SENTINEL, sizeof(buffer_));
        EXPECT_EQ(GetParameter(c.key, c.def, buffer_, c.len), c.result);
        // A failed call must not write even a terminator.
        if (c.value == nullptr) {
            EXPECT_TRUE(Untouched());
        } else {
            EXPECT_STREQ(buffer_, c.value);
            // For "hello", bytes 0 to 5 are in use, so the sentinel must start at byte 6.
            const size_t used = std::strlen(c.value) + 1;
            for (size_t i = used; i < sizeof(buffer_); ++i) {
                ASSERT_EQ(buffer_[i], SENTINEL) << "wrote past the value at " << i;
            }
        }
    }
}

TEST_F(SysParamTest, BadArgumentsAreRefused)
{
    EXPECT_EQ(GetParameter(nullptr, "d", buffer_, BUFFER_SIZE), -1);
    EXPECT_EQ(GetParameter("", "d", buffer_, BUFFER_SIZE), -1);
    // This key has a value, so -1 comes from the zero length and not from a failed lookup.
    EXPECT_EQ(GetParameter("tarvo.test.hello", "d", buffer_, 0), -1);
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(GetParameter("tarvo.test.hello", "d", nullptr, BUFFER_SIZE), -1);
}

TEST_F(SysParamTest, KeyIsMangledToAnEnvironmentName)
{
    struct Case {
        const char* key;
        const char* env;
    };
    // ASCII letters, digits and underscores stay as they are, and each other byte becomes one
    // underscore.
    const Case cases[] = {
        {"a.b-c", "SYSPARAM_a_b_c"},
        {"Persist.Sys/x y:z", "SYSPARAM_Persist_Sys_x_y_z"},
        {"under_score09", "SYSPARAM_under_score09"},
        {"k\xc3\xa9", "SYSPARAM_k__"}, // each byte of a non-ASCII character
        {"=", "SYSPARAM__"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        setenv(c.env, "mangled", 1);
        std::memset(buffer_, SENTINEL, sizeof(buffer_));
        EXPECT_EQ(GetParameter(c.key, nullptr, buffer_, BUFFER_SIZE), 7);
        EXPECT_STREQ(buffer_, "mangled");
        unsetenv(c.env);
        // Finding nothing now shows that the value came from exactly this variable and was not
        // remembered from the first call.
        EXPECT_EQ(GetParameter(c.key, nullptr, buffer_, BUFFER_SIZE), -2) << "still found after unsetenv";
    }
    // Case matters: the environment is case-sensitive.
    setenv("SYSPARAM_Case_Key", "v", 1);
    // This key becomes SYSPARAM_case_key, which is a different variable.
    EXPECT_EQ(GetParameter("case.key", nullptr, buffer_, BUFFER_SIZE), -2);
    EXPECT_EQ(GetParameter("Case.Key", nullptr, buffer_, BUFFER_SIZE), 1);
    unsetenv("SYSPARAM_Case_Key");
}

} // namespace
