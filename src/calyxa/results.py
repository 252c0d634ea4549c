"""Result records that the transpiler's decoders fill.

They store what they are given, unconverted: the decoders decide the
contents, and a reader gets back the very objects that were passed in.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class Record:
    """The solutions of all samples.

    `solution` maps a variable label to one sparse entry per sample:
    (one list of coordinates per axis, the non-zero values, the shape).
    `num_occurrences` holds how often each sample was found.
    """

    solution: dict
    num_occurrences: list


@dataclass(kw_only=True)
class Evaluation:
    """Objective values, constraint violations and penalties of the samples.

    A field the decoder did not compute stays None.
    """

    energy: Any = None
    objective: Any = None
    constraint_violations: Any = None
    constraint_forall: Any = None
    constraint_values: Any = None
    penalty: Any = None


@dataclass
class MeasuringTime:
    """Seconds spent solving and decoding, where measured."""

    solve_time: float | None = None
    decode_time: float | None = None


@dataclass
class SampleSet:
    """A record of solutions with their evaluation and timing."""

    record: Record
    evaluation: Evaluation
    measuring_time: MeasuringTime
