#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phase3_jit/memory/arena.hpp"
#include "phase3_jit/memory/arena_testing.hpp"
#include "support/proc_maps.hpp"

namespace {

using phase3_jit::ExecMem;
namespace at = phase3_jit::arena_testing;
using tqtest::any_writable_exec_mapping;
using tqtest::mapped;
using tqtest::maps_lines;

constexpr uint64_t kNoId = ~uint64_t{0};

// mov eax, imm32; ret -- padded with nops to `len` bytes (ret last).
std::vector<uint8_t> ret_const(int32_t v, size_t len = 6) {
    std::vector<uint8_t> c{0xB8};
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    while (c.size() + 1 < len) c.push_back(0x90);
    c.push_back(0xC3);
    return c;
}

// Runs code placed by ret_const through its resolved entry.
int run(const ExecMem &m) {
    auto e = m.entry();
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message);
    if (!e.ok()) return -1;
    return reinterpret_cast<int (*)()>(const_cast<uint8_t *>(*e))();
}

ExecMem place_const(int32_t v, size_t len = 6) { return ExecMem::place(ret_const(v, len)); }

int count_named_maps() {
    int n = 0;
    for (const auto &l : maps_lines()) n += l.find("vorak_jit_arena") != std::string::npos;
    return n;
}

int count_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

at::Config small(at::Mode mode, uint64_t first, uint64_t floor, uint64_t max_chunk = 64 << 10) {
    at::Config c;
    c.mode = mode;
    c.first_region = first;
    c.capacity_floor = floor;
    c.max_chunk = max_chunk;
    return c;
}

class ArenaTest : public ::testing::Test {
protected:
    void SetUp() override { use(at::production_config()); }
    void TearDown() override {
        at::drop_thread_arena();
        at::set_config(at::production_config());
    }
    static void use(const at::Config &c) {
        at::set_config(c);
        at::drop_thread_arena();
    }
    static at::Snapshot snap() {
        auto s = at::snapshot();
        EXPECT_TRUE(s.has_value());
        return s.value_or(at::Snapshot{});
    }
};

// Both arena modes: the memory file pair and the private mapping sealed in place.
class ArenaModes : public ArenaTest, public ::testing::WithParamInterface<at::Mode> {};
INSTANTIATE_TEST_SUITE_P(Modes, ArenaModes, ::testing::Values(at::Mode::Auto, at::Mode::SingleMapped),
                         [](const auto &info) { return info.param == at::Mode::Auto ? "Dual" : "Single"; });

// ---------------------------------------------------------------------
// Placement
// ---------------------------------------------------------------------

TEST_P(ArenaModes, PlacesIn16ByteSlotsAndRuns) {
    at::Config c = at::production_config();
    c.mode = GetParam();
    use(c);
    ExecMem a = place_const(11, 20);
    ExecMem b = place_const(22, 20);
    ExecMem z = ExecMem::place(nullptr, 0);
    ExecMem d = place_const(33, 6);

    at::Snapshot s = snap();
    EXPECT_EQ(s.dual, GetParam() == at::Mode::Auto);
    ASSERT_EQ(a.kind(), ExecMem::Arena);
    EXPECT_EQ(a.offset(), 0u);
    EXPECT_EQ(b.offset(), 32u);
    EXPECT_EQ(z.offset(), 64u);  // empty code takes one byte, one slot
    EXPECT_EQ(z.size(), 1u);
    EXPECT_EQ(d.offset(), 80u);
    EXPECT_EQ(s.cursor, 96u);
    EXPECT_EQ(s.live_bytes, 20u + 20u + 1u + 6u);
    EXPECT_EQ((std::vector<uint64_t>{a.alloc_id(), b.alloc_id(), z.alloc_id(), d.alloc_id()}),
              (std::vector<uint64_t>{0, 1, 2, 3}));

    EXPECT_EQ(run(a), 11);
    EXPECT_EQ(run(b), 22);
    EXPECT_EQ(run(d), 33);
    // Entry addresses are 16-byte aligned and the padding after code traps.
    auto e = a.entry();
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*e) % 16, 0u);
    EXPECT_EQ((*e)[20], 0xCC);
    auto bytes = b.bytes();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), ret_const(22, 20));
    EXPECT_FALSE(any_writable_exec_mapping());
}

