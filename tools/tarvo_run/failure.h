// How tarvo-run stops: every refusal and every failed step is one sentence
// with the exit status it earns, carried up to main, which prints it.
#ifndef TOOLS_TARVO_RUN_FAILURE_H
#define TOOLS_TARVO_RUN_FAILURE_H

#include <string>

namespace tarvo_run {

constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Failure {
    int status;
    std::string sentence;
};

// Bad usage or bad input: exit status 2.
[[noreturn]] void Usage(const std::string& sentence);
// A step of the plug-in's roads failed: exit status 1.
[[noreturn]] void RunFailed(const std::string& sentence);

// The shared format code ends its sentences with a period; ours add context
// in front and end without one.
std::string WithoutPeriod(std::string text);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_FAILURE_H
