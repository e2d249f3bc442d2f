// Per-thread executable code arena.
//
// Layout. An arena is a list of chunks laid end to end in a virtual address
// space of offsets; chunk 0 is the first region, a later chunk starts at the
// bump cursor of the moment it was made (the tail of the chunk before it is
// abandoned). Each chunk is executable on its own terms:
//  - dual: a memory file mapped twice; written through `base`, run through
//    `exec`; page protection never changes;
//  - sealed in place: one private mapping (`exec == base`) with two page
//    bitmaps of its own: `pending` (written since the last sealing, read-write)
//    and `sealed` (read-execute).
//
// Placement: 16-byte slots, best fit from the free list, else bump, else a new
// chunk of twice the last one's size (capped). Best fit takes the smallest
// free block that holds the code, the earliest freed among equal sizes; the
// free blocks are indexed by size, each size's in the order freed, so the
// choice costs a logarithm of the number of distinct sizes, however many
// small kernels were evicted (a linear scan over them made placements 200
// times slower once eviction had freed a few million). Free blocks are not
// merged. A placement makes writable only the pages it writes; they stay pending until the next sealing, which runs
// before any code of the thread is handed out for running (`ExecMem::entry`).
// So code that may run again is never left without execute permission when
// it runs.
//
// Eviction: once live bytes reach 85 % of max(chunk bytes, capacity floor),
// records are freed in ascending order of score (use and recency; placement
// order among equals). Only records no handle pins are candidates: an
// `ExecMem` pins its record for its whole life, so a live kernel never runs
// reused space. An evicted record stays readable (not live) until the next
// eviction, which hands its id to later placements: nothing refers to it any
// more, and the record table stays as large as the arena's working set
// instead of growing by one record per placement for good.
//
// Threads: the arena lives in thread-local storage and is touched only by its
// own thread. Handles dropped on another thread hand their unpin to the owner
// through the arena's shared block (`ArenaShared`), which also outlives the
// arena so that late handles can tell that their thread has ended.
#include "phase3_jit/memory/arena.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <deque>
#include <map>

#include "phase3_jit/memory/arena_map.hpp"
#include "phase3_jit/memory/arena_testing.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

using arena_map::kPage;
using arena_map::round_up;

// =====================================================================
// Process-wide state: configuration and the fork epoch
// =====================================================================

namespace {

constexpr uint64_t kSlot = 16;
constexpr double kEvictThreshold = 0.85;

std::mutex &config_mutex() {
    static std::mutex mu;
    return mu;
}
arena_testing::Config &config_cell() {
    static arena_testing::Config cfg = arena_testing::production_config();
    return cfg;
}
arena_testing::Config current_config() {
    std::lock_guard<std::mutex> lock(config_mutex());
    return config_cell();
}

// Advanced in a child process right after fork. Arenas and handles remember
// the epoch they were made in; an arena from an older epoch is the parent's
// (its memory file pages are shared with it) and is abandoned untouched.
std::atomic<uint64_t> g_fork_epoch{0};

void on_fork_child() { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); }

void watch_fork_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, on_fork_child); });
}

uint64_t current_fork_epoch() { return g_fork_epoch.load(std::memory_order_relaxed); }

types::RuntimeError invalid(const char *msg) {
    types::RuntimeError e;
    e.kind = types::RuntimeError::Kind::InvalidOperation;
    e.message = msg;
    return e;
}

constexpr char kMsgForeign[] = "code of this kernel lives in another thread's code arena and runs only on that thread";
constexpr char kMsgEnded[] = "the thread that compiled this kernel has ended and its code is gone";
constexpr char kMsgForked[] = "code compiled before fork cannot run in the child process";
constexpr char kMsgEvicted[] = "code of this kernel was evicted from its arena";
constexpr char kMsgNotSealed[] = "code pages could not be made executable";
constexpr char kMsgFailed[] = "no executable copy of the code could be made";

// ---- page bitmaps ----

