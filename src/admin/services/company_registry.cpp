/*
 * Looks up, adds, changes and lists company records held in a JSON file and, when the tenant
 * database is on, in its table. Look-ups prefer the table's row, merge the file's record into it
 * and open the API token, or use the file alone. add_company and update_company hash app passwords
 * through stored_fields before either store is written. The first inserts its row inside the
 * file's append, the second updates the row after the file transaction has ended.
 */
#include "admin/services/company_registry.hpp"

#include <filesystem>
#include <unordered_map>

#include "admin/services/security.hpp"
#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/structured_logging.hpp"

namespace company_registry {

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
namespace db = server::db_auth;

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("Tavernil.registry");
    return l;
}

std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// The form in which ids are compared here; the raw field may be spelled differently in the two
// stores.
std::string record_id(const Json& rec) { return canon(json_utils::get_text(rec, "company_id")); }

// The API token opened; one that cannot be opened stays as stored.
Json opened(Json rec) {
    // get_companies passes on whatever the list holds, so an entry that is not an object goes
    // through unchanged.
    if (!rec.is_object()) return rec;
    auto it = rec.find("api_token");
    if (it != rec.end() && it->is_string() && !it->get<std::string>().empty())
        if (auto plain = server::tenant_secrets::open(it->get<std::string>(), "api_token")) *it = *plain;
    return rec;
}

// The table's row of a company filled from the file's record of the same id.
std::optional<Json> with_file(std::optional<Json> row) {
    // Nothing for a missing row, which sends the look-ups on to the file.
    if (!row || !row->is_object()) return std::nullopt;
    return opened(ca::merge_company_record(*row, ca::get_file_company_record(record_id(*row))));
}

// What a writer stores for the fields: app passwords hashed. Nothing when a
// hash cannot be made.
std::optional<Json> stored_fields(Json fields) {
    auto it = fields.find("app_passwords");
    // An absent or null value has nothing to hash and is passed on as it is.
    if (it == fields.end() || it->is_null()) return fields;
    auto hashed = security::hash_app_passwords(*it);
    // Giving up here keeps plain passwords out of both stores; the callers answer Failed before
    // writing.
    if (!hashed) return std::nullopt;
    *it = *hashed;
    return fields;
}

}  // namespace

Json get_companies() {
    const fs::path path = ca::companies_file();
    // With an error code exists() does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!fs::exists(path, ec)) return Json::array();
    auto text = json_utils::read_text(path);
    if (!text) {
        log().warning("Erro ao ler companies.json: arquivo ilegível");
        return Json::array();
    }
    auto list = json_utils::parse(*text);
    if (!list) {
        log().warning("Erro ao ler companies.json: JSON inválido");
        return Json::array();
    }
    if (!list->is_array()) return Json::array();
    for (auto& rec : *list) rec = opened(std::move(rec));
    return *list;
}

bool save_companies(const Json& companies) { return ca::save_company_list(companies); }

bool registry_transaction(const std::function<bool(Json& companies)>& change) {
    return ca::update_company_list(change);
}

std::optional<Json> get_company_by_email(std::string_view email) {
    const std::string wanted = text::trim(email);
    // A blank e-mail names nobody, so neither store is asked.
    if (wanted.empty()) return std::nullopt;
    if (db::db_enabled())
        if (auto row = with_file(db::get_company_by_email_db(wanted, true))) return row;
    auto rec = ca::get_file_company_by_email(wanted);
    if (!rec) return std::nullopt;
    return opened(std::move(*rec));
}

std::optional<Json> get_company_by_id(std::string_view company_id) {
    const std::string id = canon(company_id);
    if (id.empty()) return std::nullopt;
    if (db::db_enabled())
        if (auto row = with_file(db::get_company_by_id_db(id, true))) return row;
    auto rec = ca::get_file_company_record(id);
    if (!rec) return std::nullopt;
    return opened(std::move(*rec));
}

AddOutcome add_company(Json record, ca::AppendAhead* ahead) {
    if (!record.is_object()) return AddOutcome::Failed;
    const std::string id = canon(json_utils::get_text(record, "company_id"));
    if (!company_context::is_safe_company_id(id)) return AddOutcome::InvalidId;
    // Both stores receive this record, so the canonical id has to be in it before the append.
    record["company_id"] = id;
    if (auto e = record.find("email"); e != record.end() && e->is_string()) *e = text::trim(e->get<std::string>());
    if (text::trim(json_utils::get_text(record, "status")).empty()) record["status"] = "active";
    // Hashing comes before the append, so a failure here leaves both stores untouched.
    auto stored = stored_fields(std::move(record));
    if (!stored) return AddOutcome::Failed;
    record = std::move(*stored);

    // The file's look-ups answer the id and e-mail checks; the row goes in
    // under the same locks, so a duplicate in either store leaves both alone.
    bool in_table = false;
    const auto appended = ca::append_company_record(
        record,
        [&] {
            if (!db::db_enabled()) return true;
            const auto r = db::insert_company_db(record);
            // Returning false stops the append and ends as Duplicate. Another table failure
            // returns true with in_table still false, so the file alone decides.
            if (r == db::InsertOutcome::Duplicate) return false;
            in_table = r == db::InsertOutcome::Inserted;
            return true;
        },
        ahead);
    switch (appended) {
        case ca::AppendOutcome::Appended: return AddOutcome::Added;
        case ca::AppendOutcome::Taken:
        case ca::AppendOutcome::Refused: return AddOutcome::Duplicate;
        case ca::AppendOutcome::Failed: break;
    }
    // The file write failed. If the row went in before that, the company exists in the table and
    // counts as added.
    return in_table ? AddOutcome::Added : AddOutcome::Failed;
}

