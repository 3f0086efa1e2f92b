// Entry point of tarn_step._native_draft, the drafter's extension module.
#include <pybind11/pybind11.h>

#include "binding/drafting/native_drafter.hpp"
#include "binding/type_error_translator.hpp"
#include "stub_docstrings.hpp"

PYBIND11_MODULE(_native_draft, m) {
    m.doc() = tarn::stub_doc("", "");
    tarn::register_type_error_translator();
    tarn::NativeDrafter::bind(m);
}
