#include "binding/instance_guard.hpp"

#include <Python.h>

#include <exception>
#include <string>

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

// The __name__ of a type, or "?" when it cannot be had.
std::string type_name(PyTypeObject* type) {
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) {
        PyErr_Clear();
        return "?";
    }
    const char* text = PyUnicode_AsUTF8(name);
    std::string out = text != nullptr ? text : "?";
    if (text == nullptr) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

// The bound class whose __init__ `record` is, when it has no object slot in
// `self` (a derived bound class's instance has none for its base); null when
// it has one.  A non-instance is left to the dispatcher, which refuses it.
PyTypeObject* class_without_slot(PyObject* record, PyObject* self) {
    const py::detail::function_record* rec = py::detail::function_record_ptr_from_PyObject(record);
    if (rec == nullptr || !rec->is_constructor || !rec->scope) return nullptr;
    auto* scope = reinterpret_cast<PyTypeObject*>(rec->scope.ptr());
    if (!PyObject_TypeCheck(self, scope)) return nullptr;
    const py::detail::type_info* tinfo = py::detail::get_type_info(scope);
    if (tinfo == nullptr) return nullptr;
    const bool has = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(tinfo, false).inst != nullptr;
    return has ? nullptr : scope;
}

PyObject* init_once(PyObject* record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        // The constructors' allocations come next.
        prepare_thread_for_exceptions();
        if (PyVectorcall_NARGS(nargs) > 0) {
            PyObject* self = args[0];
            if (holds_object(self)) {
                PyErr_Format(PyExc_RuntimeError, "%s%s", type_name(Py_TYPE(self)).c_str(),
                             message::kAlreadyInitialised);
                return nullptr;
            }
            if (PyTypeObject* scope = class_without_slot(record, self)) {
                const auto& own = py::detail::all_type_info(Py_TYPE(self));
                const std::string base = type_name(scope);
                const std::string derived = own.empty() ? type_name(Py_TYPE(self)) : type_name(own.front()->type);
                PyErr_Format(PyExc_TypeError, "%s.__init__() cannot initialise a %s object; call %s.__init__()",
                             base.c_str(), type_name(Py_TYPE(self)).c_str(), derived.c_str());
                return nullptr;
            }
        }
        return dispatcher(record, args, nargs, kwnames);
    } catch (const std::exception& e) {
        // Nothing thrown here may leave through the interpreter.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error in __init__");
    }
    return nullptr;
}

}  // namespace

void raise_not_initialised(PyObject* instance, const char* fallback) {
    const std::string name = instance != nullptr ? type_name(Py_TYPE(instance)) : std::string(fallback);
    throw std::runtime_error(name + message::kNotInitialised);
}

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
