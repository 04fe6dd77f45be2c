// Argument parsing and conversion of Python objects into values.
//
// Every parameter is positional-or-keyword. A left-out argument is nullptr;
// `None` means "left out" only where the caller asks for it (is_absent), i.e.
// where the parameter's default is None. A TypeError met while converting an
// argument is re-raised as "argument '{}': {}" with the original as its cause;
// every other error (OverflowError above all) passes unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace py {

/// Fills `out` (one slot per name) with borrowed references to the given
/// arguments, nullptr where an optional one is left out. Throws with a
/// TypeError set on missing, surplus, duplicated or unknown arguments.
/// `function` names the callable in those messages.
void parse_fastcall(const char* function, std::span<const char* const> names,
                    std::size_t n_required, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, std::span<PyObject*> out);
void parse_tuple(const char* function, std::span<const char* const> names,
                 std::size_t n_required, PyObject* args, PyObject* kwargs,
                 std::span<PyObject*> out);

template <std::size_t N>
struct Params {
  const char* function;
  std::array<const char*, N> names;
  std::size_t n_required;

  std::array<PyObject*, N> parse(PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) const {
    std::array<PyObject*, N> out{};
    parse_fastcall(function, names, n_required, args, nargsf, kwnames, out);
    return out;
  }
  std::array<PyObject*, N> parse(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> out{};
    parse_tuple(function, names, n_required, args, kwargs, out);
    return out;
  }
};

inline bool is_absent(PyObject* arg) noexcept { return arg == nullptr || arg == Py_None; }

/// With a Python error set: a TypeError becomes "argument '{arg}': {text}";
/// then throws.
[[noreturn]] void throw_argument_error(const char* arg);

/// Raises the TypeError "argument '{arg}': '{type of obj}' object cannot be
/// converted to '{target}'".
[[noreturn]] void throw_conversion_error(const char* arg, PyObject* obj, const char* target);

/// The qualified name of the type of `obj`.
std::string type_qualname(PyObject* obj);

/// An int, or an object with __index__, as an unsigned 64-bit integer.
std::uint64_t to_u64(PyObject* obj, const char* arg);
/// An int, or an object with __index__, that fits in unsigned 32 bits.
std::uint32_t to_u32(PyObject* obj, const char* arg);
/// A float, or anything the interpreter converts to one.
double to_f64(PyObject* obj, const char* arg);

}  // namespace py
