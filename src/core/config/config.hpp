#pragma once
// Configuration: whether this process is the office desktop or the hosted
// multi-company server, the data roots and global paths fixed at load, and the
// path of every per-company file. Modules ask these getters for their paths and
// never build a data path themselves.
//
// On the desktop every internal file lies in the program folder and documents go
// to the Desktop folder "DADOS DO CURRAL". On the hosted server each company has
// its folder under the data root; without a resolved company the getters of
// company data answer nothing (the optional ones) or throw CompanyNotResolved
// (the others), so no tenant reads or writes another's files through a folder
// shared by all companies. Only get_license_dir answers the data root: it holds
// the registry of every company by design.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"

namespace config {

namespace fs = std::filesystem;

using CompanyArg = std::optional<std::string>;

// A company id that cannot name a folder inside the data root.
class InvalidCompanyId : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Hosted server: a per-company path asked for while no company resolves. A kind
// of InvalidCompanyId, so one catch answers both as a failed request.
class CompanyNotResolved : public InvalidCompanyId {
public:
    CompanyNotResolved() : InvalidCompanyId("Empresa não identificada.") {}
};

// Paths and values fixed once, when the configuration loads.
struct Globals {
    std::string APP_VERSION;
    fs::path DADOS_CURRAL_DIR;  // the data root
    fs::path FICHAS_CURRAL_DIR, RELATORIOS_RASTREABILIDADE_DIR, RELATORIOS_SALVOS_DIR;
    fs::path BANCO_HISTORICO_DIR;
    fs::path SPECIES_CONFIG_FILE, OBS_TEMP_FILE, ORDER_FILE, CITY_ORDER_CONFIG;
    fs::path ARQUIVO_CSV, ARQUIVO_PROPRIETARIOS, ARQUIVO_FAZENDAS, ARQUIVO_LISTA_FERROS;
    fs::path BALANCA_ENTRADA_FILE, BALANCA_SESSION_FILE, BALANCA_ENTRADA_WEB_FILE;
    fs::path LOGO_PATH, BACKGROUND_IMAGE_PATH;
    // Object-storage credentials of the environment (each "" when absent).
    std::string R2_ACCOUNT_ID, R2_API_TOKEN, R2_BUCKET_NAME;
};

// The load-time work, once per process: the first ".env" of the working folder
// and the program folder (never a parent folder; never overriding a set
// variable), APP_VERSION, the data root (created when missing), the constants.
void ensure_loaded();
const Globals& globals();
// Runs the load-time work again (tests that change the environment call it).
void reload();

// The columns of the desktop record grid, in order.
const std::vector<std::string>& COLUNAS_EXIBICAO();

// One web app of the catalogue.
struct AppInfo {
    std::string slug, name, description, icon, login_title, route;
};
// Keyed by slug, in catalogue order.
const std::vector<AppInfo>& APP_CONFIG();
const AppInfo* find_app(std::string_view slug);

// ".env" lines (KEY=VALUE, "export KEY=VALUE", quotes, comments) into the
// environment without overriding variables already set.
void load_dotenv_file(const fs::path& path);

// True when SERVER_MODE is non-empty at the moment of the call.
bool is_server_mode();

// Company resolution: an explicit non-empty id, else the current company, else
// (desktop only) the paired company id; else nothing.
std::optional<std::string> _resolve_company_id(const CompanyArg& company_id = std::nullopt);
// The paired company's id from the per-user "company_config.json" (plain JSON),
// canonical; "" in server mode, when missing, or on error.
std::string _resolve_paired_company_id();

// The company folder on the hosted server: data root / canonical id. Throws
// InvalidCompanyId for an id that is not one safe path segment.
fs::path company_folder(const std::string& company_id);

// Hosted server: creates the company folder (throws on failure). Desktop: nothing.
void ensure_company_dirs(const std::string& company_id);

// The internal base: program folder on the desktop, data root in server mode.
fs::path _data_base();

// Folder of the company registry "companies.json": the program folder on the
// desktop, the data root on the hosted server.
fs::path get_license_dir();

// Species key of a record file name: "Suíno" -> "SUINO", "" -> "GERAL".
std::string species_file_key(std::string_view species);
// "CONTROLE_RASTREABILIDADE_" + key + ".csv".
std::string record_file_name(std::string_view species);

// ---- per-company getters ----
// Desktop: the program folder whatever the company (reports: the data root).
// Hosted server with a company: its company folder (the obs, header and template
// getters create it first). Hosted server without one: nothing, or
// CompanyNotResolved where the answer is not optional. An id that is not one
// safe path segment throws InvalidCompanyId.
fs::path get_company_data_dir(const CompanyArg& company_id = std::nullopt);
fs::path get_company_csv_path(std::string_view species, const CompanyArg& company_id = std::nullopt);
std::optional<fs::path> get_csv_path(std::string_view species, const CompanyArg& company_id = std::nullopt);
fs::path get_company_db_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_gta_db_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_proprietarios_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_fazendas_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_ferros_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_city_order_config_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_model_headers_path(const CompanyArg& company_id = std::nullopt);
std::optional<fs::path> get_company_reports_dir(const CompanyArg& company_id = std::nullopt);
std::optional<fs::path> get_company_balanca_entrada_path(const CompanyArg& company_id = std::nullopt);
std::optional<fs::path> get_company_balanca_session_path(const CompanyArg& company_id = std::nullopt);
std::optional<fs::path> get_company_subida_cache_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_meta_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_ferros_fechados_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_carros_fechados_tv_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_subida_order_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_species_config_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_ocorrencias_dir(const CompanyArg& company_id = std::nullopt);
fs::path get_company_gta_prefill_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_obs_temp_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_obs_suino_temp_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_balanca_entrada_web_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_cache_camaras_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_header_config_path(const CompanyArg& company_id = std::nullopt);
fs::path get_company_pdf_templates_path(const CompanyArg& company_id = std::nullopt);
// "config_descida_species.json" always lies in the data root.
fs::path get_descida_species_config_path();

// ---- the paired company and object storage ----
// The paired company's name: "company_razao_social", else "company_name", of the
// paired company file (secure_store); "" when unset or on error.
std::string get_company_name();
// With a company id, only that company's own object-storage credentials: its
// record in "companies.json" of the registry folder, else the paired company
// file when it is paired with that company (token unprotected). Without an id,
// the environment's when all three variables were set at load. Else nothing.
// The tenant database's record, when a look-up is installed, comes first.
std::optional<Json> get_r2_config(const CompanyArg& company_id = std::nullopt);
// The company's stored `r2_config` (object or JSON text) from the tenant
// database, or nothing; installed by the server, which owns that store.
using R2RecordLookup = std::function<std::optional<Json>(const std::string& company_id)>;
void set_r2_record_lookup(R2RecordLookup lookup);
// A credential set from any value: nothing unless a mapping; "bucket" fills an
// empty "bucket_name"; missing "bucket_name", "api_token", "endpoint" become "".
std::optional<Json> _normalize_r2_cfg(const Json& value);

// Address of the hosted server: SERVER_URL, else RENDER_SERVER_URL, else the built-in default.
std::string server_url();
// The public IPv4 echo the remote-access dialog asks for this machine's public
// address (a body that is the bare address): PUBLIC_IP_ECHO_URL, else
// "https://api.ipify.org".
std::string public_ip_echo_url();

// ---- one-time migrations ----
void _migrate_desktop_data_once();
void migrate_desktop_company_folder_to_root();

}  // namespace config
