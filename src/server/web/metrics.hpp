#pragma once
// Request metrics of the web server: the process's registry with its nine
// families, the path normalisation that keeps the path label to route shapes,
// the application information, the host figures, and the "/metrics" answer.
//
// The request figures are taken by the metrics layer of the middleware chain
// (server/middleware/metrics.hpp); this module holds what it records into.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/web/app.hpp"
#include "server/web/metrics_registry.hpp"

namespace server::metrics {

// The families, in the order of the exposition.
struct Families {
    Registry::FamilyId requests_total;     // http_requests_total {method, path, status_code, company_id}
    Registry::FamilyId request_duration;   // http_request_duration_seconds {method, path, company_id}
    Registry::FamilyId request_size;       // http_request_size_bytes {method, path}
    Registry::FamilyId response_size;      // http_response_size_bytes {method, path}
    Registry::FamilyId in_flight;          // http_requests_in_flight {method, path}
    Registry::FamilyId app_info;           // tavernil_app_info_info {version, environment, git_commit}
    Registry::FamilyId memory;             // system_memory_usage_bytes {type}
    Registry::FamilyId cpu;                // system_cpu_usage_percent
    Registry::FamilyId disk;               // system_disk_usage_bytes {mount_point, type}
};

// The process's registry, made with its families at first use.
Registry& METRICS_REGISTRY();
const Families& families();

// "/api/download/BROSK0001/CURRAIS.pdf" -> "/api/download/:company_id/:company_id.pdf":
// a lower-case UUID after "/" becomes ":uuid", then decimal digits after "/"
// become ":id", then three or more of A-Z, 0-9, "_" and "-" after "/" become
// ":company_id", each replacement applied to the whole path in that order.
std::string normalize_path(std::string_view path);

// Distinct path labels the registry keeps; further new paths (a scanner's
// made-up addresses) are counted under kOtherPath.
inline constexpr std::size_t kMaxPathLabels = 2000;
inline constexpr std::string_view kOtherPath = "/:other";
// The path label of a request path: normalised, within the bound above.
std::string path_label(std::string_view path);
// Starts the bound over with no label admitted (tests that use it up).
void _reset_path_labels();

// The one sample of the application information (replaces an earlier one).
void set_app_info(const std::string& version, const std::string& environment, const std::string& git_commit);

// Refreshes the memory, CPU (measured over 0.1 s) and disk gauges; a figure
// that cannot be read keeps its last value.
void update_system_metrics();

// The exposition of the registry, host figures refreshed first. Built by one
// caller at a time; a caller that waited gets the text of a build begun after
// it arrived while that text is under kExpositionReuse old.
inline constexpr std::chrono::milliseconds kExpositionReuse{1000};
Response metrics_endpoint(const Request& request);

// GET "/metrics": on the hosted server only an operator (a valid operator
// cookie) gets the figures. On the desktop they are open to the machine itself;
// a request from outside (a network peer, or relayed by the tunnel) needs a
// company or app session, or the operator. Anybody else: 401
// {"error": "Não autenticado"}.
// `is_operator` tells an operator's request (the operator sign-in's check).
using OperatorCheck = std::function<bool(const Request&)>;
Handler metrics_route(bool hosted, OperatorCheck is_operator);

}  // namespace server::metrics
