"""The switch to the generic paths that the native-against-generic comparisons rely on."""

from types import SimpleNamespace

import pytest

from tests.support.paths import force_generic


def test_force_generic_sets_every_switch_and_restores_each_one_after_a_raise():
    off, other = SimpleNamespace(_force_generic=False), SimpleNamespace(_force_generic="as it was")
    with pytest.raises(ZeroDivisionError):
        with force_generic(off, other):
            assert off._force_generic is True and other._force_generic is True
            1 / 0
    assert off._force_generic is False and other._force_generic == "as it was"


def test_a_module_without_the_switch_is_refused_before_anything_is_set():
    off = SimpleNamespace(_force_generic=False)
    with pytest.raises(AttributeError, match="_force_generic"):
        with force_generic(off, SimpleNamespace()):
            pass
    assert off._force_generic is False
