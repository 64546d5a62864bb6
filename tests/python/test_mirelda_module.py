"""The shape of quorvane._mirelda as Python sees it: names, docstrings and the result class."""

from __future__ import annotations

import pytest

from float_bits import assert_same_float
from quorvane import _mirelda

SEQUENCE = "collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]"

DOCSTRINGS = {
    "vector_sum": f"vector_sum(arg0: {SEQUENCE}) -> float\n\nSum of a vector of doubles\n",
    "fifo_window_buffer": (
        f"fifo_window_buffer(new_samples: {SEQUENCE}, "
        "window_size: typing.SupportsInt | typing.SupportsIndex, "
        "fifo_id: str = 'default') -> list[float]\n\n"
        "Update FIFO window and return current buffer\n"
    ),
    "average": (
        f"average(values: {SEQUENCE}, method: str = 'arithmetic', "
        f"weights: {SEQUENCE} | None = None) -> quorvane._mirelda.AverageResult\n\n"
        "Compute mean and standard error for a vector of values\n"
    ),
    "reset_fifo": "reset_fifo(fifo_id: str) -> None\n\nReset a single FIFO buffer\n",
    "reset_all_fifos": "reset_all_fifos() -> None\n\nReset all FIFO buffers\n",
}


def test_module_doc():
    assert _mirelda.__doc__ == "Quorvane algorithms (FIFO, average, vector sum)"


def test_public_names():
    public = {name for name in vars(_mirelda) if not name.startswith("_")}
    assert public == {*DOCSTRINGS, "AverageResult"}


@pytest.mark.parametrize("name", list(DOCSTRINGS))
def test_function_docstring(name):
    # One signature line per function: an overload would change the text.
    function = getattr(_mirelda, name)
    assert function.__doc__ == DOCSTRINGS[name]
    assert function.__name__ == name


def test_average_result_class_identity():
    cls = _mirelda.AverageResult
    assert isinstance(cls, type)
    assert cls.__module__ == "quorvane._mirelda"
    assert cls.__qualname__ == "AverageResult"
    assert cls.__name__ == "AverageResult"
    assert cls.__doc__ is None


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), ((1.0, 2.0), {}), ((), {"mean": 1.0, "standard_error": 0.0})],
    ids=["no_args", "positional", "keywords"],
)
def test_average_result_has_no_constructor(args, kwargs):
    with pytest.raises(TypeError) as caught:
        _mirelda.AverageResult(*args, **kwargs)
    assert str(caught.value) == "quorvane._mirelda.AverageResult: No constructor defined!"


@pytest.fixture
def result():
    return _mirelda.average([1.0, 2.0, 3.0, 4.0])


def _unchanged(result) -> None:
    assert_same_float(result.mean, 2.5)
    assert_same_float(result.standard_error, 0.5590169943749475)


@pytest.mark.parametrize("attribute", ["mean", "standard_error"])
def test_properties_cannot_be_assigned(result, attribute):
    with pytest.raises(AttributeError):
        setattr(result, attribute, 7.0)
    _unchanged(result)


@pytest.mark.parametrize("attribute", ["mean", "standard_error"])
def test_properties_cannot_be_deleted(result, attribute):
    with pytest.raises(AttributeError):
        delattr(result, attribute)
    _unchanged(result)


@pytest.mark.parametrize("attribute", ["other", "means"])
def test_no_new_attributes(result, attribute):
    with pytest.raises(AttributeError):
        setattr(result, attribute, 1.0)
    assert not hasattr(result, attribute)
    _unchanged(result)


def test_each_call_gives_a_new_instance():
    first = _mirelda.average([1.0, 3.0])
    second = _mirelda.average([1.0, 3.0])
    assert first is not second
    assert type(first) is type(second) is _mirelda.AverageResult
    later = _mirelda.average([10.0])
    # An earlier result is not overwritten by a later call.
    assert_same_float(first.mean, 2.0)
    assert_same_float(second.mean, 2.0)
    assert_same_float(later.mean, 10.0)


def test_results_are_python_floats(result):
    assert type(result.mean) is float
    assert type(result.standard_error) is float
    assert type(_mirelda.vector_sum([1, 2])) is float
