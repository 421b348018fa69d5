// The event stream reader: lines split on any of the three line ends, fields applied, events
// dispatched at blank lines.
#include "tunnel/sse_events.hpp"

#include <algorithm>
#include <string_view>

namespace tulvex::tunnel {

namespace {
constexpr std::uint8_t kBom[] = {0xef, 0xbb, 0xbf};
}  // namespace

void SseReader::feed(std::span<const std::uint8_t> bytes, std::vector<SseEvent>& out) {
  std::size_t i = 0;
  // The byte order mark may itself come in pieces; bytes that only began like one are text.
  while (!started_ && i < bytes.size()) {
    if (bytes[i] == kBom[bom_seen_]) {
      ++i;
      if (++bom_seen_ == sizeof kBom) started_ = true;
      continue;
    }
    started_ = true;
    line_.append(reinterpret_cast<const char*>(kBom), bom_seen_);
  }
  for (; i < bytes.size(); ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      line_done(out);
      continue;
    }
    if (line_.size() < max_line_)
      line_ += c;
    else
      line_cut_ = true;
  }
}

void SseReader::line_done(std::vector<SseEvent>& out) {
  const std::string_view line = line_;
  if (line.empty()) {
    if (has_data_) {
      SseEvent e;
      e.id = last_id_;
      e.event = event_.empty() ? "message" : event_;
      e.data = std::move(data_);
      e.data_cut = data_cut_;
      e.retry = retry_;
      out.push_back(std::move(e));
    }
    data_.clear();
    event_.clear();
    has_data_ = false;
    data_cut_ = false;
    retry_.reset();
  } else if (line.front() != ':') {
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Lines after the first are joined by LF; what passes the limit is only marked.
      const std::size_t need = (has_data_ ? 1 : 0) + value.size();
      const std::size_t room = max_data_ - std::min(max_data_, data_.size());
      std::string piece = has_data_ ? "\n" : "";
      piece += value;
      data_.append(piece, 0, std::min(room, need));
      data_cut_ |= need > room || line_cut_;
      has_data_ = true;
    } else if (field == "event") {
      event_ = value;
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) last_id_ = value;
    } else if (field == "retry") {
      if (!value.empty() && std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
          value.size() <= 19)
        retry_ = std::stoull(std::string(value));
    }
  }
  line_.clear();
  line_cut_ = false;
}

}  // namespace tulvex::tunnel
