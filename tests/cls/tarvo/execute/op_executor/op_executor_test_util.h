// Shared pieces of the op executor tests: op descriptions in a few lines,
// the expected log lines, and a look at the kernel an executor holds.
#ifndef TESTS_CLS_TARVO_EXECUTE_OP_EXECUTOR_TEST_UTIL_H
#define TESTS_CLS_TARVO_EXECUTE_OP_EXECUTOR_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cls/tarvo/execute/op_executor/op_executor.h"
#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "zu/attr_utils.h"
#include "zu/op_desc.h"

namespace optest {

constexpr const char* B2I_FILE = "buffer2image_op_executor.cpp";
constexpr const char* I2B_FILE = "image2buffer_op_executor.cpp";
constexpr const char* RESIZE_FILE = "resizebilinear_op_executor.cpp";
constexpr const char* BASE_FILE = "op_executor.cpp";
constexpr const char* FACTORY_FILE = "op_executor_factory.cpp";
constexpr const char* KERNEL_FILE = "opencl_kernel_mngr.cpp";
constexpr const char* MEMORY_FILE = "opencl_memory_mngr.cpp";

enum class Align { ABSENT, OFF, ON };

// One node as the graph executor hands it over: half NCHW tensors, the
// image-shape attributes (left out when empty) and "align_corners".
struct Node {
    std::string type;
    std::vector<int64_t> in;
    std::vector<int64_t> out;
    std::vector<int64_t> outImageShape;
    std::vector<int64_t> inImageShape;
    Align align = Align::ABSENT;
};

inline std::ostream& operator<<(std::ostream& os, const std::vector<int64_t>& dims)
{
    os << "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        os << (i == 0 ? "" : ",") << dims[i];
    }
    return os << "]";
}

inline std::ostream& operator<<(std::ostream& os, const Node& node)
{
    os << node.type << " in " << node.in << " out " << node.out;
    if (!node.outImageShape.empty()) {
        os << " OutImageShape " << node.outImageShape;
    }
    if (!node.inImageShape.empty()) {
        os << " InImageShape " << node.inImageShape;
    }
    if (node.align != Align::ABSENT) {
        os << " align_corners " << (node.align == Align::ON ? "true" : "false");
    }
    return os;
}

inline std::shared_ptr<zu::OpDesc> MakeDesc(const Node& node)
{
    auto desc = std::make_shared<zu::OpDesc>("node", node.type);
    desc->AddInputDesc(zu::TensorDesc(zu::Shape(node.in), zu::FORMAT_NCHW, zu::DT_FLOAT16));
    desc->AddOutputDesc(zu::TensorDesc(zu::Shape(node.out), zu::FORMAT_NCHW, zu::DT_FLOAT16));
    if (!node.outImageShape.empty()) {
        zu::AttrUtils::SetListInt(*desc, "OutImageShape", node.outImageShape);
    }
    if (!node.inImageShape.empty()) {
        zu::AttrUtils::SetListInt(*desc, "InImageShape", node.inImageShape);
    }
    if (node.align != Align::ABSENT) {
        zu::AttrUtils::SetBool(*desc, "align_corners", node.align == Align::ON);
    }
    return desc;
}

inline std::shared_ptr<tarvo::OpExecutor> Create(const Node& node)
{
    return tarvo::OpExecuteFactory::GetInstance().CreateOp(MakeDesc(node));
}

// The kernel object an executor holds; the fake driver is asked about it by handle.
struct ExecutorInternals : tarvo::OpExecutor {
    static cl_kernel Kernel(const tarvo::OpExecutor& executor)
    {
        return executor.*(&ExecutorInternals::kernel_);
    }
};

// Log lines as tarvo_test::Lines() renders them.
inline std::string CheckLine(const std::string& file, const std::string& function, const std::string& expr)
{
    return "E INFRA " + file + " " + function + "::\"" + expr + "\" \"false, return FAIL.\"";
}

inline std::string SaidLine(const std::string& level, const std::string& file, const std::string& function,
    const std::string& text)
{
    return level + " TARVO " + file + " " + function + "::\"" + text + "\"";
}

} // namespace optest

#endif // TESTS_CLS_TARVO_EXECUTE_OP_EXECUTOR_TEST_UTIL_H
