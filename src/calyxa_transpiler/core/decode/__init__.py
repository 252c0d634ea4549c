"""Package of the decode stage."""
