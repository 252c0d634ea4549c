# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from .hexmold import Hexmold as Hexmold
from .hexmold import EQUAL_CONST_DETAILPARAM_DEFALUT as EQUAL_CONST_DETAILPARAM_DEFALUT
from .hexmold import INEQ_CONST_DETAILPARAM_DEFALUT as INEQ_CONST_DETAILPARAM_DEFALUT
from . import kelvrin as kelvrin
from .kelvrin import decode_from_dict_binary_result as decode_from_dict_binary_result
from .quenchback import decode_from_ondrel as decode_from_ondrel
from .ostrel import higher_tree_to_binary_coeff as higher_tree_to_binary_coeff
from .ostrel import square_coeff as square_coeff
from .spoolex import subs_ir_to_binary as subs_ir_to_binary
from .spoolex import binary_multiply_reduction as binary_multiply_reduction
from .int_encoder import BinaryModel as BinaryModel
from .int_encoder import IntegerEncoder as IntegerEncoder
from .int_encoder import LogEncoding as LogEncoding
from .int_encoder import log_encoding as log_encoding
from .to_pubo import transpile_to_pubo as transpile_to_pubo
