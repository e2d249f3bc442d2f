// ElementwiseKernel: the kernel generator's f32 elementwise kernel as a Python
// class. The constructor reads the operation name, builds the kernel for the
// host's features and refuses one without an entry; execute_raw converts the
// addresses and count, refuses what raw_address refuses, and runs it.
#include <array>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "frame_common/raw_address.hpp"
#include "lib/engine_frame.hpp"
#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/elementwise.hpp"

namespace engine_frame {

namespace {

using binding::Args;
using x86_emitter::ElementwiseKernel;

struct OpName {
    std::string_view name;
    ElementwiseKernel::Op op;
};
constexpr std::array<OpName, 6> kOps{{
    {"add", ElementwiseKernel::Op::Add},
    {"sub", ElementwiseKernel::Op::Sub},
    {"mul", ElementwiseKernel::Op::Mul},
    {"div", ElementwiseKernel::Op::Div},
    {"neg", ElementwiseKernel::Op::Neg},
    {"sqrt", ElementwiseKernel::Op::Sqrt},
}};

constexpr binding::Signature new_sig{"__new__", {"op"}, 1, "ElementwiseKernel"};
ElementwiseKernel make(Args &a) {
    const std::string op = a.get<std::string>(0);
    const OpName *hit = nullptr;
    for (const OpName &o : kOps)
        if (o.name == op) hit = &o;
    if (!hit) throw binding::value_error("Unknown op: " + op + ". Supported: add, sub, mul, div, neg, sqrt");
    ElementwiseKernel k = ElementwiseKernel::build(hit->op, phase3_jit::RUNTIME_FEATURES.get());
    if (!k.has_entry()) throw binding::runtime_error("Failed to compile elementwise kernel");
    return k;
}

constexpr binding::Signature execute_raw_sig{
    "execute_raw", {"dst_ptr", "a_ptr", "b_ptr", "n"}, 4, "ElementwiseKernel"};
int64_t execute_raw(ElementwiseKernel &k, Args &a) {
    const auto dst = a.get<uint64_t>(0);
    const auto src_a = a.get<uint64_t>(1);
    const auto src_b = a.get<uint64_t>(2);
    const auto n = a.get<int64_t>(3);
    const raw_address::Extent extent("n", n > 0 ? static_cast<uint64_t>(n) : 0, sizeof(float));
    auto refuse = [](const std::optional<std::string> &why) {
        if (why) throw binding::value_error(*why);
    };
    refuse(extent.size_refusal());
    refuse(extent.buffer_refusal("dst_ptr", dst));
    refuse(extent.buffer_refusal("a_ptr", src_a));
    if (k.reads_b()) refuse(extent.buffer_refusal("b_ptr", src_b));
    return k.execute_raw(dst, src_a, src_b, n);
}

PyMethodDef methods[] = {
    binding::method<ElementwiseKernel, execute_raw_sig, execute_raw>(
        "execute_raw($self, dst_ptr, a_ptr, b_ptr, n)\n--\n\n"),
    {},
};

binding::Class<ElementwiseKernel> elementwise_kernel_cls{
    "tarquel_engine.ElementwiseKernel",
    "ElementwiseKernel(op)\n--\n\nJIT-compiled elementwise kernel (auto-selects best ISA)",
    methods,
    binding::constructor<ElementwiseKernel, new_sig, make>,
};

}  // namespace

void add_elementwise_kernel(binding::ModuleBuilder &m) { m.add_class(elementwise_kernel_cls); }

}  // namespace engine_frame