// Single-mapped: placing new code on a page that holds code already run must
// not leave that code non-executable when it runs again.
TEST_F(ArenaTest, SingleMappedRunsOldCodeAfterNewPlacementOnItsPage) {
    at::Config c = at::production_config();
    c.mode = at::Mode::SingleMapped;
    use(c);
    ExecMem k1 = place_const(42);
    EXPECT_GT(snap().pending_pages, 0u);
    EXPECT_EQ(run(k1), 42);
    EXPECT_EQ(snap().pending_pages, 0u);

    ExecMem k2 = place_const(43);  // same page: made writable again
    EXPECT_EQ(snap().pending_pages, 1u);
    EXPECT_EQ(run(k1), 42);
    EXPECT_EQ(run(k2), 43);
    for (int i = 0; i < 300; ++i) {  // across a page boundary, interleaved
        ExecMem k = place_const(i, 30);
        EXPECT_EQ(run(k1), 42);
        EXPECT_EQ(run(k), i);
    }
    EXPECT_FALSE(any_writable_exec_mapping());
}

// The ready path answers only when nothing is left to do: the calling
// thread's arena owns the code, entry found it executable, and no page has
// been pending or unsealed since. Otherwise it counts nothing and answers null.
TEST_P(ArenaModes, EnterReadyOnlyWhenNothingIsLeftToDo) {
    at::Config c = at::production_config();
    c.mode = GetParam();
    use(c);
    auto call = [](const uint8_t *p) { return reinterpret_cast<int (*)()>(const_cast<uint8_t *>(p))(); };
    auto uses = [&](const ExecMem &m) { return snap().records.at(m.alloc_id()).use_count; };

    ExecMem k1 = place_const(42);
    ASSERT_EQ(k1.kind(), ExecMem::Arena);
    EXPECT_EQ(k1.enter_ready(), nullptr);  // entry has not looked at it yet
    auto e = k1.entry();
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(uses(k1), 0u);
    const uint8_t *p = k1.enter_ready();
    ASSERT_EQ(p, *e);
    EXPECT_EQ(call(p), 42);
    EXPECT_EQ(uses(k1), 1u);

    ExecMem k2 = place_const(43);  // same page
    if (GetParam() == at::Mode::SingleMapped) {
        // Its page is writable again: nothing may jump there before entry seals it.
        EXPECT_EQ(k1.enter_ready(), nullptr);
        EXPECT_EQ(uses(k1), 1u);
        EXPECT_EQ(run(k1), 42);
    }
    ASSERT_EQ(k1.enter_ready(), p);
    EXPECT_EQ(call(p), 42);
    EXPECT_EQ(uses(k1), 2u);
    EXPECT_EQ(run(k2), 43);
    EXPECT_EQ(k1.enter_ready(), p);  // k2's first run unsealed nothing

    // A moved handle keeps what entry found; the moved-from one has nothing.
    ExecMem moved = std::move(k1);
    EXPECT_EQ(moved.enter_ready(), p);
    EXPECT_EQ(k1.enter_ready(), nullptr);

    // Never on another thread, never once the arena is gone.
    const uint8_t *foreign = p;
    std::thread([&] { foreign = moved.enter_ready(); }).join();
    EXPECT_EQ(foreign, nullptr);
    EXPECT_EQ(uses(moved), 4u);  // every non-null answer counted one run
    at::drop_thread_arena();  // as at thread end
    EXPECT_EQ(moved.enter_ready(), nullptr);
    EXPECT_FALSE(moved.entry().ok());
}

TEST_F(ArenaTest, EnterReadyOfStandaloneCodeIsItsMapping) {
    at::Config c = at::production_config();
    c.mode = at::Mode::Standalone;
    use(c);
    ExecMem s = place_const(7);
    ASSERT_EQ(s.kind(), ExecMem::Standalone);
    const uint8_t *p = s.enter_ready();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, *s.entry());
    EXPECT_EQ(reinterpret_cast<int (*)()>(const_cast<uint8_t *>(p))(), 7);
    EXPECT_EQ(ExecMem().enter_ready(), nullptr);  // Failed
}

