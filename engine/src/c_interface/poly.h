/* The polyhedral optimiser's C interface.
 *
 * Traces go in and come out in the trace wire format. Result buffers belong to
 * the caller until poly_free_result releases them. No function needs
 * poly_engine_init first; results may be alive in any number and functions
 * may run on several threads at once with their own buffers and records.
 * A trace that cannot be read gives one line on standard error and a result
 * with every field zero. */
#ifndef TARQUEL_POLY_H
#define TARQUEL_POLY_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define POLY_API __attribute__((visibility("default")))
#else
#define POLY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration; a NULL pointer stands for the defaults in brackets. */
typedef struct PolyConfig {
    uint8_t domain;                       /* 0 real, 1 fraction, 2 symbolic [0] */
    uint8_t target;                       /* 0 server, 1 edge, 2 tensor [0] */
    uint8_t element_type;                 /* 0 fp64 .. 5 int4; 6 and above read as 1 [1] */
    uint64_t element_bytes;               /* 0 reads as 1 [4] */
    uint8_t enable_flash_attention;       /* [1] */
    uint8_t enable_transcendental_fusion; /* accepted, without effect [1] */
    uint8_t enable_double_buffering;      /* [1] */
    uint8_t enable_mixed_precision;       /* [0] */
    uint8_t enable_ad;                    /* [0] */
} PolyConfig;

typedef struct PolyResult {
    uint8_t *instr_bytes; /* optimised trace, NULL when empty */
    size_t instr_bytes_len;
    uint8_t *hint_bytes;  /* PolyHintRecord or AdjointPairRecord entries, NULL when none */
    size_t hint_bytes_len;
    size_t instr_count;
    size_t hint_count;    /* records in hint_bytes */
    uint8_t success;      /* 1 when the optimised trace has instructions */
    uint64_t tile_m;
    uint64_t tile_n;
    uint64_t tile_k;
    uint64_t accumulator_registers;
    uint64_t prefetch_distance;
    uint8_t simd_level;   /* 1 to 4 */
    double estimated_gflops;
} PolyResult;

#pragma pack(push, 1)
/* A hint's instruction index has 16 bits: the hints of instructions past
 * index 65535 have no record and are left out of hint_bytes, and hint_count
 * counts the records written. */
typedef struct PolyHintRecord {
    uint16_t index;      /* instruction index, little-endian */
    uint8_t code;        /* hint kind code */
    uint8_t payload[4];
    uint8_t reserved[2]; /* 0 */
} PolyHintRecord;

typedef struct AdjointPairRecord {
    uint8_t code;     /* 15 */
    uint16_t primal;  /* little-endian */
    uint16_t adjoint;
    uint8_t zero;
} AdjointPairRecord;
#pragma pack(pop)

#if defined(__cplusplus)
#define POLY_STATIC_ASSERT static_assert
#else
#define POLY_STATIC_ASSERT _Static_assert
#endif
POLY_STATIC_ASSERT(sizeof(PolyConfig) == 24 && offsetof(PolyConfig, element_bytes) == 8 &&
                       offsetof(PolyConfig, enable_flash_attention) == 16 && offsetof(PolyConfig, enable_ad) == 20,
                   "PolyConfig layout");
POLY_STATIC_ASSERT(sizeof(PolyResult) == 112 && offsetof(PolyResult, success) == 48 &&
                       offsetof(PolyResult, tile_m) == 56 && offsetof(PolyResult, simd_level) == 96 &&
                       offsetof(PolyResult, estimated_gflops) == 104,
                   "PolyResult layout");
POLY_STATIC_ASSERT(sizeof(PolyHintRecord) == 9 && sizeof(AdjointPairRecord) == 6, "record sizes");
#undef POLY_STATIC_ASSERT

/* Prints "[Tarquel-Native] Polyhedral engine initialized" on the first call
 * (and the first after a shutdown). */
POLY_API void poly_engine_init(void);
/* Prints "[Tarquel-Native] Polyhedral engine shut down" on every call. */
POLY_API void poly_engine_shutdown(void);
/* Always 0 (server); nothing is probed. */
POLY_API int poly_detect_hardware(void);
/* 4 AVX-512F and AVX2, 3 FMA and AVX2, 2 AVX, else 1. */
POLY_API uint8_t poly_detect_simd_level(void);
/* Writes the micro-kernel row through every pointer that is not NULL. */
POLY_API void poly_get_micro_kernel_config(uint32_t target, uint64_t element_bytes, uint64_t *tile_m,
                                           uint64_t *tile_n, uint64_t *tile_k, uint64_t *accumulator_registers,
                                           uint64_t *prefetch_distance);
POLY_API PolyResult poly_optimize_trace(const uint8_t *bytes, size_t len, const PolyConfig *config);
POLY_API PolyResult poly_optimize_specialized(const uint8_t *bytes, size_t len, const PolyConfig *config);
POLY_API PolyResult poly_construct_adjoint(const uint8_t *bytes, size_t len, const PolyConfig *config);
/* Frees both buffers and zeroes their pointer and length; NULL and a second
 * call do nothing. */
POLY_API void poly_free_result(PolyResult *result);

#ifdef __cplusplus
}
#endif

#endif /* TARQUEL_POLY_H */
