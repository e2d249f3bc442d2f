// Finalisation of assembled kernels: the code and its own read-execute
// mapping, its length and release, injected mapping failures, assembly
// failures, the kernel frame's prologue and epilogues, and the dump file
// against whatever may sit at its path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "phase3_jit/memory/arena_testing.hpp"
#include "support/dump_dir.hpp"
#include "support/hex.hpp"
#include "support/proc_maps.hpp"
#include "types/panic.hpp"
#include "x86_emitter/compiled_kernel.hpp"
#include "x86_emitter/kernel_assembler.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = phase3_jit::arena_testing;
using x86_emitter::CompiledKernel;
using x86_emitter::KernelAssembler;
using tqtest::DumpDir;

constexpr size_t kPage = 4096;

// `len` bytes: nops, then ret (mov eax, 42 first when there is room).
CompiledKernel build_len(size_t len) {
    return x86_emitter::assemble([&](KernelAssembler &a) {
        size_t body = len - 1;
        if (body >= 5) {
            a.mov(a.eax, 42);
            body -= 5;
        }
        for (size_t i = 0; i < body; ++i) a.nop();
        a.ret();
    });
}

std::vector<uint8_t> code_of(const CompiledKernel &k) { return {k.code().begin(), k.code().end()}; }

// Whether the whole page at p is unmapped.
bool page_unmapped(const uint8_t *p) {
    return ::msync(const_cast<uint8_t *>(p), kPage, MS_ASYNC) != 0 && errno == ENOMEM;
}

std::string read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// ---- Code and mapping ----------------------------------------------------

TEST(Finalize, RetOnlyListIsOneCallableByte) {
    CompiledKernel k = x86_emitter::assemble([](KernelAssembler &a) { a.ret(); });
    EXPECT_EQ(tqtest::hex(k.code()), "C3");
    ASSERT_NE(k.exec(), nullptr);
    k.entry<void()>()();
    EXPECT_EQ(k.m(), 0u);
    EXPECT_EQ(k.n(), 0u);
    EXPECT_EQ(k.k(), 0u);
}

TEST(Finalize, MatrixSizesAreRecorded) {
    auto a = std::make_unique<KernelAssembler>();
    a->ret();
    CompiledKernel k = CompiledKernel::finalize(std::move(a), 6, 16, 256);
    EXPECT_EQ(k.m(), 6u);
    EXPECT_EQ(k.n(), 16u);
    EXPECT_EQ(k.k(), 256u);
}

TEST(Finalize, MappingIsWholePagesReadExecuteAndReleasedExactly) {
    for (const auto &[len, mapped] : {std::pair<size_t, size_t>{1, 4096}, {4096, 4096}, {4097, 8192}}) {
        SCOPED_TRACE(len);
        const auto before = at::standalone_stats();
        const uint8_t *exec;
        {
            CompiledKernel k = build_len(len);
            ASSERT_EQ(k.code().size(), len);
            ASSERT_NE(k.exec(), nullptr);
            exec = k.exec();
            const auto live = at::standalone_stats();
            EXPECT_EQ(live.mappings, before.mappings + 1);
            EXPECT_EQ(live.bytes, before.bytes + mapped);
            // The mapping holds the code, then int3 up to the page end.
            EXPECT_EQ(std::vector<uint8_t>(exec, exec + len), code_of(k));
            for (size_t i = len; i < mapped; ++i) ASSERT_EQ(exec[i], 0xCC) << i;
            EXPECT_EQ(tqtest::mapping_perms(exec), "r-xp");
            EXPECT_EQ(tqtest::mapping_perms(exec + mapped - 1), "r-xp");
            EXPECT_FALSE(tqtest::any_writable_exec_mapping());
            if (len > 1) {
                EXPECT_EQ(k.entry<int()>()(), 42);
            }
        }
        const auto after = at::standalone_stats();
        EXPECT_EQ(after.mappings, before.mappings);
        EXPECT_EQ(after.bytes, before.bytes);
        for (size_t off = 0; off < mapped; off += kPage) EXPECT_TRUE(page_unmapped(exec + off)) << off;
    }
}

TEST(Finalize, MovedKernelKeepsItsMappingOnce) {
    const auto before = at::standalone_stats();
    {
        CompiledKernel k = build_len(8);
        const uint8_t *exec = k.exec();
        CompiledKernel moved = std::move(k);
        EXPECT_EQ(moved.exec(), exec);
        EXPECT_EQ(k.exec(), nullptr);  // NOLINT: the moved-from kernel holds nothing
        x86_emitter::KernelSlot slot = std::move(moved);
        EXPECT_EQ(slot->entry<int()>()(), 42);
        slot.reset();
        EXPECT_TRUE(page_unmapped(exec));
    }
    EXPECT_EQ(at::standalone_stats().mappings, before.mappings);
}

