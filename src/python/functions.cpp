/*
 * Module-level Python functions, each run inside guarded() so that C++ exceptions and kept
 * interrupts come back to Python as exceptions. Byte arguments are bound with parse_args and read
 * through ByteArg; encrypt and decrypt pass them to the payload cipher and raise OSError with its
 * text on failure. wrap_message checks the payload length, then frames it with the shared builder.
 * get_device_info touches the shared builder first, so the builder's creation logging happens the
 * same way as for other lazily made globals.
 */
#include "python/functions.h"

#include "core/crypto/payload_cipher.h"
#include "core/frame/msg_builder.h"
#include "core/schema/app_sensor_encoder.h"
#include "core/util/version.h"
#include "python/args.h"
#include "python/once.h"

namespace runbelt::py {
namespace {

// Extracts the single byte-sequence parameter of `fname`.
bool single_bytes_arg(const char* fname, const char* param, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, ByteArg& out) {
  PyObject* obj = nullptr;
  // The && means extract runs only after binding succeeded. Either failure returns false with the
  // exception already set.
  return parse_args(fname, {param}, args, nargs, kwnames, &obj) && out.extract(obj, param);
}

PyObject* os_error(const crypto::CipherError& error) {
  // The cipher's error text becomes the OSError value. The temporary str reference is dropped once
  // PyErr_SetObject has taken its own.
  PyErr_SetObject(PyExc_OSError,
                  PyRef::steal(PyUnicode_FromStringAndSize(
                                   error.text.data(), static_cast<Py_ssize_t>(error.text.size())))
                      .get());
  // Null, so a caller can return this directly as the entry point's failure.
  return nullptr;
}

// The shared builder logs when it is created, so it is created the way
// every logging global is (see once.h).
const MsgBuilder& shared_builder() {
  static LazyGlobal<const MsgBuilder> builder;
  return builder.get([] { return &MsgBuilder::shared(); });
}

}  // namespace

PyObject* get_sdk_version(PyObject*, PyObject*) {
  return guarded([] { return PyUnicode_FromString(kSdkVersion); });
}

PyObject* get_device_info(PyObject*, PyObject*) {
  return guarded([] {
    // Called only for its side effect: on the first call it creates the builder, which logs,
    // before the request is encoded.
    shared_builder();
    return to_bytes(schema::build_device_info_request());
  });
}

PyObject* encrypt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ByteArg plaintext;
    if (!single_bytes_arg("encrypt", "plaintext", args, nargs, kwnames, plaintext)) return nullptr;
    // On failure, the error's text is raised as OSError instead of a result.
    auto sealed = crypto::seal_payload(plaintext.span());
    if (!sealed) return os_error(sealed.error());
    return to_bytes(*sealed);
  });
}

PyObject* decrypt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ByteArg ciphertext;
    if (!single_bytes_arg("decrypt", "ciphertext", args, nargs, kwnames, ciphertext)) {
      return nullptr;
    }
    auto opened = crypto::open_payload(ciphertext.span());
    if (!opened) return os_error(opened.error());
    // The decrypted buffer is owned by opened, so to_bytes copies it into a new bytes object
    // before opened goes out of scope.
    return to_bytes(opened->span());
  });
}

PyObject* wrap_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ByteArg payload;
    if (!single_bytes_arg("wrap_message", "payload", args, nargs, kwnames, payload)) {
      return nullptr;
    }
    // The length field is 16 bits; a longer payload would make a frame that lies.
    if (payload.span().size() > kMaxFramePayload) {
      // An oversized payload raises ValueError here rather than being framed.
      PyErr_Format(PyExc_ValueError,
                   "payload is %zu bytes, but a frame carries at most %zu bytes",
                   payload.span().size(), kMaxFramePayload);
      return nullptr;
    }
    return to_bytes(
        shared_builder().build(payload.span(), kWrapSourceModule, kWrapDestinationModule));
  });
}

}  // namespace runbelt::py
