// How an op module hands its ops to the host engine when it is executed.
#pragma once

#include "op_interface.hpp"

#include <initializer_list>
#include <stdexcept>

namespace quorvane::ops {

struct OpEntry {
    const char* name;
    pipeline::OpFunction function;
};

// Imports tavrel, takes its registration function out of the capsule and
// registers each op in order. Keeps no reference to tavrel or the capsule.
inline void register_ops_with_host(std::initializer_list<OpEntry> ops) {
    const auto host = pybind11::module_::import("tavrel");
    const pybind11::object capsule = host.attr("_register_op_capsule");
    void* pointer = PyCapsule_GetPointer(capsule.ptr(), pipeline::kRegisterOpCapsuleName);
    if (pointer == nullptr) {
        PyErr_Clear();  // replaced by the clearer message below
        throw std::runtime_error("Failed to obtain register_op_c_api from tavrel capsule");
    }
    const auto register_op = reinterpret_cast<pipeline::RegisterOpFunction>(pointer);
    for (const OpEntry& op : ops) {
        register_op(op.name, op.function);
    }
}

}  // namespace quorvane::ops
