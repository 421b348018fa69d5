// The TLS client context for wss:// tunnel servers.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>

namespace tulvex::tunnel {

/// A client context that verifies peers against the system's trust store, TLS 1.2 and newer.
std::shared_ptr<boost::asio::ssl::context> make_tls_context();

/// Also trusts the PEM certificates in `pem_file`; fails with the TLS library's error.
boost::system::result<void> trust_certificate_file(boost::asio::ssl::context& context, const std::string& pem_file);

}  // namespace tulvex::tunnel
