// An in-memory OpenCL 1.2 driver for tests: it validates its arguments the
// way a real driver does, computes nothing, and counts every object so that a
// test can prove each one is released exactly once.
//
// Handles are numbers from a counter that never restarts, not addresses: an
// unknown, stale or foreign handle is looked up and refused, never followed.
#include "fake_cl_control.h"

#include <CL/cl_ext.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One list feeds both the Fn enum and FN_NAMES, so a name added here gets its index, call counter,
// fault script and lookup by name together. The entry points are expanded in the order written,
// and the position in the list is the index.
#define FAKE_CL_ENTRY_POINTS(X)                                                                  \
    X(clGetPlatformIDs) X(clGetDeviceIDs) X(clGetDeviceInfo) X(clCreateContext)                 \
    X(clCreateCommandQueue) X(clReleaseCommandQueue) X(clReleaseDevice) X(clReleaseContext)     \
    X(clCreateProgramWithSource) X(clBuildProgram) X(clGetProgramBuildInfo) X(clCreateKernel)   \
    X(clSetKernelArg) X(clEnqueueNDRangeKernel) X(clWaitForEvents) X(clReleaseKernel)           \
    X(clGetEventProfilingInfo) X(clReleaseEvent) X(clCreateImage) X(clEnqueueReadImage)         \
    X(clReleaseMemObject) X(clCreateBuffer) X(clEnqueueReadBuffer) X(clEnqueueWriteBuffer)        \
    X(clGetPlatformInfo) X(clGetProgramInfo) X(clCreateProgramWithBinary) X(clReleaseProgram)    \
    X(clGetEventInfo)

// Each entry expands to FN_ followed by its name, so clGetPlatformIDs becomes FN_clGetPlatformIDs
// with value 0. FN_COUNT comes last and so equals the number of entry points; it sizes the
// per-call arrays in Model.
enum Fn : unsigned {
#define FAKE_CL_ENUM(name) FN_##name,
    FAKE_CL_ENTRY_POINTS(FAKE_CL_ENUM)
#undef FAKE_CL_ENUM
    FN_COUNT
};

// Indexed by Fn. The strings are literals, so FakeClRecordedCall can hand out these pointers and a
// reset does not invalidate them.
constexpr const char* FN_NAMES[FN_COUNT] = {
#define FAKE_CL_NAME(name) #name,
    FAKE_CL_ENTRY_POINTS(FAKE_CL_NAME)
#undef FAKE_CL_NAME
};

// Counted kinds first, in the order of KIND_NAMES.
enum Kind : unsigned { CONTEXT, QUEUE, DEVICE, PROGRAM, KERNEL, MEM, EVENT, COUNTED_KINDS, PLATFORM = COUNTED_KINDS };
// The order must match Kind, because KindIndex returns a position in this table and the created
// and released counters are indexed by the enum value. PLATFORM has the value COUNTED_KINDS, so it
// has no name here and no counter.
constexpr const char* KIND_NAMES[COUNTED_KINDS] = {"context", "queue", "device", "program", "kernel", "mem", "event"};

// A misspelt name in a test would otherwise count nothing and pass quietly.
[[noreturn]] void Misuse(const char* what, const char* name)
{
    std::fprintf(stderr, "fake OpenCL: unknown %s \"%s\"\n", what, name == nullptr ? "(null)" : name);
    // Aborting stops the test run at the bad call. FnIndex and KindIndex rely on this function not
    // returning, as they have no return value after their loops.
    std::abort();
}

unsigned FnIndex(const char* name)
{
    // A null name fails the loop condition at once and so ends in Misuse, without reaching strcmp.
    // The control functions call this before they take the lock.
    for (unsigned i = 0; name != nullptr && i < FN_COUNT; ++i) {
        if (std::strcmp(FN_NAMES[i], name) == 0) {
            return i;
        }
    }
    Misuse("entry point", name);
}

unsigned KindIndex(const char* kind)
{
    for (unsigned i = 0; kind != nullptr && i < COUNTED_KINDS; ++i) {
        if (std::strcmp(KIND_NAMES[i], kind) == 0) {
            return i;
        }
    }
    Misuse("object kind", kind);
}

using Handle = std::uintptr_t;

// Base of everything kept in Model::objects. An object whose references drop to zero stays in the
// map as a dead entry until a reset, which is how a second release is recognised as bad. The
// virtual destructor lets the map own derived types, and the virtual function also makes the
// dynamic_cast in clBuildProgram possible.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    cl_uint refs = 1;
};

// An object whose type carries its kind, for Find and Release.
template <Kind K>
struct Typed : Object {
    static constexpr Kind KIND = K;
    Typed() : Object(K) {}
};

// BuildPlatforms creates devices with no references, so Add does not count them. Each handle given
// out by clGetDeviceIDs adds one to refs and one to the "device" counter: asking twice for the
// same device needs two clReleaseDevice calls to bring the live count back to zero.
struct Device : Typed<DEVICE> {
    Device() { refs = 0; } // references count hand-outs of clGetDeviceIDs
    Handle platform = 0;
    cl_device_type type = CL_DEVICE_TYPE_GPU;
    std::string name;
};

struct Platform : Typed<PLATFORM> {
    std::vector<Handle> devices;
    std::string name = "Fake platform";
};

struct Context : Typed<CONTEXT> {
    std::vector<Handle> devices;
};

struct Queue : Typed<QUEUE> {
    Handle context = 0;
    Handle device = 0;
    cl_command_queue_properties properties = 0;
};

// SCALAR has a size known from the source text and must be bound with exactly that size.
// ANY_SCALAR is a by-value parameter whose type ScalarSize does not know, such as a struct, and
// takes any size but zero.
enum class ArgClass { SCALAR, ANY_SCALAR, BUFFER, IMAGE, LOCAL, SAMPLER };

struct ArgType {
    ArgClass cls = ArgClass::ANY_SCALAR;
    size_t size = 0; // SCALAR only
};

struct KernelSig {
    std::string name;
    std::vector<ArgType> args;
};

// Status and everBuilt answer different questions: a failed rebuild sets status to CL_BUILD_ERROR
// and stops new kernels from being made, while everBuilt stays true so that the release still
// counts as that of a built program.
struct Program : Typed<PROGRAM> {
    Handle context = 0;
    std::string source;
    std::vector<KernelSig> kernels;
    cl_build_status status = CL_BUILD_NONE;
    bool everBuilt = false;
    std::string log;
    std::string options;
    std::string launched; // kernels launched so far, one name per line: part of the binary, as a driver's
                          // compiled launch variants are
};

// The value is copied when the argument is set, so later changes of the caller's variable have no
// effect. The mem field is nonzero only for a non-null buffer or image; clEnqueueNDRangeKernel
// uses it to check that the object is still live at launch.
struct Binding {
    bool set = false;
    size_t size = 0;
    std::vector<unsigned char> bytes;
    Handle mem = 0;
};

struct Kernel : Typed<KERNEL> {
    Handle program = 0;
    Handle context = 0;
    KernelSig sig;
    std::vector<Binding> args;
};

// The size is the logical byte size and is set at creation, while data may still be empty. Range
// checks must therefore use size, never data.size(). Width, height and pixel are filled in for
// images only.
struct Mem : Typed<MEM> {
    Handle context = 0;
    cl_mem_flags flags = 0;
    bool image = false;
    size_t size = 0;
    size_t width = 0;
    size_t height = 0;
    size_t pixel = 0;
    std::vector<unsigned char> data; // allocated on first write: images up to the maximum stay cheap
};

// The times and the profiling flag are copied from the configuration and the queue when the event
// is made, so changing the profiling times later does not alter existing events. A deferred launch
// starts as CL_SUBMITTED instead of the default status.
struct Event : Typed<EVENT> {
    Handle context = 0;
    cl_int status = CL_COMPLETE; // every command completes when it is enqueued
    bool profiling = false;
    cl_ulong start = 0;
    cl_ulong end = 0;
};

// The field at is an absolute count, not a distance. If an entry point has been called 5 times and
// the 2nd call from now is to fail, at is 7. With every set, at is not consulted for entry point
// faults.
struct Script {
    bool active = false;
    bool every = false;
    unsigned at = 0; // the call count at which the fault fires
    cl_int code = CL_SUCCESS;
};

// A platform configured on its own: its name and its devices' types.
struct PlatformConfig {
    std::string name;
    std::vector<cl_device_type> deviceTypes;
};

// The platform and device fields take effect only when BuildPlatforms runs again, so their setters
// also mark the platforms stale. The other fields are read at the moment of each call. An entry in
// platforms overrides deviceCount and deviceType for that index alone.
struct Config {
    cl_uint platformCount = 1;
    std::map<cl_uint, PlatformConfig> platforms;
    cl_uint deviceCount = 1;
    cl_device_type deviceType = CL_DEVICE_TYPE_GPU;
    std::string extensions = "cl_khr_fp16 cl_khr_byte_addressable_store";
    size_t image2dMaxWidth = 16384;
    size_t image2dMaxHeight = 16384;
    bool buildFails = false;
    std::string buildLog;
    bool binariesRefused = false;
    std::string driverVersion = "fake driver 1.0";
    std::string deviceVersion = "OpenCL 1.2 fake";
    cl_ulong profilingStart = 1000;
    cl_ulong profilingEnd = 3000;
};

// Reported by clGetDeviceInfo and enforced at launch on the product of the local sizes: 16 x 16
// gives 256 and passes, 32 x 16 gives 512 and is refused.
constexpr size_t MAX_WORK_GROUP_SIZE = 256;
// That is 1073741824 bytes. It limits clCreateBuffer; images are limited by their width and height
// instead.
constexpr size_t MAX_MEM_ALLOC_SIZE = size_t{1} << 30;

// A launch accepted while launches are deferred. The final status is fixed when the launch is
// accepted, so changing the launch script afterwards does not affect it.
struct PendingLaunch {
    Handle event = 0;
    cl_int status = CL_COMPLETE; // the one it finishes with
    Handle program = 0;
    std::string line; // the kernel's name and a newline
};

// Everything a reset restores.
struct Model {
    // Entries are not erased one by one; only a reset empties the map. Handles kept inside other
    // objects, such as a program's context, can therefore still be looked up after that object was
    // released.
    std::map<Handle, std::unique_ptr<Object>> objects;
    std::vector<Handle> platforms;
    // Set at the start and by each setter that changes platforms or devices. The rebuild waits for
    // the next clGetPlatformIDs, so several setters in a row cost one rebuild.
    bool platformsStale = true;
    Config config;

    unsigned calls[FN_COUNT] = {};
    Script scripts[FN_COUNT];
    unsigned created[COUNTED_KINDS] = {};
    unsigned released[COUNTED_KINDS] = {};
    unsigned badReleases = 0;

    cl_device_type lastDeviceType = 0;
    size_t lastSourceLength = 0;
    bool lastSourceNul = false;
    std::string lastSource;
    bool lastOptionsNull = true;
    std::string lastOptions;
    unsigned buildCount = 0;
    cl_uint lastWorkDim = 0;
    size_t lastGlobal[3] = {};
    bool lastLocalNull = false;
    bool lastTransferBlocking = false;
    bool recordCalls = false;
    std::vector<Fn> callLog;
    unsigned releasedBuiltPrograms = 0;
    unsigned launches = 0;      // accepted kernel launches
    Script launchStatus;        // the execution status a scripted launch finishes with
    bool deferLaunches = false; // launches stay submitted until something waits
    // Launches not yet finished, in queue order.
    std::vector<PendingLaunch> pending;
    unsigned launchHookAt = 0;
    void (*launchHook)(void*) = nullptr;
    void* launchHookArg = nullptr;
    unsigned callsAfterThreadState = 0;
};

// The mutex and the handle counter sit outside Model so that a reset leaves them alone: the lock
// is held while the reset runs, and the counter has to go on from where it was.
struct State : Model {
    std::mutex mutex;
    Handle nextHandle = 0x1000; // never restarts, so handles from before a reset stay unknown

    // Assigns to the base part only. Fields added to Model are reset by this without further code;
    // fields added to State are not.
    void Reset() { static_cast<Model&>(*this) = Model{}; }
};

