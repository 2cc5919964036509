// The Record class and the collector that turns one call's outcomes into a
// list of records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/frame/collector.h"
#include "python/py_ref.h"

namespace runbelt::py {

// Builds the Record class (a struct sequence: kind, text, problem, data) and
// the interned texts its records share; null with an exception set.
PyObject* create_record_class();

// Collects the outcomes of one call as records, with the interpreter lock
// held (the parser runs under it). A record that cannot be made (no memory)
// stops the collecting; finish() then raises that error.
class RecordCollector final : public collect::Collector {
 public:
  void message(std::string_view json) override;
  void unrenderable(std::string_view reason) override;
  void firmware(std::string_view json) override;
  void problem(collect::Problem problem, std::string_view text,
               std::optional<std::span<const std::uint8_t>> data) override;
  void amend(std::string_view text) override;

  // The list of records (a new reference), or null with the exception set.
  PyObject* finish();

 private:
  bool ready();
  void add(PyObject* kind, PyRef text, PyObject* problem, PyRef data);
  void fail();

  PyRef list_;
  PyRef error_type_, error_value_, error_tb_;
  bool failed_ = false;
  // The problem reported last, for amend().
  std::string last_text_;
  PyObject* last_problem_ = nullptr;  // interned, kept for the process's life
  PyRef last_data_;
};

}  // namespace runbelt::py
