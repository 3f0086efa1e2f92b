// Entry point of the tarn_native_step extension module.
#include <pybind11/pybind11.h>

#include "binding/native_candidate_state.hpp"
#include "binding/errors.hpp"
#include "binding/native_rlbwt_state.hpp"
#include "binding/native_state.hpp"
#include "binding/type_error_translator.hpp"

namespace py = pybind11;

#ifdef TARN_OPERATION_CHECK_SWITCH
// The switch of the benchmark build's checks (errors.hpp), set through ctypes.
extern "C" __attribute__((visibility("default"))) volatile int tarn_bench_operation_checks = 1;
#endif

PYBIND11_MODULE(tarn_native_step, m) {
    m.doc() = "Exact CPU SAM+LCT and RLBWT backends (no libtorch calls)";
    tarn::register_type_error_translator();
    tarn::NativeState::bind(m);
    tarn::NativeCandidateState::bind(m);
    tarn::NativeRLBWTState::bind(m);
    m.attr("candidate_abi_version") = 1;
    m.attr("rlbwt_abi_version") = 1;
    m.attr("rlbwt_mc_abi_version") = 1;
    m.attr("rlbwt_compact_abi_version") = 1;
}
