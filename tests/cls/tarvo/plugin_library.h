// A test suite that opens libtarvo.so as the host engine does (dlopen, then
// every entry point by its plain name). The test target defines
// TARVO_LIBRARY_PATH.
#ifndef TESTS_CLS_TARVO_PLUGIN_LIBRARY_H
#define TESTS_CLS_TARVO_PLUGIN_LIBRARY_H

#include <gtest/gtest.h>

#include <string>

#include "tools/common/plugin_loader.h"

namespace tarvo_test {

class PluginLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (plugin_.handle == nullptr) {
            std::string error;
            ASSERT_TRUE(tarvo_tools::OpenPlugin(TARVO_LIBRARY_PATH, plugin_, error)) << error;
        }
    }

    // The symbol, or nullptr with a test failure naming it.
    template <typename Fn>
    static Fn Resolve(const char* name)
    {
        auto fn = plugin_.Export<Fn>(name);
        EXPECT_NE(fn, nullptr) << name << " is not exported";
        return fn;
    }

    static void* Symbol(const char* name) { return plugin_.Symbol(name); }

    // One fresh set of service objects, each through its export, as the host gets them.
    static tarvo_tools::PluginServices Services()
    {
        tarvo_tools::PluginServices services;
        std::string error;
        EXPECT_EQ(tarvo_tools::LoadServices(plugin_, services, error), tarvo_tools::ServicesResult::LOADED) << error;
        return services;
    }

    inline static tarvo_tools::PluginLibrary plugin_;
};

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_PLUGIN_LIBRARY_H
