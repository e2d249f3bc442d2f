// The core module's kernel registry (see core_registry.hpp).
#include <string>

#include "lib/core_registry.hpp"

namespace tarquel_core {

uint64_t KernelRegistry::add(phase3_jit::TranslatedFn fn) {
    phase3_jit::finalize_arena();  // before the lock: sealing takes no registry state
    auto record = std::make_shared<const phase3_jit::TranslatedFn>(std::move(fn));
    return locked([&](std::vector<KernelPtr> &entries) {
        entries.push_back(std::move(record));
        return static_cast<uint64_t>(entries.size() - 1);
    });
}

const KernelPtr &KernelRegistry::lookup(const std::vector<KernelPtr> &entries, uint64_t id) {
    if (id >= entries.size() || entries[id]->failed())
        throw binding::value_error("Invalid kernel_id: " + std::to_string(id));
    return entries[id];
}

void KernelRegistry::clear() {
    locked([](std::vector<KernelPtr> &entries) { entries.clear(); });
}

uint64_t KernelRegistry::size() {
    return locked([](std::vector<KernelPtr> &entries) { return static_cast<uint64_t>(entries.size()); });
}

void KernelRegistry::poison_for_testing() {
    try {
        locked([](std::vector<KernelPtr> &) { TQ_PANIC("kernel registry poisoned on request (test hook)"); });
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
