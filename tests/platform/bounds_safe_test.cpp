/*
 * Checks the bounded copy, fill and print functions for their return codes and for the exact bytes
 * they leave behind. The table tests for memory and string copying build a fresh Buffers per row,
 * snapshot its arena, patch the snapshot with the bytes a successful call must write, and compare
 * the whole arena after the call. A refused call therefore has to change nothing, and a successful
 * one nothing beyond its result. The print tests do the same with arrays filled with '#', since
 * there a return of -1 alone does not tell truncation from refusal.
 */
#include <cstring> // first on purpose: our declarations must not clash with the C library's

#include "bounds_safe.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned char SENTINEL = 0xA5;
constexpr size_t ARENA_SIZE = 128;
// Leaves 32 bytes before dest and 96 from it onwards, so sources slightly before or after dest
// stay inside the arena.
constexpr size_t DEST_AT = 32; // dest lives inside the arena so overlaps can be built

// Where the source lies relative to dest. AFTER_COUNT and BEFORE_COUNT depend on the row's count
// and make the two ranges touch without sharing a byte, which is the boundary of the overlap
// check.
enum class Src { SEPARATE, NONE, DEST_PLUS_4, DEST_MINUS_4, SAME, AFTER_COUNT, BEFORE_COUNT };

// Fresh memory for one table row. Pointers from Dest and Source refer into this object, so it must
// outlive the call under test.
struct Buffers {
    unsigned char arena[ARENA_SIZE];
    unsigned char other[ARENA_SIZE];

    Buffers()
    {
        std::memset(arena, SENTINEL, sizeof(arena));
        for (size_t i = 0; i < sizeof(other); ++i) {
            // The first 16 bytes run 1, 8, ... 106, all different and none equal to SENTINEL, so a
            // missing or misplaced byte from this source shows up.
            other[i] = static_cast<unsigned char>(i * 7 + 1);
            // A distinct pattern inside the arena around dest, too.
            if (i < DEST_AT || i >= DEST_AT + 48) {
                // Offsets 32 to 79 keep the sentinel. Outside them the value depends on the
                // position, so a stray write is unlikely to match what was there.
                arena[i] = static_cast<unsigned char>(0x40 + i);
            }
        }
    }
    unsigned char* Dest() { return arena + DEST_AT; }
    const unsigned char* Source(Src src, size_t count)
    {
        switch (src) {
            case Src::SEPARATE: return other;
            case Src::NONE: return nullptr;
            case Src::DEST_PLUS_4: return Dest() + 4;
            case Src::DEST_MINUS_4: return Dest() - 4;
            case Src::SAME: return Dest();
            case Src::AFTER_COUNT: return Dest() + count;
            case Src::BEFORE_COUNT: return Dest() - count;
        }
        // Reached only for a value that is none of the enumerators.
        return nullptr;
    }
};

// Returns an empty string when the first size bytes agree, so a failed expectation prints the
// differing byte. The index counts from the arena's start: byte 35 is dest[3]. want must hold at
// least size bytes.
std::string Describe(const std::vector<unsigned char>& want, const unsigned char* got, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (want[i] != got[i]) {
            return "first difference at byte " + std::to_string(i) + ": want " + std::to_string(want[i]) +
                " got " + std::to_string(got[i]);
        }
    }
    return "";
}

