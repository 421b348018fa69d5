// The tunnel server's error category.
#include "server/rules/error.hpp"

#include <string>

namespace tulvex::server {

namespace {

// Gives the server's errc values a name and a readable text for Boost's error codes.
// make_error_code pairs an errc value with the one category object that server_category returns,
// and message turns the stored number back into text. The switch has no default case, so numbers
// without an enumerator, such as 0 or 16, fall out of it and read "unknown server error".
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tulvex.server"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::bad_option: return "bad command-line option";
      case errc::tokens_unreadable: return "the tokens file cannot be read";
      case errc::invalid_token: return "invalid auth token";
      case errc::invalid_subdomain: return "invalid subdomain";
      case errc::subdomain_in_use: return "subdomain already in use";
      case errc::tcp_unsupported: return "TCP tunnels are not supported";
      case errc::too_many_tunnels: return "too many tunnels for this token";
      case errc::expected_create: return "the first message must be CreateTunnel";
      case errc::shutting_down: return "the server is shutting down";
      case errc::registry_unavailable: return "the cluster registry cannot be reached";
      case errc::unsupported_coding: return "transfer coding not supported";
      case errc::ambiguous_framing: return "ambiguous body framing";
      case errc::tcp_needs_streams: return "TCP tunnels need the streams extension";
      case errc::no_tcp_port: return "no free TCP port";
      case errc::too_many_tcp_ports: return "too many TCP ports for this token";
    }
    return "unknown server error";
  }
};

}  // namespace

const boost::system::error_category& server_category() noexcept {
  // Boost compares categories without an id of their own by address, so all codes must refer to
  // this single object. It is built on the first call and lives until the program ends.
  static const Category category;
  return category;
}

}  // namespace tulvex::server
