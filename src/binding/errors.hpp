// Exception types and the messages that several backends share.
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

// False only in a benchmark build (the CMake option
// TARN_BENCH_WITHOUT_CHECKS, which refuses to build an installable module):
// the checks that every operation of the adopted backends makes of its
// state, of where its arguments lie and of writability are compiled out, so
// that their cost can be measured against a build that has them.  In the
// benchmark build of TARN_BENCH_CHECK_SWITCH they are made while the
// module's C symbol tarn_bench_operation_checks is not 0, so that one
// process can time steps with and without them in alternation.
#if defined(TARN_WITHOUT_OPERATION_CHECKS)
inline constexpr bool kOperationChecks = false;
#elif defined(TARN_OPERATION_CHECK_SWITCH)
extern "C" volatile int tarn_bench_operation_checks;
inline const volatile int& kOperationChecks = tarn_bench_operation_checks;
#else
inline constexpr bool kOperationChecks = true;
#endif

class type_error : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Raised when a write is about to go into an array that Python has made
// read-only since it was adopted.
[[noreturn]] inline void throw_not_writeable() {
    throw std::domain_error("array is not writeable");
}

// One fault, one message, whichever backend meets it.
namespace message {

// No room left for another token, or for the block, in the NativeState or
// RLBWT state.
inline constexpr const char* kInferenceCapacity = "inference state capacity exceeded";
// A prefill called on a NativeState or RLBWT state that holds tokens.
inline constexpr const char* kPrefillNeedsEmptyState = "prefill requires an empty inference state";
// An adopted array was reallocated, reshaped or replaced behind the module.
inline constexpr const char* kArrayChanged = " was changed after it was adopted";
// Two native objects would work on the same arrays.
inline constexpr const char* kAlreadyAdopted = "state arrays are already adopted by another native object";
// A method called on an instance whose constructor never ran.
inline constexpr const char* kNotInitialised = " is not initialised";
// A constructor called again on an instance that already holds an object.
inline constexpr const char* kAlreadyInitialised = " is already initialised";
// An array argument or attribute whose data is not aligned for its dtype.
inline constexpr const char* kNotAligned = " must be aligned to its item size";

}  // namespace message

}  // namespace tarn