UpdateOutcome update_company(std::string_view company_id, const Json& fields) {
    const std::string id = canon(company_id);
    if (id.empty() || !fields.is_object()) return UpdateOutcome::NotFound;
    Json changes = fields;
    // The id ties the record to its row, so a caller's fields cannot change it.
    changes.erase("company_id");
    auto stored = stored_fields(std::move(changes));
    if (!stored) return UpdateOutcome::Failed;
    changes = std::move(*stored);

    // Separates a record that was found but not written from one that was not there.
    bool in_file = false;
    const bool written = registry_transaction([&](Json& list) {
        for (auto& rec : list) {
            if (!rec.is_object() || record_id(rec) != id) continue;
            // Named keys are replaced whole and the others stay: {"status": "x"} leaves the name
            // alone, but a nested object is overwritten, not merged.
            for (auto it = changes.begin(); it != changes.end(); ++it) rec[it.key()] = it.value();
            in_file = true;
            return true;
        }
        return false;
    });
    // The row is tried even when the file has no such record, because a company may exist only in
    // the table.
    const bool in_table = db::db_enabled() && !changes.empty() && db::update_company_db(id, changes);
    if ((in_file && written) || in_table) return UpdateOutcome::Updated;
    // Neither store took the change. NotFound needs a transaction that succeeded without meeting
    // the id; a record that was met, or a transaction that failed, gives Failed.
    return in_file || !written ? UpdateOutcome::Failed : UpdateOutcome::NotFound;
}

// What the operator's list never shows: the day-closing password and the
// desktop's credentials (the table's listing leaves them out too).
Json without_secrets(Json list) {
    for (auto& rec : list)
        if (rec.is_object())
            for (const char* secret : {"close_report_password", "desktop_token", "desktop_password",
                                       "desktop_token_sha256", "desktop_revoked_sha256"})
                rec.erase(secret);
    return list;
}

// Walks the file's records first and marks the rows they use, then appends the unused ones. With
// file records A, B and rows C, B the result is A, merged B, C.
Json merged_company_list() {
    Json out = get_companies();
    if (!db::db_enabled()) return without_secrets(std::move(out));
    const Json rows = db::get_all_companies_db();
    std::unordered_map<std::string, const Json*> by_id;
    // The map points into rows, which must outlive it. For a repeated id the first row is kept,
    // and later ones are not listed.
    for (const auto& row : rows) by_id.try_emplace(record_id(row), &row);
    for (auto& rec : out) {
        auto it = by_id.find(record_id(rec));
        // A null pointer means an earlier file record with this id took the row; this one stays as
        // the file has it.
        if (it == by_id.end() || !it->second) continue;
        rec = opened(ca::merge_company_record(*it->second, rec));
        it->second = nullptr;  // taken: not listed again below
    }
    for (const auto& row : rows) {
        auto it = by_id.find(record_id(row));
        // Comparing addresses lets through just the row that the map kept and no file record took.
        if (it != by_id.end() && it->second == &row) out.push_back(row);
    }
    return without_secrets(std::move(out));
}

std::optional<Json> read_r2_config(const Json& value) {
    std::optional<Json> obj;
    if (value.is_object()) obj = value;
    else if (value.is_string()) obj = json_utils::parse(value.get<std::string>());
    if (!obj || !obj->is_object()) return std::nullopt;
    auto opened_text = json_utils::parse(server::tenant_secrets::open_r2_config(json_utils::dumps(*obj)));
    // If the opened text does not parse to an object, the configuration is returned as it was
    // stored.
    return opened_text && opened_text->is_object() ? *opened_text : *obj;
}

std::string sealed_r2_text(const Json& config) {
    return server::tenant_secrets::seal_r2_config(config).value_or(json_utils::dumps(config));
}

Json read_address(const Json& value) {
    Json obj = Json::object();
    if (value.is_object()) obj = value;
    else if (value.is_string())
        if (auto j = json_utils::parse(value.get<std::string>()); j && j->is_object()) obj = *j;
    // Only top-level texts are trimmed: " Rua A " becomes "Rua A", while numbers and nested values
    // stay as they are.
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it->is_string()) *it = text::trim(it->get<std::string>());
    return obj;
}

}  // namespace company_registry
