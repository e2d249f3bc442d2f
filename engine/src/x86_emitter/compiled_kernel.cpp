// Finalisation of an assembled kernel: assemble, dump, map (see
// compiled_kernel.hpp), and release.
//
// The dump file lives in a world-writable directory, so its open must not be
// turned against us by whatever another user planted at that path:
//  - O_NOFOLLOW: a symbolic link is refused, never followed;
//  - O_NONBLOCK: a FIFO without a reader fails at once instead of blocking the
//    build (and with a reader it is refused by the checks below);
//  - no O_TRUNC at open: the descriptor is first checked to be a regular file
//    with one link owned by our effective user, so a planted hard link to
//    another file is never written or cut short.
// The code is written from offset 0 and the file then cut to its length:
// the same bytes as truncating first, but without freeing and reallocating
// the file's block on every build (on an ext4 /tmp mounted with discard that
// costs about 200 us against 2 us).
// Anything refused or failing here is an ignored dump error: nothing is
// reported and the build goes on. Two threads finalising at once may
// interleave their writes; the file's content is then unspecified.
#include "x86_emitter/compiled_kernel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "phase3_jit/memory/arena.hpp"
#include "x86_emitter/kernel_assembler.hpp"

namespace x86_emitter {

namespace {

// ---- Dump file ---------------------------------------------------------

struct DumpPath {
    std::mutex mu;
    std::optional<std::string> override_path;
};

DumpPath &dump_path_cell() {
    static DumpPath *cell = new DumpPath;  // never torn down: builds may run during exit
    return *cell;
}

std::string dump_path() {
    DumpPath &cell = dump_path_cell();
    std::lock_guard lock(cell.mu);
    return cell.override_path ? *cell.override_path : std::string(kKernelDumpPath);
}

// A regular file with one link, owned by the effective user: the only thing
// the dump writes into.
bool safe_to_write(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;  // an error, or a write that wrote nothing
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes `code` to the dump file; every failure is ignored.
void dump_code(std::span<const uint8_t> code) {
    const std::string path = dump_path();
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    if (safe_to_write(fd) && write_all(fd, code.data(), code.size()))
        (void)::ftruncate(fd, static_cast<off_t>(code.size()));
    ::close(fd);
}

}  // namespace

// ---- Finalisation --------------------------------------------------------

CompiledKernel CompiledKernel::finalize(std::unique_ptr<KernelAssembler> assembler, uint64_t m, uint64_t n,
                                        uint64_t k) {
    // Xbyak resolves a label when it is defined; one still pending was never
    // defined, and its jumps hold no target.
    if (assembler->hasUndefinedLabel()) assembly_failed(Xbyak::ConvertErrorToString(Xbyak::ERR_LABEL_IS_NOT_FOUND));

    CompiledKernel kernel;
    kernel.code_.assign(assembler->getCode(), assembler->getCode() + assembler->getSize());
    kernel.m_ = m;
    kernel.n_ = n;
    kernel.k_ = k;
    assembler.reset();

    dump_code(kernel.code_);
    kernel.exec_ = phase3_jit::map_standalone_code(kernel.code_.data(), kernel.code_.size());
    return kernel;
}

// ---- Ownership -----------------------------------------------------------

CompiledKernel::CompiledKernel(CompiledKernel &&o) noexcept
    : code_(std::move(o.code_)), exec_(std::exchange(o.exec_, nullptr)), m_(o.m_), n_(o.n_), k_(o.k_) {}

CompiledKernel &CompiledKernel::operator=(CompiledKernel &&o) noexcept {
    if (this != &o) {
        release();
        code_ = std::move(o.code_);
        exec_ = std::exchange(o.exec_, nullptr);
        m_ = o.m_;
        n_ = o.n_;
        k_ = o.k_;
    }
    return *this;
}

CompiledKernel::~CompiledKernel() { release(); }

void CompiledKernel::release() {
    // The mapping's length follows from the code's: the same rounding as at
    // mapping time.
    if (exec_) phase3_jit::unmap_standalone_code(exec_, code_.size());
    exec_ = nullptr;
}

namespace kernel_testing {

void set_dump_path(std::optional<std::string> path) {
    DumpPath &cell = dump_path_cell();
    std::lock_guard lock(cell.mu);
    cell.override_path = std::move(path);
}

}  // namespace kernel_testing

}  // namespace x86_emitter
