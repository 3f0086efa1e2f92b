// Checks and views for NumPy arrays received from Python, shared by every
// backend.  All of them run on the calling thread with the interpreter lock
// held, except the write guard, which worker threads may call too.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "binding/errors.hpp"

namespace tarn {

namespace py = pybind11;

enum class Elem { int64, int32, uint8, boolean };

py::dtype dtype_of(Elem type);

// True when `object` is a NumPy array (or subclass) whose dtype is equivalent
// to `type`; never raises.
bool dtype_matches(py::handle object, Elem type);

// True when the array's data address is a multiple of its item size, so that
// its elements can be read through typed pointers.
bool is_aligned(const py::array& array);

// A C-contiguous array of `type` over the same data when the array already is
// one, otherwise a contiguous copy.  Never casts.
py::array c_contiguous_view(py::handle array, Elem type);

// Attribute `name` of `owner`, adopted as a writable C-contiguous view.
py::array adopt_array(py::handle owner, const char* name, Elem type);

// True when the array has exactly these extents, in dimension order.
bool has_shape(const py::array& array, std::initializer_list<std::int64_t> shape);

// The data of an array, for the row views built from it.
template <class T>
T* base(const py::array& array) {
    return static_cast<T*>(const_cast<void*>(array.data()));
}

// Attribute `name` of `owner`, or an empty object when it has none; any other
// error of the lookup propagates.
py::object optional_attr(py::handle owner, const char* name);

// An int64 array of exactly `shape`, C-contiguous and aligned.
py::array require_shape(py::handle array, const std::string& name, const std::vector<py::ssize_t>& shape);
// The same, writable.
py::array require_output(py::handle array, const std::string& name, const std::vector<py::ssize_t>& shape);
// The int32 form of require_output for the `count` argument.
py::array require_count_output(py::handle array, const std::vector<py::ssize_t>& shape);

// Extent of dimension `d`; raises IndexError "invalid axis: ..." when the
// array has fewer dimensions.
py::ssize_t extent(const py::array& array, py::ssize_t d);

// True when the array is C-contiguous, one-dimensional and of length n.
bool is_contiguous_vector(const py::array& array, py::ssize_t n);

// True when the array carries NumPy's C-contiguity flag.
inline bool is_c_contiguous(const py::array& array) { return (array.flags() & py::array::c_style) != 0; }

// Raises "<name> must be aligned to its item size" for an unaligned array.
void require_aligned(const py::array& array, const std::string& name);

// Checks the row masks of a masked operation and copies them as 0/1 bytes.
// `names` is how the masks are named in messages ("active and reset").
std::vector<std::vector<std::uint8_t>> checked_masks(std::initializer_list<py::handle> masks,
                                                     const std::string& names, py::ssize_t n);

// A private copy of the first n mask elements as 0/1 bytes.
std::vector<std::uint8_t> mask_bytes(const py::array& mask, py::ssize_t n);

// The array's data for writing, after checking that it is still writable.
// Only reads the array's flags and data pointer, so worker threads may call it.
inline void* writable_data(const py::array& array) {
    if (!array.writeable()) throw_not_writeable();
    return const_cast<void*>(array.data());
}

template <class T>
T* writable_ptr(const py::array& array) {
    return static_cast<T*>(writable_data(array));
}

// Raises "array is not writeable" when any of the arrays has become read-only.
inline void require_writable(std::initializer_list<const py::array*> arrays) {
    if constexpr (!kOperationChecks) return;
    for (const py::array* a : arrays)
        if (!a->writeable()) throw_not_writeable();
}

// The converting int64 array argument: any array-like object, taken as it
// is when it already is a C-contiguous int64 array and otherwise converted
// into a new one (casting from other dtypes).  Its own type, so that the
// signature shows it as an array-like annotated with the array it becomes.
struct Int64ArrayLike {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> array;
};

}  // namespace tarn

namespace pybind11::detail {

template <>
struct type_caster<tarn::Int64ArrayLike> {
    PYBIND11_TYPE_CASTER(tarn::Int64ArrayLike,
                         const_name("typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.int64]]"));

    bool load(handle src, bool convert) {
        make_caster<decltype(value.array)> inner;
        if (!inner.load(src, convert)) return false;
        value.array = cast_op<decltype(value.array)&&>(std::move(inner));
        return true;
    }

    static handle cast(const tarn::Int64ArrayLike& v, return_value_policy, handle) {
        return v.array.inc_ref();
    }
};

}  // namespace pybind11::detail
