"""f32 buffers that end where an inaccessible page begins, for kernels that run
over raw addresses: a read or write past the end faults (run such kernels in a
child process). The mappings live as long as this module."""
import ctypes
import mmap

import numpy as np

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_keep = []


def guarded(count):
    """(address, numpy view) of `count` floats followed by a guard page."""
    size = (count * 4 + 4095) // 4096 * 4096 + 4096
    mem = mmap.mmap(-1, size)
    base = ctypes.addressof(ctypes.c_char.from_buffer(mem))
    assert _libc.mprotect(base + size - 4096, 4096, 0) == 0
    _keep.append(mem)
    start = base + size - 4096 - count * 4
    return start, np.ctypeslib.as_array((ctypes.c_float * count).from_address(start)) if count else None
