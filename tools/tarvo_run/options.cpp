/*
 * Turns the command line into an Options, the record that MakePlan and the run work from.
 * ParseOptions binds most options straight to their fields through CLI11, but takes the seed, the
 * run counts and the tolerance as text, which ParseCount and ParseTolerance convert once the parse
 * has succeeded. Help holds the text that the parser is built from. Shapes, sizes and file names
 * leave here as plain strings: MakePlan parses the shapes and opens the files. The Options passed
 * in should be fresh, since an option that is not given leaves its field as it was.
 */
#include "tools/tarvo_run/options.h"

#include "tools/common/json_text.h"
#include "tools/tarvo_run/plugin.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarvo_version.h"
#include "tools/common/cli.h"
#include "tools/tarvo_run/failure.h"

namespace tarvo_run {

namespace {

// Every run's time is kept for the median: bounds that list.
constexpr uint64_t MAX_ITERATIONS = 10000000;

// A decimal count without sign or spaces, at most `max`; CLI11 would wrap a
// negative seed and saturate an overlong one without a word.
bool ParseCount(const std::string& text, uint64_t max, uint64_t& value)
{
    // UINT64_MAX, 18446744073709551615, has 20 digits, so longer text cannot be a count in range
    // unless it is padded with zeros, and that is refused too. Each failing return leaves `value`
    // untouched.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Tests before multiplying, so that `result` can neither wrap nor pass `max`. With max
        // 10000000 and the text "10000001", the first seven digits give 1000000; the last digit
        // allows (10000000 - 1) / 10 = 999999, so the text is refused. For "10000000" the bound is
        // 1000000 and it passes. `max` must be at least 9, or max - digit would wrap.
        if (result > (max - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Takes what strtod takes, so "0.5", "1e-3" and leading spaces all work. A negative number has to
// be refused because Options uses a tolerance below zero to mean the default of each mode.
bool ParseTolerance(const std::string& text, double& value)
{
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // For empty text strtod returns 0 and leaves `end` on the terminator, which looks like a
    // complete parse, hence the separate test. The test of *end refuses trailing characters, as in
    // "0.5x", and isfinite refuses "inf", "nan" and overflow such as "1e999".
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(parsed) || parsed < 0.0) {
        return false;
    }
    value = parsed;
    return true;
}

const tarvo_tools::ToolHelp& Help()
{
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid for the parser that uses it.
    static const tarvo_tools::ToolHelp help = tarvo_tools::WithDeviceSelection({
        "tarvo-run",
        TARVO_VERSION,
        "tarvo-run [OPTIONS]",
        "Loads libtarvo.so as a host engine does, compiles and runs a bilinear resize on the OpenCL device, and "
        "checks the result against two CPU references: the kernel's own definition (the verdict) and the "
        "resize's mathematical definition in double precision. Without --input, --shape or --load it runs the "
        "default job: a seeded 1x3x224x224 test image (gradients, edges and fine detail) resized to 448x448 in "
        "both modes, written to input.png, resized.png and resized_aligned.png, with the per-op kernel times.",
        {
            {"tarvo-run --device cpu", "the default job on the first CPU device; look at the three PNGs"},
            {"tarvo-run --input photo.png --size 600x800 --align-corners --output big.png --error-map err.png",
                "resize a picture and map where it differs from the kernel's definition"},
            {"tarvo-run --shape 1x3x64x64 --size 128x128 --iterations 100 --profile trace.bin --json",
                "time 100 runs after one warm-up, with per-op kernel times, as one JSON object"},
        },
        {
            {"TARVO_OPENCL_LIBRARY", "the OpenCL driver library the plug-in opens (default: the vendor paths, then "
                                     "the ICD loader)"},
            {"TARVO_OPENCL_DEVICE_TYPE", "gpu, cpu, accelerator or all, when --device is not given (the plug-in "
                                         "alone takes gpu)"},
            {"TRACE_ENGINE_FILE", "unset by tarvo-run for --profile and the default job: it keeps the items itself"},
            {"TARVO_PROGRAM_CACHE_DIR", "the plug-in's program cache; when set (even empty) it wins over "
                                        "tarvo-run's default, not over --no-program-cache"},
            {"XDG_CACHE_HOME", "the program cache is $XDG_CACHE_HOME/tarvo, else ~/.cache/tarvo"},
            {"TARVO_ALIGNED_COORDINATES", "half or float, when --aligned-coordinates is not given (on a device: the "
                                          "system parameter persist.tarvo.aligned_coordinates)"},
        },
        {
            {0, "the result is within the tolerance of the kernel's definition (or --no-check)"},
            {1, "a step of the plug-in failed, or the result misses the tolerance"},
            {2, "bad usage or bad input, nothing run"},
        },
    });
    return help;
}

} // namespace

// Works in three steps: declare the options and the pairs that exclude each other, let CLI11
// parse, then check what CLI11 was not asked to check. A usage error found in the last step may
// leave `o` partly filled; the caller then gets an exit status and must not start a run, though it
// may still read o.json.
int ParseOptions(int argc, char** argv, Options& o)
{
    const tarvo_tools::ToolHelp& help = Help();
    // The app owns its options, so the Option pointers taken below, and their count() after the
    // parse, are good only while appOwner lives.
    std::unique_ptr<CLI::App> appOwner = tarvo_tools::MakeApp(help);
    CLI::App& app = *appOwner;
    // Bound as text so that ParseCount and ParseTolerance decide what a number is and can quote
    // the user's own spelling when they refuse it.
    std::string seedText;
    std::string iterationsText;
    std::string warmupText;
    std::string toleranceText;
    app.add_option("--library", o.library, "libtarvo.so to load")
        ->type_name("PATH")
        ->default_str(DefaultLibraryPath() + ", beside this program");
    auto* input = app.add_option("--input", o.input,
                         "input tensor: .npy (4-D NCHW float16 or float32) or .png (8-bit gray, RGB or RGBA; N = 1, "
                         "C = channels, values / 255)")
                      ->type_name("FILE");
    auto* shape = app.add_option("--shape", o.shape, "a reproducible random input in [0, 1) instead of a file")
                      ->type_name("NxCxHxW");
    auto* seed = app.add_option("--seed", seedText, "seed of the random input or of the default job's image")
                     ->type_name("N")
                     ->default_str("1");
    // Declared as optional because the default job and --load do without it; MakePlan refuses a
    // run of --input or --shape that lacks it.
    app.add_option("--size", o.size, "output height and width; required with --input or --shape")
        ->type_name("HxW")
        ->default_str("448x448 for the default job");
    app.add_flag("--align-corners", o.alignCorners, "set \"align_corners\" on the resize node");
    app.add_option("--aligned-coordinates", o.alignedCoordinates,
           "how aligned corners compute coordinates, weights and blend: half (kernel \"BilinearAlignCorners\") or "
           "float (\"BilinearAlignCornersFloat\", rounded to half once); sets TARVO_ALIGNED_COORDINATES for the "
           "run")
        ->type_name("MODE")
        ->default_str("TARVO_ALIGNED_COORDINATES, else half")
        ->check(CLI::IsMember({"half", "float"}));
    app.add_option("--output", o.output,
           "write the result: .npy (float16, NCHW) or .png (clamped to [0, 1], x 255); for the default job the "
           "directory for its PNGs")
        ->type_name("FILE")
        ->default_str("none; . for the default job");
    app.add_option("--error-map", o.errorMap,
           "write |result - kernel's definition| as a gray PNG (batches stacked, channels side by side), scaled so "
           "the largest error is white; the default job adds _aligned before .png for its second mode")
        ->type_name("FILE.png");
    auto* tolerance = app.add_option("--tolerance", toleranceText,
                              "largest error against the kernel's definition that passes")
                          ->type_name("X")
                          ->default_str("1 half step at the input's largest magnitude plain and aligned in "
                                        "float coordinates, 4 aligned in half");
    auto* iterations = app.add_option("--iterations", iterationsText, "timed Execute runs")
                           ->type_name("N")
                           ->default_str("1");
    auto* warmup = app.add_option("--warmup", warmupText, "Execute runs before the timed ones, left out of the "
                                                          "figures")
                       ->type_name("N")
                       ->default_str("1");
    auto* save = app.add_option("--save", o.save, "write the compiled target to FILE")->type_name("FILE");
    auto* load =
        app.add_option("--load", o.load, "run the compiled target in FILE without compiling")->type_name("FILE");
    auto* profile = app.add_option("--profile", o.profile,
                           "profiling on: every trace item, written whole to FILE after the runs; print the "
                           "per-op kernel times")
                        ->type_name("FILE");
    auto* dump = app.add_option("--dump", o.dump,
                        "dumps on: the plug-in writes them under /data/local/tmp/dump/, tarvo-run moves this run's "
                        "files into DIR and lists them")
                     ->type_name("DIR");
    // default_str changes only the help text. Without --device the field stays empty, which is how
    // later code can tell "not given" from a type the user chose.
    app.add_option("--device", o.device, "OpenCL device type: gpu, cpu, accelerator or all")
        ->type_name("TYPE")
        ->default_str("TARVO_OPENCL_DEVICE_TYPE, else all")
        ->check(CLI::IsMember(tarvo_tools::DeviceTypes()));
    tarvo_tools::AddDeviceSelectionOptions(app, o.deviceSelection);
    app.add_option("--log-level", o.logLevel, "plug-in log level: debug, info, warning or error")
        ->type_name("LEVEL")
        ->default_str("warning")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
    app.add_flag("--json", o.json, "one JSON summary object on stdout; the human text goes to stderr");
    auto* noCheck = app.add_flag("--no-check", o.noCheck, "skip both CPU references and the verdict");
    app.add_flag("--no-program-cache", o.noProgramCache,
        "build every program from source and store none (default: the plug-in keeps built programs in "
        "TARVO_PROGRAM_CACHE_DIR if set, else $XDG_CACHE_HOME/tarvo or ~/.cache/tarvo)");
    // CLI11 applies an exclusion in both directions, so one call per pair is enough. --load stays
    // free to go with --input, --shape or --seed: on its own it gets a random input, which the
    // seed determines. With --input no random data is made, so a seed would have no effect.
    input->excludes(shape);
    seed->excludes(input);
    save->excludes(load);
    profile->excludes(dump);
    noCheck->excludes(tolerance);

    const int parsed = tarvo_tools::ParseCommandLine(app, help, argc, argv, EXIT_USAGE, &tarvo_tools::PrintJsonError);
    // Zero counts as finished too: help and version end the run with success, so the test is for
    // >= 0 and not for > 0.
    if (parsed >= 0) {
        return parsed;
    }
    // Reports like ParseCommandLine's errors, with the sentence on stderr and, under --json, an
    // object on stdout. It can rely on o.json because it is called only after the parse has
    // succeeded.
    const auto usage = [&o](const std::string& sentence) {
        const std::string message = tarvo_tools::WithHelpPointer("tarvo-run", sentence);
        std::fprintf(stderr, "tarvo-run: %s\n", message.c_str());
        if (o.json) {
            tarvo_tools::PrintJsonError(EXIT_USAGE, message);
        }
        return EXIT_USAGE;
    };
    // count() tells an option that was given from one left out. Without it the empty seedText
    // would go to ParseCount and be refused, instead of leaving DEFAULT_SEED in place.
    if (seed->count() > 0 && !ParseCount(seedText, UINT64_MAX, o.seed)) {
        return usage("--seed " + seedText + ": the seed must be a whole number from 0 to " +
                     std::to_string(UINT64_MAX));
    }
    uint64_t runs = 1;
    // At least one timed run is needed, so 0 is refused here, while --warmup accepts it. When
    // ParseCount fails, `runs` still holds 1, so it is the failed parse and not the value that
    // leads to the refusal.
    if (iterations->count() > 0 && (!ParseCount(iterationsText, MAX_ITERATIONS, runs) || runs < 1)) {
        return usage("--iterations " + iterationsText + ": give a whole number from 1 to " +
                     std::to_string(MAX_ITERATIONS));
    }
    // The cast cannot change the value, as `runs` is at most MAX_ITERATIONS.
    o.iterations = static_cast<int64_t>(runs);
    uint64_t warmups = 1;
    if (warmup->count() > 0 && !ParseCount(warmupText, MAX_ITERATIONS, warmups)) {
        return usage("--warmup " + warmupText + ": give a whole number from 0 to " + std::to_string(MAX_ITERATIONS));
    }
    o.warmup = static_cast<int64_t>(warmups);
    if (tolerance->count() > 0 && !ParseTolerance(toleranceText, o.tolerance)) {
        return usage("--tolerance " + toleranceText + ": give a finite number of at least 0");
    }
    // Checked by hand, by the field and not by a CLI11 exclusion, so the sentence can give the
    // reason: the map is drawn from the difference to the kernel's definition, which --no-check
    // never computes.
    if (noCheck->count() > 0 && !o.errorMap.empty()) {
        return usage("--error-map needs the check that --no-check turns off");
    }
    return -1;
}

} // namespace tarvo_run
