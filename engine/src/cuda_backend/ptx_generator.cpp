// PTX generator: renders the pattern texts of ptx_templates.cpp and states
// the launch configuration of each kernel.
//
// Contract: a generator either refuses (CudaError::InvalidParameter) or
// returns text plus a configuration under which the text computes its
// pattern. The text depends only on the target, the operation and the tile
// sizes, never on the problem sizes; the sizes only set the grid and the
// estimate. Grids are computed as the launch records them, in unsigned 32-bit
// arithmetic on the low 32 bits of the sizes; where there is work to do, that
// grid must equal the grid the sizes need and fit the CUDA limits, or the
// request is refused (a launch that silently covers part of the work would be
// a wrong result). Nothing divides by a tile size before it is checked.
#include <initializer_list>
#include <string>
#include <string_view>

#include "cuda_backend/cuda_backend.hpp"
#include "cuda_backend/ptx_templates.hpp"
#include "types/panic.hpp"

namespace cuda_backend {

namespace {

// ---- Tables ------------------------------------------------------------------

// PTX ISA version by target; other targets (and the empty text) get "7.0".
// sm_100 needs 8.6: ptxas refuses older versions for it.
struct VersionRow {
    std::string_view sm_arch;
    const char *ptx_version;
};
constexpr VersionRow kVersions[] = {
    {"sm_100", "8.6"}, {"sm_90", "8.5"}, {"sm_90a", "8.0"}, {"sm_80", "8.0"},
    {"sm_86", "8.0"},  {"sm_89", "8.0"}, {"sm_75", "7.5"},
};
constexpr const char *kDefaultVersion = "7.0";

// Instruction per types::BinOpKind code; codes not listed use the first row.
// `identity` is the reduction's out-of-range value (unused by elementwise).
struct OpRow {
    uint8_t code;
    const char *elementwise;
    const char *reduction;
    const char *identity;
};
constexpr OpRow kOps[] = {
    {0, "add.f32", "add.f32", "0.0"},
    {1, "sub.f32", "add.f32", "0.0"},
    {2, "mul.f32", "add.f32", "0.0"},
    {3, "div.rn.f32", "add.f32", "0.0"},
    {18, "min.f32", "min.f32", "0f7F800000"},  // +inf
    {19, "max.f32", "max.f32", "0fFF800000"},  // -inf
};

const OpRow &op_row(uint8_t code) {
    for (const OpRow &r : kOps)
        if (r.code == code) return r;
    return kOps[0];
}

// Static shared memory every supported target gives a block without opting in.
constexpr uint64_t kStaticSharedLimit = 48 * 1024;
// CUDA grid limits: x up to 2^31 - 1, y up to 65535.
constexpr uint64_t kGridXLimit = 0x7fffffff;
constexpr uint64_t kGridYLimit = 0xffff;

constexpr uint32_t kElementBlock = 256;  // block of the one-dimensional kernels
constexpr uint64_t kReductionShared = 1024;
constexpr uint32_t kStencilBlock = 16;

// ---- Text ----------------------------------------------------------------------

// Replaces {0} .. {9} by the arguments; every other brace is PTX and stays.
// Inserted arguments are not scanned again.
std::string render(std::string_view tpl, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(tpl.size() + 64);
    for (std::size_t i = 0; i < tpl.size(); i++) {
        if (tpl[i] == '{' && i + 2 < tpl.size() && tpl[i + 1] >= '0' && tpl[i + 1] <= '9' && tpl[i + 2] == '}') {
            std::size_t a = static_cast<std::size_t>(tpl[i + 1] - '0');
            TQ_CHECK(a < args.size(), "PTX template placeholder {%zu} has no argument (%zu given)", a, args.size());
            out += args.begin()[a];
            i += 2;
            continue;
        }
        out += tpl[i];
    }
    return out;
}

std::string dec(uint64_t v) { return std::to_string(v); }

CudaGpuKernel make_kernel(const PtxGenerator &g, const char *name, const char *body,
                          std::initializer_list<std::string> body_args) {
    CudaGpuKernel k;
    k.kernel_name = name;
    k.ptx_source = render(ptx_templates::kHeader, {name, g.ptx_version(), g.sm_arch()}) + render(body, body_args);
    k.ptx_size = k.ptx_source.size();
    return k;
}

types::Err<CudaError> invalid(std::string what) {
    return types::err(CudaError{CudaError::Kind::InvalidParameter, std::move(what)});
}

// ---- Grids -------------------------------------------------------------------

constexpr uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Refusal text when the recorded grid (x, y) is not the grid (need_x, need_y)
// that the work needs, or that grid is beyond the CUDA limits; empty when the
// grid is sound. `sizes` names the sizes for the message.
std::string grid_problem(uint32_t x, uint32_t y, uint64_t need_x, uint64_t need_y, const std::string &sizes) {
    std::string need = sizes + " needs a grid of (" + dec(need_x) + ", " + dec(need_y) + ", 1) blocks";
    if (need_x > kGridXLimit || need_y > kGridYLimit)
        return need + ", beyond the CUDA grid limits (x up to " + dec(kGridXLimit) + ", y up to " + dec(kGridYLimit) +
               ")";
    if (x != need_x || y != need_y) return need + ", which the 32-bit grid arithmetic does not give";
    return {};
}

// A kernel with one thread per element: blocks of 256 along x.
KernelResult per_element(const PtxGenerator &g, uint64_t n, const char *name, const char *body,
                         std::initializer_list<std::string> body_args) {
    const uint32_t gx = (low32(n) + (kElementBlock - 1)) >> 8;
    if (n != 0) {
        std::string problem = grid_problem(gx, 1, ceil_div(n, kElementBlock), 1, "n = " + dec(n));
        if (!problem.empty()) return invalid(std::move(problem));
    }
    CudaGpuKernel kern = make_kernel(g, name, body, body_args);
    kern.grid_dims = {gx, 1, 1};
    kern.block_dims = {kElementBlock, 1, 1};
    return kern;
}

}  // namespace

// ---- Generators ----------------------------------------------------------------

PtxGenerator PtxGenerator::create(std::string sm_arch) {
    const char *version = kDefaultVersion;
    for (const VersionRow &r : kVersions)
        if (r.sm_arch == sm_arch) version = r.ptx_version;
    return PtxGenerator(std::move(sm_arch), version);
}

KernelResult PtxGenerator::gen_matmul(uint64_t m, uint64_t n, uint64_t k, uint64_t tile_m, uint64_t tile_n,
                                      uint64_t tile_k) const {
    // The grid divides by the low 32 bits of the tile sizes.
    if (low32(tile_m) == 0) return invalid("tile_m must be non-zero in its low 32 bits, got " + dec(tile_m));
    if (low32(tile_n) == 0) return invalid("tile_n must be non-zero in its low 32 bits, got " + dec(tile_n));
    if (tile_k == 0) return invalid("tile_k must be non-zero");
    // The two declared tiles, tile_m x tile_k and tile_k x tile_n f32, each
    // placed on a 128-byte boundary; computed without wrapping.
    auto aligned_bytes = [](unsigned __int128 elems) { return (elems * 4 + 127) / 128 * 128; };
    unsigned __int128 tile_bytes = aligned_bytes(static_cast<unsigned __int128>(tile_m) * tile_k) +
                                   aligned_bytes(static_cast<unsigned __int128>(tile_k) * tile_n);
    if (tile_bytes > kStaticSharedLimit)
        return invalid("shared tiles of tile_m " + dec(tile_m) + ", tile_n " + dec(tile_n) + ", tile_k " +
                       dec(tile_k) + " exceed the " + dec(kStaticSharedLimit) + " bytes of static shared memory");
    // From here every tile size is below 2^14, so the products below are exact.
    const uint32_t tm = low32(tile_m), tn = low32(tile_n);
    const uint32_t gx = (low32(n) + tn - 1) / tn, gy = (low32(m) + tm - 1) / tm;
    if (m != 0 && n != 0) {
        std::string problem = grid_problem(gx, gy, ceil_div(n, tile_n), ceil_div(m, tile_m),
                                           "m = " + dec(m) + ", n = " + dec(n) + " with tile_m " + dec(tile_m) +
                                               ", tile_n " + dec(tile_n));
        if (!problem.empty()) return invalid(std::move(problem));
    }

    CudaGpuKernel kern = make_kernel(*this, "tarquel_matmul", ptx_templates::kMatmul,
                                     {"tarquel_matmul", dec(tile_m * tile_k * 4), dec(tile_k * tile_n * 4),
                                      dec(tile_m), dec(tile_n), dec(tile_k)});
    kern.grid_dims = {gx, gy, 1};
    kern.block_dims = {32, 1, 1};
    kern.shared_mem_bytes = tile_m * tile_n * 8;
    kern.estimated_gflops = ((static_cast<double>(m) * 2.0) * static_cast<double>(n)) * static_cast<double>(k) / 1e9;
    return kern;
}

KernelResult PtxGenerator::gen_elementwise(uint8_t op, uint64_t n) const {
    return per_element(*this, n, "tarquel_elementwise", ptx_templates::kElementwise,
                       {"tarquel_elementwise", op_row(op).elementwise});
}

KernelResult PtxGenerator::gen_fma(uint64_t n) const {
    return per_element(*this, n, "tarquel_fma", ptx_templates::kFma, {"tarquel_fma"});
}

KernelResult PtxGenerator::gen_reduction(uint8_t op, uint64_t n) const {
    // At least one block, even for n = 0: it writes the identity.
    uint32_t gx = (low32(n) + (kElementBlock - 1)) >> 8;
    if (gx == 0) gx = 1;
    uint64_t need = ceil_div(n, kElementBlock);
    std::string problem = grid_problem(gx, 1, need == 0 ? 1 : need, 1, "n = " + dec(n));
    if (!problem.empty()) return invalid(std::move(problem));

    const OpRow &row = op_row(op);
    CudaGpuKernel kern = make_kernel(*this, "tarquel_reduction", ptx_templates::kReduction,
                                     {"tarquel_reduction", dec(kReductionShared), dec(kElementBlock), row.reduction,
                                      row.identity});
    kern.grid_dims = {gx, 1, 1};
    kern.block_dims = {kElementBlock, 1, 1};
    kern.shared_mem_bytes = kReductionShared;
    return kern;
}

KernelResult PtxGenerator::gen_stencil(uint64_t rows, uint64_t cols) const {
    // One thread per interior point: (cols - 2) x (rows - 2) in blocks of 16 x 16,
    // shifted in 64 bits and kept to 32.
    const uint32_t gx = static_cast<uint32_t>((cols + 13) >> 4), gy = static_cast<uint32_t>((rows + 13) >> 4);
    if (rows > 2 && cols > 2) {
        std::string problem = grid_problem(gx, gy, ceil_div(cols - 2, kStencilBlock), ceil_div(rows - 2, kStencilBlock),
                                           "rows = " + dec(rows) + ", cols = " + dec(cols));
        if (!problem.empty()) return invalid(std::move(problem));
    }
    CudaGpuKernel kern = make_kernel(*this, "tarquel_stencil5", ptx_templates::kStencil, {"tarquel_stencil5"});
    kern.grid_dims = {gx, gy, 1};
    kern.block_dims = {kStencilBlock, kStencilBlock, 1};
    // No estimate where there is no interior (the differences would wrap).
    if (rows >= 2 && cols >= 2)
        kern.estimated_gflops = static_cast<double>(cols - 2) * (static_cast<double>(rows - 2) * 5.0) / 1e9;
    return kern;
}

}  // namespace cuda_backend
