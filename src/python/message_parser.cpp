/*
 * Defines the MessageParser Python type, whose instances each own a heap ParserState: a MsgParser
 * bound to one device id and message family, a subscription to that parser's own channel, and a
 * borrow flag. receive_data and feed share parse_chunk, which holds the flag exclusively while
 * bytes are parsed; feed also passes a RecordCollector and returns what it gathered. subscribe
 * wraps a fresh subscription in a MessageStream, and start_message_stream returns a future that a
 * worker completes once a debug-logging drain is subscribed. The state is built in tp_new and
 * deleted in tp_dealloc.
 */
#include "python/message_parser.h"

#include <memory>
#include <string>

#include "core/frame/msg_parser.h"
#include "core/channel/drain.h"
#include "core/log/log.h"
#include "core/util/text.h"
#include "python/args.h"
#include "python/asyncio_bridge.h"
#include "python/borrow.h"
#include "python/callbacks.h"
#include "python/message_stream.h"
#include "python/msg_type_class.h"
#include "python/records.h"

namespace runbelt::py {
namespace {

struct ParserState {
  ParserState(std::string device_id, MsgType type)
      : parser(std::move(device_id), type, python_payload_handler()),
        own_subscription(channel::make_subscription_handle(
            parser.sender().subscribe(channel::Retention::kNone))) {}
  // Must stay declared before own_subscription, whose initialiser subscribes through this parser's
  // sender; members are built in declaration order.
  MsgParser parser;
  // Opened at creation and never read: it holds its place in the channel
  // and retains nothing.
  MessageHandle own_subscription;
  // Taken exclusively by parse_chunk and shared by start_message_stream, each for the length of
  // one call.
  BorrowState borrow;
};

// Object layout: the header, then the state pointer, which is set only after allocation succeeds
// and is deleted in message_parser_dealloc.
struct MessageParserObject {
  PyObject_HEAD
  ParserState* state;
};

ParserState& state_of(PyObject* self) { return *reinterpret_cast<MessageParserObject*>(self)->state; }

PyObject* message_parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* params[2] = {nullptr, nullptr};
    if (!parse_tuple_args("MessageParser", {"device_id", "msg_type"}, args, kwargs, params)) {
      return nullptr;
    }
    if (!PyUnicode_Check(params[0])) {
      set_conversion_error("device_id", params[0], "PyString");
      return nullptr;
    }
    Py_ssize_t len = 0;
    // The explicit length keeps any embedded NUL characters in the std::string built below.
    const char* utf8 = PyUnicode_AsUTF8AndSize(params[0], &len);
    if (!utf8) return nullptr;
    const auto family = msg_type_of(params[1]);
    if (!family) {
      set_conversion_error("msg_type", params[1], "MsgType");
      return nullptr;
    }
    // The state is built before the object exists, so a failed alloc frees it through the
    // unique_ptr and dealloc never sees a null state.
    auto state = std::make_unique<ParserState>(std::string(utf8, static_cast<std::size_t>(len)), *family);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<MessageParserObject*>(self)->state = state.release();
    return self;
  });
}

void message_parser_dealloc(PyObject* self) {
  // The type is read before the memory is freed; each instance of a heap type holds a reference to
  // it, dropped last.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<MessageParserObject*>(self)->state;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// receive_data and feed: one path, so that both take, refuse and end alike.
// Each outcome of the call also goes to `collector`, if given.
PyObject* parse_chunk(const char* fname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, collect::Collector* collector) {
  return guarded([&]() -> PyObject* {
    ParserState& state = state_of(self);
    // Fails while another call on this parser still holds the borrow, so parsing is never
    // re-entered in the middle of a chunk.
    if (!state.borrow.try_exclusive()) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return nullptr;
    }
    // Declared before argument parsing, so a bad argument still gives the borrow back on return.
    BorrowGuard guard(state.borrow);
    PyObject* obj = nullptr;
    ByteArg data;
    if (!parse_args(fname, {"data"}, args, nargs, kwnames, &obj) || !data.extract(obj, "data")) {
      return nullptr;
    }
    // collector is null for receive_data, so outcomes go nowhere extra.
    state.parser.receive_data(data.span(), collector);
    Py_RETURN_NONE;
  });
}

