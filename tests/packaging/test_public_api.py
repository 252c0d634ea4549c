"""The package's names as tables: what each function and record declares (annotation strings,
defaults, docstring, qualified name, module), the names each module and package binds, and the
exact message of a call with the wrong number of arguments. A change to any of them is a change to
a row here.

Every function row is also held to `inspect.signature`, which the runtime builds from the same
parameter tables the type stubs are written from (test_stubs.py holds the committed stubs to those
signatures): the table, the signatures and the stubs cannot drift apart.
"""

import dataclasses
import importlib
import inspect

import pytest

from calyxa_transpiler.core.compile import pinfix, tessaly
from calyxa_transpiler.core.compile.compiled_model import CompiledInstance
from calyxa_transpiler.core.decode.tallion import tallion
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.pubo import int_encoder, kelvrin, ostrel, quenchback, spoolex
from calyxa_transpiler.core.pubo.hexmold import Hexmold
from calyxa_transpiler.core.substitute import higher_subsititute
from calyxa_transpiler.core.substitute.substitutable_expr import ConstraintCondition, Number
from calyxa_transpiler.core.substitute.substitutable_expr.dyrex import Dyrex
from calyxa_transpiler.core.substitute.substitutable_expr.foldex import Foldex

PACKAGE = "calyxa_transpiler"

# Annotation strings that several rows share.
COEFF = "dict[tuple[int, ...], float]"
POLY = f"tuple[{COEFF}, float]"
ENCODER = f"typ.Callable[[{COEFF}, float], {POLY}]"
SAMPLES = "typ.Iterable[dict[int, int | float]]"
BY_KEY = "dict[str, dict[tuple[int, ...], {}]]"
OPTIONS = {
    "multipliers": "typ.Optional[dict[str, float]]",
    "detail_parameters": "typ.Optional[dict[str, dict[tuple[int, ...], tuple[float, float]]]]",
}


@dataclasses.dataclass
class Doc:
    """What a docstring says: how it opens, fragments it holds, how it closes (trailing white space
    aside), or the whole of it."""

    opens: str = ""
    has: tuple[str, ...] = ()
    closes: str = ""
    whole: str | None = None

    def check(self, doc):
        assert isinstance(doc, str)
        if self.whole is not None:
            assert doc == self.whole
        assert doc.startswith(self.opens)
        for fragment in self.has:
            assert fragment in doc
        assert doc.rstrip().endswith(self.closes)


@dataclasses.dataclass
class Function:
    """A function or method, `module:qualified name` below the package."""

    path: str
    annotations: dict[str, str]
    doc: Doc | None  # None: no docstring
    defaults: tuple | None = None
    kwdefaults: dict | None = None


@dataclasses.dataclass
class Record:
    """A record class: its fields as the class annotations declare them, in order."""

    path: str
    fields: dict[str, str]
    doc: Doc | None


@dataclasses.dataclass
class Binds:
    """Names a module or package binds: a string is the dotted path of the very object it must
    be (a leading dot: below the package); any other value is the value it must equal, of its type."""

    module: str
    names: dict[str, object]


