// The Python binding layer both module frames share, over the CPython C API.
//
// A frame writes each Python-visible function as a C++ body plus a static
// record, and lists its records in a module builder:
//
//   constexpr binding::Signature add_sig{"add", {"a", "b"}, 1};   // b optional
//   int64_t add(binding::Args &a) { return a.get<int64_t>(0) + a.get<int64_t>(1, 10); }
//   PyMethodDef add_rec = binding::function<add_sig, add>("add(a, b=10)\n--\n\nAdd.");
//
//   binding::Class<Kernel> kernel_cls{"tarquel_engine.Kernel", "Kernel(n)\n--\n\nA kernel.",
//                                     kernel_methods, binding::constructor<Kernel, new_sig, make_kernel>};
//   void build(binding::ModuleBuilder &m) { m.add_class(kernel_cls); m.add_function(add_rec); }
//   binding::ModuleDef engine_def{"tarquel_engine", "doc", build};
//   extern "C" PyObject *PyInit_tarquel_engine() { return engine_def.init(); }
//
// Bodies throw to fail: binding::Error (a Python exception type and message),
// binding::ErrorSet (the interpreter's error indicator is already set),
// types::Panic (a violated invariant). The entry wrapper turns each into the
// Python exception; nothing C++ ever unwinds into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace binding {

// ======================================================================
// Owned references
// ======================================================================

// Owns one strong reference to a Python object (or nothing).
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject *o) { return Ref(o); }  // takes over a new reference
    static Ref borrow(PyObject *o) {                  // adds a reference of its own
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref &r) : p_(r.p_) { Py_XINCREF(p_); }
    Ref(Ref &&r) noexcept : p_(r.p_) { r.p_ = nullptr; }
    Ref &operator=(Ref r) noexcept {
        std::swap(p_, r.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    PyObject *release() { return std::exchange(p_, nullptr); }  // hands the reference to the caller
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject *o) : p_(o) {}
    PyObject *p_ = nullptr;
};

// ======================================================================
// Errors
// ======================================================================

// A Python exception to raise: `type` is one of the interpreter's exception
// classes (PyExc_ValueError, ...), `message` UTF-8 text, and `note`, when not
// empty, a note added to it (BaseException.add_note: str(e) stays `message`,
// tracebacks show the note below it).
struct Error {
    PyObject *type;
    std::string message;
    std::string note = {};
};
inline Error value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
inline Error value_error(std::string m, std::string note) { return {PyExc_ValueError, std::move(m), std::move(note)}; }
inline Error runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
inline Error runtime_error(std::string m, std::string note) {
    return {PyExc_RuntimeError, std::move(m), std::move(note)};
}
inline Error type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
inline Error overflow_error(std::string m) { return {PyExc_OverflowError, std::move(m)}; }
inline Error key_error(std::string m) { return {PyExc_KeyError, std::move(m)}; }

// The interpreter's error indicator is set; the entry wrapper leaves it as is.
struct ErrorSet {};

// Throws ErrorSet (SystemError "attempted to fetch exception but none was set"
// first when the indicator is empty).
[[noreturn]] void throw_error_set();

// A new reference from a C API call, or ErrorSet when the call returned NULL.
inline Ref check(PyObject *new_ref) {
    if (!new_ref) throw_error_set();
    return Ref::steal(new_ref);
}

// Runs the Python handlers of the signals that arrived since the last look
// (Ctrl-C's raises KeyboardInterrupt); throws ErrorSet when one raised. The
// interpreter runs handlers on its main thread only: elsewhere this does
// nothing. Handlers are Python code that may call anything, so the caller
// holds none of its own locks.
void run_signal_handlers();

// The panic exception class, tarquel_runtime.PanicException (a subclass of
// BaseException), created on first use and kept for the life of the process.
PyObject *panic_exception_type();

// ======================================================================
// Argument descriptions and parsing
// ======================================================================

inline constexpr std::size_t kMaxParams = 16;

