/*
 * Validates NumPy arrays so that the code behind them can use typed pointers. require_shape,
 * require_output and require_count_output test the dtype first and then the layout, and hand back
 * the caller's own array, whereas c_contiguous_view may hand back a copy. Token arguments are
 * checked by a table instead, test by test in the rule's order, and masks are all checked before
 * the first is copied. A failed test throws at once, so the order of the tests decides which
 * message the caller sees.
 */
#include "binding/array_checks.hpp"

#include <cstdint>

#ifdef TARN_OPERATION_CHECK_SWITCH
// The switch of the benchmark build's checks (errors.hpp), set through ctypes;
// one in each module, with the code that reads it.
extern "C" __attribute__((visibility("default"))) volatile int tarn_bench_operation_checks = 1;
#endif

namespace tarn {

namespace {

// The flags leave out forcecast, so NumPy refuses a lossy conversion such as int64 to int32
// instead of truncating. adopt_array tests the dtype before it gets here.
template <class T>
py::array contiguous_of(py::handle array) {
    // A contiguous array of the right dtype comes back over the same data (a
    // subclass as a plain array); anything else as a contiguous copy.
    auto view = py::array_t<T, py::array::c_style>::ensure(array);
    if (!view) throw py::error_already_set();
    return view;
}

}  // namespace

py::dtype dtype_of(Elem type) {
    switch (type) {
        case Elem::int64: return py::dtype::of<std::int64_t>();
        case Elem::int32: return py::dtype::of<std::int32_t>();
        case Elem::uint8: return py::dtype::of<std::uint8_t>();
        case Elem::boolean: return py::dtype::of<bool>();
    }
    // Any value the switch does not list is treated as int64.
    return py::dtype::of<std::int64_t>();
}

bool dtype_matches(py::handle object, Elem type) {
    // This test must come first: reinterpret_borrow does not check the type, so dtype() on another
    // kind of object would read memory that is not an array's.
    if (!py::isinstance<py::array>(object)) return false;
    return py::reinterpret_borrow<py::array>(object).dtype().equal(dtype_of(type));
}

bool is_aligned(const py::array& array) {
    // An int64 array at address 4100 fails, since 4100 % 8 is 4; one-byte elements pass at every
    // address.
    return reinterpret_cast<std::uintptr_t>(array.data()) % static_cast<std::uintptr_t>(array.itemsize()) == 0;
}

void require_aligned(const py::array& array, const std::string& name) {
    if (!is_aligned(array)) throw std::invalid_argument(name + message::kNotAligned);
}

py::array c_contiguous_view(py::handle array, Elem type) {
    switch (type) {
        case Elem::int64: return contiguous_of<std::int64_t>(array);
        case Elem::int32: return contiguous_of<std::int32_t>(array);
        case Elem::uint8: return contiguous_of<std::uint8_t>(array);
        case Elem::boolean: return contiguous_of<bool>(array);
    }
    return contiguous_of<std::int64_t>(array);
}

py::array adopt_array(py::handle owner, const char* name, Elem type) {
    py::object value = owner.attr(name);
    // Tested on the attribute itself, because the view made below already has the wanted dtype and
    // would hide a mismatch.
    if (!dtype_matches(value, type)) throw type_error(std::string(name) + " has an unexpected dtype");
    py::array view = c_contiguous_view(value, type);
    if (!view.writeable()) throw std::invalid_argument(std::string(name) + " is readonly");
    require_aligned(view, name);
    return view;
}

py::array require_shape(py::handle array, const std::string& name, const std::vector<py::ssize_t>& shape) {
    if (!dtype_matches(array, Elem::int64)) throw type_error(name + " has an unexpected dtype");
    auto a = py::reinterpret_borrow<py::array>(array);
    // Comparing ndim first keeps the loop from asking for a dimension the array lacks: for shape
    // {4, 3}, an array of shape (4,) stops here and the loop body never runs.
    bool ok = is_c_contiguous(a) && a.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t d = 0; ok && d < shape.size(); ++d) ok = a.shape(static_cast<py::ssize_t>(d)) == shape[d];
    if (!ok) throw std::invalid_argument(name + " must be C-contiguous with the expected shape");
    require_aligned(a, name);
    return a;
}

py::array require_output(py::handle array, const std::string& name, const std::vector<py::ssize_t>& shape) {
    py::array view = require_shape(array, name, shape);
    if (!view.writeable()) throw std::invalid_argument(name + " must be writable");
    return view;
}

