// Proves, after the OpenCL singletons are gone, that every object the fake
// driver handed out was released exactly once. Install it before the first
// singleton is constructed: exit handlers run in reverse order of
// registration, so this one runs after their destructors.
#ifndef TESTS_FAKE_EXIT_CHECK_H
#define TESTS_FAKE_EXIT_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "fake_cl_control.h"

namespace cltest {

struct ExitExpectations {
    unsigned liveDevices = 0;   // a driver without clReleaseDevice keeps one
    unsigned liveContexts = 0;
    unsigned liveQueues = 0;
    unsigned badReleases = 0;   // releases a test makes on purpose (a null handle)
    bool (*extra)(void) = nullptr; // scenario checks; false fails the process
    unsigned liveUnbuiltPrograms = 0; // a driver without clReleaseProgram keeps its failed builds
    unsigned releasedBuiltPrograms = 0; // programs from refused cache entries that did build
};

inline ExitExpectations& PendingExitExpectations()
{
    static ExitExpectations expectations;
    return expectations;
}

inline void RunExitCheck()
{
    const ExitExpectations& expect = PendingExitExpectations();
    struct Kind {
        const char* name;
        unsigned live;
    };
    const Kind kinds[] = {
        {"context", expect.liveContexts}, {"queue", expect.liveQueues}, {"device", expect.liveDevices},
        {"kernel", 0}, {"mem", 0}, {"event", 0},
    };
    bool ok = true;
    for (const Kind& kind : kinds) {
        if (FakeClLive(kind.name) != kind.live) {
            fprintf(stderr, "exit check: %u live %s objects, expected %u\n", FakeClLive(kind.name), kind.name, kind.live);
            ok = false;
        }
    }
    // Built programs are kept for the whole process, by design; a failed
    // build's program is released at once, and so is one built from a cache
    // entry that turned out not to be the program.
    if (FakeClReleasedBuiltPrograms() != expect.releasedBuiltPrograms) {
        fprintf(stderr, "exit check: %u built programs released, expected %u\n", FakeClReleasedBuiltPrograms(),
            expect.releasedBuiltPrograms);
        ok = false;
    }
    if (FakeClLiveUnbuiltPrograms() != expect.liveUnbuiltPrograms) {
        fprintf(stderr, "exit check: %u live programs without a build, expected %u\n", FakeClLiveUnbuiltPrograms(),
            expect.liveUnbuiltPrograms);
        ok = false;
    }
    if (FakeClBadReleases() != expect.badReleases) {
        fprintf(stderr, "exit check: %u releases of unknown or dead objects, expected %u\n", FakeClBadReleases(),
            expect.badReleases);
        ok = false;
    }
    if (FakeClCallsAfterThreadState() != 0) {
        fprintf(stderr, "exit check: %u calls after the calling thread's thread-local objects were destroyed\n",
            FakeClCallsAfterThreadState());
        ok = false;
    }
    if (expect.extra != nullptr && !expect.extra()) {
        ok = false;
    }
    if (!ok) {
        fflush(stderr);
        _exit(1);
    }
    fprintf(stderr, "exit check passed\n");
}

inline void InstallExitCheck(const ExitExpectations& expectations)
{
    PendingExitExpectations() = expectations;
    atexit(RunExitCheck);
}

} // namespace cltest

#endif // TESTS_FAKE_EXIT_CHECK_H
