/*
 * Prepares every process of the program and carries out two of its jobs, pairing the desktop and
 * one upload. run_prelude goes first, because it writes the environment and loads the
 * configuration that later steps read; select_run_mode then names the mode and parse_server_args
 * reads the server's options. run_pair consults pairing_address_allowed before it sends anything,
 * and run_sync_worker picks its upload from QZV_SYNC_MODE.
 */
#include "app/app_entry.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/dados_curral_zip.hpp"

namespace app_entry {

namespace fs = std::filesystem;

namespace {

bool has_arg(const std::vector<std::string>& args, const char* sw) {
    return std::find(args.begin(), args.end(), sw) != args.end();
}

// Python's int(): blanks around, an optional sign, digits.
std::optional<int> whole_number(const std::string& s) {
    auto v = text::parse_int(s);
    // The range is checked before the narrowing cast, so 3000000000 gives no value instead of a
    // wrapped int.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int>(*v);
}

// The data move and the registry step swallow their own errors so that the later steps still run;
// an exception from any other step ends the block, and run_prelude catches it.
void common_block(bool update_watcher) {
    logging_config::configure_logging("app", "INFO");
    // The configuration (and the ".env" it writes into the environment) is
    // loaded here, while the process has one thread, never first on another.
    config::ensure_loaded();
    // The update watcher's program folder is the temporary package folder it
    // removes: internal data moved there would be lost.
    try {
        if (!update_watcher) config::_migrate_desktop_data_once();
    } catch (...) {
    }
    try {
        fs::path registry = config::get_license_dir() / "companies.json";
        std::error_code ec;
        if (platform::is_windows() && fs::exists(registry, ec)) utils::ocultar_arquivo(registry);
    } catch (...) {
    }
    std::error_code ec;
    fs::path logs = platform::user_program_dir() / "logs";
    fs::create_directories(logs, ec);
    // Falls back to the program folder when the user's folder cannot hold "logs". This overload
    // throws, so a second failure also skips the change of working folder below.
    if (ec || !fs::is_directory(logs, ec)) fs::create_directories(utils::get_app_path() / "logs");
    fs::current_path(utils::get_app_path());
}

}  // namespace

// The order of the tests decides, not the order of the arguments: "--pair --server-only" gives
// ServerOnly.
RunMode select_run_mode(const std::vector<std::string>& args) {
    if (has_arg(args, "--selftest")) return RunMode::SelfTest;
    if (has_arg(args, "--selftest-gui")) return RunMode::SelfTestGui;
    if (has_arg(args, "--server-only")) return RunMode::ServerOnly;
    if (has_arg(args, "--sync-worker")) return RunMode::SyncWorker;
    if (has_arg(args, "--task-worker")) return RunMode::TaskWorker;
    if (has_arg(args, "--qzv-update-watcher")) return RunMode::UpdateWatcher;
    if (has_arg(args, "--pair")) return RunMode::Pair;
    return RunMode::Desktop;
}

// PORT is parsed first, so a bad one throws even when "--port" is given. A bad "--port" is ignored
// and the last good one wins: PORT "9000" with "--port 8080 --port x" gives 8080.
ServerArgs parse_server_args(const std::vector<std::string>& args, const std::optional<std::string>& port_env) {
    ServerArgs out;
    if (port_env && !port_env->empty()) {
        auto p = whole_number(*port_env);
        if (!p) throw std::invalid_argument("PORT inválida: '" + *port_env + "' não é um número inteiro");
        out.port = *p;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_next = i + 1 < args.size();
        if (a == "--host" && has_next) {
            std::string h = text::trim(args[i + 1]);
            if (!h.empty()) out.host = h;
        } else if (a == "--port" && has_next) {
            if (auto p = whole_number(args[i + 1])) out.port = *p;
        } else if (a == "--allow-port-fallback") {
            out.allow_port_fallback = true;
        }
    }
    return out;
}

bool sync_mode_is_dados(const std::optional<std::string>& mode) {
    return mode && text::lower(text::trim(*mode)) == "dados";
}

void run_prelude(const std::vector<std::string>& args) {
    try {
        platform::enable_dpi_awareness();
    } catch (...) {
    }
    try {
        platform::configure_tk_runtime();
    } catch (...) {
    }
    // Must come before common_block: the data root depends on SERVER_MODE, and an inherited value
    // would point a desktop process at the hosted server's folders.
    if (!has_arg(args, "--server-only") && !has_arg(args, "--task-worker")) platform::set_env("SERVER_MODE", "");
    try {
        common_block(has_arg(args, "--qzv-update-watcher"));
    } catch (...) {
        // A failing step ends the block; the mode dispatch still runs.
    }
    // Every process of the desktop (window, workers, pairing) watches its
    // answers for a revoked token; the hosted server has no token to lose.
    if (platform::get_env("SERVER_MODE").value_or("").empty()) db_server_sync::_install_token_revoked_watch();
}

// Even when is_pairing_required says no, the saved configuration must hold both a company_id and
// an api_token that are not blank.
bool _needs_pairing() {
    try {
        if (pairing::is_pairing_required()) return true;
        Json cfg = pairing::load_config();
        auto text_of = [&](const char* key) -> std::string {
            auto it = cfg.find(key);
            if (it == cfg.end() || it->is_null()) return "";
            // A value that is not text counts by its JSON form, so a numeric company_id 12 reads
            // as "12" and is present.
            return it->is_string() ? text::trim(it->get<std::string>()) : text::trim(it->dump());
        };
        if (text_of("company_id").empty()) return true;
        return text_of("api_token").empty();
    } catch (...) {
        return true;
    }
}

bool pairing_address_allowed(const std::string& server_url) {
    const std::string url = text::lower(text::trim(server_url));
    if (url.starts_with("https://")) return url.size() > 8;
    if (!url.starts_with("http://")) return false;
    std::string host = url.substr(7, url.find_first_of("/?#", 7) - 7);
    // User information is refused before the port is cut off: "localhost:1@other" would otherwise
    // shorten to "localhost" although the host is "other".
    if (host.find('@') != std::string::npos) return false;
    // An IPv6 host keeps its brackets, since its own colons would confuse the port cut. Without a
    // closing bracket, npos + 1 is 0, the host becomes empty and is refused.
    if (host.starts_with("[")) host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

int run_pair() {
    const std::string server = pairing::get_server_url();
    // Checked before the token and password are read, so a refused address receives neither.
    if (!pairing_address_allowed(server)) {
        std::cerr << "O endereço do servidor precisa usar https." << std::endl;
        return 1;
    }
    const std::string token = platform::get_env("TAVERNIL_PAIR_TOKEN").value_or("");
    const std::string password = platform::get_env("TAVERNIL_PAIR_PASSWORD").value_or("");
    auto answer = pairing::pair(server, token, password);
    if (!answer.ok) {
        std::cerr << answer.message << std::endl;
        return 1;
    }
    auto stored = pairing::apply_pairing(answer.value, token, server);
    if (!stored.ok) {
        std::cerr << stored.message << std::endl;
        return 1;
    }
    const Json& cfg = stored.value;
    const std::string name = json_utils::get_text(cfg, "company_name");
    const std::string id = json_utils::get_text(cfg, "company_id");
    std::cout << "Desktop vinculado à empresa " << (name.empty() ? id : name) << " (" << id << ")." << std::endl;
    return 0;
}

// The exit code tells nothing about the upload; a failure shows only in the log.
int run_sync_worker() {
    auto log = logging_config::logger("app");
    try {
        platform::lower_process_priority();
    } catch (...) {
    }
    try {
        // The desktop's archive signature comes in; what this child sent goes back.
        db_server_sync::_begin_sync_worker();
        if (sync_mode_is_dados(platform::get_env("QZV_SYNC_MODE"))) {
            try {
                (void)db_server_sync::enviar_dados_curral_para_servidor_zip();
            } catch (const std::exception& e) {
                log->error("sync-worker dados: {}", logging_config::error_repr(e));
            }
        } else {
            db_server_sync::enviar_ambas_especies();
        }
    } catch (const std::exception& e) {
        log->error("sync-worker falhou: {}", logging_config::error_repr(e));
    } catch (...) {
        log->error("sync-worker falhou: erro desconhecido");
    }
    try {
        // Runs after a failed upload too, so what was sent before the failure is still handed
        // back; it has its own guard to keep the exit code at 0.
        db_server_sync::_end_sync_worker();
    } catch (...) {}
    return 0;
}

}  // namespace app_entry
