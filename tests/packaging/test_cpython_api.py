"""The interpreter's private API is named in one header only, which keeps a public fallback for
each use (so that the tree builds on interpreters that drop a private function)."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMPAT = {"cpp/rt/include/calyxa_rt/cpython_compat.hpp", "cpp/rt/src/cpython_compat.cpp"}
# Private functions and macros (`_PyDict_Next`, `_Py_...`), the deprecated dict version field, and
# the interpreter's internal headers.
PRIVATE = re.compile(r"\b_Py_?[A-Za-z]\w*|\bma_version_tag\b|\bPy_BUILD_CORE\b|internal/pycore_")


def test_private_cpython_api_only_in_the_compatibility_header():
    found = [
        f"{path.relative_to(ROOT)}:{number}: {line.strip()}"
        for path in sorted((ROOT / "cpp").rglob("*.[ch]pp"))
        if path.relative_to(ROOT).as_posix() not in COMPAT
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if PRIVATE.search(line.split("//")[0])
    ]
    assert not found, "private CPython API outside calyxa_rt/cpython_compat.hpp:\n" + "\n".join(found)
