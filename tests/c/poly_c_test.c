/* Calls every function of poly.h from C: the records as a C compiler lays
 * them out, the result returned by value, buffers freed by the caller.
 * Exits non-zero on the first mismatch. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_interface/poly.h"

static int failures = 0;
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

/* acc := 0; k := 3; j := 5; loop i < 100 { p := j * k; acc := acc + p }; return acc */
static size_t mac_loop(uint8_t *out) {
    uint8_t *p = out;
#define LI64(d, v) do { int64_t v_ = (v); *p++ = 0x01; *p++ = (uint8_t)(d); *p++ = (uint8_t)((d) >> 8); memcpy(p, &v_, 8); p += 8; } while (0)
#define BIN(d, op, l, r) do { *p++ = 0x10; *p++ = (uint8_t)(d); *p++ = (uint8_t)((d) >> 8); *p++ = (op); *p++ = (uint8_t)(l); *p++ = (uint8_t)((l) >> 8); *p++ = (uint8_t)(r); *p++ = (uint8_t)((r) >> 8); } while (0)
    LI64(10, 0); LI64(11, 3); LI64(13, 5); LI64(1, 0); LI64(2, 100);
    BIN(3, 12, 1, 2);                                                 /* c := i < n */
    { int32_t o = 5; *p++ = 0x31; *p++ = 3; *p++ = 0; memcpy(p, &o, 4); p += 4; } /* JumpIfFalse c */
    BIN(12, 2, 13, 11);
    BIN(10, 0, 10, 12);
    LI64(4, 1);
    BIN(1, 0, 1, 4);
    { int32_t o = -7; *p++ = 0x30; memcpy(p, &o, 4); p += 4; }       /* Jump head */
    *p++ = 0x70; *p++ = 10; *p++ = 0;                                 /* Return acc */
#undef LI64
#undef BIN
    return (size_t)(p - out);
}

int main(void) {
    uint8_t trace[256];
    const size_t len = mac_loop(trace);

    poly_engine_init();
    poly_engine_shutdown();
    CHECK(poly_detect_hardware() == 0);
    const uint8_t level = poly_detect_simd_level();
    CHECK(level >= 1 && level <= 4);

    uint64_t m = 0, n = 0, k = 0, acc = 0, pf = 0;
    poly_get_micro_kernel_config(2, 4, &m, &n, &k, &acc, &pf);
    CHECK(m == 16 && n == 16 && k == 16 && acc == 8 && pf == 4);
    poly_get_micro_kernel_config(0, 2, NULL, &n, NULL, NULL, &pf);
    CHECK(n == 16 && pf == 2);

    PolyResult r = poly_optimize_trace(trace, len, NULL);
    CHECK(r.success == 1 && r.instr_count > 0 && r.instr_bytes != NULL && r.hint_count > 0);
    CHECK(r.hint_bytes_len == r.hint_count * sizeof(PolyHintRecord));
    CHECK(r.tile_m == 8 && r.prefetch_distance == 1 && r.simd_level == level && r.estimated_gflops == 3072.0);
    poly_free_result(&r);
    CHECK(r.instr_bytes == NULL && r.hint_bytes == NULL && r.instr_bytes_len == 0);
    poly_free_result(&r);
    poly_free_result(NULL);

    PolyConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.target = 1;
    cfg.element_type = 4;
    cfg.element_bytes = 1;
    cfg.enable_double_buffering = 1;
    cfg.enable_mixed_precision = 1;
    cfg.enable_ad = 1;
    r = poly_optimize_specialized(trace, len, &cfg);
    CHECK(r.success == 1 && r.tile_m == 4 && r.estimated_gflops == 256.0);
    poly_free_result(&r);

    r = poly_construct_adjoint(trace, len, &cfg);
    CHECK(r.success == 1 && r.hint_count > 0 && r.hint_bytes_len == r.hint_count * sizeof(AdjointPairRecord));
    if (r.hint_bytes != NULL) {
        const AdjointPairRecord *first = (const AdjointPairRecord *)r.hint_bytes;
        CHECK(first->code == 15 && first->adjoint == 4096 && first->zero == 0);
    }
    poly_free_result(&r);

    const uint8_t bad[] = {0xee};
    r = poly_optimize_trace(bad, sizeof bad, NULL);
    CHECK(r.instr_bytes == NULL && r.hint_bytes == NULL && r.success == 0 && r.simd_level == 0 && r.tile_m == 0);
    poly_free_result(&r);

    r = poly_optimize_trace(NULL, 0, NULL);
    CHECK(r.success == 0 && r.instr_bytes == NULL && r.hint_count == 1);
    poly_free_result(&r);

    printf("%s\n", failures == 0 ? "poly C interface: all checks passed" : "poly C interface: FAILED");
    return failures == 0 ? 0 : 1;
}