// Parameters of one function or method: all positional-or-keyword, the first
// `required` of them required. `cls` names the class of a method ("Class.m()"
// in error texts); a constructor's name is "__new__".
struct Signature {
    const char *name;
    std::array<const char *, kMaxParams> params{};
    std::size_t count = 0;
    std::size_t required = 0;
    const char *cls = nullptr;

    constexpr Signature(const char *fn, std::initializer_list<const char *> names,
                        std::size_t n_required = SIZE_MAX, const char *cls_name = nullptr)
        : name(fn), count(names.size()), cls(cls_name) {
        if (names.size() > kMaxParams) throw "too many parameters";  // compile-time error
        std::size_t i = 0;
        for (const char *p : names) params[i++] = p;
        required = n_required == SIZE_MAX ? count : n_required;
        if (required > count) throw "more required parameters than parameters";
    }
};

template <class T>
struct Convert;  // conversion of a Python object to T, by kind (below)

namespace detail {
[[noreturn]] void rethrow_for_argument(const char *param);
[[noreturn]] void missing_default(const Signature &sig, std::size_t i);
}  // namespace detail

// The parsed arguments of one call: a borrowed object per parameter, or
// nullptr for an optional parameter the caller left out.
class Args {
public:
    // Fast call: nargs positional objects, then one per name in kwnames.
    Args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
    // Tuple-and-dict call (constructors).
    Args(const Signature &sig, PyObject *args, PyObject *kwargs);

    PyObject *raw(std::size_t i) const { return slots_[i]; }
    bool given(std::size_t i) const { return slots_[i] != nullptr; }

    // The argument converted to T. A TypeError from the conversion comes back
    // as TypeError "argument '{name}': {message}"; other errors pass through.
    template <class T>
    T get(std::size_t i) const {
        if (!slots_[i]) {
            if constexpr (is_optional<T>::value) return T{};
            detail::missing_default(sig_, i);
        }
        try {
            return Convert<T>::from(slots_[i]);
        } catch (...) {
            detail::rethrow_for_argument(sig_.params[i]);
        }
    }
    // The same, with a default for a parameter the caller left out (an explicit
    // None is converted like any other value).
    template <class T, class D>
    T get(std::size_t i, D &&dflt) const {
        if (!slots_[i]) return T(std::forward<D>(dflt));
        return get<T>(i);
    }

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class T>
    struct is_optional<std::optional<T>> : std::true_type {};

    void assign_keyword(PyObject *name, PyObject *value);
    void finish(Py_ssize_t nargs);

    const Signature &sig_;
    std::array<PyObject *, kMaxParams> slots_{};
};

// ======================================================================
// Conversion by kind (Python -> C++)
// ======================================================================
//
//   int64_t, int32_t              signed ints (OverflowError out of range)
//   uint64_t                      size: 0..2^64-1
//   uint32_t, uint16_t, uint8_t   OverflowError "out of range integral type conversion attempted"
//   double, float                 float or anything with __float__/__index__
//   bool                          bool or numpy's bool scalar
//   std::string                   str (UTF-8)
//   std::vector<T>                any sequence but str; std::vector<uint8_t> is the byte sequence
//   BytesView                     exactly bytes (or a subclass), borrowed for the call
//   std::tuple<Ts...>             a tuple of exactly that length
//   std::optional<T>              None, or T
//   Ref                           any object
//   Dict                          dict or a subclass
//   T *                           an instance of a registered class T

// Text "'{type}' object cannot be converted to '{target}'" as a TypeError.
[[noreturn]] void throw_cannot_convert(PyObject *o, const char *target);

// A dictionary: an argument of the dict kind, or a result under construction.
class Dict {
public:
    static Dict make();
    explicit Dict(Ref d) : d_(std::move(d)) {}
    PyObject *get_item(const char *key) const;  // borrowed, nullptr when absent
    // The value under `key` converted to T, KeyError naming a missing key. A
    // failed conversion raises as it is (a value, not an argument).
    template <class T>
    T required(const char *key) const;
    template <class V>
    Dict &set(const char *key, V &&value);
    const Ref &ref() const { return d_; }

private:
    Ref d_;
};

