// tarvo-run: a host in miniature. Loads libtarvo.so with dlopen, resolves its
// exports by name, builds "Data" -> "ResizeBilinear" -> "NetOutput" for one
// input and walks both roads (support query, optimise, compile, save,
// restore, compatibility; executor, Init, Execute, Finalize), then compares
// the result with a double-precision resize on the CPU.
// Exit status: 0 success, 1 the run failed, 2 usage error or bad input.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/json_text.h"

#include "tools/tarvo_run/failure.h"
#include "tools/tarvo_run/options.h"
#include "tools/tarvo_run/plan.h"
#include "tools/tarvo_run/report.h"
#include "tools/tarvo_run/run.h"

namespace {

int Run(const tarvo_run::Options& options)
{
    const tarvo_run::Plan plan = tarvo_run::MakePlan(options);
    tarvo_run::Session session;
    tarvo_run::StartSession(options, plan, session);
    tarvo_run::PrintHeader(session, plan);
    if (!plan.inputImagePath.empty()) {
        tarvo_run::WriteInputImage(plan);
    }
    std::vector<tarvo_run::RunReport> reports;
    for (const tarvo_run::Mode& mode : plan.modes) {
        reports.push_back(tarvo_run::RunMode(session, plan, mode));
        tarvo_run::PrintReport(session, reports.back());
    }
    tarvo_run::WriteProfile(session);
    return tarvo_run::PrintSummary(session, plan, reports);
}

// The sentence on stderr and, with --json, the one JSON object on stdout.
int Stop(const tarvo_run::Options& options, int status, const std::string& message)
{
    std::fprintf(stderr, "tarvo-run: %s\n", message.c_str());
    if (options.json) {
        tarvo_tools::PrintJsonError(status, message);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    tarvo_run::Options options;
    const int parsed = tarvo_run::ParseOptions(argc, argv, options);
    if (parsed >= 0) {
        return tarvo_tools::FinishStandardOutput("tarvo-run", parsed, tarvo_run::EXIT_RUN_FAILED);
    }
    try {
        // With --json the summary is the output: losing it is a failure.
        return tarvo_tools::FinishStandardOutput("tarvo-run", Run(options), tarvo_run::EXIT_RUN_FAILED);
    } catch (const tarvo_run::Failure& failure) {
        return Stop(options, failure.status,
            failure.status == tarvo_run::EXIT_USAGE ? tarvo_tools::WithHelpPointer("tarvo-run", failure.sentence)
                                                    : failure.sentence);
    } catch (const std::bad_alloc&) {
        return Stop(options, tarvo_run::EXIT_RUN_FAILED, "out of memory");
    } catch (const std::exception& e) {
        // Caught so that the stack unwinds.
        return Stop(options, tarvo_run::EXIT_RUN_FAILED, std::string("the run stopped on an unexpected error: ") + e.what());
    }
}
