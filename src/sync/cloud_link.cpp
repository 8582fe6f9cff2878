// The cloud link's operations. Most bodies still only note their call and
// answer what an unpaired desktop without a reachable server would answer; the
// paired company's id and token are read from the pairing file, and the report
// upload is real (it notes its call too).

#include "sync/cloud_link.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "core/call_record.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"

namespace cloud_link_calls {

namespace {
CallRecord& calls() {
    static CallRecord c;
    return c;
}
}  // namespace

std::vector<std::string> recorded() { return calls().all(); }

void clear() { calls().clear(); }

void record(std::string call) { calls().add(std::move(call)); }

}  // namespace cloud_link_calls

using cloud_link_calls::record;

namespace install {

bool ensure_installed() {
    record("ensure_installed");
    return false;
}

int run_update_watcher(const std::vector<std::string>& args) {
    record("run_update_watcher");
    return args.size() >= 3 ? 0 : 1;
}

}  // namespace install

namespace tunnel_manager {

void start_watchdog(int server_port, const std::vector<int>& channel_ports) {
    std::string call = "start_watchdog(" + std::to_string(server_port);
    for (int p : channel_ports) call += ", " + std::to_string(p);
    record(call + ")");
}

}  // namespace tunnel_manager

namespace db_server_sync {

namespace {
OpResult not_linked(const char* name) {
    record(name);
    return OpResult::failure("Servidor central não configurado");
}
}  // namespace

std::string _get_local_company_id() {
    record("_get_local_company_id");
    try {
        const Json cfg = pairing::load_config();
        std::string id = text::trim(json_utils::get_text(cfg, "company_id"));
        return id.empty() ? "" : company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}
std::string _get_local_api_token() {
    record("_get_local_api_token");
    try {
        return text::trim(json_utils::get_text(pairing::load_config(), "api_token"));
    } catch (...) {
        return "";
    }
}
std::string _get_server_hostname() {
    record("_get_server_hostname");
    return "";
}
bool _is_server_dns_failure_message(const std::string&) { return false; }
bool _is_server_dns_cooldown_active() { return false; }
void _activate_server_dns_cooldown() { record("_activate_server_dns_cooldown"); }
bool _is_server_cooldown_active() { return false; }
void _activate_server_cooldown() { record("_activate_server_cooldown"); }
void _warmup_server_if_needed() { record("_warmup_server_if_needed"); }
bool _ensure_server_hostname_resolves() { return false; }

OpResult enviar_csv_para_servidor(const std::filesystem::path&, const std::string& especie) {
    return not_linked(("enviar_csv_para_servidor(" + especie + ")").c_str());
}
OpResult enviar_especies_para_servidor() { return not_linked("enviar_especies_para_servidor"); }
OpResult enviar_ferros_fechados_para_servidor(const std::filesystem::path&) {
    return not_linked("enviar_ferros_fechados_para_servidor");
}
void enviar_ferros_fechados_para_servidor_async(const std::filesystem::path&) {
    record("enviar_ferros_fechados_para_servidor_async");
}
// ---- the report upload ----

namespace {

namespace fs = std::filesystem;

// "YYYY-MM-DD" in shape: ten characters with "-" at the fifth and the eighth.
bool looks_like_date(std::string_view name) { return name.size() == 10 && name[4] == '-' && name[7] == '-'; }

// The folder names of the file's place under the reports folder, empty and "."
// parts dropped; nothing when the file does not lie under it.
std::optional<std::vector<std::string>> parts_under(const fs::path& file, const fs::path& root) {
    std::error_code ec;
    const fs::path abs_file = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) return std::nullopt;
    const fs::path abs_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return std::nullopt;
    const fs::path rel = abs_file.lexically_relative(abs_root);
    if (rel.empty()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        const std::string p = part.string();
        if (p == "..") return std::nullopt;
        if (!p.empty() && p != ".") parts.push_back(p);
    }
    return parts;
}

}  // namespace

ReportPlace _report_place(const fs::path& path, const fs::path& reports_root) {
    if (auto parts = parts_under(path, reports_root)) {
        const auto& p = *parts;
        if (p.size() >= 3 && text::upper(p[0]) == "PENDENCIAS" && looks_like_date(p[1])) {
            std::vector<std::string> folders(p.begin(), p.end() - 1);
            return {p[1], text::join(folders, "/")};
        }
        if (p.size() >= 2 && looks_like_date(p[0])) {
            std::vector<std::string> between(p.begin() + 1, p.end() - 1);
            return {p[0], text::join(between, "/")};
        }
    }
    const std::string own = path.parent_path().filename().string();
    if (looks_like_date(own)) return {own, ""};
    return {time_utils::format_local("%Y-%m-%d"), ""};
}

namespace {

// A file name as a multipart header may carry it.
std::string header_safe(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

std::string random_boundary() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return std::string("----tavernil") + buf;
}

struct Multipart {
    std::string content_type;
    std::string body;
};

// Form fields in order, then the file part.
Multipart multipart_body(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& file_field,
                         const std::string& file_name, const std::string& file_type, const std::string& bytes) {
    const std::string b = random_boundary();
    std::string body;
    body.reserve(bytes.size() + 512);
    for (const auto& [name, value] : fields)
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" +
            header_safe(file_name) + "\"\r\nContent-Type: " + file_type + "\r\n\r\n";
    body += bytes;
    body += "\r\n--" + b + "--\r\n";
    return {"multipart/form-data; boundary=" + b, std::move(body)};
}

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool is_timeout(std::string_view error) {
    const std::string e = text::lower(error);
    return e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos;
}

std::optional<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

}  // namespace

OpResult enviar_relatorio_para_servidor(const fs::path& path, const std::optional<std::string>& data_relatorio,
                                        int timeout_seconds, int tentativas) {
    const std::string name = path.filename().string();
    record("enviar_relatorio_para_servidor(" + name + ")");
    try {
        _warmup_server_if_needed();
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return OpResult::failure("Arquivo não encontrado");
        // Unpaired, the server would refuse the call; it is not made at all.
        const std::string company = _get_local_company_id();
        if (company.empty()) return OpResult::failure("Servidor central não configurado");

        ReportPlace place;
        const std::string given = data_relatorio ? text::trim(*data_relatorio) : "";
        if (!given.empty()) {
            place.report_date = given;
        } else {
            std::optional<fs::path> root;
            try {
                root = config::get_company_reports_dir(company);
            } catch (const std::exception&) {}
            place = _report_place(path, root ? *root : config::globals().RELATORIOS_SALVOS_DIR);
        }

        http_client::Headers headers;
        if (const std::string token = _get_local_api_token(); !token.empty())
            headers.emplace_back("X-API-Token", token);
        const std::string url = config::server_url() + "/upload-report?company_id=" + percent_encode(company);

        std::string last_error = "nenhuma tentativa";
        const int attempts = std::max(1, tentativas);
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            auto bytes = read_bytes(path);
            if (!bytes) {
                last_error = "não foi possível ler " + name;
            } else {
                Multipart form = multipart_body({{"report_date", place.report_date}, {"subfolder", place.subfolder}},
                                                "file", name, "application/octet-stream", *bytes);
                http_client::Headers h = headers;
                h.emplace_back("Content-Type", form.content_type);
                auto reply = http_client::perform({.method = "POST",
                                                   .url = url,
                                                   .headers = h,
                                                   .body = std::move(form.body),
                                                   .timeout_seconds = static_cast<double>(timeout_seconds)});
                if (reply.error.empty() && reply.status == 200)
                    return OpResult::success("Relatório " + name + " enviado com sucesso");
                if (!reply.error.empty()) {
                    last_error = reply.error;
                    if (is_timeout(last_error)) _activate_server_cooldown();
                } else {
                    last_error = std::to_string(reply.status) + " - " + reply.body;
                }
            }
            // No pause after the last attempt: nothing follows it.
            if (attempt < attempts) std::this_thread::sleep_for(std::chrono::seconds(2 * attempt));
        }
        return OpResult::failure("Erro ao enviar relatório " + name + ": " + last_error);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

void enviar_relatorio_para_servidor_async(const fs::path& path, const std::optional<std::string>& data_relatorio) {
    record("enviar_relatorio_para_servidor_async(" + path.filename().string() + ")");
    try {
        std::thread([path, data_relatorio] { (void)enviar_relatorio_para_servidor(path, data_relatorio); }).detach();
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("Erro ao iniciar thread de envio de relatório: {}", e.what());
    }
}
OpResult enviar_banco_para_servidor(const std::filesystem::path&) { return not_linked("enviar_banco_para_servidor"); }
void enviar_banco_para_servidor_async(const std::filesystem::path& caminho_db) {
    record("enviar_banco_para_servidor_async(" + caminho_db.filename().string() + ")");
}
OpResult enviar_ferros_cidade_para_servidor(const std::filesystem::path& caminho_json) {
    return not_linked(("enviar_ferros_cidade_para_servidor(" + caminho_json.filename().string() + ")").c_str());
}
void enviar_ferros_cidade_para_servidor_async(const std::filesystem::path& caminho_json) {
    record("enviar_ferros_cidade_para_servidor_async(" + caminho_json.filename().string() + ")");
}
OpResult enviar_city_order_para_servidor() { return not_linked("enviar_city_order_para_servidor"); }
void enviar_city_order_para_servidor_async() { record("enviar_city_order_para_servidor_async"); }
void enviar_ambas_especies() { record("enviar_ambas_especies"); }
void enviar_ambas_especies_async() { record("enviar_ambas_especies_async"); }
OpResult enviar_dados_curral_para_servidor_zip() { return not_linked("enviar_dados_curral_para_servidor_zip"); }
void enviar_dados_curral_para_servidor_zip_async() { record("enviar_dados_curral_para_servidor_zip_async"); }

void agendar_envio_servidor(double delay) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "agendar_envio_servidor(%.1f)", delay);
    record(buf);
}

OpResult puxar_dados_do_servidor() { return not_linked("puxar_dados_do_servidor"); }
bool verificar_servidor_online() {
    record("verificar_servidor_online");
    return false;
}
void loop_monitoramento_sincronizacao() { record("loop_monitoramento_sincronizacao"); }
void iniciar_monitoramento_conexao() { record("iniciar_monitoramento_conexao"); }
OpResult fazer_backup_diario() { return not_linked("fazer_backup_diario"); }
void maybe_run_daily_backup_async() { record("maybe_run_daily_backup_async"); }

}  // namespace db_server_sync
