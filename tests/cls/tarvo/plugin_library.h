// A test suite that opens libtarvo.so as the host engine does (dlopen, then
// every entry point by its plain name). The test target defines
// TARVO_LIBRARY_PATH.
#ifndef TESTS_CLS_TARVO_PLUGIN_LIBRARY_H
#define TESTS_CLS_TARVO_PLUGIN_LIBRARY_H

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace tarvo_test {

class PluginLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (library_ == nullptr) {
            library_ = dlopen(TARVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        }
        ASSERT_NE(library_, nullptr) << dlerror();
    }

    // The symbol, or nullptr with a test failure naming it.
    template <typename Fn>
    static Fn Resolve(const char* name)
    {
        auto fn = reinterpret_cast<Fn>(dlsym(library_, name));
        EXPECT_NE(fn, nullptr) << name << " is not exported";
        return fn;
    }

    static void* Symbol(const char* name) { return dlsym(library_, name); }

    inline static void* library_ = nullptr;
};

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_PLUGIN_LIBRARY_H