bool bit(const std::vector<uint64_t> &v, uint64_t i) { return (v[i / 64] >> (i % 64)) & 1; }
void set_bit(std::vector<uint64_t> &v, uint64_t i) { v[i / 64] |= uint64_t{1} << (i % 64); }
void clear_bit(std::vector<uint64_t> &v, uint64_t i) { v[i / 64] &= ~(uint64_t{1} << (i % 64)); }

// Calls fn(start, end) for each run of set bits within [from, to), skipping
// zero words; stops early when fn returns false (and returns false).
template <typename F> bool for_each_run(const std::vector<uint64_t> &v, uint64_t from, uint64_t to, F &&fn) {
    uint64_t i = from;
    while (i < to) {
        uint64_t w = i / 64;
        uint64_t word = v[w] & (~uint64_t{0} << (i % 64));
        while (!word) {
            if (++w * 64 >= to) return true;
            word = v[w];
        }
        uint64_t s = w * 64 + std::countr_zero(word);
        if (s >= to) return true;
        word = ~v[w] & (~uint64_t{0} << (s % 64));
        uint64_t e = to;
        while (true) {
            if (word) {
                e = std::min(to, w * 64 + std::countr_zero(word));
                break;
            }
            if (++w * 64 >= to) break;
            word = ~v[w];
        }
        if (!fn(s, e)) return false;
        i = e;
    }
    return true;
}

}  // namespace

// =====================================================================
// The arena
// =====================================================================

// Shared between an arena and every handle to its code; outlives the arena.
struct ArenaShared {
    explicit ArenaShared(uint64_t epoch) : fork_epoch(epoch) {}
    const uint64_t fork_epoch;
    std::atomic<bool> alive{true};         // false once the owning thread released the arena
    std::atomic<bool> has_released{false};  // `released` is non-empty
    std::mutex mu;
    std::vector<uint64_t> released;  // records whose handles were dropped off-thread (under mu)

    void defer_release(uint64_t id) {
        std::lock_guard<std::mutex> lock(mu);
        if (!alive.load(std::memory_order_relaxed)) return;
        released.push_back(id);
        has_released.store(true, std::memory_order_release);
    }
};

struct Chunk {
    uint8_t *base;        // writable view
    uint8_t *exec;        // executable view (== base when sealed in place)
    uint64_t size;        // bytes, a multiple of the page size
    uint64_t virt_start;  // where the chunk begins in the arena's offsets
    bool dual;
    // Sealed in place only: one bit per page of this chunk.
    std::vector<uint64_t> pending;  // written since the last sealing (read-write)
    std::vector<uint64_t> sealed;   // read-execute
    uint64_t pending_pages = 0;

    uint64_t pages() const { return size / kPage; }
};

struct AllocRecord {
    uint64_t addr;       // offset in the arena
    uint64_t size;       // code length, at least 1
    uint64_t use_count;  // counted runs
    uint64_t last_use;   // clock at the last counted run (at placement until then)
    uint64_t created;    // clock at placement
    bool live;           // false once evicted; its space is on the free list
    uint32_t pins;       // handles that still refer to the record; never evicted while > 0
    uint64_t placed;     // placement number: orders equal eviction scores, oldest first
};

// Free blocks by size, each size's blocks in the order they were freed: best
// fit is the front of the first non-empty size at or above the request. A
// block is freed with a number larger than every earlier one, so appending
// keeps each queue in order.
class FreeIndex {
public:
    struct Block {
        uint64_t seq, offset;
    };
    void add(uint64_t offset, uint64_t size) {
        by_size_[size].push_back({seq_++, offset});
        ++count_;
    }
    // Removes and returns (offset, size) of the best fit for `size`.
    std::optional<std::pair<uint64_t, uint64_t>> take(uint64_t size) {
        auto it = by_size_.lower_bound(size);
        if (it == by_size_.end()) return std::nullopt;
        const std::pair<uint64_t, uint64_t> got{it->second.front().offset, it->first};
        it->second.pop_front();
        if (it->second.empty()) by_size_.erase(it);
        --count_;
        return got;
    }
    // Whether take(size) would find a block.
    std::optional<uint64_t> peek(uint64_t size) const {
        auto it = by_size_.lower_bound(size);
        if (it == by_size_.end()) return std::nullopt;
        return it->second.front().offset;
    }
    // (offset, size) in the order freed.
    std::vector<std::pair<uint64_t, uint64_t>> in_order() const {
        std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> all;
        for (const auto &[size, q] : by_size_)
            for (const Block &b : q) all.push_back({b.seq, {b.offset, size}});
        std::sort(all.begin(), all.end());
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto &e : all) out.push_back(e.second);
        return out;
    }

