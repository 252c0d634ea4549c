"""The QUBO road: binary polynomials with integer encoders, HUBO/QUBO dictionaries with weighted
penalties, and the decoding of binary samples and sampler responses into sample sets.

`kelvrin` names both a module of this package and the function it defines; here it is the module
(the import system binds a submodule under its name once it is loaded), and the function is
`kelvrin.kelvrin`.
"""

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__,
    {
        "Hexmold": ".hexmold",
        "EQUAL_CONST_DETAILPARAM_DEFALUT": ".hexmold",
        "INEQ_CONST_DETAILPARAM_DEFALUT": ".hexmold",
        "kelvrin": "",
        "decode_from_dict_binary_result": ".kelvrin",
        "decode_from_ondrel": ".quenchback",
        "higher_tree_to_binary_coeff": ".ostrel",
        "square_coeff": ".ostrel",
        "subs_ir_to_binary": ".spoolex",
        "binary_multiply_reduction": ".spoolex",
        "BinaryModel": ".int_encoder",
        "IntegerEncoder": ".int_encoder",
        "LogEncoding": ".int_encoder",
        "log_encoding": ".int_encoder",
        "transpile_to_pubo": ".to_pubo",
    },
)
