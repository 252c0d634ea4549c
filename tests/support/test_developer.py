"""The skip of the tests of the test-only modules: only for a module this build lacks, and saying why."""

import importlib

import pytest

from tests.support import developer


def test_a_missing_test_only_module_skips_with_the_reason():
    assert developer.developer_module("_not_built_here") is None
    with pytest.raises(pytest.skip.Exception, match=r"^needs a developer build \(make dev / make test\): "
                       r"the test-only module _not_built_here is not built in a plain install$"):
        developer.needs_developer_module("_not_built_here")


def test_a_test_only_module_that_fails_to_import_is_an_error_not_a_skip(monkeypatch):
    def failing(name):
        raise ModuleNotFoundError("No module named 'numpy'", name="numpy")  # raised inside the module

    monkeypatch.setattr(importlib, "import_module", failing)
    for load in (developer.developer_module, developer.needs_developer_module):
        with pytest.raises(ModuleNotFoundError, match="numpy"):
            load("_testing")