TEST_F(ArenaTest, FinalizeSealsOnlySingleMappedPages) {
    EXPECT_TRUE(phase3_jit::finalize_arena());  // no arena yet: nothing
    EXPECT_FALSE(at::snapshot().has_value());
    ExecMem k = place_const(1);
    EXPECT_EQ(snap().pending_pages, 0u);  // the memory file pair never seals
    EXPECT_TRUE(phase3_jit::finalize_arena());

    at::Config c = at::production_config();
    c.mode = at::Mode::SingleMapped;
    use(c);
    ExecMem s = place_const(2, 5000);  // spans two pages
    EXPECT_EQ(snap().pending_pages, 2u);
    EXPECT_TRUE(phase3_jit::finalize_arena());
    EXPECT_EQ(snap().pending_pages, 0u);
    EXPECT_EQ(run(s), 2);
}

// ---------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------

TEST_P(ArenaModes, GrowsByDoublingChunksThatAreExecutable) {
    use(small(GetParam(), 16 << 10, 1 << 30, 64 << 10));
    std::vector<ExecMem> held;
    for (int i = 0; i < 17; ++i) held.push_back(place_const(i, 10000));
    held.push_back(place_const(99, 200000));  // larger than any doubled chunk

    at::Snapshot s = snap();
    std::vector<uint64_t> sizes;
    for (const auto &c : s.chunks) sizes.push_back(c.size);
    EXPECT_EQ(sizes, (std::vector<uint64_t>{16 << 10, 32 << 10, 64 << 10, 64 << 10, 64 << 10, 200704}));
    for (const auto &c : s.chunks) EXPECT_EQ(c.dual, GetParam() == at::Mode::Auto);
    // A chunk begins at the cursor of its making; the old tail is abandoned.
    EXPECT_EQ(s.chunks[1].virt_start, 10000u);
    EXPECT_EQ(held[1].offset(), 10000u);
    EXPECT_EQ(held[4].offset(), s.chunks[2].virt_start);
    // Code in every chunk runs, through that chunk's executable view.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(run(held[i]), i);
    EXPECT_EQ(run(held[17]), 99);
    EXPECT_EQ(held[17].offset(), s.chunks[5].virt_start);
    EXPECT_FALSE(any_writable_exec_mapping());
}

TEST_F(ArenaTest, FailedGrowthPlacesStandaloneAndLeavesArenaAsItWas) {
    at::Config c = small(at::Mode::Auto, 4096, 1 << 30);
    c.max_chunks = 1;
    use(c);
    ExecMem a = place_const(1, 4000);
    at::Snapshot before = snap();
    ExecMem b = place_const(2, 200);
    EXPECT_EQ(b.kind(), ExecMem::Standalone);
    EXPECT_EQ(b.alloc_id(), kNoId);
    at::Snapshot after = snap();
    EXPECT_EQ(after.cursor, before.cursor);
    EXPECT_EQ(after.records.size(), before.records.size());
    EXPECT_EQ(after.chunks.size(), 1u);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_EQ(run(a), 1);
    EXPECT_EQ(run(b), 2);
    ExecMem d = place_const(3, 80);  // still fits the tail
    EXPECT_EQ(d.kind(), ExecMem::Arena);
}

// ---------------------------------------------------------------------
// Eviction and the free list
// ---------------------------------------------------------------------

// One 4 KiB chunk, capacity 4 KiB: eviction starts at 3482 live bytes and
// frees at least 409 bytes.
class EvictionTest : public ArenaTest {
protected:
    void SetUp() override { use(small(at::Mode::SingleMapped, 4096, 4096, 4096)); }
    // Pinned code until live bytes reach the threshold.
    void fill_to_threshold() {
        for (auto s = at::snapshot(); !s || s->live_bytes < 3482; s = at::snapshot())
            pinned.push_back(place_const(7, 160));
    }
    std::vector<ExecMem> pinned;
};

