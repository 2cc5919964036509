// The benchmark floor: what the core costs per frame without Python.
//
// Reads a stream of Treadmill frames (as bench/run.py writes it) and times,
// per frame, the steps the module runs for every received frame:
//   crc16 -> crypto::open_payload (key derived once per process) -> decode_sensor_app ->
//   append_json into a fresh 128-byte buffer;
// then each step on its own, and the whole core path (MsgParser with the
// PayloadHandler and do-nothing callbacks, publishing on its channel) fed in
// the chunkings the runner asks for.
//
//   runbelt_floor STREAM [--reps N] [--chunks frame,20,4096,0] [--dump-json] [--core-only]
//
// A chunk size of 0 means the whole stream in one call. Prints one JSON
// object of median nanoseconds per frame; --dump-json prints each frame's
// JSON text on its own line instead, so the runner can check that the floor
// renders exactly what the module does. --core-only times only the core
// path, for a profiler.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/payload_cipher.h"
#include "core/dispatch/payload_handler.h"
#include "core/frame/msg_parser.h"
#include "core/schema/decoder.h"
#include "core/schema/json.h"
#include "core/util/crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLen = 11;
constexpr std::size_t kCrcLen = 2;

// Whatever a timed loop produced, so the optimiser cannot drop the loop.
volatile std::size_t g_sink = 0;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "runbelt_floor: %s\n", why.c_str());
  std::exit(2);
}

// The frames of the stream, by their length fields; the runner only ever
// writes whole, valid frames back to back.
std::vector<std::span<const std::uint8_t>> split_frames(const Bytes& stream) {
  std::vector<std::span<const std::uint8_t>> frames;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < kHeaderLen) die("stream ends inside a frame header");
    const std::size_t len = stream[at + 6] | (stream[at + 7] << 8);
    const std::size_t total = kHeaderLen + len + kCrcLen;
    if (stream.size() - at < total) die("stream ends inside a frame");
    frames.emplace_back(stream.data() + at, total);
    at += total;
  }
  return frames;
}

std::span<const std::uint8_t> payload_of(std::span<const std::uint8_t> frame) {
  return frame.subspan(kHeaderLen, frame.size() - kHeaderLen - kCrcLen);
}

template <class F>
double median_ns_per_frame(int reps, std::size_t frames, F&& pass) {
  std::vector<double> samples;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    pass();
    const auto t1 = Clock::now();
    samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                      static_cast<double>(frames));
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The per-frame steps of the module, one frame. Returns the JSON size (0 on
// any failure, which the runner's stream never causes).
std::size_t one_frame(std::span<const std::uint8_t> frame, std::string* json_out) {
  const std::uint16_t stored =
      static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
  if (runbelt::crc16(frame.first(frame.size() - kCrcLen)) != stored) return 0;
  auto plaintext = runbelt::crypto::open_payload(payload_of(frame));
  if (!plaintext) return 0;
  auto decoded = runbelt::schema::decode_sensor_app(plaintext->span());
  if (!decoded) return 0;
  std::string json;
  json.reserve(128);
  if (!runbelt::schema::append_json(json, decoded.value())) json.clear();
  if (json_out) *json_out = json;
  return json.size();
}

class QuietCallbacks final : public runbelt::dispatch::Callbacks {
 public:
  void message(std::string_view json) override { g_sink = g_sink + json.size(); }
  void abnormal_event(const std::array<std::uint32_t, 4>& args) override { g_sink = g_sink + args[0]; }
  void gait_data(const std::array<std::uint32_t, 7>& args) override { g_sink = g_sink + args[0]; }
};

// Median nanoseconds per frame of the per-frame steps together, then of
// each step alone (on inputs prepared by the step before it).
struct StepFigures {
  double steps = 0, crc = 0, derive = 0, open = 0, decode = 0, json = 0;
};

StepFigures time_steps(const std::vector<std::span<const std::uint8_t>>& frames, int reps) {
  const std::size_t n = frames.size();
  StepFigures f;
  f.steps = median_ns_per_frame(reps, n, [&] {
    for (const auto& frame : frames) g_sink = g_sink + one_frame(frame, nullptr);
  });

  std::vector<runbelt::crypto::SecureBytes> plaintexts;
  std::vector<runbelt::schema::SensorApp> records;
  for (const auto& frame : frames) {
    auto opened = runbelt::crypto::open_payload(payload_of(frame));
    if (!opened) die("a frame of the stream does not open");
    auto decoded = runbelt::schema::decode_sensor_app(opened->span());
    if (!decoded) die("a payload of the stream does not decode");
    plaintexts.push_back(std::move(opened).value());
    records.push_back(std::move(decoded).value());
  }
  f.crc = median_ns_per_frame(reps, n, [&] {
    for (const auto& frame : frames) g_sink = g_sink + runbelt::crc16(frame.first(frame.size() - kCrcLen));
  });
  f.derive = median_ns_per_frame(reps, n, [&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto key = runbelt::crypto::derive_payload_key();
      g_sink = g_sink + (key ? (*key)[0] : 0u);
    }
  });
  f.open = median_ns_per_frame(reps, n, [&] {
    for (const auto& frame : frames) {
      auto opened = runbelt::crypto::open_payload(payload_of(frame));
      g_sink = g_sink + (opened ? opened->size() : 0u);
    }
  });
  f.decode = median_ns_per_frame(reps, n, [&] {
    for (const auto& p : plaintexts) {
      auto decoded = runbelt::schema::decode_sensor_app(p.span());
      g_sink = g_sink + decoded.ok();
    }
  });
  f.json = median_ns_per_frame(reps, n, [&] {
    for (const auto& r : records) {
      std::string text;
      text.reserve(128);
      (void)runbelt::schema::append_json(text, r);
      g_sink = g_sink + text.size();
    }
  });
  return f;
}

