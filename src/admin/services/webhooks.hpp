#pragma once
// The company's webhooks: events announced to the addresses a company set.
// Delivery is not built yet: send_webhook notes each call on `calls()` and
// answers as a company without webhooks would (nothing delivered).

#include <string>

#include "core/call_record.hpp"
#include "core/text/json_utils.hpp"

namespace webhooks {

// Hands the event over for delivery; false when nothing was delivered. The
// caller never depends on it: an announcement that fails is not retried here.
bool send_webhook(const std::string& event_type, const Json& data);

// Each call as "send_webhook(<event_type>, <data as JSON>)".
CallRecord& calls();

}  // namespace webhooks
