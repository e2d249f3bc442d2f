// The Python binding layer: argument parsing with the interpreter's error
// texts, conversion by kind, the entry wrapper's exception mapping, classes
// and cached module creation. Every function here runs with the interpreter
// lock held; the few process-wide objects (the panic exception class, the
// Sequence ABC) are made on first use and never released.
#include "binding/binding.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "types/panic.hpp"

namespace binding {

namespace {

[[noreturn]] void fatal_uncaught() {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// Sets `type(message)` as the current exception; the message is UTF-8 with
// invalid bytes replaced, so a bad byte never hides the error itself.
void set_error(PyObject *type, std::string_view message) noexcept {
    PyObject *m = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!m) return;  // MemoryError is set instead
    PyErr_SetObject(type, m);
    Py_DECREF(m);
}

// Adds `note` to the exception being raised. A failure to add it leaves the
// exception as it was, without the note.
void add_note(std::string_view note) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        PyObject *text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
        PyObject *r = text ? PyObject_CallMethod(value, "add_note", "O", text) : nullptr;
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        Py_XDECREF(text);
    }
    PyErr_Restore(type, value, tb);
}

void raise_panic(const char *message) noexcept {
    PyObject *type = panic_exception_type();
    if (!type) fatal_uncaught();
    set_error(type, message);
}

std::string qualname_of(PyObject *o) {
    PyObject *q = PyType_GetQualName(Py_TYPE(o));
    if (q) {
        const char *s = PyUnicode_AsUTF8(q);
        std::string out = s ? s : Py_TYPE(o)->tp_name;
        Py_DECREF(q);
        if (!s) PyErr_Clear();
        return out;
    }
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
}

std::string full_name(const Signature &sig) {
    std::string n = sig.cls ? std::string(sig.cls) + "." + sig.name : std::string(sig.name);
    return n + "()";
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list form.
std::string name_list(const std::vector<const char *> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i != 0) {
            if (names.size() > 2) out += ',';
            out += i == names.size() - 1 ? " and " : " ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

}  // namespace

// ======================================================================
// Errors and the panic exception
// ======================================================================

void throw_error_set() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw ErrorSet{};
}

void run_signal_handlers() {
    if (PyErr_CheckSignals() < 0) throw ErrorSet{};
}

PyObject *panic_exception_type() {
    static PyObject *type = nullptr;  // guarded by the interpreter lock
    if (!type)
        type = PyErr_NewExceptionWithDoc(
            "tarquel_runtime.PanicException",
            "Raised when the engine finds one of its own invariants broken.\n\n"
            "It derives from BaseException, like SystemExit, so that ordinary\n"
            "`except Exception` handlers do not swallow it.",
            PyExc_BaseException, nullptr);
    return type;
}

void detail::raise_current() noexcept {
    try {
        try {
            throw;
        } catch (const ErrorSet &) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        } catch (const Error &e) {
            set_error(e.type, e.message);
            if (!e.note.empty()) add_note(e.note);
        } catch (const types::Panic &p) {
            raise_panic(p.what());  // location and message are already on stderr
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "panicked in a Python call: %s\n", e.what());
            std::fflush(stderr);
            raise_panic(e.what());
        } catch (...) {
            std::fputs("panicked in a Python call: unknown C++ exception\n", stderr);
            std::fflush(stderr);
            raise_panic("unknown C++ exception");
        }
    } catch (...) {
        fatal_uncaught();
    }
}

// ======================================================================
// Argument parsing
// ======================================================================

Args::Args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) : sig_(sig) {
    std::size_t npos = static_cast<std::size_t>(nargs);
    for (std::size_t i = 0; i < npos && i < sig.count; i++) slots_[i] = args[i];
    if (npos > sig.count) finish(nargs);  // reports the surplus
    if (kwnames)
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++)
            assign_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    finish(nargs);
}

Args::Args(const Signature &sig, PyObject *args, PyObject *kwargs) : sig_(sig) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (std::size_t i = 0; i < static_cast<std::size_t>(nargs) && i < sig.count; i++)
        slots_[i] = PyTuple_GET_ITEM(args, i);
    if (static_cast<std::size_t>(nargs) > sig.count) finish(nargs);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) assign_keyword(key, value);
    }
    finish(nargs);
}

