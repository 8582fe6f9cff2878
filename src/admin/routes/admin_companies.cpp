/*
 * Answers the operator's HTTP requests about companies by turning request values into changes of
 * the registry and records into masked replies. Handlers check the operator, read the path id and
 * body through helpers that settle bad or missing values, and then call the registry; refusals
 * leave as ApiError with an HTTP status. Updates are sent as an object holding just the fields to
 * change, so a key left out keeps its stored value. On the way out, the listing and the export
 * mask tokens and leave out the password hash. Removal and the storage credentials also write to
 * the database when it is enabled, as a step of their own.
 */
#include "admin/routes/admin_companies.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "admin/services/admin_auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace admin::routes::admin_companies {

namespace {

namespace fs = std::filesystem;
namespace db = server::db_auth;
namespace reg = company_registry;
using server::ApiError;
using server::App;
using server::BodySchema;
using server::Field;
using server::FieldType;
using server::Request;
using server::Response;

constexpr const char* kNotFound = "Empresa não encontrada";
// These are the body keys that _merge_address copies into an address. Any other key already in a
// stored address passes through an update unchanged.
constexpr const char* kAddressFields[] = {"zip_code",     "street_name", "street_number",
                                          "neighborhood", "city",        "federal_unit"};

// The logger is built on the first call and then shared, so it does not depend on the order in
// which static objects are initialised.
const server::structured_logging::StructuredLogger& logger() {
    static const server::structured_logging::StructuredLogger l("admin");
    return l;
}

// A missing key and a value of another type both give "", so {"name": 5} reads like {"name": ""}.
// Callers that must tell "absent" from "empty" have to ask present() first.
std::string field(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// This tells "leave it alone" from "clear it": an absent or null key is not present, while "" is.
// The update schema fills omitted fields with null for this reason.
bool present(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && !it->is_null();
}

// The path's company id, canonical; an id that is not one safe segment is refused.
std::string path_company(const Request& request) {
    // When canonicalisation throws, id stays empty and goes on to the check below, so a malformed
    // id ends in the 400 reply instead of escaping as another exception.
    std::string id;
    try {
        id = company_context::canonical_company_id(request.path_param("company_id").value_or(""));
    } catch (...) {}
    if (!company_context::is_safe_company_id(id)) throw ApiError(400, "Identificador de empresa inválido");
    return id;
}

// An empty result from the hasher means failure. Stopping here keeps an empty string from being
// stored as a password hash.
std::string hash_or_fail(const std::string& password) {
    std::string hash = security::hash_password(password);
    if (hash.empty()) throw ApiError(500, "Não foi possível gerar o hash da senha");
    return hash;
}

// Trimming serves the test alone: "   " is refused, but " abc " is accepted and callers hash it
// with its spaces.
void refuse_blank(const std::string& password) {
    if (text::trim(password).empty()) throw ApiError(400, "Senha vazia não é permitida");
}

// ---- what the operator sees of a company ----

// The credentials with the token masked, or nothing when they name no account.
std::optional<Json> masked_r2(const Json& record) {
    auto it = record.find("r2_config");
    if (it == record.end()) return std::nullopt;
    auto cfg = reg::read_r2_config(*it);
    // A configuration without an account id counts as no storage at all, even if it holds a token
    // or a bucket. The listing then shows false and an empty text for it.
    if (!cfg || text::trim(json_utils::get_text(*cfg, "account_id")).empty()) return std::nullopt;
    (*cfg)["api_token"] = masked(json_utils::get_text(*cfg, "api_token"));
    return cfg;
}

// {slug: "****"} of the stored app passwords: which apps have one, never the value.
Json masked_app_passwords(const Json& record) {
    // The stored value is first brought to object form, and then just its keys are copied. The
    // mask is a fixed text, unlike masked(), which reveals the last four characters.
    auto it = record.find("app_passwords");
    Json out = Json::object();
    if (it == record.end()) return out;
    const Json stored = security::app_passwords_object(*it);
    for (auto p = stored.begin(); p != stored.end(); ++p) out[p.key()] = "****";
    return out;
}

// The reply is built from named fields, so a new field of the record stays hidden until it is
// added here. "r2_config" is a yes/no flag, while the masked credentials travel as JSON text in
// "r2_config_data". A record with a blank status is shown as "active".
Json summary(const Json& rec) {
    const std::string status = text::trim(field(rec, "status"));
    const Json apps = masked_app_passwords(rec);
    const auto r2 = masked_r2(rec);
    return {{"company_id", field(rec, "company_id")},
            {"name", field(rec, "name")},
            {"phone", field(rec, "phone")},
            {"email", field(rec, "email")},
            {"cpf_cnpj", field(rec, "cpf_cnpj")},
            {"address", _company_address(rec)},
            {"allowed_apps", field(rec, "allowed_apps")},
            {"app_passwords", apps.empty() ? std::string() : json_utils::dumps(apps)},
            {"status", status.empty() ? "active" : status},
            {"r2_config", r2.has_value()},
            {"r2_config_data", r2 ? json_utils::dumps(*r2) : std::string()}};
}

// A record as the export writes it: no password hash, the tokens masked.
Json exported(Json rec) {
    // This works by removal: a field not named below is exported as stored, so a new secret field
    // needs its own line here. An entry that is not an object is returned unchanged.
    if (!rec.is_object()) return rec;
    rec.erase("password_hash");
    // An empty or non-string token is left as it is, so the export does not show "****" where
    // there was no token.
    if (auto it = rec.find("api_token"); it != rec.end() && it->is_string() && !it->get<std::string>().empty())
        *it = masked(it->get<std::string>());
    // The stored form is replaced by the decoded object with its token masked. If it cannot be
    // decoded it becomes null, so the raw stored text is not written to the export.
    if (rec.contains("r2_config")) {
        auto it = rec.find("r2_config");
        auto cfg = reg::read_r2_config(*it);
        if (cfg) (*cfg)["api_token"] = masked(json_utils::get_text(*cfg, "api_token"));
        *it = cfg ? *cfg : Json(nullptr);
    }
    if (rec.contains("app_passwords")) rec["app_passwords"] = masked_app_passwords(rec);
    return rec;
}

// ---- the company-creation routes ----

void count_creation(const Request& request) {
    // Each admitted request is recorded as a "failure", including those that go on to succeed,
    // which makes the login-style guard a plain rate limit per client address. The lock is tested
    // first, so a request refused with 429 is not counted again.
    const std::string address = security::client_ip(request);
    auto& guard = security::creation_guard();
    if (guard.is_locked({"create-company", address}))
        throw ApiError(429, "Muitas solicitações. Aguarde " +
                                std::to_string(guard.remaining_seconds({"create-company", address})) + "s.");
    guard.record_failure({"create-company", address});
}

Response list_companies(Request& request) {
    admin::services::admin_auth::require_admin(request);
    // Entries of the merged list that are not objects are left out, because summary() reads its
    // values by key.
    Json out = Json::array();
    for (const auto& rec : reg::merged_company_list())
        if (rec.is_object()) out.push_back(summary(rec));
    return Response::json(200, {{"companies", std::move(out)}});
}

// This route creates or overwrites: an id that is already registered has its data replaced and
// gets the "atualizada" message, and an unknown id becomes a new record.
Response create_company(Request& request) {
    admin::services::admin_auth::require_admin(request);
    // Counting comes before validation, so requests with a bad id use up the limit too.
    count_creation(request);
    const Json& b = request.json_body;
    // The rule is the one path_company applies, but here the id comes from the body and is trimmed
    // first. A throw leaves id empty for the check below.
    std::string id;
    try {
        id = company_context::canonical_company_id(text::trim(field(b, "company_id")));
    } catch (...) {}
    if (!company_context::is_safe_company_id(id)) throw ApiError(400, "Identificador de empresa inválido");
    // The password is not trimmed, since spaces may be part of it. An empty one means that none
    // was given.
    const std::string password = field(b, "password");
    const std::string cpf = text::trim(field(b, "cpf_cnpj"));

    if (auto existing = reg::get_company_by_id(id)) {
        // Name, phone, email and address are overwritten even when the body holds "", and address
        // parts missing from the body become "". The two fields added below are changed only when
        // filled in, so sending the form again without a password keeps the current one.
        Json fields = {{"name", field(b, "name")},
                       {"phone", field(b, "phone")},
                       {"email", text::trim(field(b, "email"))},
                       {"address", json_utils::dumps(_merge_address(*existing, b, true))}};
        if (!cpf.empty()) fields["cpf_cnpj"] = cpf;
        if (!password.empty()) fields["password_hash"] = hash_or_fail(password);
        if (reg::update_company(id, fields) == reg::UpdateOutcome::Failed)
            throw ApiError(500, "Não foi possível atualizar a empresa");
        return Response::json(200, {{"message", "Empresa atualizada"}});
    }

    // Without a password the hash is stored as null rather than as the hash of an empty string.
    // The address is stored as JSON text, the form _company_address parses back.
    Json record = {{"company_id", id},
                   {"name", field(b, "name")},
                   {"phone", field(b, "phone")},
                   {"email", text::trim(field(b, "email"))},
                   {"password_hash", password.empty() ? Json(nullptr) : Json(hash_or_fail(password))},
                   {"cpf_cnpj", cpf},
                   {"address", json_utils::dumps(_merge_address(Json::object(), b, true))},
                   {"status", "active"},
                   {"created_at", time_utils::format_local("%Y-%m-%d %H:%M:%S")}};
    // Added is the one outcome that leaves the switch. The three others throw, so the log line and
    // the success reply are reached only after the record was added.
    switch (reg::add_company(std::move(record))) {
        case reg::AddOutcome::Added: break;
        case reg::AddOutcome::InvalidId: throw ApiError(400, "Identificador de empresa inválido");
        case reg::AddOutcome::Duplicate: throw ApiError(409, "Email já cadastrado");
        case reg::AddOutcome::Failed: throw ApiError(500, "Não foi possível cadastrar a empresa");
    }
    logger().info("Empresa cadastrada pelo administrador: " + id);
    return Response::json(200, {{"message", "Empresa cadastrada com sucesso"}});
}

// This is a partial update: fields that are absent or null in the body are not sent to the
// registry, while "" is sent and clears the stored value.
Response update_company(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const std::string id = path_company(request);
    const Json& b = request.json_body;
    auto existing = reg::get_company_by_id(id);
    if (!existing) throw ApiError(404, kNotFound);
    Json fields = Json::object();
    for (const char* k : {"name", "phone", "email", "status"})
        if (present(b, k)) fields[k] = field(b, k);
    if (present(b, "cpf_cnpj")) fields["cpf_cnpj"] = text::trim(field(b, "cpf_cnpj"));
    // Passing false keeps stored address parts that the body does not mention. The comparison is
    // made on parsed objects, so a stored "A" and a sent " A " count as equal and the address is
    // not written again.
    const Json address = _merge_address(*existing, b, false);
    if (address != _company_address(*existing)) fields["address"] = json_utils::dumps(address);
    // With nothing to change the registry is not called, and the reply is still 200.
    if (!fields.empty() && reg::update_company(id, fields) == reg::UpdateOutcome::NotFound)
        throw ApiError(404, kNotFound);
    return Response::json(200, {{"message", "Empresa atualizada"}});
}

// ---- removal ----

Response delete_company(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const std::string id = path_company(request);
    // The list is rebuilt without any record whose canonical id matches, so several records with
    // one id go together. The returned flag tells whether it shrank: from 3 records to 2 gives
    // true, and no match gives false.
    reg::registry_transaction([&](Json& list) {
        const auto before = list.size();
        Json kept = Json::array();
        for (auto& rec : list) {
            // The id is canonicalised as the path's was, so different spellings of one id match.
            // Catching the exception here keeps one malformed record from aborting the whole
            // removal.
            std::string rec_id;
            try {
                rec_id = company_context::canonical_company_id(field(rec, "company_id"));
            } catch (...) {}
            // Entries that are not objects are kept, so deleting one company does not drop
            // unrelated data from the list.
            if (!rec.is_object() || rec_id != id) kept.push_back(std::move(rec));
        }
        list = std::move(kept);
        return list.size() != before;
    });
    // The transaction above works on the registry's list, so the database row and the company's
    // file sessions are removed in separate steps. Leaving out the last one would leave stored
    // sessions of a company that is gone.
    if (db::db_enabled()) db::delete_company_db(id);
    server::session_store::remove_company_file_sessions(id);
    logger().info("Empresa removida pelo administrador: " + id);
    return Response::json(200, {{"message", "Empresa removida"}});
}

// The steps follow delete_company, but without an id: an empty list replaces the registry, and
// std::nullopt stands where a single company's id would go.
Response delete_all(Request& request) {
    admin::services::admin_auth::require_admin(request);
    reg::save_companies(Json::array());
    if (db::db_enabled()) db::delete_all_companies_db();
    server::session_store::remove_company_file_sessions(std::nullopt);
    logger().warning("Todas as empresas removidas pelo administrador");
    return Response::json(200, {{"message", "Todas as empresas foram removidas"}});
}

// ---- logins and passwords ----

Response reset_password(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const std::string id = path_company(request);
    const std::string password = field(request.json_body, "password");
    // The check must come before hashing, because the hash of a blank password would look like any
    // other hash.
    refuse_blank(password);
    reg::update_company(id, {{"password_hash", hash_or_fail(password)}});
    return Response::json(200, {{"message", "Senha redefinida com sucesso"}});
}

Response set_login(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const std::string id = path_company(request);
    const std::string email = text::trim(field(request.json_body, "email"));
    const std::string password = field(request.json_body, "login_password");
    // The email and the password are independent: an empty one is left out and keeps its stored
    // value. If both are empty the registry is not called.
    Json fields = Json::object();
    if (!email.empty()) fields["email"] = email;
    if (!password.empty()) {
        // Only "" means "no change" here. A password made of spaces gets past the test above and
        // is refused with 400 instead of being ignored.
        refuse_blank(password);
        fields["password_hash"] = hash_or_fail(password);
    }
    if (!fields.empty()) reg::update_company(id, fields);
    return Response::json(200, {{"message", "Credenciais de login atualizadas"}});
}

// A change the table must hold when it is on; then the file's record.
void change_or_404(const std::string& id, const Json& fields) {
    if (reg::update_company(id, fields) == reg::UpdateOutcome::NotFound) throw ApiError(404, kNotFound);
}

Response set_allowed_apps(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const std::string id = path_company(request);
    // The text is stored as received, and a missing "apps" arrives as "", which clears the stored
    // value.
    change_or_404(id, {{"allowed_apps", field(request.json_body, "apps")}});
    return Response::json(200, {{"message", "Apps atualizados"}});
}

Response set_app_passwords(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const std::string id = path_company(request);
    // The local variable may share its name with the namespace: before "::" the compiler looks
    // only for namespaces and types, so text::trim still resolves.
    const std::string text = field(request.json_body, "passwords");
    // Blank input stores "", which clears the passwords. Other input must parse to a JSON object
    // and is stored as that object: {"x": "1"} passes, while ["x"] and broken JSON give 400.
    Json value = "";
    if (!text::trim(text).empty()) {
        auto parsed = json_utils::parse(text);
        if (!parsed || !parsed->is_object()) throw ApiError(400, "Senhas dos apps inválidas");
        value = *parsed;
    }
    change_or_404(id, {{"app_passwords", value}});
    return Response::json(200, {{"message", "Senhas dos apps atualizadas"}});
}

// ---- the company's object storage ----

bool is_masked_token(const std::string& token) { return token.starts_with("****") && token.size() <= 8; }

Response set_r2_config(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const std::string id = path_company(request);
    const Json& b = request.json_body;
    auto existing = reg::get_company_by_id(id);
    if (!existing) throw ApiError(404, kNotFound);
    std::string token = field(b, "api_token");
    // The test mirrors masked(), whose result is "****" plus at most 4 characters. "****wxyz" has
    // 8 characters and is taken as the mask, while "****abcde" has 9 and is taken as a new token.
    if (is_masked_token(token)) {
        // The list's masked form: the operator did not type a new token.
        auto it = existing->find("r2_config");
        auto stored = it != existing->end() ? reg::read_r2_config(*it) : std::nullopt;
        const std::string kept = stored ? json_utils::get_text(*stored, "api_token") : "";
        if (!kept.empty()) token = kept;
    }
    // The body calls the field "bucket", but the stored configuration calls it "bucket_name".
    const Json cfg = {
        {"account_id", field(b, "account_id")}, {"api_token", token}, {"bucket_name", field(b, "bucket")}};
    // The database is written only when it is enabled and already has this company, so a company
    // known only to the list does not cause a database write. The list below is updated in both
    // cases.
    if (db::db_enabled() && db::get_company_by_id_db(id, false)) db::save_company_r2_db(id, cfg);
    // The callback edits the matching record in place and returns true, or returns false when the
    // list does not hold the id. It stops at the first match, unlike the removal, which takes them
    // all.
    server::company_access::update_company_list([&](Json& list) {
        for (auto& rec : list) {
            if (!rec.is_object()) continue;
            std::string rec_id;
            try {
                rec_id = company_context::canonical_company_id(field(rec, "company_id"));
            } catch (...) {}
            if (rec_id != id) continue;
            // The record receives the text made by sealed_r2_text rather than the plain object, so
            // this form has to stay one that read_r2_config can decode.
            rec["r2_config"] = reg::sealed_r2_text(cfg);
            return true;
        }
        return false;
    });
    return Response::json(200, {{"message", "Configuração R2 atualizada"}});
}

// ---- export ----

// A ZIP holding one stored (uncompressed) entry; nothing when libzip fails.
std::optional<std::string> stored_zip(const std::string& name, const std::string& data) {
    zip_error_t error;
    zip_error_init(&error);
    // With no data and no length this is an empty memory buffer that libzip writes the archive
    // into, so no temporary file is needed.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) return std::nullopt;
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    // A failed open does not take over the buffer, so it still has to be freed here. After a
    // successful open the archive owns it.
    if (!za) {
        zip_source_free(buffer);
        return std::nullopt;
    }
    // The extra reference means that closing or discarding the archive does not destroy the
    // buffer. Each exit below must therefore free it exactly once.
    zip_source_keep(buffer);  // read back after the archive is closed
    // The last argument, 0, tells libzip not to free the data, and the bytes are not copied. They
    // are read during zip_close, so `data` must stay alive and unchanged until then.
    zip_source_t* entry = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t idx = entry ? zip_file_add(za, name.c_str(), entry, ZIP_FL_ENC_UTF_8) : -1;
    // zip_file_add takes over the entry source only on success. After a failure it is still ours
    // and must be freed before the archive is discarded.
    if (idx < 0) {
        if (entry) zip_source_free(entry);
        zip_discard(za);
        zip_source_free(buffer);
        return std::nullopt;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    // A failed zip_close leaves the archive open, so it needs zip_discard to release it. After a
    // success the handle is gone and must not be used.
    if (zip_close(za) != 0) {
        zip_discard(za);
        zip_source_free(buffer);
        return std::nullopt;
    }
    std::string out;
    if (zip_source_open(buffer) == 0) {
        // The size is found by seeking to the end and asking for the position; the second seek
        // goes back to the start for the read.
        zip_source_seek(buffer, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(buffer);
        zip_source_seek(buffer, 0, SEEK_SET);
        if (size > 0) {
            out.resize(static_cast<std::size_t>(size));
            // A short read clears the result, so a truncated archive is never returned. An archive
            // with one entry is never empty, which lets the empty string stand for failure below.
            if (zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size)) != size) out.clear();
        }
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    if (out.empty()) return std::nullopt;
    return out;
}

Response export_companies(Request& request) {
    admin::services::admin_auth::require_admin(request);
    Json list = Json::array();
    // The merged list is a temporary that lives for the whole loop, so its records can be moved
    // out. Unlike the listing, the export keeps entries that are not objects.
    for (auto& rec : reg::merged_company_list()) list.push_back(exported(std::move(rec)));
    auto zip = stored_zip("companies.json", json_utils::dumps_indented(list, 2));
    if (!zip) throw ApiError(500, "Não foi possível gerar o backup");
    Response r = Response::text(200, std::move(*zip), "application/zip");
    r.set_header("Content-Disposition",
                 "attachment; filename=backup_empresas_" + time_utils::format_local("%Y%m%d") + ".zip");
    return r;
}

// ---- temporary files ----

// Our own folder of the system's temporary folder: other programs' files are
// never touched.
fs::path cache_folder() {
    // The error_code form does not throw. If the system has no usable temporary folder the path
    // comes back empty, which clear_cache treats as nothing to clean.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return {};
    return tmp / "tavernil";
}

Response clear_cache(Request& request) {
    admin::services::admin_auth::require_admin(request);
    int count = 0;
    const fs::path folder = cache_folder();
    std::error_code ec;
    // symlink_status does not follow links, so if the folder is itself a link nothing in its
    // target is deleted.
    if (!folder.empty() && fs::is_directory(fs::symlink_status(folder, ec))) {
        // Advancing with increment(ec) ends the loop on a read error instead of throwing, and the
        // files removed so far are still reported.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with("tavernil") && !name.starts_with("cache_")) continue;
            std::error_code st_ec;
            const auto st = fs::symlink_status(it->path(), st_ec);
            // Subfolders are left in place. A link is not a directory to symlink_status, so the
            // link itself is removed and its target stays.
            if (st_ec || fs::is_directory(st)) continue;
            std::error_code rm;
            // remove returns false when the file has already gone, so the count covers only files
            // deleted by this request.
            if (fs::remove(it->path(), rm) && !rm) ++count;
        }
    }
    return Response::json(200, {{"message", "Cache limpo (" + std::to_string(count) + " arquivos)"}});
}

// ---- audit log ----

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view s) {
    // Text that is already valid takes this short way and is copied whole.
    if (text::is_valid_utf8(s)) return std::string(s);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte give the sequence length: 0x41 gives 1, 0xC3 >> 5 is 0x6
        // and gives 2, 0xE2 gives 3, and 0xF0 >> 3 is 0x1E and gives 4. A continuation byte such
        // as 0x80 cannot start a character and gives 0.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length test comes first, so a sequence cut off by the end of the text is not
        // accepted. The validity test then rejects wrong continuation bytes.
        if (n > 0 && i + n <= s.size() && text::is_valid_utf8(s.substr(i, n))) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Just one byte is given up before trying again, so what follows is not lost: the
            // bytes 'A', 0xC3, 'B' become 'A', U+FFFD, 'B'.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The last `count` lines of a file; nothing when it cannot be read.
std::optional<std::vector<std::string>> last_lines(const fs::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    // The vector is a sliding window: once it holds more than `count` lines the oldest is dropped,
    // so memory does not grow with the number of lines in the file.
    while (std::getline(in, line)) {
        lines.push_back(std::move(line));
        if (lines.size() > count) lines.erase(lines.begin());
    }
    // getline also sets the fail state at the normal end of the file, so only bad() shows a real
    // read error.
    if (in.bad()) return std::nullopt;
    return lines;
}

// The first `n` code points from code point `from`.
std::string code_points(const std::string& s, std::size_t from, std::size_t n) {
    // Working on UTF-32 keeps a cut from splitting a multi-byte character. The guard is needed
    // because substr throws when `from` lies beyond the end; an `n` that is too large is simply
    // clipped.
    const std::u32string all = text::to_u32(s);
    if (from >= all.size()) return "";
    return text::from_u32(std::u32string_view(all).substr(from, n));
}

// The split goes by position, not by parsing: code points 0 to 23 are the timestamp and the next
// 96 the action, so a 200-character line is cut after the 120th. A line of 24 or fewer appears
// whole as the action too. Searching for "erro" also catches "error".
Json log_entry(const std::string& line) {
    const std::string folded = text::lower(line);
    const std::size_t length = text::utf8_length(line);
    return {{"timestamp", code_points(line, 0, 24)},
            {"action", length <= 24 ? line : code_points(line, 24, 96)},
            {"company", ""},
            {"ip", ""},
            {"status", folded.find("erro") != std::string::npos ? "error" : "success"}};
}

Response audit_logs(Request& request) {
    admin::services::admin_auth::require_admin(request);
    const fs::path folder = server::company_access::companies_file().parent_path() / "logs";
    std::vector<fs::path> names;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec)))
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path());
    // The order is by file name, not by modification time, and the last five are kept: of seven
    // names the first two are dropped.
    std::sort(names.begin(), names.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    if (names.size() > 5) names.erase(names.begin(), names.end() - 5);

    Json logs = Json::array();
    for (const auto& path : names) {
        std::error_code st_ec;
        // A link could point anywhere: only the folder's own files are read.
        if (!fs::is_regular_file(fs::symlink_status(path, st_ec)) || st_ec) continue;
        auto lines = last_lines(path, 200);
        if (!lines) continue;
        for (const auto& raw : *lines) {
            // Repair comes before the line goes into the reply, because JSON text must be valid
            // UTF-8 and a log may hold any bytes.
            const std::string line = text::trim(valid_utf8(raw));
            if (line.empty()) continue;
            const std::string folded = text::lower(line);
            // Only lines that mention "admin" or "login", in either case, are reported.
            if (folded.find("admin") == std::string::npos && folded.find("login") == std::string::npos) continue;
            logs.push_back(log_entry(line));
            // At most 5 files of 200 lines are examined, and the reply ends at 100 entries, taken
            // in file-name order and then in line order.
            if (logs.size() >= 100) return Response::json(200, {{"logs", std::move(logs)}});
        }
    }
    return Response::json(200, {{"logs", std::move(logs)}});
}

