// Mappings behind the code arena: the only code in the engine that creates
// executable memory or changes page protection. Private to arena*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace phase3_jit::arena_map {

inline constexpr uint64_t kPage = 4096;
inline constexpr uint8_t kTrapByte = 0xCC;  // int3: fills padding after code

inline uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// A region of code memory. Dual: a memory file mapped twice, written through
// `rw`, run through `rx`. Otherwise `rx == rw`: one private read-write
// mapping whose pages are switched to read-execute before code on them runs.
struct Region {
    uint8_t *rw = nullptr;
    uint8_t *rx = nullptr;
    uint64_t len = 0;
    bool dual = false;
};

// Memory file "vorak_jit_arena" of `len` bytes mapped read-write and
// read-execute; the descriptor is closed before returning.
std::optional<Region> map_dual(uint64_t len);
// Private anonymous read-write mapping; `first_region` asks for huge pages and
// walks the fallbacks (plain, MAP_HUGETLB, plain again).
std::optional<Region> map_single(uint64_t len, bool first_region);
void unmap(const Region &r);

// Page protection of part of a single-mapped region. False on failure.
bool protect_exec(uint8_t *p, uint64_t len);
bool protect_write(uint8_t *p, uint64_t len);

// A read-execute mapping of its own holding `n` code bytes (`size` >= n bytes
// of it count as the code, the rest of the page is trap bytes): mapped
// read-write, written, then switched to read-execute. Null on failure, and
// nothing stays mapped.
uint8_t *map_standalone(const uint8_t *code, uint64_t n, uint64_t size);
void unmap_standalone(uint8_t *p, uint64_t size);

// Test switch (see arena_testing::set_standalone_fault): 0 none, 1 the
// mapping fails, 2 the switch to read-execute fails.
void set_standalone_fault(uint8_t fault);
// Standalone mappings alive now, and their bytes.
void standalone_stats(uint64_t &mappings, uint64_t &bytes);

}  // namespace phase3_jit::arena_map
