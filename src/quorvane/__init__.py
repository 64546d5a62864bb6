"""Signal algorithms and pipeline ops for the tavrel host engine.

The compiled modules are imported by name: ``quorvane._mirelda`` for the
algorithms; ``quorvane._orvistel`` and ``quorvane._kelbrant`` register ops.
"""

__version__ = "0.1.0"
