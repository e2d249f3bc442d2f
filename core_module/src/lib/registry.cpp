// The core module's kernel registry (see core_registry.hpp).
#include <string>

#include "lib/core_registry.hpp"

namespace tarquel_core {

uint64_t KernelRegistry::add(phase3_jit::TranslatedFn fn, std::optional<phase3_jit::Pattern> pattern) {
    phase3_jit::finalize_arena();  // before the lock: sealing takes no registry state
    KernelEntry entry{std::make_shared<const phase3_jit::TranslatedFn>(std::move(fn)), pattern};
    return locked([&](std::vector<KernelEntry> &entries) {
        entries.push_back(std::move(entry));
        return static_cast<uint64_t>(entries.size() - 1);
    });
}

const KernelEntry &KernelRegistry::lookup(const std::vector<KernelEntry> &entries, uint64_t id, KernelUse use) {
    if (id >= entries.size() || entries[id].fn->failed())
        throw binding::value_error("Invalid kernel_id: " + std::to_string(id));
    const KernelEntry &e = entries[id];
    if (use == KernelUse::SlotArguments && e.pattern)
        throw binding::runtime_error("kernel_id " + std::to_string(id) + " is a pattern kernel (" +
                                     phase3_jit::pattern_name(*e.pattern) +
                                     "): its slots take cell addresses; run it with jit_execute");
    return e;
}

void KernelRegistry::clear() {
    locked([](std::vector<KernelEntry> &entries) { entries.clear(); });
}

uint64_t KernelRegistry::size() {
    return locked([](std::vector<KernelEntry> &entries) { return static_cast<uint64_t>(entries.size()); });
}

void KernelRegistry::poison_for_testing() {
    try {
        locked([](std::vector<KernelEntry> &) { TQ_PANIC("kernel registry poisoned on request (test hook)"); });
    } catch (...) {  // the panic just raised, or the poisoned-lock error of an earlier one
    }
}

KernelRegistry &p3_kernels() {
    static KernelRegistry *registry = new KernelRegistry;  // never torn down: records may outlive interpreter exit
    return *registry;
}

}  // namespace tarquel_core

// Test hook: poisons the registry as a panic under its lock would. Called
// through ctypes by the tests (in a child process: poisoning is for good).
extern "C" __attribute__((visibility("default"))) void tarquel_testing_poison_kernel_registry() {
    tarquel_core::p3_kernels().poison_for_testing();
}
