/*
 * Gives the command-line tools one way to show help, parse arguments, report usage errors and
 * choose an OpenCL device. A tool fills in a ToolHelp, gets its app from MakeApp, adds its options
 * and calls ParseCommandLine, which returns -1 when the run should go on and an exit status
 * otherwise. The app refers to the ToolHelp without copying it, so that object must outlive the
 * app. Device options travel through environment variables: ApplyDeviceSelection sets them after
 * parsing and before anything reads them. FinishStandardOutput belongs after the last output,
 * where it turns a failed write into an exit status.
 */
#include "tools/common/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo_tools {

namespace {

constexpr size_t HELP_WIDTH = 80;
constexpr size_t TERM_COLUMN = 26;

// `text` in lines of at most HELP_WIDTH, the first continuing `lead` and
// the others indented by `indent`.
std::string Wrap(const std::string& lead, const std::string& text, size_t indent)
{
    std::string out = lead;
    size_t column = lead.size();
    // A lead that leaves no room for a space before the indent gets a line to itself. With an
    // indent of 26, a lead of 25 characters is padded by one space, while one of 26 moves the text
    // to the next line.
    if (column + 1 > indent && !text.empty()) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
    } else {
        out += std::string(indent - column, ' ');
        column = indent;
    }
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        end = end == std::string::npos ? text.size() : end;
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // The 1 is the space before the word: at column 70 a word of 9 letters still fits in 80,
        // one of 10 does not. A word too long for any line is written whole on its own line.
        if (!first && column + 1 + word.size() > HELP_WIDTH) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            // Treats the next word as a first one, so no space is added to the indent.
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out + "\n";
}

// Joins the names as "-h, --help" and appends the value's name if the option takes one. An option
// with neither short nor long names is a positional and is shown by its plain name.
std::string OptionTerm(const CLI::Option* option)
{
    if (option->get_lnames().empty() && option->get_snames().empty()) {
        return option->get_name();
    }
    std::string term;
    for (const auto& s : option->get_snames()) {
        term += "-" + s + ", ";
    }
    for (const auto& l : option->get_lnames()) {
        term += "--" + l + ", ";
    }
    // Cuts the last ", ". There is one to cut, because the check at the top has returned for
    // options without names.
    term.resize(term.size() - 2);
    // The value's name only; the allowed values are in the description.
    std::string type = option->get_type_name();
    // CLI11 appends validator descriptions after a colon, so --device-index has the type "N:N" and
    // shows as "N".
    type = type.substr(0, type.find(':'));
    if (option->get_type_size() != 0 && !type.empty()) {
        term += " " + type;
    }
    return term;
}

// Replaces CLI11's own help layout. The text is put together when help is asked for, so options
// added after MakeApp appear in it as well.
class HelpLayout : public CLI::FormatterBase {
public:
    explicit HelpLayout(const ToolHelp& help) : help_(help) {}

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        std::string text = "Usage: " + help_.usage + "\n\n" + Wrap("", help_.summary, 0);
        std::vector<const CLI::Option*> positionals;
        std::vector<const CLI::Option*> named;
        for (const CLI::Option* option : app->get_options()) {
            (option->get_lnames().empty() && option->get_snames().empty() ? positionals : named).push_back(option);
        }
        if (!positionals.empty()) {
            text += "\nArguments:\n";
            for (const CLI::Option* option : positionals) {
                text += Wrap("  " + OptionTerm(option), Describe(option), TERM_COLUMN);
            }
        }
        text += "\nOptions:\n";
        for (const CLI::Option* option : named) {
            text += Wrap("  " + OptionTerm(option), Describe(option), TERM_COLUMN);
        }
        if (!help_.examples.empty()) {
            text += "\nExamples:\n";
            for (const auto& example : help_.examples) {
                // An empty lead is padded to the indent, so the explanation sits six spaces in on
                // the line below its example.
                text += "  " + example.first + "\n" + Wrap("", example.second, 6);
            }
        }
        if (!help_.environment.empty()) {
            text += "\nEnvironment:\n";
            for (const auto& variable : help_.environment) {
                text += Wrap("  " + variable.first, variable.second, TERM_COLUMN);
            }
        }
        text += "\nExit status:\n";
        for (const auto& status : help_.exitStatuses) {
            text += Wrap("  " + std::to_string(status.first), status.second, 6);
        }
        return text;
    }

