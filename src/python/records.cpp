/*
 * Turns the outcomes reported to a collect::Collector into a Python list of struct-sequence
 * records with the fields kind, text, problem and data. create_record_class builds the Record type
 * and interns the four kind texts and one word per collect::Problem, all held as process-wide
 * pointers that every record shares; it must succeed before any RecordCollector adds a record. A
 * collector creates its list on the first record. A failed allocation switches it to a failed
 * state that stores the pending exception, drops the list and ignores later outcomes until
 * finish() raises that exception. amend extends the last problem record by removing it and adding
 * it again with the joined text.
 */
#include "python/records.h"

#include <array>

namespace runbelt::py {
namespace {

PyTypeObject* g_record_type = nullptr;
PyObject* g_kind_message = nullptr;
PyObject* g_kind_unrenderable = nullptr;
PyObject* g_kind_firmware = nullptr;
PyObject* g_kind_problem = nullptr;
// One slot per Problem value from 0 through Callback, indexed by the value's number.
constexpr std::size_t kProblems = static_cast<std::size_t>(collect::Problem::Callback) + 1;
std::array<PyObject*, kProblems> g_problem_words{};

PyStructSequence_Field g_fields[] = {
    {"kind", "\"message\", \"unrenderable\", \"firmware\" or \"problem\""},
    {"text", "the message's JSON, the reason, the firmware record's JSON or the log text"},
    {"problem", "for a problem, the word that says what happened; else None"},
    {"data", "for a problem, the bytes it skipped or dropped where its text names them; else None"},
    {nullptr, nullptr},
};

// The 4 puts every field in the visible sequence, so records unpack and index as four-tuples.
PyStructSequence_Desc g_desc = {
    "runbelt_sdk.Record",
    "One outcome of MessageParser.feed: a message, a message that cannot be rendered,\n"
    "a firmware-update record or a problem with the received bytes.",
    g_fields,
    4,
};

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

}  // namespace

PyObject* create_record_class() {
  // The type is built only once; a later call reuses it but interns the texts again.
  if (!g_record_type) {
    // Kept for the life of the process, like the texts below.
    g_record_type = PyStructSequence_NewType(&g_desc);
    if (!g_record_type) return nullptr;
  }
  if (!(g_kind_message = intern("message")) || !(g_kind_unrenderable = intern("unrenderable")) ||
      !(g_kind_firmware = intern("firmware")) || !(g_kind_problem = intern("problem"))) {
    return nullptr;
  }
  for (std::size_t i = 0; i < kProblems; ++i) {
    const std::string word(collect::problem_word(static_cast<collect::Problem>(i)));
    if (!(g_problem_words[i] = intern(word.c_str()))) return nullptr;
  }
  // The caller gets a new reference, while g_record_type keeps its own.
  Py_INCREF(reinterpret_cast<PyObject*>(g_record_type));
  return reinterpret_cast<PyObject*>(g_record_type);
}

// Returns false once failed; the list is created lazily, so a call with no outcomes allocates
// none.
bool RecordCollector::ready() {
  if (failed_) return false;
  if (!list_) {
    list_ = PyRef::steal(PyList_New(0));
    if (!list_) {
      fail();
      return false;
    }
  }
  return true;
}

void RecordCollector::fail() {
  // Taken out at once: the parser goes on and may call back into Python.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  error_type_ = PyRef::steal(type);
  error_value_ = PyRef::steal(value);
  error_tb_ = PyRef::steal(tb);
  failed_ = true;
  // Without the list, finish can only raise, and amend stops at its check for a list.
  list_ = PyRef();
}

void RecordCollector::add(PyObject* kind, PyRef text, PyObject* problem, PyRef data) {
  // A null text means decoding failed with an exception pending; it becomes the stored error
  // unless the collector had already failed, which keeps the first error.
  if (!text || !ready()) {
    if (!text && !failed_) fail();
    return;
  }
  PyRef record = PyRef::steal(PyStructSequence_New(g_record_type));
  if (!record) {
    fail();
    return;
  }
  // SetItem takes the references it is given.
  Py_INCREF(kind);
  PyStructSequence_SetItem(record.get(), 0, kind);
  PyStructSequence_SetItem(record.get(), 1, text.release());
  PyObject* none_or_problem = problem ? problem : Py_None;
  Py_INCREF(none_or_problem);
  PyStructSequence_SetItem(record.get(), 2, none_or_problem);
  // The bytes are handed over with release, while None needs its own increment.
  PyObject* none_or_data = data ? data.release() : (Py_INCREF(Py_None), Py_None);
  PyStructSequence_SetItem(record.get(), 3, none_or_data);
  // The record's own PyRef then lets go, leaving the list as its owner.
  if (PyList_Append(list_.get(), record.get()) < 0) fail();
}

namespace {
PyRef text_of(std::string_view text) {
  // As the message callback decodes it, so that the two texts are equal.
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
}  // namespace

void RecordCollector::message(std::string_view json) {
  // Any outcome that is not a problem clears last_problem_, so a later amend does nothing.
  last_problem_ = nullptr;
  if (!failed_) add(g_kind_message, text_of(json), nullptr, PyRef());
}

void RecordCollector::unrenderable(std::string_view reason) {
  last_problem_ = nullptr;
  if (!failed_) add(g_kind_unrenderable, text_of(reason), nullptr, PyRef());
}

void RecordCollector::firmware(std::string_view json) {
  last_problem_ = nullptr;
  if (!failed_) add(g_kind_firmware, text_of(json), nullptr, PyRef());
}

// The text, word and bytes are kept for amend; given 3 bytes, field data holds a bytes object of
// length 3, shared between the record and last_data_.
void RecordCollector::problem(collect::Problem problem, std::string_view text,
                              std::optional<std::span<const std::uint8_t>> data) {
  if (failed_) return;
  last_text_.assign(text);
  last_problem_ = g_problem_words[static_cast<std::size_t>(problem)];
  last_data_ = PyRef();
  if (data) {
    last_data_ = PyRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(data->data()), static_cast<Py_ssize_t>(data->size())));
    if (!last_data_) {
      fail();
      return;
    }
  }
  add(g_kind_problem, text_of(last_text_), last_problem_, PyRef::borrow(last_data_.get()));
}

void RecordCollector::amend(std::string_view text) {
  if (failed_ || !last_problem_ || !list_) return;
  // One problem, one record: its texts joined by a line break (no log text
  // holds one), in the order they were logged.
  last_text_.push_back('\n');
  last_text_.append(text);
  // The problem record is the list's last entry, since any later outcome would have cleared
  // last_problem_; texts "a" then "b" leave one record with "a\nb".
  const Py_ssize_t n = PyList_Size(list_.get());
  if (n <= 0 || PySequence_DelItem(list_.get(), n - 1) < 0) {
    fail();
    return;
  }
  add(g_kind_problem, text_of(last_text_), last_problem_, PyRef::borrow(last_data_.get()));
}

// A failure restores the stored exception, handing its references to the interpreter; otherwise
// the list is released, so a second call returns a new empty list.
PyObject* RecordCollector::finish() {
  if (failed_) {
    PyErr_Restore(error_type_.release(), error_value_.release(), error_tb_.release());
    return nullptr;
  }
  if (!list_) return PyList_New(0);
  return list_.release();
}

}  // namespace runbelt::py