FUNCTIONS = [
    # --- compilation
    Function(
        "core.compile.compile:compile_model",
        {
            "problem": "cx.Problem",
            "instance": "dict[str, typ.Union[np.ndarray, list, int, float]]",
            "fixed_variables": "typ.Optional[dict[str, dict[tuple[int, ...], float]]]",
            "return": "CompiledInstance",
        },
        Doc("Compile a calyxa problem with its instance data into a compiled instance."),
        defaults=(None,),
    ),
    Function(
        "core.compile.halvex:halvex",
        {
            "expr": "cx.Constraint | cx.CustomPenaltyTerm | typ.Any",
            "instance_data": "dict",
            "fixed_variables": "dict",
            "var_map": "Indrel",
            "return": "CompiledInstance",
        },
        Doc("Compile from an expression, a constraint or a penalty instead of a problem.",
            has=("expression, a constraint or a penalty",)),
    ),
    Function(
        "core.compile.pinfix:check_pinfix",
        {
            "condition": "subs_expr.ConstraintCondition",
            "return": "typ.Optional[tuple[subs_expr.DecisionVariable, list[subs_expr.SubstitutableExpr], "
                      "subs_expr.SubstitutableExpr]]",
        },
        Doc("Check if the condition is trivially solvable."),
    ),
    Function("core.compile.pinfix:has_deci_var", {"expr": "subs_expr.SubstitutableExpr", "return": "bool"}, None),
    Function(
        "core.compile.pinfix:convert_to_fixed_vars",
        {
            "constraint": "Constraint",
            "data": "InstanceData",
            "return": "typ.Optional[dict[str, dict[tuple[int, ...], float]]]",
        },
        None,
    ),
    Function(
        "core.compile.sprawlet:sprawlet",
        {
            "forall": "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]",
            "data": "InstanceData",
            "return": "list[list[int]]",
        },
        Doc("Expand a forall into every index combination whose conditions hold."),
    ),
    Function(
        "core.compile.sprawlet:_sprawlet",
        {
            "forall": "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]",
            "data": "InstanceData",
            "depth": "int",
            "expanded_values": "list[list[int]]",
            "indices": "list[int]",
        },
        None,
        defaults=(0, [], []),
    ),
    # --- nodes and polynomials
    Function("core.indrel:Indrel.add_variable", {"label": "str", "subscripts": "tuple[int, ...]", "return": "int"},
             None),
    Function("core.substitute.orvast:SubstitutedExpression.power", {"exponent": "float"}, None),
    Function("core.substitute.orvast:SubstitutedExpression.from_serializable",
             {"data": "dict", "return": "'SubstitutedExpression'"}, None),
    Function("core.substitute.orvast:SubstitutedExpression.mul", {}, None),
    Function("core.substitute.substitutable_expr.variable:Variable.__init__", {"name": "str", "ndim": "int"}, None),
    Function(
        "core.substitute.substitutable_expr.variable:Element.get_index_values",
        {"var_map": "Indrel", "instance_data": "InstanceData", "return": "typ.Iterable[int]"},
        None,
    ),
    Function(
        "core.substitute.substitutable_expr.variable:Subscript._substitute",
        {"var_map": "Indrel", "instance_data": "InstanceData", "return": "SubstitutedExpression"},
        None,
    ),
    Function(
        "core.substitute.substitutable_expr.variable:ArrayLength.__init__",
        {"array": "typ.Union[Placeholder, Subscript, DecisionVariable]", "axis": "int"},
        None,
    ),
    *(
        Function(
            f"core.substitute.higher_subsititute:{name}",
            {"coeff1": COEFF, "constant1": "float", "coeff2": COEFF, "constant2": "float", "return": POLY},
            Doc(opens),
        )
        for name, opens in [("add_coeff", "The sum of two binary polynomials."),
                            ("mul_coeff", "The product of two binary polynomials.")]
    ),
    # --- decoding
    Function(
        "core.decode.decode:dict_to_record",
        {"results": SAMPLES, "compiled_model": "CompiledInstance", "return": "cx.Record"},
        Doc("convert to cx.Record from dict result"),
    ),
    Function(
        "core.decode.joulette:joulette",
        {"var_value": BY_KEY.format("float"), "compiled_instance": "CompiledInstance", "return": "float"},
        Doc("The energy of a solution given by variable label and subscripts."),
    ),
    Function(
        "core.decode.tallion:tallion",
        {"deci_var": "dict[int, int | float]", "subs_expr": "SubstitutedExpression", "return": "float"},
        Doc("The value of a substituted expression on a solution sample."),
    ),
    # --- the QUBO road
    Function(
        "core.pubo.hexmold:Hexmold.get_hubo_dict",
        {**OPTIONS, "return": POLY},
        Doc("Get a HUBO from the built PUBO.", has=(
            "a multiplier for each penalty. Defaults to None.",
            "detail parameters for each penalty. Defaults to None.",
            "a HUBO dictionary and a constant term",
        )),
        kwdefaults={"multipliers": None, "detail_parameters": None},
    ),
    Function(
        "core.pubo.hexmold:Hexmold.get_qubo_dict",
        OPTIONS,
        Doc("Get a QUBO COO format dictionary.", has=("Please see the document of `get_hubo_dict` for the detail.",)),
        kwdefaults={"multipliers": None, "detail_parameters": None},
    ),
    Function(
        "core.pubo.kelvrin:kelvrin",
        {
            "results": SAMPLES,
            "spoolexr": "dict[str, IntegerEncoder]",
            "inverse_varmap": "dict[int, tuple[str, tuple[int, ...]]]",
            "return": "list[dict[int, int | float]]",
        },
        Doc("Decode binary results into results over the variable indices of the model.",
            has=("encoder provide decode method.", "binary results", "decoded results")),
    ),
    Function(
        "core.pubo.kelvrin:decode_from_dict_binary_result",
        {"samples": SAMPLES, "spoolexr": "dict[str, IntegerEncoder]", "compiled_model": "CompiledInstance"},
        Doc("Decode binary samples into a calyxa SampleSet of the compiled instance."),
    ),
    Function(
        "core.pubo.ostrel:higher_tree_to_binary_coeff",
        {"expr_tree": "HigherSubstitutedExprTree", "spoolexr": ENCODER, "return": POLY},
        Doc("Flatten a higher-order expression tree into one polynomial over binary indices."),
    ),
    Function("core.pubo.ostrel:square_coeff", {"coeff": COEFF, "constant": "float"},
             Doc("The square of a polynomial over binary indices.")),
    Function(
        "core.pubo.quenchback:decode_from_ondrel",
        {"response": "'od.Response'", "hexmold": "Hexmold", "compiled_model": "CompiledInstance",
         "return": "cx.SampleSet"},
        Doc("decode from ondrel response to calyxa SampleSet."),
    ),
    Function(
        "core.pubo.spoolex:subs_ir_to_binary",
        {"subs_ir": "SubstitutedExpression", "encoder": ENCODER, "return": "BinaryModel"},
        Doc("Encode a substituted expression into a binary model."),
    ),
    Function("core.pubo.spoolex:binary_multiply_reduction", {"coeff": COEFF, "return": COEFF},
             Doc("Reduce monomial keys over binary indices to their sorted distinct indices.")),
    # --- the CQM and MIP roads
    Function(
        "core.dimod.quadrel:transpile_quadrel_cqm",
        {"compiled_model": "CompiledInstance", "return": "DimodBuilder"},
        Doc("Transpile a compiled model into a dimod CQM.", closes="DimodBuilder: Dimod CQM builder."),
    ),
    Function(
        "core.dimod.quadrel:_expr_conversion",
        {"expr": "SubstitutedExpression", "var_map": "dict[int, dimod.QuadraticModel]",
         "return": "dimod.QuadraticModel"},
        None,
    ),
    Function(
        "core.dimod.quadrel:DimodBuilder.get_model",
        {"penalty_weight": "typ.Optional[dict[str, float]]", "return": "dimod.BinaryQuadraticModel"},
        Doc("Get dimod model."),
        defaults=(None,),
    ),
    Function(
        "core.dimod.quadrel:DimodBuilder.decode_from_cqm_result",
        {"sampleset": "dimod.SampleSet", "return": "cx.SampleSet"},
        Doc("Decode sampleset from dimod model."),
    ),
    Function(
        "core.mip.lintrex:transpile_lintrex",
        {"compiled_model": "CompiledInstance", "relax_list": "list", "solver_name": "str",
         "mip_model": "mip.Model | None", "return": "MIPBuilder"},
        Doc("Transpile a compiled model into a MIP model.", has=(
            "a list of labels to be relaxed. Defaults to None.",
            "a MIP model to be used. Defaults to None.",
            "MIPBuilder: a MIP model builder",
        )),
        defaults=(None, "CBC", None),
    ),
    Function(
        "core.mip.lintrex:MIPBuilder.decode_from_mip",
        {"status": "mip.OptimizationStatus", "model": "mip.Model", "return": "cx.SampleSet"},
        Doc("Decode from mip model.", has=(
            "status (mip.OptimizationStatus): status of optimization.",
            "model (mip.Model): mip model.",
            "cx.SampleSet: sample set.",
        )),
    ),
    # --- utilities
    Function(
        "utils.sorvet:raise_type_error",
        {"var_name": "str", "obj": "typ.Any", "type_": "typ.Any", "return": "None"},
        Doc("Raise TypeError naming `var_name`, the type of `obj` and `type_`"),
    ),
    Function(
        "utils.sorvet:is_roughly_correct_type",
        {"obj": "typ.Any", "type_": "typ.Any", "return": "bool"},
        Doc("Whether `obj` fits the annotation `type_`"),
    ),
    Function("utils.sorvet:_type_name", {"obj": "typ.Any", "return": "str"},
             Doc("Descriptive type of `obj`, such as list[int] or dict[str, list[float]].")),
]

