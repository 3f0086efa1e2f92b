// Guards of the five classes' members against instances whose constructor
// never ran, and of their constructors against running twice.
//
// An instance made with __new__ alone holds no object.  When a bound member
// asks pybind11 for a reference to it, pybind11 hands over fresh unconstructed
// storage of its own choosing (and frees it later as the instance's type,
// whatever size it had).  So members take their `self` as a SelfRef, whose
// loader looks at the instance's holder before anything reaches the object.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"
#include "pool/worker_pool.hpp"

namespace tarn {

namespace py = pybind11;

// The object behind `self`, or null when the instance was never constructed.
template <class S>
struct SelfRef {
    S* object = nullptr;
    PyObject* instance = nullptr;  // the Python object, borrowed for the call
};

}  // namespace tarn

namespace pybind11::detail {

template <class S>
class type_caster<tarn::SelfRef<S>> {
public:
    // Signatures show the class itself.
    static constexpr auto name = make_caster<S>::name;
    template <class>
    using cast_op_type = tarn::SelfRef<S>;
    operator tarn::SelfRef<S>() const { return value_; }

    bool load(handle src, bool convert) {
        if (!isinstance<S>(src)) return false;
        value_.instance = src.ptr();
        for (const value_and_holder& part : values_and_holders(reinterpret_cast<instance*>(src.ptr())))
            if (!part.holder_constructed()) return true;  // never constructed: the object stays null
        make_caster<S> object;
        if (!object.load(src, convert)) return false;
        value_.object = &cast_op<S&>(object);
        return true;
    }

private:
    tarn::SelfRef<S> value_;
};

}  // namespace pybind11::detail

namespace tarn {

// Raises "<Class> is not initialised", naming the instance's own class (a
// subclass's, when a member is inherited), or `fallback` when it has none.
[[noreturn]] void raise_not_initialised(PyObject* instance, const char* fallback);

// The object behind `self`, or "<Class> is not initialised".  Every member
// first gets the calling thread ready to throw (prepare_thread_for_exceptions).
template <const char* ClassName, class S>
S& initialised(SelfRef<S> self) {
    prepare_thread_for_exceptions();
    if (self.object == nullptr) raise_not_initialised(self.instance, ClassName);
    return *self.object;
}

// A member function bound through the guard above.  `Self` is the bound
// class, which may inherit the member from a base.
template <const char* ClassName, class Self = void, class C, class R, class... A>
auto guarded(R (C::*f)(A...)) {
    using S = std::conditional_t<std::is_void_v<Self>, C, Self>;
    return [f](SelfRef<S> self, A... args) -> R {
        return (initialised<ClassName>(self).*f)(std::forward<A>(args)...);
    };
}
template <const char* ClassName, class Self = void, class C, class R, class... A>
auto guarded(R (C::*f)(A...) const) {
    using S = std::conditional_t<std::is_void_v<Self>, C, Self>;
    return [f](SelfRef<S> self, A... args) -> R {
        return (initialised<ClassName>(self).*f)(std::forward<A>(args)...);
    };
}

// Makes the bound class's __init__ raise "<Class> is already initialised" on
// an instance that holds an object, where pybind11 would return quietly and
// keep the object unchanged, and raise TypeError when it is called on an
// instance of a derived bound class (NativeRLBWTState.__init__ on a
// NativeRLBWTStateMC), which has no room for a base object of its own.  Call
// once the class's constructors are bound.
void refuse_second_init(py::handle cls);

}  // namespace tarn
