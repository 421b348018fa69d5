// The event stream reader on a table of streams, each read whole, one byte at a time and in pieces of
// three bytes, so that every line end and the byte order mark also come split.
#include "tunnel/sse_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulvex {
namespace {

using tunnel::SseEvent;
using tunnel::SseReader;

// Puts an event into one line for comparison. The cut mark and the retry appear only when set, so
// the expected texts in the table can leave them out.
std::string describe(const SseEvent& e) {
  std::string s = "id=" + e.id + " event=" + e.event + " data=" + e.data;
  if (e.data_cut) s += " (cut)";
  if (e.retry) s += " retry=" + std::to_string(*e.retry);
  return s;
}

std::vector<std::string> read(std::string_view stream, std::size_t piece, std::size_t max_data = 64 << 10,
                              std::size_t max_line = 64 << 10) {
  // One reader takes all the pieces of a stream, because half a line, half a byte order mark and
  // the last id must carry over from one feed to the next.
  SseReader reader(max_data, max_line);
  std::vector<SseEvent> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
  // A piece of 0 means the whole stream at once. The minimum of 1 keeps the loop's step from being
  // 0 for an empty stream.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(1, stream.size()) : piece;
  // The last piece may be shorter: 7 bytes in pieces of 3 are fed as 3, 3 and 1.
  for (std::size_t at = 0; at < stream.size(); at += step)
    reader.feed(std::span(p + at, std::min(step, stream.size() - at)), out);
  std::vector<std::string> events;
  for (const auto& e : out) events.push_back(describe(e));
  return events;
}

TEST(SseReader, ReadsEventsWhateverThePieces) {
  struct Case {
    std::string_view name;
    std::string stream;
    std::vector<std::string> events;
  };
  // Data lines are joined by a line feed, so "a", "b" and a bare "data" field give "a\nb\n": the
  // third line is empty but still adds its separator.
  const Case cases[] = {
      {"one event", "data: hello\n\n", {"id= event=message data=hello"}},
      {"named, with an id and lines joined",
       "id: 7\nevent: tick\ndata: a\ndata:b\ndata\n\n",
       {"id=7 event=tick data=a\nb\n"}},
      {"the id stays for later events; an empty id clears it",
       "id: 1\ndata: x\n\ndata: y\n\nid\ndata: z\n\n",
       {"id=1 event=message data=x", "id=1 event=message data=y", "id= event=message data=z"}},
      {"CR, CR LF and LF line ends",
       "data: a\r\rdata: b\r\n\r\ndata: c\n\n",
       {"id= event=message data=a", "id= event=message data=b", "id= event=message data=c"}},
      {"comments, unknown fields and an event without data",
       ": keep-alive\nfoo: bar\nevent: lonely\n\ndata: d\n\n",
       {"id= event=message data=d"}},
      {"only the first space after the colon goes", "data:  two spaces\n\n", {"id= event=message data= two spaces"}},
      {"a byte order mark at the start",
       "\xef\xbb\xbf"
       "data: bom\n\n",
       {"id= event=message data=bom"}},
      {"bytes that only begin like a byte order mark",
       "\xef\xbb"
       "data: x\n\ndata: y\n\n",
       {"id= event=message data=y"}},  // the first line's field name is "\xef\xbbdata": unknown
      {"retry of digits only",
       "retry: 3000\ndata: r\n\nretry: 3s\ndata: s\n\n",
       {"id= event=message data=r retry=3000", "id= event=message data=s"}},
      {"an unfinished event is not dispatched", "data: done\n\ndata: half", {"id= event=message data=done"}},
      {"an id holding NUL is ignored",
       std::string("id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n", 32),
       {"id=5 event=message data=a", "id=5 event=message data=b"}},
  };
  for (const Case& c : cases) {
    // The events must be the same for each way of cutting the stream.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(read(c.stream, piece), c.events);
    }
  }
}

TEST(SseReader, KeepsDataAndLinesWithinTheirLimits) {
  const std::string big(100, 'x');
  // With room for 10 bytes of data, 10 of the 100 x remain and the second data line adds nothing.
  // The next event starts with fresh room and is not marked as cut.
  EXPECT_EQ(read("data: " + big + "\ndata: more\n\ndata: ok\n\n", 1, 10),
            (std::vector<std::string>{"id= event=message data=xxxxxxxxxx (cut)", "id= event=message data=ok"}));
  // A line past its limit is cut, and the next line still reads.
  EXPECT_EQ(read("data: " + big + "\nevent: e\n\n", 7, 1000, 20),
            (std::vector<std::string>{"id= event=e data=" + std::string(14, 'x') + " (cut)"}));
}

}  // namespace
}  // namespace tulvex