RECORDS = [
    Record(
        "core.compile.compiled_model:CompiledInstance",
        {
            "sense": "ProblemSense",
            "objective": "SubstitutedExpression",
            "constraint": BY_KEY.format("SubstitutedExpression"),
            "penalty": BY_KEY.format("SubstitutedExpression"),
            "var_map": "Indrel",
            "data": "InstanceData",
            "problem": "Problem",
            "deci_var_shape": "dict[str, tuple[int | None, ...]]",
        },
        Doc("A compiled instance: the substituted objective, constraints"),
    ),
    Record(
        "core.indrel:Indrel",
        {
            "var_map": "dict[str, dict[tuple[int, ...], int]]",
            "var_num": "int",
            "integer_bound": BY_KEY.format("IntegerBound"),
            "continuous_bound": BY_KEY.format("IntegerBound"),
        },
        Doc(whole="This class is used to manage the mapping between the label and the index of the decision variable."),
    ),
    Record("core.indrel:IntegerBound", {"lower": "typ.Union[int, float]", "upper": "typ.Union[int, float]"},
           Doc("Bounds of an integer decision variable.")),
    Record("core.substitute.orvast:SubstitutedExpression",
           {"coeff": COEFF, "constant": "float", "order": "int"}, None),
    Record("core.substitute.higher_subsititute:SubsExprNode", {"expr": "SubstitutedExpression"},
           Doc("A leaf of the tree: a substituted expression over integer-variable indices")),
    Record("core.substitute.higher_subsititute:SubsExprAdd", {"operands": "list[HigherSubstitutedExprTree]"},
           Doc("The sum of `operands`, at least one subtree")),
    Record("core.substitute.higher_subsititute:SubsExprMul", {"operands": "list[HigherSubstitutedExprTree]"},
           Doc("The product of `operands`, at least one subtree")),
    Record("core.substitute.higher_subsititute:SubsExprPower",
           {"operand": "HigherSubstitutedExprTree", "power": "int"}, Doc("`operand` raised to `power`")),
    Record(
        "core.decode.evaluate:CalculatedExpression",
        {"objective": "float", "constraint": BY_KEY.format("float"), "penalty": BY_KEY.format("float")},
        None,
    ),
    Record(
        "core.pubo.hexmold:Hexmold",
        {
            "objective": "BinaryModel",
            "linear_penalty": BY_KEY.format("BinaryModel"),
            "penalty": BY_KEY.format("BinaryModel"),
            "custom_penalty": BY_KEY.format("BinaryModel"),
            "spoolexr": "dict[str, IntegerEncoder]",
            "constraint_expr": "dict[str, Constraint]",
            "obj_norm": "float",
            "const_norm": BY_KEY.format("float"),
            "pena_norm": BY_KEY.format("float"),
        },
        Doc("A class to build a PUBO from a problem and an instance.", has=(
            "a binary model of the objective function",
            "a binary model of linear penalties",
            "a binary model of penalties",
            "a binary model of custom penalties",
            "a constraint expression",
            "a normalization factor of the objective function",
            "a normalization factor of constraints",
            "a normalization factor of penalties",
        )),
    ),
    Record(
        "core.dimod.quadrel:DimodBuilder",
        {
            "compiled_model": "CompiledInstance",
            "_model": "dimod.ConstrainedQuadraticModel",
            "_objective": "dimod.QuadraticModel",
            "custome_penalties": "dict[str, dimod.BinaryQuadraticModel]",
        },
        Doc("Dimod model builder.", has=("custome_penalties (dict[str, dimod.BinaryQuadraticModel]): Custom penalties.",)),
    ),
    Record(
        "core.mip.lintrex:MIPBuilder",
        {"compiled_model": "CompiledInstance", "model": "mip.Model"},
        Doc("MIP Builder", has=("compiled_model (CompiledInstance): compiled model.", "model (mip.Model): mip model.")),
    ),
]

