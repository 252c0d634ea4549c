import pytest
from node_doubles import data, registry


@pytest.fixture
def env():
    """A fresh registry and empty instance data, to be passed as `substitute(*env)`."""
    return registry(), data()
