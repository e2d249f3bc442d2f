// The arguments every raw-address matrix product of both Python frames
// shares: (a_ptr, b_ptr, c_ptr, m, n, k), converted in order, and their
// raw-address refusals (raw_address.hpp) as ValueErrors; also the buffer
// checks of _tarquel_core's stencil functions.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "binding/binding.hpp"
#include "frame_common/raw_address.hpp"

namespace matmul_args {

struct Buffer {
    const char *name;
    uint64_t addr;
    raw_address::Extent extent;
};

inline void refuse(const std::optional<std::string> &why) {
    if (why) throw binding::value_error(*why);
}

// Every buffer's size refusal, then every buffer's address refusal.
inline void check_buffers(std::initializer_list<Buffer> buffers) {
    for (const Buffer &b : buffers) refuse(b.extent.size_refusal());
    for (const Buffer &b : buffers) refuse(b.extent.buffer_refusal(b.name, b.addr));
}

// The extents of one product: A (m × k) and B (k × n) are read when m, n and
// k are all positive; C (m × n) is written when m and n are.
struct Extents {
    raw_address::Extent a, b, c;
};
inline Extents product_extents(int64_t m, int64_t n, int64_t k) {
    const bool writes = m > 0 && n > 0;
    const bool reads = writes && k > 0;
    const auto size = [](bool used, int64_t v) { return used ? static_cast<uint64_t>(v) : 0; };
    return {raw_address::Extent::matrix("m", size(reads, m), "k", size(reads, k), sizeof(float)),
            raw_address::Extent::matrix("k", size(reads, k), "n", size(reads, n), sizeof(float)),
            raw_address::Extent::matrix("m", size(writes, m), "n", size(writes, n), sizeof(float))};
}

// The addresses and sizes of (a_ptr, b_ptr, c_ptr, m, n, k).
struct ProductCall {
    uint64_t a, b, c;
    int64_t m, n, k;
};
inline ProductCall product_call(binding::Args &args) {
    // A braced list is evaluated left to right: the conversions run in order.
    return {args.get<uint64_t>(0), args.get<uint64_t>(1), args.get<uint64_t>(2),
            args.get<int64_t>(3),  args.get<int64_t>(4),  args.get<int64_t>(5)};
}

inline void check_product(const ProductCall &call, const Extents &e) {
    check_buffers({{"a_ptr", call.a, e.a}, {"b_ptr", call.b, e.b}, {"c_ptr", call.c, e.c}});
}

// The body both modules' parallel_matmul and jit_parallel_matmul share:
// convert; a negative size computes nothing and checks nothing, and so does
// m = 0 or n = 0; otherwise refuse what raw_address refuses and run
// `product` over slices of m·k, k·n and m·n floats (k = 0 makes C all
// zeros: the product of an m × 0 and a 0 × n matrix). `before_product`,
// when given, runs first when m, n and k are all positive. The result is
// always 0. The interpreter lock stays held: the pool's workers touch only
// the buffers.
using ParallelProduct = void (*)(std::span<const float>, std::span<const float>, std::span<float>, uint64_t,
                                 uint64_t, uint64_t);

inline int64_t run_parallel_product(binding::Args &args, ParallelProduct product, void (*before_product)() = nullptr) {
    const ProductCall call = product_call(args);
    if (call.m <= 0 || call.n <= 0 || call.k < 0) return 0;
    check_product(call, product_extents(call.m, call.n, call.k));
    const auto m = static_cast<uint64_t>(call.m), n = static_cast<uint64_t>(call.n), k = static_cast<uint64_t>(call.k);
    if (before_product && k > 0) before_product();
    product({reinterpret_cast<const float *>(call.a), m * k}, {reinterpret_cast<const float *>(call.b), k * n},
            {reinterpret_cast<float *>(call.c), m * n}, m, n, k);
    return 0;
}

}  // namespace matmul_args
