// The plug-in's program-cache messages, worded as the plug-in words them
// (FILE FUNCTION(LINE)::"MESSAGE"), read back into one outcome per program.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tarvo_run/program_cache_log.h"

namespace {

using tarvo_run::ProgramSource;

// Feeds log messages to a reader and checks the record it builds: whether the program cache is on,
// its directory or the reason it is off, and for each program its source, the reason and whether
// it was stored. Line wraps a message the way the plug-in's log does. A test hands one
// ProgramCacheLog to NoteProgramCacheMessage line after line, and later lines complete the outcome
// that earlier ones began, so the order of messages matters. DescribeOutcome and OutcomeName then
// turn the record into the words that are compared.
std::string Line(const std::string& message)
{
    return "opencl_program_cache.cpp Load(260)::\"" + message + "\"";
}

// What one program's messages must add up to. The first three fields are compared with the outcome
// itself, the last with the sentence DescribeOutcome makes of it.
struct Expected {
    ProgramSource source;
    // Empty when the messages give no reason. When an entry is refused and the rebuilt program is
    // then not stored, the refusal's reason stays here and the storing error is dropped.
    std::string reason;
    // Separate from the source: a program built after a refusal can end up stored or not, and both
    // occur below.
    bool stored;
    std::string described;
};

struct Case {
    const char* name;
    std::vector<std::string> messages; // of one program, "upsample"
    Expected expected;
};

TEST(ProgramCacheLog, EachProgramGetsItsOutcome)
{
    // The reason to extract lies between "refused, " and "; building from source", here "its
    // binary does not match its checksum".
    const std::string refusedChecksum =
        "program upsample: cache entry upsample-1.clbin refused, its binary does not match its checksum; building "
        "from source";
    const Case cases[] = {
        {"miss then store",
            {"program upsample: no cache entry upsample-1.clbin, building from source",
                "program upsample: built from source and stored in the program cache"},
            {ProgramSource::BUILT_AND_STORED, "", true, "built and stored"}},
        {"hit", {"program upsample: loaded from the program cache"},
            {ProgramSource::LOADED, "", false, "loaded from the cache"}},
        {"refused then stored", {refusedChecksum, "program upsample: built from source and stored in the program cache"},
            {ProgramSource::BUILT_REFUSED, "its binary does not match its checksum", true,
                "built because the entry was refused: its binary does not match its checksum; stored anew"}},
        {"driver refused, then not stored",
            {"program upsample: cache entry upsample-1.clbin refused, the binary did not build (CL_BUILD_PROGRAM_FAILURE); "
             "building from source",
                "program upsample: not stored in the program cache, cannot write /c/upsample-1.clbin (No space left on "
                "device)"},
            {ProgramSource::BUILT_REFUSED, "the binary did not build (CL_BUILD_PROGRAM_FAILURE)", false,
                "built because the entry was refused: the binary did not build (CL_BUILD_PROGRAM_FAILURE); not stored"}},
        {"miss, not stored",
            {"program upsample: no cache entry upsample-1.clbin, building from source",
                "program upsample: not stored in the program cache, the driver gives no binary (CL_INVALID_VALUE)"},
            {ProgramSource::BUILT_NOT_STORED, "the driver gives no binary (CL_INVALID_VALUE)", false,
                "built, not stored: the driver gives no binary (CL_INVALID_VALUE)"}},
        {"symbolic link",
            {"program upsample: cache entry upsample-1.clbin refused, it is a symbolic link; building from source",
                "program upsample: built from source and stored in the program cache"},
            {ProgramSource::BUILT_REFUSED, "it is a symbolic link", true,
                "built because the entry was refused: it is a symbolic link; stored anew"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvo_run::ProgramCacheLog log;
        // The directory line belongs to the cache and not to a program, so it must set on and
        // directory without adding an entry to programs.
        NoteProgramCacheMessage(Line("program cache in /c"), log);
        for (const std::string& message : c.messages) {
            NoteProgramCacheMessage(Line(message), log);
        }
        // Lines that are not the cache's change nothing.
        NoteProgramCacheMessage(Line("program upsample: build log: warning: unused variable"), log);
        // This line ends with the program's name yet reports no outcome; were it taken for one,
        // the checks below would see a changed or an additional entry.
        NoteProgramCacheMessage(Line("no memory for the source of program upsample"), log);
        EXPECT_TRUE(log.on);
        EXPECT_EQ(log.directory, "/c");
        // Several messages about one program must update one entry. The size is asserted before
        // programs[0] is touched.
        ASSERT_EQ(log.programs.size(), 1U);
        const tarvo_run::ProgramOutcome& p = log.programs[0];
        EXPECT_EQ(p.program, "upsample");
        EXPECT_EQ(p.source, c.expected.source);
        EXPECT_EQ(p.reason, c.expected.reason);
        EXPECT_EQ(p.stored, c.expected.stored);
        EXPECT_EQ(DescribeOutcome(p), c.expected.described);
    }
}

TEST(ProgramCacheLog, ProgramsKeepTheirOrderAndTheCacheItsState)
{
    tarvo_run::ProgramCacheLog log;
    NoteProgramCacheMessage(Line("program buffer2image: loaded from the program cache"), log);
    NoteProgramCacheMessage(Line("program upsample: no cache entry u.clbin, building from source"), log);
    NoteProgramCacheMessage(Line("program upsample: built from source and stored in the program cache"), log);
    // Storing again after the first launch sets only its own flag: the outcome below is still
    // built_and_stored.
    NoteProgramCacheMessage(Line("program upsample: stored in the program cache again after its first launch"), log);
    // Four messages about two programs leave two entries, in the order in which the programs were
    // first mentioned.
    ASSERT_EQ(log.programs.size(), 2U);
    EXPECT_EQ(log.programs[0].program, "buffer2image");
    // Making one side a std::string has the comparison go by characters and not by pointer.
    EXPECT_EQ(OutcomeName(log.programs[0].source), std::string("loaded"));
    EXPECT_FALSE(log.programs[0].storedAfterLaunch);
    EXPECT_EQ(log.programs[1].program, "upsample");
    EXPECT_EQ(OutcomeName(log.programs[1].source), std::string("built_and_stored"));
    EXPECT_TRUE(log.programs[1].storedAfterLaunch);

    tarvo_run::ProgramCacheLog off;
    NoteProgramCacheMessage(Line("program cache off: /c is writable by others"), off);
    EXPECT_FALSE(off.on);
    // The reason is everything after "program cache off: ", taken over word for word.
    EXPECT_EQ(off.offReason, "/c is writable by others");
    EXPECT_TRUE(off.programs.empty());
    // A bare message reads the same as a whole line.
    tarvo_run::ProgramCacheLog bare;
    NoteProgramCacheMessage("program cache off: the driver has no clGetProgramInfo", bare);
    EXPECT_EQ(bare.offReason, "the driver has no clGetProgramInfo");
}

} // namespace
