// The plug-in's reasons, worded as the plug-in words them, picked out of its
// info messages for tarvo-run to say again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tarvo_run/plugin_reasons.h"

namespace {

using tarvo_run::PluginReasons;
using Texts = std::vector<std::string>;

// It opens with the word "image" and names no node, so the join test can put "its output " in
// front of it and get one readable sentence.
const std::string IMAGE = "image 70000x8 (width x height) not allocated: clCreateImage failed with "
                          "CL_INVALID_IMAGE_SIZE (-40); the device's largest 2-D image is 16384x16384, and this "
                          "one is larger";

// The list serves as both input and expected result, so a reason that is dropped, reworded,
// doubled or moved makes the two differ.
TEST(PluginReasons, EachReasonIsSaidInTheOrderLogged)
{
    // None of these says "its output image was not allocated", the wording that makes two messages
    // merge, so fourteen go in and fourteen come out.
    const Texts reasons = {
        "buffer of 32 bytes not allocated: clCreateBuffer failed with CL_INVALID_BUFFER_SIZE (-61); the device's "
        "largest allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) is 1073741824 bytes",
        "program upsample not built: clBuildProgram failed with CL_BUILD_PROGRAM_FAILURE (-11)",
        "program buffer2image not built: clCreateProgramWithSource failed with CL_INVALID_CONTEXT (-34); there is "
        "no OpenCL context (no device found, or the driver refused the context)",
        "kernel Bilinear of program upsample not created: clCreateKernel failed with CL_OUT_OF_RESOURCES (-5)",
        "node r (ResizeBilinear): its executor was not initialised",
        "node add (Add): no op definition for its type; besides Data, NetOutput, Const and CastT only the nodes "
        "CheckSupported accepts (ResizeBilinear) and the conversions the pass inserts are optimised",
        "op rs(ResizeBilinear): its launch failed",
        "node b (Buffer2Image) reads host input 0, and 0 input buffers were given",
        "node i (Image2Buffer) writes host output 0, and 0 output buffers were given",
        "node out (NetOutput): no output description 0 beside input 0; the border pass reads one at each input's "
        "index (for NetOutput, the data type the host wants back): add one per input with AddOutputDesc",
        "node x (Add): input 0, fed by node a, has no tensor description; add one with AddInputDesc",
        "no OpenCL context on platform Fake platform: clCreateContext failed with CL_OUT_OF_HOST_MEMORY (-6)",
        "no OpenCL command queue with profiling on platform Fake platform: clCreateCommandQueue failed with "
        "CL_INVALID_QUEUE_PROPERTIES (-35)",
    };
    EXPECT_EQ(PluginReasons(reasons), reasons);
}

TEST(PluginReasons, OtherInfoMessagesAreLeftOut)
{
    // Some notes begin like real reasons: "program upsample: built" beside "program upsample not
    // built", "node r: aligned" beside "node r (ResizeBilinear): its executor". A filter that
    // looked at the leading word or name alone would let them through.
    const Texts notes = {
        "program cache in /tmp/cache",
        "program upsample: built from source and stored in the program cache",
        "OpenCL platform 0 \"Portable Computing Language\", cpu device 0 \"cpu\": the float fallback path (no "
        "cl_khr_fp16)",
        "node r: aligned corners, half coordinates, kernel BilinearAlignCorners",
        "GraphExecutor init success. dumpSwitch_:0",
        "profiler_:1",
    };
    EXPECT_EQ(PluginReasons(notes), Texts{});
    // A reason between two notes comes out alone, so a neighbour that is left out must not take
    // the reason with it.
    EXPECT_EQ(PluginReasons({notes[0], "op rs(ResizeBilinear): its launch failed", notes[1]}),
        Texts{"op rs(ResizeBilinear): its launch failed"});
}

TEST(PluginReasons, ARefusedImageIsJoinedWithItsNode)
{
    // Two messages become one: the node's line gives everything up to "its output ", and the
    // image's line, which comes first in the log, replaces the rest.
    EXPECT_EQ(PluginReasons({IMAGE, "node resize (ResizeBilinear): its output image was not allocated"}),
        Texts{"node resize (ResizeBilinear): its output " + IMAGE});
    // Without the node's line the image is said alone; the node's line alone says nothing new.
    EXPECT_EQ(PluginReasons({IMAGE}), Texts{IMAGE});
    // The result is empty, not the bare sentence, because that line gives no cause.
    EXPECT_EQ(PluginReasons({"node resize (ResizeBilinear): its output image was not allocated"}), Texts{});
}

} // namespace