TEST_F(EvictionTest, BestFitFromFreedBlocks) {
    // A block left on the free list: `delta` bytes into freed code `block`
    // (-1: the one taken), `size` bytes long.
    struct Left {
        int block;
        uint64_t delta, size;
    };
    struct Case {
        std::vector<uint64_t> freed;  // sizes of the dropped codes, in placement order
        uint64_t request;
        size_t taken;  // index into freed
        std::vector<Left> left;
    };
    const Case cases[] = {
        {{48}, 20, 0, {{-1, 32, 16}}},                     // a remainder of 16 stays free
        {{32}, 20, 0, {}},                                 // no remainder
        {{64, 32, 32}, 24, 1, {{0, 0, 64}, {2, 0, 32}}},   // smallest fit, earliest of equals
        {{16, 64}, 40, 1, {{0, 0, 16}, {-1, 48, 16}}},     // too small is skipped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request);
        at::drop_thread_arena();
        pinned.clear();
        std::vector<uint64_t> offs;
        {
            std::vector<ExecMem> dropped;
            for (uint64_t n : c.freed) {
                dropped.push_back(place_const(5, n));
                offs.push_back(dropped.back().offset());
            }
            fill_to_threshold();
        }
        ExecMem m = place_const(6, c.request);
        EXPECT_EQ(m.offset(), offs[c.taken]);
        at::Snapshot s = snap();
        ASSERT_EQ(s.free_list.size(), c.left.size());
        for (size_t i = 0; i < c.left.size(); ++i) {
            const Left &l = c.left[i];
            uint64_t base = l.block < 0 ? offs[c.taken] : offs[static_cast<size_t>(l.block)];
            EXPECT_EQ(s.free_list[i], std::make_pair(base + l.delta, l.size));
        }
        EXPECT_EQ(run(m), 6);
        for (const ExecMem &p : pinned) EXPECT_EQ(run(p), 7);
    }
}

TEST_F(EvictionTest, EvictsUnpinnedCodeByScoreOldestFirst) {
    ExecMem keep = place_const(100, 64);  // never run: score 0, but pinned
    uint64_t ids[4];
    {
        ExecMem r[4] = {place_const(0, 64), place_const(1, 64), place_const(2, 64), place_const(3, 64)};
        for (int i = 0; i < 4; ++i) ids[i] = r[i].alloc_id();
        for (int i = 0; i < 3; ++i) r[0].record_use();  // clock 1..3
        r[2].record_use();                                // clock 4
        // Scores at clock 4: r1, r3 = 0; r2 = 1 * 2 / 3; r0 = 3 * log2(3) / 3.
        fill_to_threshold();
    }
    at::Snapshot before = snap();
    EXPECT_EQ(before.clock, 4u);
    EXPECT_EQ(before.records[ids[0]].use_count, 3u);
    EXPECT_EQ(before.records[ids[2]].last_use, 4u);

    ExecMem m = place_const(9, 16);
    at::Snapshot s = snap();
    std::vector<std::pair<uint64_t, uint64_t>> want;
    for (int i : {1, 3, 2, 0}) want.emplace_back(before.records[ids[i]].addr, 64);
    // All four freed (256 bytes < the 409 target); the new code took the
    // first 64-byte block and left 48 of it.
    EXPECT_EQ(m.offset(), want[0].first);
    want.erase(want.begin());
    want.emplace_back(m.offset() + 16, 48);
    EXPECT_EQ(s.free_list, want);
    for (uint64_t id : ids) EXPECT_FALSE(s.records[id].live);
    EXPECT_TRUE(s.records[keep.alloc_id()].live);
    EXPECT_EQ(s.live_bytes, before.live_bytes - 4 * 64 + 16);
    EXPECT_EQ(run(keep), 100);
}

TEST_F(EvictionTest, StopsOnceTargetIsFreed) {
    uint64_t first_id;
    {
        std::vector<ExecMem> r;
        for (int i = 0; i < 6; ++i) r.push_back(place_const(i, 160));
        first_id = r[0].alloc_id();
        fill_to_threshold();
    }
    ExecMem m = place_const(9, 16);
    at::Snapshot s = snap();
    // Three 160-byte blocks reach the 409-byte target; the rest stay live.
    std::vector<bool> live;
    for (uint64_t i = first_id; i < first_id + 6; ++i) live.push_back(s.records[i].live);
    EXPECT_EQ(live, (std::vector<bool>{false, false, false, true, true, true}));
}

