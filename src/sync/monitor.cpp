// The connection monitor's online check and pull.

#include "sync/monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <mutex>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"

namespace db_server_sync {

namespace fs = std::filesystem;

namespace {

constexpr double kStatusTimeoutS = 10.0;
constexpr double kDownloadTimeoutS = 30.0;
constexpr double kOnlineTimeoutS = 8.0;
// Server times within this of the local file's count as the same time.
constexpr double kSameTimeS = 2.0;
constexpr double kMillisecondsAbove = 10'000'000'000.0;

double never_uploaded(const fs::path&) { return 0.0; }
void forget_mark(const fs::path&, double) {}

std::mutex g_hooks_mutex;
LastUploadOf g_last_upload_of = &never_uploaded;
MarkUploaded g_mark_uploaded = &forget_mark;

std::pair<LastUploadOf, MarkUploaded> upload_record() {
    std::lock_guard lock(g_hooks_mutex);
    return {g_last_upload_of, g_mark_uploaded};
}

auto log() { return logging_config::get_logger("sync"); }

double file_time(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0.0;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

bool set_file_time(const fs::path& p, double t) {
    timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(std::floor(t));
    ts[0].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    ts[1] = ts[0];
    return ::utimensat(AT_FDCWD, p.c_str(), ts, 0) == 0;
}

std::string company_query() { return "?company_id=" + text::url_quote(_get_local_company_id()); }

// A record file begins with a header line of named columns, not with markup or JSON.
bool reads_as_csv_with_header(const std::string& bytes) {
    std::string_view v = bytes;
    if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
    const auto end = v.find('\n');
    if (end == std::string_view::npos || end == 0) return false;
    const std::string header = text::trim(std::string(v.substr(0, end)));
    if (header.empty() || header.front() == '<' || header.front() == '{' || header.front() == '[') return false;
    return header.find(',') != std::string::npos || header.find(';') != std::string::npos;
}

// Under the store lock: a save that came in while the download ran wins.
bool replace_with_download(const fs::path& path, const std::string& bytes, double server_time) {
    auto hold = database::csv_lock();
    if (fs::exists(path) && server_time - file_time(path) <= kSameTimeS) return false;
    if (auto r = files::write_atomic(path, bytes); !r.ok) throw std::runtime_error(r.message);
    set_file_time(path, server_time);
    upload_record().second(path, file_time(path));
    return true;
}

}  // namespace

void _set_upload_record(LastUploadOf last_upload_of, MarkUploaded mark_uploaded) {
    std::lock_guard lock(g_hooks_mutex);
    g_last_upload_of = last_upload_of ? last_upload_of : &never_uploaded;
    g_mark_uploaded = mark_uploaded ? mark_uploaded : &forget_mark;
}

bool verificar_servidor_online() {
    const std::string base = config::server_url();
    if (base.empty()) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto r = http_client::get(base + "/teste_imediato", {}, kOnlineTimeoutS);
        if (r.error.empty() && r.status == 200) return true;
    }
    return false;
}

OpResult puxar_dados_do_servidor() {
    try {
        const std::string base = config::server_url();
        const auto headers = _api_headers();
        const auto status =
            http_client::get(base + "/api/active-data/status" + company_query(), headers, kStatusTimeoutS);
        if (!status.error.empty()) return OpResult::failure("Servidor offline ou erro: " + status.error);
        if (status.status != 200) return OpResult::failure("Erro ao consultar status do servidor");
        const auto times = status.json();
        if (!times || !times->is_object()) return OpResult::failure("Servidor offline ou erro: resposta não é JSON");

        std::vector<std::string> updated;
        bool push_needed = false;
        for (const auto& sp : config::load_species()) {
            auto it = times->find(sp);
            if (it == times->end() || !it->is_number()) continue;
            double server_time = it->get<double>();
            if (server_time > kMillisecondsAbove) server_time /= 1000.0;
            const auto path = config::get_csv_path(sp);
            if (!path) continue;
            const bool exists = fs::exists(*path);
            if (exists) {
                const double local = file_time(*path);
                // Local changes not uploaded yet are never replaced: they go up first.
                if (local > upload_record().first(*path)) {
                    push_needed = true;
                    continue;
                }
                if (server_time - local <= kSameTimeS) continue;
            }
            const auto r =
                http_client::get(base + "/api/active-data/" + text::url_quote(sp) + "/download" + company_query(),
                                 headers, kDownloadTimeoutS);
            if (!r.error.empty()) {
                log()->warn("Erro ao baixar CSV de {}: {}", sp, r.error);
                continue;
            }
            if (r.status != 200) continue;
            if (r.body.size() > kMaxPulledFileBytes || !reads_as_csv_with_header(r.body)) {
                log()->warn("Erro ao baixar CSV de {}: arquivo recebido não é um CSV válido", sp);
                continue;
            }
            if (replace_with_download(*path, r.body, server_time)) updated.push_back(sp);
        }
        if (push_needed) agendar_envio_servidor(0.5);
        if (updated.empty()) return OpResult::success("Já está atualizado");
        std::string names;
        for (const auto& s : updated) names += (names.empty() ? "" : ", ") + s;
        return OpResult::success("Atualizado: " + names);
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro na sincronização: ") + e.what());
    }
}

}  // namespace db_server_sync
