/*
 * Answers the installer's requests: it creates a company, tells whether an e-mail is free, stores
 * storage credentials and gives a company's identity back after a password check. Creation passes
 * the per-address guard, derives the password hash on the request's thread while a second thread
 * does the look-ups, then offers ids to the registry until one is added or the draws run out. Ids
 * join a machine part to a random part, and both sources can be replaced through hooks that share
 * one mutex. Refusals of the data given travel as status 200 with "success" false; throttling and
 * a wrong token use 429 and 403.
 */
#include "admin/routes/installation_router.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <future>
#include <mutex>

#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace admin::routes::installation_router {

namespace {

namespace db = server::db_auth;
namespace reg = company_registry;
using server::ApiError;
using server::App;
using server::BodySchema;
using server::Field;
using server::FieldType;
using server::Request;
using server::Response;

// Ids one creation may try, counted over the look-ups and the registry's refusals together;
// without a limit, a source that keeps giving a taken id would loop forever.
constexpr int kIdDraws = 10;
constexpr const char* kR2Fields[] = {"account_id", "api_token", "bucket_name"};

const server::structured_logging::StructuredLogger& logger() {
    static const server::structured_logging::StructuredLogger l("installation");
    return l;
}

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
NodeSource& node_hook() {
    static NodeSource f;
    return f;
}
RandomSource& random_hook() {
    static RandomSource f;
    return f;
}

// The first non-loopback interface's hardware address as a 48-bit number.
std::optional<std::uint64_t> machine_node() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::uint64_t> node;
    // The loop ends through its condition, not a return, so the list is freed on every path once
    // getifaddrs has succeeded.
    for (ifaddrs* a = list; a && !node; a = a->ifa_next) {
        // An entry may come without an address, so the null test must stay first; AF_PACKET
        // entries are the ones that carry the hardware address.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) continue;
        std::uint64_t n = 0;
        // The first byte ends up highest: 02:00:00:00:00:01 becomes 0x020000000001, in decimal
        // 2199023255553.
        for (int i = 0; i < 6; ++i) n = (n << 8) | ll->sll_addr[i];
        if (n != 0) node = n;
    }
    ::freeifaddrs(list);
    return node;
}

// The hook is copied under the lock and called after it, so a slow hook, or one that sets a hook
// itself, cannot block on the mutex. A hook that returns nothing stands for an unreadable address:
// the machine's own is not tried then.
std::optional<std::uint64_t> node_number() {
    NodeSource hook;
    {
        std::lock_guard lock(hooks_mutex());
        hook = node_hook();
    }
    return hook ? hook() : machine_node();
}

std::string hex(const unsigned char* bytes, std::size_t n, bool upper) {
    static const char* lower_digits = "0123456789abcdef";
    static const char* upper_digits = "0123456789ABCDEF";
    const char* d = upper ? upper_digits : lower_digits;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += d[bytes[i] >> 4];
        out += d[bytes[i] & 0xF];
    }
    return out;
}

// A random (version 4) UUID's text.
std::string random_uuid_text() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("gerador aleatório indisponível");
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8: 0xFF becomes 0x4F in the one and 0xBF in the other, and the remaining bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    const std::string h = hex(b, sizeof b, false);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string md5_hex_upper(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 indisponível");
    return hex(md, len, true);
}

std::uint32_t random_24() {
    RandomSource hook;
    {
        std::lock_guard lock(hooks_mutex());
        hook = random_hook();
    }
    // The mask keeps a hook's value within six hexadecimal digits, which generate_company_id's
    // buffer is sized for: 0x12ABCDEF becomes 0xABCDEF.
    if (hook) return hook() & 0xFFFFFF;
    unsigned char b[3];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("gerador aleatório indisponível");
    return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}

