/*
 * Links this machine to a company account on the server and keeps the result in the company
 * configuration. pair() sends the token, password and machine id and returns the server's answer
 * without storing anything; apply_pairing() then checks that answer and writes it, so callers run
 * them in that order. Every change to the stored configuration goes through update_config(). A
 * separate in-memory flag, guarded by its own mutex, says that pairing is needed again:
 * mark_pairing_required() raises it and drops the stored token, and a successful apply_pairing()
 * lowers it.
 */
#include "sync/pairing.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"

namespace pairing {

namespace {

namespace fs = std::filesystem;

// Upper limit for the pairing reply's body; a valid answer is a small JSON object.
constexpr std::size_t kMaxAnswer = 64 * 1024;

auto log() { return logging_config::logger("pairing"); }

std::mutex& flag_mutex() {
    static std::mutex m;
    return m;
}
bool g_pairing_required = false;

// Reads the file as it lies on disk, past the secure store, so protected values come back still in
// their "enc:" form. A missing, unreadable or non-object file gives an empty object, so callers
// can search it straight away.
Json read_plain_company_file() {
    auto j = json_utils::read_file(secure_store::company_config_path());
    if (!j || !j->is_object()) return Json::object();
    return *j;
}

// A protected value read without the secure store is no token: drop it rather
// than send its "enc:" text on as one.
void drop_protected(Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && secure_store::is_protected(it->get<std::string>())) obj.erase(it);
}

// The first `n` characters of UTF-8 text (never a cut inside a character).
std::string first_characters(std::string_view s, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. For
        // "ação" with n = 2 the loop counts 'a' and 'ç', passes the second byte of 'ç' and stops
        // at 'ã', returning 3 bytes.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    }
    return std::string(s.substr(0, i));
}

fs::path machine_id_file() { return platform::user_program_dir() / "machine_id"; }

std::string new_uuid() {
    unsigned char b[16];
    // Without random bytes there is no id: the empty text makes pair() stop with kNoMachine
    // instead of sending a predictable one.
    if (RAND_bytes(b, sizeof b) != 1) return "";
    // Marks the UUID as version 4 (random) and, on the next line, as the standard variant. A byte
    // 0x3A becomes 0x4A here, and 0xFF becomes 0xBF there.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// A missing key, a value that is not text and blank text all give "", so callers have one case to
// test for "not supplied".
std::string trimmed_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return text::trim(it->get<std::string>());
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An id from the answer that names a folder once canonical must be one segment.
bool safe_id(const std::string& id) {
    // Making the id canonical can throw on odd input; that counts as a refusal, not as an error
    // for the caller.
    try {
        return company_context::is_safe_company_id(company_context::canonical_company_id(id));
    } catch (...) {
        return false;
    }
}

Outcome failure(std::string message) { return {false, std::move(message), Json::object()}; }

std::string error_text(const http_client::Reply& reply) {
    auto body = reply.json();
    if (!body || !body->is_object()) return "";
    // The first non-blank text wins, "error" before "message". An empty result tells pair() to use
    // its own wording.
    for (const char* key : {"error", "message"})
        if (auto t = trimmed_text(*body, key); !t.empty()) return t;
    return "";
}

}  // namespace

// Falls back in steps: the secure store, then the plain file without its protected tokens, then an
// empty object. Callers therefore get an object even when nothing can be read, and a token that
// cannot be decrypted looks like no token.
Json load_config() {
    try {
        return secure_store::load_company_config();
    } catch (...) {
    }
    try {
        Json cfg = read_plain_company_file();
        drop_protected(cfg, "api_token");
        // The nested r2_config holds an api_token of its own, which needs the same treatment as
        // the outer one.
        if (auto r2 = cfg.find("r2_config"); r2 != cfg.end() && r2->is_object()) drop_protected(*r2, "api_token");
        return cfg;
    } catch (...) {
    }
    return Json::object();
}

bool save_config(const Json& config) {
    if (secure_store::save_company_config(config)) return true;
    log()->error("Falha ao salvar company_config: não foi possível gravar {}",
                 secure_store::company_config_path().string());
    return false;
}

bool update_config(const std::function<bool(Json& config)>& change) {
    if (secure_store::update_company_config(change)) return true;
    log()->error("Falha ao salvar company_config: não foi possível gravar {}",
                 secure_store::company_config_path().string());
    return false;
}

// The stored id is reused so that the server sees the same machine on each pairing. A missing or
// blank file leads to a new id, which is also returned when it cannot be saved; the next call then
// draws another.
std::string get_machine_id() {
    const fs::path file = machine_id_file();
    try {
        std::error_code ec;
        if (fs::exists(file, ec)) {
            std::ifstream in(file, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Trimmed and cut to the length limit, so a file edited by hand or ending in a newline
            // still gives a usable id.
            const std::string id = first_characters(text::trim(content), MACHINE_ID_MAX);
            if (!id.empty()) return id;
        }
    } catch (...) {}
    const std::string id = new_uuid();
    try {
        fs::create_directories(file.parent_path());
        files::write_atomic_or_throw(file, id);
    } catch (const std::exception& e) {
        log()->warn("Não foi possível persistir machine_id: {}", e.what());
    }
    return id;
}

std::string get_server_url() {
    std::string url = text::trim(config::server_url());
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Outcome pair(std::optional<std::string> server_url, std::string_view token, std::string_view password,
             std::optional<std::string> machine_id) {
    // A given address is used even when it is empty; only an absent one falls back to the
    // configured server. Trailing slashes go because the path added below begins with one.
    std::string server = text::trim(server_url ? *server_url : get_server_url());
    while (!server.empty() && server.back() == '/') server.pop_back();
    const std::string t = text::trim(token), p = text::trim(password);
    if (t.empty()) return failure(kNoToken);
    if (p.empty()) return failure(kNoPassword);
    // Cut here as well, since an id passed in by the caller has not been through get_machine_id().
    const std::string machine =
        first_characters(text::trim(machine_id ? *machine_id : get_machine_id()), MACHINE_ID_MAX);
    if (machine.empty()) return failure(kNoMachine);

    http_client::Request request;
    request.method = "POST";
    request.url = server + "/api/desktop/pair";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = Json({{"token", t}, {"password", p}, {"machine_id", machine}}).dump();
    request.timeout_seconds = 30;
    request.max_body = kMaxAnswer;
    const auto reply = http_client::perform(request);
    if (!reply.error.empty()) {
        using F = http_client::Failure;
        // These kinds of failure mean the server was not reached, so the user gets the plain
        // connection message. Others keep their detail.
        if (reply.failure == F::transport || reply.failure == F::tls || reply.failure == F::refused)
            return failure(kNoConnection);
        return failure("Erro ao conectar: " + reply.error);
    }
    if (reply.status == 200) {
        auto body = reply.json();
        if (!body) return failure(kInvalidAnswer);
        // A JSON null is accepted as an answer without fields, unlike a body that does not parse
        // or holds another type.
        if (body->is_null()) return {true, "", Json::object()};
        if (!body->is_object()) return failure(kInvalidAnswer);
        return {true, "", *body};
    }
    const std::string message = error_text(reply);
    auto or_default = [&](const char* fallback) { return failure(message.empty() ? fallback : message); };
    // The server's own explanation takes precedence; the fixed texts only fill in when it sent
    // none. A 500 without a message reads "Erro 500 ao vincular."
    switch (reply.status) {
        case 409: return or_default(kOtherMachine);
        case 404: return or_default(kUnknownToken);
        case 403: return or_default(kInactive);
        default: return failure(message.empty() ? "Erro " + std::to_string(reply.status) + " ao vincular." : message);
    }
}

Outcome apply_pairing(const Json& answer, std::string_view token, std::string_view server_url) {
    if (!answer.is_object()) return failure(kInvalidAnswer);
    const std::string internal = text::upper(trimmed_text(answer, "company_id"));
    const std::string cnpj = trimmed_text(answer, "cnpj");
    // Both ids are checked before anything is written, so a refused answer leaves the
    // configuration as it was. An absent id is allowed and skipped.
    if ((!internal.empty() && !safe_id(internal)) || (!cnpj.empty() && !safe_id(cnpj))) {
        log()->warn("Resposta de vinculação recusada: identificador de empresa inválido");
        return failure(kInvalidAnswer);
    }
    const std::string razao = trimmed_text(answer, "razao_social");
    const std::string fantasia = trimmed_text(answer, "nome_fantasia");
    const std::string t = text::trim(token);
    std::string server = text::trim(server_url);
    while (!server.empty() && server.back() == '/') server.pop_back();
    // Fetched before the update because it may read or create a file; the change below then only
    // sets values.
    const std::string machine = get_machine_id();

    Json written;
    const bool ok = update_config([&](Json& cfg) {
        // The CNPJ is preferred as company_id, with the internal id kept beside it as
        // company_uuid. With CNPJ "12" and internal id "ab", company_id is "12" and company_uuid
        // "AB"; without a CNPJ, company_id is "AB". With neither, the stored ids stay.
        if (!cnpj.empty()) {
            cfg["company_id"] = text::upper(cnpj);
            if (!internal.empty()) cfg["company_uuid"] = internal;
        } else if (!internal.empty()) {
            cfg["company_id"] = internal;
        }
        // Here and below, an empty field leaves the stored value alone, so a sparse answer erases
        // nothing.
        if (!razao.empty() || !fantasia.empty()) cfg["company_name"] = !razao.empty() ? razao : fantasia;
        if (!razao.empty()) cfg["company_razao_social"] = razao;
        if (!fantasia.empty()) cfg["company_nome_fantasia"] = fantasia;
        if (!t.empty()) cfg["api_token"] = t;
        if (!server.empty()) cfg["server_url"] = server;
        cfg["machine_id"] = machine;
        // Pairing again keeps the first installation time.
        if (!cfg.contains("installed_at")) cfg["installed_at"] = local_timestamp();
        // A fresh pairing counts as a token check, so the next one is due a full interval from
        // now.
        cfg["last_token_check"] = now_seconds();
        written = cfg;
        return true;
    });
    if (!ok) return failure("Falha ao salvar company_config.");
    // Only after the save: if writing failed, the request for pairing stays up.
    clear_pairing_required();
    return {true, "", written};
}

bool clear_api_token() {
    return update_config([](Json& cfg) { return cfg.erase("api_token") > 0; });
}

void mark_pairing_required() {
    {
        // The lock covers only the flag and is released before the file is written. The flag is
        // set first, so it holds even when the token cannot be removed from disk.
        std::lock_guard lock(flag_mutex());
        g_pairing_required = true;
    }
    if (!clear_api_token()) log()->warn("Falha ao limpar token: não foi possível gravar o arquivo");
}

bool is_pairing_required() {
    std::lock_guard lock(flag_mutex());
    return g_pairing_required;
}

void clear_pairing_required() {
    std::lock_guard lock(flag_mutex());
    g_pairing_required = false;
}

double get_last_token_check() {
    const Json cfg = load_config();
    auto it = cfg.find("last_token_check");
    // No stored time, or one that is not a number, reads as 0, which makes a check due at once.
    if (it == cfg.end() || !it->is_number()) return 0;
    return it->get<double>();
}

void set_last_token_check(double seconds) {
    const bool ok = update_config([&](Json& cfg) {
        cfg["last_token_check"] = seconds;
        return true;
    });
    if (!ok) log()->warn("Falha ao salvar last_token_check: não foi possível gravar o arquivo");
}

bool token_check_due() { return now_seconds() - get_last_token_check() >= TOKEN_CHECK_INTERVAL_SECS; }

std::string local_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Taken from the same instant as the seconds, so both parts agree. The fraction is padded to
    // six digits: 123 microseconds print as ".000123". The text is local time and carries no zone
    // offset.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long long>(micros));
    return out;
}

}  // namespace pairing
