// The MessageStream Python class: an async iterator over one subscription of
// a parser's channel, yielding each message as JSON bytes.
#pragma once

#include <memory>

#include "core/channel/subscription_handle.h"
#include "core/message/treadmill_message.h"
#include "python/py_ref.h"

namespace runbelt::py {

using MessageHandle = std::shared_ptr<channel::SubscriptionHandle<ParsedItem>>;

// Builds the class; null with an exception set.
PyObject* create_message_stream_class();

// Adds StreamLagged and StreamEnded, the RuntimeError subclasses a read
// fails with, to the module. False with an exception set.
bool add_stream_errors(PyObject* module);

// A new stream reading `handle`. Needs the class to exist.
PyObject* new_message_stream(MessageHandle handle);

}  // namespace runbelt::py
