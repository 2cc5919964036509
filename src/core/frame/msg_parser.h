// The incremental stream parser: chunks in, verified frames out.
//
// Each receive_data() appends a chunk to a bounded buffer and takes out every
// complete frame in it, in stream order. Foreign or damaged bytes are logged
// and dropped, and the parser resynchronises on the next header prefix.
// Encrypted Treadmill payloads go to the FrameHandler, payloads addressed to
// the DFU module to parse_dfu_frame; each message is published on the
// parser's channel. Nothing is ever raised: every failure is a log record.
//
// Chunk boundaries never cost a frame: a prefix split across chunks is kept,
// a located prefix whose length field has not arrived yet waits, and a chunk
// larger than the free space is taken in slices.
//
// Cost per frame does not depend on the chunk: consumed bytes advance a read
// offset, and the buffer is compacted once per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/channel/broadcast.h"
#include "core/frame/collector.h"
#include "core/frame/frame_handler.h"
#include "core/protocol/msg_type.h"

namespace runbelt {

// The most bytes a parser holds at once.
inline constexpr std::size_t BUFFER_MAX_SIZE = 81920;
// Items a parser's channel holds at most for a reader that falls behind,
// before it overwrites the oldest.
inline constexpr std::size_t kChannelCapacity = 16384;

using MessageSender = channel::Sender<ParsedItem>;
using MessageSubscription = channel::Subscription<ParsedItem>;

class MsgParser {
 public:
  // Logs the creation record. `handler` must outlive the parser.
  MsgParser(std::string device_id, MsgType msg_type, FrameHandler& handler);

  // Feeds one chunk. Callbacks run inside this call (through the handler);
  // the parser is not re-entrant. With a collector, every outcome of the
  // call is also reported to it, in order (see collector.h).
  void receive_data(std::span<const std::uint8_t> chunk, collect::Collector* collector = nullptr);

  // The sending side of this parser's channel.
  const MessageSender& sender() const { return sender_; }
  const std::shared_ptr<const std::string>& device_id() const { return device_id_; }
  MsgType msg_type() const { return msg_type_; }
  // Bytes held for a frame not yet complete.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  enum class Pass { Continue, Stop };
  using Channel = std::pair<MessageSender, MessageSubscription>;

  MsgParser(std::string device_id, MsgType msg_type, FrameHandler& handler, Channel channel);

  void parse_buffer();
  Pass parse_one();
  Pass resynchronise();
  Pass next_frame_check();
  std::span<const std::uint8_t> live() const { return {buf_.data() + start_, buf_.size() - start_}; }
  void consume(std::size_t n) { start_ += n; }
  void compact();
  // Position of the first whole prefix at or after `from` in the live bytes.
  std::size_t find_prefix(std::size_t from = 0) const;
  // Length of the longest tail of the live bytes that begins a prefix.
  std::size_t partial_prefix_tail() const;
  Result<TreadmillMessage, ProtocolError> route(std::span<const std::uint8_t> frame);

  std::shared_ptr<const std::string> device_id_;
  MsgType msg_type_;
  std::vector<std::uint8_t> header_prefix_;
  std::size_t header_len_;
  std::uint8_t header_version_;
  FrameHandler& handler_;

  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // read offset into buf_
  std::size_t expected_length_ = 0;
  std::size_t pad_len_ = 0;

  MessageSender sender_;
  // Kept for the parser's whole life and never read: it holds the channel's
  // first place and retains nothing, so a parser nobody reads keeps no
  // messages.
  MessageSubscription initial_subscription_;
};

}  // namespace runbelt
