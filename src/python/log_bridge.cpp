#include "python/log_bridge.h"

#include <string>
#include <unordered_map>

#include "core/log/log.h"
#include "python/gil.h"

namespace runbelt::py {
namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
  }
  return 0;
}

// A record must not disturb an exception that its caller is handling: the
// pending one is set aside for the scope and restored afterwards.
class PendingError {
 public:
  PendingError() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~PendingError() {
    if (type_ && python_alive()) PyErr_Restore(type_, value_, tb_);
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
  PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

class PythonLogSink final : public log::Sink {
 public:
  explicit PythonLogSink(PyRef logging) : logging_(std::move(logging)) {}

  // Records above DEBUG never reach Python, whatever its configuration.
  log::Level ceiling() const override { return log::Level::Debug; }

  bool enabled(log::Level level, std::string_view target) override {
    if (level > ceiling()) return false;
    Gil gil;
    if (!gil.ok()) return false;
    PendingError keep;
    PyObject* logger = logger_for(target);
    if (!logger) return false;
    PyRef res = PyRef::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(level)));
    const int on = res ? PyObject_IsTrue(res.get()) : -1;
    if (on < 0) set_aside_exception();
    return on == 1;
  }

  void write(log::Level level, std::string_view target, std::string_view message,
             const char* file, int line, const std::string* device) override {
    if (level == log::Level::Trace) return;
    Gil gil;
    if (!gil.ok()) return;
    PendingError keep;
    emit(level, target, message, file, line, device);
    if (PyErr_Occurred()) set_aside_exception();
  }

 private:
  void emit(log::Level level, std::string_view target, std::string_view message, const char* file,
            int line, const std::string* device) {
    PyObject* logger = logger_for(target);
    if (!logger) return;
    PyRef name = PyRef::steal(PyObject_GetAttrString(logger, "name"));
    PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyRef args = PyRef::steal(PyTuple_New(0));
    if (!name || !msg || !args) return;
    PyRef record = PyRef::steal(PyObject_CallMethod(logger, "makeRecord", "OisiOOO", name.get(),
                                                    python_level(level), file, line, msg.get(),
                                                    args.get(), Py_None));
    if (!record) return;
    // Set on the record rather than passed as `extra`, which makeRecord
    // would reject for a name a handler already added.
    if (device) {
      PyRef id = PyRef::steal(PyUnicode_DecodeUTF8(
          device->data(), static_cast<Py_ssize_t>(device->size()), "replace"));
      if (!id || PyObject_SetAttrString(record.get(), "device_id", id.get()) != 0) return;
    }
    PyRef done = PyRef::steal(PyObject_CallMethod(logger, "handle", "O", record.get()));
  }

  // The logger of a target, looked up once. Only used with the lock held,
  // which is also what guards the cache.
  PyObject* logger_for(std::string_view target) {
    std::string key(target);
    if (auto it = loggers_.find(key); it != loggers_.end()) return it->second.get();
    std::string name;
    name.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == ':' && i + 1 < key.size() && key[i + 1] == ':') {
        name.push_back('.');
        ++i;
      } else {
        name.push_back(key[i]);
      }
    }
    PyRef logger = PyRef::steal(PyObject_CallMethod(logging_.get(), "getLogger", "s", name.c_str()));
    if (!logger) {
      set_aside_exception();
      return nullptr;
    }
    // getLogger may have let another thread in, which may have filled the slot.
    auto [it, inserted] = loggers_.try_emplace(std::move(key), std::move(logger));
    return it->second.get();
  }

  PyRef logging_;
  std::unordered_map<std::string, PyRef> loggers_;
};

}  // namespace

bool install_log_bridge() {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    PyErr_SetString(PyExc_ImportError, "Failed to initialize python logging");
    return false;
  }
  // Lives until the process ends, like the records that may still arrive.
  static auto* sink = new PythonLogSink(std::move(logging));
  if (!log::install_sink(sink)) {
    PyErr_SetString(PyExc_ImportError, "a log sink is already installed in this process");
    return false;
  }
  return true;
}

}  // namespace runbelt::py
