// Internal switches of the code arena and of mappings of their own, for
// tests, benchmarks and the library's test hooks: force a mode, shrink the
// sizes so growth and eviction are reached quickly, make a mapping step fail,
// and look inside the calling thread's arena. Production code never includes
// this header. (The arena itself is memory/arena.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace phase3_jit::arena_testing {

enum class Mode : uint8_t {
    Auto,          // memory file pair, else a sealed private mapping
    SingleMapped,  // never try the memory file
    Standalone,    // never make an arena: every placement gets a mapping of its own
};

struct Config {
    Mode mode = Mode::Auto;
    uint64_t first_region = 16u << 20;    // bytes of chunk 0
    uint64_t capacity_floor = 64u << 20;  // eviction capacity is at least this
    uint64_t max_chunk = 128u << 20;      // growth doubles up to this
    uint32_t max_chunks = 0;              // 0: no limit; else growth past it fails
};

Config production_config();
// Applies to arenas made afterwards (process-wide). Sizes are rounded up to pages.
void set_config(const Config &c);
// Releases the calling thread's arena as thread end would; the next placement
// makes a new one.
void drop_thread_arena();

struct ChunkView {
    uint64_t virt_start, size;
    const uint8_t *rw, *rx;
    bool dual;  // memory file pair; else sealed in place
};
struct RecordView {
    uint64_t addr, size, use_count, last_use, created;
    bool live;
    uint32_t pins;
};
struct Snapshot {
    bool dual;  // mode of the first region
    std::vector<ChunkView> chunks;
    std::vector<std::pair<uint64_t, uint64_t>> free_list;
    std::vector<RecordView> records;
    uint64_t cursor, live_bytes, clock;
    uint64_t pending_pages;
};
// The calling thread's arena, if it has one.
std::optional<Snapshot> snapshot();

// Makes every mapping of its own (standalone ExecMem placements and
// map_standalone_code) fail at one step, process-wide, until set back to None.
enum class StandaloneFault : uint8_t {
    None = 0,
    Map = 1,      // the mapping cannot be made
    Protect = 2,  // the switch to read-execute fails (the mapping is released)
};
void set_standalone_fault(StandaloneFault f);

// Mappings of their own alive in the process, and their bytes.
struct StandaloneStats {
    uint64_t mappings, bytes;
};
StandaloneStats standalone_stats();

}  // namespace phase3_jit::arena_testing
