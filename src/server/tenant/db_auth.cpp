/*
 * Keeps companies and their login sessions in SQL tables and hands company rows back as JSON
 * dictionaries. Each store operation first calls ensure_auth_tables, which builds the tables at
 * most once per engine and gives up early on failure. On the way in, stored_value seals the secret
 * fields and execute_named binds the values by name; on the way out, company_from_row opens them
 * again. Sessions are found by the digest of their token, while the token itself travels in the
 * cookie. The helpers throw freely, and the operations' catch blocks turn that into a logged error
 * and an empty or false answer.
 */
#include "server/tenant/db_auth.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/migrations.hpp"
#include "server/tenant/soci.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/structured_logging.hpp"

namespace server::db_auth {

namespace {

namespace sl = structured_logging;
using tenant::Dialect;

const sl::StructuredLogger& log() {
    static const sl::StructuredLogger l("tenant.auth");
    return l;
}

// `what` is put directly in front of the error text, so callers end it with ": ".
void log_error(const char* what, const std::exception& e) { log().error(what + tenant::db_error_text(e)); }

std::string canonical(std::string_view id) { return company_context::canonical_company_id(id); }

// With only blanks, b is npos and the answer is "" before e is used. Otherwise "  a b \n" gives b
// = 2 and e = 4, hence the three characters "a b"; inner blanks stay.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string_view::npos ? "" : std::string(s.substr(b, e - b + 1));
}

// A value of a record as the text a column keeps: text as it is, nothing as
// "", objects and arrays as their JSON text, numbers and booleans as written.
std::string as_text(const Json& v) {
    if (v.is_null()) return "";
    // Returned directly because dumping a string as JSON would wrap it in quotes.
    if (v.is_string()) return v.get<std::string>();
    return json_utils::dumps(v);
}

// A missing key and a JSON null both come out as "", so callers cannot tell them apart.
std::string member_text(const Json& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? std::string() : as_text(*it);
}

// Wall-clock time, not a steady clock: expiry times are stored in rows and must still mean the
// same after a restart.
double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Throws instead of guessing a dialect; the callers run it inside their try blocks, so a missing
// engine ends as a logged failure.
Dialect dialect() {
    auto engine = db_models::get_engine();
    if (!engine) throw std::runtime_error("tenant database unavailable");
    return engine->dialect();
}

// The order is a contract with company_from_row, which reads by position: company_id is 0,
// created_at 11, password_hash 12 and desktop_revoked_sha256 18. A column inserted in the middle
// shifts the indexes after it, so change both functions together.
std::string company_columns(Dialect d) {
    return "company_id, name, email, phone, status, allowed_apps, app_passwords, api_token, r2_config, cpf_cnpj, "
           "address, " +
           tenant::iso_text(d, "created_at") +
           ", password_hash, close_report_password, desktop_token, desktop_password, desktop_token_sha256, "
           "desktop_machine_id, desktop_revoked_sha256";
}

// The sealed secrets of a row, each bound to its own field.
constexpr const char* kSealedColumns[] = {"api_token", "close_report_password", "desktop_token", "desktop_password"};

// What a listing of every company leaves out.
constexpr const char* kListingHidden[] = {"close_report_password", "desktop_token", "desktop_password",
                                          "desktop_token_sha256", "desktop_revoked_sha256"};

// The search compares text, not pointers, because the value looked for is a string_view.
bool is_sealed_column(std::string_view column) {
    return std::find(std::begin(kSealedColumns), std::end(kSealedColumns), column) != std::end(kSealedColumns);
}

// The revoked digests as the record keeps them: a list (a blank or unreadable
// column is an empty one).
Json revoked_list(const std::string& stored) {
    auto parsed = json_utils::parse(stored);
    if (!parsed || !parsed->is_array()) return Json::array();
    Json out = Json::array();
    // Elements that are not strings are dropped one by one; the rest of the list survives.
    for (const auto& d : *parsed)
        if (d.is_string()) out.push_back(d);
    return out;
}

// The dictionary of one row read with company_columns(); tokens opened.
Json company_from_row(const soci::row& r, bool include_password_hash) {
    // The indicator is checked first because SOCI throws when a null column is read as a plain
    // string. Null and empty text both become "".
    auto text = [&](std::size_t i) {
        return r.get_indicator(i) == soci::i_null ? std::string() : r.get<std::string>(i);
    };
    Json c = Json::object();
    const char* names[] = {"company_id",    "name",      "email",     "phone",    "status",  "allowed_apps",
                           "app_passwords", "api_token", "r2_config", "cpf_cnpj", "address", "created_at"};
    // Here the position in `names` is also the column index, so these twelve must match the first
    // twelve of company_columns.
    for (std::size_t i = 0; i < std::size(names); ++i) c[names[i]] = text(i);
    // An api_token that cannot be opened reads as "", unlike the three secrets below, which then
    // keep their stored text.
    c["api_token"] = tenant_secrets::open(c["api_token"].get<std::string>(), "api_token").value_or("");
    c["r2_config"] = tenant_secrets::open_r2_config(c["r2_config"].get<std::string>());
    // When not asked for, the key is absent rather than empty.
    if (include_password_hash) c["password_hash"] = text(12);
    // Opened like the token; a value that cannot be opened stays sealed, so
    // its reader tells it from a company without a password.
    const std::string close_password = text(13);
    c["close_report_password"] = tenant_secrets::open(close_password, "close_report_password").value_or(close_password);
    // The field name is both the dictionary key and the name handed to open; it has to equal the
    // column name stored_value passed to seal.
    for (const auto& [i, field] :
         {std::pair<std::size_t, const char*>{14, "desktop_token"}, {15, "desktop_password"}}) {
        const std::string stored = text(i);
        c[field] = tenant_secrets::open(stored, field).value_or(stored);
    }
    c["desktop_token_sha256"] = text(16);
    c["desktop_machine_id"] = text(17);
    // A list in the dictionary, JSON text in the column: as_text dumps it again when the record is
    // saved.
    c["desktop_revoked_sha256"] = revoked_list(text(18));
    return c;
}

// `where` is pasted into the SQL as it stands, so it must be a fixed condition written in this
// code, with :v as its single placeholder. Outside values go in through `value`, which is bound.
// Nothing is returned when no row matches; database errors pass to the caller.
std::optional<Json> one_company(const std::string& where, const std::string& value, bool include_password_hash) {
    std::optional<Json> found;
    db_models::get_readonly_session([&](soci::session& sql) {
        soci::row r;
        sql << "SELECT " + company_columns(dialect()) + " FROM companies WHERE " + where, soci::use(value, "v"),
            soci::into(r);
        if (sql.got_data()) found = company_from_row(r, include_password_hash);
    });
    return found;
}

// Text columns that update_company_db may set, in this order.
const std::vector<std::string>& updatable_columns() {
    // Serves as the allow-list for update keys. company_id and created_at are absent, so an update
    // can change neither. Each name is pasted into SQL both as a column and as a placeholder, so
    // an entry has to be a plain identifier.
    static const std::vector<std::string> cols = {"name",
                                                  "email",
                                                  "phone",
                                                  "status",
                                                  "address",
                                                  "cpf_cnpj",
                                                  "api_token",
                                                  "r2_config",
                                                  "allowed_apps",
                                                  "app_passwords",
                                                  "password_hash",
                                                  "close_report_password",
                                                  "desktop_token",
                                                  "desktop_password",
                                                  "desktop_token_sha256",
                                                  "desktop_machine_id",
                                                  "desktop_revoked_sha256"};
    return cols;
}

// The text a column keeps for an update's value: tokens sealed. Throws when a
// token cannot be sealed (nothing is then written).
std::string stored_value(const std::string& column, const Json& value) {
    if (is_sealed_column(column)) {
        // Trimmed before sealing, so blanks around a pasted secret are not kept: " abc " is sealed
        // as "abc". The column name goes along and must be given again to open the value.
        auto sealed = tenant_secrets::seal(trim(as_text(value)), column);
        if (!sealed) throw std::runtime_error(column + " could not be sealed");
        return *sealed;
    }
    if (column == "r2_config") {
        // Takes the JSON value itself instead of its text, since only a part inside it is sealed.
        auto sealed = tenant_secrets::seal_r2_config(value);
        if (!sealed) throw std::runtime_error("r2_config could not be sealed");
        return *sealed;
    }
    if (column == "email") return trim(as_text(value));
    return as_text(value);
}

// A key from outside as a log line may show it: printable, at most 80 characters.
std::string printable_key(std::string_view key) {
    std::string out;
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20 and turn every accented letter into "?". Line breaks are replaced, so "a\nb" is logged
    // as "a?b" on one line. The cut at 80 counts bytes, not letters.
    for (char c : key.substr(0, 80)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

using Named = std::vector<std::pair<std::string, std::string>>;

// Runs one statement with every value bound by name; answers the rows it changed.
long long execute_named(soci::session& sql, const std::string& query, Named& named) {
    soci::statement st(sql);
    st.alloc();
    st.prepare(query);
    // SOCI binds by reference: the loop must take references, not copies, and the vector must not
    // grow or go away before execute has run. Binding comes after prepare and before
    // define_and_bind.
    for (auto& [name, value] : named) st.exchange(soci::use(value, name));
    st.define_and_bind();
    st.execute(true);
    return st.get_affected_rows();
}

}  // namespace

std::string new_session_token() {
    std::array<unsigned char, 32> raw{};
    // RAND_bytes reports success with 1 only. Anything else throws, so a token is not built from
    // the zero-filled buffer.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("random generator unavailable");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // High half first, then low half: byte 0xAF gives 10 and 15, written "af". Thirty-two
        // bytes thus make 64 characters.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool session_cookie_secure(const Request& request) {
    // Any one of the three is enough. The HTTPS variable covers a plain-http request whose
    // encryption ends in front of this process.
    return config::is_server_mode() || request.is_https() || sl::env_flag(platform::get_env("HTTPS"));
}

void set_session_cookie(const Request& request, Response& response, std::string_view token) {
    CookieOptions o;
    // The same constant sets the row's expires_at in create_session_db, so cookie and row run out
    // together.
    o.max_age = SESSION_MAX_AGE;
    o.path = "/";
    // Keeps the token out of reach of page scripts.
    o.http_only = true;
    o.same_site = "Lax";
    o.secure = session_cookie_secure(request);
    response.add_header("Set-Cookie", make_set_cookie("session_token", token, o));
}

void clear_session_cookie(Response& response) {
    CookieOptions o;
    // An age of zero makes the browser drop the cookie at once. Name and path must equal those of
    // set_session_cookie, because the browser identifies the cookie by them.
    o.max_age = 0;
    o.path = "/";
    o.same_site = "Lax";
    response.add_header("Set-Cookie", make_set_cookie("session_token", "", o));
}

bool db_enabled() { return db_models::db_enabled(); }

bool ensure_auth_tables() {
    try {
        auto engine = db_models::get_engine();
        if (!engine) throw std::runtime_error("tenant database unavailable");
        // The usual path after the first success: no SQL is run.
        if (engine->auth_tables_ready()) return true;
        db_models::get_session([&](soci::session& sql) {
            // The dialect chooses the SQL text, and only the tables named by auth_table_names are
            // created here.
            for (const auto& s : tenant::schema_statements(engine->dialect(), tenant::auth_table_names())) sql << s;
            // Tables of an older program that never ran its migrations.
            tenant::migrations::add_close_report_password_column(sql, engine->dialect());
            tenant::migrations::add_desktop_token_columns(sql, engine->dialect());
        });
        // Set only once the session call has returned without throwing; after a failure the flag
        // stays unset and the next call tries again.
        engine->set_auth_tables_ready();
        return true;
    } catch (const std::exception& e) {
        log_error("Erro ao criar tabelas de autenticacao: ", e);
        return false;
    }
}

namespace {

// The row of a record: every column but created_at, the id first.
Named company_values(const Json& company) {
    if (!company.is_object()) throw std::invalid_argument("company record is not an object");
    const std::string id = canonical(member_text(company, "company_id"));
    if (id.empty()) throw std::invalid_argument("company_id missing");
    std::string status = member_text(company, "status");
    // Only a blank status gets the default; other text is stored untrimmed.
    if (trim(status).empty()) status = "active";
    // A missing key counts as blank here, whether read by member_text or through the null default
    // of value(). The first member of each pair is both column name and placeholder.
    return {
        {"company_id", id},
        {"name", member_text(company, "name")},
        {"email", stored_value("email", company.value("email", Json()))},
        {"password_hash", member_text(company, "password_hash")},
        {"phone", member_text(company, "phone")},
        {"status", status},
        {"allowed_apps", member_text(company, "allowed_apps")},
        {"app_passwords", member_text(company, "app_passwords")},
        {"api_token", stored_value("api_token", company.value("api_token", Json()))},
        {"cpf_cnpj", member_text(company, "cpf_cnpj")},
        {"address", member_text(company, "address")},
        {"r2_config", stored_value("r2_config", company.value("r2_config", Json()))},
        {"close_report_password",
         stored_value("close_report_password", company.value("close_report_password", Json()))},
        {"desktop_token", stored_value("desktop_token", company.value("desktop_token", Json()))},
        {"desktop_password", stored_value("desktop_password", company.value("desktop_password", Json()))},
        {"desktop_token_sha256", member_text(company, "desktop_token_sha256")},
        {"desktop_machine_id", member_text(company, "desktop_machine_id")},
        {"desktop_revoked_sha256", member_text(company, "desktop_revoked_sha256")},
    };
}

// For company_id and name with overwrite this gives "INSERT INTO companies (company_id, name)
// VALUES (:company_id, :name) ON CONFLICT (company_id) DO UPDATE SET name = excluded.name".
// "excluded" is the row that was refused, so the new values win. created_at is not among the
// values and therefore survives an overwrite. Only a clash on company_id is turned into an update;
// another unique clash is still an error.
std::string insert_statement(const Named& values, bool overwrite) {
    std::string cols, params, sets;
    for (const auto& [col, _] : values) {
        cols += (cols.empty() ? "" : ", ") + col;
        params += (params.empty() ? ":" : ", :") + col;
        if (col != "company_id") sets += (sets.empty() ? "" : ", ") + col + " = excluded." + col;
    }
    std::string q = "INSERT INTO companies (" + cols + ") VALUES (" + params + ")";
    if (overwrite) q += " ON CONFLICT (company_id) DO UPDATE SET " + sets;
    return q;
}

// A unique or primary-key violation of either engine.
bool is_unique_violation(const std::exception& e) {
    // PostgreSQL reports a unique violation as SQLSTATE 23505. Errors of another type fall through
    // to the message test, which relies on SQLite's wording for both unique and primary keys.
    if (auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) return pg->sqlstate() == "23505";
    const std::string text = e.what();
    return text.find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace

// Replaces the whole row: a key the record lacks is written as blank over what was there, and a
// missing status becomes "active". Pass a complete record, password_hash included, or use
// update_company_db for single fields.
bool save_company_db(const Json& company) {
    if (!ensure_auth_tables()) return false;
    try {
        Named values = company_values(company);
        db_models::get_session([&](soci::session& sql) { execute_named(sql, insert_statement(values, true), values); });
        return true;
    } catch (const std::exception& e) {
        log_error("Erro ao salvar company no DB: ", e);
        return false;
    }
}

// The insert itself is the duplicate test. Looking first and inserting afterwards would let two
// simultaneous calls both find the id free.
InsertOutcome insert_company_db(const Json& company) {
    if (!ensure_auth_tables()) return InsertOutcome::Failed;
    try {
        Named values = company_values(company);
        db_models::get_session(
            [&](soci::session& sql) { execute_named(sql, insert_statement(values, false), values); });
        return InsertOutcome::Inserted;
    } catch (const std::exception& e) {
        // Tested before logging, as a duplicate is an expected answer and not an error to report.
        if (is_unique_violation(e)) return InsertOutcome::Duplicate;
        log_error("Erro ao salvar company no DB: ", e);
        return InsertOutcome::Failed;
    }
}

bool save_company_r2_db(std::string_view company_id, const Json& r2_config) {
    if (!ensure_auth_tables()) return false;
    try {
        const std::string id = canonical(company_id);
        const std::string value = stored_value("r2_config", r2_config);
        long long changed = 0;
        std::vector<std::pair<std::string, std::string>> named = {{"v", value}, {"id", id}};
        db_models::get_session([&](soci::session& sql) {
            changed = execute_named(sql, "UPDATE companies SET r2_config = :v WHERE company_id = :id", named);
        });
        // The count is of rows matched, even if the value was already the same, so zero means
        // there is no such company.
        return changed > 0;
    } catch (const std::exception& e) {
        log_error("Erro ao salvar R2 config no DB: ", e);
        return false;
    }
}

std::optional<Json> get_company_by_email_db(std::string_view email, bool include_password_hash) {
    if (!ensure_auth_tables()) return std::nullopt;
    try {
        const std::string wanted = trim(email);
        // Companies without an e-mail are stored with a blank one; a blank search would otherwise
        // match such a row.
        if (wanted.empty()) return std::nullopt;
        // Equality of the folded texts: no pattern, so "%" and "_" match only themselves.
        return one_company("lower(email) = lower(:v)", wanted, include_password_hash);
    } catch (const std::exception& e) {
        log_error("Erro ao buscar company por email: ", e);
        return std::nullopt;
    }
}

std::optional<Json> get_company_by_id_db(std::string_view company_id, bool include_password_hash) {
    if (!ensure_auth_tables()) return std::nullopt;
    try {
        const std::string id = canonical(company_id);
        // A blank id cannot name a company, as company_values refuses to store one, so the query
        // is spared.
        if (id.empty()) return std::nullopt;
        return one_company("company_id = :v", id, include_password_hash);
    } catch (const std::exception& e) {
        log_error("Erro ao buscar company por ID: ", e);
        return std::nullopt;
    }
}

Json get_all_companies_db() {
    Json out = Json::array();
    if (!ensure_auth_tables()) return out;
    try {
        db_models::get_readonly_session([&](soci::session& sql) {
            // company_id breaks ties, which keeps the order stable for companies created at the
            // same moment.
            soci::rowset<soci::row> rows = (sql.prepare << "SELECT " + company_columns(dialect()) +
                                                               " FROM companies ORDER BY created_at DESC, company_id");
            for (const auto& r : rows) {
                // A listing is for overviews: the day-closing password and the
                // desktop's credentials stay with the one record.
                Json c = company_from_row(r, false);
                for (const char* secret : kListingHidden) c.erase(secret);
                out.push_back(std::move(c));
            }
        });
        return out;
    } catch (const std::exception& e) {
        log_error("Erro ao listar companies do DB: ", e);
        // A fresh empty list, not `out`, which may already hold some rows if the error came
        // midway.
        return Json::array();
    }
}

// Works in two phases: values are checked and sealed first, then one session tests for the company
// and updates it. A value that cannot be sealed therefore stops the whole update, not just its own
// column.
bool update_company_db(std::string_view company_id, const Json& updates) {
    if (!ensure_auth_tables()) return false;
    try {
        const std::string id = canonical(company_id);
        std::vector<std::pair<std::string, std::string>> sets;
        // Anything but an object yields no assignments, and the call then only answers whether the
        // company exists.
        if (updates.is_object()) {
            for (auto it = updates.begin(); it != updates.end(); ++it) {
                const auto& cols = updatable_columns();
                if (std::find(cols.begin(), cols.end(), it.key()) == cols.end()) {
                    log().warning("Coluna nao permitida ignorada: " + printable_key(it.key()));
                    continue;
                }
                sets.emplace_back(it.key(), stored_value(it.key(), it.value()));
            }
        }
        bool exists = false;
        db_models::get_session([&](soci::session& sql) {
            int count = 0;
            sql << "SELECT COUNT(*) FROM companies WHERE company_id = :id", soci::use(id, "id"), soci::into(count);
            exists = count > 0;
            // Without assignments the UPDATE would read "SET  WHERE", which is not valid SQL. An
            // existing company still answers true, even when every key was ignored.
            if (!exists || sets.empty()) return;
            std::string assignments;
            // Column names come from the allowed list above, never from the request.
            for (const auto& [col, _] : sets) assignments += (assignments.empty() ? "" : ", ") + col + " = :" + col;
            // Added only after the assignments are built, or "id = :id" would become one of them.
            // No updatable column is called "id", so the placeholder is free.
            sets.emplace_back("id", id);
            execute_named(sql, "UPDATE companies SET " + assignments + " WHERE company_id = :id", sets);
        });
        return exists;
    } catch (const std::exception& e) {
        log_error("Erro ao atualizar company: ", e);
        return false;
    }
}

bool delete_company_db(std::string_view company_id) {
    // Worked out before the try block so that the catch below can name the company.
    const std::string id = canonical(company_id);
    if (!ensure_auth_tables()) return false;
    try {
        db_models::get_session([&](soci::session& sql) {
            sql << "DELETE FROM sessions WHERE company_id = :id", soci::use(id, "id");
            sql << "DELETE FROM companies WHERE company_id = :id", soci::use(id, "id");
        });
        return true;
    } catch (const std::exception& e) {
        log().error("Erro ao excluir empresa " + id + " no DB: " + tenant::db_error_text(e));
        return false;
    }
}

bool delete_all_companies_db() {
    if (!ensure_auth_tables()) return false;
    try {
        db_models::get_session([&](soci::session& sql) {
            // The same order as for one company: sessions first, then the companies they point to.
            sql << "DELETE FROM sessions";
            sql << "DELETE FROM companies";
        });
        return true;
    } catch (const std::exception& e) {
        log_error("Erro ao excluir empresas no DB: ", e);
        return false;
    }
}

std::optional<std::string> create_session_db(std::string_view company_id, const Request& request, Response& response,
                                             bool panel) {
    if (!ensure_auth_tables()) return std::nullopt;
    // Declared outside the try block because the cookie is set after it, once the row is stored.
    std::string token;
    try {
        token = new_session_token();
        // Only this digest reaches the table. The token cannot be read back from it, so the return
        // value and the cookie are its sole copies.
        const std::string digest = tenant_secrets::session_digest(token);
        const std::string id = canonical(company_id);
        const double now = epoch_now();
        // With now = 1000 the session ends at 605800.
        double expires = now + static_cast<double>(SESSION_MAX_AGE);
        int panel_flag = panel ? 1 : 0;
        db_models::get_session([&](soci::session& sql) {
            double cutoff = now;
            // The exact opposite of the "expires_at > :now" in get_session_db, so the purge
            // removes only rows that no lookup at this time would accept.
            sql << "DELETE FROM sessions WHERE expires_at <= :now", soci::use(cutoff, "now");
            sql << "INSERT INTO sessions (session_token, company_id, expires_at, panel) VALUES (:t, :c, :e, :p)",
                soci::use(digest, "t"), soci::use(id, "c"), soci::use(expires, "e"), soci::use(panel_flag, "p");
        });
    } catch (const std::exception& e) {
        log_error("Erro ao criar sessao no DB: ", e);
        return std::nullopt;
    }
    set_session_cookie(request, response, token);
    return token;
}

std::optional<Json> get_session_db(std::string_view session_token) {
    return get_session_db(session_token, epoch_now());
}

// The caller supplies the time, in epoch seconds, which makes expiry checkable at any chosen
// moment. A session whose expires_at equals `now` has already ended.
std::optional<Json> get_session_db(std::string_view session_token, double now) {
    if (session_token.empty()) return std::nullopt;
    if (!ensure_auth_tables()) return std::nullopt;
    try {
        const std::string digest = tenant_secrets::session_digest(session_token);
        std::optional<Json> found;
        db_models::get_readonly_session([&](soci::session& sql) {
            std::string company;
            double created = 0, expires = 0;
            int panel = 0;
            // Lets a null created_at through: without an indicator SOCI throws on a null, while
            // here the session is still found and gets 0.0.
            soci::indicator created_ind = soci::i_ok;
            sql << "SELECT company_id, " + tenant::epoch_seconds(dialect(), "created_at") +
                       ", expires_at, CAST(panel AS INTEGER) FROM sessions WHERE session_token = :t AND expires_at > "
                       ":now",
                soci::use(digest, "t"), soci::use(now, "now"), soci::into(company), soci::into(created, created_ind),
                soci::into(expires), soci::into(panel);
            if (!sql.got_data()) return;
            Json s = Json::object();
            // Echoes the caller's token, since the row holds only its digest.
            s["session_token"] = std::string(session_token);
            s["company_id"] = company;
            s["created_at"] = created_ind == soci::i_ok ? created : 0.0;
            s["expires_at"] = expires;
            s["panel"] = panel != 0;
            found = std::move(s);
        });
        return found;
    } catch (const std::exception& e) {
        log_error("Erro ao buscar sessao: ", e);
        return std::nullopt;
    }
}

void destroy_session_db(std::string_view session_token, Response& response) {
    try {
        if (!session_token.empty() && ensure_auth_tables()) {
            const std::string digest = tenant_secrets::session_digest(session_token);
            db_models::get_session([&](soci::session& sql) {
                sql << "DELETE FROM sessions WHERE session_token = :t", soci::use(digest, "t");
            });
        }
    } catch (const std::exception& e) {
        log_error("Erro ao remover sessao: ", e);
    }
    // Outside the try block on purpose: the browser loses its cookie even when the token was empty
    // or the row could not be deleted.
    clear_session_cookie(response);
}

std::unique_ptr<soci::session> _connect() {
    const auto url = db_models::get_database_url();
    if (!url) throw std::runtime_error("DATABASE_URL/NEON_DATABASE_URL nao configurado");
    // Goes straight to the PostgreSQL backend without asking get_engine, so the caller owns this
    // connection alone and the session helpers do not manage it.
    return std::make_unique<soci::session>(soci::postgresql, db_models::pg_connect_string(*url, 5));
}

}  // namespace server::db_auth