private:
    static std::string Describe(const CLI::Option* option)
    {
        std::string description = option->get_description();
        if (!option->get_default_str().empty()) {
            description += " (default: " + option->get_default_str() + ")";
        }
        return description;
    }

    const ToolHelp& help_;
};

// Levenshtein distance kept in a single row: before pass i, row[j] is the distance between the
// first i - 1 characters of a and the first j of b. "--jsno" and "--json" are 2 apart, as swapped
// letters cost two substitutions.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] has to be saved before it is overwritten, since it is the diagonal
            // neighbour of the next column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// CLI11's sentences start with a capital and some end with a period; ours
// do neither.
std::string OurStyle(std::string sentence)
{
    // The second character is looked at so that a word in capitals stays as it is: "File" becomes
    // "file", "JSON" is kept.
    if (!sentence.empty() && sentence[0] >= 'A' && sentence[0] <= 'Z' && (sentence.size() < 2 || sentence[1] > 'Z')) {
        sentence[0] = static_cast<char>(sentence[0] - 'A' + 'a');
    }
    while (!sentence.empty() && (sentence.back() == '.' || sentence.back() == '\n')) {
        sentence.pop_back();
    }
    return sentence;
}

} // namespace

std::unique_ptr<CLI::App> MakeApp(const ToolHelp& help)
{
    auto app = std::make_unique<CLI::App>(help.summary, help.name);
    // HelpLayout keeps a reference to help, so a temporary, such as the direct result of
    // WithDeviceSelection, must not be passed in.
    app->formatter(std::make_shared<HelpLayout>(help));
    app->set_help_flag("-h,--help", "show this text and exit");
    app->set_version_flag("--version", help.name + " " + help.version, "show the version and exit");
    return app;
}

const std::vector<std::string>& DeviceTypes()
{
    static const std::vector<std::string> types = {"gpu", "cpu", "accelerator", "all"};
    return types;
}

// The options write into selection during parsing, so it has to stay alive until then. default_str
// only feeds the help text; an option that is not given leaves its field alone, which
// ApplyDeviceSelection relies on.
void AddDeviceSelectionOptions(CLI::App& app, DeviceSelection& selection)
{
    app.add_option("--platform", selection.platform,
           "OpenCL platform: its index, or a part of its name in any case (see tarvo-probe --list)")
        ->type_name("PLATFORM")
        ->default_str("TARVO_OPENCL_PLATFORM, else the first platform with a device of the type");
    app.add_option("--device-index", selection.deviceIndex,
           "the device among the platform's devices of the type, counted from 0")
        ->type_name("N")
        ->default_str("TARVO_OPENCL_DEVICE_INDEX, else 0")
        ->check(CLI::Validator(
            [](std::string& value) {
                // An empty string tells CLI11 that the value is accepted, other text is the error.
                // Only digits pass, so "-1" and "1a" are refused.
                const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
                return digits ? std::string() : "--device-index " + value + " is not a device index (0, 1, ...)";
            },
            "N"));
}

void ApplyDeviceSelection(const DeviceSelection& selection)
{
    // An empty field means the option was not given and leaves the environment as it is. A given
    // one replaces an existing variable, so the command line wins.
    if (!selection.platform.empty()) {
        (void)setenv("TARVO_OPENCL_PLATFORM", selection.platform.c_str(), 1);
    }
    if (!selection.deviceIndex.empty()) {
        (void)setenv("TARVO_OPENCL_DEVICE_INDEX", selection.deviceIndex.c_str(), 1);
    }
}

ToolHelp WithDeviceSelection(ToolHelp help)
{
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"TARVO_OPENCL_PLATFORM", "the OpenCL platform, when --platform is not given (on a device the system "
                                  "parameter persist.tarvo.opencl_platform)"},
        {"TARVO_OPENCL_DEVICE_INDEX", "the device among the platform's devices of the type, when --device-index is "
                                      "not given (on a device persist.tarvo.opencl_device_index)"},
    };
    auto at = std::find_if(help.environment.begin(), help.environment.end(),
        [](const std::pair<std::string, std::string>& line) { return line.first == "TARVO_OPENCL_DEVICE_TYPE"; });
    // The new lines go right after the device type's line if there is one, else at the end, which
    // must not be stepped past.
    at = at == help.environment.end() ? at : at + 1;
    help.environment.insert(at, lines.begin(), lines.end());
    return help;
}

