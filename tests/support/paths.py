"""The generic paths of the native modules, for tests that hold the native paths to them.

A module with a native fast path has a test switch, the module attribute `_force_generic` (false
at load): while it is true, the module takes its generic path (the interpreter's arithmetic, the
protocol of the nodes, the operators of the peer libraries) for everything.
"""

import contextlib


@contextlib.contextmanager
def force_generic(*modules):
    """Within the block, every module given takes its generic path; afterwards each switch is set
    back to what it was, also when the block raises. A module without the switch is an error (an
    attribute set on it would force nothing)."""
    before = [module._force_generic for module in modules]
    for module in modules:
        module._force_generic = True
    try:
        yield
    finally:
        for module, value in zip(modules, before):
            module._force_generic = value