void Args::assign_keyword(PyObject *name, PyObject *value) {
    if (!PyUnicode_Check(name)) throw type_error(full_name(sig_) + " keywords must be strings");
    for (std::size_t i = 0; i < sig_.count; i++) {
        if (PyUnicode_CompareWithASCIIString(name, sig_.params[i]) != 0) continue;
        if (slots_[i]) throw type_error(full_name(sig_) + " got multiple values for argument '" + sig_.params[i] + "'");
        slots_[i] = value;
        return;
    }
    // %U: the name may hold any code point, even a lone surrogate.
    PyObject *msg = PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'", full_name(sig_).c_str(), name);
    if (msg) {
        PyErr_SetObject(PyExc_TypeError, msg);
        Py_DECREF(msg);
    }
    throw ErrorSet{};
}

void Args::finish(Py_ssize_t nargs) {
    std::size_t given = static_cast<std::size_t>(nargs);
    if (given > sig_.count) {
        std::string was = given == 1 ? "was" : "were";
        std::string takes = sig_.required == sig_.count
                                ? std::to_string(sig_.count) + (sig_.count == 1 ? " positional argument" : " positional arguments")
                                : "from " + std::to_string(sig_.required) + " to " + std::to_string(sig_.count) +
                                      " positional arguments";
        throw type_error(full_name(sig_) + " takes " + takes + " but " + std::to_string(given) + " " + was + " given");
    }
    std::vector<const char *> missing;
    for (std::size_t i = given; i < sig_.required; i++)
        if (!slots_[i]) missing.push_back(sig_.params[i]);
    if (!missing.empty())
        throw type_error(full_name(sig_) + " missing " + std::to_string(missing.size()) + " required positional " +
                         (missing.size() == 1 ? "argument" : "arguments") + ": " + name_list(missing));
}

void detail::missing_default(const Signature &sig, std::size_t i) {
    // A body read an optional parameter without giving its default.
    throw std::logic_error(full_name(sig) + ": no default for parameter '" + sig.params[i] + "'");
}

void detail::rethrow_for_argument(const char *param) {
    try {
        throw;
    } catch (const Error &e) {
        if (e.type != PyExc_TypeError) throw;
        throw type_error(std::string("argument '") + param + "': " + e.message);
    } catch (const ErrorSet &) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (type != PyExc_TypeError) {
            PyErr_Restore(type, value, tb);
            throw;
        }
        PyErr_NormalizeException(&type, &value, &tb);
        Ref old_type = Ref::steal(type), old_value = Ref::steal(value), old_tb = Ref::steal(tb);
        Ref msg = check(PyUnicode_FromFormat("argument '%s': %S", param, old_value.get()));
        Ref exc = check(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
        if (old_value) PyException_SetCause(exc.get(), PyException_GetCause(old_value.get()));  // keeps the cause
        PyErr_SetObject(PyExc_TypeError, exc.get());
        throw ErrorSet{};
    }
}

// ======================================================================
// Conversions
// ======================================================================

void throw_cannot_convert(PyObject *o, const char *target) {
    throw type_error("'" + qualname_of(o) + "' object cannot be converted to '" + target + "'");
}