private:
    std::map<uint64_t, std::deque<Block>> by_size_;  // sizes with at least one block
    uint64_t seq_ = 0;
    size_t count_ = 0;
};

class ExecArena {
public:
    static ExecArena *create(const arena_testing::Config &cfg) {
        if (cfg.mode == arena_testing::Mode::Standalone) return nullptr;
        watch_fork_once();
        std::optional<arena_map::Region> r;
        if (cfg.mode == arena_testing::Mode::Auto) r = arena_map::map_dual(cfg.first_region);
        if (!r) r = arena_map::map_single(cfg.first_region, true);
        if (!r) return nullptr;
        auto *a = new ExecArena(cfg);
        a->add_chunk(*r, 0);
        return a;
    }

    ~ExecArena() {
        if (abandoned_) return;
        {
            std::lock_guard<std::mutex> lock(shared_->mu);
            shared_->alive.store(false, std::memory_order_relaxed);
            shared_->released.clear();
            shared_->has_released.store(false, std::memory_order_relaxed);
        }
        for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it)
            arena_map::unmap(arena_map::Region{it->base, it->exec, it->size, it->dual});
    }

    // A fork child inherited this arena: forget it without writing or
    // unmapping anything (the parent still owns those pages).
    void abandon() { abandoned_ = true; }

    uint64_t fork_epoch() const { return shared_->fork_epoch; }
    const std::shared_ptr<ArenaShared> &shared() const { return shared_; }

    // Places the code; the offset and record id, or nothing when the code must
    // go to a mapping of its own (growth or unsealing failed; no state changed).
    std::optional<std::pair<uint64_t, uint64_t>> place(const uint8_t *code, size_t n) {
        drain_released();
        const uint64_t size = std::max<uint64_t>(n, 1);
        const uint64_t aligned = round_up(size, kSlot);
        maybe_evict(aligned);

        // Choose the slot without committing anything yet.
        const std::optional<uint64_t> fit = free_blocks_.peek(aligned);
        const bool fits = fit.has_value();
        uint64_t offset;
        if (fits) {
            offset = *fit;
        } else {
            const Chunk &last = chunks_.back();
            if (cursor_ + aligned - last.virt_start > last.size) {
                uint64_t grown = std::min(2 * last.size, cfg_.max_chunk);
                if (!grow(std::max(grown, round_up(aligned, kPage)))) return std::nullopt;
            }
            offset = cursor_;
        }
        Chunk &c = chunk_at(offset);
        const uint64_t rel = offset - c.virt_start;
        if (!c.dual && !open_for_write(c, rel, aligned)) return std::nullopt;

        // Commit.
        if (fits) {
            const auto [fo, fs] = *free_blocks_.take(aligned);
            if (fs - aligned >= kSlot) free_blocks_.add(fo + aligned, fs - aligned);
        } else {
            cursor_ += aligned;
        }
        if (n) std::memcpy(c.base + rel, code, n);
        std::memset(c.base + rel + n, arena_map::kTrapByte, aligned - n);
        if (!c.dual) mark_pending(c, rel, aligned);
        live_bytes_ += size;
        live_space_ += round_up(size, kSlot);
        const AllocRecord rec{offset, size, 0, clock_, clock_, true, 1, placements_++};
        uint64_t id;
        if (reusable_ids_.empty()) {
            id = records_.size();
            records_.push_back(rec);
        } else {
            id = reusable_ids_.back();
            reusable_ids_.pop_back();
            records_[id] = rec;
        }
        return std::make_pair(offset, id);
    }

    // Seals every pending page. False when a page could not be sealed; it and
    // the pages after it stay pending.
    bool finalize() {
        if (pending_pages_ == 0) return true;
        for (Chunk &c : chunks_) {
            if (c.dual || c.pending_pages == 0) continue;
            bool ok = for_each_run(c.pending, 0, c.pages(), [&](uint64_t s, uint64_t e) {
                if (!arena_map::protect_exec(c.base + s * kPage, (e - s) * kPage)) return false;
                for (uint64_t p = s; p < e; ++p) {
                    clear_bit(c.pending, p);
                    set_bit(c.sealed, p);
                }
                c.pending_pages -= e - s;
                pending_pages_ -= e - s;
                return true;
            });
            if (!ok) return false;
        }
        return true;
    }

    bool is_live(uint64_t id) const { return id < records_.size() && records_[id].live; }

    // Advanced whenever a sealed page is made writable again; code found
    // executable at generation g is still executable while it equals g.
    uint64_t seal_gen() const { return seal_gen_; }
    bool nothing_pending() const { return pending_pages_ == 0; }

    // True when every page of the code is executable now.
    bool is_executable(uint64_t offset, uint64_t size) {
        const Chunk &c = chunk_at(offset);
        if (c.dual) return true;
        const uint64_t rel = offset - c.virt_start;
        for (uint64_t p = rel / kPage; p <= (rel + size - 1) / kPage; ++p)
            if (!bit(c.sealed, p)) return false;
        return true;
    }

    const uint8_t *exec_address(uint64_t offset) {
        const Chunk &c = chunk_at(offset);
        return c.exec + (offset - c.virt_start);
    }

    void record_use(uint64_t id) {
        if (!is_live(id)) return;
        AllocRecord &r = records_[id];
        r.use_count += 1;
        clock_ += 1;
        r.last_use = clock_;
    }

    void unpin(uint64_t id) {
        TQ_CHECK(id < records_.size() && records_[id].pins > 0, "unpin of unpinned arena record %llu",
                 static_cast<unsigned long long>(id));
        AllocRecord &r = records_[id];
        if (--r.pins == 0 && r.live) evictable_.push_back(id);
    }

    arena_testing::Snapshot snapshot() const {
        arena_testing::Snapshot s;
        s.dual = chunks_.front().dual;
        for (const Chunk &c : chunks_) s.chunks.push_back({c.virt_start, c.size, c.base, c.exec, c.dual});
        s.free_list = free_blocks_.in_order();
        for (const AllocRecord &r : records_)
            s.records.push_back({r.addr, r.size, r.use_count, r.last_use, r.created, r.live, r.pins});
        s.cursor = cursor_;
        s.live_bytes = live_bytes_;
        s.clock = clock_;
        s.pending_pages = pending_pages_;
        return s;
    }

