// The three process-wide callback slots and the dispatch into them.
#pragma once

#include "core/dispatch/payload_handler.h"
#include "python/py_ref.h"

namespace runbelt::py {

PyObject* set_gait_data_callback(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* set_abnormal_event_callback(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames);
PyObject* set_msg_resp_callback(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

// Calls whatever the slots hold. Must be used with the interpreter lock held.
class PythonCallbacks final : public dispatch::Callbacks {
 public:
  void message(std::string_view json) override;
  void abnormal_event(const std::array<std::uint32_t, 4>& args) override;
  void gait_data(const std::array<std::uint32_t, 7>& args) override;
};

// The handler shared by every parser: decrypt, decode, render, call back.
dispatch::PayloadHandler& python_payload_handler();

}  // namespace runbelt::py