TEST(Finalize, FailedMappingLeavesCodeAndNoEntry) {
    for (const auto fault : {at::StandaloneFault::Map, at::StandaloneFault::Protect}) {
        SCOPED_TRACE(static_cast<int>(fault));
        const auto before = at::standalone_stats();
        at::set_standalone_fault(fault);
        {
            CompiledKernel k = build_len(20000);
            EXPECT_EQ(k.exec(), nullptr);
            EXPECT_EQ(k.code().size(), 20000u);
            EXPECT_EQ(k.code()[0], 0xB8);  // mov eax, 42
            EXPECT_EQ(k.code().back(), 0xC3);
        }
        at::set_standalone_fault(at::StandaloneFault::None);
        const auto after = at::standalone_stats();
        EXPECT_EQ(after.mappings, before.mappings);
        EXPECT_EQ(after.bytes, before.bytes);
    }
    // A failed switch to read-execute releases the mapping it made: many
    // such builds leave the address space as it was.
    auto vm_kb = [] {
        std::ifstream f("/proc/self/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
        return 0L;
    };
    at::set_standalone_fault(at::StandaloneFault::Protect);
    const long vm_before = vm_kb();
    for (int i = 0; i < 200; ++i) build_len(20000);
    const long vm_growth = vm_kb() - vm_before;
    at::set_standalone_fault(at::StandaloneFault::None);
    EXPECT_LT(vm_growth, 1024) << "kB";  // 200 leaked mappings would be 4800 kB
}

TEST(Finalize, AssemblyFailuresAreViolatedInvariants) {
    // A label jumped to but never placed; a label placed twice; an
    // instruction Xbyak refuses.
    auto expect_panic = [](auto body, const char *text) {
        try {
            x86_emitter::assemble(body);
            ADD_FAILURE() << "no panic, expected " << text;
        } catch (const types::Panic &e) {
            EXPECT_EQ(std::string(e.what()), std::string("Xbyak assembly failed: ") + text);
        }
    };
    expect_panic(
        [](KernelAssembler &a) {
            Xbyak::Label nowhere;
            a.jmp(nowhere);
            a.ret();
        },
        "label is not found");
    expect_panic(
        [](KernelAssembler &a) {
            Xbyak::Label twice;
            a.L(twice);
            a.L(twice);
        },
        "label is redefined");
    expect_panic([](KernelAssembler &a) { a.vaddps(a.xmm0, a.ymm1, a.zmm2); }, "bad combination");
}

TEST(Finalize, LongForwardJumpsNeedNoMarking) {
    // Xbyak's short default would refuse a forward jump over 200 bytes.
    CompiledKernel k = x86_emitter::assemble([](KernelAssembler &a) {
        Xbyak::Label end;
        a.mov(a.eax, 7);
        a.jmp(end);
        for (int i = 0; i < 200; ++i) a.int3();
        a.L(end);
        a.ret();
    });
    ASSERT_NE(k.exec(), nullptr);
    EXPECT_EQ(k.entry<int()>()(), 7);
}

// ---- Kernel frame ----------------------------------------------------------

TEST(KernelFrame, PrologueAndEpilogueWriteTheFrameTheyDescribe) {
    using x86_emitter::KernelFrame;
    struct Case {
        const char *name;
        KernelFrame frame;
        const char *prologue, *epilogue;
    };
    const Case cases[] = {
        {"bare", {}, "55 48 89 E5", "5D C3"},
        {"rbx, vzeroupper, result left alone",
         {.saved = KernelFrame::kRbx, .upper = KernelFrame::Upper::Vzeroupper},
         "55 48 89 E5 53", "C5 F8 77 5B 5D C3"},
        {"r12 alone, zero result",
         {.saved = KernelFrame::kR12, .returns_zero = true},
         "55 48 89 E5 41 54", "48 31 C0 41 5C 5D C3"},
        // push rbp; mov rbp, rsp; and rsp, -16; push rbx, r12 .. r15;
        // sub rsp, 64 / vzeroall; add rsp, 64; xor rax, rax; pop r15 .. r12,
        // rbx; pop rbp; ret.
        {"everything",
         {.saved = KernelFrame::kAllSaved,
          .align_stack = true,
          .scratch = 64,
          .upper = KernelFrame::Upper::Vzeroall,
          .returns_zero = true},
         "55 48 89 E5 48 83 E4 F0 53 41 54 41 55 41 56 41 57 48 83 EC 40",
         "C5 FC 77 48 83 C4 40 48 31 C0 41 5F 41 5E 41 5D 41 5C 5B 5D C3"},
    };
    for (const Case &c : cases) {
        // Two returns: each one undoes the whole frame.
        CompiledKernel k = x86_emitter::assemble([&](KernelAssembler &a) {
            a.prologue(c.frame);
            a.epilogue();
            a.epilogue();
        });
        EXPECT_EQ(tqtest::hex(k.code()), std::string(c.prologue) + " " + c.epilogue + " " + c.epilogue) << c.name;
    }

    // Out of order: a return before the prologue, a second prologue, a
    // prologue after other code.
    auto expect_panic = [](auto body) {
        try {
            x86_emitter::assemble(body);
            ADD_FAILURE() << "no panic";
        } catch (const types::Panic &) {
        }
    };
    expect_panic([](KernelAssembler &a) { a.epilogue(); });
    expect_panic([](KernelAssembler &a) {
        a.prologue({});
        a.prologue({});
    });
    expect_panic([](KernelAssembler &a) {
        a.nop();
        a.prologue({});
    });
}

// ---- Dump file ------------------------------------------------------------

TEST(KernelDump, RegularFileHoldsExactlyTheCode) {
    DumpDir dir;
    write_file(dir.path(), std::string(10000, 'x'));  // longer than the code: must be cut
    CompiledKernel k = build_len(300);
    const std::string dumped = read_file(dir.path());
    EXPECT_EQ(dumped, std::string(k.code().begin(), k.code().end()));
    // A new build overwrites it.
    CompiledKernel k2 = build_len(7);
    EXPECT_EQ(read_file(dir.path()), std::string(k2.code().begin(), k2.code().end()));
}

TEST(KernelDump, PlantedFilesAreNeverWritten) {
    // What another user may have put at the path: each is left as it was,
    // and the kernel is built as if the dump had been written.
    const struct {
        const char *what;
        void (*plant)(const DumpDir &);
        const char *victim;
    } rows[] = {
        {"a symlink to a file", [](const DumpDir &d) { fs::create_symlink(d.other("victim"), d.path()); }, "victim"},
        {"a hard link to a file", [](const DumpDir &d) { fs::create_hard_link(d.other("victim"), d.path()); },
         "victim"},
        {"a file of another user",
         [](const DumpDir &d) {
             fs::copy_file(d.other("victim"), d.path());
             ASSERT_EQ(::chmod(d.path().c_str(), 0666), 0);
             ASSERT_EQ(::chown(d.path().c_str(), 65534, 65534), 0);
         },
         "kernel.bin"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (std::string(r.what) == "a file of another user" && ::geteuid() != 0) continue;  // needs root to give away
        DumpDir dir;
        write_file(dir.other("victim"), "precious");
        r.plant(dir);
        CompiledKernel k = build_len(16);
        EXPECT_EQ(read_file(dir.other(r.victim)), "precious");
        ASSERT_NE(k.exec(), nullptr);
        EXPECT_EQ(k.entry<int()>()(), 42);
    }
}

TEST(KernelDump, FifoNeverBlocksAndGetsNothing) {
    DumpDir dir;
    ASSERT_EQ(::mkfifo(dir.path().c_str(), 0666), 0);
    // No reader: the open fails at once instead of waiting for one.
    CompiledKernel k = build_len(16);
    EXPECT_NE(k.exec(), nullptr);
    // With a reader the open succeeds, but a FIFO is not written.
    const int reader = ::open(dir.path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    CompiledKernel k2 = build_len(16);
    char buf[64];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
    EXPECT_NE(k2.exec(), nullptr);
}

TEST(KernelDump, DirectoryAtThePathStillYieldsAWorkingKernel) {
    DumpDir dir;
    fs::create_directory(dir.path());
    CompiledKernel k = build_len(16);
    ASSERT_NE(k.exec(), nullptr);
    EXPECT_EQ(k.entry<int()>()(), 42);
    EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(KernelDump, DefaultPathGetsARegularFile) {
    // Other processes build kernels too, so only the kind of file is checked.
    x86_emitter::kernel_testing::set_dump_path(std::nullopt);
    CompiledKernel k = build_len(16);
    EXPECT_NE(k.exec(), nullptr);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(x86_emitter::kKernelDumpPath)));
}

}  // namespace
