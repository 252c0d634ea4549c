"""The test-only modules (`calyxa_transpiler._testing`, `calyxa_transpiler._native_algebra`).

Developer builds (`make dev`, `make test`, CMake's CALYXA_DEVELOPER=ON) build them; a plain
install does not. Tests of them are skipped there, and the skip says why.
"""

import importlib

import pytest


def skip_reason(name):
    return (f"needs a developer build (make dev / make test): the test-only module {name} "
            "is not built in a plain install")


def developer_module(name):
    """`calyxa_transpiler.<name>`, or None where this build lacks it. An import that fails for
    another reason (inside the module, or a missing package) raises as it is."""
    full = f"calyxa_transpiler.{name}"
    try:
        return importlib.import_module(full)
    except ModuleNotFoundError as missing:
        if missing.name != full:
            raise
        return None


def needs_developer_module(name):
    """The module; where this build lacks it, the calling test is skipped (at module level, the
    whole file) with the reason."""
    __tracebackhide__ = True  # the skip is reported at the caller's line
    module = developer_module(name)
    if module is None:
        pytest.skip(skip_reason(name), allow_module_level=True)
    return module
