// Control interface of the fake OpenCL driver: configure the in-memory
// platform, script failures and count every object, so tests can prove
// that each OpenCL object is released exactly once.
#ifndef TESTS_FAKE_CL_CONTROL_H
#define TESTS_FAKE_CL_CONTROL_H

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Drops every object, counter and script and restores the defaults:
// one platform with one GPU device, extensions "cl_khr_fp16 cl_khr_byte_addressable_store",
// largest 2-D image 16384 x 16384, builds succeed, events report start 1000 and end 3000.
void FakeClReset(void);

// Configuration; affects calls made afterwards.
void FakeClSetPlatformCount(cl_uint count);
void FakeClSetDevices(cl_uint count, cl_device_type type); // the devices of every platform
// Platform `index` (counted from 0, below the platform count) gets its own
// name and devices: one per word of `types` ("gpu", "cpu", "accelerator";
// empty for none), in that order.
void FakeClSetPlatform(cl_uint index, const char* name, const char* types);
void FakeClSetExtensions(const char* extensions);
void FakeClSetImage2DMax(size_t width, size_t height);
// While set, clBuildProgram fails with CL_BUILD_PROGRAM_FAILURE and the build log is `log`.
void FakeClSetBuildFailure(int fail, const char* log);
void FakeClSetProfilingTimes(cl_ulong start, cl_ulong end);
// While set, clCreateProgramWithBinary refuses every binary (CL_INVALID_BINARY).
void FakeClSetBinariesRefused(int refused);
// What clGetDeviceInfo(CL_DRIVER_VERSION) answers (default "fake driver 1.0").
void FakeClSetDriverVersion(const char* version);
// What clGetDeviceInfo(CL_DEVICE_VERSION) answers (default "OpenCL 1.2 fake").
void FakeClSetDeviceVersion(const char* version);
// Program binaries (clGetProgramInfo) carry the build options, the names of
// the program's kernels launched so far and the source;
// clCreateProgramWithBinary accepts only such bytes.

// Fault injection: the nth call (1-based) of entry point `name`, counted from
// now, returns `code`; nth 0 makes every later call fail. Creating calls then
// return a null object and store `code` in their status output.
void FakeClFailCall(const char* name, unsigned nth, cl_int code);

// The nth kernel launch (1-based) accepted from now finishes with execution
// status `status` (negative: the command failed while executing), as
// clGetEventInfo and clWaitForEvents then report; nth 0 makes every later
// launch finish so, CL_COMPLETE withdraws the script. The launch itself is
// accepted.
void FakeClSetLaunchExecutionStatus(unsigned nth, cl_int status);
// While set, accepted launches stay CL_SUBMITTED until something waits for
// them, in queue order: clWaitForEvents up to the event waited for, any
// transfer for all of them. Turning it off finishes them all.
void FakeClSetDeferredLaunches(int deferred);
unsigned FakeClPendingLaunches(void); // launches accepted and not finished
// Calls hook(arg) inside the nth launch (1-based) accepted from now, after it
// is accepted; the hook must not call the driver.
void FakeClSetLaunchHook(unsigned nth, void (*hook)(void*), void* arg);

// Counters. kind is one of "context", "queue", "device", "program", "kernel", "mem", "event".
unsigned FakeClCallCount(const char* name); // calls of one entry point since the last reset
unsigned FakeClCreated(const char* kind);
unsigned FakeClReleased(const char* kind);
unsigned FakeClLive(const char* kind);   // created (plus retains) minus releases
unsigned FakeClBadReleases(void);        // releases of unknown or already dead objects
// Calls made on a thread after its thread-local objects were destroyed (at
// exit: after the main thread's thread-local destructors), which a driver
// with per-thread state cannot take.
unsigned FakeClCallsAfterThreadState(void);
unsigned FakeClReleasedBuiltPrograms(void); // releases of programs that were once built
unsigned FakeClLiveUnbuiltPrograms(void);   // live programs without a successful build

// Call recording: on clears the record and starts it, off stops it and keeps it. Every
// entry point call is recorded in order, by name.
void FakeClRecordCalls(int on);
unsigned FakeClRecordedCallCount(void);
const char* FakeClRecordedCall(unsigned index); // null beyond the record

// Inspection of the last calls.
cl_device_type FakeClLastDeviceType(void);   // type asked of clGetDeviceIDs
size_t FakeClLastSourceLength(void);          // length given to clCreateProgramWithSource
int FakeClLastSourceNulTerminated(void);      // the byte after that length was NUL
const char* FakeClLastSource(void);           // a copy of that source text
const char* FakeClLastBuildOptions(void);     // null when the options were null
unsigned FakeClBuildCount(void);              // clBuildProgram calls that succeeded
// Kernel argument bound at `index` of `kernel` (size 0 when unbound); copies up to `capacity` bytes.
size_t FakeClKernelArg(cl_kernel kernel, cl_uint index, void* value, size_t capacity);
const char* FakeClKernelName(cl_kernel kernel);

// Queue properties given at creation (0 when the queue is unknown).
cl_command_queue_properties FakeClQueueProperties(cl_command_queue queue);
// A live memory object as the driver holds it: its flags and byte size
// (images: width x height x bytes per pixel, rows packed); 0 when unknown.
cl_mem_flags FakeClMemFlags(cl_mem mem);
size_t FakeClMemSize(cl_mem mem);
// Host-side access to a live memory object's bytes, e.g. to fill an image
// that no entry point writes; returns the bytes copied, 0 when unknown or
// out of range.
size_t FakeClWriteMem(cl_mem mem, size_t offset, const void* data, size_t size);
size_t FakeClReadMem(cl_mem mem, size_t offset, void* data, size_t size);
// The last clEnqueueNDRangeKernel that was accepted.
cl_uint FakeClLastWorkDim(void);
size_t FakeClLastGlobalWorkSize(cl_uint dim); // 0 beyond the work dimension
int FakeClLastLocalWorkSizeNull(void);
// Blocking flag of the last accepted buffer or image transfer.
int FakeClLastTransferBlocking(void);

#ifdef __cplusplus
}
#endif

#endif // TESTS_FAKE_CL_CONTROL_H
