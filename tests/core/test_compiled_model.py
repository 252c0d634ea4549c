"""CompiledInstance: a plain record built with eight named fields."""

from calyxa_transpiler.core import CompiledInstance
from calyxa_transpiler.core.compile import CompiledInstance as FromCompile
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance as Direct

FIELDS = ["sense", "objective", "constraint", "penalty", "var_map", "data", "problem", "deci_var_shape"]


def test_built_with_named_fields_and_read_back_as_given():
    values = {name: object() for name in FIELDS}
    compiled = CompiledInstance(**values)
    assert CompiledInstance is FromCompile is Direct
    assert list(CompiledInstance.__annotations__) == FIELDS
    assert all(getattr(compiled, name) is values[name] for name in FIELDS)
    assert compiled == CompiledInstance(**values)


