# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing as typ

def raise_type_error(var_name: str, obj: typ.Any, type_: typ.Any) -> None: ...

def is_roughly_correct_type(obj: typ.Any, type_: typ.Any) -> bool: ...