// Absent and non-string values both read as "", so the handlers can test for emptiness alone.
std::string field(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response failure(const std::string& message) { return Response::json(200, {{"success", false}, {"message", message}}); }

// An id that cannot be made canonical becomes "", which _check_company_token refuses and store_r2
// does not match against a real id.
std::string canonical(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

bool email_taken(const std::string& email) { return !email.empty() && reg::get_company_by_email(email).has_value(); }

bool id_taken(const std::string& id) {
    if (server::company_access::get_file_company_record(id)) return true;
    return db::db_enabled() && db::get_company_by_id_db(id, false).has_value();
}

// The first credential field that is missing or empty, or "".
std::string missing_r2_field(const Json& cfg) {
    for (const char* k : kR2Fields) {
        auto it = cfg.find(k);
        // Blank text counts as missing, like null or an absent key: a token of two spaces is
        // reported under its field's name.
        if (it == cfg.end() || it->is_null() || (it->is_string() && text::trim(it->get<std::string>()).empty()))
            return k;
    }
    return "";
}

// The company's credentials in the file's record and, with the table on, in its row.
void store_r2(const std::string& id, const Json& cfg) {
    server::company_access::update_company_list([&](Json& list) {
        for (auto& rec : list) {
            // The record's own id is made canonical before the comparison, so a different spelling
            // in the file still matches; entries that are not objects are left alone.
            if (!rec.is_object() || canonical(json_utils::get_text(rec, "company_id")) != id) continue;
            rec["r2_config"] = reg::sealed_r2_text(cfg);
            return true;
        }
        return false;
    });
    if (db::db_enabled()) db::save_company_r2_db(id, cfg);
}

// The installer's own creation guard: 10 companies per address and hour.
std::optional<Response> creation_refused(const Request& request) {
    const std::string address = security::client_ip(request);
    auto& guard = security::creation_guard();
    if (guard.is_locked({"install", address})) {
        const auto wait = guard.remaining_seconds({"install", address});
        return Response::json(
            429, {{"success", false}, {"message", "Muitas solicitações. Aguarde " + std::to_string(wait) + "s."}});
    }
    // Each admitted request counts, whatever becomes of it: a creation that succeeds uses up the
    // allowance like one refused later for its e-mail.
    guard.record_failure({"install", address});
    return std::nullopt;
}

// The app passwords as given: "" when absent, else a JSON object's text.
std::optional<std::string> app_passwords_text(const Json& body) {
    // Three outcomes: blank text gives "", a JSON object gives its own text unchanged, and
    // anything else, such as [1], gives nothing, which create_company answers with an error.
    const std::string given = field(body, "app_passwords");
    if (text::trim(given).empty()) return std::string();
    auto parsed = json_utils::parse(given);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return given;
}

// A new company's id: the next draw that neither store holds, while draws are
// left.
class IdDraws {
public:
    // The count drops before the look-up, so a taken id uses up a draw. The object is shared by
    // the look-up thread and the later loop: if the third draw was free, seven remain for ids the
    // registry refuses. A free answer holds just for that moment; add_company has the last word.
    std::optional<std::string> next() {
        while (left_ > 0) {
            --left_;
            std::string id = generate_company_id();
            if (!id_taken(id)) return id;
        }
        return std::nullopt;
    }

private:
    int left_ = kIdDraws;
};

// What a creation learns beside the master password's derivation, on a
// thread of its own: whether the e-mail is taken and, when it is not, the
// first free id, the app passwords hashed (nothing when they cannot be) and
// the registry's write begun.
struct Beside {
    bool email_taken = false;
    std::optional<std::string> id;
    std::optional<std::string> app_passwords;
    // Stays null when the e-mail is taken or the request incomplete. create_company passes the
    // bare pointer to the registry, so this owner must outlive the loop.
    std::shared_ptr<server::company_access::AppendAhead> ahead;
};

Response create_company(Request& request) {
    if (auto refused = creation_refused(request)) return std::move(*refused);
    const Json& b = request.json_body;
    try {
        const std::string email = text::trim(field(b, "email"));
        const std::string name = field(b, "name");
        const std::string password = field(b, "password");
        const auto apps = app_passwords_text(b);
        // An empty master password would open the company to anybody who knows its e-mail.
        const bool complete = apps && !text::trim(password).empty();
        IdDraws draws;
        Beside beside;
        std::string hash;
        if (complete) {
            // The thread works on this function's locals by reference. That holds even if
            // hash_password throws: the future's destructor waits for the thread, and it is
            // destroyed before the variables declared above it.
            auto checks = std::async(std::launch::async, [&] {
                Beside out;
                out.email_taken = email_taken(email);
                if (out.email_taken) return out;
                out.id = draws.next();
                out.app_passwords =
                    apps->empty() ? std::optional<std::string>(*apps) : security::hash_app_passwords(*apps);
                out.ahead = server::company_access::begin_append();
                return out;
            });
            hash = security::hash_password(password);
            // get() also brings back an exception thrown on the thread, which the catch below
            // turns into a failure answer.
            beside = checks.get();
        } else {
            beside.email_taken = email_taken(email);
        }
        if (beside.email_taken) return failure("Email já cadastrado");
        if (!apps) return failure("Senhas dos apps inválidas");
        Json r2 = nullptr;
        if (auto it = b.find("r2_config"); it != b.end() && it->is_object() && !it->empty())
            r2 = reg::sealed_r2_text(*it);
        if (!complete) return failure("Senha obrigatória");
        if (hash.empty()) return failure("Não foi possível gerar o hash da senha");
        const std::string token = db::new_session_token();
        // App passwords that could not be hashed here are tried again by the
        // registry, which refuses the company when it cannot either.
        const std::string app_passwords = beside.app_passwords.value_or(*apps);
        auto id = std::move(beside.id);

        // The first pass uses the id found on the thread; a collision draws the next from what is
        // left. An empty id, at the start or later, ends the loop and leads to the message about
        // no unique id.
        for (; id; id = draws.next()) {
            Json record = {{"company_id", *id},
                           {"name", name},
                           {"email", email},
                           {"phone", field(b, "phone")},
                           {"password_hash", hash},
                           {"status", "active"},
                           {"created_at", time_utils::format_local("%Y-%m-%dT%H:%M:%S")},
                           {"app_passwords", app_passwords},
                           {"api_token", token},
                           {"r2_config", r2}};
            // The record is moved away here, so it is built anew on each pass.
            switch (reg::add_company(std::move(record), beside.ahead.get())) {
                case reg::AddOutcome::Added:
                    logger().info("Empresa criada: " + *id + " (" + name + ")");
                    return Response::json(200, {{"success", true},
                                                {"company_id", *id},
                                                {"api_token", token},
                                                {"message", "Empresa criada com sucesso"}});
                case reg::AddOutcome::Duplicate:
                    // The e-mail was taken meanwhile, or the id: then draw again.
                    if (email_taken(email)) return failure("Email já cadastrado");
                    continue;
                case reg::AddOutcome::InvalidId:
                case reg::AddOutcome::Failed: return failure("Não foi possível criar a empresa");
            }
        }
        return failure("Não foi possível gerar um identificador único");
    } catch (const std::exception& e) {
        logger().error(std::string("Erro ao criar empresa: ") + e.what());
        return failure(e.what());
    }
}

Response check_email(Request& request) {
    const std::string email = text::trim(request.query("email").value_or(""));
    if (email_taken(email)) return Response::json(200, {{"available", false}, {"message", "Email já cadastrado"}});
    return Response::json(200, {{"available", true}});
}

Response setup_r2(Request& request) {
    const Json& b = request.json_body;
    const std::string id = canonical(field(b, "company_id"));
    // Called outside the try block, so the 403 reaches the server as such; inside, it could be
    // flattened into a status 200 failure.
    _check_company_token(id, request);
    try {
        const Json& cfg = b.at("r2_config");
        if (const std::string missing = missing_r2_field(cfg); !missing.empty())
            return failure("Campo obrigatório faltando: " + missing);
        store_r2(id, cfg);
        return Response::json(200, {{"success", true}, {"message", "Cloudflare R2 configurado"}});
    } catch (const std::exception& e) {
        logger().error(std::string("Erro ao configurar R2: ") + e.what());
        return failure(e.what());
    }
}

// No record and a record without a hash give the same nothing, so both take the dummy path of the
// password check.
std::optional<std::string> password_hash_of(const std::optional<Json>& rec) {
    if (!rec) return std::nullopt;
    const std::string h = field(*rec, "password_hash");
    return h.empty() ? std::nullopt : std::optional<std::string>(h);
}

Response recover_company(Request& request) {
    const Json& b = request.json_body;
    const std::string email = text::trim(field(b, "email"));
    const security::LoginAttempt attempt{std::nullopt, email, security::client_ip(request)};
    auto& throttle = security::login_throttle();
    // Tested before the try block and before any look-up, so the 429 keeps its status and a locked
    // caller costs no password derivation.
    if (throttle.is_locked(attempt))
        throw ApiError(
            429, "Muitas tentativas. Tente novamente em " + std::to_string(throttle.remaining_seconds(attempt)) + "s.");
    try {
        const auto rec = reg::get_company_by_email(email);
        // An unknown e-mail pays the same derivation and gets the same answer
        // as a wrong password: the route does not tell which e-mails exist.
        if (!security::verify_password_or_dummy(password_hash_of(rec), field(b, "password")) || !rec) {
            throttle.record_failure(attempt);
            return failure("Senha incorreta");
        }
        throttle.reset(attempt);
        const std::string id = canonical(field(*rec, "company_id"));
        Json r2 = nullptr;
        if (auto it = b.find("r2_config"); it != b.end() && it->is_object()) {
            // New credentials are checked in full before they replace the stored ones; an
            // incomplete set ends the recovery with nothing written.
            if (const std::string missing = missing_r2_field(*it); !missing.empty())
                return failure("Campo obrigatório faltando no R2: " + missing);
            store_r2(id, *it);
            logger().info("R2 atualizado na recuperação da empresa " + id);
            r2 = *it;
        } else if (auto stored = rec->find("r2_config"); stored != rec->end()) {
            // Without new credentials the stored ones are read back; when they cannot be read, the
            // answer carries null and the recovery still succeeds.
            if (auto cfg = reg::read_r2_config(*stored)) r2 = *cfg;
        }
        const std::string status = text::trim(field(*rec, "status"));
        return Response::json(200, {{"success", true},
                                    {"company_id", field(*rec, "company_id")},
                                    {"api_token", field(*rec, "api_token")},
                                    {"name", field(*rec, "name")},
                                    {"email", field(*rec, "email")},
                                    {"r2_config", r2},
                                    {"status", status.empty() ? "active" : status},
                                    {"message", "Empresa recuperada com sucesso"}});
    } catch (const std::exception& e) {
        logger().error(std::string("Erro ao recuperar empresa: ") + e.what());
        return failure(e.what());
    }
}

}  // namespace

void _check_company_token(const std::string& company_id, const Request& request) {
    const std::string token = server::company_access::request_token(request);
    if (company_id.empty() || token.empty() || !server::company_access::verify_company_api_token(company_id, token))
        throw ApiError(403, "Token de API inválido para esta empresa");
}

std::string _get_hardware_id() {
    // Without a node number a fresh UUID is drawn on every call, so the machine part then differs
    // from id to id.
    const auto node = node_number();
    return md5_hex_upper(node ? std::to_string(*node) : random_uuid_text()).substr(0, 8);
}

std::string generate_company_id() {
    // Six digits and the closing zero. Leading zeros are kept, so 0x2A gives "00002A" and the
    // length stays 5 + 8 + 6 = 19.
    char random_part[7];
    std::snprintf(random_part, sizeof random_part, "%06X", static_cast<unsigned>(random_24()));
    return "BROSK" + _get_hardware_id() + random_part;
}

void set_node_source(NodeSource source) {
    std::lock_guard lock(hooks_mutex());
    node_hook() = std::move(source);
}

void set_random_source(RandomSource source) {
    std::lock_guard lock(hooks_mutex());
    random_hook() = std::move(source);
}

// No option here names a guard. The limits sit in the handlers: creation_refused for creation,
// _check_company_token for setup-r2 and the login throttle for recovery.
void register_routes(App& app) {
    const std::string tag = "installation";
    app.post("/api/installation/create-company", create_company,
             {.summary = "Criar empresa (instalação)",
              .body = BodySchema{"CompanyRequest",
                                 {{"name", FieldType::String},
                                  {"email", FieldType::String},
                                  {"password", FieldType::String},
                                  {"phone", FieldType::String, false, ""},
                                  {"app_passwords", FieldType::String, false, ""},
                                  {"r2_config", FieldType::Object, false}}},
              .tag = tag});
    app.get("/api/installation/check-email", check_email,
            {.summary = "Verificar e-mail", .query = {{"email", FieldType::String, false, ""}}, .tag = tag});
    app.post(
        "/api/installation/setup-r2", setup_r2,
        {.summary = "Configurar armazenamento da empresa",
         .body = BodySchema{"R2SetupRequest", {{"company_id", FieldType::String}, {"r2_config", FieldType::Object}}},
         .tag = tag});
    app.post("/api/installation/recover-company", recover_company,
             {.summary = "Recuperar empresa",
              .body = BodySchema{"RecoverRequest",
                                 {{"email", FieldType::String},
                                  {"password", FieldType::String},
                                  {"r2_config", FieldType::Object, false}}},
              .tag = tag});
}

}  // namespace admin::routes::installation_router
