// What one tarvo-run invocation will do, settled from its options before
// anything is loaded: the input tensor, the output shape, and the modes to
// run with where each result goes.
#ifndef TOOLS_TARVO_RUN_PLAN_H
#define TOOLS_TARVO_RUN_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/tensor_io.h"
#include "tools/tarvo_run/options.h"
#include "tools/tarvo_run/shape.h"

namespace tarvo_run {

struct Mode {
    std::string name; // plain or aligned
    bool alignCorners;
    std::string outputPath;   // empty: not written
    std::string errorMapPath; // empty: not written
};

struct Plan {
    bool defaultJob = false;
    tarvo_tools::Tensor input;
    Shape4 output{};
    std::vector<Mode> modes;
    std::vector<uint8_t> loadedTarget; // the bytes of --load
    std::string inputImagePath;        // the default job's input.png
};

// Refuses (exit status 2) what cannot be run as asked.
Plan MakePlan(const Options& options);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_PLAN_H