// A second pointer to the state made in S(), so that FreeState can delete it without creating one:
// if the driver was never used it is null and the delete does nothing.
State* g_state = nullptr;

// Never destroyed by a static destructor: the plug-in releases its objects
// from its own static destructors at exit, which may run after ours would.
State& S()
{
    // The initialiser of a function-local static runs once, even when several threads make their
    // first call together. It sets both pointers.
    static State* state = g_state = new State;
    return *state;
}

// Runs after every static destructor at exit, or when the library is unloaded.
__attribute__((destructor)) void FreeState()
{
    delete g_state;
    g_state = nullptr;
}

// A live object of type T, or null when the handle is unknown, stale or of
// another kind. Devices and platforms live as long as the state.
template <typename T>
T* Find(State& s, const void* handle)
{
    // The handle is used purely as a map key and is not dereferenced, so any value a test passes,
    // null included, ends in a failed lookup. The kind check is what makes the static_cast below
    // valid.
    auto it = s.objects.find(reinterpret_cast<Handle>(handle));
    if (it == s.objects.end() || it->second->kind != T::KIND) {
        return nullptr;
    }
    // Devices and platforms are exempt because their reference count does not tell whether they
    // exist: a device nobody holds a reference to has refs 0 and can still be passed to
    // clCreateContext.
    if (T::KIND != DEVICE && T::KIND != PLATFORM && it->second->refs == 0) {
        return nullptr;
    }
    return static_cast<T*>(it->second.get());
}

// Find, as a status: `invalid` when there is no such live object.
template <typename T>
cl_int Lookup(State& s, const void* handle, cl_int invalid, T*& object)
{
    // Sets the output in both cases, to null on failure. Callers wrap this in FAKE_CL_CHECK and
    // can then use the pointer without a further test.
    object = Find<T>(s, handle);
    return object == nullptr ? invalid : CL_SUCCESS;
}

// Returns from the innermost function, which in the entry points is the lambda handed to Call or
// Create, so the lock is released and the status goes through the common frame. The do-while form
// makes it a single statement.
#define FAKE_CL_CHECK(expr)                       \
    do {                                          \
        const cl_int fakeClStatus_ = (expr);      \
        if (fakeClStatus_ != CL_SUCCESS) {        \
            return fakeClStatus_;                 \
        }                                         \
    } while (0)

// Takes ownership and returns the new handle. Handles run 0x1000, 0x1010, 0x1020 and so on, so
// neither 0 nor 1 is ever given out; both values are used as markers elsewhere. Creating entry
// points call this after their last check, so a refused call leaves no object and no count behind.
template <typename T>
Handle Add(State& s, std::unique_ptr<T> object)
{
    const Handle h = s.nextHandle;
    s.nextHandle += 0x10;
    // Skips platforms, which have no counter, and devices, which start with no references and are
    // counted when handed out.
    if (object->kind < COUNTED_KINDS && object->refs > 0) {
        ++s.created[object->kind];
    }
    s.objects.emplace(h, std::move(object));
    return h;
}

// Compares whole words, so "cl_khr_fp16" is not found in a list that only holds a longer name
// starting with it.
bool ListsWord(const std::string& list, const std::string& word)
{
    std::istringstream words(list);
    std::string item;
    while (words >> item) {
        if (item == word) {
            return true;
        }
    }
    return false;
}

// Builds the configured platforms with their devices, unless the current ones are up to date.
// Earlier platforms are dropped from the list but stay in the object map, so handles a caller
// already holds keep working with their old devices.
void BuildPlatforms(State& s)
{
    if (!s.platformsStale) {
        return;
    }
    s.platforms.clear();
    for (cl_uint p = 0; p < s.config.platformCount; ++p) {
        auto platform = std::make_unique<Platform>();
        // Moving the unique_ptr into Add passes on ownership but does not move the object, so this
        // pointer stays valid. The platform has to be added first because each device stores its
        // handle.
        Platform* raw = platform.get();
        const Handle ph = Add(s, std::move(platform));
        const auto own = s.config.platforms.find(p);
        // The general device settings come first and are replaced as a whole when this index has
        // its own configuration. A platform configured with no types thus gets no devices,
        // whatever the general device count is.
        std::vector<cl_device_type> types(s.config.deviceCount, s.config.deviceType);
        if (own != s.config.platforms.end()) {
            raw->name = own->second.name;
            types = own->second.deviceTypes;
        }
        for (cl_uint d = 0; d < types.size(); ++d) {
            auto device = std::make_unique<Device>();
            device->platform = ph;
            device->type = types[d];
            // Names combine the platform and device index: the second device of the first platform
            // is "Fake device 0.1".
            device->name = "Fake device " + std::to_string(p) + "." + std::to_string(d);
            raw->devices.push_back(Add(s, std::move(device)));
        }
        s.platforms.push_back(ph);
    }
    s.platformsStale = false;
}

// Per-thread bookkeeping as real drivers keep it: made at a thread's first
// call, destroyed with the thread's other thread-local objects (for the main
// thread, inside exit() before any static destructor). A call after that
// would use freed memory in such a driver; here it is counted.
thread_local bool t_threadStateGone = false;

// Its only purpose is the destructor, which runs with the thread's other thread-local objects and
// leaves a mark. The flag is a plain bool without a destructor, so it can still be read
// afterwards.
struct ThreadState {
    ~ThreadState() { t_threadStateGone = true; }
};

void TouchThreadState(State& s)
{
    // This test must come before the static below is reached, since that object is already
    // destroyed when the flag is set.
    if (t_threadStateGone) {
        ++s.callsAfterThreadState;
        return;
    }
    // Constructed when the thread first gets here, which registers its destructor for the end of
    // that thread.
    static thread_local ThreadState state;
    (void)state;
}

// Counts the call and fires a scripted fault; CL_SUCCESS lets the call run.
cl_int Enter(State& s, Fn fn)
{
    TouchThreadState(s);
    // The count goes up before it is compared with the script, so a script set after 5 calls with
    // at 7 fires on the second call from then. Failing calls are counted and recorded as well.
    const unsigned n = ++s.calls[fn];
    if (s.recordCalls) {
        s.callLog.push_back(fn);
    }
    Script& script = s.scripts[fn];
    if (!script.active) {
        return CL_SUCCESS;
    }
    // A script for every call stays active until it is replaced, withdrawn or reset, whereas the
    // single-shot form below switches itself off when it fires.
    if (script.every) {
        return script.code;
    }
    if (n == script.at) {
        script.active = false;
        return script.code;
    }
    return CL_SUCCESS;
}

// The frame of every entry point: the state is locked, the call counted and
// a scripted fault fires before any check; exceptions must not cross the C
// boundary. `before` runs even when the fault fires (it records what the
// caller asked for).
template <typename Before, typename F>
cl_int Call(Fn fn, Before&& before, F&& body) noexcept
{
    // The lock is held for the whole body and std::mutex is not recursive, so code running inside
    // a body must not call another entry point or control function on the same thread: it would
    // block on itself.
    try {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        const cl_int injected = Enter(s, fn);
        // Runs after the call was counted and before the injected status is looked at. The body,
        // by contrast, is skipped when a fault fires, so a failed call changes no objects.
        before(s);
        return injected != CL_SUCCESS ? injected : body(s);
    } catch (...) {
        return CL_OUT_OF_HOST_MEMORY;
    }
}

// The form for entry points that have nothing to record up front; it passes an empty step to the
// three-argument frame.
template <typename F>
cl_int Call(Fn fn, F&& body) noexcept
{
    return Call(fn, [](State&) {}, std::forward<F>(body));
}

// The frame of a creating entry point: the body returns a status and sets
// `object`; the caller gets the object only with CL_SUCCESS, and the status
// in errcode_ret.
template <typename R, typename F>
R Create(Fn fn, cl_int* errcodeRet, F&& body) noexcept
{
    // Stays null when a scripted fault keeps the body from running. The body receives it by
    // reference and sets it as its last step before returning CL_SUCCESS.
    R object = nullptr;
    const cl_int err = Call(fn, [&](State& s) { return body(s, object); });
    if (errcodeRet != nullptr) {
        *errcodeRet = err;
    }
    return err == CL_SUCCESS ? object : nullptr;
}

// The three output arguments of a clGet*Info query, by the size protocol.
struct InfoOut {
    size_t size;
    void* value;
    size_t* sizeRet;

    // Serves both halves of the usual two-step query: with a null value only the size is reported,
    // with a value the bytes are copied. When the buffer is too small the call returns before
    // sizeRet is written, so the caller's variable keeps its old content.
    cl_int Bytes(const void* src, size_t n) const
    {
        if (value != nullptr) {
            if (size < n) {
                return CL_INVALID_VALUE;
            }
            std::memcpy(value, src, n);
        }
        if (sizeRet != nullptr) {
            *sizeRet = n;
        }
        return CL_SUCCESS;
    }
    // The terminating NUL is part of the reported size: the text "fake" answers 5 bytes, and a
    // buffer of 4 is refused with CL_INVALID_VALUE.
    cl_int String(const std::string& text) const { return Bytes(text.c_str(), text.size() + 1); }
    template <typename T>
    cl_int Value(const T& v) const
    {
        return Bytes(&v, sizeof(T));
    }
};

// Common body of the clRelease* functions. It searches the map itself instead of using Find,
// because Find accepts devices without references, while here a release beyond the hand-outs has
// to be counted as bad.
template <typename T>
cl_int Release(Fn fn, const void* handle, cl_int invalid)
{
    return Call(fn, [&](State& s) -> cl_int {
        auto it = s.objects.find(reinterpret_cast<Handle>(handle));
        if (it == s.objects.end() || it->second->kind != T::KIND || it->second->refs == 0) {
            ++s.badReleases;
            return invalid;
        }
        // Only the bytes of a dead memory object are given back; the entry itself stays so that a
        // repeated release is noticed. Swapping with an empty vector frees the storage, which
        // clear() need not do.
        if (--it->second->refs == 0 && T::KIND == MEM) {
            std::vector<unsigned char>().swap(static_cast<Mem*>(it->second.get())->data);
        }
        if (T::KIND == PROGRAM && static_cast<Program*>(it->second.get())->everBuilt) {
            ++s.releasedBuiltPrograms;
        }
        ++s.released[T::KIND];
        return CL_SUCCESS;
    });
}

// Expects a context handle that is in the map, since at() throws otherwise. That holds for a
// handle just looked up and for one stored in a program, even after that context was released.
bool ContextHasDevice(State& s, Handle context, const void* device)
{
    const auto* c = static_cast<const Context*>(s.objects.at(context).get());
    return std::find(c->devices.begin(), c->devices.end(), reinterpret_cast<Handle>(device)) != c->devices.end();
}

// The answer of clGetPlatformIDs and clGetDeviceIDs: the count, and as many
// of `list` as there is room for, each handed to `handOut`.
template <typename T, typename F>
cl_int ListOut(const std::vector<Handle>& list, cl_uint numEntries, T* entries, cl_uint* numRet, cl_int none,
               F&& handOut)
{
    // The reported count is the full number, not the number copied. With 3 devices and room for 2,
    // numRet gets 3, two entries are written and handOut runs twice.
    const auto count = static_cast<cl_uint>(list.size());
    if (numRet != nullptr) {
        *numRet = count;
    }
    if (count == 0) {
        return none;
    }
    // A null entries pointer is a pure count query: the loop does not run, so no references are
    // handed out and the caller has nothing to release.
    for (cl_uint i = 0; entries != nullptr && i < std::min(numEntries, count); ++i) {
        entries[i] = reinterpret_cast<T>(list[i]);
        handOut(list[i]);
    }
    return CL_SUCCESS;
}

cl_int CheckWaitList(State& s, cl_uint count, const cl_event* list, Handle context)
{
    // Count and list must agree: either both are empty or both are given. Each event must then be
    // live and belong to the context of the queue.
    if ((count == 0) != (list == nullptr)) {
        return CL_INVALID_EVENT_WAIT_LIST;
    }
    for (cl_uint i = 0; i < count; ++i) {
        Event* e = Find<Event>(s, list[i]);
        if (e == nullptr || e->context != context) {
            return CL_INVALID_EVENT_WAIT_LIST;
        }
    }
    return CL_SUCCESS;
}

