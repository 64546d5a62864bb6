// A small stand-in for the tavrel host engine: it takes op registrations
// through its capsule and runs registered ops on payload dicts.

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "op_interface.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

enum class FailureKind { python_error, runtime_error };

// A test hook: once `after` more registrations have been accepted, every
// further registration call throws.
struct RegistrationFailure {
    FailureKind kind;
    std::size_t after;
};

// Maps op names to the functions that register_op_c_api stores and run_op looks up.
std::unordered_map<std::string, pipeline::OpFunction> g_ops;
// Every accepted name is kept in call order, repeats included, even when a later registration
// replaced the op.
std::vector<std::string> g_registrations;
std::optional<RegistrationFailure> g_failure;

void throw_if_registration_fails() {
    if (!g_failure) {
        return;
    }
    // Counts down one accepted call at a time. The optional stays set, so once after reaches 0
    // every later call throws. For example, after = 2 accepts two calls and refuses the third and
    // all later ones.
    if (g_failure->after > 0) {
        --g_failure->after;
        return;
    }
    if (g_failure->kind == FailureKind::python_error) {
        // The Python error is set first, so that error_already_set captures it as the pending
        // exception.
        PyErr_SetString(PyExc_RuntimeError, "tavrel: registration refused");
        throw py::error_already_set();
    }
    throw std::runtime_error("tavrel: registration refused");
}

// Called by op modules with the interpreter lock held. A later registration
// under a name replaces the earlier one.
void register_op_c_api(const char* name, pipeline::OpFunction fn) {
    // The check runs before anything is stored, so a refused registration leaves both g_ops and
    // g_registrations unchanged.
    throw_if_registration_fails();
    g_ops[name] = fn;
    g_registrations.emplace_back(name);
}

std::string demangled_current_exception_type() {
    // This reports the exception currently being handled, which is why raise_op_error is called
    // only from run_op's catch blocks.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        return "unknown";
    }
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    // If demangling fails, the raw implementation name is returned instead.
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// tavrel.OpError, made once when the module is executed.
py::gil_safe_call_once_and_store<py::object>& op_error_storage() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage;
}

py::handle op_error_type() { return op_error_storage().get_stored(); }

py::object make_op_error_type() {
    // PyErr_NewExceptionWithDoc returns a new reference, so it is stolen. The base class is
    // RuntimeError, so handlers of RuntimeError also catch OpError.
    auto type = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "tavrel.OpError",
        "A C++ exception that left an op. `op` names the op, `cpp_type` the exception's type.",
        PyExc_RuntimeError, nullptr));
    if (!type) {
        throw py::error_already_set();
    }
    return type;
}

// Messages may quote bytes that are not UTF-8, such as SQL or a path given as
// bytes; they are shown escaped, so that the caller still gets the OpError.
py::str message_text(const char* message) {
    auto text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace"));
    if (!text) {
        throw py::error_already_set();
    }
    return text;
}

[[noreturn]] void raise_op_error(const std::string& op, const char* message) {
    // Calling the type creates an OpError instance. The op and cpp_type attributes are attached
    // before it is raised.
    py::object error = op_error_type()(message_text(message));
    error.attr("op") = op;
    error.attr("cpp_type") = demangled_current_exception_type();
    // Setting the instance itself as the error keeps those attributes, and error_already_set then
    // carries it out through pybind11.
    PyErr_SetObject(op_error_type().ptr(), error.ptr());
    throw py::error_already_set();
}

py::dict run_op(const std::string& name, const py::object& payload) {
    // PyDict_Check accepts dict subclasses as well as plain dicts.
    if (!PyDict_Check(payload.ptr())) {
        throw py::type_error("tavrel.run_op: payload must be a dict, not " +
                             std::string(Py_TYPE(payload.ptr())->tp_name));
    }
    const auto op = g_ops.find(name);
    if (op == g_ops.end()) {
        // An unknown name raises KeyError before any op runs.
        throw py::key_error(name);
    }
    // The op works on the same dict object, and the caller sees any changes it made in place.
    pipeline::Data data{payload};
    try {
        op->second(data);
    } catch (const py::error_already_set&) {
        throw;  // the op's Python error reaches the caller as itself
    } catch (const std::exception& e) {
        raise_op_error(name, e.what());
    } catch (...) {
        raise_op_error(name, "unknown exception");
    }
    return py::reinterpret_borrow<py::dict>(payload);
}

py::dict run_pipeline(const std::vector<std::string>& names, const py::object& payload) {
    for (const std::string& name : names) {
        // The first failing op stops the loop, and changes that earlier ops made to the payload
        // remain.
        run_op(name, payload);
    }
    return py::reinterpret_borrow<py::dict>(payload);
}

void fail_registrations(const std::optional<std::string>& kind, std::size_t after) {
    if (!kind) {
        // None clears the hook. The after argument defaults to 0, which makes the next
        // registration fail.
        g_failure.reset();
    } else if (*kind == "python") {
        g_failure = RegistrationFailure{FailureKind::python_error, after};
    } else if (*kind == "runtime") {
        g_failure = RegistrationFailure{FailureKind::runtime_error, after};
    } else {
        throw py::value_error("kind must be 'python', 'runtime' or None");
    }
}

}  // namespace

PYBIND11_MODULE(tavrel, m) {
    m.doc() = "A stand-in for the tavrel host engine: registers ops and runs them on payloads";

    // The type is created once and stored, so executing the module again reuses the same OpError
    // object.
    m.attr("OpError") =
        op_error_storage().call_once_and_store_result(make_op_error_type).get_stored();

    // Op modules fetch this capsule by kRegisterOpCapsuleName and call the function pointer inside
    // it to register their ops.
    m.add_object("_register_op_capsule", py::capsule(reinterpret_cast<void*>(&register_op_c_api),
                                                     pipeline::kRegisterOpCapsuleName));
    m.def(
        "registrations", [] { return g_registrations; },
        "The op names of all accepted registrations, in call order");
    m.def("run_op", &run_op, py::arg("name"), py::arg("payload"),
          "Run the op registered under name on the payload dict and return the dict");
    m.def("run_pipeline", &run_pipeline, py::arg("names"), py::arg("payload"),
          "Run the named ops in turn on the payload dict and return the dict");
    m.def("_fail_registrations", &fail_registrations, py::arg("kind"), py::arg("after") = 0,
          "Make registrations throw ('python' or 'runtime') once `after` more were accepted; "
          "None stops it");
}
