// Message matching and the end-of-process release check shared by the
// OpenCL runtime tests.
#ifndef TESTS_OPENCL_TEST_UTIL_H
#define TESTS_OPENCL_TEST_UTIL_H

#include <cctype>
#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "hilog_sink.h"

namespace cltest {

// HiLog levels as the sink records them.
constexpr int DEBUG = 3;
constexpr int WARN = 5;
constexpr int ERROR = 6;

// "expr" "ending", as a failed check prints it.
inline std::string Check(const std::string& expr, const std::string& ending)
{
    return "\"" + expr + "\" \"" + ending + "\"";
}

// A free message in its quotes.
inline std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// "<file> <function>(<line>)::<message>" exactly, at `level` with `tag`.
inline bool Matches(const platform::HiLogRecord& record, int level, const std::string& tag, const std::string& file,
    const std::string& function, const std::string& message)
{
    if (record.level != level || record.tag != tag) {
        return false;
    }
    const std::string& text = record.text;
    const std::string head = file + " " + function + "(";
    const std::string tail = ")::" + message;
    if (text.size() < head.size() + tail.size() + 1 || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    for (size_t i = head.size(); i < text.size() - tail.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

inline size_t Count(const std::vector<platform::HiLogRecord>& records, int level, const std::string& tag,
    const std::string& file, const std::string& function, const std::string& message)
{
    size_t count = 0;
    for (const platform::HiLogRecord& record : records) {
        count += Matches(record, level, tag, file, function, message) ? 1 : 0;
    }
    return count;
}

inline std::string Dump(const std::vector<platform::HiLogRecord>& records)
{
    std::string all;
    for (const platform::HiLogRecord& record : records) {
        all += "  [" + std::to_string(record.level) + " " + record.tag + "] " + record.text + "\n";
    }
    return all.empty() ? "  (no messages)\n" : all;
}

// Binds every argument of "Bilinear" / "BilinearAlignCorners" (a 1:1 resize
// of `in` into `out`, both width x height images of one channel block).
inline bool BindResizeArgs(cl_kernel& kernel, cl_mem in, cl_mem out, int width, int height)
{
    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    float scale = 1.0F;
    int ints[] = {width, height, height, width, height, width};
    bool ok = true;
    ok = ok && kernels.SetKernelArg(kernel, 0, sizeof(int), &ints[0]) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 1, sizeof(int), &ints[1]) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 2, sizeof(cl_mem), &in) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 3, sizeof(cl_mem), &out) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 4, sizeof(float), &scale) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 5, sizeof(float), &scale) == 0;
    for (unsigned i = 6; ok && i < 10; ++i) {
        ok = kernels.SetKernelArg(kernel, i, sizeof(int), &ints[i - 4]) == 0;
    }
    return ok;
}

} // namespace cltest

#endif // TESTS_OPENCL_TEST_UTIL_H
