"""Compiles calyxa optimisation models with instance data into polynomials and solver models."""


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("calyxa_transpiler")
    except metadata.PackageNotFoundError:
        pass
    # Not installed: run from a checkout (an in-place build, PYTHONPATH=src), whose pyproject.toml
    # says which version it is.
    import pathlib
    import tomllib

    try:
        with open(pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml", "rb") as f:
            project = tomllib.load(f).get("project", {})
    except (OSError, tomllib.TOMLDecodeError):
        project = {}
    return project.get("version", "0+unknown") if project.get("name") == "calyxa_transpiler" else "0+unknown"


def __getattr__(name: str):
    # The version is read on first use: importlib.metadata costs more than the rest of the
    # package's import, and most programs never ask.
    if name == "__version__":
        global __version__
        __version__ = _version()
        return __version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
