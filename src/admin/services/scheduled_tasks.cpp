// The tasks of the periodic schedule. The backup and the object-storage sync
// have no body in this program; the webhook clean-up deletes old events.

#include <ctime>
#include <mutex>

#include "admin/services/task_queue.hpp"
#include "admin/services/webhooks.hpp"
#include "core/platform/platform.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/soci.hpp"
#include "server/web/structured_logging.hpp"

namespace task_queue {

namespace {

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("task_queue");
    return l;
}

// WEBHOOK_EVENT_RETENTION_DAYS, a whole number of at least 1; 30 otherwise.
int retention_days() {
    auto v = platform::get_env("WEBHOOK_EVENT_RETENTION_DAYS");
    if (!v) return 30;
    try {
        size_t used = 0;
        const int days = std::stoi(*v, &used);
        if (used == v->size() && days >= 1) return days;
    } catch (...) {}
    return 30;
}

// "YYYY-MM-DD HH:MM:SS" in UTC, as both engines keep their times.
std::string utc_text(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

TaskFunction without_body(std::string name) {
    return [name](const TaskContext&) {
        log().info("Task " + name + ": no body in this program.");
        return TaskOutcome::success();
    };
}

TaskOutcome cleanup_old_webhooks(const TaskContext&) {
    const int days = retention_days();
    const std::string cutoff = utc_text(std::time(nullptr) - static_cast<std::time_t>(days) * 86'400);
    long long deleted = 0;
    server::db_models::get_session([&](soci::session& sql) {
        std::string bound = cutoff;
        soci::statement st(sql);
        st.alloc();
        st.prepare("DELETE FROM webhook_events WHERE created_at < :cutoff");
        st.exchange(soci::use(bound, "cutoff"));
        st.define_and_bind();
        st.execute(true);
        deleted = st.get_affected_rows();
    });
    log().info("Task cleanup_old_webhooks: " + std::to_string(deleted) + " webhook events older than " +
               std::to_string(days) + " days deleted.");
    return TaskOutcome::success(Json{{"deleted", deleted}, {"retention_days", days}});
}

}  // namespace

void register_scheduled_tasks() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_task(std::string(BACKUP_TASKS) + ".run_daily_backup", without_body("run_daily_backup"));
        register_task(std::string(SYNC_TASKS) + ".sync_all_companies_r2", without_body("sync_all_companies_r2"));
        register_task(std::string(WEBHOOK_TASKS) + ".cleanup_old_webhooks", cleanup_old_webhooks);
        webhooks::register_tasks();
    });
}

}  // namespace task_queue
