// The op interface shared with the host engine tavrel: the argument an op is
// called with, the op function type and the host's registration function.
// Host and ops pass function addresses and C++ exceptions to each other, so
// both must be built with the same compiler and standard library.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

struct Data {
    pybind11::object payload;  // the payload dict, which ops update in place
};

using OpFunction = void (*)(Data&);

// `name` must outlive the registration: ops pass string literals.
using RegisterOpFunction = void (*)(const char* name, OpFunction fn);

// The host publishes its RegisterOpFunction as the module attribute
// `_register_op_capsule`, a capsule under this name.
inline constexpr const char* kRegisterOpCapsuleName = "tavrel.register_op_v1";

}  // namespace pipeline