// A finished command's event, with the configured device times.
void MakeEvent(State& s, const Queue& queue, cl_event* event, cl_int status = CL_COMPLETE)
{
    // Without an output pointer no event object is made, so nothing is counted that the caller
    // could not release.
    if (event == nullptr) {
        return;
    }
    auto e = std::make_unique<Event>();
    e->context = queue.context;
    e->status = status;
    // Copied from the queue now, as clGetEventProfilingInfo looks only at the event and the queue
    // may be gone by then.
    e->profiling = (queue.properties & CL_QUEUE_PROFILING_ENABLE) != 0;
    e->start = s.config.profilingStart;
    e->end = s.config.profilingEnd;
    *event = reinterpret_cast<cl_event>(Add(s, std::move(e)));
}

// Both the access flags and the host access flags may have at most one bit set; neither has to be
// given. CL_MEM_USE_HOST_PTR excludes the other two host pointer flags, while allocating and
// copying may be combined.
cl_int CheckMemFlags(cl_mem_flags flags, const void* hostPtr)
{
    constexpr cl_mem_flags access = CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY;
    constexpr cl_mem_flags hostAccess = CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS;
    constexpr cl_mem_flags known = access | hostAccess | CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR |
                                   CL_MEM_COPY_HOST_PTR;
    // Subtracting one and masking clears the lowest set bit, so the result is zero for no bit or
    // one bit. For the two lowest bits together, 3 & 2 leaves 2 and the flags are refused.
    const auto atMostOne = [](cl_mem_flags bits) { return (bits & (bits - 1)) == 0; };
    if ((flags & ~known) != 0 || !atMostOne(flags & access) || !atMostOne(flags & hostAccess)) {
        return CL_INVALID_VALUE;
    }
    if ((flags & CL_MEM_USE_HOST_PTR) != 0 && (flags & (CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0) {
        return CL_INVALID_VALUE;
    }
    const bool wantsHost = (flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0;
    // A host pointer is required with the use and copy flags and refused without them, so after
    // this check a non-null pointer means there are initial contents to copy.
    if (wantsHost != (hostPtr != nullptr)) {
        return CL_INVALID_HOST_PTR;
    }
    return CL_SUCCESS;
}

// Copies `size` bytes of a memory object starting at `offset`; reads of
// bytes never written give zeros.
void ReadBytes(const Mem& mem, size_t offset, void* dst, size_t size)
{
    // No range check here or in WriteBytes: callers make sure that offset and size lie within the
    // object, FitsIn being the usual way.
    if (mem.data.empty()) {
        std::memset(dst, 0, size);
    } else {
        std::memcpy(dst, mem.data.data() + offset, size);
    }
}

void WriteBytes(Mem& mem, size_t offset, const void* src, size_t size)
{
    // The first write allocates the whole object filled with zeros, so bytes around the written
    // range read as zero just as they did before. The allocation can throw, which the entry points
    // turn into CL_OUT_OF_HOST_MEMORY.
    if (mem.data.empty()) {
        mem.data.assign(mem.size, 0);
    }
    std::memcpy(mem.data.data() + offset, src, size);
}

// Subtracts instead of adding so that huge values cannot wrap. With offset 8, total 16 and size
// SIZE_MAX, the sum would wrap to 7 and look valid, while the comparison with 16 - 8 refuses it.
// The first test keeps the subtraction from wrapping.
bool FitsIn(size_t offset, size_t size, size_t total)
{
    return offset <= total && size <= total - offset;
}

// ---- Kernel signatures from the source text ----

bool IsIdent(char c)
{
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 may have. IsSpace does the same.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool IsSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string StripComments(const std::string& src)
{
    std::string out = src;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '/' && out[i + 1] == '/') {
            // A line comment is overwritten with spaces up to its newline, which is kept, so the
            // length of the text and the separation of the words around it do not change.
            for (; i < out.size() && out[i] != '\n'; ++i) {
                out[i] = ' ';
            }
        } else if (out[i] == '/' && out[i + 1] == '*') {
            size_t j = i;
            for (; j < out.size() && !(j >= i + 2 && out[j - 1] == '*' && out[j] == '/'); ++j) {
                out[j] = ' ';
            }
            if (j < out.size()) {
                out[j] = ' ';
            }
            i = j;
        }
    }
    return out;
}

// Splits text into identifiers and single "*" marks; other characters only separate words. For
// example "__global float* a" gives "__global", "float", "*", "a", and ParseParam recognises a
// pointer by the star.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (IsIdent(c)) {
            word += c;
        } else {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
            if (c == '*') {
                words.emplace_back("*");
            }
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// Byte size of a scalar or vector type, 0 when the name is not known. The name is split into a
// base and a width: "float4" is 4 x 4 = 16 bytes, and "int3" is also 16 because a vector of three
// takes the space of four.
size_t ScalarSize(const std::string& type)
{
    static const struct {
        const char* name;
        size_t size;
    } BASE[] = {{"char", 1}, {"uchar", 1}, {"bool", 1}, {"short", 2}, {"ushort", 2}, {"half", 2},
                {"int", 4}, {"uint", 4}, {"float", 4}, {"unsigned", 4}, {"long", 8}, {"ulong", 8},
                {"double", 8}, {"size_t", sizeof(size_t)}};
    for (const auto& base : BASE) {
        const size_t len = std::strlen(base.name);
        // A prefix match is not final: when the rest is neither empty nor a known width, the loop
        // goes on with the next base and ends in 0 if none fits.
        if (type.compare(0, len, base.name) != 0) {
            continue;
        }
        const std::string suffix = type.substr(len);
        if (suffix.empty()) {
            return base.size;
        }
        static const size_t WIDTHS[][2] = {{2, 2}, {3, 4}, {4, 4}, {8, 8}, {16, 16}};
        for (const auto& w : WIDTHS) {
            if (suffix == std::to_string(w[0])) {
                return base.size * w[1];
            }
        }
    }
    return 0;
}

// Classifies one parameter declaration. The order of the tests matters: image and sampler types
// are recognised by name first, then a star makes it a pointer, and what is left is passed by
// value.
ArgType ParseParam(const std::string& param)
{
    std::vector<std::string> words = Words(param);
    ArgType argType;
    const auto has = [&words](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    for (const std::string& w : words) {
        if (w.compare(0, 5, "image") == 0 && w.size() > 2 && w.compare(w.size() - 2, 2, "_t") == 0) {
            argType.cls = ArgClass::IMAGE;
            return argType;
        }
    }
    if (has("sampler_t")) {
        argType.cls = ArgClass::SAMPLER;
    } else if (has("*")) {
        // A pointer in local memory is bound by size alone, while a pointer with another address
        // space takes a memory object, so the two need different checks in BindArg.
        argType.cls = (has("__local") || has("local")) ? ArgClass::LOCAL : ArgClass::BUFFER;
    } else {
        static const char* const QUALIFIERS[] = {"const", "volatile", "__private", "private", "restrict",
                                                 "signed", "__const"};
        // Without qualifiers the last word is the parameter's name and the one before it the type:
        // "const unsigned int n" leaves "unsigned", "int", "n" and yields 4 bytes. An unknown type
        // yields 0 and becomes ANY_SCALAR.
        std::vector<std::string> type;
        for (const std::string& w : words) {
            if (std::find(std::begin(QUALIFIERS), std::end(QUALIFIERS), w) == std::end(QUALIFIERS)) {
                type.push_back(w);
            }
        }
        if (!type.empty()) {
            type.pop_back(); // the parameter's name
        }
        // "unsigned int" and friends: the last word carries the size.
        argType.size = type.empty() ? 0 : ScalarSize(type.back());
        argType.cls = argType.size == 0 ? ArgClass::ANY_SCALAR : ArgClass::SCALAR;
    }
    return argType;
}

// Splits the list that starts at the parenthesis at open and appends one ArgType per parameter.
// Commas count only at depth 1, so those inside nested parentheses, for example of an attribute,
// do not split a parameter.
bool ParseParams(const std::string& src, size_t open, std::vector<ArgType>& args)
{
    int depth = 0;
    size_t begin = open + 1;
    std::vector<std::string> params;
    for (size_t i = open; i < src.size(); ++i) {
        const char c = src[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            params.push_back(src.substr(begin, i - begin));
            break;
        } else if (c == ',' && depth == 1) {
            params.push_back(src.substr(begin, i - begin));
            begin = i + 1;
        }
        // The end of the text was reached with the list still open. A list whose closing
        // parenthesis is the very last character has already left the loop above and is accepted.
        if (i + 1 == src.size()) {
            return false;
        }
    }
    // Empty parentheses arrive here as one blank piece, and "(void)" as the single word void. Both
    // mean a kernel without arguments rather than one unnamed argument.
    if (params.size() == 1) {
        const std::vector<std::string> words = Words(params[0]);
        if (words.empty() || (words.size() == 1 && words[0] == "void")) {
            return true;
        }
    }
    for (const std::string& p : params) {
        args.push_back(ParseParam(p));
    }
    return true;
}

size_t SkipSpace(const std::string& s, size_t pos)
{
    while (pos < s.size() && IsSpace(s[pos])) {
        ++pos;
    }
    return pos;
}

// Kernels are the functions declared "__kernel void <name>(" or "kernel void <name>(".
std::vector<KernelSig> ParseKernels(const std::string& source)
{
    // Finds kernels by scanning for the keyword, not by compiling. From "__kernel void
    // add(__global float* a, int n)" it takes the name "add", a BUFFER and a SCALAR of 4 bytes.
    // Text that does not fit the pattern is passed over without an error.
    const std::string src = StripComments(source);
    std::vector<KernelSig> kernels;
    for (size_t pos = src.find("kernel"); pos != std::string::npos; pos = src.find("kernel", pos + 1)) {
        size_t before = pos;
        if (before >= 2 && src.compare(before - 2, 2, "__") == 0) {
            before -= 2;
        }
        const size_t after = pos + 6;
        // Requires the keyword to stand alone, with or without its leading underscores, so that
        // words such as "kernels" or "my_kernel" do not start a match.
        if ((before > 0 && IsIdent(src[before - 1])) || (after < src.size() && IsIdent(src[after]))) {
            continue;
        }
        size_t p = SkipSpace(src, after);
        // When p equals after there was no white space behind the keyword. The test below does the
        // same for "void", so that "voidadd" is not read as a return type and a name.
        if (p == after || src.compare(p, 4, "void") != 0) {
            continue;
        }
        const size_t nameBegin = SkipSpace(src, p + 4);
        if (nameBegin == p + 4) {
            continue;
        }
        size_t nameEnd = nameBegin;
        while (nameEnd < src.size() && IsIdent(src[nameEnd])) {
            ++nameEnd;
        }
        if (nameEnd == nameBegin) {
            continue;
        }
        KernelSig sig;
        sig.name = src.substr(nameBegin, nameEnd - nameBegin);
        const size_t open = SkipSpace(src, nameEnd);
        if (open < src.size() && src[open] == '(' && ParseParams(src, open, sig.args)) {
            kernels.push_back(std::move(sig));
        }
    }
    return kernels;
}

// Checks one argument against the parsed signature and stores it. The binding is written only
// after the checks have passed, so a refused call leaves the previous binding of that index in
// place.
cl_int BindArg(State& s, Kernel& kernel, cl_uint index, size_t size, const void* value)
{
    if (index >= kernel.sig.args.size()) {
        return CL_INVALID_ARG_INDEX;
    }
    const ArgType& argType = kernel.sig.args[index];
    Handle mem = 0;
    switch (argType.cls) {
        case ArgClass::IMAGE:
        case ArgClass::BUFFER: {
            if (size != sizeof(cl_mem)) {
                return CL_INVALID_ARG_SIZE;
            }
            cl_mem handle = nullptr;
            if (value != nullptr) {
                // The argument value is a pointer to a cl_mem, not the cl_mem itself. A null
                // pointer and a pointer to a null handle are treated alike from here on.
                std::memcpy(&handle, value, sizeof(handle));
            }
            // A buffer argument may be null; an image argument may not.
            if (handle == nullptr && argType.cls == ArgClass::BUFFER) {
                break;
            }
            Mem* m = Find<Mem>(s, handle);
            // The object must be live, of the right sort (an image cannot stand in for a buffer or
            // the reverse) and from the kernel's own context.
            if (m == nullptr || m->image != (argType.cls == ArgClass::IMAGE) || m->context != kernel.context) {
                return CL_INVALID_MEM_OBJECT;
            }
            mem = reinterpret_cast<Handle>(handle);
            break;
        }
        case ArgClass::LOCAL:
            // Local memory has a size but no contents, so a value is refused and the size must not
            // be zero.
            if (value != nullptr) {
                return CL_INVALID_ARG_VALUE;
            }
            if (size == 0) {
                return CL_INVALID_ARG_SIZE;
            }
            break;
        case ArgClass::SAMPLER:
            if (size != sizeof(cl_sampler)) {
                return CL_INVALID_ARG_SIZE;
            }
            if (value == nullptr) {
                return CL_INVALID_ARG_VALUE;
            }
            break;
        case ArgClass::SCALAR:
        case ArgClass::ANY_SCALAR:
            if ((argType.cls == ArgClass::SCALAR && size != argType.size) || size == 0) {
                return CL_INVALID_ARG_SIZE;
            }
            if (value == nullptr) {
                return CL_INVALID_ARG_VALUE;
            }
            break;
    }
    Binding& b = kernel.args[index];
    b.set = true;
    b.size = size;
    b.mem = mem;
    const auto* bytes = static_cast<const unsigned char*>(value);
    // A null value gives an empty range while size keeps what was passed: a local argument of 1024
    // has size 1024 and no bytes. FakeClKernelArg then reports 1024 and copies nothing.
    b.bytes.assign(bytes, bytes == nullptr ? bytes : bytes + size);
    return CL_SUCCESS;
}

// One row of the two tables below. For channel orders the size is a number of channels, for
// channel types a number of bytes per channel, so their product is the pixel size.
struct ImageFormatInfo {
    cl_uint value;
    size_t size;
};

constexpr ImageFormatInfo CHANNEL_ORDERS[] = {{CL_R, 1}, {CL_A, 1}, {CL_RG, 2}, {CL_RA, 2}, {CL_RGB, 3},
                                              {CL_RGBA, 4}, {CL_BGRA, 4}, {CL_ARGB, 4}, {CL_INTENSITY, 1},
                                              {CL_LUMINANCE, 1}, {CL_Rx, 1}, {CL_RGx, 2}, {CL_RGBx, 3},
                                              {CL_DEPTH, 1}, {CL_DEPTH_STENCIL, 1}};
// The types with size 0 are known but not offered by the device, so CheckImageFormat refuses them
// before the size is used. A type that becomes offered needs its real size here.
constexpr ImageFormatInfo CHANNEL_TYPES[] = {
    {CL_SNORM_INT8, 1}, {CL_SNORM_INT16, 2}, {CL_UNORM_INT8, 1}, {CL_UNORM_INT16, 2},
    {CL_UNORM_SHORT_565, 0}, {CL_UNORM_SHORT_555, 0}, {CL_UNORM_INT_101010, 0}, {CL_SIGNED_INT8, 1},
    {CL_SIGNED_INT16, 2}, {CL_SIGNED_INT32, 4}, {CL_UNSIGNED_INT8, 1}, {CL_UNSIGNED_INT16, 2},
    {CL_UNSIGNED_INT32, 4}, {CL_HALF_FLOAT, 2}, {CL_FLOAT, 4}, {CL_UNORM_INT24, 0}};

const ImageFormatInfo* FindFormat(const ImageFormatInfo* begin, const ImageFormatInfo* end, cl_uint value)
{
    const ImageFormatInfo* it =
        std::find_if(begin, end, [value](const ImageFormatInfo& f) { return f.value == value; });
    return it == end ? nullptr : it;
}

// Well-formed formats the device does not offer are refused as unsupported;
// what it offers is RGBA and R in the plain 8-bit, 32-bit and float types.
cl_int CheckImageFormat(const cl_image_format* format, size_t& pixel)
{
    if (format == nullptr) {
        return CL_INVALID_IMAGE_FORMAT_DESCRIPTOR;
    }
    const ImageFormatInfo* order =
        FindFormat(std::begin(CHANNEL_ORDERS), std::end(CHANNEL_ORDERS), format->image_channel_order);
    const ImageFormatInfo* type =
        FindFormat(std::begin(CHANNEL_TYPES), std::end(CHANNEL_TYPES), format->image_channel_data_type);
    // A value in neither table is a malformed descriptor, which is a different error from a valid
    // format the device lacks.
    if (order == nullptr || type == nullptr) {
        return CL_INVALID_IMAGE_FORMAT_DESCRIPTOR;
    }
    const bool orderOffered = order->value == CL_RGBA || order->value == CL_R;
    const bool typeOffered = type->value == CL_HALF_FLOAT || type->value == CL_FLOAT ||
                             type->value == CL_UNORM_INT8 || type->value == CL_UNSIGNED_INT8 ||
                             type->value == CL_SIGNED_INT32 || type->value == CL_UNSIGNED_INT32;
    if (!orderOffered || !typeOffered) {
        return CL_IMAGE_FORMAT_NOT_SUPPORTED;
    }
    // CL_RGBA with CL_HALF_FLOAT gives 4 x 2 = 8 bytes, CL_R with CL_FLOAT gives 1 x 4 = 4. The
    // output is written only on success.
    pixel = order->size * type->size;
    return CL_SUCCESS;
}

// Needs the pixel size from CheckImageFormat, so that check has to run first; a pixel of 0 would
// break the remainder test on the row pitch.
cl_int CheckImageDesc(const State& s, const cl_image_desc* desc, size_t pixel, const void* hostPtr)
{
    if (desc == nullptr) {
        return CL_INVALID_IMAGE_DESCRIPTOR;
    }
    if (desc->image_type != CL_MEM_OBJECT_IMAGE2D) {
        // Valid OpenCL, but only 2-D images are modelled.
        return desc->image_type == CL_MEM_OBJECT_IMAGE1D || desc->image_type == CL_MEM_OBJECT_IMAGE3D ||
                       desc->image_type == CL_MEM_OBJECT_IMAGE1D_ARRAY ||
                       desc->image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY ||
                       desc->image_type == CL_MEM_OBJECT_IMAGE1D_BUFFER
                   ? CL_IMAGE_FORMAT_NOT_SUPPORTED
                   : CL_INVALID_IMAGE_DESCRIPTOR;
    }
    if (desc->num_mip_levels != 0 || desc->num_samples != 0 || desc->buffer != nullptr) {
        return CL_INVALID_IMAGE_DESCRIPTOR;
    }
    if (desc->image_width == 0 || desc->image_height == 0 || desc->image_width > s.config.image2dMaxWidth ||
        desc->image_height > s.config.image2dMaxHeight) {
        return CL_INVALID_IMAGE_SIZE;
    }
    // A row pitch describes the layout of host memory, so it makes no sense without a host pointer
    // and must then be 0.
    if (hostPtr == nullptr && desc->image_row_pitch != 0) {
        return CL_INVALID_IMAGE_DESCRIPTOR;
    }
    // A pitch of 0 means packed rows. For a width of 10 with 4-byte pixels, 40 and 48 are
    // accepted, 36 is shorter than a row and 42 is not a whole number of pixels.
    if (desc->image_row_pitch != 0 &&
        (desc->image_row_pitch < desc->image_width * pixel || desc->image_row_pitch % pixel != 0)) {
        return CL_INVALID_IMAGE_DESCRIPTOR;
    }
    return CL_SUCCESS;
}

// The queue and memory object of a transfer: both live, of one context, the
// object an image or a buffer as `image` says.
cl_int TransferTargets(State& s, cl_command_queue queue, cl_mem mem, bool image, Queue*& q, Mem*& m)
{
    // The order decides which status a call with several mistakes returns: queue first, then
    // memory object, its sort, and last the context. Both outputs can be used once this returns
    // CL_SUCCESS.
    FAKE_CL_CHECK(Lookup(s, queue, CL_INVALID_COMMAND_QUEUE, q));
    FAKE_CL_CHECK(Lookup(s, mem, CL_INVALID_MEM_OBJECT, m));
    if (m->image != image) {
        return CL_INVALID_MEM_OBJECT;
    }
    return m->context == q->context ? CL_SUCCESS : CL_INVALID_CONTEXT;
}

// Finishes the deferred launches in queue order, up to and including the one
// of `upTo` (all of them when it is 0 or not pending).
void Finished(State& s, const PendingLaunch& launch)
{
    // The program may have been released between the launch and its completion. It is then no
    // longer found and there is no binary left to record the launch in.
    Program* owner = Find<Program>(s, reinterpret_cast<void*>(launch.program));
    if (owner != nullptr && owner->launched.find(launch.line) == std::string::npos) {
        owner->launched += launch.line;
    }
}

void CompleteLaunches(State& s, Handle upTo)
{
    // Starts as "all" and shrinks when upTo is found. With launches A, B and C pending, completing
    // up to B finishes A and B, removes them and leaves C. Passing 0 matches no pending entry,
    // since none is stored with event 0.
    size_t count = s.pending.size();
    for (size_t i = 0; i < s.pending.size(); ++i) {
        if (s.pending[i].event == upTo) {
            count = i + 1;
            break;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        Event* e = Find<Event>(s, reinterpret_cast<void*>(s.pending[i].event));
        // The event may be released already, or the launch may have been made without one; the
        // launch still counts as run for its program.
        if (e != nullptr) {
            e->status = s.pending[i].status;
        }
        Finished(s, s.pending[i]);
    }
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(count));
}

// A transfer that passed its checks: it completes at once, and the queue
// being in order, so does every launch before it.
cl_int FinishTransfer(State& s, const Queue& queue, cl_bool blocking, cl_event* event)
{
    // The pending list is shared by all queues, so a transfer finishes the deferred launches of
    // each of them.
    CompleteLaunches(s, 0);
    s.lastTransferBlocking = blocking != CL_FALSE;
    MakeEvent(s, queue, event);
    return CL_SUCCESS;
}

// One of readPtr and writePtr is used, as `read` says.
cl_int TransferBuffer(Fn fn, bool read, cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset,
                      size_t size, void* readPtr, const void* writePtr, cl_uint numEvents, const cl_event* waitList,
                      cl_event* event)
{
    return Call(fn, [&](State& s) -> cl_int {
        Queue* q = nullptr;
        Mem* m = nullptr;
        FAKE_CL_CHECK(TransferTargets(s, queue, buffer, false, q, m));
        // Checks the pointer for the direction in use, then that the range is not empty and lies
        // within the buffer. This is what allows the copy below to go without checks of its own.
        if ((read ? readPtr == nullptr : writePtr == nullptr) || size == 0 || !FitsIn(offset, size, m->size)) {
            return CL_INVALID_VALUE;
        }
        FAKE_CL_CHECK(CheckWaitList(s, numEvents, waitList, q->context));
        // The copy may come before the pending launches are finished because the driver computes
        // nothing: no launch changes the contents of a buffer.
        if (read) {
            ReadBytes(*m, offset, readPtr, size);
        } else {
            WriteBytes(*m, offset, writePtr, size);
        }
        return FinishTransfer(s, *q, blocking, event);
    });
}

// The fake's program binary: a tag, the build options, the launched kernels
// and the source, so that a program made from it is the program it came from.
constexpr char FAKE_BINARY_TAG[] = "fake-cl-binary\n";

// Options and launched names carry their length in front, so they may contain newlines; the source
// comes last and takes the rest. Options "-w" and one launched kernel "add" give the tag, then
// "2\n-w4\nadd\n", then the source.
std::string EncodeFakeBinary(const Program& p)
{
    return FAKE_BINARY_TAG + std::to_string(p.options.size()) + "\n" + p.options + std::to_string(p.launched.size()) +
           "\n" + p.launched + p.source;
}

// Reads one "<decimal length>\n<bytes>" field at `pos`.
bool TakeField(const std::string& binary, size_t& pos, std::string& field)
{
    const size_t newline = binary.find('\n', pos);
    // At most 9 digits are accepted, which keeps the length below 1000000000 so that the sum in
    // the loop cannot overflow. A field without any digits is refused too.
    if (newline == std::string::npos || newline == pos || newline - pos > 9) {
        return false;
    }
    size_t length = 0;
    for (size_t i = pos; i < newline; ++i) {
        if (binary[i] < '0' || binary[i] > '9') {
            return false;
        }
        length = length * 10 + static_cast<size_t>(binary[i] - '0');
    }
    // The newline was found inside the text, so the subtraction cannot wrap. In "2\n-w4\nadd\n"
    // read from 0, the length is 2, the field is "-w" and pos moves to 4, where the next length
    // starts. On failure pos is left unchanged.
    if (length > binary.size() - newline - 1) {
        return false;
    }
    field = binary.substr(newline + 1, length);
    pos = newline + 1 + length;
    return true;
}

bool DecodeFakeBinary(const std::string& binary, std::string& source, std::string& launched)
{
    // Leaves out the NUL that ends the array, which is not written to the binary.
    const size_t tagLength = sizeof(FAKE_BINARY_TAG) - 1;
    if (binary.compare(0, tagLength, FAKE_BINARY_TAG) != 0) {
        return false;
    }
    size_t pos = tagLength;
    // Read only to step over the field. A program made from a binary gets its options from the
    // clBuildProgram call that has to follow.
    std::string options;
    if (!TakeField(binary, pos, options) || !TakeField(binary, pos, launched)) {
        return false;
    }
    source = binary.substr(pos);
    return true;
}

// The frame of the control functions: it takes the same lock as Call but counts nothing, fires no
// scripts and leaves the per-thread state alone, so looking at the driver does not disturb what a
// test measures. Exceptions are not caught here.
template <typename F>
auto Locked(F&& body) -> decltype(body(S()))
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return body(s);
}

// A field of a live object of type T, or `none` when the handle is not one.
template <typename T, typename R, typename F>
R Inspect(const void* handle, R none, F&& field)
{
    // The field is read while the lock is held, and a dead object counts as unknown, except for
    // devices and platforms.
    return Locked([&](State& s) -> R {
        T* object = Find<T>(s, handle);
        return object == nullptr ? none : field(*object);
    });
}

} // namespace

extern "C" {

// ---- Platforms and devices ----

cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms)
{
    return Call(FN_clGetPlatformIDs, [&](State& s) -> cl_int {
        if ((num_entries == 0 && platforms != nullptr) || (platforms == nullptr && num_platforms == nullptr)) {
            return CL_INVALID_VALUE;
        }
        // This is the only place that rebuilds, so a changed platform or device configuration
        // becomes visible once the caller lists the platforms again.
        BuildPlatforms(s);
        return ListOut(s.platforms, num_entries, platforms, num_platforms, CL_PLATFORM_NOT_FOUND_KHR, [](Handle) {});
    });
}

cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type device_type, cl_uint num_entries,
                      cl_device_id* devices, cl_uint* num_devices)
{
    // The requested type is stored in the first step, so FakeClLastDeviceType also tells what a
    // call asked for that failed.
    return Call(
        FN_clGetDeviceIDs, [&](State& s) { s.lastDeviceType = device_type; },
        [&](State& s) -> cl_int {
            Platform* p = nullptr;
            FAKE_CL_CHECK(Lookup(s, platform, CL_INVALID_PLATFORM, p));
            constexpr cl_device_type knownTypes = CL_DEVICE_TYPE_DEFAULT | CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_GPU |
                                                  CL_DEVICE_TYPE_ACCELERATOR | CL_DEVICE_TYPE_CUSTOM;
            // CL_DEVICE_TYPE_ALL is tested by itself first because it has more bits set than the
            // known types, and the mask test would refuse it.
            if (device_type != CL_DEVICE_TYPE_ALL && (device_type == 0 || (device_type & ~knownTypes) != 0)) {
                return CL_INVALID_DEVICE_TYPE;
            }
            if ((num_entries == 0 && devices != nullptr) || (devices == nullptr && num_devices == nullptr)) {
                return CL_INVALID_VALUE;
            }
            std::vector<Handle> matching;
            for (Handle h : p->devices) {
                const Device* d = Find<Device>(s, reinterpret_cast<void*>(h));
                // The default device is the first one of the platform, unless one matched already.
                // With a CPU and a GPU in that order, asking for the default alone gives the CPU.
                const bool isDefault = (device_type & CL_DEVICE_TYPE_DEFAULT) != 0 && matching.empty();
                if (device_type == CL_DEVICE_TYPE_ALL || (d->type & device_type) != 0 || isDefault) {
                    matching.push_back(h);
                }
            }
            // Every hand-out is a reference the caller releases with clReleaseDevice.
            return ListOut(matching, num_entries, devices, num_devices, CL_DEVICE_NOT_FOUND, [&s](Handle h) {
                ++s.objects.at(h)->refs;
                ++s.created[DEVICE];
            });
        });
}

cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info param_name, size_t param_value_size,
                         void* param_value, size_t* param_value_size_ret)
{
    return Call(FN_clGetPlatformInfo, [&](State& s) -> cl_int {
        Platform* p = nullptr;
        FAKE_CL_CHECK(Lookup(s, platform, CL_INVALID_PLATFORM, p));
        const InfoOut out = {param_value_size, param_value, param_value_size_ret};
        switch (param_name) {
            case CL_PLATFORM_NAME: return out.String(p->name);
            case CL_PLATFORM_VERSION: return out.String("OpenCL 1.2 fake");
            case CL_PLATFORM_VENDOR: return out.String("fake");
            default: return CL_INVALID_VALUE;
        }
    });
}

cl_int clGetDeviceInfo(cl_device_id device, cl_device_info param_name, size_t param_value_size,
                       void* param_value, size_t* param_value_size_ret)
{
    return Call(FN_clGetDeviceInfo, [&](State& s) -> cl_int {
        Device* d = nullptr;
        FAKE_CL_CHECK(Lookup(s, device, CL_INVALID_DEVICE, d));
        const InfoOut out = {param_value_size, param_value, param_value_size_ret};
        // The C++ type of each answer fixes the number of bytes returned, so it must be the type
        // OpenCL defines for the query: image limits are size_t while the allocation limit is
        // cl_ulong, hence the conversion there.
        switch (param_name) {
            case CL_DEVICE_TYPE: return out.Value(d->type);
            case CL_DEVICE_NAME: return out.String(d->name);
            case CL_DEVICE_EXTENSIONS: return out.String(s.config.extensions);
            case CL_DEVICE_VERSION: return out.String(s.config.deviceVersion);
            case CL_DRIVER_VERSION: return out.String(s.config.driverVersion);
            case CL_DEVICE_PLATFORM: return out.Value(reinterpret_cast<cl_platform_id>(d->platform));
            case CL_DEVICE_IMAGE_SUPPORT: return out.Value(cl_bool{CL_TRUE});
            case CL_DEVICE_IMAGE2D_MAX_WIDTH: return out.Value(s.config.image2dMaxWidth);
            case CL_DEVICE_IMAGE2D_MAX_HEIGHT: return out.Value(s.config.image2dMaxHeight);
            case CL_DEVICE_MAX_WORK_GROUP_SIZE: return out.Value(MAX_WORK_GROUP_SIZE);
            case CL_DEVICE_MAX_MEM_ALLOC_SIZE: return out.Value(cl_ulong{MAX_MEM_ALLOC_SIZE});
            // Reported by devices with half support only, as the extension has it.
            case CL_DEVICE_HALF_FP_CONFIG:
                if (ListsWord(s.config.extensions, "cl_khr_fp16")) {
                    return out.Value(cl_device_fp_config{CL_FP_ROUND_TO_NEAREST | CL_FP_INF_NAN});
                }
                return CL_INVALID_VALUE;
            default: return CL_INVALID_VALUE;
        }
    });
}

