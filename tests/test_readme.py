"""The README's code runs as written and prints what its comments say."""

import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def blocks():
    return re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


def test_readme_code_blocks_run():
    found = blocks()
    assert len(found) >= 4
    namespace: dict = {}
    outputs = []
    for code in found:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, str(README), "exec"), namespace)
        outputs.append(out.getvalue())
    quick, cqm, mip, own = outputs[:4]
    assert "assignment [(0, 1), (1, 0), (2, 1), (3, 0)]" in quick and "objective  8.0" in quick
    assert "CQM best 8.0" in cqm
    assert mip.startswith("MIP 8.0")
    assert own.splitlines()[0].startswith("[12.]") and own.splitlines()[1] == "13.0"