// ---- request bodies ----

std::vector<Field> optional_texts(std::initializer_list<const char*> names, Json fallback) {
    // The fallback decides what an omitted field looks like to the handler: "" for creation, null
    // for updates, where present() depends on it.
    std::vector<Field> out;
    for (const char* n : names) out.push_back({n, FieldType::String, false, fallback});
    return out;
}

BodySchema create_schema() {
    // These five fields are required, though the handler accepts an empty text for the password.
    // The ones appended below default to "".
    std::vector<Field> f = {{"company_id", FieldType::String},
                            {"name", FieldType::String},
                            {"phone", FieldType::String},
                            {"email", FieldType::String},
                            {"password", FieldType::String}};
    for (auto& o : optional_texts(
             {"cpf_cnpj", "zip_code", "street_name", "street_number", "neighborhood", "city", "federal_unit"}, ""))
        f.push_back(std::move(o));
    return {"CompanyCreate", std::move(f)};
}

BodySchema update_schema() {
    // With null as the default, update_company can tell an omitted field from one sent as "".
    return {"CompanyUpdate", optional_texts({"name", "phone", "email", "status", "cpf_cnpj", "zip_code", "street_name",
                                             "street_number", "neighborhood", "city", "federal_unit"},
                                            nullptr)};
}

}  // namespace

