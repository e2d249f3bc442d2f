// The five-point stencil over a rows × cols f32 grid (row-major, row stride
// cols) into a (rows - 2) × (cols - 2) grid (row stride cols - 2), one
// destination row per worker-pool task (phase3_jit/runtime/worker_pool.hpp).
//
// Destination (i, j) belongs to source (i + 1, j + 1). With N, C, S the
// values above, at and below that source element and W, E those left and
// right of it:
//     dst[i][j] = ((((N + C) + S) + W) + E) * 0.2f
// every addition and the product rounded to f32 in exactly this order (the
// file is built without contraction into fused multiply-adds); 0.2f has the
// bits 0x3e4ccccd. Every loop below gives these bits for every output.
//
// Each loop reads the middle row once per output: the centre value of one
// output is kept and used as the west value of the next, so an output costs
// three loads (north, south, east). The vector loops keep the same rule per
// vector of outputs: west and east are shuffled out of the centre vectors.
//
// Rows or cols at most 2 compute nothing. The buffers hold at least
// rows · cols and (rows - 2) · (cols - 2) floats (the caller's duty); no
// access leaves them. Either may start at any byte address: every loop
// moves elements through unaligned loads and stores. Tasks write disjoint rows and take no lock.
#pragma once

#include <cstdint>

namespace x86_emitter {

// Bits of the factor: the f32 nearest 0.2.
inline constexpr uint32_t kStencilFactorBits = 0x3e4ccccd;

// The plain loop: one output per step.
void stencil_compute(const float *src, float *dst, uint64_t rows, uint64_t cols);
// The unrolled twin: four outputs (four vectors of outputs on AVX2 hosts)
// per step, with the same bits.
void stencil_compute_unrolled(const float *src, float *dst, uint64_t rows, uint64_t cols);

// ---- One destination row (the tasks' bodies, open for tests) -------------------
//
// `north` is the first of three source rows of `cols` floats each (cols >= 3);
// `out` receives cols - 2 floats. The AVX2 forms need an AVX2 host.
enum class StencilLoop : uint8_t { Plain, Unrolled };
void stencil_row_scalar(const float *north, float *out, uint64_t cols, StencilLoop loop);
void stencil_row_avx2(const float *north, float *out, uint64_t cols, StencilLoop loop);

}  // namespace x86_emitter
