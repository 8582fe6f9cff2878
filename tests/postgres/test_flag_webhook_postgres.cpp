// Feature flags and webhook records on a real PostgreSQL server: the cases of
// the SQLite run.

#include "server/tenant/flag_webhook_cases.hpp"

namespace tenant_test {
INSTANTIATE_TEST_SUITE_P(Engines, FlagStore, ::testing::Values(Backend::Postgres), backend_name);
INSTANTIATE_TEST_SUITE_P(Engines, WebhookStore, ::testing::Values(Backend::Postgres), backend_name);
}  // namespace tenant_test
