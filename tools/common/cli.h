// The tools' one command-line language: CLI11 with one help layout (usage
// line, what the tool does, options with their defaults, examples,
// environment variables, exit statuses) and one way of reporting a bad
// command line: "TOOL: SENTENCE (see TOOL --help)", with the nearest known
// option for one that is not known ("did you mean --size?").
#ifndef TOOLS_COMMON_CLI_H
#define TOOLS_COMMON_CLI_H

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvo_tools {

struct ToolHelp {
    std::string name;    // "tarvo-trace"
    std::string version; // --version prints "NAME VERSION"
    std::string usage;   // "tarvo-trace [OPTIONS] FILE"
    std::string summary; // what the tool does, one paragraph
    std::vector<std::pair<std::string, std::string>> examples;    // command line, what it does
    std::vector<std::pair<std::string, std::string>> environment; // variable, what it changes
    std::vector<std::pair<int, std::string>> exitStatuses;
};

// An app with -h/--help and --version; the help text follows ToolHelp.
// `help` must outlive the app.
std::unique_ptr<CLI::App> MakeApp(const ToolHelp& help);

// The values TARVO_OPENCL_DEVICE_TYPE takes, for tools that pick a device.
const std::vector<std::string>& DeviceTypes();

// --platform and --device-index, which the plug-in reads as
// TARVO_OPENCL_PLATFORM and TARVO_OPENCL_DEVICE_INDEX.
struct DeviceSelection {
    std::string platform;
    std::string deviceIndex;
};
void AddDeviceSelectionOptions(CLI::App& app, DeviceSelection& selection);
// Sets the variables for the plug-in from the options given.
void ApplyDeviceSelection(const DeviceSelection& selection);
// `help` with the lines for the two variables after TARVO_OPENCL_DEVICE_TYPE's.
ToolHelp WithDeviceSelection(ToolHelp help);

// How a tool with --json reports a failure there as well (PrintJsonError).
using JsonErrorPrinter = void (*)(int status, const std::string& message);

// True when "--json" (or "--json=VALUE" with a true value) is among the
// arguments, for failures met before (or while) the command line is parsed.
bool AskedForJson(int argc, char** argv);

// Parses `argv` into the app's options. Returns -1 to go on, 0 after help
// or version, or `usageStatus` after a usage error (reported on stderr, and
// through `jsonError` when given and --json was asked for). An empty option
// value is refused too: it would read as "not given".
int ParseCommandLine(CLI::App& app, const ToolHelp& help, int argc, char** argv, int usageStatus,
    JsonErrorPrinter jsonError = nullptr);

// "SENTENCE (see TOOL --help)", the ending of every usage error.
std::string WithHelpPointer(const std::string& tool, const std::string& sentence);

// Flushes standard output at a tool's end: a report, help text or version
// line lost there (a full disk, a closed pipe) is said on stderr and turns a
// success into `lostStatus`. Returns the status to exit with.
int FinishStandardOutput(const std::string& tool, int status, int lostStatus);

// The known option nearest to `given` (a "--name" or "--name=value"), or ""
// when none is close enough to be what was meant.
std::string NearestOption(const CLI::App& app, const std::string& given);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_CLI_H
