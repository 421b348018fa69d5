// The inspector's ring: what one exchange keeps, the caps, eviction and the JSON forms.
#include "app/base64.hpp"
#include "app/exchange_json.hpp"
#include "app/exchange_log.hpp"
#include "app/tunnels.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <thread>

namespace tulvex {
namespace {

using namespace std::chrono_literals;

// The body is filled with `q` and that of `response` with `r`, so a capture that mixed up the two
// sides shows in the bytes.
wire::HttpRequestData request(std::string path, std::size_t body_size = 0) {
  wire::HttpRequestData r;
  r.method = "POST";
  r.path = std::move(path);
  r.headers = {{"content-type", "application/json"}, {"x-trace", "t1"}};
  r.body.assign(body_size, 'q');
  return r;
}

wire::HttpResponseData response(std::uint16_t status, std::size_t body_size = 0) {
  wire::HttpResponseData r;
  r.status = status;
  r.headers = {{"content-type", "text/plain"}};
  r.body.assign(body_size, 'r');
  return r;
}

// With a preview of 10, the request body of 10 bytes sits on the limit and the response body of 11
// is one past it. The size fields keep the true lengths, 10 and 11, whatever the preview holds.
TEST(ExchangeCapture, KeepsTheHeadAndCapsEachBodyPreview) {
  app::CaptureLimits limits;
  limits.body_preview = 10;
  const auto e = app::capture(request("/a?b=1", 10), response(201, 11), 1500us, limits);
  EXPECT_EQ(e->method, "POST");
  EXPECT_EQ(e->path, "/a?b=1");
  EXPECT_EQ(e->request_headers, request("/").headers);
  EXPECT_EQ(e->status, 201);
  EXPECT_EQ(e->response_headers, response(0).headers);
  EXPECT_EQ(e->duration, 1500us);
  EXPECT_EQ((std::pair{e->request_body_size, e->response_body_size}),
            (std::pair<std::uint64_t, std::uint64_t>{10, 11}));
  EXPECT_EQ(e->request_body.size(), 10u);
  EXPECT_EQ(e->response_body, wire::Bytes(10, 'r'));
  EXPECT_FALSE(e->request_body_cut());  // exactly the preview's size is whole
  EXPECT_TRUE(e->response_body_cut());
  // Holds although the response body was cut: only the request side counts here.
  EXPECT_TRUE(e->request_complete());
  // The capture is made when the exchange is over, so the start must be set back by the duration.
  // Stamping the moment of capture instead would give an age that can fall below 1500 us. The
  // upper bound is loose to allow for a slow machine.
  const auto age = std::chrono::system_clock::now() - e->started_at;
  EXPECT_GE(age, 1500us);
  EXPECT_LT(age, 5s);
}

// Each case is made from the one before by mending the limit it broke and breaking another, so
// every mark has a single cause. The last breaks none and must come out unmarked.
TEST(ExchangeCapture, AnOversizedHeadIsCutAndMarked) {
  app::CaptureLimits limits;
  limits.header_bytes = 40;  // counted as on the wire: name, ": ", value, CRLF
  limits.path_bytes = 4;
  limits.method_bytes = 3;
  struct Case {
    const char* what;
    wire::HttpRequestData req;
    bool head_cut;
  };
  auto base = request("/abc");
  base.method = "GET";
  base.headers = {{"a", std::string(30, 'x')}, {"b", "y"}};  // 35 + 6 bytes: the second does not fit
  auto long_path = base;
  long_path.headers.pop_back();
  long_path.path = "/abcd";
  auto long_method = long_path;
  long_method.path = "/";
  long_method.method = "POST";
  auto dropped = long_method;
  dropped.method = "PUT";
  // All the headers present fit the limit, so this count is the only sign that something was lost.
  dropped.headers_dropped = 1;  // pairs the reader counted but did not keep
  auto whole = dropped;
  whole.headers_dropped = 0;
  for (const Case& c : {Case{"headers", base, true}, Case{"path", long_path, true}, Case{"method", long_method, true},
                        Case{"dropped pairs", dropped, true}, Case{"whole", whole, false}}) {
    const auto e = app::capture(c.req, response(200), 0us, limits);
    EXPECT_EQ(e->request_head_cut, c.head_cut) << c.what;
    EXPECT_EQ(e->request_complete(), !c.head_cut) << c.what;
    EXPECT_LE(e->path.size(), 4u) << c.what;
    EXPECT_LE(e->method.size(), 3u) << c.what;
  }
  const auto e = app::capture(base, response(200), 0us, limits);
  // The two headers come to 41 bytes against 40. A pair is kept whole or left out, never trimmed
  // to fill the room that is left.
  ASSERT_EQ(e->request_headers.size(), 1u);
  EXPECT_EQ(e->request_headers[0].first, "a");

  auto big = response(200);
  // A pair costs 1 + 4 + 10 = 15 bytes: two make 30, and a third would make 45, past the limit of
  // 40. The request's 35 bytes are not counted against the response, and each side has its own
  // mark.
  big.headers.assign(10, {"n", "0123456789"});
  const auto r = app::capture(whole, big, 0us, limits);
  EXPECT_EQ(r->response_headers.size(), 2u);  // 15 bytes each
  EXPECT_TRUE(r->response_head_cut);
  EXPECT_FALSE(r->request_head_cut);
}

// Numbering starts at 1, so asking for what is newer than 0 gives the same list as asking with no
// number at all.
TEST(ExchangeLog, NumbersInOrderAndAnswersNewerThan) {
  app::ExchangeLog log;
  EXPECT_TRUE(log.newer_than(std::nullopt).empty());
  EXPECT_EQ(log.find(1), nullptr);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(log.record(request("/" + std::to_string(i)), response(200), 0us)->seq, i);
  auto seqs = [&](std::optional<std::uint64_t> after) {
    std::vector<std::uint64_t> out;
    for (const auto& e : log.newer_than(after)) out.push_back(e->seq);
    return out;
  };
  EXPECT_EQ(seqs(std::nullopt), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(seqs(0), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(seqs(3), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(seqs(5), (std::vector<std::uint64_t>{}));
  // The largest number guards against computing `after + 1`, which would wrap to 0 and return
  // everything.
  EXPECT_EQ(seqs(std::numeric_limits<std::uint64_t>::max()), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(log.find(4)->path, "/4");
  // Numbers just past either end of the ring. Finding a position by subtracting the oldest number
  // must not wrap for 0.
  EXPECT_EQ(log.find(6), nullptr);
  EXPECT_EQ(log.find(0), nullptr);
}

// Of 205 exchanges the first five go, leaving 6 to 205.
TEST(ExchangeLog, EvictsTheOldestPastTheCountCap) {
  app::CaptureLimits limits;
  limits.max_exchanges = 200;
  app::ExchangeLog log(limits);
  for (int i = 0; i < 205; ++i) log.record(request("/"), response(200), 0us);
  EXPECT_EQ(log.size(), 200u);
  EXPECT_EQ(log.find(5), nullptr);
  ASSERT_NE(log.find(6), nullptr);
  EXPECT_EQ(log.newer_than(std::nullopt).front()->seq, 6u);
  EXPECT_EQ(log.newer_than(3).front()->seq, 6u);  // an evicted `after` gives everything kept
  EXPECT_EQ(log.newer_than(std::nullopt).back()->seq, 205u);
}

TEST(ExchangeLog, EvictsTheOldestPastTheByteCapAndCountsWhatItFrees) {
  app::ExchangeLog log;  // the product's limits: 64 KiB previews, 16 MiB per tunnel
  const std::size_t preview = log.limits().body_preview;
  // 200 exchanges do not exceed the count cap, which is 200 as well, so whatever is evicted here
  // goes because of the bytes.
  for (int i = 0; i < 200; ++i) log.record(request("/", 1 << 20), response(200, 1 << 20), 0us);
  // Each exchange keeps two 64 KiB previews, never the megabyte bodies: ~120 of them fit in 16 MiB.
  EXPECT_LE(log.bytes(), log.limits().max_bytes);
  // Eviction must also stop in time: the room left over is less than one more exchange, taken as
  // two previews plus 4096 bytes for everything else.
  EXPECT_GT(log.bytes(), log.limits().max_bytes - 2 * preview - 4096);
  const std::size_t kept = log.size();
  EXPECT_LT(kept, 200u);
  // Two previews are 128 KiB and 16 MiB holds 128 such pairs, so at least 127 exchanges must
  // remain. With 127 kept, the oldest is number 200 - 127 + 1 = 74.
  EXPECT_GT(kept, (log.limits().max_bytes / (2 * preview)) - 2);
  EXPECT_EQ(log.newer_than(std::nullopt).front()->seq, 200 - kept + 1);
  for (const auto& e : log.newer_than(std::nullopt)) {
    EXPECT_EQ(e->request_body.size(), preview);
    EXPECT_TRUE(e->request_body_cut() && e->response_body_cut());
  }
  // Small exchanges afterwards push the large ones out one by one, and the count stays exact.
  for (int i = 0; i < 200; ++i) log.record(request("/small"), response(204), 0us);
  EXPECT_EQ(log.size(), 200u);
  std::size_t sum = 0;
  // The log's running total must equal the sum of what it holds. If an eviction took off a
  // different amount than was added, the difference would build up over these 200 replacements and
  // show here.
  for (const auto& e : log.newer_than(std::nullopt)) sum += e->footprint;
  EXPECT_EQ(log.bytes(), sum);
  EXPECT_LT(log.bytes(), 200u * 4096);
}

// The log and its readers share ownership of an exchange, so eviction only gives up the log's
// share.
TEST(ExchangeLog, AnExchangeOutlivesItsEviction) {
  app::CaptureLimits limits;
  limits.max_exchanges = 1;
  app::ExchangeLog log(limits);
  auto first = log.record(request("/first", 3), response(200), 0us);
  log.record(request("/second"), response(200), 0us);
  EXPECT_EQ(log.find(1), nullptr);
  EXPECT_EQ(first->path, "/first");  // a reader holding it keeps it whole
  EXPECT_EQ(first->request_body, wire::Bytes(3, 'q'));
}

// One thread records while this one reads. Every list has to be a consistent snapshot: no more
// than the cap, no gap in the numbers even when an eviction falls in between, and never older than
// the list before.
TEST(ExchangeLog, ReadersSeeWholeConsecutiveRunsWhileItRecords) {
  app::ExchangeLog log;
  constexpr int total = 20000;
  std::thread writer([&] {
    for (int i = 1; i <= total; ++i) log.record(request("/" + std::to_string(i), i % 7), response(200, 3), 0us);
  });
  std::uint64_t last = 0;
  int reads = 0;
  // Ends once the reader has seen number 20000. That is certain to happen, since nothing is
  // recorded after it and so nothing can evict it.
  while (last < total) {
    const auto list = log.newer_than(std::nullopt);
    ASSERT_LE(list.size(), 200u);
    for (std::size_t k = 0; k < list.size(); ++k) {
      ASSERT_EQ(list[k]->seq, list.front()->seq + k);
      ASSERT_EQ(list[k]->path, "/" + std::to_string(list[k]->seq));  // whole, never half-written
    }
    if (!list.empty()) {
      ASSERT_GE(list.back()->seq, last);
      last = list.back()->seq;
      // The writer may evict the exchange between the two calls, so finding nothing is allowed. If
      // it is found, it must be the same object as in the list, not a copy.
      const auto again = log.find(list.back()->seq);
      if (again) {
        ASSERT_EQ(again, list.back());
      }
    }
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 1);
  EXPECT_EQ(log.size(), 200u);
}

TEST(ExchangeJson, SummaryAndDetailForms) {
  wire::HttpRequestData req;
  req.method = "GET";
  req.path = "/caf\xc3\xa9?\"q\"\xff";  // bytes that are not UTF-8 become U+FFFD
  // A repeated header name must survive with both values in order, which is why the JSON form is a
  // list of pairs and not an object.
  req.headers = {{"x-a", "1"}, {"x-a", "2"}};
  wire::HttpResponseData res;
  res.status = 502;
  res.headers = {{"content-type", "text/plain"}};
  // With a preview of 3 the last byte is left out: `hi!` becomes `aGkh` in the detail, while the
  // size still says 4.
  res.body = {'h', 'i', '!', 0xff};
  app::CaptureLimits limits;
  limits.body_preview = 3;
  app::ExchangeLog log(limits);
  // Takes number 1, so that the next record can name it as the exchange it replays.
  log.record(req, res, 2500us);
  const auto e = log.record(req, res, 2500us, 1);
  const std::string summary = app::summary_json(*e);
  const boost::json::value parsed_value = boost::json::parse(summary);
  const auto& parsed = parsed_value.as_object();
  std::vector<std::string> keys;
  // Boost.JSON objects keep the order in which keys were read, so this checks the order as well as
  // the set. `open` and `end` do not appear for an ordinary exchange.
  for (const auto& kv : parsed) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "replay_of", "started_at", "duration_us", "method", "path", "status",
                                            "request_headers", "response_headers", "request_body_size",
                                            "response_body_size", "request_body_cut", "response_body_cut",
                                            "request_head_cut", "response_head_cut", "edited", "kind"}));
  EXPECT_NE(summary.find(R"("seq":2,"replay_of":1,"started_at":")"), std::string::npos) << summary;
  EXPECT_NE(
      summary.find(R"("duration_us":2500,"method":"GET","path":"/café?\"q\"�","status":502,)"
                   R"("request_headers":[["x-a","1"],["x-a","2"]],"response_headers":[["content-type","text/plain"]],)"
                   R"("request_body_size":0,"response_body_size":4,"request_body_cut":false,"response_body_cut":true,)"
                   R"("request_head_cut":false,"response_head_cut":false,"edited":false,"kind":"http"})"),
      std::string::npos)
      << summary;
  EXPECT_TRUE(parsed.at("started_at").as_string().ends_with("+00:00"));
  const std::string detail = app::detail_json(*e);
  // The detail is the summary with its closing brace replaced by the two bodies, hence the
  // comparison without the last character.
  EXPECT_EQ(detail.substr(0, summary.size() - 1), summary.substr(0, summary.size() - 1));
  EXPECT_TRUE(detail.ends_with(R"(,"request_body":"","response_body":"aGkh"})")) << detail;
  EXPECT_EQ(app::summaries_json({}), "[]");
  EXPECT_EQ(app::summaries_json(log.newer_than(std::nullopt)),
            "[" + app::summary_json(*log.find(1)) + "," + summary + "]");
  EXPECT_NE(app::summary_json(*log.find(1)).find(R"("replay_of":null)"), std::string::npos);
}

// The inputs cover each padding length, bytes above 0x7f and zero bytes. For `ff fe fd` the 24
// bits split into 63, 63, 59, 61, which gives `//79`; reading the bytes as signed would spoil
// this.
TEST(ExchangeJson, Base64) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe\xfd", "//79"}, Case{std::string("\0\0", 2), "AAA="}})
    EXPECT_EQ(app::base64(wire::Bytes(c.in.begin(), c.in.end())), c.out) << c.in;
}

// Missing padding is accepted, but wrong padding is not. `Zg` carries 12 bits: 8 make `f` and the
// 4 spare ones are zero. In `Zh` the spare bits are 0001, and accepting it would give one byte two
// spellings.
TEST(ExchangeJson, Unbase64) {
  struct Case {
    std::string_view in;
    // `nullopt` means refused, which differs from the empty text, a valid result of empty input.
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zg", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYg==", "foob"},
      {"//79", "\xff\xfe\xfd"},
      {"AAA=", std::string("\0\0", 2)},
      {"Zg=", std::nullopt},       // padding that does not close a group
      {"Z===", std::nullopt},      // more padding than a group holds
      {"Zh==", std::nullopt},      // spare bits set
      {"Z", std::nullopt},         // a lone digit is no byte
      {"Zm 9v", std::nullopt},     // white space
      {"Zm9v=Zg=", std::nullopt},  // padding inside
      {"Zm-_", std::nullopt},      // the URL alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = app::unbase64(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out);
    }
  }
}

