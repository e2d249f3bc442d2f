// The trace wire format: byte-exact records for every kind, refusal of every
// malformed record (also at the very end of readable memory), streams, and the
// writer's refusals.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "types/types.hpp"

namespace {

using types::Instr;

std::vector<uint8_t> bytes(const std::string &hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

using tqtest::hex;

// Readable memory followed by an inaccessible page: a record placed with
// place() ends on the last readable byte, so any read past it faults.
class GuardedPage {
public:
    GuardedPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<uint8_t *>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    }
    ~GuardedPage() { munmap(base_, 2 * page_); }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;

    const uint8_t *place(const uint8_t *b, size_t n) {
        uint8_t *dst = base_ + page_ - n;
        if (n != 0) std::memcpy(dst, b, n);
        return dst;
    }

private:
    uint8_t *base_ = nullptr;
    size_t page_ = 0;
};

struct RecordCase {
    Instr ins;
    std::string hex;
};

// One or more records for every kind, written out by hand from the record
// layouts (fields little-endian, packed after the opcode byte).
const std::vector<RecordCase> &record_cases() {
    static const std::vector<RecordCase> cases = {
        {Instr::LoadI64{7, -2}, "01 0700 feffffffffffffff"},
        {Instr::LoadI64{0, INT64_MIN}, "01 0000 0000000000000080"},
        {Instr::LoadI32{0x0102, 0x11223344}, "02 0201 44332211"},
        {Instr::LoadF64{1, 1.0}, "03 0100 000000000000f03f"},
        {Instr::LoadF64{1, -0.0}, "03 0100 0000000000000080"},
        {Instr::LoadF32{2, 1.5f}, "04 0200 0000c03f"},
        {Instr::LoadBool{3, true}, "05 0300 01"},
        {Instr::LoadBool{3, false}, "05 0300 00"},
        {Instr::LoadZero{0xFFFE}, "06 feff"},
        {Instr::BinOp{1, 2, 3, 4}, "10 0100 02 0300 0400"},
        {Instr::BinOp{0, 21, 0, 0}, "10 0000 15 0000 0000"},  // code 21 has no name but is valid
        {Instr::UnOp{5, 11, 6}, "11 0500 0b 0600"},
        {Instr::Op12{1, 3, 2}, "12 0100 03 0200"},
        {Instr::Move{1, 2}, "20 0100 0200"},
        {Instr::Store{3, 4}, "21 0300 0400"},
        {Instr::Load{5, 6}, "22 0500 0600"},
        {Instr::Jump{-3}, "30 fdffffff"},
        {Instr::JumpIfFalse{1, 2}, "31 0100 02000000"},
        {Instr::JumpIfTrue{2, -1}, "32 0200 ffffffff"},
        {Instr::Op33{1, 2, 3, 4, 5, 0x8877665544332211},
         "33 0100000000000000 0200000000000000 0300 0400000000000000 0500000000000000 1122334455667788"},
        {Instr::TileOp{12, 1, 2, 0x0302}, "40 0c 0100 0200 0203"},
        {Instr::Op50{0x04030201, 0x0605}, "50 01020304 0506"},
        {Instr::Op60{0x0201, 0xff}, "60 0102 ff"},
        {Instr::Op61{0xbeef}, "61 efbe"},
        {Instr::Op72{1, 0x0807060504030201}, "72 0100 0102030405060708"},
        {Instr::Op73{2, 1}, "73 0200 0100000000000000"},
        {Instr::Op74{3, UINT64_MAX}, "74 0300 ffffffffffffffff"},
        {Instr::Op80{0xffffffffffff0005}, "80 0500ffffffffffff"},
        {Instr::Call{1, 2, 3, 4}, "81 0100 0200000000000000 0300 0400"},
        {Instr::Op82{0xaabbccdd, 1, 2, 3}, "82 ddccbbaa 0100000000000000 0200 0300"},
        {Instr::Op90{1, 2, 3}, "90 0100 0200 0300"},
        {Instr::MatMul{4, 5, 6}, "91 0400 0500 0600"},
        {Instr::TensorBinOp{1, 0, 2, 3, 10, {}, {}, {}}, "a0 0100 00 0200 0300 0a 0000"},
        {Instr::TensorBinOp{1, 18, 2, 3, 9, {2, 3}, {1, 3}, {2, 3}},
         "a0 0100 12 0200 0300 09 0200"
         " 0200000000000000 0300000000000000"
         " 0100000000000000 0300000000000000"
         " 0200000000000000 0300000000000000"},
        {Instr::TensorReduce{1, 3, 2, 1, 12, {}}, "a1 0100 03 0200 0100000000000000 0c 0000"},
        {Instr::TensorReduce{1, 0, 2, 0, 3, {4, 5}},
         "a1 0100 00 0200 0000000000000000 03 0200 0400000000000000 0500000000000000"},
        {Instr::TensorMatMul{1, 2, 3, 4, 5, 6, 10, 0, 1},
         "a2 0100 0200 0300 0400000000000000 0500000000000000 0600000000000000 0a 00 01"},
        {Instr::Return{9}, "70 0900"},
        {Instr::ReturnVoid{}, "71"},
        {Instr::Nop{}, "00"},
    };
    return cases;
}

TEST(WireFormat, RecordCasesCoverEveryKind) {
    std::set<size_t> kinds;
    for (const auto &c : record_cases()) kinds.insert(c.ins.kind());
    EXPECT_EQ(kinds.size(), types::kInstrKindCount);
}

TEST(WireFormat, RoundTripIsByteExact) {
    for (const auto &c : record_cases()) {
        SCOPED_TRACE(std::string(types::instr_kind_name(c.ins.kind())) + " " + c.hex);
        const std::vector<uint8_t> want = bytes(c.hex);

        auto written = types::serialize_instr(c.ins);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(hex(*written), hex(want));

        auto read = types::deserialize_instr(want.data(), want.size());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->second, want.size());
        EXPECT_TRUE(read->first == c.ins);

        // Bytes after the record are not part of it.
        std::vector<uint8_t> longer = want;
        longer.insert(longer.end(), {0xff, 0x10, 0x00});
        auto again = types::deserialize_instr(longer.data(), longer.size());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->second, want.size());
        EXPECT_TRUE(again->first == c.ins);
    }
}

