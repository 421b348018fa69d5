// The request inspector's commands: a tunnel's captured exchanges, one of them whole, and its replay.
#pragma once

#include "app/backend.hpp"
#include "app/exchange_log.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::app {

/// The tunnel's kept exchanges newer than `after`, oldest first; fails with "Tunnel not found".
boost::asio::awaitable<Result<std::vector<std::shared_ptr<const Exchange>>>> get_tunnel_requests(
    AppStateHandle state, std::string tunnel_id, std::optional<std::uint64_t> after);

/// One kept exchange; fails with "Tunnel not found" or "Request not found".
boost::asio::awaitable<Result<std::shared_ptr<const Exchange>>> get_tunnel_request(AppStateHandle state,
                                                                                   std::string tunnel_id,
                                                                                   std::uint64_t seq);

/// The kept WebSocket messages or Server-Sent Events of exchange `seq` numbered after `after`, oldest
/// first; fails with "Tunnel not found".
boost::asio::awaitable<Result<std::vector<std::shared_ptr<const StreamItem>>>> get_tunnel_messages(
    AppStateHandle state, std::string tunnel_id, std::uint64_t seq, std::optional<std::uint64_t> after);

/// Sends the WebSocket message `index` of the open stream `seq`, a text or binary one from the public
/// side kept whole, once more to the local service on that connection (as a client's frame, masked); the
/// public side gets nothing. Fails with "Tunnel not found", "Request not found", "Message not found", or
/// a refusal saying why it cannot be sent.
boost::asio::awaitable<Result<void>> resend_ws_message(AppStateHandle state, std::string tunnel_id, std::uint64_t seq,
                                                       std::uint64_t index);

/// Forgets the tunnel's kept exchanges (later ones go on numbering after them); fails with "Tunnel not
/// found".
boost::asio::awaitable<Result<void>> clear_tunnel_requests(AppStateHandle state, std::string tunnel_id);

/// Sends the captured request `seq` again to the tunnel's local port through the relay, records the
/// exchange as a replay of `seq` and gives it. With `edited`, that request is sent in its place and the
/// exchange is marked edited. The tunnel server is not involved and the tunnel's figures stay as they
/// are. Fails with "Tunnel not found", "Request not found", or (unedited) a refusal when the captured
/// request is not whole.
boost::asio::awaitable<Result<std::shared_ptr<const Exchange>>> replay_request(
    const Backend& backend, std::string tunnel_id, std::uint64_t seq,
    std::optional<wire::HttpRequestData> edited = std::nullopt);

}  // namespace tulvex::app
