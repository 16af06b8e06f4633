// tarvo-run's command line.
#ifndef TOOLS_TARVO_RUN_OPTIONS_H
#define TOOLS_TARVO_RUN_OPTIONS_H

#include <cstdint>
#include <string>

#include "tools/common/cli.h"

namespace tarvo_run {

constexpr uint64_t DEFAULT_SEED = 1;

struct Options {
    std::string library;
    std::string input;
    std::string shape;
    uint64_t seed = DEFAULT_SEED;
    std::string size;
    bool alignCorners = false;
    std::string output;
    int64_t iterations = 1;
    int64_t warmup = 1;  // runs before the timed ones, left out of every figure
    double tolerance = -1.0; // < 0: the default of each mode
    std::string save;
    std::string load;
    std::string profile;
    std::string dump;     // empty: no dumps; otherwise the directory they go to
    std::string errorMap; // empty: none
    std::string device;
    tarvo_tools::DeviceSelection deviceSelection;
    std::string logLevel = "warning";
    bool json = false;
    bool noCheck = false;
    bool noProgramCache = false;
    std::string alignedCoordinates; // half or float; empty: TARVO_ALIGNED_COORDINATES, else half
};

// Fills `options` from the command line. Returns -1 to go on, or the exit
// status when the run ends here (help, version, a usage error already
// reported on stderr).
int ParseOptions(int argc, char** argv, Options& options);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_OPTIONS_H
