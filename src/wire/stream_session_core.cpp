// What nghttp2 calls back with while it reads and writes a stream session's bytes.
#include "wire/stream_session_core.hpp"

#include <algorithm>

namespace tulvex::wire {

// Turns what nghttp2 reports into listener calls and keeps the byte accounts of a session. A head
// is gathered by on_begin_headers, filled by on_header and handed over by on_frame_recv; body
// bytes go through on_data_chunk and stay in `unconsumed` until consume gives them back to the
// flow-control windows. In the other direction, read_body drains a stream's Outbox and defers when
// it runs dry, until resume wakes it. Callbacks reach the shared Impl through the user pointer.
// The first reason passed to end is kept, so later failures do not hide the original cause.
void StreamSession::Impl::end(std::string why) {
  if (ended.empty()) ended = std::move(why);
}

void StreamSession::Impl::check(int rv, std::string_view what) {
  if (rv < 0 && nghttp2_is_fatal(rv)) end(std::string(what) + " failed: " + nghttp2_strerror(rv));
}

// Unprintable bytes become '?' and at most 200 bytes are taken, so "a\nb" adds " (a?b)" to the
// error's name. Bytes from 0x80 up fail the test whether char is signed or not.
std::string StreamSession::Impl::goaway_text(const nghttp2_goaway& g) {
  std::string text = nghttp2_http2_strerror(g.error_code);
  if (g.opaque_data_len) {
    std::string said;
    for (std::size_t i = 0; i < g.opaque_data_len && i < 200; ++i) {
      const char c = static_cast<char>(g.opaque_data[i]);
      said += c >= 0x20 && c < 0x7f ? c : '?';
    }
    text += " (" + said + ")";
  }
  return text;
}

int StreamSession::Impl::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_GOAWAY) return 0;
  auto& self = of(user);
  if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self.broken = true;
  self.end("this side said goodbye: " + goaway_text(frame->goaway));
  return 0;
}

int StreamSession::Impl::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // A trailer block finds the entry of its first head: the byte count starts again, but `reported`
  // is kept, and that is how trailers are recognised.
  auto& box = self.in[frame->hd.stream_id];
  box.head.clear();
  box.bytes = 0;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.live.insert(frame->hd.stream_id);
  return 0;
}

int StreamSession::Impl::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                                   std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                                   std::uint8_t, void* user) {
  auto& self = of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& box = self.in[frame->hd.stream_id];
  // The 32 is HTTP/2's own allowance per field in a header list's size: ":status" with "200"
  // counts 7 + 3 + 32 = 42.
  box.bytes += name_size + value_size + 32;
  if (box.bytes > self.limits.max_head_bytes || box.head.size() >= self.limits.max_head_pairs)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset, the connection goes on
  if (box.reported) return 0;                      // trailer fields are read and dropped
  box.head.emplace_back(std::string(reinterpret_cast<const char*>(name), name_size),
                        std::string(reinterpret_cast<const char*>(value), value_size));
  return 0;
}

int StreamSession::Impl::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = of(user);
  const std::int32_t id = frame->hd.stream_id;
  const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    auto it = self.in.find(id);
    if (it == self.in.end()) return 0;
    Inbox& box = it->second;
    if (box.reported) {
      if (ended) self.listener.on_end(id);
      return 0;
    }
    // `reported` stays false after a 1xx head, so the next HEADERS frame is still taken as the
    // real answer.
    if (self.role == Role::client && !box.head.empty() && box.head.front().first == ":status" &&
        box.head.front().second.size() == 3 && box.head.front().second[0] == '1') {
      box.head.clear();  // an interim answer
      box.bytes = 0;
      return 0;
    }
    box.reported = true;
    self.listener.on_head(id, std::move(box.head), ended);
    // A moved-from list has no specified content, so a fresh one replaces it. `box` is still used
    // here, so the entry must outlive on_head.
    box.head = HeaderList();
  } else if (frame->hd.type == NGHTTP2_DATA && ended) {
    self.listener.on_end(id);
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    self.end("the peer said goodbye: " + goaway_text(frame->goaway));
  }
  return 0;
}

int StreamSession::Impl::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                       std::size_t size, void* user) {
  auto& self = of(user);
  if (size == 0) return 0;
  if (self.released.contains(id)) {
    self.give_back(id, size);  // nobody reads it any more
    return 0;
  }
  // Counted before the listener is told, so that a consume called from inside on_data finds the
  // bytes.
  self.unconsumed[id] += size;
  self.unconsumed_total += size;
  self.listener.on_data(id, {data, size});
  return 0;
}

int StreamSession::Impl::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
  auto& self = of(user);
  self.drop_outbox(id);
  self.in.erase(id);
  self.released.erase(id);  // nothing more arrives for it
  // `unconsumed` is left alone here, since a reader may still hold bytes of a closed stream.
  if (self.live.erase(id)) self.listener.on_close(id, error);
  return 0;
}

void StreamSession::Impl::drop_outbox(std::int32_t id) {
  auto it = out.find(id);
  if (it == out.end()) return;
  queued_total -= it->second.size();
  out.erase(it);
}

void StreamSession::Impl::give_back(std::int32_t id, std::size_t n) {
  if (n) check(nghttp2_session_consume(session, id, n), "consume");
}

void StreamSession::Impl::consume(std::int32_t id, std::size_t n) {
  auto it = unconsumed.find(id);
  if (it == unconsumed.end()) return;
  // The clamp keeps the window from opening by more than arrived: with 100 bytes outstanding,
  // consume(id, 150) gives back 100, and a repeat does nothing.
  n = std::min(n, it->second);
  it->second -= n;
  unconsumed_total -= n;
  if (it->second == 0) unconsumed.erase(it);
  give_back(id, n);
}

ssize_t StreamSession::Impl::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                       std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& self = of(user);
  auto it = self.out.find(id);
  if (it == self.out.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Outbox& box = it->second;
  const std::size_t n = box.take(buf, length);
  self.queued_total -= n;
  // EOF can go out with the last bytes. An open box that was just emptied returns its n first; the
  // next call takes 0 and defers.
  if (box.size() == 0) {
    if (box.ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      box.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// The entries point into `head`, which must stay alive and unchanged until nghttp2 has copied them
// on submit. Names are lower-cased in place.
std::vector<nghttp2_nv> StreamSession::Impl::to_nv(HeaderList& head) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(head.size());
  for (auto& [name, value] : head) {
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                  name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

void StreamSession::Impl::resume(std::int32_t id, Outbox& box) {
  if (!box.deferred) return;
  box.deferred = false;
  nghttp2_session_resume_data(session, id);
}

}  // namespace tulvex::wire