cl_int clReleaseDevice(cl_device_id device)
{
    // Gives back one hand-out. The device itself stays usable without references, but a release
    // beyond the hand-outs counts as bad.
    return Release<Device>(FN_clReleaseDevice, device, CL_INVALID_DEVICE);
}

// ---- Context and queue ----

cl_context clCreateContext(const cl_context_properties* properties, cl_uint num_devices, const cl_device_id* devices,
                           void(CL_CALLBACK* pfn_notify)(const char*, const void*, size_t, void*), void* user_data,
                           cl_int* errcode_ret)
{
    return Create<cl_context>(FN_clCreateContext, errcode_ret, [&](State& s, cl_context& result) -> cl_int {
        Handle platform = 0;
        // The property list is made of key and value pairs ended by a 0 key, hence the step of
        // two. Only the platform key is known, and it may appear once.
        for (const cl_context_properties* p = properties; p != nullptr && p[0] != 0; p += 2) {
            if (p[0] != CL_CONTEXT_PLATFORM || platform != 0) {
                return CL_INVALID_PROPERTY;
            }
            platform = static_cast<Handle>(p[1]);
            if (Find<Platform>(s, reinterpret_cast<void*>(platform)) == nullptr) {
                return CL_INVALID_PLATFORM;
            }
        }
        if (devices == nullptr || num_devices == 0 || (pfn_notify == nullptr && user_data != nullptr)) {
            return CL_INVALID_VALUE;
        }
        auto context = std::make_unique<Context>();
        for (cl_uint i = 0; i < num_devices; ++i) {
            Device* d = Find<Device>(s, devices[i]);
            // When no platform was named, devices of any platform are accepted; otherwise each
            // must belong to the named one. Leaving here destroys the unfinished context, which
            // was not yet added or counted.
            if (d == nullptr || (platform != 0 && d->platform != platform)) {
                return CL_INVALID_DEVICE;
            }
            context->devices.push_back(reinterpret_cast<Handle>(devices[i]));
        }
        result = reinterpret_cast<cl_context>(Add(s, std::move(context)));
        return CL_SUCCESS;
    });
}

cl_int clReleaseContext(cl_context context)
{
    return Release<Context>(FN_clReleaseContext, context, CL_INVALID_CONTEXT);
}

cl_command_queue clCreateCommandQueue(cl_context context, cl_device_id device, cl_command_queue_properties properties,
                                      cl_int* errcode_ret)
{
    return Create<cl_command_queue>(
        FN_clCreateCommandQueue, errcode_ret, [&](State& s, cl_command_queue& result) -> cl_int {
            Context* c = nullptr;
            FAKE_CL_CHECK(Lookup(s, context, CL_INVALID_CONTEXT, c));
            // Being a live device is not enough: it has to be one of those the context was created
            // with.
            if (Find<Device>(s, device) == nullptr || !ContextHasDevice(s, reinterpret_cast<Handle>(context), device)) {
                return CL_INVALID_DEVICE;
            }
            if ((properties & ~cl_command_queue_properties{CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE |
                                                           CL_QUEUE_PROFILING_ENABLE}) != 0) {
                return CL_INVALID_VALUE;
            }
            auto queue = std::make_unique<Queue>();
            queue->context = reinterpret_cast<Handle>(context);
            queue->device = reinterpret_cast<Handle>(device);
            queue->properties = properties;
            result = reinterpret_cast<cl_command_queue>(Add(s, std::move(queue)));
            return CL_SUCCESS;
        });
}

cl_int clReleaseCommandQueue(cl_command_queue command_queue)
{
    return Release<Queue>(FN_clReleaseCommandQueue, command_queue, CL_INVALID_COMMAND_QUEUE);
}

// ---- Programs and kernels ----

