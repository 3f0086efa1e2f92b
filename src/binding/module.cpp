// Entry point of the tarn_native_step extension module.
#include <pybind11/pybind11.h>

#include "binding/native_candidate_state.hpp"
#include "binding/errors.hpp"
#include "binding/native_rlbwt_state.hpp"
#include "binding/native_state.hpp"
#include "binding/type_error_translator.hpp"
#include "stub_docstrings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarn_native_step, m) {
    m.doc() = tarn::stub_doc("", "");
    // tarn::type_error derives from std::logic_error, which pybind11 alone would report as
    // RuntimeError. The translator makes a dtype fault reach Python as TypeError, so it belongs to
    // the module's setup alongside the classes that can throw it.
    tarn::register_type_error_translator();
    tarn::NativeState::bind(m);
    tarn::NativeCandidateState::bind(m);
    tarn::NativeRLBWTState::bind(m);
    m.attr("candidate_abi_version") = 1;
    m.attr("rlbwt_abi_version") = 1;
    m.attr("rlbwt_mc_abi_version") = 1;
    m.attr("rlbwt_compact_abi_version") = 1;
}