HIGHER = ".core.substitute.higher_subsititute."

MODULES = [
    # packages: the names they re-export
    Binds("core", {"InstanceData": ".core.instance_data.InstanceData"}),
    Binds("core.compile", {
        "compile_model": ".core.compile.compile.compile_model",
        "constraint_substitute": ".core.compile.compile.constraint_substitute",
        # a name shared by a module and its function is the module
        "sprawlet": ".core.compile.sprawlet",
        "halvex": ".core.compile.halvex",
    }),
    Binds("core.decode", {
        "evaluate": ".core.decode.evaluate.evaluate",
        "calc_expr": ".core.decode.evaluate.calc_expr",
        "tallion": ".core.decode.tallion.tallion",
        "joulette": ".core.decode.joulette.joulette",
    }),
    Binds("utils", {
        "raise_type_error": ".utils.sorvet.raise_type_error",
        "is_roughly_correct_type": ".utils.sorvet.is_roughly_correct_type",
    }),
    # modules: what they bind at load
    Binds("core.indrel", {"typ": "typing", "dataclasses": "dataclasses"}),
    Binds("core.substitute.substitutable_expr.variable", {
        "np": "numpy",
        "SubstituteError": ".exceptions.SubstituteError",
    }),
    Binds("core.decode.decode", {
        "typ": "typing",
        "cx": "calyxa",
        "CompiledInstance": ".core.compile.compiled_model.CompiledInstance",
    }),
    Binds("core.pubo.hexmold", {
        "EQUAL_CONST_DETAILPARAM_DEFALUT": (0, 1),
        "INEQ_CONST_DETAILPARAM_DEFALUT": (1, 1),
        "BinaryModel": ".core.pubo.int_encoder.BinaryModel",
        "IntegerEncoder": ".core.pubo.int_encoder.IntegerEncoder",
        "subs_expr": ".core.substitute.substitutable_expr",
        "Constraint": ".core.compile.tessaly.Constraint",
        "typ": "typing",
        "dataclass": "dataclasses.dataclass",
    }),
    Binds("core.pubo.kelvrin", {
        "IntegerEncoder": ".core.pubo.to_pubo.IntegerEncoder",
        "CompiledInstance": ".core.compile.compiled_model.CompiledInstance",
        "evaluate": ".core.decode.evaluate.evaluate",
        "dict_to_record": ".core.decode.decode.dict_to_record",
        "cx": "calyxa",
        "typ": "typing",
    }),
    Binds("core.pubo.ostrel", {
        "typ": "typing",
        **{name: HIGHER + name for name in ("HigherSubstitutedExprTree", "SubsExprNode", "SubsExprAdd",
                                            "SubsExprMul", "SubsExprPower", "add_coeff", "mul_coeff")},
    }),
    Binds("core.pubo.quenchback", {
        "cx": "calyxa",
        "CompiledInstance": ".core.compile.compiled_model.CompiledInstance",
        "Hexmold": ".core.pubo.hexmold.Hexmold",
        "decode_from_dict_binary_result": ".core.pubo.kelvrin.decode_from_dict_binary_result",
    }),
    Binds("core.pubo.spoolex", {
        "typ": "typing",
        "SubstitutedExpression": ".core.substitute.orvast.SubstitutedExpression",
        "BinaryModel": ".core.pubo.int_encoder.BinaryModel",
    }),
    Binds("core.dimod.quadrel", {
        "typ": "typing",
        "dataclass": "dataclasses.dataclass",
        "dimod": "dimod",
        "np": "numpy",
        "cx": "calyxa",
        "CompiledInstance": ".core.compile.compiled_model.CompiledInstance",
        "SubstitutedExpression": ".core.substitute.orvast.SubstitutedExpression",
        "eval_constraint": ".core.decode.evaluate.eval_constraint",
        "subs_expr": ".core.substitute.substitutable_expr",
        "ProblemSense": ".core.compile.tessaly.ProblemSense",
    }),
    Binds("core.mip.lintrex", {
        "mip": "mip",
        "np": "numpy",
        "cx": "calyxa",
        "ProblemSense": ".core.compile.tessaly.ProblemSense",
        "CompiledInstance": ".core.compile.compiled_model.CompiledInstance",
        "SubstitutedExpression": ".core.substitute.orvast.SubstitutedExpression",
        "evaluate": ".core.decode.evaluate.evaluate",
        "dict_to_record": ".core.decode.decode.dict_to_record",
        "subs_expr": ".core.substitute.substitutable_expr",
        "_force_generic": False,
    }),
    Binds("utils.sorvet", {
        "typ": "typing",
        "Mapping": "collections.abc.Mapping",
        "Sequence": "collections.abc.Sequence",
    }),
]

