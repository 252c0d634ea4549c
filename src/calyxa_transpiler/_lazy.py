"""Lazy re-exports for the package initialisers.

The initialisers re-export names of modules that themselves import through those initialisers
(``core.compile`` exports ``CompiledInstance`` while the compile modules import from
``calyxa_transpiler.core``). Importing eagerly would meet half-loaded packages, so a name is
imported from its module the first time it is asked for, then cached in the package namespace.
"""

import importlib


def exports(package: str, table: dict[str, str]):
    """Return ``(__getattr__, __dir__)`` for ``package`` serving ``name -> module`` from ``table``.

    A module path starting with ``.`` is relative to ``package``. A name mapped to ``""`` is the
    submodule of that name itself.
    """

    def __getattr__(name: str):
        try:
            where = table[name]
        except KeyError:
            raise AttributeError(f"module {package!r} has no attribute {name!r}") from None
        if where == "":
            value = importlib.import_module(f"{package}.{name}")
        else:
            module = importlib.import_module(where if not where.startswith(".") else package + where)
            value = getattr(module, name)
        globals_ = importlib.import_module(package).__dict__
        globals_[name] = value
        return value

    def __dir__():
        return sorted(set(importlib.import_module(package).__dict__) | set(table))

    return __getattr__, __dir__
