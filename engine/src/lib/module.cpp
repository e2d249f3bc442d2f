// Placeholder entry points until the module frames land.
#include <Python.h>

static PyModuleDef engine_def = {PyModuleDef_HEAD_INIT, "tarquel_engine", "Tarquel Python module", -1,
                                 nullptr, nullptr, nullptr, nullptr, nullptr};
static PyModuleDef core_def = {PyModuleDef_HEAD_INIT, "_tarquel_core", nullptr, -1,
                               nullptr, nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tarquel_engine() { return PyModule_Create(&engine_def); }
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__tarquel_core() { return PyModule_Create(&core_def); }
