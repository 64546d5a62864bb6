"""A short tour of quorvane._mirelda."""

from quorvane import _mirelda

samples = [1.0, 2.0, 3.0, 4.0]
print("samples:", samples)
print("vector_sum:", _mirelda.vector_sum(samples))
for method in ("arithmetic", "harmonic", "geometric"):
    result = _mirelda.average(samples, method)
    print(f"average ({method}): mean={result.mean!r} standard_error={result.standard_error!r}")
weighted = _mirelda.average(samples, "weighted", [1.0, 1.0, 1.0, 5.0])
print(f"average (weighted): mean={weighted.mean!r} standard_error={weighted.standard_error!r}")
for chunk in ([1.0, 2.0, 3.0], [4.0, 5.0]):
    print("fifo_window_buffer", chunk, "->", _mirelda.fifo_window_buffer(chunk, 4, "demo"))
_mirelda.reset_fifo("demo")