cl_program clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings, const size_t* lengths,
                                     cl_int* errcode_ret)
{
    return Create<cl_program>(FN_clCreateProgramWithSource, errcode_ret, [&](State& s, cl_program& result) -> cl_int {
        Context* c = nullptr;
        FAKE_CL_CHECK(Lookup(s, context, CL_INVALID_CONTEXT, c));
        if (count == 0 || strings == nullptr) {
            return CL_INVALID_VALUE;
        }
        std::string source;
        bool nulAfter = true;
        for (cl_uint i = 0; i < count; ++i) {
            if (strings[i] == nullptr) {
                return CL_INVALID_VALUE;
            }
            // A missing length array or a length of 0 means that the string ends at its NUL. An
            // explicit length is taken as it is, even across NUL characters.
            const bool explicitLength = lengths != nullptr && lengths[i] != 0;
            const size_t len = explicitLength ? lengths[i] : std::strlen(strings[i]);
            source.append(strings[i], len);
            // Deliberately looks one byte past the given length: a caller that
            // promises a terminated copy is held to it.
            if (explicitLength && strings[i][len] != '\0') {
                nulAfter = false;
            }
        }
        // Recorded only when the arguments were accepted, so a refused or failing call leaves the
        // values of the previous source in place.
        s.lastSourceLength = source.size();
        s.lastSourceNul = nulAfter;
        s.lastSource = source;
        auto program = std::make_unique<Program>();
        program->context = reinterpret_cast<Handle>(context);
        // The signatures are taken when the program is created, but kernels can be made from them
        // only after a successful build.
        program->kernels = ParseKernels(source);
        program->source = source;
        result = reinterpret_cast<cl_program>(Add(s, std::move(program)));
        return CL_SUCCESS;
    });
}

cl_program clCreateProgramWithBinary(cl_context context, cl_uint num_devices, const cl_device_id* device_list,
                                     const size_t* lengths, const unsigned char** binaries, cl_int* binary_status,
                                     cl_int* errcode_ret)
{
    return Create<cl_program>(FN_clCreateProgramWithBinary, errcode_ret, [&](State& s, cl_program& result) -> cl_int {
        Context* c = nullptr;
        FAKE_CL_CHECK(Lookup(s, context, CL_INVALID_CONTEXT, c));
        // Exactly one device and one binary are supported, so only the first element of each array
        // is read.
        if (num_devices != 1 || device_list == nullptr || lengths == nullptr || binaries == nullptr ||
            binaries[0] == nullptr || lengths[0] == 0) {
            return CL_INVALID_VALUE;
        }
        if (!ContextHasDevice(s, reinterpret_cast<Handle>(context), device_list[0])) {
            return CL_INVALID_DEVICE;
        }
        std::string source;
        std::string launched;
        const std::string binary(reinterpret_cast<const char*>(binaries[0]), lengths[0]);
        // The length-based string above keeps NUL bytes in the binary intact. A refusal by
        // configuration and undecodable bytes end in the same status, both in binary_status and as
        // the result.
        const bool valid = !s.config.binariesRefused && DecodeFakeBinary(binary, source, launched);
        if (binary_status != nullptr) {
            binary_status[0] = valid ? CL_SUCCESS : CL_INVALID_BINARY;
        }
        if (!valid) {
            return CL_INVALID_BINARY;
        }
        // The new program starts unbuilt, like one made from source, and clCreateKernel refuses it
        // until clBuildProgram succeeds. The launched kernels are carried over, so its binary
        // keeps naming them.
        auto program = std::make_unique<Program>();
        program->context = reinterpret_cast<Handle>(context);
        program->kernels = ParseKernels(source);
        program->source = source;
        program->launched = launched;
        result = reinterpret_cast<cl_program>(Add(s, std::move(program)));
        return CL_SUCCESS;
    });
}

cl_int clGetProgramInfo(cl_program program, cl_program_info param_name, size_t param_value_size,
                        void* param_value, size_t* param_value_size_ret)
{
    return Call(FN_clGetProgramInfo, [&](State& s) -> cl_int {
        Program* p = nullptr;
        FAKE_CL_CHECK(Lookup(s, program, CL_INVALID_PROGRAM, p));
        const InfoOut out = {param_value_size, param_value, param_value_size_ret};
        // The program holds only the handle of its context. If the context was released, this is
        // null and the device count is reported as 0.
        const Context* c = Find<Context>(s, reinterpret_cast<void*>(p->context));
        // Empty until the program is built, so the size is reported as 0. It is encoded afresh for
        // each query, and a finished launch of a kernel not yet listed makes it longer, so a size
        // asked before that launch no longer fits.
        const std::string binary = p->status == CL_BUILD_SUCCESS ? EncodeFakeBinary(*p) : std::string();
        switch (param_name) {
            case CL_PROGRAM_NUM_DEVICES: return out.Value(static_cast<cl_uint>(c == nullptr ? 0 : c->devices.size()));
            case CL_PROGRAM_BINARY_SIZES: {
                const size_t sizes[1] = {binary.size()};
                return out.Bytes(sizes, sizeof(sizes));
            }
            case CL_PROGRAM_BINARIES: {
                if (param_value != nullptr) {
                    if (param_value_size < sizeof(unsigned char*)) {
                        return CL_INVALID_VALUE;
                    }
                    // The value is an array of pointers to caller buffers, not the binary itself.
                    // The buffer's own size is not passed in, so the caller must have allocated at
                    // least what CL_PROGRAM_BINARY_SIZES reported. A null entry is skipped.
                    unsigned char* target = static_cast<unsigned char**>(param_value)[0];
                    if (target != nullptr && !binary.empty()) {
                        std::memcpy(target, binary.data(), binary.size());
                    }
                }
                if (param_value_size_ret != nullptr) {
                    *param_value_size_ret = sizeof(unsigned char*);
                }
                return CL_SUCCESS;
            }
            default: return CL_INVALID_VALUE;
        }
    });
}

cl_int clReleaseProgram(cl_program program)
{
    return Release<Program>(FN_clReleaseProgram, program, CL_INVALID_PROGRAM);
}

cl_int clBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id* device_list, const char* options,
                      void(CL_CALLBACK* pfn_notify)(cl_program, void*), void* user_data)
{
    // Runs even when a scripted fault fires, so the options of a failed build can be inspected.
    // The separate flag lets FakeClLastBuildOptions tell null options from an empty string.
    const auto record = [options](State& s) {
        s.lastOptionsNull = options == nullptr;
        s.lastOptions = options == nullptr ? "" : options;
    };
    const cl_int status = Call(FN_clBuildProgram, record, [&](State& s) -> cl_int {
        Program* p = nullptr;
        FAKE_CL_CHECK(Lookup(s, program, CL_INVALID_PROGRAM, p));
        if ((device_list == nullptr) != (num_devices == 0) || (pfn_notify == nullptr && user_data != nullptr)) {
            return CL_INVALID_VALUE;
        }
        for (cl_uint i = 0; i < num_devices; ++i) {
            if (!ContextHasDevice(s, p->context, device_list[i])) {
                return CL_INVALID_DEVICE;
            }
        }
        // A program cannot be rebuilt while kernels made from it are live. There is no list of
        // kernels per program, so all objects are searched; the dynamic_cast gives null for the
        // other kinds and for platforms.
        for (const auto& entry : s.objects) {
            const auto* k = dynamic_cast<const Kernel*>(entry.second.get());
            if (k != nullptr && k->refs > 0 && k->program == reinterpret_cast<Handle>(program)) {
                return CL_INVALID_OPERATION;
            }
        }
        // Taken from what the record step stored for this same call a moment ago, under the same
        // lock, with null already turned into an empty string.
        p->options = s.lastOptions;
        if (s.config.buildFails) {
            // The build options are kept and the log is replaced, while everBuilt is left as it
            // was. After an earlier success the program stops giving out kernels and a binary
            // until a later build succeeds.
            p->status = CL_BUILD_ERROR;
            p->log = s.config.buildLog;
            return CL_BUILD_PROGRAM_FAILURE;
        }
        p->status = CL_BUILD_SUCCESS;
        p->everBuilt = true;
        p->log.clear();
        ++s.buildCount;
        return CL_SUCCESS;
    });
    // The build is synchronous, so the notification comes before the return.
    if (pfn_notify != nullptr && (status == CL_SUCCESS || status == CL_BUILD_PROGRAM_FAILURE)) {
        // Called after Call has returned and released the lock, so the notification may itself
        // call the driver. It is also told about failed builds, but not about refused arguments.
        pfn_notify(program, user_data);
    }
    return status;
}

cl_int clGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info param_name,
                             size_t param_value_size, void* param_value, size_t* param_value_size_ret)
{
    return Call(FN_clGetProgramBuildInfo, [&](State& s) -> cl_int {
        Program* p = nullptr;
        FAKE_CL_CHECK(Lookup(s, program, CL_INVALID_PROGRAM, p));
        if (!ContextHasDevice(s, p->context, device)) {
            return CL_INVALID_DEVICE;
        }
        const InfoOut out = {param_value_size, param_value, param_value_size_ret};
        switch (param_name) {
            case CL_PROGRAM_BUILD_STATUS: return out.Value(p->status);
            case CL_PROGRAM_BUILD_OPTIONS: return out.String(p->options);
            // After a successful build the log is empty and is reported as 1 byte, the NUL.
            case CL_PROGRAM_BUILD_LOG: return out.String(p->log);
            default: return CL_INVALID_VALUE;
        }
    });
}

cl_kernel clCreateKernel(cl_program program, const char* kernel_name, cl_int* errcode_ret)
{
    return Create<cl_kernel>(FN_clCreateKernel, errcode_ret, [&](State& s, cl_kernel& result) -> cl_int {
        Program* p = nullptr;
        FAKE_CL_CHECK(Lookup(s, program, CL_INVALID_PROGRAM, p));
        // Covers programs never built as well as those whose latest build failed.
        if (p->status != CL_BUILD_SUCCESS) {
            return CL_INVALID_PROGRAM_EXECUTABLE;
        }
        if (kernel_name == nullptr) {
            return CL_INVALID_VALUE;
        }
        auto sig = std::find_if(p->kernels.begin(), p->kernels.end(),
                                [kernel_name](const KernelSig& k) { return k.name == kernel_name; });
        if (sig == p->kernels.end()) {
            return CL_INVALID_KERNEL_NAME;
        }
        auto kernel = std::make_unique<Kernel>();
        kernel->program = reinterpret_cast<Handle>(program);
        kernel->context = p->context;
        // The signature is copied, so the kernel does not depend on the program object. The
        // argument list gets one unset binding per parameter, and a launch is refused until each
        // of them is set.
        kernel->sig = *sig;
        kernel->args.resize(sig->args.size());
        result = reinterpret_cast<cl_kernel>(Add(s, std::move(kernel)));
        return CL_SUCCESS;
    });
}

cl_int clSetKernelArg(cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void* arg_value)
{
    return Call(FN_clSetKernelArg, [&](State& s) -> cl_int {
        Kernel* k = nullptr;
        FAKE_CL_CHECK(Lookup(s, kernel, CL_INVALID_KERNEL, k));
        return BindArg(s, *k, arg_index, arg_size, arg_value);
    });
}

cl_int clReleaseKernel(cl_kernel kernel)
{
    return Release<Kernel>(FN_clReleaseKernel, kernel, CL_INVALID_KERNEL);
}