// The contents of a bytes argument, read in place: valid while the call
// holds its arguments. A bytearray, a str or a list of ints is refused.
struct BytesView {
    const uint8_t *data = nullptr;
    std::size_t size = 0;
};

#define TQ_BINDING_SCALAR(T)         \
    template <>                      \
    struct Convert<T> {              \
        static T from(PyObject *o);  \
    };
TQ_BINDING_SCALAR(int64_t)
TQ_BINDING_SCALAR(int32_t)
TQ_BINDING_SCALAR(uint64_t)
TQ_BINDING_SCALAR(uint32_t)
TQ_BINDING_SCALAR(uint16_t)
TQ_BINDING_SCALAR(uint8_t)
TQ_BINDING_SCALAR(double)
TQ_BINDING_SCALAR(float)
TQ_BINDING_SCALAR(bool)
TQ_BINDING_SCALAR(std::string)
TQ_BINDING_SCALAR(Ref)
TQ_BINDING_SCALAR(Dict)
TQ_BINDING_SCALAR(BytesView)
#undef TQ_BINDING_SCALAR

namespace detail {
// The items of a sequence argument, each held while it is converted. Refuses
// str ("Can't extract `str` to `Vec`") and non-sequences.
class SequenceItems {
public:
    explicit SequenceItems(PyObject *o);
    Py_ssize_t size() const;
    Ref item(Py_ssize_t i) const;

private:
    Ref seq_;  // a list or tuple: the argument itself or a list made from it
};
bool copy_bytes(PyObject *o, std::vector<uint8_t> &out);  // bytes and bytearray directly
[[noreturn]] void wrong_tuple_length(std::size_t expected, Py_ssize_t got);
}  // namespace detail

template <class T>
struct Convert<std::vector<T>> {
    static std::vector<T> from(PyObject *o) {
        std::vector<T> out;
        if constexpr (std::is_same_v<T, uint8_t>) {
            if (detail::copy_bytes(o, out)) return out;
        }
        detail::SequenceItems items(o);
        out.reserve(items.size());
        for (Py_ssize_t i = 0; i < items.size(); i++) out.push_back(Convert<T>::from(items.item(i).get()));
        return out;
    }
};

template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(PyObject *o) {
        if (o == Py_None) return std::nullopt;
        return Convert<T>::from(o);
    }
};

template <class... Ts>
struct Convert<std::tuple<Ts...>> {
    static std::tuple<Ts...> from(PyObject *o) {
        if (!PyTuple_Check(o)) throw_cannot_convert(o, "PyTuple");
        if (PyTuple_GET_SIZE(o) != sizeof...(Ts)) detail::wrong_tuple_length(sizeof...(Ts), PyTuple_GET_SIZE(o));
        return items(o, std::index_sequence_for<Ts...>{});
    }
    template <std::size_t... I>
    static std::tuple<Ts...> items(PyObject *o, std::index_sequence<I...>) {
        return std::tuple<Ts...>{Convert<Ts>::from(PyTuple_GET_ITEM(o, I))...};  // braces: in order
    }
};

// ======================================================================
// Results (C++ -> Python); each returns a new reference or throws ErrorSet
// ======================================================================

struct None {};

Ref to_py(Ref r);
Ref to_py(None);
Ref to_py(bool v);
Ref to_py(double v);
Ref to_py(std::string_view s);
inline Ref to_py(const char *s) { return to_py(std::string_view(s)); }
inline Ref to_py(const std::string &s) { return to_py(std::string_view(s)); }
inline Ref to_py(const Dict &d) { return d.ref(); }
Ref to_py_int(long long v);
Ref to_py_uint(unsigned long long v);
Ref to_bytes(const void *data, std::size_t size);  // a bytes object

// Containers nest: declared first so that each can hold the others.
template <class T>
Ref to_py(const std::optional<T> &v);
template <class T>
Ref to_py(const std::vector<T> &v);
template <class... Ts>
Ref to_py(const std::tuple<Ts...> &t);

