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


__version__: str = _version()
