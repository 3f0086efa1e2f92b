// Weak reference to the Python object whose arrays a backend adopted, used to
// write its `position` attribute back after an operation.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tarn {

namespace py = pybind11;

// A weak reference to `owner`, or None when its type does not support weak
// references.
inline py::object make_owner_ref(py::handle owner) {
    PyObject* ref = PyWeakref_NewRef(owner.ptr(), nullptr);
    if (ref == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(ref);
}

// Sets `position` on the owner when it is still alive.
inline void write_back_position(const py::object& owner_ref, std::int64_t position) {
    if (owner_ref.is_none()) return;
    py::object owner = owner_ref();
    if (owner.is_none()) return;
    // The attribute's name is made and interned once (and kept for the
    // process's life), so that a write-back neither allocates nor hashes it.
    static PyObject* const name = PyUnicode_InternFromString("position");
    py::int_ value(position);
    if (name == nullptr) {  // the name could not be made: set it the slow way
        PyErr_Clear();
        owner.attr("position") = value;
        return;
    }
    if (PyObject_SetAttr(owner.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace tarn
