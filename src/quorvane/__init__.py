"""Signal algorithms and pipeline ops for the tavrel host engine.

The compiled modules are imported by name: ``quorvane._mirelda`` for the
algorithms; ``quorvane._orvistel`` and ``quorvane._kelbrant`` register ops.
"""


def __getattr__(name: str) -> str:
    # __version__ is pyproject.toml's, read from the installed metadata on first
    # use: importing importlib.metadata loads extension modules of the standard
    # library, and a plain `import quorvane` loads none.
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version("quorvane")
        except PackageNotFoundError as missing:
            # Without installed metadata there is no version, and getattr with a
            # default must see that as a missing attribute.
            raise AttributeError(
                f"module {__name__!r} has no attribute {name!r}: "
                "no quorvane package metadata is installed"
            ) from missing
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
