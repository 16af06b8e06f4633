// What tarvo-run tells its user: the human report (on stdout, or on stderr
// with --json) and the JSON summary.
#ifndef TOOLS_TARVO_RUN_REPORT_H
#define TOOLS_TARVO_RUN_REPORT_H

#include <string>
#include <vector>

#include "tools/tarvo_run/plan.h"
#include "tools/tarvo_run/run.h"

namespace tarvo_run {

// The plug-in, the device and, for the default job, what it runs.
void PrintHeader(const Session& session, const Plan& plan);
// One mode's roads, times, check, output, profile and dump files.
void PrintReport(const Session& session, const RunReport& report);
// After every mode: where the target went, with --json the summary, and
// the sentence for a result that missed. Returns the exit status: 0, or 1
// when a result missed the tolerance.
int PrintSummary(const Session& session, const Plan& plan, const std::vector<RunReport>& reports);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_REPORT_H
