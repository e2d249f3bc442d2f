// Entry points of the library's two Python modules. The interpreter calls the
// one whose name matches the file name it imports the library under.
#include "binding/binding.hpp"

namespace {

// The frames register their classes and functions here as they land.
void build_engine(binding::ModuleBuilder &) {}
void build_core(binding::ModuleBuilder &) {}

binding::ModuleDef engine_def{"tarquel_engine", "Tarquel Python module", build_engine};
binding::ModuleDef core_def{"_tarquel_core", "", build_core};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tarquel_engine() { return engine_def.init(); }
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__tarquel_core() { return core_def.init(); }
