// Entry point of the tarquel_engine module. (The _tarquel_core frame lives in
// core_module/src/lib.)
#include "binding/binding.hpp"

namespace {

// The frame registers its classes and functions here as they land.
void build_engine(binding::ModuleBuilder &) {}

binding::ModuleDef engine_def{"tarquel_engine", "Tarquel Python module", build_engine};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tarquel_engine() { return engine_def.init(); }
