// Argument handling at the Python boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "python/gil.h"

namespace runbelt::py {

// parse_args for everything but the all-positional call: keywords, missing
// and surplus arguments.
bool parse_args_general(const char* fname, std::initializer_list<const char*> names,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Binds vectorcall arguments to `names` (all positional-or-keyword, all
// required) into `out`, raising CPython-style TypeErrors naming `fname()`.
// Returns false with an exception set. The usual call passes everything by
// position and is bound inline, with no keyword or missing-argument
// bookkeeping: a transport hands over one 20-byte notification per call.
inline bool parse_args(const char* fname, std::initializer_list<const char*> names,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** out) {
  if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(names.size())) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  return parse_args_general(fname, names, args, nargs, kwnames, out);
}

// parse_args for the (args tuple, kwargs dict) calling convention of tp_new.
bool parse_tuple_args(const char* fname, std::initializer_list<const char*> names, PyObject* args,
                      PyObject* kwargs, PyObject** out);

// Sets "argument 'param': '<type>' object cannot be converted to '<target>'".
void set_conversion_error(const char* param, PyObject* obj, const char* target);

// Re-raises the pending exception as a TypeError whose message is the
// argument prefix followed by the original message.
void prefix_pending_error(const char* param);

// A byte-sequence argument: bytes read in place, bytearray copied through
// the buffer protocol, any other sequence of ints 0..255 item by item; str is
// refused. The bytes are a private copy (or an immutable bytes object's own
// storage), so nothing the caller does later can change them.
class ByteArg {
 public:
  ByteArg() = default;
  ByteArg(const ByteArg&) = delete;
  ByteArg& operator=(const ByteArg&) = delete;

  // Returns false with the argument error set, naming `param`. A bytes
  // object (the usual case) is read in place, inline.
  bool extract(PyObject* obj, const char* param) {
    if (PyBytes_CheckExact(obj)) return read_bytes(obj);
    return extract_other(obj, param);
  }
  std::span<const std::uint8_t> span() const { return span_; }

 private:
  // Immutable, and the caller's reference keeps it alive for the whole
  // call: its storage is used as it is, not through a buffer view.
  bool read_bytes(PyObject* obj) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return false;
    span_ = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)};
    return true;
  }
  bool extract_other(PyObject* obj, const char* param);

  std::vector<std::uint8_t> copy_;
  std::span<const std::uint8_t> span_;
};

// Sets "argument 'param': <message>" as a TypeError.
void set_argument_type_error(const char* param, const char* message);

// A new bytes object holding `bytes`.
PyObject* to_bytes(std::span<const std::uint8_t> bytes);

// Thrown through C++ frames when a Python call failed and its exception is
// already set; the entry point then returns it as it stands.
struct PythonErrorSet : std::exception {
  const char* what() const noexcept override { return "Python error set"; }
};

// Runs an entry point body, turning every C++ exception into a Python one,
// and raises in the end an interrupt that Python code it called raised (see
// set_aside_exception()): a new entry point gets this by using guarded().
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  EntryScope scope;
  auto result = [&]() -> decltype(body()) {
    try {
      return body();
    } catch (const PythonErrorSet&) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "internal error in runbelt_sdk");
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      // The one exception without an exception object is the forced unwind
      // with which the interpreter stops a (daemon) thread at exit: it must go on.
      if (!std::current_exception()) throw;
      PyErr_SetString(PyExc_RuntimeError, "internal error in runbelt_sdk");
    }
    return {};
  }();
  if (scope.interrupted()) [[unlikely]] return raise_kept_interrupt(result);
  return result;
}

}  // namespace runbelt::py
