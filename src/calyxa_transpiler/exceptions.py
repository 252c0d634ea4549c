"""The error type of model conversion and substitution."""


class SubstituteError(Exception):
    """A model or its instance data cannot be converted or substituted.

    Built with one message; ``str(error)`` is that message unchanged, so each layer that catches
    it can prefix its own context and raise a new one.
    """

    def __init__(self, message):
        super().__init__(message)
