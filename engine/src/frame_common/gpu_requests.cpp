// Keys of shape_info per pattern, read in this order:
//   matmul       "M", "N", "K", then optional "tile_m", "tile_n" (32), "tile_k" (8)
//   elementwise  "op" (str), "n"   (op mapped to its code only after "n" is read)
//   reduction    "op" (str), "n"
//   fma          "n"
//   stencil      "rows", "cols"    (where the face offers it)
// Sizes are non-negative ints. An optional tile key that is absent or not a
// non-negative int takes its default silently.
#include "frame_common/gpu_requests.hpp"

#include <optional>
#include <string_view>

namespace gpu_requests {

namespace {

using binding::Dict;
using binding::Ref;

// The value under `key` as a size, or `dflt` when it is absent or no size
// (the face decides whether a failing lookup also takes the default).
uint64_t optional_size(const Dict &d, const char *key, uint64_t dflt, const Face &face) {
    Ref v;
    try {
        v = Ref::borrow(d.get_item(key));
    } catch (const binding::ErrorSet &) {
        if (!face.optional_lookup_errors_default) throw;
        PyErr_Clear();
        return dflt;
    }
    if (!v) return dflt;
    try {
        return binding::Convert<uint64_t>::from(v.get());
    } catch (const binding::ErrorSet &) {
        PyErr_Clear();
    } catch (const binding::Error &) {
    }
    return dflt;
}

// "op" (str), then "n"; the op text is looked up only once "n" is read.
struct OpRequest {
    uint8_t code;
    uint64_t n;
};
OpRequest op_request(const Dict &d, std::optional<uint8_t> (*code_of)(std::string_view), const char *pattern) {
    std::string op = d.required<std::string>("op");
    uint64_t n = d.required<uint64_t>("n");
    std::optional<uint8_t> code = code_of(op);
    if (!code) throw binding::value_error(std::string("Unsupported ") + pattern + " op: " + op);
    return {*code, n};
}

cuda_backend::CudaGpuKernel take(cuda_backend::KernelResult r) {
    if (!r) throw binding::value_error(r.error().display());
    return std::move(*r);
}

}  // namespace

int64_t matmul_request(binding::Args &a) {
    for (std::size_t i = 0; i < 3; i++) (void)a.get<uint64_t>(i);  // addresses: converted, never read through
    int64_t m = a.get<int64_t>(3), n = a.get<int64_t>(4);
    (void)a.get<int64_t>(5);
    return cuda_backend::matmul_status(m, n);
}

cuda_backend::CudaGpuKernel compile_pattern(const std::string &pattern, const Dict &shape_info,
                                            const std::string &sm_arch, const Face &face) {
    const cuda_backend::PtxGenerator gen = cuda_backend::PtxGenerator::create(sm_arch);
    const Dict &d = shape_info;
    if (pattern == "matmul") {
        uint64_t m = d.required<uint64_t>("M"), n = d.required<uint64_t>("N"), k = d.required<uint64_t>("K");
        uint64_t tile_m = optional_size(d, "tile_m", 32, face);
        uint64_t tile_n = optional_size(d, "tile_n", 32, face);
        uint64_t tile_k = optional_size(d, "tile_k", 8, face);
        return take(gen.gen_matmul(m, n, k, tile_m, tile_n, tile_k));
    }
    if (pattern == "elementwise") {
        OpRequest r = op_request(d, cuda_backend::elementwise_op_code, "elementwise");
        return take(gen.gen_elementwise(r.code, r.n));
    }
    if (pattern == "reduction") {
        OpRequest r = op_request(d, cuda_backend::reduction_op_code, "reduction");
        return take(gen.gen_reduction(r.code, r.n));
    }
    if (pattern == "fma") return take(gen.gen_fma(d.required<uint64_t>("n")));
    if (face.offers_stencil && pattern == "stencil") {
        uint64_t rows = d.required<uint64_t>("rows"), cols = d.required<uint64_t>("cols");
        return take(gen.gen_stencil(rows, cols));
    }
    throw binding::value_error("Unknown pattern type: " + pattern + ". Supported: " + face.supported);
}

}  // namespace gpu_requests
