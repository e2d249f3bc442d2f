// Math shims generated code calls by address: plain forwarders to the C math
// library (each compiles to a tail jump), except libc_sqrt, which is the
// scalar square-root instruction itself and never reaches libm or errno.
#include <immintrin.h>

#include <cmath>

#include "phase3_jit/runtime/gemm.hpp"

double libc_exp(double x) { return std::exp(x); }
double libc_log(double x) { return std::log(x); }
double libc_sin(double x) { return std::sin(x); }
double libc_cos(double x) { return std::cos(x); }
double libc_tanh(double x) { return std::tanh(x); }

double libc_sqrt(double x) {
    const __m128d v = _mm_set_sd(x);
    return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
}
