// NativeState: the exact backend's Python class.  It adopts the NumPy arrays
// of a Python-side _StatefulInferenceState and works on them in place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "binding/adopted_automaton.hpp"
#include "binding/array_checks.hpp"
#include "binding/batch_frame.hpp"
#include "exact/exact_row.hpp"

namespace tarn {

namespace py = pybind11;

class NativeState : public AdoptedBackend {
public:

    explicit NativeState(py::object state);

    py::array_t<std::int64_t> step(const Int64ArrayLike& tokens);
    py::array_t<std::int64_t> step_masked(const py::array& tokens, const py::array& active, const py::array& reset);
    py::array_t<std::int64_t> prefill(const py::array& tokens);

    static void bind(py::module_& m);

private:
    // The exact backend's own arrays.
    static constexpr int lct_value = layout_index(kInferenceStateLayout, "lct_value");
    static constexpr int lct_lazy = layout_index(kInferenceStateLayout, "lct_lazy");
    static constexpr int lct_lazy_valid = layout_index(kInferenceStateLayout, "lct_lazy_valid");

    void adopt(py::object& state);
    exact::ExactRow row(std::int64_t i);

};

}  // namespace tarn
