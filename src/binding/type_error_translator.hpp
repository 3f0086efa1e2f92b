// Both extension modules raise tarn::type_error as Python's TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "binding/errors.hpp"

namespace tarn {

inline void register_type_error_translator() {
    pybind11::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const type_error& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });
}

}  // namespace tarn
