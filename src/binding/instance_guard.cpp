#include "binding/instance_guard.hpp"

#include <Python.h>

namespace tarn {

namespace {

// pybind11's dispatcher, which every bound function's method definition
// names; the guarded __init__ definitions hand their calls on to it.
PyCFunctionFastWithKeywords dispatcher = nullptr;

// True when `self` is an instance of a bound class that holds an object.
bool holds_object(PyObject* self) {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (!PyObject_TypeCheck(self, base)) return false;
    for (const py::detail::value_and_holder& part :
         py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(self)))
        if (part.holder_constructed()) return true;
    return false;
}

PyObject* init_once(PyObject* record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The constructors' allocations come next.
    prepare_thread_for_exceptions();
    if (PyVectorcall_NARGS(nargs) > 0) {
        PyObject* self = args[0];
        if (holds_object(self)) {
            PyObject* name = PyType_GetName(Py_TYPE(self));
            if (name == nullptr) return nullptr;
            PyErr_Format(PyExc_RuntimeError, "%U%s", name, message::kAlreadyInitialised);
            Py_DECREF(name);
            return nullptr;
        }
    }
    return dispatcher(record, args, nargs, kwnames);
}

}  // namespace

void refuse_second_init(py::handle cls) {
    PyObject* init = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "__init__");
    // pybind11 stores a method as an instance method over a builtin function.
    PyObject* function = init != nullptr && PyInstanceMethod_Check(init) ? PyInstanceMethod_GET_FUNCTION(init) : init;
    if (function == nullptr || !PyCFunction_Check(function)) throw std::logic_error("__init__ is not a bound function");
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    auto guard = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_once));
    if (def->ml_meth == guard) return;
    if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) throw std::logic_error("__init__ is not a fast call");
    dispatcher = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth));
    def->ml_meth = guard;
}

}  // namespace tarn
