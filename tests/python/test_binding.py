"""The binding layer, through the test-only module _tarquel_bindtest and the
two real modules' frames."""
import gc
import importlib
import inspect
import sys
import tracemalloc

import numpy as np
import pytest

import _tarquel_bindtest as bt

U64_MAX = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
OUT_OF_RANGE = "out of range integral type conversion attempted"


# ---------------------------------------------------------------- argument parsing


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: bt.add(), "add() missing 1 required positional argument: 'a'"),
        (lambda: bt.add(b=1), "add() missing 1 required positional argument: 'a'"),
        (lambda: bt.three(1), "three() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: bt.three(), "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: bt.three(1, c=3), "three() missing 1 required positional argument: 'b'"),
        (lambda: bt.echo("i64", 1, 2), "echo() takes 2 positional arguments but 3 were given"),
        (lambda: bt.make_opaque("a", "b"), "make_opaque() takes 1 positional argument but 2 were given"),
        (lambda: bt.add(1, 2, 3), "add() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: bt.add(1, c=2), "add() got an unexpected keyword argument 'c'"),
        (lambda: bt.add(1, a=2), "add() got multiple values for argument 'a'"),
        (lambda: bt.add(1, 2, b=3), "add() got multiple values for argument 'b'"),
        # Too many positionals is found before any keyword is looked at.
        (lambda: bt.add(1, 2, 3, zz=1), "add() takes from 1 to 2 positional arguments but 3 were given"),
        # Methods and constructors are named with their class.
        (lambda: bt.Counter(), "Counter.__new__() missing 1 required positional argument: 'start'"),
        (lambda: bt.Counter(1, 2, 3), "Counter.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: bt.Counter(1, stop=2), "Counter.__new__() got an unexpected keyword argument 'stop'"),
        (lambda: bt.Counter(0).bump(1, 2), "Counter.bump() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: bt.Counter(0).bump(1, times=2), "Counter.bump() got multiple values for argument 'times'"),
        (lambda: bt.Opaque(), "No constructor defined for Opaque"),
        (lambda: bt.Opaque("x", tag=1), "No constructor defined for Opaque"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_unexpected_keyword_with_any_code_point():
    with pytest.raises(TypeError, match="unexpected keyword argument '\udc80'"):
        bt.add(1, **{"\udc80": 2})


@pytest.mark.parametrize("call", [lambda: bt.nothing(1), lambda: bt.nothing(x=1), lambda: bt.Counter(0).value(1)])
def test_no_argument_functions_refuse_arguments(call):
    with pytest.raises(TypeError, match="takes no (keyword )?arguments"):
        call()


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, 11),
        ((1, 2), {}, 3),
        ((), {"a": 4}, 14),
        ((), {"b": 3, "a": 4}, 7),
        ((5,), {"b": -5}, 0),
    ],
)
def test_positional_keyword_and_default(args, kwargs, expected):
    assert bt.add(*args, **kwargs) == expected


def test_optional_parameter_missing_or_none_or_given():
    assert bt.three(1, 2, 3) == (1, 2, 3, None)
    assert bt.three(1, 2, 3, None) == (1, 2, 3, None)
    assert bt.three(1, 2, 3, d=7) == (1, 2, 3, 7)
    # An explicit None is a value like any other for a parameter with a
    # default: it is converted, not replaced by the default.
    with pytest.raises(TypeError, match="^argument 'b': "):
        bt.add(1, None)


def test_constructor_and_methods_with_keywords():
    c = bt.Counter(start=5, step=2)
    assert c.bump() == 7
    assert c.bump(times=3) == 13
    assert c.value() == 13
    assert bt.Counter(1).bump(4) == 5


# ---------------------------------------------------------------- conversion by kind


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("size", 0, 0),
        ("size", U64_MAX, U64_MAX),
        ("size", True, 1),
        ("u32", 2**32 - 1, 2**32 - 1),
        ("u16", 65535, 65535),
        ("u8", 255, 255),
        ("i32", -(2**31), -(2**31)),
        ("i64", I64_MIN, I64_MIN),
        ("i64", I64_MAX, I64_MAX),
        ("f64", 1.5, 1.5),
        ("f64", 3, 3.0),
        ("f64", 2**70, float(2**70)),
        ("f32", 0.1, float(np.float32(0.1))),
        ("bool", True, True),
        ("bool", False, False),
        ("str", "μ×", "μ×"),
        ("str", "", ""),
        ("bytes", b"\x00\xff", b"\x00\xff"),
        ("bytes", bytearray(b"ab"), b"ab"),
        ("bytes", [0, 1, 255], b"\x00\x01\xff"),
        ("bytes", (7,), b"\x07"),
        ("bytes", [], b""),
        ("bytes", range(3), b"\x00\x01\x02"),
        ("i64_list", (1, -2, I64_MAX), [1, -2, I64_MAX]),
        ("i64_list", b"\x05", [5]),
        ("f64_list", [1, 2.5], [1.0, 2.5]),
        ("size_list", [0, U64_MAX], [0, U64_MAX]),
        ("opt_u16", None, None),
        ("opt_u16", 9, 9),
        ("steps", [(1, 2, 3, 4, 5)], [(1, 2, 3, 4, 5)]),
        ("steps", ((255, 0, 65535, 0, 0),), [(255, 0, 65535, 0, 0)]),
    ],
)
def test_conversion_accepts(kind, value, expected):
    result = bt.echo(kind, value)
    assert result == expected and type(result) is type(expected)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class DictSub(dict):
    pass


