"""Package of the mip stage."""