namespace {

template <class T>
T narrow_int(PyObject *o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw ErrorSet{};
    if (v < static_cast<long>(std::numeric_limits<T>::min()) || v > static_cast<long>(std::numeric_limits<T>::max()))
        throw overflow_error("out of range integral type conversion attempted");
    return static_cast<T>(v);
}

bool is_numpy_bool(PyTypeObject *t) {
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(t), "__module__"));
    Ref name = Ref::steal(PyType_GetName(t));
    if (!module || !name || !PyUnicode_Check(module.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

bool is_sequence(PyObject *o) {
    static PyObject *abc = nullptr;  // collections.abc.Sequence, guarded by the interpreter lock
    if (!abc) {
        Ref mod = check(PyImport_ImportModule("collections.abc"));
        abc = check(PyObject_GetAttrString(mod.get(), "Sequence")).release();
    }
    int r = PyObject_IsInstance(o, abc);
    if (r < 0) throw ErrorSet{};
    return r == 1;
}

}  // namespace

// Through C long (64 bits here), so that overflow reads "Python int too large
// to convert to C long" like every other signed conversion.
static_assert(sizeof(long) == sizeof(int64_t));
int64_t Convert<int64_t>::from(PyObject *o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw ErrorSet{};
    return v;
}
int32_t Convert<int32_t>::from(PyObject *o) { return narrow_int<int32_t>(o); }
uint32_t Convert<uint32_t>::from(PyObject *o) { return narrow_int<uint32_t>(o); }
uint16_t Convert<uint16_t>::from(PyObject *o) { return narrow_int<uint16_t>(o); }
uint8_t Convert<uint8_t>::from(PyObject *o) { return narrow_int<uint8_t>(o); }

// Through C unsigned long, whose reading walks the digits directly (the long
// long one goes through a byte array, slow for pointer-sized values); a value
// it refuses is read again the long long way, whose error texts callers see.
static_assert(sizeof(unsigned long) == sizeof(uint64_t));
uint64_t Convert<uint64_t>::from(PyObject *o) {
    Ref index = PyLong_Check(o) ? Ref::borrow(o) : check(PyNumber_Index(o));
    unsigned long v = PyLong_AsUnsignedLong(index.get());
    if (v != static_cast<unsigned long>(-1) || !PyErr_Occurred()) return v;
    PyErr_Clear();
    unsigned long long w = PyLong_AsUnsignedLongLong(index.get());
    if (w == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorSet{};
    return w;
}

double Convert<double>::from(PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw ErrorSet{};
    return v;
}
float Convert<float>::from(PyObject *o) { return static_cast<float>(Convert<double>::from(o)); }

bool Convert<bool>::from(PyObject *o) {
    if (PyBool_Check(o)) return o == Py_True;
    PyTypeObject *t = Py_TYPE(o);
    if (is_numpy_bool(t)) {
        // NumPy's scalar is no subclass of bool; its truth value is the answer.
        if (t->tp_as_number && t->tp_as_number->nb_bool) {
            int r = t->tp_as_number->nb_bool(o);
            if (r < 0) throw ErrorSet{};
            return r == 1;
        }
        throw type_error("object of type '" + qualname_of(o) + "' does not define a '__bool__' conversion");
    }
    throw_cannot_convert(o, "PyBool");
}

std::string Convert<std::string>::from(PyObject *o) {
    if (!PyUnicode_Check(o)) throw_cannot_convert(o, "PyString");
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw ErrorSet{};
    return std::string(s, static_cast<std::size_t>(n));
}

Ref Convert<Ref>::from(PyObject *o) { return Ref::borrow(o); }

BytesView Convert<BytesView>::from(PyObject *o) {
    if (!PyBytes_Check(o)) throw_cannot_convert(o, "PyBytes");
    return {reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

Dict Convert<Dict>::from(PyObject *o) {
    if (!PyDict_Check(o)) throw_cannot_convert(o, "PyDict");
    return Dict(Ref::borrow(o));
}

detail::SequenceItems::SequenceItems(PyObject *o) {
    if (PyUnicode_Check(o)) throw type_error("Can't extract `str` to `Vec`");
    if (PyList_Check(o) || PyTuple_Check(o)) {
        seq_ = Ref::borrow(o);
        return;
    }
    if (!is_sequence(o)) throw_cannot_convert(o, "Sequence");
    seq_ = check(PySequence_List(o));
}

// Read afresh on every step: converting an item may run Python code that
// resizes the caller's list.
Py_ssize_t detail::SequenceItems::size() const {
    return PyList_Check(seq_.get()) ? PyList_GET_SIZE(seq_.get()) : PyTuple_GET_SIZE(seq_.get());
}

Ref detail::SequenceItems::item(Py_ssize_t i) const {
    return Ref::borrow(PyList_Check(seq_.get()) ? PyList_GET_ITEM(seq_.get(), i) : PyTuple_GET_ITEM(seq_.get(), i));
}

bool detail::copy_bytes(PyObject *o, std::vector<uint8_t> &out) {
    const char *data;
    Py_ssize_t n;
    if (PyBytes_Check(o)) {
        data = PyBytes_AS_STRING(o);
        n = PyBytes_GET_SIZE(o);
    } else if (PyByteArray_Check(o)) {
        data = PyByteArray_AS_STRING(o);
        n = PyByteArray_GET_SIZE(o);
    } else {
        return false;
    }
    out.assign(data, data + n);
    return true;
}

void detail::wrong_tuple_length(std::size_t expected, Py_ssize_t got) {
    throw value_error("expected tuple of length " + std::to_string(expected) + ", but got tuple of length " +
                      std::to_string(got));
}

Dict Dict::make() { return Dict(check(PyDict_New())); }

PyObject *Dict::get_item(const char *key) const {
    Ref k = check(PyUnicode_FromString(key));
    PyObject *v = PyDict_GetItemWithError(d_.get(), k.get());
    if (!v && PyErr_Occurred()) throw ErrorSet{};
    return v;
}

// ======================================================================
// Results
// ======================================================================

Ref to_py(Ref r) {
    if (!r) throw_error_set();
    return r;
}
Ref to_py(None) { return Ref::borrow(Py_None); }
Ref to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py(double v) { return check(PyFloat_FromDouble(v)); }
Ref to_py(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
Ref to_py_int(long long v) { return check(PyLong_FromLongLong(v)); }
Ref to_py_uint(unsigned long long v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref to_bytes(const void *data, std::size_t size) {
    return check(PyBytes_FromStringAndSize(static_cast<const char *>(data), static_cast<Py_ssize_t>(size)));
}

// ======================================================================
// Classes
// ======================================================================

PyTypeObject *detail::registered_type(PyTypeObject *type) {
    if (!type) throw std::logic_error("a class was used before it was added to its module");
    return type;
}

const char *detail::short_name(PyTypeObject *type) {
    const char *dot = std::strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

namespace {

PyObject *no_constructor(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", detail::short_name(type));
    return nullptr;
}

}  // namespace

PyTypeObject *ModuleBuilder::make_type(const char *name, const char *doc, PyMethodDef *methods, newfunc constructor,
                                       std::size_t basic_size, destructor dealloc) {
    PyType_Slot slots[5];
    int n = 0;
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)};
    slots[n++] = {Py_tp_new, reinterpret_cast<void *>(constructor ? constructor : no_constructor)};
    if (methods) slots[n++] = {Py_tp_methods, methods};
    if (doc) slots[n++] = {Py_tp_doc, const_cast<char *>(doc)};
    slots[n] = {0, nullptr};
    // The interpreter keeps `name` itself as the type's tp_name: it must be static.
    PyType_Spec type_shape{name, static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject *>(check(PyType_FromModuleAndSpec(module_, &type_shape, nullptr)).release());
}

// ======================================================================
// Modules
// ======================================================================

void ModuleBuilder::add_function(PyMethodDef &record) {
    Ref module_name = check(PyModule_GetNameObject(module_));
    add(check(PyCFunction_NewEx(&record, module_, module_name.get())).get());
}

void ModuleBuilder::add(PyObject *value) {
    Ref name = check(PyObject_GetAttrString(value, "__name__"));
    Ref all = Ref::steal(PyObject_GetAttrString(module_, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorSet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module_, "__all__", all.get()) < 0) throw ErrorSet{};
    }
    if (!PyList_Check(all.get())) throw_cannot_convert(all.get(), "PyList");
    if (PyList_Append(all.get(), name.get()) < 0) throw ErrorSet{};
    if (PyObject_SetAttr(module_, name.get(), value) < 0) throw ErrorSet{};
}

ModuleDef::ModuleDef(const char *name, const char *doc, void (*build)(ModuleBuilder &))
    : def_{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr}, build_(build) {}

PyObject *ModuleDef::init() noexcept {
    return detail::guard([&]() -> Ref {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) throw_error_set();
        int64_t first = -1;
        if (!interpreter_.compare_exchange_strong(first, id) && first != id)
            throw Error{PyExc_ImportError, "Tarquel modules do not support subinterpreters"};
        // m_size 0 makes the interpreter call us again on a re-import, and we
        // hand back the one module object.
        if (module_) return Ref::borrow(module_);
        Ref module = check(PyModule_Create(&def_));
        ModuleBuilder builder(module.get());
        build_(builder);  // a failure drops `module` and stores nothing
        module_ = Ref(module).release();
        return module;
    });
}

}  // namespace binding