std::string NearestOption(const CLI::App& app, const std::string& given)
{
    // Drops a value, so "--jsno=yes" is compared as "--jsno". Among equally near names the first
    // one added wins, as only a smaller distance replaces the best.
    const std::string name = given.substr(0, given.find('='));
    std::string best;
    size_t bestDistance = std::string::npos;
    for (const CLI::Option* option : app.get_options()) {
        for (const auto& l : option->get_lnames()) {
            const size_t distance = EditDistance(name, "--" + l);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = "--" + l;
            }
        }
    }
    // Close enough to be a slip: a third of the name, and at least two edits.
    return bestDistance <= std::max<size_t>(2, name.size() / 3) ? best : "";
}

// Looks at the raw arguments because the answer is needed when parsing itself fails. The first
// --json decides, "--json=false" counts as not asked, and the search ends at "--", after which
// arguments are no longer options.
bool AskedForJson(int argc, char** argv)
{
    const char* withValue = "--json=";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
        // "--json=yes" as CLI11 reads a flag's value; one it cannot read is
        // a usage error of a run that asked for JSON.
        if (std::strncmp(argv[i], withValue, std::strlen(withValue)) == 0) {
            try {
                return CLI::detail::to_flag_value(argv[i] + std::strlen(withValue)) > 0;
            } catch (const std::exception&) {
                return true;
            }
        }
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        }
    }
    return false;
}

std::string WithHelpPointer(const std::string& tool, const std::string& sentence)
{
    return sentence + " (see " + tool + " --help)";
}

int FinishStandardOutput(const std::string& tool, int status, int lostStatus)
{
    // Output is buffered, so a full disk may show only at the flush, while ferror remembers an
    // earlier failed write. A failure the run already had keeps its own status.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return status;
    }
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", tool.c_str(), std::strerror(errno));
    return status == 0 ? lostStatus : status;
}

int ParseCommandLine(CLI::App& app, const ToolHelp& help, int argc, char** argv, int usageStatus,
    JsonErrorPrinter jsonError)
{
    const bool json = jsonError != nullptr && AskedForJson(argc, argv);
    // Reports on stderr in every case and adds the JSON object when asked, with the same message
    // in both.
    const auto usageError = [&help, usageStatus, json, jsonError](const std::string& sentence) {
        const std::string message = WithHelpPointer(help.name, sentence);
        std::fprintf(stderr, "%s: %s\n", help.name.c_str(), message.c_str());
        if (json) {
            jsonError(usageStatus, message);
        }
        return usageStatus;
    };
    try {
        // The order of the handlers matters: CLI11 derives the help, version and extras exceptions
        // from ParseError, so the general handler must come last.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError&) {
        for (const std::string& extra : app.remaining()) {
            // An unknown option is reported ahead of stray arguments, and only the first one. A
            // lone "-" counts as an argument.
            if (extra.size() > 1 && extra[0] == '-') {
                const std::string nearest = NearestOption(app, extra);
                return usageError("unknown option " + extra + (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
            }
        }
        std::string list;
        for (const std::string& extra : app.remaining()) {
            list += (list.empty() ? "" : " ") + extra;
        }
        return usageError("unexpected argument" + std::string(app.remaining().size() == 1 ? " " : "s ") + list);
    } catch (const CLI::ParseError& e) {
        return usageError(OurStyle(e.what()));
    }
    // Device selection reads an empty field as "not given", so an empty value on the command line
    // is refused instead of being silently ignored. Flags have type size 0 and are skipped.
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 0 && option->get_type_size() != 0 && !option->results().empty() &&
            option->results().back().empty()) {
            return usageError(option->get_name() + " needs a value, not an empty string");
        }
    }
    return -1;
}

} // namespace tarvo_tools
