#pragma once
// What follows a run that wrote documents: sending them on. On the desktop each
// file is queued for a background upload to the hosted server and the
// debounced push of the record files is moved ahead; wherever the company has
// object storage, its PDFs are copied into "<company>/RELATORIOS_OMBREVIA/".
//
// The hosted server is the central server itself: the files already lie in the
// company folder it serves, so it uploads nothing to a central server and
// schedules no push; only the object-storage copy runs there.
//
// Shared by the pending-document services and the report routes. Nothing here
// fails its caller: every failure is logged and skipped.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server::envio_automatico {

namespace fs = std::filesystem;

// Name of the thread that copies a company's data to object storage.
inline constexpr const char* R2_SYNC_THREAD_NAME = "r2-sync-company";
inline constexpr const char* R2_REPORTS_FOLDER = "RELATORIOS_OMBREVIA";

// The company: the one given, else the current one (on the desktop, else the
// paired one). Files in `already_sent` reached the hosted server a moment ago
// and are not queued again. The object-storage uploads run on the calling thread.
void _trigger_auto_send_generated_artifacts(const std::vector<fs::path>& paths, double delay = 1.0,
                                            const std::optional<std::string>& company_id = std::nullopt,
                                            const std::vector<fs::path>& already_sent = {});

// Starts the company's full object-storage copy on a daemon thread named
// R2_SYNC_THREAD_NAME; nothing without a company or without its storage settings.
void _trigger_cloud_sync_for_company(const std::optional<std::string>& company_id);

}  // namespace server::envio_automatico
