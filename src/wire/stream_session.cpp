// Streams over nghttp2's memory interface: no socket, no timer, one thread.
#include "wire/stream_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tulvex::wire {

namespace {

/// Body bytes of one stream waiting for the peer's window, in the pieces they were written in: no piece
/// grows past what it holds (one growing string doubled its capacity, so a stream held back at its room
/// held up to twice its bytes), and a piece is freed once sent.
struct Outbox {
  /// Writes this small join the last piece instead of taking one of their own.
  static constexpr std::size_t kJoin = 4096;

  std::deque<std::string> pieces;
  std::size_t taken = 0;  ///< of the front piece
  std::size_t queued = 0;
  bool ended = false;
  bool deferred = false;  ///< the library waits for `resume_data`
  std::size_t size() const { return queued; }

  void append(const char* data, std::size_t n) {
    if (!pieces.empty() && pieces.back().size() + n <= kJoin)
      pieces.back().append(data, n);
    else
      pieces.emplace_back(data, n);
    queued += n;
  }

  /// Copies up to `length` queued bytes into `out`; how many.
  std::size_t take(std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length && !pieces.empty()) {
      const std::string& front = pieces.front();
      const std::size_t k = std::min(length - done, front.size() - taken);
      std::memcpy(out + done, front.data() + taken, k);
      done += k;
      taken += k;
      if (taken == front.size()) {
        pieces.pop_front();
        taken = 0;
      }
    }
    queued -= done;
    return done;
  }
};

/// A head being received.
struct Inbox {
  HeaderList head;
  std::size_t bytes = 0;
  bool reported = false;  ///< the final head went to the listener; later heads are trailers
};

}  // namespace

struct StreamSession::Impl {
  Impl(Role role, StreamListener& listener, const StreamLimits& limits)
      : role(role), listener(listener), limits(limits) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  nghttp2_session* session = nullptr;
  const Role role;
  StreamListener& listener;
  const StreamLimits limits;
  std::unordered_map<std::int32_t, Outbox> out;
  std::unordered_map<std::int32_t, Inbox> in;
  std::unordered_set<std::int32_t> live;
  /// Body bytes handed to the listener and not yet consumed, per stream (closed ones included until
  /// their reader releases them), and their sum.
  std::unordered_map<std::int32_t, std::size_t> unconsumed;
  std::size_t unconsumed_total = 0;
  /// Streams whose reader is gone: what arrives for them is given back at once.
  std::unordered_set<std::int32_t> released;
  std::size_t queued_total = 0;
  bool broken = false;
  std::string ended;

  void end(std::string why) {
    if (ended.empty()) ended = std::move(why);
  }

  /// A library call that failed for good ends the session; a refusal of one call does not.
  void check(int rv, std::string_view what) {
    if (rv < 0 && nghttp2_is_fatal(rv)) end(std::string(what) + " failed: " + nghttp2_strerror(rv));
  }

  static std::string goaway_text(const nghttp2_goaway& g) {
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

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_GOAWAY) return 0;
    auto& self = of(user);
    if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self.broken = true;
    self.end("this side said goodbye: " + goaway_text(frame->goaway));
    return 0;
  }

  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& box = self.in[frame->hd.stream_id];
    box.head.clear();
    box.bytes = 0;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.live.insert(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                       const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user) {
    auto& self = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& box = self.in[frame->hd.stream_id];
    box.bytes += name_size + value_size + 32;
    if (box.bytes > self.limits.max_head_bytes || box.head.size() >= self.limits.max_head_pairs)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset, the connection goes on
    if (box.reported) return 0;                      // trailer fields are read and dropped
    box.head.emplace_back(std::string(reinterpret_cast<const char*>(name), name_size),
                          std::string(reinterpret_cast<const char*>(value), value_size));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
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
      if (self.role == Role::client && !box.head.empty() && box.head.front().first == ":status" &&
          box.head.front().second.size() == 3 && box.head.front().second[0] == '1') {
        box.head.clear();  // an interim answer
        box.bytes = 0;
        return 0;
      }
      box.reported = true;
      self.listener.on_head(id, std::move(box.head), ended);
      box.head = HeaderList();
    } else if (frame->hd.type == NGHTTP2_DATA && ended) {
      self.listener.on_end(id);
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.end("the peer said goodbye: " + goaway_text(frame->goaway));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                           void* user) {
    auto& self = of(user);
    if (size == 0) return 0;
    if (self.released.contains(id)) {
      self.give_back(id, size);  // nobody reads it any more
      return 0;
    }
    self.unconsumed[id] += size;
    self.unconsumed_total += size;
    self.listener.on_data(id, {data, size});
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto& self = of(user);
    self.drop_outbox(id);
    self.in.erase(id);
    self.released.erase(id);  // nothing more arrives for it
    if (self.live.erase(id)) self.listener.on_close(id, error);
    return 0;
  }

  void drop_outbox(std::int32_t id) {
    auto it = out.find(id);
    if (it == out.end()) return;
    queued_total -= it->second.size();
    out.erase(it);
  }

  /// Opens the windows by `n` bytes of stream `id` (the connection's alone once the stream is gone).
  void give_back(std::int32_t id, std::size_t n) {
    if (n) check(nghttp2_session_consume(session, id, n), "consume");
  }

  void consume(std::int32_t id, std::size_t n) {
    auto it = unconsumed.find(id);
    if (it == unconsumed.end()) return;
    n = std::min(n, it->second);
    it->second -= n;
    unconsumed_total -= n;
    if (it->second == 0) unconsumed.erase(it);
    give_back(id, n);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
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

  /// The head as nghttp2 takes it, names lower-cased (HTTP/2 has no upper-case names).
  static std::vector<nghttp2_nv> to_nv(HeaderList& head) {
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

  void resume(std::int32_t id, Outbox& box) {
    if (!box.deferred) return;
    box.deferred = false;
    nghttp2_session_resume_data(session, id);
  }
};

StreamSession::StreamSession(Role role, StreamListener& listener, const StreamLimits& limits)
    : impl_(std::make_unique<Impl>(role, listener, limits)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Impl::on_frame_send);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_peer_max_concurrent_streams(option, limits.max_open_streams);
  nghttp2_option_set_max_send_header_block_length(option, 4 * limits.max_head_bytes);
  // A head as large as the limit allows may come in as many CONTINUATION frames as it fills (16 KiB each at
  // the default frame size), with room to spare: past the limit a head costs its stream, not the session.
  nghttp2_option_set_max_continuations(option, 2 * limits.max_head_bytes / 16384 + 8);
  nghttp2_option_set_stream_reset_rate_limit(option, limits.reset_burst, limits.resets_per_second);
  if (role == Role::server)
    nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option);
  else
    nghttp2_session_client_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  std::vector<nghttp2_settings_entry> settings{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, role == Role::server ? limits.max_open_streams : 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_head_bytes)},
  };
  if (role == Role::server)
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
  else
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(limits.connection_window));
}

