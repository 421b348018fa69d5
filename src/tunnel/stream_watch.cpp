// What the inspector is told of open streams: read as the bytes pass, reported by the tunnel's ticker.
#include "tunnel/stream_watch.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "tunnel/stream_state.hpp"
#include "tunnel/text.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace tulvex::tunnel::streams {

namespace asio = boost::asio;

namespace {

/// Frames of ours waiting for the local service of one stream, at most.
constexpr std::size_t kInjectedMost = 16u << 20;

/// Reports the followed streams a few times a second while there are any.
asio::awaitable<void> watch_streams(std::shared_ptr<StreamTunnel> s) {
  // Runs on the tunnel's executor until a tick finds no followed stream. `end_all` sets `over`
  // before it cancels the timer, so a cancelled wait leaves here without reporting.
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
  // Nothing suspends between the last look at the streams and this line, so a later `follow` finds
  // the flag down and starts a new ticker.
  s->watching = false;
}

}  // namespace

// Each direction gets its own reader, since frames and compression state run separately each way;
// the flag picks that side's parameters from the negotiated extensions.
void StreamWatch::read_websocket(std::string_view extensions) {
  from_visitor = std::make_unique<WsFrameReader>(ws_deflate_from_header(extensions, true));
  from_service = std::make_unique<WsFrameReader>(ws_deflate_from_header(extensions, false));
}

void StreamWatch::feed(bool visitor, std::span<const std::uint8_t> bytes) {
  WsFrameReader* reader = visitor ? from_visitor.get() : from_service.get();
  // Taken before the new bytes are read, so one call may overshoot the bounds. When full, the
  // bytes still go through the reader, which must see every one to stay in step, but the messages
  // they complete are dropped until `report` empties the lists.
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
      // Drops just the events that this call added.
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
  // With 10 bytes of room left and 25 arriving, the first 10 are kept.
  const std::size_t n = std::min(bytes.size(), kPreview - preview.size());
  preview.insert(preview.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void StreamTunnel::follow(LocalStream& st, StreamKind kind, const wire::HttpRequestData& request) {
  const std::uint64_t live = events->stream_opened(kind, request);
  // Zero means that the app does not follow this stream: `watch` stays null, which the relays test
  // before feeding or reporting.
  if (live == 0) return;
  st.watch = std::make_unique<StreamWatch>();
  st.watch->live = live;
  st.watch->kind = kind;
  if (!watching) {
    watching = true;
    spawn_task(executor, watch_streams(self.lock()), "stream watch");
  }
}

// Needs `st.watch` to be set. Byte totals go out only when they changed since the last report.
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
  // Both lists are empty now, so `feed` may collect again.
  w.pending_bytes = 0;
}

void watch_answer(StreamTunnel& s, const std::shared_ptr<LocalStream>& stream, bool switched) {
  LocalStream& st = *stream;
  // Only status and headers are copied; the body preview gathered in `st.response` stays out.
  wire::HttpResponseData head;
  head.status = st.response.status;
  head.headers = st.response.headers;
  s.events->stream_answered(st.watch->live, head);
  if (switched && st.watch->kind == StreamKind::websocket) {
    std::string_view extensions;
    for (const auto& [name, value] : st.response.headers)
      if (lowercases_to(name, "sec-websocket-extensions")) extensions = value;
    st.watch->read_websocket(extensions);
    // The app may hold this sender longer than the stream lives, so it captures weak pointers.
    // True means only that the frame was posted: the handler checks again on the tunnel's
    // executor, as the stream may have closed by then.
    s.events->stream_sender(st.watch->live, [executor = s.executor, tunnel = s.self,
                                             weak = std::weak_ptr<LocalStream>(stream)](wire::Bytes frame) {
      if (tunnel.expired() || weak.expired()) return false;
      asio::post(executor, [tunnel, weak, frame = std::move(frame)] {
        auto t = tunnel.lock();
        auto st = weak.lock();
        // Tested before appending, so the waiting frames can exceed the bound by one frame.
        if (!t || !st || t->over || st->closed || st->injected.size() > kInjectedMost) return;
        st->injected.append(frame.begin(), frame.end());
        // Wakes whoever waits for inbound bytes, so that the frame need not wait for the visitor
        // to send something.
        st->inbound_bell.ring();
      });
      return true;
    });
    return;
  }
  for (const auto& [name, value] : st.response.headers) {
    if (!lowercases_to(name, "content-type")) continue;
    // Parameters are cut off: "text/event-stream; charset=utf-8" becomes "text/event-stream".
    // Without a semicolon `find` gives `npos` and the whole value stays.
    std::string_view type = std::string_view(value).substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    if (lowercases_to(type, "text/event-stream")) st.watch->sse = std::make_unique<SseReader>();
  }
}

}  // namespace tulvex::tunnel::streams
