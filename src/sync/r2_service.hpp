#pragma once
// The one client of Cloudflare R2 object storage, over the Cloudflare API v4
// (JSON envelopes, a bearer API token). Blocking calls; every failure is an
// empty result and a log line, nothing throws.
//
// The API's base address is R2_API_BASE (default
// "https://api.cloudflare.com/client/v4"), never an address a company's
// settings name: a company's configuration chooses account, token and bucket,
// not where its token is sent.
//
// Keys: the company prefix ("ACME/"), the folder and "/", the file name. A
// folder is an empty object whose key ends in "/". Downloads stream into a
// temporary name beside the destination and replace it only once the whole
// body arrived (and passed the caller's check), so a cut answer never leaves
// a half file.
//
// The two backups copy this installation's data under the company prefix
// (none without a company): "BACKUP_OMBREVIA" takes the history database and
// the species record files, "RELATORIOS_OMBREVIA" every report PDF of the data
// root (flat on the desktop; below a company, each PDF under its path inside
// the company's folder, so two days' PDFs of one name stay apart). On the
// hosted server they need a company and read only its folder, so no company's
// files reach another's prefix or a global one.
//
// Time-outs: R2_CONNECT_TIMEOUT (10 s) to connect, R2_STALL_TIMEOUT (60 s)
// without a byte, 300 s for a whole call: a service that stops answering
// frees its caller within a minute, not after five.
//
// Log lines go to the "r2_service" log; on the web server, once its
// structured log is set up, they reach its outputs (LOG_FILE included).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"

namespace r2_service {

inline constexpr const char* DEFAULT_API_BASE = "https://api.cloudflare.com/client/v4";
// R2_API_BASE without a final "/", else the default.
std::string api_base();

// Percent-encoding keeping letters, digits, "-._~" (and "/" when asked).
std::string quote(std::string_view text, bool keep_slash);

// A consistent copy of a live SQLite file through SQLite's backup interface,
// so an upload never sends a database caught halfway through a write.
bool sqlite_snapshot(const std::filesystem::path& from, const std::filesystem::path& to);

inline constexpr double DEFAULT_CONNECT_TIMEOUT = 10.0;
inline constexpr double DEFAULT_STALL_TIMEOUT = 60.0;
// R2_CONNECT_TIMEOUT and R2_STALL_TIMEOUT in seconds (a value that is no
// positive number keeps the default).
double connect_timeout_setting();
double stall_timeout_setting();

// The storage key of a report PDF of a company: its path below the company's
// folder under "RELATORIOS_OMBREVIA" ("RELATORIOS_OMBREVIA/2025-03-05/x.pdf"),
// or its base name there when it lies outside that folder. Both writers of the
// folder (the backup and the pending documents' copy) use it.
std::string company_report_name(const std::filesystem::path& pdf, const std::string& company_id);

class CloudflareR2Service;

// The one factory of connected clients: the credentials of get_r2_config (the
// company's own, else the global ones without a company); nothing when they
// are missing or the probe fails. connect_timeout 0 is the setting.
std::unique_ptr<CloudflareR2Service> client_for(const std::optional<std::string>& company_id,
                                                double connect_timeout = 0.0);

class CloudflareR2Service {
public:
    // connect_timeout 0 is R2_CONNECT_TIMEOUT.
    CloudflareR2Service(std::string account_id, std::string api_token, std::string bucket_name, double timeout = 300.0,
                        double connect_timeout = 0.0);
    const std::string& account_id() const { return account_id_; }
    const std::string& bucket_name() const { return bucket_name_; }

    // True when the probe of the bucket at construction answered 200.
    bool client() const { return client_; }
    const std::string& base_url() const { return base_; }

    std::optional<std::string> get_folder_id(const std::string& folder, const std::string& company_id = "");
    std::optional<bool> put_object(const std::string& key, const std::string& body);
    std::optional<bool> delete_object(const std::string& key);
    // The file streamed from disk under prefix/folder/(name, else its base name).
    std::optional<bool> upload_file(const std::filesystem::path& path, const std::string& folder = "",
                                    const std::string& company_id = "", const std::string& name = "");
    std::optional<std::string> read_object_bytes(const std::string& name, const std::string& folder = "",
                                                 const std::string& company_id = "");
    // `accept` sees the complete temporary file before it replaces the destination.
    bool download_file(const std::string& name, const std::filesystem::path& destination,
                       const std::string& folder = "", const std::string& company_id = "",
                       const std::function<bool(const std::filesystem::path&)>& accept = {});
    // download_file with the log lines of a stored object written to a path.
    bool download_object(const std::string& name, const std::filesystem::path& destination,
                         const std::string& folder = "", const std::string& company_id = "",
                         const std::function<bool(const std::filesystem::path&)>& accept = {});
    std::vector<std::string> list_files(const std::string& folder = "", const std::string& company_id = "");
    // list_files with each object's size as the listing gives it.
    struct ObjectInfo {
        std::string key;
        std::uint64_t size = 0;
    };
    std::vector<ObjectInfo> list_objects(const std::string& folder = "", const std::string& company_id = "");

    // True when the folder was available (single uploads do not change it).
    bool backup_all_csvs(const std::string& company_id = "");
    // True when at least one PDF was attempted.
    bool backup_all_pdfs(const std::string& company_id = "");

    static std::string object_key(const std::string& name, const std::string& folder, const std::string& company_id);

private:
    enum class Wording { File, Object };
    bool download(const std::string& name, const std::filesystem::path& destination, const std::string& folder,
                  const std::string& company_id, const std::function<bool(const std::filesystem::path&)>& accept,
                  Wording wording);
    std::vector<ObjectInfo> list_prefix(const std::string& prefix);
    bool answer_ok(long status, const std::string& body, const std::string& reason, const std::string& key) const;
    std::string object_url(const std::string& key) const;
    http_client::Request request(std::string method, std::string url) const;

    std::string account_id_, api_token_, bucket_name_;
    double timeout_, connect_timeout_, stall_timeout_;
    std::string base_;
    bool client_ = false;
};

}  // namespace r2_service
