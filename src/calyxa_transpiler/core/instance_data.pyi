# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing

class InstanceData:
    indices: typing.Any
    fixed_variables: typing.Any
    ph_names: typing.Any
    def __init__(
        self,
        instance: dict,
        fixed_variables: dict,
        ph_names: list[str],
        indices: dict[str, int] | None = None,
    ) -> None: ...
    def get_value(self, name: str, subscripts: tuple[int, ...]): ...
    def get_length(self, name: str, subscripts: tuple[int, ...], axis: int) -> int: ...
