# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from .sorvet import raise_type_error as raise_type_error
from .sorvet import is_roughly_correct_type as is_roughly_correct_type
