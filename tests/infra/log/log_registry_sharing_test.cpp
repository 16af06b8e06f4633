#include <dlfcn.h>

#include <gtest/gtest.h>

#include "infra/log/ai_log.h"

extern "C" bool TwinSetLevel(const char* name, AI_LogPriority level);
extern "C" AI_LogPriority TwinGetLevel(const char* name);
extern "C" const void* TwinRegistryAddress();

namespace {

TEST(LogRegistrySharing, TwoModulesCarryingTheRegistryShareOne)
{
    // Written through libtarvo.so, read through the other module, and back.
    ASSERT_TRUE(AI_Log_SetLevel("SHARED_A", AI_LOG_ERROR));
    EXPECT_EQ(TwinGetLevel("SHARED_A"), AI_LOG_ERROR);
    ASSERT_TRUE(TwinSetLevel("SHARED_B", AI_LOG_DEBUG));
    EXPECT_EQ(AI_Log_GetLevel("SHARED_B"), AI_LOG_DEBUG);

    // Both resolve the registry to the first definition in lookup order.
    void* first = dlsym(RTLD_DEFAULT, "_ZZN4vexa8LogLevel8InstanceEvE8instance");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TwinRegistryAddress(), first);
    void* tarvo = dlopen("libtarvo.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(tarvo, nullptr);
    EXPECT_EQ(dlsym(tarvo, "_ZZN4vexa8LogLevel8InstanceEvE8instance"), first);
    dlclose(tarvo);
}

} // namespace
