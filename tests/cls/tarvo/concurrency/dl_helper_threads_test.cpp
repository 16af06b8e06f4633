// One dynamic load helper shared by threads: one thread opens and closes two
// libraries in turn while others resolve names and ask IsValid, which takes no
// lock. The libraries are opened without close-on-deinit, so every address
// handed out stays callable and can be checked against the library it names.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/dl_helper/dynamic_load_helper.h"

namespace {

using Fn = int (*)();

Fn Lookup(void* library, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(library, name));
}

TEST(DynamicLoadHelperThreads, LookupsDuringReloadsGiveOnlyLiveAddresses)
{
    constexpr int CYCLES = 200;
    constexpr int READERS = 3;
    // Held open here, so the addresses compared against stay fixed.
    void* a = dlopen(PROBE_A_PATH, RTLD_NOW);
    void* b = dlopen(PROBE_B_PATH, RTLD_NOW);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    struct Known {
        Fn fn;
        int value; // what the probe returns
    };
    const std::vector<Known> known = {
        {Lookup(a, "ProbeValue"), 1}, {Lookup(b, "ProbeValue"), 2}, {Lookup(a, "OnlyInA"), 11}};

    vexa::DynamicLoadHelper helper;
    std::atomic<bool> done{false};
    int failedInits = 0;
    std::thread writer([&] {
        for (int i = 0; i < CYCLES; ++i) {
            failedInits += helper.Init(i % 2 == 0 ? PROBE_A_PATH : PROBE_B_PATH, false) ? 0 : 1;
            helper.Deinit();
        }
        done.store(true);
    });
    // Per reader: the first address not among the known ones, or with a wrong value.
    std::vector<std::string> bad(READERS);
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            const char* names[] = {"ProbeValue", "OnlyInA"};
            for (unsigned i = 0; !done.load() && bad[r].empty(); ++i) {
                (void)helper.IsValid();
                Fn fn = reinterpret_cast<Fn>(helper.GetSymbol(names[i % 2]));
                if (fn == nullptr) {
                    continue;
                }
                bool ok = false;
                for (const Known& k : known) {
                    ok = ok || (fn == k.fn && fn() == k.value);
                }
                if (!ok) {
                    bad[r] = std::string(names[i % 2]) + " at lookup " + std::to_string(i);
                }
            }
        });
    }
    writer.join();
    for (std::thread& th : readers) {
        th.join();
    }
    EXPECT_EQ(failedInits, 0);
    for (int r = 0; r < READERS; ++r) {
        EXPECT_EQ(bad[r], "") << "reader " << r << " got an address of no loaded library";
    }
    // Closed at the end, as the writer left it; a last load resolves again.
    EXPECT_FALSE(helper.IsValid());
    EXPECT_EQ(helper.GetSymbol("ProbeValue"), nullptr);
    ASSERT_TRUE(helper.Init(PROBE_B_PATH, false));
    EXPECT_EQ(reinterpret_cast<Fn>(helper.GetSymbol("ProbeValue")), known[1].fn);
    EXPECT_EQ(helper.GetSymbol("OnlyInA"), nullptr) << "an address cached from the other library";
    helper.Deinit();
    EXPECT_EQ(dlclose(b), 0);
    EXPECT_EQ(dlclose(a), 0);
}

} // namespace