// Checks a launch as a device would and records it, but runs nothing. After the checks it is
// counted, given its final status, and either finished at once or put on the pending list. The
// recorded work sizes change only for accepted launches.
cl_int clEnqueueNDRangeKernel(cl_command_queue command_queue, cl_kernel kernel, cl_uint work_dim,
                              const size_t* global_work_offset, const size_t* global_work_size,
                              const size_t* local_work_size, cl_uint num_events_in_wait_list,
                              const cl_event* event_wait_list, cl_event* event)
{
    return Call(FN_clEnqueueNDRangeKernel, [&](State& s) -> cl_int {
        Queue* q = nullptr;
        Kernel* k = nullptr;
        FAKE_CL_CHECK(Lookup(s, command_queue, CL_INVALID_COMMAND_QUEUE, q));
        FAKE_CL_CHECK(Lookup(s, kernel, CL_INVALID_KERNEL, k));
        if (k->context != q->context) {
            return CL_INVALID_CONTEXT;
        }
        for (const Binding& b : k->args) {
            // An argument never bound, or a memory object released since binding.
            if (!b.set || (b.mem != 0 && Find<Mem>(s, reinterpret_cast<void*>(b.mem)) == nullptr)) {
                return CL_INVALID_KERNEL_ARGS;
            }
        }
        if (work_dim < 1 || work_dim > 3) {
            return CL_INVALID_WORK_DIMENSION;
        }
        if (global_work_size == nullptr) {
            return CL_INVALID_GLOBAL_WORK_SIZE;
        }
        size_t groupSize = 1;
        for (cl_uint i = 0; i < work_dim; ++i) {
            if (global_work_size[i] == 0) {
                return CL_INVALID_GLOBAL_WORK_SIZE;
            }
            const size_t offset = global_work_offset == nullptr ? 0 : global_work_offset[i];
            // Checks that offset plus global size stays within size_t, written as a subtraction so
            // that the test itself cannot wrap.
            if (offset > SIZE_MAX - global_work_size[i]) {
                return CL_INVALID_GLOBAL_OFFSET;
            }
            if (local_work_size != nullptr) {
                // The zero test must come first, as the remainder by zero is undefined. A global
                // size of 100 with a local size of 16 leaves 4 and is refused.
                if (local_work_size[i] == 0 || global_work_size[i] % local_work_size[i] != 0) {
                    return CL_INVALID_WORK_GROUP_SIZE;
                }
                groupSize *= local_work_size[i];
            }
        }
        if (groupSize > MAX_WORK_GROUP_SIZE) {
            return CL_INVALID_WORK_GROUP_SIZE;
        }
        FAKE_CL_CHECK(CheckWaitList(s, num_events_in_wait_list, event_wait_list, q->context));
        s.lastWorkDim = work_dim;
        for (cl_uint i = 0; i < 3; ++i) {
            // Unused dimensions are cleared so that the sizes of an earlier launch with more
            // dimensions do not show through.
            s.lastGlobal[i] = i < work_dim ? global_work_size[i] : 0;
        }
        s.lastLocalNull = local_work_size == nullptr;
        ++s.launches;
        Script& script = s.launchStatus;
        // The launch was counted just above, so with 3 launches before the script and nth 2, at is
        // 5 and the second launch from then matches. For a script on every launch, at holds the
        // count when it was set, and all later counts are greater.
        const bool scripted = script.active && (script.every ? s.launches > script.at : s.launches == script.at);
        const cl_int status = scripted ? script.code : CL_COMPLETE;
        // What the driver keeps of a launch in the program's binary is there
        // once the launch has run.
        const PendingLaunch launch{0, status, k->program, k->sig.name + "\n"};
        if (s.deferLaunches) {
            // The status is stored in the pending entry and the event shows CL_SUBMITTED until
            // CompleteLaunches writes it. Making the event first is necessary, since its handle is
            // what the entry is found by.
            MakeEvent(s, *q, event, CL_SUBMITTED);
            s.pending.push_back(launch);
            // A launch without an event still runs; no handle is ever 1.
            s.pending.back().event = event != nullptr ? reinterpret_cast<Handle>(*event) : Handle{1};
        } else {
            MakeEvent(s, *q, event, status);
            Finished(s, launch);
        }
        // The hook runs with the lock held and after the launch was recorded. As the count only
        // grows between resets, it fires once, and a hook set with nth 0 never matches.
        if (s.launchHook != nullptr && s.launches == s.launchHookAt) {
            s.launchHook(s.launchHookArg);
        }
        return CL_SUCCESS;
    });
}

// ---- Events ----

cl_int clWaitForEvents(cl_uint num_events, const cl_event* event_list)
{
    return Call(FN_clWaitForEvents, [&](State& s) -> cl_int {
        if (num_events == 0 || event_list == nullptr) {
            return CL_INVALID_VALUE;
        }
        Handle context = 0;
        bool failed = false;
        // Checks the whole list before anything is finished, so one bad handle leaves the pending
        // launches untouched. The events must also share one context.
        for (cl_uint i = 0; i < num_events; ++i) {
            Event* e = nullptr;
            FAKE_CL_CHECK(Lookup(s, event_list[i], CL_INVALID_EVENT, e));
            if (context != 0 && e->context != context) {
                return CL_INVALID_CONTEXT;
            }
            context = e->context;
        }
        for (cl_uint i = 0; i < num_events; ++i) {
            // Runs for each event even when a failure was already found, so after the call none of
            // the listed launches is pending. The lookup below cannot fail because the first loop
            // checked the same handles under the same lock.
            CompleteLaunches(s, reinterpret_cast<Handle>(event_list[i]));
            failed = failed || Find<Event>(s, event_list[i])->status < 0;
        }
        return failed ? CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST : CL_SUCCESS;
    });
}

cl_int clGetEventInfo(cl_event event, cl_event_info param_name, size_t param_value_size, void* param_value,
                      size_t* param_value_size_ret)
{
    return Call(FN_clGetEventInfo, [&](State& s) -> cl_int {
        Event* e = nullptr;
        FAKE_CL_CHECK(Lookup(s, event, CL_INVALID_EVENT, e));
        const InfoOut out = {param_value_size, param_value, param_value_size_ret};
        switch (param_name) {
            case CL_EVENT_COMMAND_EXECUTION_STATUS: return out.Value(e->status);
            case CL_EVENT_CONTEXT: return out.Value(reinterpret_cast<cl_context>(e->context));
            case CL_EVENT_REFERENCE_COUNT: return out.Value(e->refs);
            default: return CL_INVALID_VALUE;
        }
    });
}

cl_int clGetEventProfilingInfo(cl_event event, cl_profiling_info param_name, size_t param_value_size,
                               void* param_value, size_t* param_value_size_ret)
{
    return Call(FN_clGetEventProfilingInfo, [&](State& s) -> cl_int {
        Event* e = nullptr;
        FAKE_CL_CHECK(Lookup(s, event, CL_INVALID_EVENT, e));
        // Decided by the queue the command went to: without CL_QUEUE_PROFILING_ENABLE no times are
        // given out.
        if (!e->profiling) {
            return CL_PROFILING_INFO_NOT_AVAILABLE;
        }
        const InfoOut out = {param_value_size, param_value, param_value_size_ret};
        switch (param_name) {
            // Queued, submitted and started share one time, so only the run time differs from
            // zero: with the defaults 3000 - 1000 = 2000.
            case CL_PROFILING_COMMAND_QUEUED:
            case CL_PROFILING_COMMAND_SUBMIT:
            case CL_PROFILING_COMMAND_START: return out.Value(e->start);
            case CL_PROFILING_COMMAND_END: return out.Value(e->end);
            default: return CL_INVALID_VALUE;
        }
    });
}

cl_int clReleaseEvent(cl_event event)
{
    return Release<Event>(FN_clReleaseEvent, event, CL_INVALID_EVENT);
}

// ---- Memory ----

cl_mem clCreateImage(cl_context context, cl_mem_flags flags, const cl_image_format* image_format,
                     const cl_image_desc* image_desc, void* host_ptr, cl_int* errcode_ret)
{
    return Create<cl_mem>(FN_clCreateImage, errcode_ret, [&](State& s, cl_mem& result) -> cl_int {
        Context* c = nullptr;
        size_t pixel = 0;
        // The checks build on each other: the format check supplies the pixel size that the
        // descriptor check needs, and the flag check settles whether a host pointer is allowed.
        FAKE_CL_CHECK(Lookup(s, context, CL_INVALID_CONTEXT, c));
        FAKE_CL_CHECK(CheckMemFlags(flags, host_ptr));
        FAKE_CL_CHECK(CheckImageFormat(image_format, pixel));
        FAKE_CL_CHECK(CheckImageDesc(s, image_desc, pixel, host_ptr));
        auto mem = std::make_unique<Mem>();
        mem->context = reinterpret_cast<Handle>(context);
        mem->flags = flags;
        mem->image = true;
        mem->width = image_desc->image_width;
        mem->height = image_desc->image_height;
        mem->pixel = pixel;
        mem->size = mem->width * mem->height * pixel;
        // Host memory is read only during this call, also with CL_MEM_USE_HOST_PTR, so later
        // changes to it do not reach the image. Without a host pointer no bytes are allocated yet.
        if (host_ptr != nullptr) {
            const size_t pitch = image_desc->image_row_pitch != 0 ? image_desc->image_row_pitch : mem->width * pixel;
            const size_t row = mem->width * pixel;
            for (size_t y = 0; y < mem->height; ++y) {
                // The image is stored with packed rows whatever the host pitch is. For a width of
                // 10, 4-byte pixels and a pitch of 48, row 2 is read from byte 96 and stored at
                // byte 80.
                WriteBytes(*mem, y * row, static_cast<const unsigned char*>(host_ptr) + y * pitch, row);
            }
        }
        result = reinterpret_cast<cl_mem>(Add(s, std::move(mem)));
        return CL_SUCCESS;
    });
}

cl_mem clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret)
{
    return Create<cl_mem>(FN_clCreateBuffer, errcode_ret, [&](State& s, cl_mem& result) -> cl_int {
        Context* c = nullptr;
        FAKE_CL_CHECK(Lookup(s, context, CL_INVALID_CONTEXT, c));
        FAKE_CL_CHECK(CheckMemFlags(flags, host_ptr));
        // An empty buffer is refused, as is one above the limit that clGetDeviceInfo reports.
        if (size == 0 || size > MAX_MEM_ALLOC_SIZE) {
            return CL_INVALID_BUFFER_SIZE;
        }
        auto mem = std::make_unique<Mem>();
        mem->context = reinterpret_cast<Handle>(context);
        mem->flags = flags;
        mem->size = size;
        if (host_ptr != nullptr) {
            WriteBytes(*mem, 0, host_ptr, size);
        }
        result = reinterpret_cast<cl_mem>(Add(s, std::move(mem)));
        return CL_SUCCESS;
    });
}

cl_int clEnqueueReadImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_read, const size_t* origin,
                          const size_t* region, size_t row_pitch, size_t slice_pitch, void* ptr,
                          cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event)
{
    return Call(FN_clEnqueueReadImage, [&](State& s) -> cl_int {
        Queue* q = nullptr;
        Mem* m = nullptr;
        FAKE_CL_CHECK(TransferTargets(s, command_queue, image, true, q, m));
        if (origin == nullptr || region == nullptr || ptr == nullptr) {
            return CL_INVALID_VALUE;
        }
        // A 2-D image: one slice at depth 0, and no slice pitch.
        if (origin[2] != 0 || region[2] != 1 || slice_pitch != 0 || region[0] == 0 || region[1] == 0 ||
            !FitsIn(origin[0], region[0], m->width) || !FitsIn(origin[1], region[1], m->height)) {
            return CL_INVALID_VALUE;
        }
        // Width times pixel size is the least a host row can hold; a larger pitch leaves the gap
        // between rows in the caller's memory untouched.
        const size_t row = region[0] * m->pixel;
        const size_t pitch = row_pitch == 0 ? row : row_pitch;
        if (pitch < row) {
            return CL_INVALID_VALUE;
        }
        FAKE_CL_CHECK(CheckWaitList(s, num_events_in_wait_list, event_wait_list, q->context));
        for (size_t y = 0; y < region[1]; ++y) {
            // Position of the first pixel of the row in the packed image. For a width of 100,
            // 4-byte pixels and origin (2, 3), the first row starts at (3 x 100 + 2) x 4 = 1208.
            const size_t src = ((origin[1] + y) * m->width + origin[0]) * m->pixel;
            ReadBytes(*m, src, static_cast<unsigned char*>(ptr) + y * pitch, row);
        }
        return FinishTransfer(s, *q, blocking_read, event);
    });
}

cl_int clEnqueueReadBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, size_t offset,
                           size_t size, void* ptr, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                           cl_event* event)
{
    // Only the pointer for the direction in use is passed; the other stays null and is not looked
    // at.
    return TransferBuffer(FN_clEnqueueReadBuffer, true, command_queue, buffer, blocking_read, offset, size, ptr,
                          nullptr, num_events_in_wait_list, event_wait_list, event);
}

