#pragma once
// The desktop cloud link as the rest of the program sees it, without a window:
// pairing, uploads and pulls to the hosted server. Every caller
// goes through these declarations; the windows it adds to the desktop are in
// ui/cloud_link/cloud_link_ops.hpp.
//
// Until the cloud link itself is built, each body only records that it was
// called (see cloud_link_calls), so callers and their tests can see the calls.

#include "core/text/json_utils.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/op_result.hpp"
#include "sync/pairing.hpp"  // the paired company file

namespace cloud_link_calls {
// "name" or "name(argument)" of every call made so far in this process, oldest first.
std::vector<std::string> recorded();
void clear();
void record(std::string call);
}  // namespace cloud_link_calls

// Self-install and the update watcher: sync/install.hpp, sync/update_watcher.hpp.

// ---- remote access: the tunnel ----
namespace tunnel_manager {
// Records the app channel's port (and the other channels' ports given) and
// starts the tunnel watchdog thread when it is not running.
void start_watchdog(int server_port, const std::vector<int>& channel_ports = {});
}  // namespace tunnel_manager

// ---- uploads, pushes and pulls ----
namespace db_server_sync {

// ---- the common ground of every call to the hosted server ----
//
// The server address is config::server_url() (SERVER_URL, else
// RENDER_SERVER_URL); every path is appended to it unchanged. The cooldowns
// and the warm state live in this process only and may be read and written
// from any thread.

// The paired company's id, trimmed and canonical (company_context), or "".
std::string _get_local_company_id();
// The paired company's API token (unprotected, trimmed); "" when missing or on any failure.
std::string _get_local_api_token();
// {"X-API-Token": token} when a token is stored, else no header. The token is
// read again only when the paired company file changed.
http_client::Headers _api_headers();

// Whether an answer says the company's token was revoked or regenerated: a 401
// or 403 whose "detail", "error" and "message" (joined), else the body, hold
// one of the revocation words in any case. Only the first 64 KiB of a body are
// looked at; an answer without a status is none.
bool _is_token_revoked_response(const http_client::Reply& reply);
// Asks for re-pairing (pairing::mark_pairing_required) when a call that carried
// "X-API-Token" got a revocation. Never throws.
void _notify_token_revoked(const http_client::Reply& reply, const http_client::Headers& request_headers);
// Hooks _notify_token_revoked onto every GET and POST of the process; a second
// call does nothing. A failure is logged, never thrown.
void _install_token_revoked_watch();

// The host of the server address, trimmed and lower-cased; "" when it has none.
std::string _get_server_hostname();
// Whether an error text describes a failed name look-up.
bool _is_server_dns_failure_message(const std::string& message);
bool _is_server_dns_cooldown_active();
// The DNS cooldown ends `seconds` from now (at least 15; a value that is not a
// number counts as the default). Always replaces the previous end.
void _activate_server_dns_cooldown(double seconds = 120.0);
bool _is_server_cooldown_active();
// The general cooldown ends `seconds` from now (at least 10; not a number: the default).
void _activate_server_cooldown(double seconds = 60.0);
// True when the server answered a probe less than 240 s ago, or answers one
// now below status 500. Unforced, a running cooldown answers false without a
// request. A failed probe starts a 45 s cooldown.
bool _warmup_server_if_needed(bool force = false);
// Resolves the server host for port 443: (false, "Host do Render nao
// configurado") without a host; (false, "Falha de DNS ao resolver <host>:
// <why>") and a 120 s DNS cooldown when it does not resolve.
OpResult _ensure_server_hostname_resolves();

// Tests: the clock every cooldown and warm-up reads (epoch seconds); nullptr
// puts back the system's. `_reset_server_state` forgets cooldowns and warmth.
using Clock = double (*)();
void _set_clock(Clock clock);
void _reset_server_state();

// ---- the uploads (sync/uploads.cpp) ----
//
// Each answers (ok, Portuguese text) and never throws; without a stored token
// nothing is sent and the answer is (false, "Servidor central não configurado").
// Three attempts, a wait of 2 s times the attempt's number after each failed one.

// Tests: what the uploads wait with (seconds); nullptr puts back real sleeping.
using Sleeper = std::function<void(double seconds)>;
void _set_upload_sleeper(Sleeper sleeper);
// Absolute path of each species record file -> its modification time (epoch
// seconds) read just after its last successful upload from this process.
std::map<std::string, double> _last_server_push_mtime();
void _set_last_server_push_mtime(const std::filesystem::path& path, double mtime);
void _clear_last_server_push_mtime();
// Tests: forgets the records held in memory, as a restart does (they are read
// again from this user's program folder, "envios_servidor.json").
void _forget_last_server_push_mtime_in_memory();

// The record file at `caminho_csv` as "/upload-csv"; an empty species is read
// from the file's name. Refused at once while a cooldown runs.
OpResult enviar_csv_para_servidor(const std::filesystem::path& caminho_csv, const std::string& especie);
OpResult enviar_especies_para_servidor();
OpResult enviar_ferros_fechados_para_servidor(const std::filesystem::path& caminho_json);
void enviar_ferros_fechados_para_servidor_async(const std::filesystem::path& caminho_json);
// Uploads one generated document to "/upload-report" of the hosted server for
// the paired company: the report day and sub-folder come from the date given,
// else from where the file lies under the company's reports folder
// (`_report_place`). "Relatório <name> enviado com sucesso", or "Arquivo não
// encontrado", "Servidor central não configurado" (not paired: nothing is
// sent), "Erro ao enviar relatório <name>: <last error>". Waits 2 s times the
// attempt's number after each failed one, as every upload does; a time-out
// starts the server cooldown.
OpResult enviar_relatorio_para_servidor(const std::filesystem::path& path,
                                        const std::optional<std::string>& data_relatorio = std::nullopt,
                                        int timeout_seconds = 60, int tentativas = 3);
// The same upload with its defaults on a daemon thread; returns at once.
void enviar_relatorio_para_servidor_async(const std::filesystem::path& path,
                                          const std::optional<std::string>& data_relatorio = std::nullopt);
// Report day "YYYY-MM-DD" and sub-folder of a file under the reports folder:
// "PENDENCIAS/<day>/..." gives that day and every folder ("PENDENCIAS/<day>");
// "<day>/a/b/x.pdf" that day and "a/b"; else the file's own folder when it is
// a day, else today, without a sub-folder.
struct ReportPlace {
    std::string report_date;
    std::string subfolder;
};
ReportPlace _report_place(const std::filesystem::path& path, const std::filesystem::path& reports_root);
OpResult enviar_banco_para_servidor(const std::filesystem::path& caminho_db);
void enviar_banco_para_servidor_async(const std::filesystem::path& caminho_db);
// Both upload the register file at `caminho_json` (nothing to send when it is missing).
OpResult enviar_ferros_cidade_para_servidor(const std::filesystem::path& caminho_json);
void enviar_ferros_cidade_para_servidor_async(const std::filesystem::path& caminho_json);
OpResult enviar_city_order_para_servidor(const std::filesystem::path& caminho_json);
void enviar_city_order_para_servidor_async(const std::filesystem::path& caminho_json);
// The full push: every species record file, the species list, the registers,
// the history database and the corral-data archive, in that order; a failing
// step does not stop the next. Run as a "--sync-worker" child it leaves its
// last-upload records where QZV_SYNC_RESULT says.
void enviar_ambas_especies();
// The full push in a "--sync-worker" child (a low-priority thread when no
// child starts); nothing while one runs, on the hosted server or unpaired.
void enviar_ambas_especies_async();
// The program a full-push child runs; the desktop program names itself as it
// starts. Unset (a test program, a library user) there is no background push;
// a child that does not start leaves the push to a low-priority thread.
// `_full_push_active`: whether a full push runs now.
void _set_sync_worker_program(const std::filesystem::path& program);
bool _full_push_active();
OpResult enviar_dados_curral_para_servidor_zip();
void enviar_dados_curral_para_servidor_zip_async();
// Debounced full push, `delay` seconds after the last request.
void agendar_envio_servidor(double delay = 2.0);
// Tests: the pending debounced push, if any, ends without pushing (one test's
// saves never push during the next one).
void _discard_pending_push();
OpResult puxar_dados_do_servidor();
bool verificar_servidor_online();
void loop_monitoramento_sincronizacao();
void iniciar_monitoramento_conexao();
// One daily backup pass (sync/daily_backup.cpp); false when the record files
// could not be copied.
bool fazer_backup_diario();
// Starts a backup pass on its own thread unless one runs or one succeeded
// today ("_last_daily_backup_date" of the goal file); true when it started one.
bool maybe_run_daily_backup_async();

}  // namespace db_server_sync
