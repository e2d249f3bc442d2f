// The C interface, the frame of native callers: reads the wire bytes and the
// configuration record, calls the optimiser's front end
// (polyhedral/polyhedral.hpp), writes the result record. No engine logic
// lives here.
//
// Result buffers are malloc'd storage handed to the caller and released by
// poly_free_result with free. Flag bytes are read as `!= 0`. No input ends
// the process: unreadable bytes give the stderr line and an all-zero record.
#include "c_interface/poly.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "c_interface/ffi.hpp"
#include "x86_emitter/isa_level.hpp"

namespace ffi {

std::atomic<uint8_t> ENGINE_INITIALIZED{0};

types::Result<std::vector<types::Instr>, std::string> deserialize_instr_stream(const uint8_t *bytes, size_t len) {
    if (bytes == nullptr || len == 0) return std::vector<types::Instr>{};
    types::StreamResult r = types::deserialize_stream(bytes, len);
    if (!r.error_pos) return std::move(r.instrs);
    const size_t at = *r.error_pos;
    char msg[96];
    std::snprintf(msg, sizeof msg, "Failed to deserialize instruction at offset %zu (byte: 0x%02x)", at,
                  static_cast<unsigned>(at < len ? bytes[at] : 0));
    return types::err(std::string(msg));
}

uint8_t detect_simd_level_internal() { return x86_emitter::host_simd_level(); }

std::array<uint8_t, 4> hint_to_slot_bytes(const polyhedral::SimdHintKind &k) {
    using H = polyhedral::SimdHintKind;
    const auto u16 = [](uint16_t a, uint16_t b) {
        return std::array<uint8_t, 4>{uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8)};
    };
    if (const auto *v = k.as<H::Vectorize>()) return {uint8_t(v->dst), uint8_t(v->dst >> 8), uint8_t(v->lhs), uint8_t(v->width)};
    if (const auto *d = k.as<H::DoubleBuffer>()) return u16(d->buffer_a, d->buffer_b);
    if (const auto *p = k.as<H::Prefetch>()) return u16(p->slot, static_cast<uint16_t>(p->distance));
    if (const auto *a = k.as<H::Adjoint>()) return u16(a->primal, a->adjoint);
    return {0, 0, 0, 0};
}

namespace {

using polyhedral::FrontEndOptions;

// A growing malloc'd buffer handed over as it is.
struct Buffer {
    uint8_t *data = nullptr;
    size_t len = 0, cap = 0;
    bool ok = true;
    ~Buffer() { std::free(data); }
    void append(const uint8_t *p, size_t n) {
        if (!ok || n == 0) return;
        if (len + n > cap) {
            size_t c = std::max<size_t>(cap * 2, 256);
            while (c < len + n) c *= 2;
            auto *d = static_cast<uint8_t *>(std::realloc(data, c));
            if (d == nullptr) {
                ok = false;
                return;
            }
            data = d;
            cap = c;
        }
        std::memcpy(data + len, p, n);
        len += n;
    }
    // The buffer and its length; NULL and 0 when empty.
    void hand_over(uint8_t *&out, size_t &out_len) {
        out = len == 0 ? nullptr : data;
        out_len = len == 0 ? 0 : len;
        if (len != 0) data = nullptr;
    }
};

void read_error(const std::string &message) {
    std::fprintf(stderr, "[Tarquel-Native] FFI deserialize error: %s\n", message.c_str());
}

FrontEndOptions read_config(const PolyConfig *c) {
    FrontEndOptions o;
    if (c == nullptr) return o;
    o.domain = polyhedral::math_domain_from_code(c->domain);
    o.target = polyhedral::hardware_target_from_code(c->target);
    o.precision = polyhedral::element_precision_from_code(c->element_type);
    o.element_bytes = c->element_bytes == 0 ? 1 : c->element_bytes;
    o.flash_attention = c->enable_flash_attention != 0;
    o.transcendental_fusion = c->enable_transcendental_fusion != 0;
    o.double_buffering = c->enable_double_buffering != 0;
    o.mixed_precision = c->enable_mixed_precision != 0;
    o.ad = c->enable_ad != 0;
    return o;
}

void put_config(PolyResult &r, const polyhedral::MicroKernelConfig &mk) {
    r.tile_m = mk.tile_m;
    r.tile_n = mk.tile_n;
    r.tile_k = mk.tile_k;
    r.accumulator_registers = mk.accumulator_registers;
    r.prefetch_distance = mk.prefetch_distance;
}

// Serialises the list; false when an instruction has no record or memory ran out.
bool write_instrs(Buffer &b, const std::vector<types::Instr> &instrs) {
    for (const types::Instr &ins : instrs) {
        const auto rec = types::serialize_instr(ins);
        if (!rec) return false;
        b.append(rec->data(), rec->size());
    }
    return b.ok;
}

PolyResult optimize(const uint8_t *bytes, size_t len, const PolyConfig *config, polyhedral::FrontEnd variant) {
    PolyResult r{};
    auto trace = deserialize_instr_stream(bytes, len);
    if (!trace) {
        read_error(trace.error());
        return r;
    }
    const auto out = polyhedral::run_front_end(*trace, read_config(config), variant);
    Buffer ib, hb;
    if (!write_instrs(ib, out.instrs)) return r;
    size_t written = 0;
    for (const polyhedral::InstrHint &h : out.hints) {
        if (h.index > std::numeric_limits<uint16_t>::max()) continue;  // no record can point there
        const auto payload = hint_to_slot_bytes(h.kind);
        const uint8_t rec[sizeof(PolyHintRecord)] = {uint8_t(h.index), uint8_t(h.index >> 8), h.kind.code(),
                                                     payload[0], payload[1], payload[2], payload[3], 0, 0};
        hb.append(rec, sizeof rec);
        ++written;
    }
    if (!hb.ok) return r;
    ib.hand_over(r.instr_bytes, r.instr_bytes_len);
    hb.hand_over(r.hint_bytes, r.hint_bytes_len);
    r.instr_count = out.instrs.size();
    r.hint_count = written;
    r.success = r.instr_count > 0 ? 1 : 0;
    put_config(r, out.config);
    r.simd_level = detect_simd_level_internal();
    r.estimated_gflops = out.estimated_gflops;
    return r;
}

PolyResult construct_adjoint(const uint8_t *bytes, size_t len, const PolyConfig *config) {
    PolyResult r{};
    auto trace = deserialize_instr_stream(bytes, len);
    if (!trace) {
        read_error(trace.error());
        return r;
    }
    const auto mk = config == nullptr ? polyhedral::micro_kernel_config(polyhedral::HardwareTarget::Server, 4)
                                      : polyhedral::micro_kernel_config(
                                            polyhedral::hardware_target_from_code(config->target),
                                            config->element_bytes);
    Buffer ib, hb;
    if (const auto adj = polyhedral::adjoint_trace(*trace)) {
        if (!write_instrs(ib, adj->instrs)) return r;
        for (const auto &[primal, adjoint] : adj->pairs) {
            const uint8_t rec[sizeof(AdjointPairRecord)] = {15, uint8_t(primal), uint8_t(primal >> 8),
                                                            uint8_t(adjoint), uint8_t(adjoint >> 8), 0};
            hb.append(rec, sizeof rec);
        }
        if (!hb.ok) return r;
        r.instr_count = adj->instrs.size();
        r.hint_count = adj->pairs.size();
    } else {
        if (!write_instrs(ib, *trace)) return r;
        r.instr_count = trace->size();
    }
    ib.hand_over(r.instr_bytes, r.instr_bytes_len);
    hb.hand_over(r.hint_bytes, r.hint_bytes_len);
    r.success = 1;
    put_config(r, mk);
    r.simd_level = detect_simd_level_internal();
    r.estimated_gflops = 0.0;
    return r;
}

}  // namespace
}  // namespace ffi