private:
    explicit ExecArena(const arena_testing::Config &cfg)
        : cfg_(cfg), shared_(std::make_shared<ArenaShared>(current_fork_epoch())) {}

    void add_chunk(const arena_map::Region &r, uint64_t virt_start) {
        Chunk c{r.rw, r.rx, r.len, virt_start, r.dual, {}, {}, 0};
        if (!r.dual) {
            c.pending.assign((c.pages() + 63) / 64, 0);
            c.sealed.assign((c.pages() + 63) / 64, 0);
        }
        chunks_.push_back(std::move(c));
    }

    // A new chunk at the cursor; false when no mapping could be made.
    bool grow(uint64_t size) {
        if (cfg_.max_chunks && chunks_.size() >= cfg_.max_chunks) return false;
        size = round_up(size, kPage);
        std::optional<arena_map::Region> r;
        if (cfg_.mode == arena_testing::Mode::Auto) r = arena_map::map_dual(size);
        if (!r) r = arena_map::map_single(size, false);
        if (!r) return false;
        add_chunk(*r, cursor_);
        return true;
    }

    Chunk &chunk_at(uint64_t offset) {
        auto it = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                                   [](uint64_t o, const Chunk &c) { return o < c.virt_start; });
        if (it == chunks_.begin())
            TQ_PANIC("Invalid arena offset: %llu", static_cast<unsigned long long>(offset));
        Chunk &c = *--it;
        if (offset >= c.virt_start + c.size)
            TQ_PANIC("Invalid arena offset: %llu (outside chunk range)", static_cast<unsigned long long>(offset));
        return c;
    }

    // Makes the sealed pages of [rel, rel + len) writable; they become pending.
    bool open_for_write(Chunk &c, uint64_t rel, uint64_t len) {
        return for_each_run(c.sealed, rel / kPage, (rel + len - 1) / kPage + 1, [&](uint64_t s, uint64_t e) {
            if (!arena_map::protect_write(c.base + s * kPage, (e - s) * kPage)) return false;
            ++seal_gen_;
            for (uint64_t p = s; p < e; ++p) clear_bit(c.sealed, p);
            mark_pending(c, s * kPage, (e - s) * kPage);
            return true;
        });
    }

    void mark_pending(Chunk &c, uint64_t rel, uint64_t len) {
        for (uint64_t p = rel / kPage; p <= (rel + len - 1) / kPage; ++p) {
            if (bit(c.pending, p)) continue;
            set_bit(c.pending, p);
            c.pending_pages += 1;
            pending_pages_ += 1;
        }
    }


    double score(const AllocRecord &r) const {
        const double use = std::max(r.last_use ? std::log2(static_cast<double>(r.last_use)) : 0.0, 1.0);
        double recency = 1.0;
        if (clock_ > r.created)
            recency = 1.0 / (1.0 + std::max(std::log2(static_cast<double>(clock_ - r.created)), 1.0));
        return static_cast<double>(r.use_count) * use * recency;
    }

    void maybe_evict(uint64_t aligned) {
        if (evictable_.empty()) return;
        uint64_t total = 0;
        for (const Chunk &c : chunks_) total += c.size;
        const uint64_t capacity = std::max(total, cfg_.capacity_floor);
        // Occupancy counts the 16-byte slots live code takes, not its byte
        // length: small kernels waste most of their last slot, and measured by
        // length alone a stream of them would never reach the threshold and
        // the arena would grow without bound.
        if (static_cast<double>(live_space_) / static_cast<double>(capacity) < kEvictThreshold) return;

        struct Candidate {
            double score;
            uint64_t placed, id;
        };
        std::vector<Candidate> cands;
        cands.reserve(evictable_.size());
        for (uint64_t id : evictable_)
            if (records_[id].live && records_[id].pins == 0) cands.push_back({score(records_[id]), records_[id].placed, id});
        // Equal scores: the older record goes first. Every record frees at
        // least one 16-byte slot, so the walk below never goes past the
        // first target / 16 + 1 candidates: only those are put in order
        // (selecting them costs a pass; sorting all of them cost most of a
        // placement's time under churn).
        const uint64_t target = std::max(total / 10, aligned);
        auto before = [](const Candidate &a, const Candidate &b) {
            return a.score < b.score || (a.score == b.score && a.placed < b.placed);
        };
        const size_t needed = static_cast<size_t>(std::min<uint64_t>(cands.size(), target / kSlot + 1));
        std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(needed), cands.end(), before);
        std::sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(needed), before);
        cands.resize(needed);
        // Records evicted by the round before are referred to by nothing now.
        reusable_ids_.insert(reusable_ids_.end(), evicted_.begin(), evicted_.end());
        evicted_.clear();

        uint64_t freed = 0;
        for (const Candidate &cand : cands) {
            if (freed >= target) break;
            AllocRecord &r = records_[cand.id];
            r.live = false;
            evicted_.push_back(cand.id);
            const uint64_t rounded = round_up(r.size, kSlot);
            free_blocks_.add(r.addr, rounded);
            live_bytes_ -= std::min(r.size, live_bytes_);
            live_space_ -= std::min(rounded, live_space_);
            freed += rounded;
        }
        std::erase_if(evictable_, [&](uint64_t id) { return !records_[id].live; });
    }

    // Unpins records whose handles were dropped on other threads.
    void drain_released() {
        if (!shared_->has_released.load(std::memory_order_acquire)) return;
        std::vector<uint64_t> ids;
        {
            std::lock_guard<std::mutex> lock(shared_->mu);
            ids.swap(shared_->released);
            shared_->has_released.store(false, std::memory_order_relaxed);
        }
        for (uint64_t id : ids) unpin(id);
    }

    arena_testing::Config cfg_;
    std::shared_ptr<ArenaShared> shared_;
    bool abandoned_ = false;
    std::vector<Chunk> chunks_;  // in order of creation; chunk 0 is the first region
    std::vector<AllocRecord> records_;  // index = id; an evicted record's id is reused a round later
    std::vector<uint64_t> evicted_;       // ids evicted by the last eviction round
    std::vector<uint64_t> reusable_ids_;  // ids of records evicted before that
    uint64_t placements_ = 0;             // placements so far (AllocRecord::placed)
    FreeIndex free_blocks_;               // never merged
    std::vector<uint64_t> evictable_;  // live records without pins
    uint64_t cursor_ = 0;         // bump position in the offsets
    uint64_t live_bytes_ = 0;     // sum of the sizes of live records
    uint64_t live_space_ = 0;     // the same in whole 16-byte slots (drives eviction)
    uint64_t clock_ = 0;          // advanced by counted runs only
    uint64_t pending_pages_ = 0;  // pending pages over all chunks
    uint64_t seal_gen_ = 1;       // see seal_gen(); handles start at 0 (never found executable)
};

