// What the inspector is told of open streams: read as the bytes pass, reported by the tunnel's ticker.
#include "tunnel/stream_watch.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "tunnel/stream_state.hpp"

#include <algorithm>

namespace tulvex::tunnel::streams {

namespace asio = boost::asio;

namespace {

/// Reports the followed streams a few times a second while there are any.
asio::awaitable<void> watch_streams(std::shared_ptr<StreamTunnel> s) {
  for (;;) {
    s->watch_timer.expires_after(kWatchTick);
    co_await s->watch_timer.async_wait(use_tuple);
    if (s->over) co_return;
    bool any = false;
    for (auto& [id, st] : s->streams) {
      if (!st->watch) continue;
      any = true;
      s->report(*st);
    }
    if (!any) break;
  }
  s->watching = false;
}

}  // namespace

void StreamWatch::read_websocket(std::string_view extensions) {
  from_visitor = std::make_unique<WsFrameReader>(ws_deflate_from_header(extensions, true));
  from_service = std::make_unique<WsFrameReader>(ws_deflate_from_header(extensions, false));
}

void StreamWatch::feed(bool visitor, std::span<const std::uint8_t> bytes) {
  WsFrameReader* reader = visitor ? from_visitor.get() : from_service.get();
  const bool full = messages.size() + events.size() >= kWatchPending || pending_bytes >= kWatchPendingBytes;
  if (reader && !reader->stopped()) {
    read.clear();
    (void)reader->feed(bytes, read);  // a stream that breaks the framing is only no longer read
    if (full) return;
    const auto now = std::chrono::system_clock::now();
    for (auto& m : read) {
      pending_bytes += m.preview.size() + m.close_reason.size();
      messages.push_back(StreamWsMessage{now, visitor, std::move(m)});
    }
  } else if (sse && !visitor) {
    const std::size_t before = sse_scratch.size();
    sse->feed(bytes, sse_scratch);
    if (full) {
      sse_scratch.resize(before);
      return;
    }
    const auto now = std::chrono::system_clock::now();
    for (auto& e : sse_scratch) {
      pending_bytes += e.data.size() + e.id.size() + e.event.size();
      events.push_back(StreamSseEvent{now, std::move(e)});
    }
    sse_scratch.clear();
  }
}

void keep_preview(wire::Bytes& preview, std::span<const std::uint8_t> bytes) {
  if (preview.size() >= kPreview) return;
  const std::size_t n = std::min(bytes.size(), kPreview - preview.size());
  preview.insert(preview.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void StreamTunnel::follow(LocalStream& st, StreamKind kind, const wire::HttpRequestData& request) {
  const std::uint64_t live = events->stream_opened(kind, request);
  if (live == 0) return;
  st.watch = std::make_unique<StreamWatch>();
  st.watch->live = live;
  st.watch->kind = kind;
  if (!watching) {
    watching = true;
    spawn_task(executor, watch_streams(self.lock()), "stream watch");
  }
}

void StreamTunnel::report(LocalStream& st) {
  StreamWatch& w = *st.watch;
  if (st.bytes_in != w.reported_in || st.bytes_out != w.reported_out) {
    w.reported_in = st.bytes_in;
    w.reported_out = st.bytes_out;
    events->stream_progress(w.live, st.bytes_in, st.bytes_out);
  }
  if (!w.messages.empty()) {
    events->stream_messages(w.live, w.messages);
    w.messages.clear();
  }
  if (!w.events.empty()) {
    events->stream_events(w.live, w.events);
    w.events.clear();
  }
  w.pending_bytes = 0;
}

}  // namespace tulvex::tunnel::streams
