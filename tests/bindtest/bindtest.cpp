// _tarquel_bindtest: a test-only module that exercises the binding layer with
// every calling convention, argument kind and failure path the frames use.
#include <new>
#include <stdexcept>
#include <string>

#include "binding/binding.hpp"
#include "types/panic.hpp"

namespace {

using binding::Args;
using binding::Ref;

// Payloads count themselves so tests can see that instances are destroyed.
int live_payloads = 0;

struct Counter {
    int64_t value;
    int64_t step;
    std::string label;  // owns heap memory, so a missed destructor shows as a leak
    Counter(int64_t v, int64_t s) : value(v), step(s), label(64, 'c') { live_payloads++; }
    Counter(Counter &&o) noexcept : value(o.value), step(o.step), label(std::move(o.label)) { live_payloads++; }
    ~Counter() { live_payloads--; }
};

struct Opaque {
    std::string tag;
    explicit Opaque(std::string t) : tag(std::move(t)) { live_payloads++; }
    Opaque(Opaque &&o) noexcept : tag(std::move(o.tag)) { live_payloads++; }
    ~Opaque() { live_payloads--; }
};

// ---- functions ----

constexpr binding::Signature add_sig{"add", {"a", "b"}, 1};
int64_t add(Args &a) { return a.get<int64_t>(0) + a.get<int64_t>(1, 10); }

constexpr binding::Signature three_sig{"three", {"a", "b", "c", "d"}, 3};
Ref three(Args &a) {
    return binding::to_py(std::tuple{a.get<Ref>(0), a.get<Ref>(1), a.get<Ref>(2), a.get<std::optional<uint16_t>>(3)});
}

using Step = std::tuple<uint8_t, uint8_t, uint16_t, uint8_t, uint16_t>;

// Converts `value` by the kind named and hands the C++ value back to Python.
constexpr binding::Signature echo_sig{"echo", {"kind", "value"}};
Ref echo(Args &a) {
    std::string kind = a.get<std::string>(0);
    using binding::to_py;
    if (kind == "size") return to_py(a.get<uint64_t>(1));
    if (kind == "u32") return to_py(a.get<uint32_t>(1));
    if (kind == "u16") return to_py(a.get<uint16_t>(1));
    if (kind == "u8") return to_py(a.get<uint8_t>(1));
    if (kind == "i32") return to_py(a.get<int32_t>(1));
    if (kind == "i64") return to_py(a.get<int64_t>(1));
    if (kind == "f64") return to_py(a.get<double>(1));
    if (kind == "f32") return to_py(a.get<float>(1));
    if (kind == "bool") return to_py(a.get<bool>(1));
    if (kind == "str") return to_py(a.get<std::string>(1));
    if (kind == "bytes") {
        std::vector<uint8_t> v = a.get<std::vector<uint8_t>>(1);
        return binding::to_bytes(v.data(), v.size());
    }
    if (kind == "i64_list") return to_py(a.get<std::vector<int64_t>>(1));
    if (kind == "f64_list") return to_py(a.get<std::vector<double>>(1));
    if (kind == "size_list") return to_py(a.get<std::vector<uint64_t>>(1));
    if (kind == "objects") return to_py(a.get<std::vector<Ref>>(1));
    if (kind == "dict") return to_py(a.get<binding::Dict>(1));
    if (kind == "opt_u16") return to_py(a.get<std::optional<uint16_t>>(1));
    if (kind == "steps") return to_py(a.get<std::vector<Step>>(1));
    if (kind == "counter") return to_py(a.get<Counter *>(1)->value);
    throw binding::value_error("unknown kind: " + kind);
}

// Raises by the kind named: each path of the entry wrapper's mapping.
constexpr binding::Signature fail_sig{"fail", {"kind", "message"}, 1};
void fail(Args &a) {
    std::string kind = a.get<std::string>(0);
    std::string msg = a.get<std::string>(1, "boom");
    if (kind == "value") throw binding::value_error(msg);
    if (kind == "runtime") throw binding::runtime_error(msg);
    if (kind == "type") throw binding::type_error(msg);
    if (kind == "overflow") throw binding::overflow_error(msg);
    if (kind == "panic") TQ_PANIC("%s", msg.c_str());
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "std") throw std::runtime_error(msg);
    if (kind == "unknown") throw 42;
    if (kind == "error_set") {
        PyErr_SetString(PyExc_KeyError, msg.c_str());
        throw binding::ErrorSet{};
    }
    if (kind == "error_set_empty") throw binding::ErrorSet{};
    if (kind == "no_default") (void)a.get<int64_t>(1);
    throw binding::value_error("unknown kind: " + kind);
}

