/*
 * Throws one sentence as a Failure with its exit status, and trims a single closing period from
 * borrowed sentences.
 */
#include "tools/tarvo_run/failure.h"

namespace tarvo_run {

void Usage(const std::string& sentence)
{
    throw Failure{EXIT_USAGE, sentence};
}

void RunFailed(const std::string& sentence)
{
    throw Failure{EXIT_RUN_FAILED, sentence};
}

std::string WithoutPeriod(std::string text)
{
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

} // namespace tarvo_run