// A reader that last saw number 2 asks for what is newer than 2. If numbering began again at 1
// after a clear, it would miss the new exchanges.
TEST(ExchangeLog, ClearForgetsEverythingAndNumberingGoesOn) {
  app::ExchangeLog log;
  wire::HttpRequestData req;
  req.method = "GET";
  req.path = "/";
  wire::HttpResponseData res;
  res.body.assign(100, 'x');
  log.record(req, res, 1us);
  const auto kept = log.record(req, res, 1us);
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.bytes(), 0u);
  EXPECT_EQ(log.find(2), nullptr);
  EXPECT_TRUE(log.newer_than(std::nullopt).empty());
  EXPECT_EQ(kept->response_body.size(), 100u);  // a reader's exchange outlives the clear
  EXPECT_EQ(log.record(req, res, 1us)->seq, 3u);
  ASSERT_EQ(log.newer_than(2).size(), 1u);
  EXPECT_EQ(log.bytes(), log.find(3)->footprint);
}

// The stream's number in the log is also its handle: `stream_opened` returns it, and the answer,
// the progress reports and the end all pass it back to update that same entry.
TEST(ExchangeLog, AStreamIsListedOpenFromItsHeadAndFinishedInItsPlace) {
  auto figures = std::make_shared<app::TunnelFigures>();
  app::FigureKeeper events(figures);
  app::ExchangeLog& log = figures->exchanges;
  wire::HttpRequestData req;
  req.method = "GET";
  req.path = "/chat";
  const std::uint64_t live = events.stream_opened(tunnel::StreamKind::websocket, req);
  log.record(req, response(200), 1us);  // a later exchange, finished before the stream
  ASSERT_EQ(live, 1u);
  // Looks the entry up again on each call, so every check sees the log as it is now. The number
  // must be in the log, as the result is dereferenced unchecked.
  auto json = [&](std::uint64_t seq) { return boost::json::parse(app::summary_json(*log.find(seq))).as_object(); };
  EXPECT_EQ(json(1).at("status").as_int64(), 0) << "pending until the answer's head";
  EXPECT_EQ(json(1).at("kind").as_string(), "websocket");
  EXPECT_TRUE(json(1).at("open").as_bool());
  EXPECT_FALSE(json(2).contains("open"));

  wire::HttpResponseData head;
  head.status = 101;
  head.headers = {{"upgrade", "websocket"}};
  events.stream_answered(live, head);
  events.stream_progress(live, 11, 21);
  EXPECT_EQ(json(1).at("status").as_int64(), 101);
  EXPECT_EQ(json(1).at("response_body_size").as_int64(), 21);
  EXPECT_TRUE(json(1).at("open").as_bool());
  // The entry grew when the answer's headers arrived, and the total has to follow a change in
  // place as well as an addition.
  EXPECT_EQ(log.bytes(), log.find(1)->footprint + log.find(2)->footprint);

  // The byte figures are final totals and replace those of the last report: the response size goes
  // from 21 to 30, not to 51.
  events.stream_finished(req, head, 3s, 11, 30, live, "reset by the local service");
  EXPECT_EQ(log.size(), 2u) << "the finished stream takes its own place";
  EXPECT_FALSE(json(1).contains("open"));
  EXPECT_EQ(json(1).at("end").as_string(), "reset by the local service");
  EXPECT_EQ(json(1).at("kind").as_string(), "websocket");
  EXPECT_EQ(json(1).at("response_body_size").as_int64(), 30);
  EXPECT_EQ(log.bytes(), log.find(1)->footprint + log.find(2)->footprint);
  events.stream_progress(live, 99, 99);  // a late report changes nothing once it ended
  EXPECT_EQ(json(1).at("response_body_size").as_int64(), 30);
  EXPECT_EQ(figures->bytes_out.load(), 30u);

  // A stream evicted while open comes back as a new one when it ends.
  log.clear();
  // Numbers 1 and 2 are used up, so the stream, no longer in the log, is entered as number 3.
  events.stream_finished(req, head, 1s, 0, 0, live, "completed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.find(3)->end, "completed");
}

// Messages count towards the same byte total as exchanges. Three of 10000 bytes fit in 40000
// beside the stream's own entry; a fourth would fill the bound with data alone and leave no room
// for that entry.
TEST(ExchangeLog, StreamItemsShareTheByteBoundAndTheOldestGoFirst) {
  app::CaptureLimits limits;
  limits.max_bytes = 40000;
  app::ExchangeLog log(limits);
  wire::HttpRequestData req;
  req.method = "GET";
  req.path = "/chat";
  const auto stream = log.add(app::capture_open(app::ExchangeKind::websocket, req, limits));
  // The character serves as the fill byte and also sets the direction: only `v` comes from the
  // visitor.
  auto message = [&](char c) {
    tunnel::StreamWsMessage m;
    m.from_visitor = c == 'v';
    m.message.opcode = tunnel::WsOpcode::text;
    m.message.size = 10000;
    m.message.preview.assign(10000, static_cast<std::uint8_t>(c));
    return app::item_of(stream->seq, m);
  };
  for (char c : std::string("abc")) log.add_items({message(c)});
  EXPECT_EQ(log.items_of(stream->seq, std::nullopt).size(), 3u);
  // The items are now a, b, c, d, v with indexes 1 to 5. The first two go, and the rest keep their
  // indexes, so c stays 3.
  log.add_items({message('d'), message('v')});  // over the bound: the oldest message goes first
  const auto kept = log.items_of(stream->seq, std::nullopt);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front()->data.front(), 'c');
  EXPECT_EQ(kept.front()->index, 3u);
  EXPECT_NE(log.find(stream->seq), nullptr) << "an open stream outlives its messages";
  EXPECT_LE(log.bytes(), limits.max_bytes);
  // `items_of` gives what is strictly newer than the index, here only 5, while `item` asks for
  // exactly that index.
  ASSERT_EQ(log.items_of(stream->seq, 4).size(), 1u);
  EXPECT_TRUE(log.items_of(stream->seq, 4).front()->from_visitor);
  EXPECT_EQ(log.item(stream->seq, 4)->data.front(), 'd');
  // An index counts within its own stream, so the same index under another number finds nothing.
  EXPECT_EQ(log.item(stream->seq + 1, 4), nullptr);
  const auto item = boost::json::parse(app::item_json(*kept.back())).as_object();
  EXPECT_EQ(item.at("from").as_string(), "visitor");
  EXPECT_EQ(item.at("type").as_string(), "text");
  EXPECT_EQ(item.at("size").as_int64(), 10000);
}

}  // namespace
}  // namespace tulvex
