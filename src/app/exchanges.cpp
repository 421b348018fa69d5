// Capturing exchanges into a tunnel's ring.
#include "app/exchanges.hpp"

#include "tunnel/session.hpp"

#include <algorithm>

namespace tulvex::app {

namespace {

/// Copies the pairs of `from` while they fit in `limit` bytes counted as on the wire; true when some
/// were left out.
bool copy_headers(const wire::HeaderList& from, wire::HeaderList& to, std::size_t limit) {
  std::size_t used = 0;
  std::size_t count = 0;
  for (const auto& [name, value] : from) {
    // The 4 stands for the colon, the space and the line end. With a limit of 20, a first pair of
    // 4 and 3 bytes counts 11, and a next one counting 10 exceeds the 9 left. Copying stops there,
    // so a smaller pair further on is left out too. As `used` stays within `limit`, the
    // subtraction cannot wrap.
    const std::size_t size = name.size() + value.size() + 4;
    if (size > limit - used) break;
    used += size;
    ++count;
  }
  to.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
  return count < from.size();
}

/// The first `limit` bytes of `s`; true when that is not all of it.
bool copy_text(const std::string& s, std::string& to, std::size_t limit) {
  to.assign(s, 0, std::min(s.size(), limit));
  return s.size() > limit;
}

void copy_preview(const wire::Bytes& body, wire::Bytes& to, std::size_t limit) {
  to.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), limit)));
}

std::size_t headers_footprint(const wire::HeaderList& headers) {
  // Capacity is counted rather than size, as the vector's spare slots take memory too.
  std::size_t n = headers.capacity() * sizeof(wire::HeaderList::value_type);
  for (const auto& [name, value] : headers) n += name.size() + value.size();
  return n;
}

}  // namespace

std::shared_ptr<Exchange> capture(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                                  std::chrono::steady_clock::duration took, const CaptureLimits& limits) {
  auto e = std::make_shared<Exchange>();
  // The start is worked out backwards from the present, so it is right when the call comes as the
  // exchange ends.
  e->started_at =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(took);
  e->duration = std::chrono::duration_cast<std::chrono::microseconds>(took);
  bool cut = copy_text(request.method, e->method, limits.method_bytes);
  // The |= runs its right side in any case; with || a cut method would leave the path and headers
  // uncopied.
  cut |= copy_text(request.path, e->path, limits.path_bytes);
  cut |= copy_headers(request.headers, e->request_headers, limits.header_bytes);
  e->request_head_cut = cut || request.headers_dropped > 0;
  e->status = response.status;
  e->response_head_cut = copy_headers(response.headers, e->response_headers, limits.header_bytes);
  e->request_body_size = request.body.size();
  e->response_body_size = response.body.size();
  copy_preview(request.body, e->request_body, limits.body_preview);
  copy_preview(response.body, e->response_body, limits.body_preview);
  // What the exchange holds on the heap, roughly: the record, its texts, headers and previews.
  e->footprint = sizeof(Exchange) + 64 + e->method.size() + e->path.size() + headers_footprint(e->request_headers) +
                 headers_footprint(e->response_headers) + e->request_body.size() + e->response_body.size();
  return e;
}

// Dresses the connection up as a request and response so that capture can build the record: the
// peer goes into the path, and the end into a response header as well as its own field.
std::shared_ptr<Exchange> capture_tcp(const tunnel::TcpConnectionRecord& connection) {
  wire::HttpRequestData request;
  request.method = "TCP";
  request.path = connection.peer.empty() ? "public connection" : "from " + connection.peer;
  wire::HttpResponseData response;
  response.headers = {{"tulvex-tcp-end", connection.end}};
  auto e = capture(request, response, connection.took, CaptureLimits{});
  e->tcp_connection = true;
  e->kind = ExchangeKind::tcp;
  e->end = connection.end;
  // Must follow capture, which has set both sizes to 0 from the empty bodies.
  e->request_body_size = connection.bytes_in;
  e->response_body_size = connection.bytes_out;
  return e;
}

// Moves the preview and close reason out of the message, so the caller must not rely on them
// afterwards.
std::shared_ptr<StreamItem> item_of(std::uint64_t seq, tunnel::StreamWsMessage& message) {
  auto i = std::make_shared<StreamItem>();
  tunnel::WsMessage& m = message.message;
  i->seq = seq;
  i->at = message.at;
  i->from_visitor = message.from_visitor;
  i->opcode = static_cast<std::uint8_t>(m.opcode);
  i->size = m.size;
  i->compressed = m.compressed;
  i->cut = m.preview_cut() || m.inflate_cut;
  i->undecoded = m.undecoded;
  i->data = std::move(m.preview);
  i->close_code = m.close_code;
  i->close_reason = std::move(m.close_reason);
  // The moved buffer may hold more room than data, hence its capacity.
  i->footprint = sizeof(StreamItem) + 32 + i->data.capacity() + i->close_reason.size();
  return i;
}

std::shared_ptr<StreamItem> item_of(std::uint64_t seq, tunnel::StreamSseEvent& event) {
  auto i = std::make_shared<StreamItem>();
  i->seq = seq;
  i->at = event.at;
  i->event = true;
  i->size = event.event.data.size();
  i->cut = event.event.data_cut;
  // The data is copied and stays in the event, while the id and name below are moved out of it.
  i->data.assign(event.event.data.begin(), event.event.data.end());
  i->id = std::move(event.event.id);
  i->name = std::move(event.event.event);
  i->footprint = sizeof(StreamItem) + 32 + i->data.capacity() + i->id.size() + i->name.size();
  return i;
}

std::shared_ptr<Exchange> capture_open(ExchangeKind kind, const wire::HttpRequestData& request,
                                       const CaptureLimits& limits) {
  std::shared_ptr<Exchange> e;
  if (kind == ExchangeKind::tcp) {
    tunnel::TcpConnectionRecord connection;
    // For TCP the request's path carries the peer, so "x" ends up as "from x" and an empty path as
    // "public connection".
    connection.peer = request.path;
    e = capture_tcp(connection);
    e->end.clear();
  } else {
    e = capture(request, wire::HttpResponseData{}, {}, limits);
  }
  // ExchangeLog::finish carries this start and the kind over to the finished record, so both must
  // be right from here on.
  e->started_at = std::chrono::system_clock::now();
  e->kind = kind;
  // While this is set, ExchangeLog::update accepts changes to the record, and evict prefers
  // dropping stream items when over the byte cap.
  e->open = true;
  return e;
}

}  // namespace tulvex::app
