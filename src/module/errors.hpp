// Exception types shared by the engines and the binding layer.
//
// The engines are plain C++ and report failures with standard exceptions; the
// binding layer turns them into Python exceptions:
//   std::runtime_error      -> RuntimeError  (capacity, mode, consistency)
//   std::invalid_argument   -> ValueError    (arguments, layout, shapes)
//   std::domain_error       -> ValueError    ("array is not writeable")
//   tarn::type_error        -> TypeError     (dtypes)
//   std::out_of_range       -> IndexError
//   std::overflow_error     -> OverflowError
//   std::bad_alloc          -> MemoryError
#pragma once

#include <stdexcept>
#include <string>

namespace tarn {

class type_error : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Raised when a write is about to go into an array that Python has made
// read-only since it was adopted.
[[noreturn]] inline void throw_not_writeable() {
    throw std::domain_error("array is not writeable");
}

}  // namespace tarn