// =====================================================================
// Thread-local cell
// =====================================================================

namespace {

// Trivially destructible, so it stays readable while other thread-local
// destructors run after the reaper below.
struct ArenaCell {
    ExecArena *arena = nullptr;
    bool borrowed = false;
    bool destroyed = false;  // the thread is ending; no arena any more
};
thread_local ArenaCell TLS_EXEC_ARENA;

void release_arena(ArenaCell &c) {
    if (!c.arena) return;
    if (c.arena->fork_epoch() != current_fork_epoch()) c.arena->abandon();
    delete c.arena;
    c.arena = nullptr;
}

struct ArenaReaper {
    void arm() {}
    ~ArenaReaper() {
        TLS_EXEC_ARENA.destroyed = true;
        release_arena(TLS_EXEC_ARENA);
    }
};
thread_local ArenaReaper tls_arena_reaper;

// The calling thread's arena, or null. An arena inherited across fork is
// dropped here without touching its pages.
ExecArena *thread_arena() {
    ArenaCell &c = TLS_EXEC_ARENA;
    if (c.arena && c.arena->fork_epoch() != current_fork_epoch()) release_arena(c);
    return c.arena;
}

class Borrow {
public:
    Borrow() {
        TQ_CHECK(!TLS_EXEC_ARENA.borrowed, "code arena borrowed twice on one thread");
        TLS_EXEC_ARENA.borrowed = true;
    }
    ~Borrow() { TLS_EXEC_ARENA.borrowed = false; }
    Borrow(const Borrow &) = delete;
    Borrow &operator=(const Borrow &) = delete;
};

}  // namespace

