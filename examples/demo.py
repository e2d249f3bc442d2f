import tarquel_engine
import _tarquel_core

print("modules:", tarquel_engine.__name__, _tarquel_core.__name__)