std::vector<std::size_t> parse_chunks(const std::string& spec) {
  std::vector<std::size_t> out;  // SIZE_MAX stands for "one frame per chunk"
  std::size_t at = 0;
  while (at <= spec.size()) {
    const std::size_t comma = std::min(spec.find(',', at), spec.size());
    const std::string item = spec.substr(at, comma - at);
    if (item == "frame") {
      out.push_back(SIZE_MAX);
    } else {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0') die("bad chunk size: " + item);
      out.push_back(static_cast<std::size_t>(v));
    }
    at = comma + 1;
  }
  return out;
}

std::string chunk_name(std::size_t chunk) {
  if (chunk == SIZE_MAX) return "frame";
  return std::to_string(chunk);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int reps = 5;
  std::string chunk_spec = "frame,20,4096,0";
  bool dump = false;
  bool core_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--chunks" && i + 1 < argc) {
      chunk_spec = argv[++i];
    } else if (arg == "--dump-json") {
      dump = true;
    } else if (arg == "--core-only") {
      core_only = true;
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = std::string(arg);
    } else {
      die("usage: runbelt_floor STREAM [--reps N] [--chunks frame,20,4096,0] [--dump-json] [--core-only]");
    }
  }
  if (path.empty()) die("no stream file given");
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto frames = split_frames(stream);
  if (frames.empty()) die("empty stream");
  const std::size_t n = frames.size();

  if (dump) {
    for (const auto& frame : frames) {
      std::string json;
      one_frame(frame, &json);
      std::fwrite(json.data(), 1, json.size(), stdout);
      std::fputc('\n', stdout);
    }
    return 0;
  }

  // Warm-up: fetches the algorithms once, faults the pages in.
  for (const auto& frame : frames) g_sink = g_sink + one_frame(frame, nullptr);

  const StepFigures f = core_only ? StepFigures{} : time_steps(frames, reps);

  // The whole core path in each chunking, on one long-lived parser: its
  // channel fills up and then overwrites, as the module-level parser's does.
  QuietCallbacks callbacks;
  runbelt::dispatch::PayloadHandler handler(callbacks);
  runbelt::MsgParser parser("floor", runbelt::MsgType::Treadmill, handler);
  std::string core_json;
  for (const std::size_t chunk : parse_chunks(chunk_spec)) {
    std::vector<std::span<const std::uint8_t>> pieces;
    if (chunk == SIZE_MAX) {
      pieces = frames;
    } else {
      const std::size_t size = chunk == 0 ? stream.size() : chunk;
      for (std::size_t at = 0; at < stream.size(); at += size) {
        pieces.emplace_back(stream.data() + at, std::min(size, stream.size() - at));
      }
    }
    auto feed = [&] {
      for (const auto& piece : pieces) parser.receive_data(piece);
    };
    feed();
    const double ns = median_ns_per_frame(reps, n, feed);
    if (!core_json.empty()) core_json += ',';
    core_json += '"';
    core_json += chunk_name(chunk);
    core_json += "\":";
    core_json += std::to_string(ns);
  }
  if (parser.buffered() != 0) die("the core parser kept bytes of a whole stream");

  std::printf(
      "{\"frames\":%zu,\"bytes\":%zu,\"steps\":%f,\"crc16\":%f,\"derive_key\":%f,"
      "\"open_payload\":%f,\"decode\":%f,\"json\":%f,\"core\":{%s}}\n",
      n, stream.size(), f.steps, f.crc, f.derive, f.open, f.decode, f.json, core_json.c_str());
  return 0;
}