// Repeats the tests of require_shape rather than calling it, because that function accepts int64
// only.
py::array require_count_output(py::handle array, const std::vector<py::ssize_t>& shape) {
    if (!dtype_matches(array, Elem::int32)) throw type_error("count has an unexpected dtype");
    auto a = py::reinterpret_borrow<py::array>(array);
    bool ok = is_c_contiguous(a) && a.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t d = 0; ok && d < shape.size(); ++d) ok = a.shape(static_cast<py::ssize_t>(d)) == shape[d];
    if (!ok) throw std::invalid_argument("count must be C-contiguous with the expected shape");
    if (!a.writeable()) throw std::invalid_argument("count must be writable");
    require_aligned(a, "count");
    return a;
}

bool has_shape(const py::array& array, std::initializer_list<std::int64_t> shape) {
    if (array.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
    py::ssize_t d = 0;
    for (std::int64_t e : shape)
        if (array.shape(d++) != e) return false;
    return true;
}

py::object optional_attr(py::handle owner, const char* name) {
    PyObject* found = nullptr;
    // The result is 1 when found, 0 when missing (no exception set, `found` stays null) and -1 on
    // error. A found attribute is a new reference, so it is stolen below, not borrowed, or it
    // would leak.
    const int has = PyObject_GetOptionalAttrString(owner.ptr(), name, &found);
    if (has < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

py::ssize_t extent(const py::array& array, py::ssize_t d) {
    if (d >= array.ndim())
        throw std::out_of_range("invalid axis: " + std::to_string(d) + " (ndim = " + std::to_string(array.ndim()) + ")");
    return array.shape(d);
}

bool is_contiguous_vector(const py::array& array, py::ssize_t n) {
    // A slice with gaps fails on the flag. ndim is tested before shape(0), which a
    // zero-dimensional array does not have.
    return is_c_contiguous(array) && array.ndim() == 1 && array.shape(0) == n;
}

void check_tokens(const py::array& tokens, py::ssize_t rows, const TokenRule& rule) {
    auto fail = [](const TokenRule::Test& t) -> void {
        if (t.type_error) throw type_error(t.message);
        throw std::invalid_argument(t.message);
    };
    for (const TokenRule::Test& t : rule.tests) {
        switch (t.test) {
            // Rules with fewer than four tests leave the remaining places at this default.
            case TokenTest::none: break;
            case TokenTest::int64:
                if (!dtype_matches(tokens, Elem::int64)) fail(t);
                break;
            case TokenTest::contiguous:
                if (!is_c_contiguous(tokens)) fail(t);
                break;
            case TokenTest::ndim:
                if (tokens.ndim() != rule.ndim) fail(t);
                break;
            case TokenTest::shape:
                // With rows = 8 and a two-dimensional rule, (8, 5) passes while (7, 5) and (8,)
                // fail; with rows = -1, (7, 5) passes too.
                if (tokens.ndim() != rule.ndim || (rows >= 0 && tokens.shape(0) != rows)) fail(t);
                break;
            case TokenTest::aligned:
                // Throws its own message, which is why the {aligned} entries of the rules carry
                // none.
                require_aligned(tokens, "tokens");
                break;
        }
    }
}

// Does not check the mask: the caller must have shown that it is contiguous, holds n elements and
// has one-byte items. A uint8 value of 7 becomes 1.
std::vector<std::uint8_t> mask_bytes(const py::array& mask, py::ssize_t n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    const auto* data = static_cast<const std::uint8_t*>(mask.data());
    for (py::ssize_t i = 0; i < n; ++i) out[i] = data[i] != 0 ? 1 : 0;
    return out;
}

std::vector<std::vector<std::uint8_t>> checked_masks(std::initializer_list<py::handle> masks,
                                                     const std::string& names, py::ssize_t n) {
    // The dtype pass covers every mask before any layout is tested, and it also proves that each
    // is an array, which the unchecked borrow in the next loop needs.
    for (py::handle m : masks)
        if (!dtype_matches(m, Elem::boolean) && !dtype_matches(m, Elem::uint8))
            throw type_error(names + " must have dtype bool or uint8");
    for (py::handle m : masks)
        if (!is_contiguous_vector(py::reinterpret_borrow<py::array>(m), n))
            throw std::invalid_argument(names + " must be contiguous [batch_size]");
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(masks.size());
    for (py::handle m : masks) out.push_back(mask_bytes(py::reinterpret_borrow<py::array>(m), n));
    return out;
}

}  // namespace tarn
