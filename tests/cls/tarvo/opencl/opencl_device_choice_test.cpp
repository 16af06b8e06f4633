// The platform and device choice on the fake driver with several platforms,
// called directly (no loader): every case configures the driver afresh.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_device_choice.h"
#include "fake_cl_control.h"

namespace {

using tarvo::OpenclDeviceChoice;
using tarvo::OpenclDeviceRequest;

// Checks which device a request yields, and the exact wording of the reasons and warnings that
// come with it. This table of the fake driver's entry points is handed to the functions under
// test, so their queries reach the same driver state that the FakeCl calls set up and inspect. A
// test first describes the platforms, then fills a request, makes the choice and compares the
// result. A chosen device belongs to the caller, which must release it, while a listing leaves
// nothing to release. The last test needs no driver: it reads the settings into a request from two
// sources.
const tarvo::OpenclQueries FAKE = {&clGetPlatformIDs, &clGetPlatformInfo, &clGetDeviceIDs, &clGetDeviceInfo,
    &clReleaseDevice};

// One platform of the fake driver. The types are separated by spaces and give the devices in
// order, so "gpu cpu gpu" makes three devices, and an empty string makes a platform without any.
struct PlatformSpec {
    const char* name;
    const char* types;
};

struct ChoiceCase {
    const char* what;
    // The position in this vector is the platform's index, the first number in a device name such
    // as "Fake device 1.0". An empty vector stands for a driver that reports no platform.
    std::vector<PlatformSpec> platforms;
    cl_device_type type;
    const char* platform;    // the setting, "" for none
    const char* deviceIndex; // the setting, "" for none
    const char* device;      // the chosen device's name, or null when none is chosen
    std::string reason;      // exactly, when none is chosen
    // Compared in every case, so an empty list demands that no warning was given.
    std::vector<std::string> warnings;
};

// Reads the name through the same query table the choice uses. The two numbers in a fake name are
// the platform index and the device's place among all devices of that platform, whatever their
// type.
std::string DeviceName(cl_device_id device)
{
    return tarvo::OpenclDeviceText(FAKE, device, CL_DEVICE_NAME);
}

// The reset comes first so that nothing set for the previous case carries over. The count is set
// before the platforms are filled in by index.
void Configure(const std::vector<PlatformSpec>& platforms)
{
    FakeClReset();
    FakeClSetPlatformCount(static_cast<cl_uint>(platforms.size()));
    for (size_t i = 0; i < platforms.size(); ++i) {
        FakeClSetPlatform(static_cast<cl_uint>(i), platforms[i].name, platforms[i].types);
    }
}

// A setting that cannot be resolved, such as a platform index out of range, gives a warning and
// falls back to the default choice. A setting that does name a platform is final: if that platform
// lacks the type, the choice fails, even when another platform has a fitting device.
TEST(OpenclDeviceChoice, PicksByTheSettingsAndSaysWhyWhenNothingFits)
{
    // Ends the reason when a specific type was asked for and the platforms offer another. The
    // reasons for CL_DEVICE_TYPE_ALL and for a driver without platforms do not carry it.
    const std::string TYPE_HINT = "; set TARVO_OPENCL_DEVICE_TYPE=cpu";
    // The device index counts matches, not positions: with "gpu cpu gpu" and a gpu request, index
    // 1 skips the cpu and gives "Fake device 0.2". With two gpu devices the valid indexes are 0
    // and 1, so "2" falls back to device 0; "-1" is reported as out of range in the same way.
    const std::vector<ChoiceCase> cases = {
        {"the first platform's first device", {{"Alpha", "gpu gpu"}, {"Beta", "gpu"}}, CL_DEVICE_TYPE_GPU, "", "",
            "Fake device 0.0", "", {}},
        {"the next platform when the first has none", {{"Alpha", "cpu"}, {"Beta", "cpu gpu"}}, CL_DEVICE_TYPE_GPU,
            "", "", "Fake device 1.1", "", {}},
        {"a platform by index", {{"Alpha", "gpu"}, {"Beta", "gpu"}}, CL_DEVICE_TYPE_GPU, "1", "", "Fake device 1.0",
            "", {}},
        {"a platform by a part of its name, any case", {{"Portable Computing Language", "cpu"}, {"Oclgrind", "cpu"}},
            CL_DEVICE_TYPE_CPU, "OCLG", "", "Fake device 1.0", "", {}},
        {"a device index counts devices of the type only", {{"Alpha", "gpu cpu gpu"}}, CL_DEVICE_TYPE_GPU, "", "1",
            "Fake device 0.2", "", {}},
        {"a device index on the platform found by the default rule", {{"Alpha", "cpu"}, {"Beta", "gpu gpu"}},
            CL_DEVICE_TYPE_GPU, "", "1", "Fake device 1.1", "", {}},
        {"a platform index out of range", {{"Alpha", "gpu"}, {"Beta", "gpu"}}, CL_DEVICE_TYPE_GPU, "2", "",
            "Fake device 0.0", "",
            {"TARVO_OPENCL_PLATFORM=2 is out of range: there are 2 platforms (0 \"Alpha\", 1 \"Beta\"); using the "
             "default choice"}},
        {"a name that matches no platform", {{"Alpha", "cpu"}, {"Beta", "gpu"}}, CL_DEVICE_TYPE_GPU, "nvidia", "",
            "Fake device 1.0", "",
            {"TARVO_OPENCL_PLATFORM=nvidia names no platform (0 \"Alpha\", 1 \"Beta\"); using the default choice"}},
        {"a device index out of range", {{"Alpha", "gpu gpu"}}, CL_DEVICE_TYPE_GPU, "", "2", "Fake device 0.0", "",
            {"TARVO_OPENCL_DEVICE_INDEX=2 is out of range: platform 0 \"Alpha\" has 2 gpu devices; using device 0"}},
        {"a device index that is no number", {{"Alpha", "gpu"}}, CL_DEVICE_TYPE_GPU, "", "-1", "Fake device 0.0", "",
            {"TARVO_OPENCL_DEVICE_INDEX=-1 is out of range: platform 0 \"Alpha\" has 1 gpu device; using device 0"}},
        {"no device of the type on the only platform", {{"Portable Computing Language", "cpu"}}, CL_DEVICE_TYPE_GPU,
            "", "", nullptr, "no gpu device on platform Portable Computing Language; it has: cpu" + TYPE_HINT, {}},
        {"no device of the type on any platform", {{"Alpha", "cpu"}, {"Beta", "cpu accelerator"}},
            CL_DEVICE_TYPE_GPU, "", "", nullptr,
            "no gpu device on any of the 2 platforms: Alpha has: cpu; Beta has: cpu, accelerator" + TYPE_HINT, {}},
        {"a chosen platform without the type is not replaced", {{"Alpha", "cpu"}, {"Beta", "gpu"}},
            CL_DEVICE_TYPE_GPU, "alpha", "", nullptr, "no gpu device on platform Alpha; it has: cpu" + TYPE_HINT, {}},
        {"a platform without any device", {{"Alpha", ""}}, CL_DEVICE_TYPE_ALL, "", "", nullptr,
            "no device on platform Alpha; it has: no device", {}},
        {"no platform at all", {}, CL_DEVICE_TYPE_GPU, "", "", nullptr,
            "no OpenCL platform: clGetPlatformIDs failed with CL_PLATFORM_NOT_FOUND_KHR (-1001): the ICD loader "
            "found no OpenCL driver; OCL_ICD_VENDORS names a .icd file or a directory of them (default "
            "/etc/OpenCL/vendors)",
            {}},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(c.platforms);
        OpenclDeviceRequest request;
        request.type = c.type;
        request.platform = c.platform;
        // The warnings begin with this name, followed by "=" and the value, as in
        // "TARVO_OPENCL_PLATFORM=2".
        request.platformSetting = tarvo::OPENCL_PLATFORM_ENV;
        request.deviceIndex = c.deviceIndex;
        request.deviceIndexSetting = tarvo::OPENCL_DEVICE_INDEX_ENV;
        const OpenclDeviceChoice choice = tarvo::ChooseOpenclDevice(FAKE, request);
        // Compared ahead of the branch because a warning can accompany a successful choice, and
        // because the ASSERT below would leave the test before reaching it.
        EXPECT_EQ(choice.warnings, c.warnings);
        if (c.device == nullptr) {
            EXPECT_NE(choice.status, CL_SUCCESS);
            EXPECT_EQ(choice.device, nullptr);
            EXPECT_EQ(choice.reason, c.reason);
        } else {
            // Stops the whole test, not just this case, since without a device there is no name to
            // query and nothing to release.
            ASSERT_EQ(choice.status, CL_SUCCESS) << choice.reason;
            EXPECT_EQ(DeviceName(choice.device), c.device);
            EXPECT_TRUE(choice.reason.empty()) << choice.reason;
            EXPECT_EQ(clReleaseDevice(choice.device), CL_SUCCESS);
        }
        // The devices handed out on the way were given back; ours was released above.
        EXPECT_EQ(FakeClLive("device"), 0U);
        EXPECT_EQ(FakeClBadReleases(), 0U);
    }
}

// A tool sets the variables from its options; its messages name what the
// user typed, so that the advice works when followed.
TEST(OpenclDeviceChoice, SettingsGivenAsOptionsAreNamedAsTyped)
{
    struct Case {
        const char* what;
        const char* platform;
        const char* deviceIndex;
        std::string reason; // exactly, "" when a device is chosen
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"no device of the type", "", "", "no gpu device on platform Alpha; it has: cpu; use --device cpu", {}},
        {"a platform out of range", "5", "", "no gpu device on platform Alpha; it has: cpu; use --device cpu",
            {"--platform 5 is out of range: there is 1 platform (0 \"Alpha\"); using the default choice"}},
        {"a name that matches no platform", "nvidia", "",
            "no gpu device on platform Alpha; it has: cpu; use --device cpu",
            {"--platform nvidia names no platform (0 \"Alpha\"); using the default choice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The platform has a cpu device only, while the requests below leave the type at its
        // default, gpu. Each case therefore ends in a reason, and a platform setting that fails to
        // match adds its warning to it.
        Configure({{"Alpha", "cpu"}});
        OpenclDeviceRequest request;
        // An option is named with a space before the value, so the advice reads "use --device cpu"
        // rather than "set TARVO_OPENCL_DEVICE_TYPE=cpu".
        request.typeSetting = "--device";
        request.platform = c.platform;
        request.platformSetting = "--platform";
        request.deviceIndex = c.deviceIndex;
        request.deviceIndexSetting = "--device-index";
        const OpenclDeviceChoice choice = tarvo::ChooseOpenclDevice(FAKE, request);
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_EQ(choice.warnings, c.warnings);
    }
    // The index is checked apart from the table because its warning needs a device of the type to
    // fall back to. Here one cpu device leaves 0 as the valid index, so "3" yields device 0 and a
    // warning.
    Configure({{"Alpha", "cpu"}});
    OpenclDeviceRequest request;
    request.type = CL_DEVICE_TYPE_CPU;
    request.deviceIndex = "3";
    request.deviceIndexSetting = "--device-index";
    const OpenclDeviceChoice choice = tarvo::ChooseOpenclDevice(FAKE, request);
    ASSERT_NE(choice.device, nullptr) << choice.reason;
    EXPECT_EQ(clReleaseDevice(choice.device), CL_SUCCESS);
    EXPECT_EQ(choice.warnings,
        std::vector<std::string>{"--device-index 3 is out of range: platform 0 \"Alpha\" has 1 cpu device; using device 0"});
}

// An error from the driver is passed on as the status and named in the reason, instead of being
// reported as a platform that has no gpu device.
TEST(OpenclDeviceChoice, AFailingDeviceQueryIsNamed)
{
    Configure({{"Alpha", "gpu"}});
    FakeClFailCall("clGetDeviceIDs", 1, CL_OUT_OF_HOST_MEMORY);
    const OpenclDeviceChoice choice = tarvo::ChooseOpenclDevice(FAKE, OpenclDeviceRequest{});
    EXPECT_EQ(choice.status, CL_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(choice.reason, "no gpu device: clGetDeviceIDs failed with CL_OUT_OF_HOST_MEMORY (-6)");
}

// A platform without devices keeps its place in the listing, so an entry's position still equals
// the platform index. Its own status records CL_DEVICE_NOT_FOUND, while the listing as a whole
// succeeds.
TEST(OpenclDeviceChoice, ListsEveryPlatformAndDevice)
{
    Configure({{"Alpha", "gpu cpu"}, {"Beta", ""}, {"Gamma", "accelerator"}});
    // Width and height differ so that a swap of the two would show.
    FakeClSetImage2DMax(8192, 4096);
    std::vector<tarvo::OpenclPlatformListing> listing;
    std::string reason;
    ASSERT_EQ(tarvo::ListOpenclDevices(FAKE, listing, reason), CL_SUCCESS) << reason;
    ASSERT_EQ(listing.size(), 3U);
    EXPECT_EQ(listing[0].name, "Alpha");
    EXPECT_EQ(listing[1].name, "Beta");
    EXPECT_EQ(listing[1].status, CL_DEVICE_NOT_FOUND);
    EXPECT_TRUE(listing[1].devices.empty());
    // The sizes are asserted before the entries are indexed, as reading past the end would be
    // undefined behaviour.
    ASSERT_EQ(listing[0].devices.size(), 2U);
    ASSERT_EQ(listing[2].devices.size(), 1U);
    // Refers into the listing, so it must not be used after the listing is cleared below.
    const tarvo::OpenclDeviceDescription& cpu = listing[0].devices[1];
    EXPECT_EQ(cpu.name, "Fake device 0.1");
    EXPECT_EQ(cpu.type, static_cast<cl_device_type>(CL_DEVICE_TYPE_CPU));
    EXPECT_TRUE(cpu.fp16);
    EXPECT_EQ(tarvo::HalfFpConfigText(cpu.halfFpConfig), "inf-nan round-to-nearest");
    EXPECT_EQ(cpu.image2dMaxWidth, 8192U);
    EXPECT_EQ(cpu.image2dMaxHeight, 4096U);
    // The braces make the shift 64 bits wide; the value is 1073741824 bytes, or 1 GiB.
    EXPECT_EQ(cpu.maxMemAllocSize, cl_ulong{1} << 30);
    EXPECT_STREQ(tarvo::OpenclDeviceTypeName(listing[2].devices[0].type), "accelerator");
    EXPECT_EQ(FakeClLive("device"), 0U) << "every device listed is given back";

    // Without the extension there is no half configuration to report.
    FakeClSetExtensions("cl_khr_fp16_extra");
    // Emptied so that entry 0 can come only from the second call.
    listing.clear();
    ASSERT_EQ(tarvo::ListOpenclDevices(FAKE, listing, reason), CL_SUCCESS) << reason;
    // The extension set above merely begins with cl_khr_fp16, so a plain substring search would
    // wrongly report half support here.
    EXPECT_FALSE(listing[0].devices[0].fp16);
    EXPECT_EQ(tarvo::HalfFpConfigText(listing[0].devices[0].halfFpConfig), "none");
}

TEST(OpenclDeviceChoice, SettingsComeFromTheEnvironmentOrTheSystemParameters)
{
    struct Source {
        const char* what;
        void (*read)(OpenclDeviceRequest&);
        // The variable the test sets, as opposed to the setting name the request must report. The
        // two are equal for the environment; for the parameter persist.tarvo.opencl_platform the
        // variable has the prefix SYSPARAM_ and underscores for dots.
        const char* platformVariable;
        const char* indexVariable;
        const char* platformSetting;
        const char* indexSetting;
    };
    const Source sources[] = {
        {"environment", &tarvo::ReadOpenclDeviceSettingsFromEnvironment, "TARVO_OPENCL_PLATFORM",
            "TARVO_OPENCL_DEVICE_INDEX", "TARVO_OPENCL_PLATFORM", "TARVO_OPENCL_DEVICE_INDEX"},
        {"system parameters", &tarvo::ReadOpenclDeviceSettingsFromParameters, "SYSPARAM_persist_tarvo_opencl_platform",
            "SYSPARAM_persist_tarvo_opencl_device_index", "persist.tarvo.opencl_platform",
            "persist.tarvo.opencl_device_index"},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        ASSERT_EQ(setenv(source.platformVariable, "oclgrind", 1), 0);
        ASSERT_EQ(setenv(source.indexVariable, "3", 1), 0);
        OpenclDeviceRequest request;
        source.read(request);
        EXPECT_EQ(request.platform, "oclgrind");
        EXPECT_EQ(request.deviceIndex, "3");
        EXPECT_EQ(request.platformSetting, source.platformSetting);
        EXPECT_EQ(request.deviceIndexSetting, source.indexSetting);
        ASSERT_EQ(unsetenv(source.platformVariable), 0);
        ASSERT_EQ(unsetenv(source.indexVariable), 0);
        // Reads into the same request on purpose: a variable that is no longer set must replace
        // the earlier value with an empty string, not leave "oclgrind" or "3" behind.
        source.read(request);
        EXPECT_EQ(request.platform, "");
        EXPECT_EQ(request.deviceIndex, "");
    }
}

} // namespace
