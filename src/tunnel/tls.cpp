// The TLS client context.
#include "tunnel/tls.hpp"

namespace tulvex::tunnel {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_tls_context() {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  c->set_default_verify_paths(ec);  // without a system store only explicitly trusted files verify
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

boost::system::result<void> trust_certificate_file(ssl::context& context, const std::string& pem_file) {
  boost::system::error_code ec;
  context.load_verify_file(pem_file, ec);
  if (ec) return ec;
  return {};
}

}  // namespace tulvex::tunnel
