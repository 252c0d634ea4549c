# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing as typ

class BinaryModel:
    coeff: dict[tuple[int, ...], float]
    constant: float
    def __init__(self, coeff, constant) -> None: ...

class LogEncoding:
    name: str
    lower: int
    upper: int
    bits: tuple[int, ...]
    weights: tuple[int, ...]
    def __init__(self, name, lower, upper, bits, weights) -> None: ...
    def polynomial(self) -> tuple[dict[tuple[int, ...], int], int]: ...
    def decode(
        self,
        sample: typ.Mapping[int, int | float],
        coeff: dict[tuple[int, ...], int],
        constant: int,
    ) -> int: ...

class IntegerEncoder:
    label: str
    encoded_int: dict[int, tuple[dict[tuple[int, ...], int], int]]
    encoder_decoder: dict[int, LogEncoding]
    def __init__(self, label, encoded_int, encoder_decoder) -> None: ...

def log_encoding(
    name: str,
    lower: int | float,
    upper: int | float,
    first_bit: int,
) -> LogEncoding: ...