# A call with the wrong number of positional arguments is refused before any argument is looked
# at, with the message of the function's own name (a method's counts `self`).
HEXMOLD = Hexmold(*[None] * 9)
ARGUMENT_COUNTS = [
    (CompiledInstance, (), {"sense": 1}, "__init__() takes exactly 9 positional arguments (2 given)"),
    (InstanceData, ({}, {}), {}, "__init__() takes at least 4 positional arguments (3 given)"),
    (Number(1).substitute, (None,), {}, "substitute() takes exactly 3 positional arguments (2 given)"),
    (ConstraintCondition, (None, None), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
    (Dyrex, (None, None), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
    (Foldex, (None, None, None), {}, "__init__() takes exactly 5 positional arguments (4 given)"),
    (tessaly.convert_problem_to_substutitable, (), {},
     "convert_problem_to_substutitable() takes exactly 1 positional argument (0 given)"),
    (pinfix.has_deci_var, (), {}, "has_deci_var() takes exactly 1 positional argument (0 given)"),
    (pinfix.check_pinfix, (1, 2), {}, "check_pinfix() takes exactly 1 positional argument (2 given)"),
    (pinfix.convert_to_fixed_vars, (1,), {}, "convert_to_fixed_vars() takes exactly 2 positional arguments (1 given)"),
    (higher_subsititute.add_coeff, ({}, 0.0, {}), {}, "add_coeff() takes exactly 4 positional arguments (3 given)"),
    (higher_subsititute.mul_coeff, ({}, 0.0, {}), {}, "mul_coeff() takes exactly 4 positional arguments (3 given)"),
    (int_encoder.log_encoding, ("y", 0, 1), {}, "log_encoding() takes exactly 4 positional arguments (3 given)"),
    (spoolex.binary_multiply_reduction, ({}, {}), {},
     "binary_multiply_reduction() takes exactly 1 positional argument (2 given)"),
    (spoolex.subs_ir_to_binary, (None,), {}, "subs_ir_to_binary() takes exactly 2 positional arguments (1 given)"),
    (ostrel.square_coeff, ({},), {}, "square_coeff() takes exactly 2 positional arguments (1 given)"),
    (ostrel.higher_tree_to_binary_coeff, (None,), {},
     "higher_tree_to_binary_coeff() takes exactly 2 positional arguments (1 given)"),
    (HEXMOLD.get_hubo_dict, ({},), {}, "get_hubo_dict() takes exactly 1 positional argument (2 given)"),
    (HEXMOLD.get_qubo_dict, ({},), {}, "get_qubo_dict() takes exactly 1 positional argument (2 given)"),
    (kelvrin.decode_from_dict_binary_result, ([], {}, None, None), {},
     "decode_from_dict_binary_result() takes exactly 3 positional arguments (4 given)"),
    (quenchback.decode_from_ondrel, (None, None), {},
     "decode_from_ondrel() takes exactly 3 positional arguments (2 given)"),
    (tallion, ({},), {}, "tallion() takes exactly 2 positional arguments (1 given)"),
]


def resolve(dotted: str):
    """The object at a dotted path: the longest importable module, then attributes."""
    if dotted.startswith("."):
        dotted = PACKAGE + dotted
    parts = dotted.split(".")
    for end in range(len(parts), 0, -1):
        name = ".".join(parts[:end])
        try:
            obj = importlib.import_module(name)
        except ModuleNotFoundError as error:
            if error.name != name:
                raise
            continue
        for part in parts[end:]:
            obj = getattr(obj, part)
        return obj
    raise LookupError(dotted)


def defined(path: str):
    """(module, qualified name, the object as its class or module holds it, unwrapped)."""
    module, qualname = path.split(":")
    obj = importlib.import_module(f"{PACKAGE}.{module}")
    for part in qualname.split("."):
        obj = vars(obj)[part]
    return f"{PACKAGE}.{module}", qualname, getattr(obj, "__func__", obj)  # a classmethod's function


def check_doc(expected, doc):
    if expected is None:
        assert doc is None
    else:
        expected.check(doc)


@pytest.mark.parametrize("row", FUNCTIONS, ids=lambda row: row.path)
def test_function(row):
    module, qualname, fn = defined(row.path)
    assert (fn.__module__, fn.__qualname__, fn.__name__) == (module, qualname, qualname.rsplit(".", 1)[-1])
    assert fn.__annotations__ == row.annotations
    assert fn.__defaults__ == row.defaults
    assert fn.__kwdefaults__ == row.kwdefaults
    check_doc(row.doc, fn.__doc__)
    # The signature says the same: it is built from the parameter table the stubs are written from.
    signature = inspect.signature(fn)
    params = signature.parameters.values()
    annotations = {p.name: p.annotation for p in params if p.annotation is not p.empty}
    if signature.return_annotation is not signature.empty:
        annotations["return"] = signature.return_annotation
    assert annotations == row.annotations
    positional = tuple(p.default for p in params if p.kind is p.POSITIONAL_OR_KEYWORD and p.default is not p.empty)
    assert (positional or None) == row.defaults
    keyword = {p.name: p.default for p in params if p.kind is p.KEYWORD_ONLY and p.default is not p.empty}
    assert (keyword or None) == row.kwdefaults


@pytest.mark.parametrize("row", RECORDS, ids=lambda row: row.path)
def test_record(row):
    module, qualname, cls = defined(row.path)
    assert (cls.__module__, cls.__qualname__) == (module, qualname)
    assert list(cls.__annotations__.items()) == list(row.fields.items())  # in declaration order
    check_doc(row.doc, cls.__doc__)
    assert list(inspect.signature(cls).parameters) == list(row.fields)
    # Built by position or by name alike, its fields read back and assignable.
    values = [object() for _ in row.fields]
    built = cls(*values)
    assert [getattr(built, name) for name in row.fields] == values
    assert built == cls(**dict(zip(row.fields, values)))
    for name in row.fields:
        setattr(built, name, replaced := object())
        assert getattr(built, name) is replaced


@pytest.mark.parametrize("row", MODULES, ids=lambda row: row.module)
def test_module_binds(row):
    module = importlib.import_module(f"{PACKAGE}.{row.module}")
    for name, expected in row.names.items():
        value = getattr(module, name)
        if isinstance(expected, str):
            assert value is resolve(expected), name
        else:
            assert type(value) is type(expected) and value == expected, name


@pytest.mark.parametrize(
    "call, args, kwargs, message", ARGUMENT_COUNTS, ids=[f"{row[0].__qualname__}/{len(row[1])}" for row in ARGUMENT_COUNTS]
)
def test_argument_count_message(call, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(*args, **kwargs)
    assert str(info.value) == message

