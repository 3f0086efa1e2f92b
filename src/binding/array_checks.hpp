// Checks and views for NumPy arrays received from Python, shared by every
// backend: dtypes, shapes and alignment, the token arguments, the masks,
// where arrays lie (overlap), and writability.  All of them run on the calling
// thread with the interpreter lock held, except the write guard, which worker
// threads may call too.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/element_types.hpp"
#include "binding/errors.hpp"

namespace tarn {

namespace py = pybind11;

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

// How an operation checks its token argument: the tests in the order they
// are made, each failing with its own exception and message.  The rules of
// every operation are in token_rule below.
enum class TokenTest : std::uint8_t {
    none,        // (an unused place)
    int64,       // dtype equivalent to int64
    contiguous,  // NumPy's C-contiguity flag
    ndim,        // the rule's number of dimensions
    shape,       // the rule's number of dimensions, and batch_size rows
    aligned,     // "tokens must be aligned to its item size"
};
struct TokenRule {
    struct Test {
        TokenTest test = TokenTest::none;
        bool type_error = false;  // TypeError, else ValueError
        const char* message = nullptr;
    };
    std::int8_t ndim;  // 1: a token per row; 2: a block of tokens per row
    Test tests[4];
};

// Checks the tokens argument by `rule`, against `rows` rows (rows < 0: any).
void check_tokens(const py::array& tokens, py::ssize_t rows, const TokenRule& rule);

namespace token_message {
inline constexpr const char* kNotInt64 = "tokens must have dtype int64";
inline constexpr const char* kNotContiguous = "tokens must be C-contiguous";
inline constexpr const char* kPerRow = "tokens must be contiguous int64 [batch_size]";
inline constexpr const char* kMaskedPerRow = "tokens must be contiguous [batch_size]";
inline constexpr const char* kBlock = "tokens must be contiguous int64 [batch_size, sequence_length]";
inline constexpr const char* kTwoDimensional = "tokens must be a two-dimensional int64 array";
}  // namespace token_message

// Every operation's rule for its tokens.
namespace token_rule {
using enum TokenTest;
using namespace token_message;
// NativeState.step: the binding has already converted the argument to a
// C-contiguous int64 array, and it is copied before the rows read it.
inline constexpr TokenRule kExactStep{1, {{shape, false, kPerRow}}};
inline constexpr TokenRule kExactMaskedStep{
    1, {{int64, true, kNotInt64}, {contiguous, false, kMaskedPerRow}, {shape, false, kMaskedPerRow}, {aligned}}};
inline constexpr TokenRule kExactPrefill{
    2, {{int64, true, kNotInt64}, {contiguous, false, kNotContiguous}, {shape, false, kBlock}, {aligned}}};
// The RLBWT operations read the tokens byte-wise, at any alignment.
inline constexpr TokenRule kRlbwtStep{
    1, {{int64, true, kNotInt64}, {contiguous, false, kNotContiguous}, {shape, false, kPerRow}}};
inline constexpr TokenRule kRlbwtBlock{
    2, {{int64, true, kNotInt64}, {contiguous, false, kNotContiguous}, {shape, false, kBlock}}};
inline constexpr TokenRule kCandidateMaskedStep{
    1, {{int64, false, kPerRow}, {contiguous, false, kPerRow}, {shape, false, kPerRow}, {aligned}}};
// The candidate prefill, before it sizes its results; prefill_into then
// makes its own checks.
inline constexpr TokenRule kCandidatePrefill{2, {{int64, true, kTwoDimensional}, {ndim, true, kTwoDimensional}}};
// The candidate prefill_into and prefill_selected; contiguity is then
// checked with the output arrays (require_shape).
inline constexpr TokenRule kCandidateBlock{2, {{int64, false, kBlock}, {shape, false, kBlock}}};
}  // namespace token_rule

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
    if (!kOperationChecks) return;
    for (const py::array* a : arrays)
        if (!a->writeable()) throw_not_writeable();
}

// The bytes an array spans; an empty range overlaps nothing.
struct ByteRange {
    const char* begin = nullptr;
    const char* end = nullptr;
    // Read from the array object's fields: its elements times the element
    // size its descriptor holds (where NumPy keeps it depends on the NumPy
    // the module runs with, asked once).
    static ByteRange of(const py::array& a) noexcept {
        static const bool descr2 = py::detail::npy_api::get().PyArray_RUNTIME_VERSION_ >= 0x12;
        const auto* fields = py::detail::array_proxy(a.ptr());
        py::ssize_t bytes = descr2 ? py::detail::array_descriptor2_proxy(fields->descr)->elsize
                                   : py::detail::array_descriptor1_proxy(fields->descr)->elsize;
        for (int d = 0; d < fields->nd; ++d) bytes *= fields->dimensions[d];
        const auto* b = static_cast<const char*>(fields->data);
        return {b, b + bytes};
    }
    bool overlaps(const ByteRange& o) const noexcept {
        return begin != end && o.begin != o.end && begin < o.end && o.begin < end;
    }
    bool operator==(const ByteRange&) const = default;
};

// Arrays that an operation writes while its rows run must not overlap one
// another or anything else the operation reads (`message`).  Each array's
// byte range is taken once.
inline void check_disjoint(std::initializer_list<const py::array*> written,
                           std::initializer_list<const py::array*> all, const char* message) {
    if (!kOperationChecks) return;
    if (all.size() < 2) return;  // an array is not compared with itself
    constexpr std::size_t kMost = 8;
    if (all.size() > kMost) throw std::logic_error("check_disjoint: too many arrays");
    ByteRange ranges[kMost];
    std::size_t count = 0;
    for (const py::array* a : all) ranges[count++] = ByteRange::of(*a);
    for (const py::array* w : written) {
        const ByteRange mine = ByteRange::of(*w);
        std::size_t k = 0;
        for (const py::array* a : all) {
            if (a != w && mine.overlaps(ranges[k])) throw std::invalid_argument(message);
            ++k;
        }
    }
}

// Array arguments that the rows read or write while they change the state
// must not lie in the state's own storage (`message`).
template <class Storage>
void check_outside_storage(std::initializer_list<const py::array*> arrays, const Storage& storage,
                           const char* message) {
    if (!kOperationChecks) return;
    for (const py::array* a : arrays)
        if (storage.overlaps_storage(ByteRange::of(*a))) throw std::invalid_argument(message);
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