// Records whose bytes are not the writer's own: they decode, and the
// instruction writes back in canonical form.
TEST(WireFormat, ReaderNormalisesAndKeepsFloatBits) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"05 0700 2a", "05 0700 01"},                            // any non-zero byte is true
        {"05 0700 80", "05 0700 01"},
        {"03 0000 010000000000f87f", "03 0000 010000000000f87f"},  // NaN payload survives
        {"03 0000 000000000000f0ff", "03 0000 000000000000f0ff"},  // -inf
        {"04 0000 0100807f", "04 0000 0100807f"},                  // signalling f32 NaN
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto in = bytes(c.in);
        auto read = types::deserialize_instr(in.data(), in.size());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->second, in.size());
        auto out = types::serialize_instr(read->first);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(hex(*out), hex(bytes(c.out)));
    }
}

TEST(WireFormat, EveryOpcodeOutsideTheTableIsRefused) {
    const std::set<int> opcodes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x12, 0x20, 0x21,
                                   0x22, 0x30, 0x31, 0x32, 0x33, 0x40, 0x50, 0x60, 0x61, 0x70, 0x71, 0x72,
                                   0x73, 0x74, 0x80, 0x81, 0x82, 0x90, 0x91, 0xa0, 0xa1, 0xa2};
    ASSERT_EQ(opcodes.size(), types::kInstrKindCount);
    for (int op = 0; op < 256; ++op) {
        // All-zero fields are valid for every kind, so only the opcode decides.
        std::vector<uint8_t> rec(64, 0);
        rec[0] = static_cast<uint8_t>(op);
        auto read = types::deserialize_instr(rec.data(), rec.size());
        EXPECT_EQ(read.has_value(), opcodes.count(op) == 1) << "opcode " << op;
    }
    EXPECT_FALSE(types::deserialize_instr(nullptr, 0).has_value());
}

