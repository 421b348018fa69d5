// A message body held as bytes that grows as they arrive. Beast's vector_body reserves the whole length
// that a Content-Length announces before a byte of it has come; a peer could then hold memory it never
// sends. Writing is vector_body's.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <vector>

namespace tulvex::server {

struct GrowingBody {
  using value_type = std::vector<std::uint8_t>;
  using writer = boost::beast::http::vector_body<std::uint8_t>::writer;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    /// The parser has checked the announced length against its body limit; nothing is reserved for it.
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const auto* p = static_cast<const std::uint8_t*>(it->data());
        body_.insert(body_.end(), p, p + it->size());
      }
      ec = {};
      return boost::asio::buffer_size(buffers);
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace tulvex::server
