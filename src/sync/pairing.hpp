#pragma once
// Pairing of this desktop with its company on the hosted server, and the paired
// company file "company_config.json" (secure_store::company_config_path()).
//
// The company's settings page shows a desktop token and a confirmation
// password; `pair` sends both with this machine's id to the hosted server's
// POST "/api/desktop/pair", and `apply_pairing` stores the answer. Every change
// of the file is one read-modify-write under the file's lock
// (secure_store::update_company_config), so a late bookkeeping write never
// brings back a token that re-pairing removed. Keys written:
//   company_id            the CNPJ upper-cased, else the internal id upper-cased
//   company_uuid          the internal id, when the answer also had a CNPJ
//   company_name          razão social, else nome fantasia
//   company_razao_social, company_nome_fantasia   each when present
//   api_token             the desktop token (protected at rest)
//   server_url            the address paired with, no trailing "/"
//   machine_id            this machine's id
//   installed_at          at the first pairing only, local time with microseconds
//   last_token_check      epoch seconds of the last pairing or token check
// Other keys survive every rewrite. Failures are values; nothing secret is
// logged (logger "Tavernil.pairing").

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"

namespace pairing {

inline constexpr double TOKEN_CHECK_INTERVAL_SECS = 604800;  // 7 days
inline constexpr std::size_t MACHINE_ID_MAX = 64;            // characters

// Texts a user may see.
inline constexpr const char* kNoToken = "Informe o token do desktop.";
inline constexpr const char* kNoPassword = "Informe a senha de confirmação.";
inline constexpr const char* kNoMachine = "Não foi possível identificar esta máquina.";
inline constexpr const char* kNoConnection = "Não foi possível conectar ao servidor. Verifique sua internet.";
inline constexpr const char* kInvalidAnswer = "Resposta inválida do servidor.";
inline constexpr const char* kOtherMachine = "Este token já está vinculado a outra máquina.";
inline constexpr const char* kUnknownToken = "Token inválido.";
inline constexpr const char* kInactive = "Esta empresa está inativa.";

// A pairing step's result: `ok` with its map, or the message to show unchanged.
struct Outcome {
    bool ok = false;
    std::string message;
    Json value = Json::object();
};

// The file as a map with api_token in clear; {} when missing or unreadable.
Json load_config();
// Writes the whole map (api_token protected); false, logged "Falha ao salvar
// company_config: " + why, when it cannot.
bool save_config(const Json& config);
// The locked read-modify-write every change of the file goes through: `change`
// answers whether to write. False (logged as save_config) when the write fails.
bool update_config(const std::function<bool(Json& config)>& change);

// This machine's id (at most 64 characters): the content of the per-user
// "machine_id" file, else a new UUID written there (a failed write is logged
// "Não foi possível persistir machine_id: " + why and the id still returned).
std::string get_machine_id();
// The hosted server's address (config::server_url), trimmed, no trailing "/".
std::string get_server_url();

// POST <server>/api/desktop/pair. Empty optional arguments take
// get_server_url() / get_machine_id(). Checks the token, password and machine
// id before any network use.
Outcome pair(std::optional<std::string> server_url, std::string_view token, std::string_view password,
             std::optional<std::string> machine_id = std::nullopt);
// Stores a successful answer (one locked update), clears the re-pairing flag
// and stamps last_token_check. Refuses (nothing written) an answer whose ids
// are no safe company id; fails when the file cannot be written.
Outcome apply_pairing(const Json& answer, std::string_view token, std::string_view server_url);

// Removes api_token, keeping every other key; the write's result.
bool clear_api_token();
// Sets the re-pairing flag, then clears the stored token (a failure logged
// "Falha ao limpar token: " + why).
void mark_pairing_required();
bool is_pairing_required();
void clear_pairing_required();

// last_token_check as a number; 0 when absent or not a number.
double get_last_token_check();
// Stores last_token_check (a failure logged "Falha ao salvar last_token_check: ").
void set_last_token_check(double seconds);
bool token_check_due();

// Local time now, ISO 8601 with microseconds and no zone.
std::string local_timestamp();

}  // namespace pairing