TEST(WireFormat, CodesOutsideTheirBoundAreRefused) {
    struct Case {
        const char *what;
        std::string record;  // a valid record
        size_t offset;       // of the code byte
        int bound;           // first refused value
    } cases[] = {
        {"BinOp op", "10 0100 00 0200 0300", 3, 22},
        {"UnOp op", "11 0100 00 0200", 3, 12},
        {"Op12 kind", "12 0100 00 0200", 3, 4},
        {"TileOp kind", "40 00 0100 0200 0300", 1, 13},
        {"TensorBinOp op", "a0 0100 00 0200 0300 00 0000", 3, 22},
        {"TensorBinOp dtype", "a0 0100 00 0200 0300 00 0000", 8, 13},
        {"TensorReduce op", "a1 0100 00 0200 0000000000000000 00 0000", 3, 4},
        {"TensorReduce dtype", "a1 0100 00 0200 0000000000000000 00 0000", 14, 13},
        {"TensorMatMul dtype", "a2 0100 0200 0300 " + std::string(48, '0') + " 00 00 00", 31, 13},
        {"TensorMatMul lhs_layout", "a2 0100 0200 0300 " + std::string(48, '0') + " 00 00 00", 32, 2},
        {"TensorMatMul rhs_layout", "a2 0100 0200 0300 " + std::string(48, '0') + " 00 00 00", 33, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = bytes(c.record);
        ASSERT_GT(rec.size(), c.offset);
        rec[c.offset] = static_cast<uint8_t>(c.bound - 1);
        EXPECT_TRUE(types::deserialize_instr(rec.data(), rec.size()).has_value());
        for (int bad : {c.bound, c.bound + 1, 0xff}) {
            rec[c.offset] = static_cast<uint8_t>(bad);
            EXPECT_FALSE(types::deserialize_instr(rec.data(), rec.size()).has_value()) << bad;
        }
    }
}

// Every cut of every record, ending on the last readable byte of memory: the
// reader refuses each without touching the guard page, and the whole record at
// the same place still decodes.
TEST(WireFormat, TruncatedRecordsAreRefusedWithoutReadingPastTheInput) {
    GuardedPage mem;
    for (const auto &c : record_cases()) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> rec = bytes(c.hex);
        for (size_t cut = 0; cut < rec.size(); ++cut) {
            const uint8_t *p = mem.place(rec.data(), cut);
            EXPECT_FALSE(types::deserialize_instr(p, cut).has_value()) << "cut at " << cut;
        }
        const uint8_t *p = mem.place(rec.data(), rec.size());
        auto read = types::deserialize_instr(p, rec.size());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->second, rec.size());
    }
}

// Counts that promise more extents than the bytes hold.
TEST(WireFormat, ShapeCountsBeyondTheInputAreRefused) {
    GuardedPage mem;
    const std::string cases[] = {
        "a0 0100 00 0200 0300 00 ffff",                                // n = 65535, no extents
        "a0 0100 00 0200 0300 00 0100 " + std::string(23 * 2, '0'),  // 23 of 24 extent bytes
        "a0 0100 00 0200 0300 00 0100 " + std::string(16 * 2, '0'),  // two of three lists
        "a1 0100 00 0200 0000000000000000 00 ffff 0100000000000000",  // 1 of 65535 extents
        "a1 0100 00 0200 0000000000000000 00 0200 0100000000000000",  // 1 of 2 extents
    };
    for (const auto &h : cases) {
        SCOPED_TRACE(h);
        auto rec = bytes(h);
        const uint8_t *p = mem.place(rec.data(), rec.size());
        EXPECT_FALSE(types::deserialize_instr(p, rec.size()).has_value());
    }
}

