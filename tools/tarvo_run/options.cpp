#include "tools/tarvo_run/options.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tarvo_version.h"
#include "tools/tarvo_run/failure.h"

namespace tarvo_run {

namespace {

// Every run's time is kept for the median: bounds that list.
constexpr uint64_t MAX_ITERATIONS = 10000000;

// A decimal count without sign or spaces, at most `max`; CLI11 would wrap a
// negative seed and saturate an overlong one without a word.
bool ParseCount(const std::string& text, uint64_t max, uint64_t& value)
{
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        if (result > (max - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

} // namespace

int ParseOptions(int argc, char** argv, Options& o)
{
    std::string seedText;
    std::string iterationsText;
    CLI::App app{"tarvo-run: load libtarvo.so as a host engine does, compile and run a bilinear resize on the "
                 "OpenCL device, and compare it with a double-precision resize on the CPU. Without --input, --shape "
                 "or --load it runs the default job: a seeded 1x3x224x224 input resized to 448x448 in both modes, "
                 "written to resized.png and resized_aligned.png, with the per-op kernel times.",
        "tarvo-run"};
    app.set_version_flag("--version", std::string("tarvo-run ") + TARVO_VERSION);
    app.add_option("--library", o.library, "libtarvo.so to load (default: ../lib/ beside this program)")
        ->type_name("PATH");
    auto* input = app.add_option("--input", o.input,
                         "input tensor: .npy (4-D NCHW float16 or float32) or .png (8-bit gray, RGB or RGBA; N=1, "
                         "C=channels, /255)")
                      ->type_name("FILE");
    auto* shape = app.add_option("--shape", o.shape, "a reproducible random input in [0, 1) instead of a file")
                      ->type_name("NxCxHxW");
    auto* seed = app.add_option("--seed", seedText, "seed of the random input (default 1)")->type_name("N");
    app.add_option("--size", o.size, "output height and width (required with --input or --shape; default job: 448x448)")
        ->type_name("HxW");
    app.add_flag("--align-corners", o.alignCorners, "set \"align_corners\" on the resize node");
    app.add_option("--output", o.output,
           "write the result: .npy (float16, NCHW) or .png (clamped to [0, 1], x255); default job: the directory for "
           "resized.png and resized_aligned.png (default .)")
        ->type_name("FILE");
    auto* iterations =
        app.add_option("--iterations", iterationsText, "run Execute N times (default 1); report min, median, max")
            ->type_name("N");
    auto* save = app.add_option("--save", o.save, "write the compiled target to FILE")->type_name("FILE");
    auto* load =
        app.add_option("--load", o.load, "run the compiled target in FILE without compiling")->type_name("FILE");
    auto* profile = app.add_option("--profile", o.profile,
                           "profiling on: the trace engine writes its items to FILE; print the per-op timing table")
                        ->type_name("FILE");
    auto* dump = app.add_flag("--dump", o.dump, "dumps on, into /data/local/tmp/dump/; list the files written");
    app.add_option(
           "--device", o.device, "OpenCL device type: gpu, cpu or all (default all, or TARVO_OPENCL_DEVICE_TYPE)")
        ->type_name("TYPE")
        ->check(CLI::IsMember({"gpu", "cpu", "all"}));
    app.add_option("--log-level", o.logLevel, "plug-in log level: debug, info, warning or error (default warning)")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
    app.add_flag("--json", o.json, "one JSON summary object on stdout; the human text goes to stderr");
    app.add_flag("--no-check", o.noCheck, "skip the comparison with the CPU reference");
    input->excludes(shape);
    seed->excludes(input);
    save->excludes(load);
    profile->excludes(dump);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "tarvo-run: %s (see tarvo-run --help)\n", e.what());
        return EXIT_USAGE;
    }
    // An empty value would otherwise read as "not given" and pick another job.
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 0 && option->get_type_size() != 0 && !option->results().empty() &&
            option->results().back().empty()) {
            std::fprintf(stderr, "tarvo-run: %s needs a value, not an empty string\n", option->get_name().c_str());
            return EXIT_USAGE;
        }
    }
    if (seed->count() > 0 && !ParseCount(seedText, UINT64_MAX, o.seed)) {
        std::fprintf(stderr, "tarvo-run: --seed %s: the seed must be a whole number from 0 to %llu\n",
            seedText.c_str(), static_cast<unsigned long long>(UINT64_MAX));
        return EXIT_USAGE;
    }
    uint64_t runs = 1;
    if (iterations->count() > 0 && (!ParseCount(iterationsText, MAX_ITERATIONS, runs) || runs < 1)) {
        std::fprintf(stderr, "tarvo-run: --iterations %s: give a whole number from 1 to %llu\n",
            iterationsText.c_str(), static_cast<unsigned long long>(MAX_ITERATIONS));
        return EXIT_USAGE;
    }
    o.iterations = static_cast<int64_t>(runs);
    return -1;
}

} // namespace tarvo_run
