// The runbelt_sdk module: single-phase initialisation and registration.
#include <atomic>

#include "core/log/log.h"
#include "core/util/text.h"
#include "core/util/version.h"
#include "python/args.h"
#include "python/callbacks.h"
#include "python/functions.h"
#include "python/gil.h"
#include "python/log_bridge.h"
#include "python/message_parser.h"
#include "python/message_stream.h"
#include "python/module_parser.h"
#include "python/msg_type_class.h"
#include "python/records.h"

namespace runbelt::py {
namespace {

// Stores a fastcall function in the PyCFunction field of PyMethodDef; the METH_FASTCALL flag
// beside each use tells the interpreter how to call it.
#define RB_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Module-level functions: the two getters take no arguments, and each of the others takes a single
// argument through the fastcall convention.
PyMethodDef g_functions[] = {
    {"get_sdk_version", get_sdk_version, METH_NOARGS, "get_sdk_version()\n--\n\n"},
    {"get_device_info", get_device_info, METH_NOARGS, "get_device_info()\n--\n\n"},
    {"did_receive_data", RB_FASTCALL(did_receive_data), METH_FASTCALL | METH_KEYWORDS,
     "did_receive_data(data)\n--\n\n"},
    {"encrypt", RB_FASTCALL(encrypt), METH_FASTCALL | METH_KEYWORDS, "encrypt(plaintext)\n--\n\n"},
    {"decrypt", RB_FASTCALL(decrypt), METH_FASTCALL | METH_KEYWORDS,
     "decrypt(ciphertext)\n--\n\n"},
    {"wrap_message", RB_FASTCALL(wrap_message), METH_FASTCALL | METH_KEYWORDS,
     "wrap_message(payload)\n--\n\n"},
    {"set_gait_data_callback", RB_FASTCALL(set_gait_data_callback), METH_FASTCALL | METH_KEYWORDS,
     "set_gait_data_callback(func)\n--\n\n"},
    {"set_abnormal_event_callback", RB_FASTCALL(set_abnormal_event_callback),
     METH_FASTCALL | METH_KEYWORDS, "set_abnormal_event_callback(func)\n--\n\n"},
    {"set_msg_resp_callback", RB_FASTCALL(set_msg_resp_callback), METH_FASTCALL | METH_KEYWORDS,
     "set_msg_resp_callback(func)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 rather than -1: the interpreter then calls PyInit again when the
// module is imported after removal from sys.modules (instead of copying a
// cached dict), which lets a second initialisation be refused.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "runbelt_sdk", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Set at the start of the first initialisation and never cleared, so an initialisation that failed
// part way still refuses every later one.
std::atomic<bool> g_initialised{false};

PyObject* init_module() {
  // exchange makes the test and the set one step, so two concurrent imports cannot both get past
  // it.
  if (g_initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "runbelt_sdk may only be initialized once per interpreter process");
    return nullptr;
  }
  // The bridge comes first, so the version record written below can reach Python's logging module.
  if (!install_log_bridge() || !install_shutdown_gate()) return nullptr;
  RB_LOG(log::Level::Info, "runbelt_sdk::python::py_mod",
         text::format("runbelt_sdk version: {}", kSdkVersion));

  // An early return below drops the module, and the classes already added to it go with it.
  PyRef module = PyRef::steal(PyModule_Create(&g_module));
  if (!module) return nullptr;
  PyRef msg_type = PyRef::steal(create_msg_type_class());
  // PyModule_AddObjectRef takes its own reference, so the PyRef still releases the one returned by
  // the creating call.
  if (!msg_type || PyModule_AddObjectRef(module.get(), "MsgType", msg_type.get()) < 0) {
    return nullptr;
  }
  PyRef message_parser = PyRef::steal(create_message_parser_class());
  if (!message_parser ||
      PyModule_AddObjectRef(module.get(), "MessageParser", message_parser.get()) < 0) {
    return nullptr;
  }
  PyRef message_stream = PyRef::steal(create_message_stream_class());
  if (!message_stream ||
      PyModule_AddObjectRef(module.get(), "MessageStream", message_stream.get()) < 0) {
    return nullptr;
  }
  PyRef record = PyRef::steal(create_record_class());
  if (!record || PyModule_AddObjectRef(module.get(), "Record", record.get()) < 0) return nullptr;
  // StreamLagged and StreamEnded are created once per process and are only added to the module
  // here.
  if (!add_stream_errors(module.get())) return nullptr;
  if (PyModule_AddFunctions(module.get(), g_functions) < 0) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace runbelt::py

PyMODINIT_FUNC PyInit_runbelt_sdk(void) {
  // Whatever guarded does with failures, init_module's null return carries the exception it set.
  return runbelt::py::guarded([] { return runbelt::py::init_module(); });
}