StreamSession::~StreamSession() = default;

bool StreamSession::receive(std::span<const std::uint8_t> bytes) {
  const auto n = nghttp2_session_mem_recv(impl_->session, bytes.data(), bytes.size());
  if (n < 0) {
    impl_->end(std::string("the peer broke the protocol: ") + nghttp2_strerror(static_cast<int>(n)));
    return false;
  }
  return static_cast<std::size_t>(n) == bytes.size();
}

void StreamSession::take_output(std::string& out, std::size_t bound) {
  while (out.size() < bound) {
    const std::uint8_t* piece = nullptr;
    const auto n = nghttp2_session_mem_send(impl_->session, &piece);
    if (n < 0) impl_->check(static_cast<int>(n), "sending");
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(piece), static_cast<std::size_t>(n));
  }
  if (impl_->ended.empty() && !alive()) impl_->end("nothing more to read or write");
}

bool StreamSession::broken() const { return impl_->broken; }

const std::string& StreamSession::ended() const { return impl_->ended; }

bool StreamSession::wants_output() const { return nghttp2_session_want_write(impl_->session) != 0; }

bool StreamSession::alive() const {
  return nghttp2_session_want_read(impl_->session) != 0 || nghttp2_session_want_write(impl_->session) != 0;
}

bool StreamSession::head_fits(const HeaderList& head) const {
  const std::uint32_t most = nghttp2_session_get_remote_settings(impl_->session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  std::size_t size = 0;
  for (const auto& [name, value] : head) size += name.size() + value.size() + 32;
  return size <= most;
}

std::int32_t StreamSession::open(const HeaderList& head, bool ended) {
  HeaderList copy = head;
  auto nv = Impl::to_nv(copy);
  nghttp2_data_provider body{};
  body.read_callback = &Impl::read_body;
  const std::int32_t id =
      nghttp2_submit_request(impl_->session, nullptr, nv.data(), nv.size(), ended ? nullptr : &body, nullptr);
  if (id > 0) {
    impl_->live.insert(id);
    if (!ended) impl_->out[id];
  } else {
    impl_->check(id, "opening a stream");
  }
  return id;
}

bool StreamSession::answer(std::int32_t id, const HeaderList& head, bool ended) {
  HeaderList copy = head;
  auto nv = Impl::to_nv(copy);
  nghttp2_data_provider body{};
  body.read_callback = &Impl::read_body;
  if (!ended) impl_->out[id];
  const int rv = nghttp2_submit_response(impl_->session, id, nv.data(), nv.size(), ended ? nullptr : &body);
  if (rv != 0) {
    impl_->drop_outbox(id);
    impl_->check(rv, "answering a stream");
  }
  return rv == 0;
}

void StreamSession::write(std::int32_t id, std::span<const std::uint8_t> bytes) {
  auto it = impl_->out.find(id);
  if (it == impl_->out.end() || it->second.ended) return;
  it->second.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  impl_->queued_total += bytes.size();
  impl_->resume(id, it->second);
}

void StreamSession::finish(std::int32_t id) {
  auto it = impl_->out.find(id);
  if (it == impl_->out.end()) return;
  it->second.ended = true;
  impl_->resume(id, it->second);
}

void StreamSession::reset(std::int32_t id, StreamError error) {
  impl_->drop_outbox(id);
  impl_->check(nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, static_cast<std::uint32_t>(error)),
               "resetting a stream");
}

void StreamSession::consume(std::int32_t id, std::size_t n) { impl_->consume(id, n); }

void StreamSession::release(std::int32_t id) {
  if (auto it = impl_->unconsumed.find(id); it != impl_->unconsumed.end()) impl_->consume(id, it->second);
  if (impl_->live.contains(id)) impl_->released.insert(id);
}

std::size_t StreamSession::unconsumed() const { return impl_->unconsumed_total; }

std::size_t StreamSession::queued_total() const { return impl_->queued_total; }

std::size_t StreamSession::queued(std::int32_t id) const {
  auto it = impl_->out.find(id);
  return it == impl_->out.end() ? 0 : it->second.size();
}

std::size_t StreamSession::open_streams() const { return impl_->live.size(); }

void StreamSession::shut_down() {
  impl_->check(nghttp2_session_terminate_session(impl_->session, NGHTTP2_NO_ERROR), "saying goodbye");
}

}  // namespace tulvex::wire
