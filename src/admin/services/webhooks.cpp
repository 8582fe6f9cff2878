#include "admin/services/webhooks.hpp"

namespace webhooks {

CallRecord& calls() {
    static CallRecord record;
    return record;
}

bool send_webhook(const std::string& event_type, const Json& data) {
    calls().add("send_webhook(" + event_type + ", " + data.dump() + ")");
    return false;
}

}  // namespace webhooks