// Gives ExecMem's members access to the arena of the calling thread.
struct ArenaAccess {
    // The arena holding `m`, when it is the calling thread's.
    static types::Result<ExecArena *, types::RuntimeError> owner(const ExecMem &m) {
        if (m.owner_->fork_epoch != current_fork_epoch()) return types::err(invalid(kMsgForked));
        ExecArena *a = thread_arena();
        if (!a || a->shared() != m.owner_)
            return types::err(invalid(m.owner_->alive.load(std::memory_order_relaxed) ? kMsgForeign : kMsgEnded));
        return a;
    }

    // The calling thread's arena when it holds `m` and is not borrowed, with a
    // single thread-local lookup; null in every other case (`owner` then
    // tells why). The handle keeps its ArenaShared alive, so equal pointers
    // mean the very arena that placed the code.
    static ExecArena *owner_if_ready(const ExecMem &m) {
        const ArenaCell &c = TLS_EXEC_ARENA;
        ExecArena *a = c.arena;
        if (!a || c.borrowed || a->shared().get() != m.owner_.get()) return nullptr;
        if (m.owner_->fork_epoch != current_fork_epoch()) return nullptr;
        return a;
    }
};

// =====================================================================
// ExecMem
// =====================================================================

ExecMem ExecMem::place(const uint8_t *code, size_t n) {
    ArenaCell &cell = TLS_EXEC_ARENA;
    if (!cell.destroyed) {
        Borrow borrow;
        ExecArena *a = thread_arena();
        if (!a) {
            a = ExecArena::create(current_config());
            if (a) {
                tls_arena_reaper.arm();
                cell.arena = a;
            }
        }
        if (a) {
            if (auto placed = a->place(code, n)) {
                ExecMem m;
                m.offset_ = placed->first;
                m.size_ = std::max<uint64_t>(n, 1);
                m.alloc_id_ = placed->second;
                m.kind_ = Arena;
                m.owner_ = a->shared();
                return m;
            }
        }
    }
    ExecMem m;
    const uint64_t size = std::max<uint64_t>(n, 1);
    if (uint8_t *p = arena_map::map_standalone(code, n, size)) {
        m.mapping_ = p;
        m.size_ = size;
        m.kind_ = Standalone;
    }
    return m;
}