def test_conversion_keeps_objects_and_dicts():
    objs = [object(), "x", None]
    assert all(a is b for a, b in zip(bt.echo("objects", objs), objs))
    for d in ({"k": 1}, DictSub(k=2)):
        assert bt.echo("dict", d) is d
    assert bt.echo("size", Index(5)) == 5 and bt.echo("i64", Index(-5)) == -5


@pytest.mark.parametrize(
    "kind, value, exc, message",
    [
        # Integer widths: CPython's own overflow texts for the machine words,
        # one text for the narrow ones.
        ("size", -1, OverflowError, "can't convert negative int to unsigned"),
        ("size", 2**64, OverflowError, "int too big to convert"),
        ("i64", 2**63, OverflowError, "Python int too large to convert to C long"),
        ("u32", 2**32, OverflowError, OUT_OF_RANGE),
        ("u32", -1, OverflowError, OUT_OF_RANGE),
        ("u16", 65536, OverflowError, OUT_OF_RANGE),
        ("u16", -1, OverflowError, OUT_OF_RANGE),
        ("u8", 256, OverflowError, OUT_OF_RANGE),
        ("i32", 2**31, OverflowError, OUT_OF_RANGE),
        ("opt_u16", 70000, OverflowError, OUT_OF_RANGE),
        ("bytes", [1, 256], OverflowError, OUT_OF_RANGE),
        ("bytes", [-1], OverflowError, OUT_OF_RANGE),
        ("steps", [(1, 2, 70000, 4, 5)], OverflowError, OUT_OF_RANGE),
        ("f64", 10**400, OverflowError, "int too large to convert to float"),
        # Type errors carry the parameter's name.
        ("size", 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
        ("i64", "3", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
        ("u16", None, TypeError, "argument 'value': 'NoneType' object cannot be interpreted as an integer"),
        ("f64", "1.0", TypeError, "argument 'value': must be real number, not str"),
        ("bool", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'"),
        ("bool", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyBool'"),
        ("str", b"x", TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'"),
        ("bytes", "ab", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
        ("i64_list", "12", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
        ("bytes", 5, TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
        ("objects", {1: 2}, TypeError, "argument 'value': 'dict' object cannot be converted to 'Sequence'"),
        ("f64_list", (x for x in [1.0]), TypeError,
         "argument 'value': 'generator' object cannot be converted to 'Sequence'"),
        ("i64_list", [1, "a"], TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
        ("dict", [], TypeError, "argument 'value': 'list' object cannot be converted to 'PyDict'"),
        ("dict", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyDict'"),
        ("steps", [[1, 2, 3, 4, 5]], TypeError, "argument 'value': 'list' object cannot be converted to 'PyTuple'"),
        ("steps", [(1, 2, 3)], ValueError, "expected tuple of length 5, but got tuple of length 3"),
        ("counter", 3, TypeError, "argument 'value': 'int' object cannot be converted to 'Counter'"),
    ],
)
def test_conversion_refuses(kind, value, exc, message):
    with pytest.raises(exc) as e:
        bt.echo(kind, value)
    assert type(e.value) is exc
    assert str(e.value) == message


def test_first_failing_argument_is_named():
    with pytest.raises(TypeError, match="^argument 'kind': 'int' object cannot be converted to 'PyString'$"):
        bt.echo(1, "also bad")


def test_type_error_from_python_code_is_prefixed_and_keeps_its_cause():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as k:
                raise TypeError("no index") from k

    with pytest.raises(TypeError) as e:
        bt.echo("size", Bad())
    assert str(e.value) == "argument 'value': no index"
    assert isinstance(e.value.__cause__, KeyError)


def test_other_errors_from_python_code_pass_through():
    class Bad:
        def __index__(self):
            raise ZeroDivisionError("as is")

    with pytest.raises(ZeroDivisionError, match="^as is$"):
        bt.echo("u8", Bad())


@pytest.mark.parametrize("value, expected", [(np.bool_(True), True), (np.False_, False), (np.array([1]) > 0, None)])
def test_numpy_bool_accepted(value, expected):
    if expected is None:  # an array is no bool scalar
        with pytest.raises(TypeError, match="'ndarray' object cannot be converted to 'PyBool'"):
            bt.echo("bool", value)
    else:
        assert bt.echo("bool", value) is expected


def test_numpy_integers_convert_through_index():
    assert bt.echo("u16", np.uint16(7)) == 7
    assert bt.echo("f64", np.float32(0.5)) == 0.5
    with pytest.raises(TypeError, match="cannot be converted to 'Sequence'"):
        bt.echo("i64_list", np.arange(3))  # an ndarray is not a registered Sequence


def test_list_shrinking_during_conversion_is_safe():
    # Converting an item runs Python code that empties the very list being
    # read; the conversion must stop at the new end, not read freed items.
    victim = []

    class Shrinker:
        def __index__(self):
            victim.clear()
            gc.collect()
            return 1

    victim.extend([Shrinker(), object(), object()])
    assert bt.echo("i64_list", victim) == [1]


# ---------------------------------------------------------------- results and errors


def test_result_conversions():
    assert bt.results() == {
        "int": -5,
        "size": U64_MAX,
        "float": 2.5,
        "bool": True,
        "str": "μ×",
        "list": [1, 2, 3],
        "tuple": (1, "a", False),
        "none": None,
        "bytes": b"\x00\xff",
    }
    assert bt.nothing() is None


@pytest.mark.parametrize(
    "kind, exc, message",
    [
        ("value", ValueError, "msg"),
        ("runtime", RuntimeError, "msg"),
        ("type", TypeError, "msg"),
        ("overflow", OverflowError, "msg"),
        ("error_set", KeyError, "'msg'"),
        ("bad_alloc", MemoryError, ""),
    ],
)
def test_error_mapping(kind, exc, message):
    with pytest.raises(exc) as e:
        bt.fail(kind, "msg")
    assert type(e.value) is exc and str(e.value) == message


def test_error_set_without_an_error_is_a_system_error():
    with pytest.raises(SystemError, match="attempted to fetch exception but none was set"):
        bt.fail("error_set_empty")


def test_panic_exception_class():
    panic = bt.panic_type()
    assert panic.__name__ == "PanicException" and panic.__module__ == "tarquel_runtime"
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert bt.panic_type() is panic


@pytest.mark.parametrize(
    "kind, message, stderr_part",
    [
        ("panic", "invariant broken", "bindtest.cpp:"),  # file:line of the panic site
        ("std", "escaped", "panicked in a Python call: escaped"),
        ("unknown", "unknown C++ exception", "unknown C++ exception"),
        ("no_default", "fail(): no default for parameter 'message'", "no default"),
    ],
)
def test_panics_raise_the_panic_exception(capfd, kind, message, stderr_part):
    panic = bt.panic_type()
    try:
        if kind == "no_default":
            bt.fail(kind)
        else:
            bt.fail(kind, message)
    except Exception:  # must not be caught here
        pytest.fail("the panic exception was caught as an Exception")
    except panic as e:
        assert e.args == (message,)
    else:
        pytest.fail("no panic raised")
    err = capfd.readouterr().err
    assert stderr_part in err and message in err


# ---------------------------------------------------------------- signatures, classes, modules


@pytest.mark.parametrize(
    "obj, text",
    [
        (bt.add, "(a, b=10)"),
        (bt.three, "(a, b, c, d=None)"),
        (bt.fail, "(kind, message='boom')"),
        (bt.nothing, "()"),
        (bt.Counter, "(start, step=1)"),
        (bt.Counter.bump, "(self, /, times=1)"),
        (bt.Counter(0).bump, "(times=1)"),
        (bt.Counter(0).value, "()"),
    ],
)
def test_text_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_docstrings_drop_the_signature_lines():
    assert bt.add.__doc__ == "Add two integers."
    assert bt.Counter.__doc__ == "A counter with a C++ payload."
    assert bt.Counter.bump.__doc__ == "Add step, times times."
    assert bt.Opaque.__doc__ == "An object only functions can make."


def test_functions_are_bound_to_their_module():
    for name in ("add", "nothing", "make_opaque"):
        fn = getattr(bt, name)
        assert fn.__self__ is bt and fn.__module__ == "_tarquel_bindtest" and fn.__name__ == name
    assert bt.Counter.__module__ == "_tarquel_bindtest" and bt.Counter.__name__ == "Counter"


def test_all_lists_entries_in_registration_order():
    assert bt.__all__ == [
        "Counter", "Opaque", "add", "three", "echo", "fail", "results", "nothing", "panic_type",
        "payload_count", "make_opaque",
    ]
    assert all(getattr(bt, n) is not None for n in bt.__all__)


def test_instances_of_a_class_without_constructor():
    o = bt.make_opaque("tag-1")
    assert type(o) is bt.Opaque and o.tag() == "tag-1"
    with pytest.raises(TypeError, match="^No constructor defined for Opaque$"):
        type(o)()


def test_classes_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (bt.Counter,), {})


def test_payloads_are_destroyed_with_their_objects():
    base = bt.payload_count()
    objs = [bt.Counter(i) for i in range(10)] + [bt.make_opaque(str(i)) for i in range(10)]
    assert bt.payload_count() == base + 20
    del objs
    assert bt.payload_count() == base
    # A constructor that fails leaves nothing behind.
    with pytest.raises(OverflowError):
        bt.Counter(2**64)
    assert bt.payload_count() == base


@pytest.mark.parametrize("name", ["_tarquel_bindtest", "tarquel_engine", "_tarquel_core"])
def test_reimport_returns_the_same_module(name):
    first = importlib.import_module(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = first
    assert again is first


def test_failed_build_stores_nothing_and_import_can_be_retried():
    import importlib.machinery
    import importlib.util

    name = "_tarquel_bindtest_flaky"  # a second entry point in the test module's file

    def load():
        loader = importlib.machinery.ExtensionFileLoader(name, bt.__file__)
        spec = importlib.util.spec_from_file_location(name, bt.__file__, loader=loader)
        return importlib.util.module_from_spec(spec)

    with pytest.raises(ValueError, match="^first build fails$"):
        load()
    first = load()
    assert first.__all__ == ["add"] and first.add(1) == 11
    assert load() is first


def test_real_modules_frames():
    import _tarquel_core
    import tarquel_engine

    assert tarquel_engine.__doc__ == "Tarquel Python module"
    assert _tarquel_core.__doc__ == ""
    # __all__ is made with the first entry and lists every entry (in
    # registration order, which dir() does not keep).
    for m in (tarquel_engine, _tarquel_core):
        assert sorted(getattr(m, "__all__", [])) == [n for n in dir(m) if not n.startswith("__")]


SUBINTERP_CODE = """
import sys
sys.path[:0] = {path!r}
try:
    import {name}
except ImportError as e:
    assert str(e) == "Tarquel modules do not support subinterpreters", str(e)
else:
    raise AssertionError("imported in a second interpreter")
"""


@pytest.mark.parametrize("name", ["tarquel_engine", "_tarquel_core", "_tarquel_bindtest"])
def test_second_interpreter_is_refused(name):
    interpreters = pytest.importorskip("_xxsubinterpreters", reason="no subinterpreter support in this Python")
    module = importlib.import_module(name)
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, SUBINTERP_CODE.format(path=list(sys.path), name=name))
    finally:
        interpreters.destroy(interp)
    assert importlib.import_module(name) is module  # the first interpreter's module is untouched
    assert sys.modules[name] is module


# ---------------------------------------------------------------- references


def _calls(arg):
    bt.three(arg, arg, arg)
    bt.echo("objects", [arg, arg])
    bt.echo("dict", {"k": arg})
    for bad in (lambda: bt.echo("i64", arg), lambda: bt.echo("bytes", [arg]), lambda: bt.add(arg, b=arg),
                lambda: bt.three(arg, x=arg), lambda: bt.echo("steps", [(arg,) * 5])):
        try:
            bad()
        except TypeError:
            pass


def test_no_reference_leaks_on_success_and_error_paths():
    arg = object()
    _calls(arg)
    before = sys.getrefcount(arg)
    for _ in range(1000):
        _calls(arg)
    assert sys.getrefcount(arg) == before


def test_no_object_leaks_in_a_loop_of_calls():
    c = bt.Counter(0)

    def work():
        bt.add(1, b=2)
        bt.results()
        bt.echo("f64_list", [1.5] * 8)
        bt.echo("bytes", bytearray(100))
        bt.echo("str", "x" * 100)
        c.bump(times=2)
        bt.make_opaque("t").tag()
        bt.Counter(3, step=4).value()
        for kind in ("value", "panic"):
            try:
                bt.fail(kind)
            except BaseException:
                pass
        try:
            bt.echo("u8", 300)
        except OverflowError:
            pass

    for _ in range(200):
        work()
    gc.collect()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(3000):
            work()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024  # a leak of one object per call would be > 100 KB
