// Reading the events of a text/event-stream answer from its bytes as they pass, in pieces of any size
// (the event stream format of the HTML standard, "Server-sent events").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tulvex::tunnel {

/// One dispatched event. `id` is the last event id in force when it was dispatched (the standard's
/// "last event ID"), which an event without an id field inherits.
struct SseEvent {
  std::string id;
  std::string event;  // "message" when the stream named none
  std::string data;   // data lines joined by LF, up to the limit
  bool data_cut = false;
  std::optional<std::uint64_t> retry;  // a retry field of digits only, as it came with this event
};

/// Reads one event stream. Lines end in CR, LF or CR LF (a CR at the end of one piece and an LF at the
/// start of the next make one end); a UTF-8 byte order mark at the very start is skipped; comments and
/// unknown fields are ignored; an event is dispatched at a blank line, and one with no data is not.
class SseReader {
 public:
  /// `max_data`: bytes of data kept per event (the rest is counted out); `max_line`: bytes of one line
  /// read at most, the rest of a longer line being dropped.
  explicit SseReader(std::size_t max_data = std::size_t{64} << 10, std::size_t max_line = std::size_t{64} << 10)
      : max_data_(max_data), max_line_(max_line) {}

  /// Reads `bytes`, appending the events they complete to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<SseEvent>& out);

 private:
  void line_done(std::vector<SseEvent>& out);

  std::size_t max_data_;
  std::size_t max_line_;
  std::string line_;
  bool line_cut_ = false;
  bool after_cr_ = false;
  std::size_t bom_seen_ = 0;  // bytes of the byte order mark matched at the start
  bool started_ = false;
  std::string last_id_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool data_cut_ = false;
  std::optional<std::uint64_t> retry_;
};

}  // namespace tulvex::tunnel