types::Result<const uint8_t *, types::RuntimeError> ExecMem::entry() const {
    switch (kind_) {
    case Standalone:
        return static_cast<const uint8_t *>(mapping_);
    case Failed:
        return types::err(invalid(kMsgFailed));
    case Arena:
        break;
    }
    auto a = ArenaAccess::owner(*this);
    if (!a) return types::err(std::move(a.error()));
    Borrow borrow;
    ExecArena &arena = **a;
    if (!arena.is_live(alloc_id_)) return types::err(invalid(kMsgEvicted));
    arena.finalize();
    if (!arena.is_executable(offset_, size_)) return types::err(invalid(kMsgNotSealed));
    if (!entry_) entry_ = reinterpret_cast<uint64_t>(arena.exec_address(offset_));
    ready_gen_ = arena.seal_gen();
    return reinterpret_cast<const uint8_t *>(entry_);
}

const uint8_t *ExecMem::enter_ready() const {
    if (kind_ == Standalone) return mapping_;
    if (kind_ != Arena) return nullptr;
    ExecArena *a = ArenaAccess::owner_if_ready(*this);
    // Only the owning thread gets here, so reading the cached fields is safe.
    if (!a || ready_gen_ != a->seal_gen() || !a->nothing_pending() || !a->is_live(alloc_id_)) return nullptr;
    a->record_use(alloc_id_);
    return reinterpret_cast<const uint8_t *>(entry_);
}

types::Result<std::span<const uint8_t>, types::RuntimeError> ExecMem::bytes() const {
    switch (kind_) {
    case Standalone:
        return std::span<const uint8_t>(mapping_, size_);
    case Failed:
        return types::err(invalid(kMsgFailed));
    case Arena:
        break;
    }
    auto a = ArenaAccess::owner(*this);
    if (!a) return types::err(std::move(a.error()));
    Borrow borrow;
    if (!(*a)->is_live(alloc_id_)) return types::err(invalid(kMsgEvicted));
    return std::span<const uint8_t>((*a)->exec_address(offset_), size_);
}

void ExecMem::record_use() const {
    if (kind_ != Arena) return;
    auto a = ArenaAccess::owner(*this);
    if (!a) return;
    Borrow borrow;
    (*a)->record_use(alloc_id_);
}

bool ExecMem::runnable_here() const {
    switch (kind_) {
    case Standalone:
        return true;
    case Failed:
        return false;
    case Arena:
        break;
    }
    return ArenaAccess::owner(*this).ok();
}