TEST_F(EvictionTest, NothingPinnedIsEvictedWhenAllCodeIsLive) {
    fill_to_threshold();
    ExecMem m = place_const(8, 160);  // over the threshold, nothing to evict: bump
    at::Snapshot s = snap();
    EXPECT_TRUE(s.free_list.empty());
    for (const auto &r : s.records) EXPECT_TRUE(r.live);
    for (const ExecMem &p : pinned) EXPECT_EQ(run(p), 7);
    EXPECT_EQ(run(m), 8);
}

// A long stream of small kernels, each dropped right away, reuses evicted
// space: the arena stops growing once it holds its capacity floor, although
// each 20-byte kernel takes a 32-byte slot.
TEST_F(ArenaTest, DroppedSmallKernelsKeepTheArenaBounded) {
    use(small(at::Mode::SingleMapped, 4096, 16384, 16384));
    for (int i = 0; i < 20000; ++i) {
        ExecMem m = place_const(i, 20);
        ASSERT_EQ(m.kind(), ExecMem::Arena);
        if (i % 997 == 0) {
            EXPECT_EQ(run(m), i);
        }
    }
    const at::Snapshot s = snap();
    uint64_t total = 0;
    for (const auto &c : s.chunks) total += c.size;
    EXPECT_LE(total, 32768u);
    // Neither the records nor the free blocks grow with the number of
    // placements: evicted records give their ids to later placements, and
    // every free block is a distinct piece of the arena.
    EXPECT_LE(s.records.size(), 2 * total / 32);
    EXPECT_LE(s.free_list.size(), total / 32);
}

// A handle dropped on another thread unpins its record through the owner,
// at the owner's next placement.
TEST_F(EvictionTest, HandleDroppedOnAnotherThreadUnpinsLater) {
    ExecMem a = place_const(1, 64);
    const uint64_t id = a.alloc_id();
    std::thread([h = std::move(a)]() mutable { ExecMem gone = std::move(h); }).join();
    EXPECT_EQ(snap().records[id].pins, 1u);
    ExecMem b = place_const(2, 16);
    EXPECT_EQ(snap().records[id].pins, 0u);
    fill_to_threshold();
    ExecMem c = place_const(3, 16);
    EXPECT_FALSE(snap().records[id].live);
    EXPECT_EQ(c.offset(), snap().records[id].addr);
}

// ---------------------------------------------------------------------
// Standalone code
// ---------------------------------------------------------------------

TEST_F(ArenaTest, StandaloneModeGivesOwnMappingsThatAreMoveOnly) {
    use(small(at::Mode::Standalone, 4096, 4096));
    ExecMem m = place_const(5, 100);
    ASSERT_EQ(m.kind(), ExecMem::Standalone);
    EXPECT_EQ(m.size(), 100u);
    EXPECT_EQ(m.alloc_id(), kNoId);
    EXPECT_FALSE(at::snapshot().has_value());
    auto e = m.entry();
    ASSERT_TRUE(e.ok());
    const void *addr = *e;
    EXPECT_EQ(run(m), 5);
    // Standalone code belongs to no thread.
    int other = 0;
    std::thread([&] { other = run(m); }).join();
    EXPECT_EQ(other, 5);

    ExecMem moved = std::move(m);
    EXPECT_EQ(m.kind(), ExecMem::Failed);
    EXPECT_FALSE(m.entry().ok());
    EXPECT_EQ(run(moved), 5);
    ExecMem target = place_const(6);
    const void *target_addr = *target.entry();
    target = std::move(moved);  // unmaps the old target once
    EXPECT_FALSE(mapped(target_addr));
    EXPECT_TRUE(mapped(addr));
    { ExecMem gone = std::move(target); }
    EXPECT_FALSE(mapped(addr));
    EXPECT_FALSE(any_writable_exec_mapping());
}

// ---------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------

