// Streams over nghttp2's memory interface: no socket, no timer, one thread.
#include "wire/stream_session_core.hpp"

#include <vector>

namespace tulvex::wire {

// nghttp2 copies the callbacks and options when the session is created, which is why both are
// deleted right after. `impl_.get()` is the user pointer handed to the callbacks, so the Impl must
// stay at one address for as long as the session lives. The settings submitted at the end are only
// queued; they leave with the first `take_output`.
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
  // Otherwise nghttp2 would reopen the windows by itself as data arrives, before the reader has
  // passed it on.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // This stands in for the peer's own limit on streams opened from here until its SETTINGS arrive.
  nghttp2_option_set_peer_max_concurrent_streams(option, limits.max_open_streams);
  // nghttp2 refuses to send a header block above its own default bound, so that bound follows the
  // head limit: 4 * 72 KiB = 288 KiB with the default limits.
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

  // The client role announces 0 concurrent streams because only the client opens streams in this
  // protocol.
  std::vector<nghttp2_settings_entry> settings{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, role == Role::server ? limits.max_open_streams : 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_head_bytes)},
  };
  // Extended CONNECT (requests with `:protocol`) is for the server to announce, while turning push
  // off is for the client.
  if (role == Role::server)
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
  else
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The initial window setting covers single streams only. Stream 0 means the connection, whose
  // window starts at 65535 bytes and has to be raised separately.
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(limits.connection_window));
}

// Defaulted here, not in the header, because `unique_ptr` needs the complete Impl to destroy it.
StreamSession::~StreamSession() = default;

// The listener is called from inside the nghttp2 call, so its methods run before this returns. The
// result is also false when nghttp2 took fewer bytes than it was given.
bool StreamSession::receive(std::span<const std::uint8_t> bytes) {
  const auto n = nghttp2_session_mem_recv(impl_->session, bytes.data(), bytes.size());
  if (n < 0) {
    impl_->end(std::string("the peer broke the protocol: ") + nghttp2_strerror(static_cast<int>(n)));
    return false;
  }
  return static_cast<std::size_t>(n) == bytes.size();
}

// `bound` applies to the whole of `out`, including what it held on entry: if it is already that
// long, nothing is serialized.
void StreamSession::take_output(std::string& out, std::size_t bound) {
  while (out.size() < bound) {
    // The memory belongs to nghttp2 and is valid only until the next send call, so each piece is
    // copied at once.
    const std::uint8_t* piece = nullptr;
    const auto n = nghttp2_session_mem_send(impl_->session, &piece);
    if (n < 0) impl_->check(static_cast<int>(n), "sending");
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(piece), static_cast<std::size_t>(n));
  }
  // An earlier, more telling reason is kept; this one is recorded only when there is none.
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
  // For example, `:status` with `200` counts as 7 + 3 + 32 = 42 bytes. Until the peer announces a
  // limit, nghttp2 reports the largest 32-bit value, so practically every head fits.
  for (const auto& [name, value] : head) size += name.size() + value.size() + 32;
  return size <= most;
}

// Without a body provider nghttp2 ends the stream with the head itself. Submitting only queues the
// request, so the outbox can be created afterwards, once the id is known, and still be there
// before the body is read.
std::int32_t StreamSession::open(const HeaderList& head, bool ended) {
  HeaderList copy = head;
  auto nv = Impl::to_nv(copy);
  nghttp2_data_provider body{};
  body.read_callback = &Impl::read_body;
  const std::int32_t id =
      nghttp2_submit_request(impl_->session, nullptr, nv.data(), nv.size(), ended ? nullptr : &body, nullptr);
  if (id > 0) {
    impl_->live.insert(id);
    // Indexing creates the empty outbox. `write` and `finish` do nothing for a stream without one.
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
  // The id is known here, so the outbox is made before submitting and has to be dropped again on
  // failure.
  if (!ended) impl_->out[id];
  const int rv = nghttp2_submit_response(impl_->session, id, nv.data(), nv.size(), ended ? nullptr : &body);
  if (rv != 0) {
    impl_->drop_outbox(id);
    impl_->check(rv, "answering a stream");
  }
  return rv == 0;
}

// Bytes for a stream that has no outbox or was already finished are dropped silently, so callers
// get no sign of it. The total grows together with the outbox, since `queued_total` reports it
// without adding up the streams.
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
  // Needed even when nothing is queued, because the end of the body still has to be sent.
  impl_->resume(id, it->second);
}

void StreamSession::reset(std::int32_t id, StreamError error) {
  // Dropping the outbox first means later writes to this stream are ignored. The reset frame
  // itself waits for `take_output`.
  impl_->drop_outbox(id);
  impl_->check(nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, static_cast<std::uint32_t>(error)),
               "resetting a stream");
}

void StreamSession::consume(std::int32_t id, std::size_t n) { impl_->consume(id, n); }

void StreamSession::release(std::int32_t id) {
  if (auto it = impl_->unconsumed.find(id); it != impl_->unconsumed.end()) impl_->consume(id, it->second);
  // Only a live stream can still bring bytes, so a closed one is not marked; its id would have no
  // further use in the set.
  if (impl_->live.contains(id)) impl_->released.insert(id);
}

std::size_t StreamSession::unconsumed() const { return impl_->unconsumed_total; }

std::size_t StreamSession::queued_total() const { return impl_->queued_total; }

// An unknown stream and one whose bytes have all been serialized both give 0.
std::size_t StreamSession::queued(std::int32_t id) const {
  auto it = impl_->out.find(id);
  return it == impl_->out.end() ? 0 : it->second.size();
}

std::size_t StreamSession::open_streams() const { return impl_->live.size(); }

void StreamSession::shut_down() {
  impl_->check(nghttp2_session_terminate_session(impl_->session, NGHTTP2_NO_ERROR), "saying goodbye");
}

}  // namespace tulvex::wire
