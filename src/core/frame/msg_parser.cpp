/*
 * Turns a byte stream, fed in arbitrary chunks, into verified frames and publishes each decoded
 * message on a broadcast channel. receive_data appends slices to a buffer that is read through a
 * moving offset, and parse_buffer repeats parse_one, which locates the header prefix, derives the
 * frame length, checks the checksum and hands the frame to route. After a bad frame or a failed
 * decode the parser steps past the prefix, and resynchronise searches for the next one.
 * expected_length_ and pad_len_ carry a located but incomplete frame across calls. Every problem
 * goes through report or report_more, which write the log record and also tell the current
 * collector.
 */
#include "core/frame/msg_parser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/frame/collector.h"
#include "core/log/log.h"
#include "core/util/crc.h"
#include "core/util/text.h"

namespace runbelt {
namespace {

constexpr char kTarget[] = "runbelt_sdk::proto::msg_parser";
constexpr auto kTrace = log::Level::Trace;

// Little-endian reads serve the version-2 length field and crc16; big-endian reads serve the other
// layout's length field and crc32.
std::uint16_t u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint16_t u16_be(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t u32_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Per-family layout: the prefix to search for, the byte shown in the creation record, the fixed
// header length, and the header version that selects the length and checksum handling.
struct Layout {
  std::vector<std::uint8_t> prefix;
  std::uint8_t project_id;
  std::size_t header_len;
  std::uint8_t header_version;
};

Layout layout_for(MsgType type) {
  switch (type) {
    case MsgType::Treadmill:
    case MsgType::Ivo: {
      const auto id = static_cast<std::uint8_t>(type);
      // Treadmill and Ivo share this layout and differ only in the sixth prefix byte. The 11
      // header bytes are the 6-byte prefix, 2 length bytes, source, destination and a reserved
      // byte.
      return {{'K', 'V', 'R', 'X', 0x02, id}, id, 11, 2};
    }
    case MsgType::Brakka:
      // With version 0, frames of these layouts take the big-endian length and crc32 path, and
      // route then rejects them as an unsupported header version.
      return {{'K', 'v', 'R', 'Q'}, 0, 0, 0};
    default:
      return {{'K', 'V', 'R', 'X', 0x00, 0x00}, 0, 0, 0};
  }
}

using Bytes = std::optional<std::span<const std::uint8_t>>;

// Where a record was written: the caller's file and line. The builtins are
// what std::source_location stands on, and every compiler we build with
// (the fuzzers' clang included) has them.
struct Where {
  const char* file;
  int line;
};

// Writes one log record and hands its text to `give`; `make` builds the
// text only when the log or the call's collector wants it.
template <class Make, class Give>
void log_and_collect(log::Level level, Make&& make, Where at, Give&& give) {
  // The text is built at most once and shared by the log and the collector; when neither wants it,
  // make is never called.
  collect::Collector* collector = collect::current();
  const bool logged = log::enabled(level, kTarget);
  if (!logged && !collector) return;
  const std::string text = make();
  if (logged) log::write(level, kTarget, text, at.file, at.line);
  if (collector) give(*collector, text);
}

// Logs a problem and reports it to the call's collector.
template <class Make>
void report(log::Level level, collect::Problem problem, Make&& make, Bytes data = std::nullopt,
            Where at = {__builtin_FILE(), __builtin_LINE()}) {
  // The Where default is evaluated at the call site, so the record carries the file and line of
  // the report call, not of this helper.
  log_and_collect(level, make, at, [&](collect::Collector& c, const std::string& text) {
    c.problem(problem, text, data);
  });
}

// The second log record of a problem the log tells in two.
template <class Make>
void report_more(log::Level level, Make&& make, Where at = {__builtin_FILE(), __builtin_LINE()}) {
  // The collector receives this text as an amendment to the problem it recorded last, not as a new
  // problem.
  log_and_collect(level, make, at, [](collect::Collector& c, const std::string& text) { c.amend(text); });
}

// ContentError comes from a failed DFU record in route; any kind not listed counts as Unsupported.
collect::Problem problem_of(const ProtocolError& error) {
  switch (error.kind) {
    case ProtocolError::Kind::DecryptError: return collect::Problem::Decrypt;
    case ProtocolError::Kind::DecodingError: return collect::Problem::Decode;
    case ProtocolError::Kind::ContentError: return collect::Problem::DfuRecord;
    default: return collect::Problem::Unsupported;
  }
}

}  // namespace

// Opens a channel of kChannelCapacity items that retains nothing, then delegates so the pair can
// be split into the sender and the initial subscription.
MsgParser::MsgParser(std::string device_id, MsgType msg_type, FrameHandler& handler)
    : MsgParser(std::move(device_id), msg_type, handler,
                channel::Broadcast<ParsedItem>::open(kChannelCapacity,
                                                     channel::Retention::kNone)) {}

MsgParser::MsgParser(std::string device_id, MsgType msg_type, FrameHandler& handler,
                     Channel channel)
    : device_id_(std::make_shared<const std::string>(std::move(device_id))),
      msg_type_(msg_type),
      handler_(handler),
      sender_(std::move(channel.first)),
      initial_subscription_(std::move(channel.second)) {
  Layout layout = layout_for(msg_type);
  header_prefix_ = std::move(layout.prefix);
  header_len_ = layout.header_len;
  header_version_ = layout.header_version;
  // The scope tags the creation record with this parser's device id.
  log::DeviceScope about(*device_id_);
  RB_LOG(log::Level::Debug, kTarget,
         text::format("ParserType: {}, Project ID: 0x{}, Header version: {}, header_prefix: {}",
                      msg_type_name(msg_type), text::hex_lower(layout.project_id),
                      static_cast<unsigned>(header_version_), text::hex_list(header_prefix_)));
}

void MsgParser::receive_data(std::span<const std::uint8_t> chunk, collect::Collector* collector) {
  // Every record of this call, the payload handler's included, is about
  // this parser's bytes, and every outcome goes to this call's collector.
  log::DeviceScope about(*device_id_);
  // report and parse_one find the collector through collect::current(), not through a parameter.
  collect::Scope outcomes(collector);
  // An empty chunk is reported and leaves the buffer and any partial frame untouched.
  if (chunk.empty()) {
    report(log::Level::Error, collect::Problem::EmptyChunk,
           [] { return std::string("Data should not be empty"); });
    return;
  }
  // The bound is on what the parser holds, not on what one call may pass: a
  // chunk larger than the free space goes in slices, parsed as they arrive.
  while (!chunk.empty()) {
    // Compacting before each slice moves the unread bytes to the front, so the free space is
    // BUFFER_MAX_SIZE - buffered().
    compact();
    if (buffered() == BUFFER_MAX_SIZE) {
      // Only reachable if parsing freed nothing; those bytes cannot be kept.
      report(log::Level::Error, collect::Problem::Overflow, [&] {
        return text::format("Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                            BUFFER_MAX_SIZE, buffered(), chunk.size());
      });
      // A version-2 frame is at most 11 + 65535 + 2 = 65548 bytes, below the bound. Clearing also
      // forgets a located frame's length, so parsing restarts with a prefix search.
      buf_.clear();
      expected_length_ = pad_len_ = 0;
    }
    // For example, with 81000 bytes held and a 2000-byte chunk, 920 bytes go in and are parsed,
    // and the other 1080 go in on the next pass.
    const std::size_t n = std::min(BUFFER_MAX_SIZE - buffered(), chunk.size());
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    chunk = chunk.subspan(n);
    parse_buffer();
  }
}

void MsgParser::compact() {
  if (start_ == 0) return;
  // Erasing happens once per slice, so consuming a frame costs only an offset bump.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

std::size_t MsgParser::find_prefix(std::size_t from) const {
  const auto bytes = live();
  const std::size_t plen = header_prefix_.size();
  // Fewer live bytes than the prefix cannot hold a whole one.
  if (bytes.size() < plen) return std::string::npos;
  const std::uint8_t* base = bytes.data();
  // end is one past the last position where a whole prefix still fits, so memcmp never reads past
  // the live bytes.
  const std::uint8_t* end = base + bytes.size() - plen + 1;
  for (const std::uint8_t* p = base + from; p < end;) {
    // memchr jumps to the next candidate first byte; a mismatch advances by one byte, so
    // overlapping candidates are still tried.
    p = static_cast<const std::uint8_t*>(std::memchr(p, header_prefix_[0], static_cast<std::size_t>(end - p)));
    if (!p) break;
    if (std::memcmp(p, header_prefix_.data(), plen) == 0) return static_cast<std::size_t>(p - base);
    ++p;
  }
  return std::string::npos;
}

std::size_t MsgParser::partial_prefix_tail() const {
  const auto bytes = live();
  // Tries the longest candidate first, at most one byte short of a whole prefix. For example, live
  // bytes ending in 'K','V' return 2 for a prefix that starts 'K','V','R'.
  for (std::size_t k = std::min(header_prefix_.size() - 1, bytes.size()); k > 0; --k) {
    if (std::memcmp(bytes.data() + bytes.size() - k, header_prefix_.data(), k) == 0) return k;
  }
  return 0;
}

void MsgParser::parse_buffer() {
  // Each Continue comes from next_frame_check after a frame was consumed or dropped.
  while (parse_one() == Pass::Continue) {
  }
}

MsgParser::Pass MsgParser::parse_one() {
  std::size_t len = buffered();
  // At most a header's worth of bytes cannot hold a frame; for version 2 this waits for at least
  // 12 bytes.
  if (len <= header_len_) {
    RB_LOG(kTrace, kTarget, text::format("Buffer length: {}", len));
    return Pass::Stop;
  }

  // A nonzero expected_length_ means a prefix already sits at the front with its length known, so
  // the search is skipped.
  if (expected_length_ == 0) {
    const std::size_t pos = find_prefix();
    if (pos == std::string::npos) {
      // A prefix may be arriving split across chunks: keep its beginning.
      const std::size_t drop = len - partial_prefix_tail();
      if (drop > 0) {
        const auto dropped = live().first(drop);
        report(log::Level::Warn, collect::Problem::NoHeader, [&] {
          return text::format("Proto header is mismatch, drop the message, buffer: {}",
                              text::hex_list(dropped));
        }, dropped);
        report_more(log::Level::Warn,
                    [&] { return text::format("header_prefix: {}", text::hex_list(header_prefix_)); });
        consume(drop);
      }
      return Pass::Stop;
    }
    // Bytes ahead of the prefix are reported with their content and skipped, so the prefix sits at
    // offset 0 for the length reads below.
    if (pos > 0) {
      const auto skipped = live().first(pos);
      report(log::Level::Warn, collect::Problem::ForeignBytes, [&] {
        return text::format("Found header at index: {}, unexpected_data: {}", pos,
                            text::dec_list(skipped));
      }, skipped);
      consume(pos);
    }

    // Without the length field yet, wait for the next chunk.
    len = buffered();
    const std::uint8_t* head = live().data();
    if (header_version_ == 2) {
      // expected_length_ stays 0, so the next call finds this prefix again at offset 0.
      if (len < header_len_) return Pass::Stop;
      // The length counts header, payload and crc16; for example, a length field of 20 gives 11 +
      // 20 + 2 = 33.
      expected_length_ = header_len_ + u16_le(head + 6) + 2;
      pad_len_ = 0;
    } else {
      if (len < 8) return Pass::Stop;
      const std::size_t l = u16_be(head + 6);
      // The length is padded to a multiple of 4, plus a 4-byte crc32. For example, l = 5 gives pad
      // 3 and 5 + 3 + 4 = 12, while l = 8 gives pad 0 and 12.
      pad_len_ = (4 - l % 4) % 4;
      expected_length_ = l + pad_len_ + 4;
    }
  }
  if (expected_length_ > len) {
    RB_LOG(kTrace, kTarget, text::format("Expected length: {}, buffer length: {}", expected_length_, len));
    return Pass::Stop;
  }

  const auto frame = live().first(expected_length_);
  const std::size_t plen = header_prefix_.size();
  if (header_version_ == 2) {
    const std::uint16_t stored = u16_le(frame.data() + frame.size() - 2);
    // crc16 covers every byte before the stored checksum, header included, matching
    // MsgBuilder::build.
    const std::uint16_t computed = crc16(frame.first(frame.size() - 2));
    if (stored != computed) {
      report(log::Level::Error, collect::Problem::Checksum, [&] {
        return text::format("CRC16 verification failed, expected: {}, calculated: {}, expected_length: {}, buffer: {}",
                            text::hex_upper(stored, 4), text::hex_upper(computed, 4),
                            expected_length_, text::hex_list(frame));
      }, frame);
      report_more(log::Level::Error, [] { return std::string("CRC verification failed"); });
      // Skipping only the prefix, not the claimed length, lets resynchronise find a real frame
      // that begins inside the damaged one.
      consume(plen);
      return resynchronise();
    }
  } else {
    const std::uint32_t stored = u32_be(frame.data() + frame.size() - 4);
    // crc32 covers the padding as well as the header and payload.
    const std::uint32_t computed = crc32(frame.first(frame.size() - 4));
    if (stored != computed) {
      report(log::Level::Error, collect::Problem::Checksum, [&] {
        return text::format("CRC32 verification failed, expected: {}, calculated: {}",
                            text::hex_upper(stored, 8), text::hex_upper(computed, 8));
      });
      report_more(log::Level::Error, [] { return std::string("CRC verification failed"); });
      consume(plen);
      return resynchronise();
    }
  }
  RB_LOG(kTrace, kTarget, text::format("CRC verification passed, buffer: {}", text::hex_list(frame)));

  auto result = route(frame);
  if (!result) {
    const auto make = [&] {
      return text::format("Failed to parse message, error: {}", result.error().debug_string());
    };
    // The payload handler has already reported a decoding failure, with the
    // first of its two records.
    if (result.error().kind == ProtocolError::Kind::DecodingError) {
      report_more(log::Level::Error, make);
    } else {
      report(log::Level::Error, problem_of(result.error()), make);
    }
    consume(plen);
    return resynchronise();
  }
  // Built in place in the shared block: a temporary ParsedItem would move
  // the whole record (every optional sub-message) once more per frame.
  auto item = std::make_shared<const ParsedItem>(device_id_, std::move(result).value());
  // With a collector, DFU records are also rendered to JSON for it; a rendering failure is
  // reported as unrenderable, but the item is still sent.
  if (collect::Collector* collector = collect::current();
      collector && std::holds_alternative<dfu::DfuFrame>(item->message)) {
    std::string json;
    if (auto rendered = append_envelope_json(json, item->message)) {
      collector->firmware(json);
    } else {
      collector->unrenderable(unrenderable_reason(rendered.error()));
    }
  }
  sender_.send(std::move(item));
  consume(expected_length_);
  // Resetting the lengths makes the next pass start with a prefix search.
  expected_length_ = pad_len_ = 0;
  return next_frame_check();
}

MsgParser::Pass MsgParser::resynchronise() {
  expected_length_ = pad_len_ = 0;
  const std::size_t pos = find_prefix();
  if (pos == std::string::npos) {
    // Keeps only a possible prefix beginning at the end, without a report. For example, 40 bytes
    // with a 2-byte partial tail drop 38.
    consume(buffered() - partial_prefix_tail());
    return Pass::Stop;
  }
  consume(pos);
  return next_frame_check();
}

MsgParser::Pass MsgParser::next_frame_check() {
  // A whole buffered prefix is required, not just leftover bytes, so a buffer holding only foreign
  // bytes stops the loop and waits.
  if (buffered() >= header_prefix_.size() && find_prefix() != std::string::npos) {
    RB_LOG(kTrace, kTarget, std::string("parsing next message"));
    return Pass::Continue;
  }
  return Pass::Stop;
}

Result<TreadmillMessage, ProtocolError> MsgParser::route(std::span<const std::uint8_t> frame) {
  const std::size_t checksum_len = header_version_ == 2 ? 2 : 4;
  // The payload lies between the fixed header and the padding plus checksum. For example, a
  // 33-byte version-2 frame gives end 31 and payload bytes 11 to 30; nothing in between gives an
  // empty span.
  const std::size_t end = frame.size() - pad_len_ - checksum_len;
  const auto payload = end > header_len_ ? frame.subspan(header_len_, end - header_len_)
                                         : std::span<const std::uint8_t>{};
  if (header_version_ == 0) return Err{ProtocolError::unsupported_header_version(msg_type_, 0)};

  // Source and destination are header bytes 8 and 9, after the prefix and the length field.
  const std::uint8_t source = frame[8], destination = frame[9];
  RB_LOG(kTrace, kTarget,
         text::format("Source module: {}, Destination module: {}, payload: {}",
                      static_cast<unsigned>(source), static_cast<unsigned>(destination),
                      text::dec_list(payload)));
  // Only Treadmill frames are decoded; Ivo frames share the layout, pass the checksum and fail
  // here as an unknown protocol type.
  if (msg_type_ != MsgType::Treadmill) return Err{ProtocolError::unknown_proto_type(msg_type_)};
  // Frames for the DFU module are decoded here and never reach the handler; a failed decode
  // becomes a ContentError, which problem_of reports as a DFU record problem.
  if (destination == kDfuDestinationModule) {
    auto dfu = dfu::parse_dfu_frame(payload);
    if (!dfu) {
      return Err{ProtocolError::wrapping(ProtocolError::Kind::ContentError, "parse_dfu_frame error")};
    }
    return TreadmillMessage{std::move(dfu->frame)};
  }
  // The handler runs inside this call, on the parser's thread.
  return handler_.handle_payload(payload);
}

}  // namespace runbelt
