// Entry point of tarn_step._native_layout: the layouts of the Python-side
// states that the automaton backends adopt, as data, so that the builders of
// fresh states and the tests read the module's own layouts.
#include <pybind11/pybind11.h>

#include <span>

#include "binding/adopted_layouts.hpp"

namespace py = pybind11;

namespace {

// Per array: (name, NumPy dtype name, extents by symbol, fresh value).
py::tuple layout_data(std::span<const tarn::AdoptedArrayField> layout) {
    py::tuple out(layout.size());
    for (std::size_t k = 0; k < layout.size(); ++k) {
        const tarn::AdoptedArrayField& a = layout[k];
        py::tuple dims(a.ndim);
        for (std::size_t d = 0; d < a.ndim; ++d) dims[d] = py::str(tarn::dim_name(a.dims[d]));
        out[k] = py::make_tuple(a.name, tarn::numpy_name(a.type), dims, static_cast<int>(a.fresh));
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_native_layout, m) {
    m.doc() = "The array layouts of the states that NativeState and NativeCandidateState adopt";
    m.attr("inference_state") = layout_data(tarn::kInferenceStateLayout);
    m.attr("candidate_state") = layout_data(tarn::kCandidateStateLayout);
}
