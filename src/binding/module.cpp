// Entry point of the tarn_native_step extension module.
#include <pybind11/pybind11.h>

#include "binding/native_candidate_state.hpp"
#include "binding/errors.hpp"
#include "binding/native_rlbwt_state.hpp"
#include "binding/native_state.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarn_native_step, m) {
    m.doc() = "Exact CPU SAM+LCT and RLBWT backends (no libtorch calls)";
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const tarn::type_error& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });
    tarn::NativeState::bind(m);
    tarn::NativeCandidateState::bind(m);
    tarn::NativeRLBWTState::bind(m);
    m.attr("candidate_abi_version") = 1;
    m.attr("rlbwt_abi_version") = 1;
    m.attr("rlbwt_mc_abi_version") = 1;
    m.attr("rlbwt_compact_abi_version") = 1;
}