void ExecMem::release() {
    if (kind_ == Standalone) {
        arena_map::unmap_standalone(mapping_, size_);
    } else if (kind_ == Arena && owner_ && owner_->fork_epoch == current_fork_epoch()) {
        ArenaCell &cell = TLS_EXEC_ARENA;
        ExecArena *a = cell.borrowed ? nullptr : thread_arena();
        if (a && a->shared() == owner_) {
            Borrow borrow;
            a->unpin(alloc_id_);
        } else {
            owner_->defer_release(alloc_id_);
        }
    }
    // A handle from before fork releases nothing: the arena is the parent's.
    owner_.reset();
    offset_ = 0;
    mapping_ = nullptr;
    size_ = 0;
    entry_ = 0;
    ready_gen_ = 0;
    alloc_id_ = ~uint64_t{0};
    kind_ = Failed;
}

ExecMem::ExecMem(ExecMem &&o) noexcept
    : offset_(o.offset_), mapping_(o.mapping_), size_(o.size_), entry_(o.entry_), ready_gen_(o.ready_gen_),
      alloc_id_(o.alloc_id_), kind_(o.kind_), owner_(std::move(o.owner_)) {
    o.mapping_ = nullptr;
    o.kind_ = Failed;
    o.size_ = 0;
    o.entry_ = 0;
    o.ready_gen_ = 0;
    o.alloc_id_ = ~uint64_t{0};
}

ExecMem &ExecMem::operator=(ExecMem &&o) noexcept {
    if (this != &o) {
        release();
        offset_ = o.offset_;
        mapping_ = o.mapping_;
        size_ = o.size_;
        entry_ = o.entry_;
        ready_gen_ = o.ready_gen_;
        alloc_id_ = o.alloc_id_;
        kind_ = o.kind_;
        owner_ = std::move(o.owner_);
        o.mapping_ = nullptr;
        o.kind_ = Failed;
        o.size_ = 0;
        o.entry_ = 0;
        o.ready_gen_ = 0;
        o.alloc_id_ = ~uint64_t{0};
    }
    return *this;
}

ExecMem::~ExecMem() { release(); }

bool finalize_arena() {
    if (TLS_EXEC_ARENA.destroyed) return true;
    ExecArena *a = thread_arena();
    if (!a) return true;
    Borrow borrow;
    return a->finalize();
}

// =====================================================================
// Mappings of their own for holders that keep the address
// =====================================================================

uint64_t standalone_mapping_length(size_t n) { return round_up(n, kPage); }

const uint8_t *map_standalone_code(const uint8_t *code, size_t n) {
    return n ? arena_map::map_standalone(code, n, n) : nullptr;
}

void unmap_standalone_code(const uint8_t *p, size_t n) { arena_map::unmap_standalone(const_cast<uint8_t *>(p), n); }

// =====================================================================
// Test switches
// =====================================================================

namespace arena_testing {

Config production_config() { return Config{}; }

void set_config(const Config &c) {
    Config r = c;
    r.first_region = round_up(std::max<uint64_t>(r.first_region, 1), kPage);
    r.max_chunk = round_up(std::max<uint64_t>(r.max_chunk, 1), kPage);
    std::lock_guard<std::mutex> lock(config_mutex());
    config_cell() = r;
}

void drop_thread_arena() {
    TQ_CHECK(!TLS_EXEC_ARENA.borrowed, "code arena dropped while borrowed");
    release_arena(TLS_EXEC_ARENA);
}

std::optional<Snapshot> snapshot() {
    ExecArena *a = TLS_EXEC_ARENA.destroyed ? nullptr : thread_arena();
    if (!a) return std::nullopt;
    return a->snapshot();
}

void set_standalone_fault(StandaloneFault f) { arena_map::set_standalone_fault(static_cast<uint8_t>(f)); }

StandaloneStats standalone_stats() {
    StandaloneStats s{};
    arena_map::standalone_stats(s.mappings, s.bytes);
    return s;
}

}  // namespace arena_testing

}  // namespace phase3_jit
