"""Package of the dimod stage."""
