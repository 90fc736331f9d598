"""The attack rows of bench/attack.py, a module per row or family of rows;
what they share is in helpers.py."""