PyObject* receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return parse_chunk("receive_data", self, args, nargs, kwnames, nullptr);
}

PyObject* feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  RecordCollector records;
  // parse_chunk returns None on success; the reference is dropped here and a failure keeps its
  // exception.
  PyRef done = PyRef::steal(parse_chunk("feed", self, args, nargs, kwnames, &records));
  if (!done) return nullptr;
  return guarded([&]() -> PyObject* { return records.finish(); });
}

PyObject* subscribe(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const MsgParser& parser = state_of(self).parser;
    // Each call opens a separate subscription with the default retention, unlike
    // own_subscription's kNone; no borrow is taken.
    return new_message_stream(channel::make_subscription_handle(parser.sender().subscribe()));
  });
}

// Logs every message of a subscription until its channel ends or it lags.
void start_logging_task(MessageSubscription subscription) {
  channel::start_drain<ParsedItem>(
      std::move(subscription),
      [](const channel::Item<ParsedItem>& item) {
        constexpr char kTarget[] = "runbelt_sdk::proto::enums";
        // Checked first so that no text is built when debug records are off for this target.
        if (!log::enabled(log::Level::Debug, kTarget)) return;
        log::DeviceScope about(*item->device_id);
        std::string text = "Received message, device_id: " + *item->device_id + ", message: ";
        append_envelope_debug(text, item->message);
        log::write(log::Level::Debug, kTarget, text, __FILE__, __LINE__);
      },
      [](channel::DrainEnd end) {
        // Only falling behind is logged; an ordinary end of the channel stops silently.
        if (auto* lag = std::get_if<channel::Lagged>(&end)) {
          RB_LOG(log::Level::Warn, "runbelt_sdk::proto::enums",
                 text::format("Message logging stopped: it fell {} messages behind", lag->missed));
        }
      });
}

PyObject* start_message_stream(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ParserState& state = state_of(self);
    // Fails only while a parse_chunk call holds the borrow exclusively.
    if (!state.borrow.try_shared()) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return nullptr;
    }
    BorrowGuard guard(state.borrow);
    // The background step holds a sender of its own, so the channel stays
    // open until the logging task is subscribed.
    MessageSender sender = state.parser.sender();

    runtime::CancelToken token;
    PendingFuture future;
    if (!create_future(token, future)) return nullptr;
    // The reference is taken before future is moved into the task, after which this frame can no
    // longer reach it.
    PyRef result = PyRef::borrow(future.future.get());
    runtime::WorkerPool::instance().post(
        [sender = std::move(sender), token, future = std::move(future)]() mutable {
          if (token.cancelled()) return;
          start_logging_task(sender.subscribe());
          { MessageSender snapshot = std::move(sender); }  // released before completing
          // If the interpreter lock cannot be taken, the future is left pending.
          Gil gil;
          if (!gil.ok()) return;
          PyRef empty = PyRef::steal(PyTuple_New(0));
          // There is no caller to receive this error, so it is cleared and the future stays
          // pending.
          if (!empty) {
            PyErr_Clear();
            return;
          }
          // false marks the empty tuple as a result rather than an exception.
          complete_future(std::move(future), std::move(empty), false);
        });
    return result.release();
  });
}

// The fastcall entries are cast through a plain function pointer type to fit PyCFunction; the
// flags tell the interpreter their real signature.
PyMethodDef g_methods[] = {
    {"receive_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_data)),
     METH_FASTCALL | METH_KEYWORDS, "receive_data($self, data)\n--\n\n"},
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(feed)),
     METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data)\n--\n\n"},
    {"start_message_stream", start_message_stream, METH_NOARGS, "start_message_stream($self)\n--\n\n"},
    {"subscribe", subscribe, METH_NOARGS, "subscribe($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("MessageParser(device_id, msg_type)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(message_parser_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(message_parser_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and the basic size is just the
// header and the state pointer.
PyType_Spec g_spec = {"runbelt_sdk.MessageParser", sizeof(MessageParserObject), 0,
                      Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// Every call builds a new heap type from the same spec.
PyObject* create_message_parser_class() { return PyType_FromSpec(&g_spec); }

}  // namespace runbelt::py
