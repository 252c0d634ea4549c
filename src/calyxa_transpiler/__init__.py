"""Compiles calyxa optimisation models with instance data into polynomials and solver models."""
