/*
 * Checks NumPy arrays handed over from Python and turns them into C-contiguous arrays, or vectors
 * of bytes, that C++ can walk by plain index. dtype_matches comes before c_contiguous_view
 * wherever an array is accepted, because the view step would convert another type instead of
 * refusing it. The require functions also compare flags and extents first, so what they return
 * still shares the caller's memory. Predicates answer with a bool; the other checks throw.
 */
#include "module/array_checks.hpp"

namespace tarn {

py::dtype dtype_of(Elem type) {
    switch (type) {
        case Elem::int64: return py::dtype::of<std::int64_t>();
        case Elem::int32: return py::dtype::of<std::int32_t>();
        case Elem::uint8: return py::dtype::of<std::uint8_t>();
        case Elem::boolean: return py::dtype::of<bool>();
    }
    // Reached only by a value outside the four enumerators.
    return py::dtype::of<std::int64_t>();
}

bool dtype_matches(py::handle object, Elem type) {
    // The borrow below does no type check of its own, so anything that is not an array must leave
    // here.
    if (!py::isinstance<py::array>(object)) return false;
    auto a = py::reinterpret_borrow<py::array>(object);
    // Equivalence rather than identity: two distinct 64-bit integer types of the same layout
    // match, while a byte-swapped one does not.
    return py::detail::npy_api::get().PyArray_EquivTypes_(a.dtype().ptr(), dtype_of(type).ptr());
}

py::array c_contiguous_view(py::handle array, Elem type) {
    auto& api = py::detail::npy_api::get();
    // A plain C-contiguous array of the wanted type comes back as itself; this
    // is the common case and needs no conversion machinery.
    if (Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) {
        // Subclasses of ndarray miss this exact type test and become base-class arrays further
        // down.
        auto a = py::reinterpret_borrow<py::array>(array);
        if ((a.flags() & py::array::c_style) != 0 && api.PyArray_EquivTypes_(a.dtype().ptr(), dtype_of(type).ptr()))
            return a;
    }
    // The call steals the reference to the dtype, hence release(). A strided input comes back as a
    // fresh contiguous copy, so writes to the result would not reach the original.
    PyObject* result = api.PyArray_FromAny_(array.ptr(), dtype_of(type).release().ptr(), 0, 0,
                                            py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
                                                py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_,
                                            nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(result);
}

py::array adopt_array(py::handle owner, const char* name, Elem type) {
    py::object value = owner.attr(name);
    if (!dtype_matches(value, type)) throw type_error(std::string(name) + " has an unexpected dtype");
    py::array view = c_contiguous_view(value, type);
    if (!view.writeable()) throw std::invalid_argument(std::string(name) + " is readonly");
    return view;
}

py::array require_shape(py::handle array, const std::string& name, const std::vector<py::ssize_t>& shape) {
    if (!dtype_matches(array, Elem::int64)) throw type_error(name + " has an unexpected dtype");
    auto a = py::reinterpret_borrow<py::array>(array);
    bool ok = (a.flags() & py::array::c_style) != 0 && a.ndim() == static_cast<py::ssize_t>(shape.size());
    // The ndim test above runs first, and `ok` ends the loop at the first mismatch, so no axis
    // beyond the array's own is asked for. With shape {4, 8}, a (4, 7) array stops at d = 1.
    for (std::size_t d = 0; ok && d < shape.size(); ++d) ok = a.shape(static_cast<py::ssize_t>(d)) == shape[d];
    if (!ok) throw std::invalid_argument(name + " must be C-contiguous with the expected shape");
    return c_contiguous_view(array, Elem::int64);
}

py::array require_output(py::handle array, const std::string& name, const std::vector<py::ssize_t>& shape) {
    py::array view = require_shape(array, name, shape);
    if (!view.writeable()) throw std::invalid_argument(name + " must be writable");
    return view;
}

py::array require_count_output(py::handle array, const std::vector<py::ssize_t>& shape) {
    if (!dtype_matches(array, Elem::int32)) throw type_error("count has an unexpected dtype");
    auto a = py::reinterpret_borrow<py::array>(array);
    bool ok = (a.flags() & py::array::c_style) != 0 && a.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t d = 0; ok && d < shape.size(); ++d) ok = a.shape(static_cast<py::ssize_t>(d)) == shape[d];
    if (!ok) throw std::invalid_argument("count must be C-contiguous with the expected shape");
    py::array view = c_contiguous_view(array, Elem::int32);
    if (!view.writeable()) throw std::invalid_argument("count must be writable");
    return view;
}

// Looks at extents only, not at dtype or contiguity; an empty list matches a zero-dimensional
// array.
bool has_shape(const py::array& array, std::initializer_list<std::int64_t> shape) {
    if (array.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
    py::ssize_t d = 0;
    for (std::int64_t e : shape)
        if (array.shape(d++) != e) return false;
    return true;
}

py::object optional_attr(py::handle owner, const char* name) {
    PyObject* found = nullptr;
    const int has = PyObject_GetOptionalAttrString(owner.ptr(), name, &found);
    if (has < 0) throw py::error_already_set();
    // A missing attribute gives 0 with no Python error set, so the result is then a null object,
    // not None, and callers must test for it.
    return py::reinterpret_steal<py::object>(found);
}

py::ssize_t extent(const py::array& array, py::ssize_t d) {
    if (d >= array.ndim())
        throw std::out_of_range("invalid axis: " + std::to_string(d) + " (ndim = " + std::to_string(array.ndim()) + ")");
    return array.shape(d);
}

bool is_contiguous_vector(const py::array& array, py::ssize_t n) {
    return (array.flags() & py::array::c_style) != 0 && array.ndim() == 1 && array.shape(0) == n;
}

// The mask must hold at least n contiguous one-byte elements, as checked_masks makes sure. Values
// are normalised: 0, 1, 255 become 0, 1, 1.
std::vector<std::uint8_t> mask_bytes(const py::array& mask, py::ssize_t n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    const auto* data = static_cast<const std::uint8_t*>(mask.data());
    for (py::ssize_t i = 0; i < n; ++i) out[i] = data[i] != 0 ? 1 : 0;
    return out;
}

std::vector<std::vector<std::uint8_t>> checked_masks(std::initializer_list<py::handle> masks,
                                                     const std::string& names, py::ssize_t n) {
    // Every dtype is tested before any length, so a wrong dtype in the second mask is reported
    // ahead of a wrong length in the first.
    for (py::handle m : masks)
        if (!dtype_matches(m, Elem::boolean) && !dtype_matches(m, Elem::uint8))
            throw type_error(names + " must have dtype bool or uint8");
    for (py::handle m : masks)
        if (!is_contiguous_vector(py::reinterpret_borrow<py::array>(m), n))
            throw std::invalid_argument(names + " must be contiguous [batch_size]");
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(masks.size());
    // Copying starts once all masks have passed; the results keep the order of the arguments and
    // no longer depend on the Python arrays.
    for (py::handle m : masks) out.push_back(mask_bytes(py::reinterpret_borrow<py::array>(m), n));
    return out;
}

}  // namespace tarn
