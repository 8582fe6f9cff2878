#include "admin/services/desktop_tokens.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <unordered_map>

#include "core/config/company_context.hpp"
#include "core/text/file_fingerprint.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/tenant_secrets.hpp"

namespace desktop_tokens {

namespace {

namespace ca = server::company_access;
namespace secrets = server::tenant_secrets;

std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

Json* find_record(Json& list, const std::string& id) {
    for (auto& rec : list)
        if (rec.is_object() && canon(json_utils::get_text(rec, "company_id")) == id) return &rec;
    return nullptr;
}

std::string opened(const Json& rec, const char* field) {
    const std::string stored = text::trim(json_utils::get_text(rec, field));
    if (stored.empty()) return "";
    return text::trim(secrets::open(stored, field).value_or(""));
}

// Puts a fresh token and password into the record (plain: the writer seals
// them); false when the random source fails.
bool put_new(Json& rec, Issued& out) {
    out.token = random_text(kTokenLength);
    out.password = random_text(kPasswordLength);
    if (out.token.empty() || out.password.empty()) return false;
    rec["desktop_token"] = out.token;
    rec["desktop_password"] = out.password;
    rec["desktop_token_sha256"] = secrets::session_digest(out.token);
    rec["desktop_machine_id"] = "";
    out.machine_bound = false;
    return true;
}

void revoke_current(Json& rec) {
    const std::string digest = text::trim(json_utils::get_text(rec, "desktop_token_sha256"));
    if (digest.empty()) return;
    Json revoked = rec.contains("desktop_revoked_sha256") && rec["desktop_revoked_sha256"].is_array()
                       ? rec["desktop_revoked_sha256"]
                       : Json::array();
    revoked.push_back(digest);
    while (revoked.size() > kRevokedKept) revoked.erase(revoked.begin());
    rec["desktop_revoked_sha256"] = std::move(revoked);
}

// The table of the hosted database keeps the desktop fields too, and its row
// wins over the file when both are read: each change goes there as well (a
// failure is logged by the table's writer; a company only in the file has no row).
void mirror_to_table(const std::string& id, const Json& fields) {
    if (server::db_auth::db_enabled()) server::db_auth::update_company_db(id, fields);
}

Json desktop_fields(const Json& rec, const Issued& issued) {
    return {{"desktop_token", issued.token},
            {"desktop_password", issued.password},
            {"desktop_token_sha256", json_utils::get_text(rec, "desktop_token_sha256")},
            {"desktop_machine_id", ""},
            {"desktop_revoked_sha256", rec.value("desktop_revoked_sha256", Json::array())}};
}

// Runs `fill` on the company's file record inside the writer's transaction.
std::optional<Issued> with_record(std::string_view company_id, bool fresh) {
    const std::string id = canon(company_id);
    if (id.empty() || !ca::get_company_record(id)) return std::nullopt;
    std::optional<Issued> result;
    Json changed = Json::object();
    const bool written = ca::update_company_list([&](Json& list) {
        Json* rec = find_record(list, id);
        if (!rec) return false;
        Issued issued;
        if (!fresh) {
            issued.token = opened(*rec, "desktop_token");
            issued.password = opened(*rec, "desktop_password");
            if (!issued.token.empty() && !issued.password.empty()) {
                issued.machine_bound = !text::trim(json_utils::get_text(*rec, "desktop_machine_id")).empty();
                result = issued;
                return false;  // nothing to write
            }
        }
        if (fresh) revoke_current(*rec);
        if (!put_new(*rec, issued)) return false;
        result = issued;
        changed = desktop_fields(*rec, issued);
        return true;
    });
    if (!written || !result) return std::nullopt;
    if (!changed.empty()) mirror_to_table(id, changed);
    return result;
}

bool is_active(const Json& rec) {
    const std::string status = text::lower(text::trim(json_utils::get_text(rec, "status")));
    return status.empty() || status == "active";
}

std::string digits(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

Json identity(const Json& rec) {
    const std::string id = canon(json_utils::get_text(rec, "company_id"));
    Json out = {{"company_id", id},
                {"razao_social", text::trim(json_utils::get_text(rec, "name"))},
                {"nome_fantasia", text::trim(json_utils::get_text(rec, "nome_fantasia"))}};
    // The CNPJ names the company on the desktop only when it is the company's id.
    const std::string cnpj = text::trim(json_utils::get_text(rec, "cpf_cnpj"));
    if (!cnpj.empty() && digits(cnpj) == id) out["cnpj"] = cnpj;
    return out;
}

struct Verdict {
    PairStatus status = PairStatus::Unknown;
    Json company;
    bool needs_binding = false;
};

// What a pairing with this token, password and machine gets from the record
// whose token digest it matched.
Verdict judge(const Json& rec, const std::string& token, const std::string& password, const std::string& machine) {
    Verdict v;
    const bool token_ok = secrets::tokens_equal(opened(rec, "desktop_token"), token);
    const bool password_ok = secrets::tokens_equal(opened(rec, "desktop_password"), password);
    if (!token_ok || !password_ok) return v;
    const auto merged = ca::get_company_record(json_utils::get_text(rec, "company_id"));
    if (!is_active(merged.value_or(rec))) {
        v.status = PairStatus::Inactive;
        return v;
    }
    const std::string bound = text::trim(json_utils::get_text(rec, "desktop_machine_id"));
    if (!bound.empty() && bound != machine) {
        v.status = PairStatus::OtherMachine;
        return v;
    }
    v.status = PairStatus::Paired;
    v.company = identity(merged.value_or(rec));
    v.needs_binding = bound.empty();
    return v;
}

// The company whose current token has this digest, from an index of the
// registry file rebuilt only when the file changed; "" for none.
std::string company_of_digest(const std::string& digest) {
    static std::mutex mutex;
    static std::string built_from;
    static std::unordered_map<std::string, std::string> by_digest;
    const auto path = ca::companies_file();
    const std::string fingerprint = file_fingerprint::fingerprint(path);
    std::lock_guard lock(mutex);
    if (fingerprint != built_from) {
        by_digest.clear();
        Json list = json_utils::read_file(path).value_or(Json::array());
        if (list.is_object()) list = Json::array({list});
        if (list.is_array())
            for (const auto& rec : list) {
                if (!rec.is_object()) continue;
                const std::string d = json_utils::get_text(rec, "desktop_token_sha256");
                if (!d.empty()) by_digest.try_emplace(d, canon(json_utils::get_text(rec, "company_id")));
            }
        built_from = fingerprint;
    }
    auto it = by_digest.find(digest);
    return it == by_digest.end() ? "" : it->second;
}

}  // namespace

std::string random_text(std::size_t length) {
    std::string out;
    unsigned char byte = 0;
    // 256 is a multiple of the alphabet's 32 letters: no letter is favoured.
    static_assert(256 % kAlphabet.size() == 0);
    while (out.size() < length) {
        if (RAND_bytes(&byte, 1) != 1) return "";
        out += kAlphabet[byte % kAlphabet.size()];
    }
    return out;
}

std::optional<Issued> current_or_issue(std::string_view company_id) { return with_record(company_id, false); }

std::optional<Issued> regenerate(std::string_view company_id) { return with_record(company_id, true); }

PairResult pair(std::string_view token, std::string_view password, std::string_view machine_id) {
    PairResult result;
    const std::string given_token = text::trim(token), given_password = text::trim(password);
    const std::string machine = text::trim(machine_id);
    if (given_token.empty() || given_password.empty() || machine.empty()) return result;
    // Digests of random tokens: comparing them as text tells nothing of a token.
    const std::string digest = secrets::session_digest(given_token);

    // Most pairings are a bound desktop pairing again, or a wrong token: both
    // are answered from the registry as read, without the writer's lock.
    const std::string id = company_of_digest(digest);
    if (id.empty()) return result;
    if (const auto rec = ca::get_file_company_record(id);
        rec && json_utils::get_text(*rec, "desktop_token_sha256") == digest) {
        const Verdict v = judge(*rec, given_token, given_password, machine);
        if (v.status != PairStatus::Paired || !v.needs_binding) return {v.status, v.company};
    }

    // The first machine binds inside the writer's transaction, judged again
    // there, so two machines at once bind one.
    std::string bound_company;
    const bool written = ca::update_company_list([&](Json& list) {
        for (auto& rec : list) {
            if (!rec.is_object() || json_utils::get_text(rec, "desktop_token_sha256") != digest) continue;
            const Verdict v = judge(rec, given_token, given_password, machine);
            result = {v.status, v.company};
            if (v.status != PairStatus::Paired || !v.needs_binding) return false;
            rec["desktop_machine_id"] = machine;
            bound_company = canon(json_utils::get_text(rec, "company_id"));
            return true;
        }
        return false;
    });
    if (!written && result.status == PairStatus::Paired) result.status = PairStatus::Failed;
    if (written && !bound_company.empty()) mirror_to_table(bound_company, {{"desktop_machine_id", machine}});
    return result;
}

}  // namespace desktop_tokens