TEST(BoundsSafe, MemcpyTable)
{
    struct Case {
        const char* name;
        bool nullDest;
        size_t destMax;
        Src src;
        size_t count;
        int result;
    };
    // With count 8, DEST_PLUS_4 reads dest[4..11] while dest[0..7] is written, so four bytes are
    // shared; AFTER_COUNT reads dest[8..15] and shares none. A destMax of 0 is invalid even when
    // count is 0 too.
    const Case cases[] = {
        {"exact fit", false, 16, Src::SEPARATE, 16, 0},
        {"shorter than dest", false, 16, Src::SEPARATE, 5, 0},
        {"count 0", false, 16, Src::SEPARATE, 0, 0},
        {"one over", false, 16, Src::SEPARATE, 17, BOUNDS_SAFE_ERANGE},
        {"null dest", true, 16, Src::SEPARATE, 4, BOUNDS_SAFE_EINVAL},
        {"null src", false, 16, Src::NONE, 4, BOUNDS_SAFE_EINVAL},
        {"destMax 0", false, 0, Src::SEPARATE, 0, BOUNDS_SAFE_EINVAL},
        {"destMax above limit", false, SIZE_MAX / 2 + 1, Src::SEPARATE, 4, BOUNDS_SAFE_EINVAL},
        {"src inside dest", false, 16, Src::DEST_PLUS_4, 8, BOUNDS_SAFE_EOVERLAP},
        {"dest inside src", false, 16, Src::DEST_MINUS_4, 8, BOUNDS_SAFE_EOVERLAP},
        {"src is dest", false, 16, Src::SAME, 1, BOUNDS_SAFE_EOVERLAP},
        {"src just after the copied bytes", false, 16, Src::AFTER_COUNT, 8, 0},
        {"src ends where dest starts", false, 16, Src::BEFORE_COUNT, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffers b;
        const unsigned char* src = b.Source(c.src, c.count);
        // The snapshot must be taken before the call, or unwanted writes would become part of the
        // expectation.
        std::vector<unsigned char> want(b.arena, b.arena + ARENA_SIZE);
        if (c.result == 0) {
            for (size_t i = 0; i < c.count; ++i) {
                want[DEST_AT + i] = src[i];
            }
        }
        void* dest = c.nullDest ? nullptr : b.Dest();
        // The arena is compared in the null dest row as well, where it must be unchanged.
        EXPECT_EQ(memcpy_s(dest, c.destMax, src, c.count), c.result);
        EXPECT_EQ(Describe(want, b.arena, ARENA_SIZE), "");
    }
}

TEST(BoundsSafe, MemsetTable)
{
    struct Case {
        const char* name;
        bool nullDest;
        size_t destMax;
        size_t count;
        int result;
    };
    const Case cases[] = {
        {"exact fit", false, 16, 16, 0},
        {"part", false, 16, 3, 0},
        {"count 0", false, 16, 0, 0},
        {"one over", false, 16, 17, BOUNDS_SAFE_ERANGE},
        {"null dest", true, 16, 4, BOUNDS_SAFE_EINVAL},
        {"destMax 0", false, 0, 0, BOUNDS_SAFE_EINVAL},
        {"destMax above limit", false, SIZE_MAX / 2 + 1, 4, BOUNDS_SAFE_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffers b;
        std::vector<unsigned char> want(b.arena, b.arena + ARENA_SIZE);
        if (c.result == 0) {
            for (size_t i = 0; i < c.count; ++i) {
                // The call passes 0x13C, which does not fit in a byte; its low eight bits are
                // 0x3C.
                want[DEST_AT + i] = 0x3C;
            }
        }
        EXPECT_EQ(memset_s(c.nullDest ? nullptr : b.Dest(), c.destMax, 0x13C, c.count), c.result);
        EXPECT_EQ(Describe(want, b.arena, ARENA_SIZE), "") << "the fill byte is c converted to unsigned char";
    }
}

TEST(BoundsSafe, StrcpyTable)
{
    struct Case {
        const char* name;
        bool nullDest;
        size_t destMax;
        const char* src; // copied into the arena at DEST_AT + srcAt when srcAt >= 0
        int srcAt;       // -1: src used in place
        int result;
    };
    // "hello" needs six bytes with its terminator, so destMax 6 fits and 5 does not. "overlap"
    // placed at 2 fills dest[2..9] while its copy would fill dest[0..7]; "abc" placed at 4 fills
    // dest[4..7], just after its copy in dest[0..3].
    const Case cases[] = {
        {"exact fit", false, 6, "hello", -1, 0},
        {"room to spare", false, 16, "hello", -1, 0},
        {"empty into 1", false, 1, "", -1, 0},
        {"one over", false, 5, "hello", -1, BOUNDS_SAFE_ERANGE},
        {"nothing fits in 1", false, 1, "x", -1, BOUNDS_SAFE_ERANGE},
        {"null dest", true, 16, "hello", -1, BOUNDS_SAFE_EINVAL},
        {"null src", false, 16, nullptr, -1, BOUNDS_SAFE_EINVAL},
        {"destMax 0", false, 0, "", -1, BOUNDS_SAFE_EINVAL},
        {"destMax above limit", false, BOUNDS_SAFE_STRING_MAX + 1, "hi", -1, BOUNDS_SAFE_EINVAL},
        {"src inside dest", false, 16, "overlap", 2, BOUNDS_SAFE_EOVERLAP},
        {"src just after the copy", false, 16, "abc", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffers b;
        const char* src = c.src;
        if (c.srcAt >= 0) {
            // Placed before the snapshot below, so the source text itself counts as expected arena
            // content.
            std::memcpy(b.Dest() + c.srcAt, c.src, std::strlen(c.src) + 1);
            src = reinterpret_cast<const char*>(b.Dest() + c.srcAt);
        }
        std::vector<unsigned char> want(b.arena, b.arena + ARENA_SIZE);
        if (c.result == 0) {
            // Copies the terminator too, and takes the text from the table, not from the arena.
            std::memcpy(want.data() + DEST_AT, c.src, std::strlen(c.src) + 1);
        }
        char* dest = c.nullDest ? nullptr : reinterpret_cast<char*>(b.Dest());
        EXPECT_EQ(strcpy_s(dest, c.destMax, src), c.result);
        EXPECT_EQ(Describe(want, b.arena, ARENA_SIZE), "");
    }
}

TEST(BoundsSafe, StrcpyReadsNoMoreThanDestMaxOfAnUnterminatedSource)
{
    // Under the sanitizer build, reading past the block fails the test.
    constexpr size_t DEST_MAX = 8;
    // Exactly DEST_MAX characters and no terminator, so looking for one at index 8 leaves the
    // allocation.
    std::vector<char> unterminated(DEST_MAX, 'z');
    char dest[DEST_MAX];
    std::memset(dest, '#', sizeof(dest));
    EXPECT_EQ(strcpy_s(dest, DEST_MAX, unterminated.data()), BOUNDS_SAFE_ERANGE);
    // The length is given explicitly because dest holds no terminator after a refusal.
    EXPECT_EQ(std::string(dest, sizeof(dest)), std::string(DEST_MAX, '#'));
}

// Turns variable arguments into the va_list that vsnprintf_s takes. The result is kept in n so
// that va_end runs before returning.
int CallVsnprintf(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return n;
}

TEST(BoundsSafe, VsnprintfFitsCountCharactersAndCutsLongerText)
{
    constexpr size_t DEST_MAX = 1024;
    // One less than DEST_MAX, which leaves room for the terminator after a text of full length.
    constexpr size_t COUNT = 1023;
    std::vector<char> dest(DEST_MAX + 16, '#'); // the tail catches writes past destMax

    const std::string fits(1023, 'f');
    EXPECT_EQ(CallVsnprintf(dest.data(), DEST_MAX, COUNT, "%s", fits.c_str()), 1023);
    // Building the string stops at the first zero byte, so this also checks that the terminator is
    // in the right place.
    EXPECT_EQ(std::string(dest.data()), fits);

    std::fill(dest.begin(), dest.end(), '#');
    const std::string tooLong = std::string(1023, 'g') + "h";
    EXPECT_EQ(CallVsnprintf(dest.data(), DEST_MAX, COUNT, "%s", tooLong.c_str()), -1);
    EXPECT_EQ(std::string(dest.data()), std::string(1023, 'g')) << "cut to count characters";
    EXPECT_EQ(std::string(dest.data() + DEST_MAX, 16), std::string(16, '#'));
}

TEST(BoundsSafe, VsnprintfRandomLengthsAgainstAReference)
{
    // The fixed seed repeats the same rounds with a given standard library; the distributions may
    // differ between libraries.
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> lengthOf(0, 80);
    // At most 62, so count is always below DEST_MAX and no round is refused. The full text is 2 to
    // 86 characters long, so both fitting and cut texts occur.
    std::uniform_int_distribution<int> countOf(0, 62);
    std::uniform_int_distribution<int> letter('a', 'z');
    constexpr size_t DEST_MAX = 64;
    for (int round = 0; round < 2000; ++round) {
        std::string text(static_cast<size_t>(lengthOf(rng)), ' ');
        for (char& ch : text) {
            ch = static_cast<char>(letter(rng));
        }
        const size_t count = static_cast<size_t>(countOf(rng));
        const int number = static_cast<int>(rng() % 100000);
        char dest[DEST_MAX + 8];
        std::memset(dest, '#', sizeof(dest));
        const int n = CallVsnprintf(dest, DEST_MAX, count, "%s/%d", text.c_str(), number);

        const std::string full = text + "/" + std::to_string(number);
        // The reference result: for text "abc" and number 42 the full text is "abc/42". Count 6
        // keeps it all and returns 6; count 4 keeps "abc/" and returns -1.
        const bool fits = full.size() <= count;
        const std::string kept = fits ? full : full.substr(0, count);
        const int wantN = fits ? static_cast<int>(full.size()) : -1;
        const std::string where = "round " + std::to_string(round) + " text \"" + text + "\" number " +
            std::to_string(number) + " count " + std::to_string(count);
        ASSERT_EQ(n, wantN) << where;
        ASSERT_EQ(std::string(dest), kept) << where;
        // Starts after the terminator and runs past DEST_MAX to the end of the array, so even
        // unused room inside the limit must stay untouched.
        for (size_t i = kept.size() + 1; i < sizeof(dest); ++i) {
            ASSERT_EQ(dest[i], '#') << where << ": wrote past the text at " << i;
        }
    }
}

TEST(BoundsSafe, VsnprintfRefusalsLeaveDestUntouched)
{
    struct Case {
        const char* name;
        bool nullDest;
        size_t destMax;
        size_t count;
        const char* format;
    };
    // count excludes the terminator, so a count equal to destMax could need one byte more than
    // there is and is refused, however short the text.
    const Case cases[] = {
        {"count equals destMax", false, 16, 16, "%s"},
        {"count above destMax", false, 16, 40, "%s"},
        {"null dest", true, 16, 8, "%s"},
        {"null format", false, 16, 8, nullptr},
        {"destMax 0", false, 0, 0, "%s"},
        {"destMax above limit", false, BOUNDS_SAFE_STRING_MAX + 1, 8, "%s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char dest[32];
        std::memset(dest, '#', sizeof(dest));
        char* target = c.nullDest ? nullptr : dest;
        // Truncation returns -1 as well; only the untouched '#' bytes checked next show that the
        // call was refused.
        EXPECT_EQ(CallVsnprintf(target, c.destMax, c.count, c.format, "abc"), -1);
        EXPECT_EQ(std::string(dest, sizeof(dest)), std::string(sizeof(dest), '#'));
    }
}

TEST(BoundsSafe, VsnprintfFormattingFailureClearsDest)
{
    char dest[32];
    std::memset(dest, '#', sizeof(dest));
    // A field width beyond INT_MAX cannot be formatted; the C library has
    // already written "abc" by then.
    const char* badFormat = "abc%2147483648d";
    EXPECT_EQ(CallVsnprintf(dest, sizeof(dest), sizeof(dest) - 1, badFormat, 1), -1);
    // Unlike a text that is merely too long, a formatting failure keeps no partial output: dest
    // becomes an empty string.
    EXPECT_EQ(dest[0], '\0');
}

TEST(BoundsSafe, SnprintfFormatsLikeVsnprintf)
{
    char dest[16];
    std::memset(dest, '#', sizeof(dest));
    EXPECT_EQ(snprintf_s(dest, sizeof(dest), 15, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(dest, "12-ab");
    // dest still holds "12-ab" from the call before, so reading back "12-" proves that a
    // terminator was written at index 3.
    EXPECT_EQ(snprintf_s(dest, sizeof(dest), 3, "%d-%s", 12, "ab"), -1);
    EXPECT_STREQ(dest, "12-");
    std::memset(dest, '#', sizeof(dest));
    // Count 16 equals the array's size and is refused even though "1" would fit.
    EXPECT_EQ(snprintf_s(dest, sizeof(dest), sizeof(dest), "%d", 1), -1);
    EXPECT_EQ(std::string(dest, sizeof(dest)), std::string(sizeof(dest), '#'));
}

} // namespace
