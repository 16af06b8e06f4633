/*
 * Checks the in-memory capture behind TraceEngine::WriteTlv, which takes a tag, a byte count and a
 * pointer. Items are stored between start and stop, and taking them returns and empties the store.
 * The engine and the store are shared by the whole process, so the fixture stops capture and drops
 * leftovers after each test.
 */
#include "trace_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Orvel::ProFiling::TraceEngine;

class TraceCaptureTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        platform::TraceStopCapture();
        (void)platform::TraceTakeItems();
    }
};

TEST_F(TraceCaptureTest, ItemsAreKeptOnlyWhileCapturing)
{
    const uint8_t before[] = {9};
    const uint8_t during[] = {1, 2, 3};
    const uint8_t after[] = {4};
    TraceEngine& engine = TraceEngine::Instance();
    platform::TraceStopCapture();
    // A write outside a capture still succeeds; it is just not kept.
    EXPECT_EQ(engine.WriteTlv(10, sizeof(before), before), 0);
    platform::TraceStartCapture();
    EXPECT_EQ(engine.WriteTlv(11, sizeof(during), during), 0);
    platform::TraceStopCapture();
    EXPECT_EQ(engine.WriteTlv(12, sizeof(after), after), 0);

    const std::vector<platform::TraceItem> items = platform::TraceTakeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].tag, 11u);
    EXPECT_EQ(items[0].bytes, std::vector<uint8_t>({1, 2, 3}));
    EXPECT_TRUE(platform::TraceTakeItems().empty()) << "Take must clear";
}

TEST_F(TraceCaptureTest, StartClearsEarlierItems)
{
    const uint8_t one = 1;
    platform::TraceStartCapture();
    // Both writes send the same byte, so the tag alone tells which item survived the restart.
    TraceEngine::Instance().WriteTlv(1, 1, &one);
    platform::TraceStartCapture();
    TraceEngine::Instance().WriteTlv(2, 1, &one);
    const std::vector<platform::TraceItem> items = platform::TraceTakeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].tag, 2u);
}

TEST_F(TraceCaptureTest, ItemIsCopiedBeforeWriteReturns)
{
    std::vector<uint8_t> block(300);
    for (size_t i = 0; i < block.size(); ++i) {
        // Gives neighbouring bytes different values, wrapping at 256: 5, 36, and so on up to 253
        // at index 8, then 28. Shifted or missing bytes would therefore show.
        block[i] = static_cast<uint8_t>(i * 31 + 5);
    }
    const std::vector<uint8_t> original = block;
    platform::TraceStartCapture();
    ASSERT_EQ(TraceEngine::Instance().WriteTlv(0xCAFE, static_cast<unsigned int>(block.size()), block.data()), 0);
    // The source is wiped and its memory released before the items are taken, so an item that held
    // only a pointer could not match the original.
    std::memset(block.data(), 0, block.size());
    block.clear();
    block.shrink_to_fit();
    const std::vector<platform::TraceItem> items = platform::TraceTakeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].tag, 0xCAFEu);
    EXPECT_EQ(items[0].bytes, original);
}

TEST_F(TraceCaptureTest, NullDataIsRefusedUnlessEmpty)
{
    platform::TraceStartCapture();
    EXPECT_NE(TraceEngine::Instance().WriteTlv(5, 4, nullptr), 0);
    // With a length of 0 the pointer is not needed, and the item is kept with its tag and no
    // bytes.
    EXPECT_EQ(TraceEngine::Instance().WriteTlv(6, 0, nullptr), 0);
    const std::vector<platform::TraceItem> items = platform::TraceTakeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].tag, 6u);
    EXPECT_TRUE(items[0].bytes.empty());
}

TEST_F(TraceCaptureTest, ConcurrentWritersShareOneEngineAndLoseNothing)
{
    constexpr int THREADS = 8;
    constexpr uint32_t PER_THREAD = 400;
    // Sized in advance so that each thread writes only its own slot, which needs no lock.
    std::vector<TraceEngine*> seen(THREADS, nullptr);
    platform::TraceStartCapture();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &seen]() {
            TraceEngine& engine = TraceEngine::Instance();
            seen[t] = &engine;
            for (uint32_t i = 0; i < PER_THREAD; ++i) {
                // Thread number and running index make up the 8 payload bytes, which lets the
                // reader check both origin and order.
                const uint32_t payload[2] = {static_cast<uint32_t>(t), i};
                engine.WriteTlv(static_cast<unsigned int>(t), sizeof(payload), payload);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (TraceEngine* e : seen) {
        EXPECT_EQ(e, &TraceEngine::Instance());
    }
    const std::vector<platform::TraceItem> items = platform::TraceTakeItems();
    // 8 threads with 400 items each make 3200.
    ASSERT_EQ(items.size(), THREADS * PER_THREAD);
    std::vector<uint32_t> next(THREADS, 0);
    for (const platform::TraceItem& item : items) {
        ASSERT_LT(item.tag, static_cast<unsigned int>(THREADS));
        ASSERT_EQ(item.bytes.size(), 8u);
        uint32_t payload[2];
        // Copied out because a byte vector's data should not be read through a uint32_t pointer.
        // The bytes are in host order, just as the writer stored them.
        std::memcpy(payload, item.bytes.data(), sizeof(payload));
        ASSERT_EQ(payload[0], item.tag);
        ASSERT_EQ(payload[1], next[item.tag]) << "thread " << item.tag << " out of order";
        ++next[item.tag];
    }
}

} // namespace