extern "C" {

void poly_engine_init(void) {
    if (ffi::ENGINE_INITIALIZED.exchange(1) == 0) std::fputs("[Tarquel-Native] Polyhedral engine initialized\n", stderr);
}

void poly_engine_shutdown(void) {
    ffi::ENGINE_INITIALIZED.store(0);
    std::fputs("[Tarquel-Native] Polyhedral engine shut down\n", stderr);
}

int poly_detect_hardware(void) { return 0; }

uint8_t poly_detect_simd_level(void) { return ffi::detect_simd_level_internal(); }

void poly_get_micro_kernel_config(uint32_t target, uint64_t element_bytes, uint64_t *tile_m, uint64_t *tile_n,
                                  uint64_t *tile_k, uint64_t *accumulator_registers, uint64_t *prefetch_distance) {
    const auto mk = polyhedral::micro_kernel_config(polyhedral::hardware_target_from_code(target), element_bytes);
    if (tile_m) *tile_m = mk.tile_m;
    if (tile_n) *tile_n = mk.tile_n;
    if (tile_k) *tile_k = mk.tile_k;
    if (accumulator_registers) *accumulator_registers = mk.accumulator_registers;
    if (prefetch_distance) *prefetch_distance = mk.prefetch_distance;
}

PolyResult poly_optimize_trace(const uint8_t *bytes, size_t len, const PolyConfig *config) {
    return ffi::optimize(bytes, len, config, polyhedral::FrontEnd::CGeneral);
}

PolyResult poly_optimize_specialized(const uint8_t *bytes, size_t len, const PolyConfig *config) {
    return ffi::optimize(bytes, len, config, polyhedral::FrontEnd::CSpecialized);
}

PolyResult poly_construct_adjoint(const uint8_t *bytes, size_t len, const PolyConfig *config) {
    return ffi::construct_adjoint(bytes, len, config);
}

void poly_free_result(PolyResult *result) {
    if (result == nullptr) return;
    if (result->instr_bytes != nullptr && result->instr_bytes_len != 0) {
        std::free(result->instr_bytes);
        result->instr_bytes = nullptr;
        result->instr_bytes_len = 0;
    }
    if (result->hint_bytes != nullptr && result->hint_bytes_len != 0) {
        std::free(result->hint_bytes);
        result->hint_bytes = nullptr;
        result->hint_bytes_len = 0;
    }
}

}  // extern "C"