Ref results() {
    return binding::to_py(binding::Dict::make()
                              .set("int", int64_t{-5})
                              .set("size", uint64_t{18446744073709551615u})
                              .set("float", 2.5)
                              .set("bool", true)
                              .set("str", "μ×")
                              .set("list", std::vector<int64_t>{1, 2, 3})
                              .set("tuple", std::tuple{int64_t{1}, "a", false})
                              .set("none", std::optional<int64_t>{})
                              .set("bytes", binding::to_bytes("\x00\xff", 2)));
}

binding::None nothing() { return {}; }
Ref panic_type() { return Ref::borrow(binding::panic_exception_type()); }
int64_t payload_count() { return live_payloads; }

constexpr binding::Signature make_opaque_sig{"make_opaque", {"tag"}};
Ref make_opaque(Args &a) { return binding::make_instance(Opaque(a.get<std::string>(0))); }

// ---- Counter(start, step=1) ----

constexpr binding::Signature counter_new_sig{"__new__", {"start", "step"}, 1, "Counter"};
Counter counter_new(Args &a) { return Counter(a.get<int64_t>(0), a.get<int64_t>(1, 1)); }

constexpr binding::Signature counter_bump_sig{"bump", {"times"}, 0, "Counter"};
int64_t counter_bump(Counter &self, Args &a) {
    self.value += self.step * a.get<int64_t>(0, 1);
    return self.value;
}
int64_t counter_value(Counter &self) { return self.value; }

PyMethodDef counter_methods[] = {
    binding::method<Counter, counter_bump_sig, counter_bump>("bump($self, times=1)\n--\n\nAdd step, times times."),
    binding::method_noargs<Counter, counter_value>("value", "value($self)\n--\n\nThe current value."),
    {},
};
binding::Class<Counter> counter_cls{"_tarquel_bindtest.Counter",
                                    "Counter(start, step=1)\n--\n\nA counter with a C++ payload.", counter_methods,
                                    binding::constructor<Counter, counter_new_sig, counter_new>};

// ---- Opaque: made only by make_opaque ----

std::string opaque_tag(Opaque &self) { return self.tag; }
PyMethodDef opaque_methods[] = {
    binding::method_noargs<Opaque, opaque_tag>("tag", "tag($self)\n--\n\nThe tag given at creation."),
    {},
};
binding::Class<Opaque> opaque_cls{"_tarquel_bindtest.Opaque", "An object only functions can make.", opaque_methods};

PyMethodDef functions[] = {
    binding::function<add_sig, add>("add(a, b=10)\n--\n\nAdd two integers."),
    binding::function<three_sig, three>("three(a, b, c, d=None)\n--\n\nThree objects and an optional u16."),
    binding::function<echo_sig, echo>("echo(kind, value)\n--\n\nConvert value by kind and back."),
    binding::function<fail_sig, fail>("fail(kind, message='boom')\n--\n\nRaise by kind."),
    binding::function_noargs<results>("results", "results()\n--\n\nOne result of each kind."),
    binding::function_noargs<nothing>("nothing", "nothing()\n--\n\nReturns None."),
    binding::function_noargs<panic_type>("panic_type", "panic_type()\n--\n\nThe panic exception class."),
    binding::function_noargs<payload_count>("payload_count", "payload_count()\n--\n\nLive C++ payloads."),
    binding::function<make_opaque_sig, make_opaque>("make_opaque(tag)\n--\n\nA new Opaque."),
};

void build(binding::ModuleBuilder &m) {
    m.add_class(counter_cls);
    m.add_class(opaque_cls);
    for (PyMethodDef &f : functions) m.add_function(f);
}

binding::ModuleDef bindtest_def{"_tarquel_bindtest", "Binding layer test module", build};

// A second module in the same file whose first build fails half-way: the
// import must fail, keep nothing, and succeed when tried again.
int flaky_builds = 0;
void build_flaky(binding::ModuleBuilder &m) {
    m.add_function(functions[0]);
    if (flaky_builds++ == 0) throw binding::value_error("first build fails");
}
binding::ModuleDef flaky_def{"_tarquel_bindtest_flaky", "", build_flaky};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__tarquel_bindtest() { return bindtest_def.init(); }
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__tarquel_bindtest_flaky() { return flaky_def.init(); }
