// Every binding source includes this header first. It wraps pybind11 and holds
// the project's casters, so that every translation unit converts sample lists
// with the same caster and no two definitions of one can meet at link time.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

namespace pybind11::detail {

// Sample lists. An exact list or tuple of exact floats is read straight into
// the vector; everything else goes through pybind11's own list conversion, so
// what is accepted, refused and reported, and the signature, stay its own.
template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
    bool load(handle src, bool convert) {
        return load_exact_floats(src) || list_caster::load(src, convert);
    }

private:
    bool load_exact_floats(handle src) {
        PyObject* object = src.ptr();
        if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) {
            return false;
        }
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
        PyObject** items = PySequence_Fast_ITEMS(object);
        value.clear();
        value.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!PyFloat_CheckExact(items[i])) {
                value.clear();
                return false;
            }
            value.push_back(PyFloat_AS_DOUBLE(items[i]));
        }
        return true;
    }
};

}  // namespace pybind11::detail
