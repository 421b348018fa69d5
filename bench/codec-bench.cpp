// Body throughput of the wire codec beside Boost.JSON's DOM doing the same work in the same run.
//
// Names are <op>/<codec>/<data>/<body bytes>; bytes/s counts body bytes. "ours" is the protocol
// codec (write_message / read_message); "dom" builds or parses a boost::json::value of the same
// message and converts it from or to the record; "portable" and "scalar" run the body decoder alone
// with that path forced, for comparison with the run-time choice inside read_message.
#include "wire/body_codec.hpp"
#include "wire/protocol.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <random>
#include <string>

namespace {

using namespace tulvex::wire;
namespace json = boost::json;

// Times encoding and decoding of one message with bodies of three sizes, each filled with random
// bytes or left plain. register_all only files the cases as lambdas holding a size and a data
// kind; main then lets the benchmark library run them. Each case builds its input ahead of the
// timed loop, so the loop holds just codec work and a check of the result. The decode cases all
// read text from request_text, so the protocol codec, the DOM and the forced paths see the same
// body. They share nothing but constant data.
const Uuid kId = [] {
  Uuid id{};
  // The cast keeps the low eight bits: i = 14 gives 241, while i = 15 gives 258, stored as 2.
  for (std::size_t i = 0; i < 16; ++i) id.data[i] = static_cast<std::uint8_t>(i * 17 + 3);
  return id;
}();

// The generator is seeded with the size, so every case of one size gets the same random bytes and
// the codecs stay comparable. As JSON numbers, random bytes average 2.57 digits plus a comma,
// against one digit plus a comma for zeros.
Bytes make_body(std::size_t n, bool random) {
  Bytes b(n);
  if (random) {
    std::mt19937_64 rng(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  }
  return b;
}

const HeaderList kHeaders = {{"content-type", "application/octet-stream"}, {"x-request", "1"}};

void encode_ours(benchmark::State& state, std::size_t n, bool random) {
  const ClientMessage msg = HttpResponse{{kId, 200, kHeaders, make_body(n, random)}};
  // Declared outside the loop so that later iterations can reuse its storage instead of growing it
  // again.
  std::string out;
  for (auto _ : state) {
    write_message(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void encode_dom(benchmark::State& state, std::size_t n, bool random) {
  const HttpResponseData r{kId, 200, kHeaders, make_body(n, random)};
  std::string out;
  json::serializer sr;
  char buf[65536];
  for (auto _ : state) {
    // The tree is built inside the timed loop because turning the record into a DOM is part of the
    // cost being compared.
    json::array headers;
    for (const auto& [k, v] : r.headers) headers.push_back(json::array{json::string(k), json::string(v)});
    json::array body;
    body.reserve(r.body.size());
    for (auto b : r.body) body.push_back(b);
    // Moving the two arrays in spares a second copy of n JSON values.
    json::value jv = {{"HttpResponse",
                       {{"request_id", to_string(r.request_id)},
                        {"status", r.status},
                        {"headers", std::move(headers)},
                        {"body", std::move(body)}}}};
    // Without this, each iteration would append its text to that of the one before.
    out.clear();
    // The serializer keeps a pointer to jv and hands out the text in pieces of at most 64 KiB. A 1
    // MiB body of zeros is 2097153 characters, so it takes at least 33 reads.
    sr.reset(&jv);
    while (!sr.done()) out.append(sr.read(buf));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

std::string request_text(std::size_t n, bool random) {
  std::string text;
  write_message(ServerMessage{HttpRequest{{kId, "POST", "/upload?x=1", kHeaders, make_body(n, random)}}}, text);
  return text;
}

void decode_ours(benchmark::State& state, std::size_t n, bool random) {
  const std::string text = request_text(n, random);
  for (auto _ : state) {
    auto m = read_message(text);
    // The empty result is tested first, since dereferencing it to compare sizes would be invalid.
    if (!m || std::get<HttpRequest>(*m).request.body.size() != n) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void decode_body_path(benchmark::State& state, std::size_t n, bool random, body_codec::DecodePath path) {
  const std::string text = request_text(n, random);
  // The searched text is seven characters long, so this lands on the first character of the body's
  // value. No method, path or header used here contains that text.
  const std::size_t at = text.find("\"body\":") + 7;
  for (auto _ : state) {
    // A new vector and position each time make every iteration decode the whole body and pay for
    // its allocation.
    Bytes out;
    std::size_t pos = at;
    if (!body_codec::decode(text, pos, out, path) || out.size() != n) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void decode_dom(benchmark::State& state, std::size_t n, bool random) {
  const std::string text = request_text(n, random);
  json::parser parser;
  for (auto _ : state) {
    parser.reset();
    json::error_code ec;
    parser.write(text, ec);
    if (ec) state.SkipWithError("parse failed");
    const json::value jv = parser.release();
    // This and the references below point into jv, which has to stay alive until the body is
    // copied.
    const json::object& o = jv.as_object().at("HttpRequest").as_object();
    HttpRequestData r;
    r.method = o.at("method").as_string();
    r.path = o.at("path").as_string();
    for (const auto& h : o.at("headers").as_array()) {
      const auto& pair = h.as_array();
      r.headers.emplace_back(pair.at(0).as_string(), pair.at(1).as_string());
    }
    const auto& body = o.at("body").as_array();
    r.body.reserve(body.size());
    for (const auto& b : body) {
      const auto v = b.as_int64();
      // Checked before narrowing, because the cast would quietly turn 256 into 0.
      if (v < 0 || v > 255) state.SkipWithError("byte out of range");
      r.body.push_back(static_cast<std::uint8_t>(v));
    }
    if (r.body.size() != n) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void register_all() {
  // Three sizes, two data kinds and six cases make 36 benchmarks, with names such as
  // encode/ours/random/1024.
  for (const std::size_t n : {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{16} << 20}) {
    for (const bool random : {true, false}) {
      const std::string tail = std::string(random ? "random/" : "zeros/") + std::to_string(n);
      auto reg = [&](const std::string& name, auto fn) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
        if (n >= (std::size_t{1} << 20))
          b->Unit(benchmark::kMillisecond);
        else
          b->Unit(benchmark::kMicrosecond);
      };
      // Captured by value: these lambdas run from main, long after the loop variables are gone.
      reg("encode/ours/" + tail, [=](benchmark::State& s) { encode_ours(s, n, random); });
      reg("encode/dom/" + tail, [=](benchmark::State& s) { encode_dom(s, n, random); });
      reg("decode/ours/" + tail, [=](benchmark::State& s) { decode_ours(s, n, random); });
      reg("decode/dom/" + tail, [=](benchmark::State& s) { decode_dom(s, n, random); });
      reg("decode-body/portable/" + tail,
          [=](benchmark::State& s) { decode_body_path(s, n, random, body_codec::DecodePath::portable); });
      reg("decode-body/scalar/" + tail,
          [=](benchmark::State& s) { decode_body_path(s, n, random, body_codec::DecodePath::scalar); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  // Initialize takes the flags it knows out of argv, so whatever remains is reported as
  // unrecognized and ends the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