std::string masked(std::string_view secret) {
    // The result is at most 8 bytes long, the limit is_masked_token tests for. Changing the mask's
    // form means changing both, or set_r2_config would store a mask as the token.
    return "****" + std::string(secret.size() <= 4 ? secret : secret.substr(secret.size() - 4));
}

Json _company_address(const Json& record) {
    auto it = record.find("address");
    if (it == record.end()) return Json::object();
    if (it->is_object()) return *it;
    // Records written by this code hold the address as JSON text, so it is parsed here. Text that
    // does not parse to an object falls through to {}.
    if (it->is_string())
        if (auto j = json_utils::parse(it->get<std::string>()); j && j->is_object()) return *j;
    return Json::object();
}

Json _merge_address(const Json& record, const Json& body, bool is_create) {
    // Starting from the stored address keeps keys that the body does not send. A field sent as ""
    // does overwrite, so an update can clear a part of the address.
    Json address = _company_address(record);
    for (const char* k : kAddressFields) {
        auto it = body.find(k);
        if (it != body.end() && it->is_string()) address[k] = text::trim(it->get<std::string>());
        else if (is_create) address[k] = "";
    }
    return address;
}

void register_routes(App& app) {
    const std::string tag = "admin";
    app.post("/api/admin/clear-cache", clear_cache, {.summary = "Limpar arquivos temporários", .tag = tag});
    app.post("/api/admin/export", export_companies, {.summary = "Exportar empresas", .tag = tag});
    app.get("/api/admin/companies", list_companies, {.summary = "Listar empresas", .tag = tag});
    app.post("/api/admin/companies", create_company,
             {.summary = "Cadastrar empresa", .body = create_schema(), .tag = tag});
    app.put("/api/admin/companies/{company_id}", update_company,
            {.summary = "Atualizar empresa", .body = update_schema(), .tag = tag});
    // This path differs from the next one only by the missing id, and it removes every company.
    app.del("/api/admin/companies", delete_all, {.summary = "Remover todas as empresas", .tag = tag});
    app.del("/api/admin/companies/{company_id}", delete_company, {.summary = "Remover empresa", .tag = tag});
    app.post("/api/admin/companies/{company_id}/reset-password", reset_password,
             {.summary = "Redefinir senha",
              .body = BodySchema{"PasswordReset", {{"password", FieldType::String}}},
              .tag = tag});
    // The email is required while the password defaults to "", which set_login reads as "keep the
    // current one".
    app.post("/api/admin/companies/{company_id}/set-login", set_login,
             {.summary = "Alterar login",
              .body = BodySchema{"LoginUpdate",
                                 {{"email", FieldType::String}, {"login_password", FieldType::String, false, ""}}},
              .tag = tag});
    app.post("/api/admin/companies/{company_id}/set-allowed-apps", set_allowed_apps,
             {.summary = "Apps permitidos",
              .body = BodySchema{"AllowedAppsRequest", {{"apps", FieldType::String, false, ""}}, false},
              .tag = tag});
    app.post("/api/admin/companies/{company_id}/set-app-passwords", set_app_passwords,
             {.summary = "Senhas dos apps",
              .body = BodySchema{"AppPasswordsRequest", {{"passwords", FieldType::String, false, ""}}, false},
              .tag = tag});
    // All three fields default to "", and the configuration is replaced as a whole, so an omitted
    // account or bucket is stored as empty.
    app.post("/api/admin/companies/{company_id}/set-r2-config", set_r2_config,
             {.summary = "Configuração R2 da empresa",
              .body = BodySchema{"R2ConfigRequest",
                                 {{"account_id", FieldType::String, false, ""},
                                  {"api_token", FieldType::String, false, ""},
                                  {"bucket", FieldType::String, false, ""}}},
              .tag = tag});
    app.get("/api/admin/audit-logs", audit_logs, {.summary = "Registros de acesso", .tag = tag});
}

}  // namespace admin::routes::admin_companies