template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Ref to_py(T v) {
    if constexpr (std::is_signed_v<T>)
        return to_py_int(v);
    else
        return to_py_uint(v);
}
inline Ref to_py(float v) { return to_py(static_cast<double>(v)); }

template <class T>
Ref to_py(const std::optional<T> &v) {
    return v ? to_py(*v) : to_py(None{});
}

template <class T>
Ref to_py(const std::vector<T> &v) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); i++) PyList_SET_ITEM(list.get(), i, to_py(v[i]).release());
    return list;
}

template <class... Ts>
Ref to_py(const std::tuple<Ts...> &t) {
    Ref tuple = check(PyTuple_New(sizeof...(Ts)));
    std::size_t i = 0;
    std::apply([&](const auto &...x) { ((PyTuple_SET_ITEM(tuple.get(), i++, to_py(x).release())), ...); }, t);
    return tuple;
}

template <class T>
T Dict::required(const char *key) const {
    const Ref value = Ref::borrow(get_item(key));  // held: converting may run Python code
    if (!value) throw key_error(key);
    return Convert<T>::from(value.get());
}

template <class V>
Dict &Dict::set(const char *key, V &&value) {
    Ref v = to_py(std::forward<V>(value));
    if (PyDict_SetItemString(d_.get(), key, v.get()) < 0) throw_error_set();
    return *this;
}

// ======================================================================
// Classes
// ======================================================================

namespace detail {
// The instance layout of a class with C++ payload T.
template <class T>
struct Cell {
    PyObject_HEAD
    bool alive;  // the payload is constructed
    alignas(T) unsigned char storage[sizeof(T)];
    T &value() { return *std::launder(reinterpret_cast<T *>(storage)); }
};

template <class T>
void dealloc(PyObject *self) {
    auto *cell = reinterpret_cast<Cell<T> *>(self);
    if (cell->alive) cell->value().~T();
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold their type
}

template <class T>
T &payload(PyObject *self) {
    return reinterpret_cast<Cell<T> *>(self)->value();
}

PyTypeObject *registered_type(PyTypeObject *type);  // panics when the class was never added
const char *short_name(PyTypeObject *type);          // "Name" of "module.Name"
}  // namespace detail

// A Python class whose instances carry a T. `name` is "module.Name"; `doc`
// starts with "Name(params)\n--\n\n" when the class has a constructor, from
// which Python derives its signature. `methods` ends with a zeroed record.
// `constructor` is the tp_new of binding::constructor, or nullptr: calling the
// class then raises TypeError "No constructor defined for Name".
template <class T>
struct Class {
    const char *name;
    const char *doc;
    PyMethodDef *methods;
    newfunc constructor = nullptr;

    static inline PyTypeObject *type = nullptr;  // set once the class is added to its module
};

// A new Python instance of registered class T holding `value`.
template <class T>
Ref make_instance(T value) {
    PyTypeObject *type = detail::registered_type(Class<T>::type);
    Ref obj = check(type->tp_alloc(type, 0));
    auto *cell = reinterpret_cast<detail::Cell<T> *>(obj.get());
    new (cell->storage) T(std::move(value));
    cell->alive = true;
    return obj;
}

template <class T>
    requires std::is_class_v<T> && (!std::is_same_v<T, PyObject>)
struct Convert<T *> {
    static T *from(PyObject *o) {
        PyTypeObject *type = detail::registered_type(Class<T>::type);
        if (!PyObject_TypeCheck(o, type)) throw_cannot_convert(o, detail::short_name(type));
        return &detail::payload<T>(o);
    }
};

// ======================================================================
// Entry wrapper and records
// ======================================================================

namespace detail {
// Sets the Python exception for the C++ exception being handled.
void raise_current() noexcept;

template <class R>
PyObject *result_of(R &&r) {
    return to_py(std::forward<R>(r)).release();
}

// Runs a body: result as a new reference, or NULL with the exception set.
template <class F>
PyObject *guard(F &&body) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return to_py(None{}).release();
        } else {
            return result_of(body());
        }
    } catch (...) {
        raise_current();
        return nullptr;
    }
}