cl_int clEnqueueWriteBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, size_t offset,
                            size_t size, const void* ptr, cl_uint num_events_in_wait_list,
                            const cl_event* event_wait_list, cl_event* event)
{
    return TransferBuffer(FN_clEnqueueWriteBuffer, false, command_queue, buffer, blocking_write, offset, size,
                          nullptr, ptr, num_events_in_wait_list, event_wait_list, event);
}

cl_int clReleaseMemObject(cl_mem memobj)
{
    // Releasing an object does not unbind it from kernels. A later launch that still has it bound
    // is refused with CL_INVALID_KERNEL_ARGS.
    return Release<Mem>(FN_clReleaseMemObject, memobj, CL_INVALID_MEM_OBJECT);
}

// ---- Control interface ----

void FakeClReset(void)
{
    // Destroys all objects at once without counting releases and drops deferred launches without
    // finishing them. Handles from before become unknown, and releasing one afterwards counts as a
    // bad release.
    Locked([](State& s) { s.Reset(); });
}

void FakeClSetPlatformCount(cl_uint count)
{
    Locked([count](State& s) {
        // Per-platform settings for an index at or above the new count are kept but not used until
        // the count grows again.
        s.config.platformCount = count;
        s.platformsStale = true;
    });
}

void FakeClSetDevices(cl_uint count, cl_device_type type)
{
    Locked([count, type](State& s) {
        s.config.deviceCount = count;
        s.config.deviceType = type;
        s.platformsStale = true;
    });
}

void FakeClSetPlatform(cl_uint index, const char* name, const char* types)
{
    // Parsed into a local before the lock is taken; the locked step only stores the result and
    // marks the platforms stale.
    PlatformConfig config;
    config.name = name == nullptr ? "" : name;
    std::istringstream words(types == nullptr ? "" : types);
    std::string word;
    while (words >> word) {
        // Words other than "cpu" and "accelerator" give a GPU. Null or empty types give no
        // devices, and clGetDeviceIDs then answers CL_DEVICE_NOT_FOUND for that platform.
        config.deviceTypes.push_back(word == "cpu" ? CL_DEVICE_TYPE_CPU
                                     : word == "accelerator" ? CL_DEVICE_TYPE_ACCELERATOR
                                                             : CL_DEVICE_TYPE_GPU);
    }
    Locked([index, &config](State& s) {
        s.config.platforms[index] = config;
        s.platformsStale = true;
    });
}

void FakeClSetExtensions(const char* extensions)
{
    Locked([extensions](State& s) { s.config.extensions = extensions == nullptr ? "" : extensions; });
}

void FakeClSetImage2DMax(size_t width, size_t height)
{
    Locked([width, height](State& s) {
        s.config.image2dMaxWidth = width;
        s.config.image2dMaxHeight = height;
    });
}

void FakeClSetBuildFailure(int fail, const char* log)
{
    Locked([fail, log](State& s) {
        s.config.buildFails = fail != 0;
        s.config.buildLog = log == nullptr ? "" : log;
    });
}

void FakeClSetBinariesRefused(int refused)
{
    Locked([refused](State& s) { s.config.binariesRefused = refused != 0; });
}

void FakeClSetDriverVersion(const char* version)
{
    Locked([version](State& s) { s.config.driverVersion = version == nullptr ? "" : version; });
}

void FakeClSetDeviceVersion(const char* version)
{
    Locked([version](State& s) { s.config.deviceVersion = version == nullptr ? "" : version; });
}

void FakeClRecordCalls(int on)
{
    Locked([on](State& s) {
        // Switching on starts with an empty record even if recording was already on; switching off
        // leaves the record readable.
        s.recordCalls = on != 0;
        if (s.recordCalls) {
            s.callLog.clear();
        }
    });
}

unsigned FakeClRecordedCallCount(void)
{
    return Locked([](State& s) { return static_cast<unsigned>(s.callLog.size()); });
}

const char* FakeClRecordedCall(unsigned index)
{
    return Locked([index](State& s) -> const char* {
        return index < s.callLog.size() ? FN_NAMES[s.callLog[index]] : nullptr;
    });
}

unsigned FakeClReleasedBuiltPrograms(void)
{
    return Locked([](State& s) { return s.releasedBuiltPrograms; });
}

unsigned FakeClLiveUnbuiltPrograms(void)
{
    // Counts programs that were never built and those whose latest build failed. Released ones are
    // still in the map, hence the check of their references.
    return Locked([](State& s) {
        unsigned live = 0;
        for (const auto& entry : s.objects) {
            if (entry.second->kind == PROGRAM && entry.second->refs > 0 &&
                static_cast<const Program*>(entry.second.get())->status != CL_BUILD_SUCCESS) {
                ++live;
            }
        }
        return live;
    });
}

void FakeClSetProfilingTimes(cl_ulong start, cl_ulong end)
{
    Locked([start, end](State& s) {
        s.config.profilingStart = start;
        s.config.profilingEnd = end;
    });
}

void FakeClFailCall(const char* name, unsigned nth, cl_int code)
{
    // Resolved before the lock is taken; a misspelt name aborts here instead of setting a script
    // that would never fire.
    const unsigned fn = FnIndex(name);
    Locked([fn, nth, code](State& s) {
        Script& script = s.scripts[fn];
        script.active = code != CL_SUCCESS; // CL_SUCCESS withdraws the script
        script.every = nth == 0;
        // Turns "nth from now" into an absolute count: after 5 calls, nth 1 gives 6, the very next
        // call. Each entry point has one script, so a second one replaces the first.
        script.at = s.calls[fn] + nth;
        script.code = code;
    });
}

void FakeClSetLaunchExecutionStatus(unsigned nth, cl_int status)
{
    Locked([nth, status](State& s) {
        Script& script = s.launchStatus;
        script.active = status != CL_COMPLETE; // CL_COMPLETE withdraws the script
        script.every = nth == 0;
        // Counted in accepted launches, not in calls of clEnqueueNDRangeKernel, so refused
        // launches in between do not use up the count.
        script.at = s.launches + nth;
        script.code = status;
    });
}

void FakeClSetDeferredLaunches(int deferred)
{
    Locked([deferred](State& s) {
        s.deferLaunches = deferred != 0;
        if (!s.deferLaunches) {
            // Finishes the pending launches with the status each was given when accepted, so none
            // stays behind once deferral is off.
            CompleteLaunches(s, 0);
        }
    });
}

unsigned FakeClPendingLaunches(void)
{
    return Locked([](State& s) { return static_cast<unsigned>(s.pending.size()); });
}

void FakeClSetLaunchHook(unsigned nth, void (*hook)(void*), void* arg)
{
    Locked([nth, hook, arg](State& s) {
        // There is one hook at a time, and a null hook withdraws it. The argument is passed
        // through as given, so it must stay valid until the hook has run.
        s.launchHookAt = s.launches + nth;
        s.launchHook = hook;
        s.launchHookArg = arg;
    });
}

unsigned FakeClCallCount(const char* name)
{
    const unsigned fn = FnIndex(name);
    return Locked([fn](State& s) { return s.calls[fn]; });
}

unsigned FakeClCreated(const char* kind)
{
    const unsigned k = KindIndex(kind);
    return Locked([k](State& s) { return s.created[k]; });
}

unsigned FakeClReleased(const char* kind)
{
    const unsigned k = KindIndex(kind);
    return Locked([k](State& s) { return s.released[k]; });
}

unsigned FakeClLive(const char* kind)
{
    const unsigned k = KindIndex(kind);
    // Cannot wrap below zero: a release is counted only for an object that still has a reference,
    // and each such reference was counted as created.
    return Locked([k](State& s) { return s.created[k] - s.released[k]; });
}

unsigned FakeClBadReleases(void)
{
    return Locked([](State& s) { return s.badReleases; });
}

unsigned FakeClCallsAfterThreadState(void)
{
    return Locked([](State& s) { return s.callsAfterThreadState; });
}

cl_device_type FakeClLastDeviceType(void)
{
    return Locked([](State& s) { return s.lastDeviceType; });
}

size_t FakeClLastSourceLength(void)
{
    return Locked([](State& s) { return s.lastSourceLength; });
}

int FakeClLastSourceNulTerminated(void)
{
    return Locked([](State& s) { return s.lastSourceNul ? 1 : 0; });
}

const char* FakeClLastSource(void)
{
    // The pointer leads into the driver's state and holds only until the next accepted source or a
    // reset. A test that needs the text longer has to copy it.
    return Locked([](State& s) { return s.lastSource.c_str(); });
}

const char* FakeClLastBuildOptions(void)
{
    // Valid until the next clBuildProgram call, which overwrites the string even if it fails, or
    // until a reset.
    return Locked([](State& s) { return s.lastOptionsNull ? nullptr : s.lastOptions.c_str(); });
}

unsigned FakeClBuildCount(void)
{
    return Locked([](State& s) { return s.buildCount; });
}

size_t FakeClKernelArg(cl_kernel kernel, cl_uint index, void* value, size_t capacity)
{
    return Locked([&](State& s) -> size_t {
        Kernel* k = Find<Kernel>(s, kernel);
        if (k == nullptr || index >= k->args.size() || !k->args[index].set) {
            return 0;
        }
        const Binding& b = k->args[index];
        if (value != nullptr) {
            // Copies no more than both sides hold, while the return value is the size the argument
            // was bound with. A 4-byte argument read with capacity 2 copies 2 bytes and returns 4,
            // so the caller can tell that it was cut.
            std::memcpy(value, b.bytes.data(), std::min(capacity, b.bytes.size()));
        }
        return b.size;
    });
}

const char* FakeClKernelName(cl_kernel kernel)
{
    // The name belongs to the kernel object, which stays in memory after its release, so a pointer
    // already obtained holds until a reset. Asking with the handle of a released kernel gives
    // null.
    return Inspect<Kernel>(kernel, static_cast<const char*>(nullptr), [](const Kernel& k) { return k.sig.name.c_str(); });
}

cl_command_queue_properties FakeClQueueProperties(cl_command_queue queue)
{
    return Inspect<Queue>(queue, cl_command_queue_properties{0}, [](const Queue& q) { return q.properties; });
}

cl_mem_flags FakeClMemFlags(cl_mem mem)
{
    return Inspect<Mem>(mem, cl_mem_flags{0}, [](const Mem& m) { return m.flags; });
}

size_t FakeClMemSize(cl_mem mem)
{
    return Inspect<Mem>(mem, size_t{0}, [](const Mem& m) { return m.size; });
}

// Both copy within the object's bytes or not at all.
size_t FakeClWriteMem(cl_mem mem, size_t offset, const void* data, size_t size)
{
    return Inspect<Mem>(mem, size_t{0}, [&](Mem& m) -> size_t {
        if (data == nullptr || !FitsIn(offset, size, m.size)) {
            return 0;
        }
        // The first write to an object allocates all of its bytes and can run out of memory.
        // Locked does not catch exceptions, so they are stopped here before they reach the C
        // interface.
        try {
            WriteBytes(m, offset, data, size);
        } catch (...) {
            return 0;
        }
        return size;
    });
}

size_t FakeClReadMem(cl_mem mem, size_t offset, void* data, size_t size)
{
    return Inspect<Mem>(mem, size_t{0}, [&](Mem& m) -> size_t {
        if (data == nullptr || !FitsIn(offset, size, m.size)) {
            return 0;
        }
        // An object not yet written gives zeros and still reports the full size. A size of 0
        // returns 0 and so looks the same as a refused call.
        ReadBytes(m, offset, data, size);
        return size;
    });
}

cl_uint FakeClLastWorkDim(void)
{
    return Locked([](State& s) { return s.lastWorkDim; });
}

size_t FakeClLastGlobalWorkSize(cl_uint dim)
{
    // The bound of 3 protects the array; dimensions between the last work dimension and 3 were set
    // to 0 at the launch.
    return Locked([dim](State& s) -> size_t { return dim < 3 ? s.lastGlobal[dim] : 0; });
}

int FakeClLastLocalWorkSizeNull(void)
{
    return Locked([](State& s) { return s.lastLocalNull ? 1 : 0; });
}

int FakeClLastTransferBlocking(void)
{
    return Locked([](State& s) { return s.lastTransferBlocking ? 1 : 0; });
}

} // extern "C"
