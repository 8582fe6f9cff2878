// Recording bodies of the cloud link's operations. Each one notes its call and
// answers what an unpaired desktop without a reachable server would answer;
// the paired company's id and token are read from the pairing file.

#include "sync/cloud_link.hpp"

#include <atomic>
#include <cstdio>
#include <utility>

#include "core/call_record.hpp"
#include "core/config/company_context.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"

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

namespace pairing {

namespace {
std::atomic<bool> g_pairing_required{false};
}

bool is_pairing_required() { return g_pairing_required.load(); }
void set_pairing_required(bool required) { g_pairing_required.store(required); }

}  // namespace pairing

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
OpResult enviar_relatorio_para_servidor(const std::filesystem::path& path, const std::optional<std::string>&, int,
                                        int) {
    return not_linked(("enviar_relatorio_para_servidor(" + path.filename().string() + ")").c_str());
}
void enviar_relatorio_para_servidor_async(const std::filesystem::path& path) {
    record("enviar_relatorio_para_servidor_async(" + path.filename().string() + ")");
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
