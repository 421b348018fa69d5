// The inspector's exchanges and stream items as the UI reads them.
#pragma once

#include "app/exchanges.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tulvex::app {

/// A stream item as the `get_tunnel_messages` command gives it.
std::string item_json(const StreamItem& item);
std::string items_json(const std::vector<std::shared_ptr<const StreamItem>>& items);

/// JSON forms sent to the UI. The summary has no bodies; the detail adds "request_body" and
/// "response_body" as base64 text.
std::string summary_json(const Exchange& e);
std::string detail_json(const Exchange& e);
std::string summaries_json(const std::vector<std::shared_ptr<const Exchange>>& list);

}  // namespace tulvex::app
