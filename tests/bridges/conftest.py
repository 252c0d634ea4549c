"""Shared set-up of the solver bridge tests."""

import gc

import pytest


@pytest.fixture(autouse=True, scope="session")
def cbc_functions_resolved():
    """Resolve every function of python-mip's CBC library once, with the collector off.

    cffi resolves a library function on first use while holding a lock, and parsing its
    declaration allocates enough to start a collection. A mip model left in a reference cycle by an
    earlier test is then collected there, and its `__del__` calls `Cbc_deleteModel`, whose first
    use waits for the same lock: the process hangs (seen with cffi 2.1 and pycparser 3.12). Resolved
    up front, no first use happens during a test.
    """
    try:
        from mip import cbc
    except Exception:  # no CBC here: the tests that need it fail on their own
        yield
        return
    lib = getattr(cbc, "cbclib", None)
    enabled = gc.isenabled()
    gc.disable()
    try:
        for name in dir(lib) if lib is not None else ():
            getattr(lib, name, None)
    finally:
        if enabled:
            gc.enable()
    yield