TEST_F(ArenaTest, CodeIsRefusedOnAnotherThread) {
    ExecMem mine = place_const(77);
    ASSERT_EQ(run(mine), 77);
    EXPECT_TRUE(mine.runnable_here());
    const uint64_t clock = snap().clock;
    std::string msg_no_arena, msg_own_arena;
    bool runnable = true, bytes_ok = true;
    std::thread([&] {
        auto e = mine.entry();  // this thread has no arena
        if (!e.ok()) msg_no_arena = e.error().message;
        ExecMem own = place_const(1);  // now it has one of its own
        auto e2 = mine.entry();
        if (!e2.ok()) msg_own_arena = e2.error().message;
        if (!e2.ok()) {
            EXPECT_EQ(e2.error().kind, types::RuntimeError::Kind::InvalidOperation);
        }
        runnable = mine.runnable_here();
        bytes_ok = mine.bytes().ok();
        mine.record_use();
        EXPECT_EQ(run(own), 1);
    }).join();
    EXPECT_NE(msg_no_arena.find("another thread"), std::string::npos) << msg_no_arena;
    EXPECT_NE(msg_own_arena.find("another thread"), std::string::npos) << msg_own_arena;
    EXPECT_FALSE(runnable);
    EXPECT_FALSE(bytes_ok);
    EXPECT_EQ(snap().clock, clock);  // a foreign run is not counted
    EXPECT_EQ(run(mine), 77);
}

TEST_P(ArenaModes, ThreadEndReleasesMappingsAndDescriptors) {
    at::Config c = at::production_config();
    c.mode = GetParam();
    use(c);
    const int maps_before = count_named_maps();
    const int fds_before = count_fds();
    std::promise<void> placed, may_end;
    std::shared_future<void> end = may_end.get_future().share();
    ExecMem orphan;
    std::vector<const void *> regions;
    std::thread t([&] {
        ExecMem m = place_const(3);
        EXPECT_EQ(run(m), 3);
        std::vector<ExecMem> grow;
        for (int i = 0; i < 3; ++i) grow.push_back(place_const(i, 10 << 20));  // a second chunk
        const at::Snapshot s = *at::snapshot();
        for (const auto &ch : s.chunks) {
            regions.push_back(ch.rw);
            regions.push_back(ch.rx);
        }
        orphan = std::move(m);
        placed.set_value();
        end.wait();
    });
    placed.get_future().wait();
    if (GetParam() == at::Mode::Auto) {
        EXPECT_EQ(count_named_maps(), maps_before + 4);  // two views per chunk
    }
    for (const void *r : regions) EXPECT_TRUE(mapped(r));
    may_end.set_value();
    t.join();

    EXPECT_EQ(count_named_maps(), maps_before);
    EXPECT_EQ(count_fds(), fds_before);
    for (const void *r : regions) EXPECT_FALSE(mapped(r));
    auto e = orphan.entry();
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().message.find("has ended"), std::string::npos) << e.error().message;
    EXPECT_FALSE(orphan.bytes().ok());
    orphan.record_use();
    // Dropping it later releases nothing and does not crash.
}

// ---------------------------------------------------------------------
// Fork
// ---------------------------------------------------------------------

// A child gets a fresh arena: it never writes the parent's memory file pages
// and refuses code placed before the fork.
TEST_F(ArenaTest, ForkChildGetsFreshArena) {
    ExecMem k1 = place_const(41);
    ASSERT_EQ(run(k1), 41);
    const at::Snapshot parent = snap();
    ASSERT_TRUE(parent.dual);
    std::vector<uint8_t> page(parent.chunks[0].rw, parent.chunks[0].rw + 4096);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        if (k1.entry().ok()) code = 1;
        ExecMem k2 = place_const(42);
        auto s = at::snapshot();
        if (!s || s->chunks[0].rw == parent.chunks[0].rw) code = code ? code : 2;
        if (k2.kind() != ExecMem::Arena || k2.offset() != 0) code = code ? code : 3;
        if (code == 0 && run(k2) != 42) code = 4;
        { ExecMem gone = std::move(k1); }
        at::drop_thread_arena();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::vector<uint8_t>(parent.chunks[0].rw, parent.chunks[0].rw + 4096), page);
    EXPECT_EQ(run(k1), 41);
    ExecMem k3 = place_const(43);
    EXPECT_EQ(k3.offset(), 16u);
    EXPECT_EQ(run(k3), 43);
}

}  // namespace
