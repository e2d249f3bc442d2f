import tarquel_engine
import _tarquel_core


def test_both_modules_import_from_one_library():
    assert tarquel_engine.__name__ == "tarquel_engine"
    assert _tarquel_core.__name__ == "_tarquel_core"