template <const Signature &S, auto Body>
PyObject *fast_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        Args a(S, args, nargs, kwnames);
        return Body(a);
    });
}
template <auto Body>
PyObject *noargs_entry(PyObject *, PyObject *) {
    return guard([] { return Body(); });
}
template <class T, const Signature &S, auto Body>
PyObject *method_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] {
        Args a(S, args, nargs, kwnames);
        return Body(payload<T>(self), a);
    });
}
template <class T, auto Body>
PyObject *method_noargs_entry(PyObject *self, PyObject *) {
    return guard([&] { return Body(payload<T>(self)); });
}
template <class T, const Signature &S, auto Body>
PyObject *new_entry(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        Args a(S, args, kwargs);
        T value = Body(a);
        Ref obj = check(type->tp_alloc(type, 0));
        auto *cell = reinterpret_cast<Cell<T> *>(obj.get());
        new (cell->storage) T(std::move(value));
        cell->alive = true;
        return obj;
    });
}

template <class E>
constexpr PyCFunction as_cfunction(E entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}
}  // namespace detail

// Records. Bodies: `R body(Args &)` and `R body()` for functions,
// `R body(T &self, Args &)` and `R body(T &self)` for methods, `T body(Args &)`
// for constructors. R is anything to_py accepts, or void for None.
template <const Signature &S, auto Body>
constexpr PyMethodDef function(const char *doc) {
    return {S.name, detail::as_cfunction(&detail::fast_entry<S, Body>), METH_FASTCALL | METH_KEYWORDS, doc};
}
template <auto Body>
constexpr PyMethodDef function_noargs(const char *name, const char *doc) {
    return {name, detail::as_cfunction(&detail::noargs_entry<Body>), METH_NOARGS, doc};
}
template <class T, const Signature &S, auto Body>
constexpr PyMethodDef method(const char *doc) {
    return {S.name, detail::as_cfunction(&detail::method_entry<T, S, Body>), METH_FASTCALL | METH_KEYWORDS, doc};
}
template <class T, auto Body>
constexpr PyMethodDef method_noargs(const char *name, const char *doc) {
    return {name, detail::as_cfunction(&detail::method_noargs_entry<T, Body>), METH_NOARGS, doc};
}
template <class T, const Signature &S, auto Body>
inline constexpr newfunc constructor = &detail::new_entry<T, S, Body>;

// ======================================================================
// Modules
// ======================================================================

// Adds entries to a module under construction, in order; each name is also
// appended to the module's __all__ (created with the first entry).
class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject *module) : module_(module) {}
    PyObject *module() const { return module_; }

    void add_function(PyMethodDef &record);  // bound to the module
    template <class T>
    void add_class(Class<T> &cls) {
        if (!Class<T>::type)
            Class<T>::type = make_type(cls.name, cls.doc, cls.methods, cls.constructor,
                                       sizeof(detail::Cell<T>), &detail::dealloc<T>);
        add(reinterpret_cast<PyObject *>(Class<T>::type));
    }

private:
    PyTypeObject *make_type(const char *name, const char *doc, PyMethodDef *methods, newfunc constructor,
                            std::size_t basic_size, destructor dealloc);
    void add(PyObject *value);  // under its __name__

    PyObject *module_;
};

// One module of the library: built once per process by `build`, returned
// again on every later import, refused in a second interpreter.
class ModuleDef {
public:
    ModuleDef(const char *name, const char *doc, void (*build)(ModuleBuilder &));
    ModuleDef(const ModuleDef &) = delete;
    ModuleDef &operator=(const ModuleDef &) = delete;

    // The body of the PyInit_* entry point: a new reference, or NULL with the
    // exception set.
    PyObject *init() noexcept;

private:
    PyModuleDef def_;
    void (*build_)(ModuleBuilder &);
    std::atomic<int64_t> interpreter_{-1};  // the first importer's id, set by compare-and-swap
    PyObject *module_ = nullptr;            // set once under the interpreter lock, never released
};

}  // namespace binding