TEST(WireFormat, Streams) {
    using types::StreamResult;
    struct Case {
        const char *what;
        std::string in;
        std::vector<Instr> want;
        std::optional<size_t> error_pos;
    } cases[] = {
        {"empty", "", {}, std::nullopt},
        {"load and return", "01 0000 0500000000000000 70 0000",
         {Instr::LoadI64{0, 5}, Instr::Return{0}}, std::nullopt},
        {"variable-length record advances by its length",
         "a1 0100 00 0200 0000000000000000 03 0100 0700000000000000 70 0500",
         {Instr::TensorReduce{1, 0, 2, 0, 3, {7}}, Instr::Return{5}}, std::nullopt},
        {"bad first record", "ff 00", {}, 0},
        {"unknown opcode after two records", "00 71 07 00", {Instr::Nop{}, Instr::ReturnVoid{}}, 2},
        {"truncated last record", "70 0000 01 0000 00", {Instr::Return{0}}, 3},
        {"bad code", "00 10 0000 16 0000 0000", {Instr::Nop{}}, 1},
        {"short shape list", "71 a0 0100 00 0200 0300 00 0100 0000", {Instr::ReturnVoid{}}, 1},
    };
    GuardedPage mem;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto in = bytes(c.in);
        const uint8_t *p = mem.place(in.data(), in.size());
        StreamResult r = types::deserialize_stream(p, in.size());
        EXPECT_EQ(r.error_pos, c.error_pos);
        EXPECT_TRUE(r.instrs == c.want);
        if (!c.error_pos) {
            auto out = types::serialize_stream(r.instrs);
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(hex(*out), hex(in));
        }
    }
}

TEST(WireFormat, WriterRefusesWhatItCannotRepresent) {
    const std::vector<uint64_t> big(65536, 1);
    struct Case {
        const char *what;
        Instr ins;
    } cases[] = {
        {"rhs shorter", Instr::TensorBinOp{0, 0, 1, 2, 3, {2, 3}, {2}, {2, 3}}},
        {"out longer", Instr::TensorBinOp{0, 0, 1, 2, 3, {2, 3}, {2, 3}, {2, 3, 4}}},
        {"lhs empty", Instr::TensorBinOp{0, 0, 1, 2, 3, {}, {1}, {}}},
        {"three lists over 65535", Instr::TensorBinOp{0, 0, 1, 2, 3, big, big, big}},
        {"reduce shape over 65535", Instr::TensorReduce{0, 0, 1, 0, 3, big}},
        {"BinOp code 22", Instr::BinOp{0, 22, 1, 2}},
        {"UnOp code 12", Instr::UnOp{0, 12, 1}},
        {"Op12 kind 4", Instr::Op12{0, 4, 1}},
        {"TileOp kind 13", Instr::TileOp{13, 0, 0, 0}},
        {"TensorReduce op 4", Instr::TensorReduce{0, 4, 1, 0, 3, {}}},
        {"TensorBinOp dtype 13", Instr::TensorBinOp{0, 0, 1, 2, 13, {}, {}, {}}},
        {"TensorMatMul layout 2", Instr::TensorMatMul{0, 1, 2, 1, 1, 1, 10, 0, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(types::serialize_instr(c.ins).has_value());
        // A list holding it is refused as a whole.
        EXPECT_FALSE(types::serialize_stream({Instr::Nop{}, c.ins, Instr::ReturnVoid{}}).has_value());
    }
}

TEST(WireFormat, LongestShapeListsStillFit) {
    const std::vector<uint64_t> full(65535, 0x0102030405060708);
    for (const Instr &ins : {Instr(Instr::TensorBinOp{1, 0, 2, 3, 10, full, full, full}),
                             Instr(Instr::TensorReduce{1, 0, 2, 0, 10, full})}) {
        auto out = types::serialize_instr(ins);
        ASSERT_TRUE(out.has_value());
        const size_t want_len = ins.is<Instr::TensorBinOp>() ? 11 + 24 * 65535 : 17 + 8 * 65535;
        EXPECT_EQ(out->size(), want_len);
        auto read = types::deserialize_instr(out->data(), out->size());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->second, want_len);
        EXPECT_TRUE(read->first == ins);
    }
}

}  // namespace
