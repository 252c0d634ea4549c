"""Package of the pubo stage."""
