// Element types of the NumPy arrays the module accepts, and their NumPy names.
// Plain C++, shared by the array checks and the adopted layouts.
#pragma once

namespace tarn {

enum class Elem { int64, int32, uint8, boolean };

// The NumPy name of an element type ("int64", "int32", "uint8", "bool").
constexpr const char* numpy_name(Elem type) {
    switch (type) {
        case Elem::int64: return "int64";
        case Elem::int32: return "int32";
        case Elem::uint8: return "uint8";
        case Elem::boolean: return "bool";
    }
    return "int64";
}

}  // namespace tarn
