#include "sync/r2_service.hpp"

#include <system_error>

#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"

namespace r2_service {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("r2_service"); }

std::string join_key_prefix(const std::string& folder, const std::string& company_id) {
    std::string p = company_id.empty() ? "" : company_id + "/";
    if (!folder.empty()) p += folder + "/";
    return p;
}

}  // namespace

std::string api_base() {
    std::string base = platform::get_env("R2_API_BASE").value_or("");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base.empty() ? DEFAULT_API_BASE : base;
}

std::string quote(std::string_view text, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

CloudflareR2Service::CloudflareR2Service(std::string account_id, std::string api_token, std::string bucket_name,
                                         double timeout, double connect_timeout)
    : account_id_(std::move(account_id)),
      api_token_(std::move(api_token)),
      bucket_name_(std::move(bucket_name)),
      timeout_(timeout),
      connect_timeout_(connect_timeout) {
    base_ = api_base() + "/accounts/" + quote(account_id_, false) + "/r2/buckets/" + quote(bucket_name_, false);
    if (account_id_.empty() || api_token_.empty() || bucket_name_.empty()) {
        log()->error("Cloudflare R2: credenciais incompletas (account_id, api_token, bucket_name).");
        return;
    }
    auto r = http_client::perform({.url = base_,
                                   .headers = {{"Authorization", "Bearer " + api_token_}},
                                   .connect_timeout_seconds = connect_timeout_,
                                   .timeout_seconds = timeout_});
    if (!r.error.empty()) {
        log()->error("Erro ao conectar ao Cloudflare R2: " + r.error);
    } else if (r.status == 200) {
        log()->info("Cloudflare R2 conectado com sucesso (API nativa).");
        client_ = true;
    } else {
        log()->error("Erro ao conectar ao Cloudflare R2: HTTP " + std::to_string(r.status) + " " +
                     r.body.substr(0, 200));
    }
}

std::string CloudflareR2Service::object_key(const std::string& name, const std::string& folder,
                                            const std::string& company_id) {
    return join_key_prefix(folder, company_id) + name;
}

std::string CloudflareR2Service::object_url(const std::string& key) const {
    return base_ + "/objects/" + quote(key, true);
}

bool CloudflareR2Service::answer_ok(long status, const std::string& body, const std::string& reason) const {
    Json j = json_utils::parse(body).value_or(Json::object());
    if (!j.is_object()) j = Json::object();
    if (status >= 400) {
        std::string message = reason;
        auto errors = j.find("errors");
        if (errors != j.end() && errors->is_array() && !errors->empty() && (*errors)[0].is_object())
            message = json_utils::get_text((*errors)[0], "message");
        log()->error("Cloudflare R2 erro HTTP " + std::to_string(status) + ": " + message);
        return false;
    }
    auto success = j.find("success");
    return !(success != j.end() && success->is_boolean() && !success->get<bool>());
}

std::vector<std::string> CloudflareR2Service::list_prefix(const std::string& prefix) {
    std::vector<std::string> keys;
    std::string cursor;
    for (int page = 0; page < 100000; ++page) {
        std::string url = base_ + "/objects?prefix=" + quote(prefix, false);
        if (!cursor.empty()) url += "&cursor=" + quote(cursor, false);
        auto r = http_client::perform({.url = url,
                                       .headers = {{"Authorization", "Bearer " + api_token_}},
                                       .connect_timeout_seconds = connect_timeout_,
                                       .timeout_seconds = timeout_});
        if (!r.error.empty()) {
            log()->error("Erro ao listar objetos (" + prefix + "): " + r.error);
            return keys;
        }
        if (r.status >= 400) {
            log()->error("Erro ao listar objetos: HTTP " + std::to_string(r.status) + " " + r.body.substr(0, 200));
            return keys;
        }
        auto j = r.json();
        if (!j || !j->is_object() || !j->value("success", false)) {
            log()->error("Erro ao listar objetos: " +
                         (j && j->is_object() ? j->value("errors", Json()).dump() : r.body));
            return keys;
        }
        if (auto res = j->find("result"); res != j->end() && res->is_array())
            for (const auto& e : *res)
                if (e.is_object() && !json_utils::get_text(e, "key").empty())
                    keys.push_back(json_utils::get_text(e, "key"));
        auto info = j->find("result_info");
        cursor.clear();
        if (info != j->end() && info->is_object() && info->value("is_truncated", false))
            cursor = json_utils::get_text(*info, "cursor");
        if (cursor.empty()) break;
    }
    return keys;
}

std::vector<std::string> CloudflareR2Service::list_files(const std::string& folder, const std::string& company_id) {
    if (!client_) return {};
    try {
        return list_prefix(join_key_prefix(folder, company_id));
    } catch (const std::exception& e) {
        log()->error(std::string("Erro ao listar arquivos: ") + e.what());
        return {};
    }
}

std::optional<std::string> CloudflareR2Service::get_folder_id(const std::string& folder,
                                                              const std::string& company_id) {
    if (!client_) return std::nullopt;
    try {
        const std::string marker = join_key_prefix(folder, company_id);
        for (const auto& k : list_prefix(marker))
            if (k != marker) return folder;
        if (put_object(marker, "")) {
            log()->info("Pasta '" + folder + "' criada no R2.");
            return folder;
        }
    } catch (const std::exception& e) {
        log()->error("Erro ao criar/buscar pasta '" + folder + "': " + e.what());
    }
    return std::nullopt;
}

std::optional<bool> CloudflareR2Service::put_object(const std::string& key, const std::string& body) {
    if (!client_) return std::nullopt;
    auto r = http_client::perform({.method = "PUT",
                                   .url = object_url(key),
                                   .headers = {{"Authorization", "Bearer " + api_token_}},
                                   .body = body,
                                   .connect_timeout_seconds = connect_timeout_,
                                   .timeout_seconds = timeout_});
    if (!r.error.empty()) {
        log()->error("Erro no PUT (" + key + "): " + r.error);
        return std::nullopt;
    }
    if ((r.status == 200 || r.status == 201) && answer_ok(r.status, r.body, r.reason)) return true;
    if (r.status < 400) log()->error("Erro no PUT (" + key + "): HTTP " + std::to_string(r.status));
    else answer_ok(r.status, r.body, r.reason);
    return std::nullopt;
}

std::optional<bool> CloudflareR2Service::delete_object(const std::string& key) {
    if (!client_) return std::nullopt;
    auto r = http_client::perform({.method = "DELETE",
                                   .url = object_url(key),
                                   .headers = {{"Authorization", "Bearer " + api_token_}},
                                   .connect_timeout_seconds = connect_timeout_,
                                   .timeout_seconds = timeout_});
    if (!r.error.empty()) {
        log()->error("Erro no DELETE (" + key + "): " + r.error);
        return std::nullopt;
    }
    if ((r.status == 200 || r.status == 204) && answer_ok(r.status, r.body, r.reason)) return true;
    if (r.status >= 400) answer_ok(r.status, r.body, r.reason);
    return std::nullopt;
}

std::optional<bool> CloudflareR2Service::upload_file(const fs::path& path, const std::string& folder,
                                                     const std::string& company_id, const std::string& name) {
    if (!client_) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        log()->error("Arquivo nao encontrado: " + path.string());
        return std::nullopt;
    }
    const std::string base_name = name.empty() ? path.filename().string() : name;
    const auto size = fs::file_size(path, ec);
    auto r = http_client::perform({.method = "PUT",
                                   .url = object_url(object_key(base_name, folder, company_id)),
                                   .headers = {{"Authorization", "Bearer " + api_token_}},
                                   .upload_file = path,
                                   .connect_timeout_seconds = connect_timeout_,
                                   .timeout_seconds = timeout_});
    if (!r.error.empty()) {
        log()->error("Erro no upload (" + path.string() + "): " + r.error);
        return std::nullopt;
    }
    if ((r.status == 200 || r.status == 201) && answer_ok(r.status, r.body, r.reason)) {
        log()->info("Arquivo '" + base_name + "' enviado para R2 (" + std::to_string(ec ? 0 : size) + " bytes).");
        return true;
    }
    if (r.status >= 400) answer_ok(r.status, r.body, r.reason);
    else log()->error("Erro no upload (" + path.string() + "): HTTP " + std::to_string(r.status));
    return std::nullopt;
}

std::optional<std::string> CloudflareR2Service::read_object_bytes(const std::string& name, const std::string& folder,
                                                                  const std::string& company_id) {
    if (!client_) return std::nullopt;
    const std::string key = object_key(name, folder, company_id);
    auto r = http_client::perform({.url = object_url(key),
                                   .headers = {{"Authorization", "Bearer " + api_token_}},
                                   .connect_timeout_seconds = connect_timeout_,
                                   .timeout_seconds = timeout_,
                                   .max_body = 1024u * 1024 * 1024});
    if (!r.error.empty()) {
        log()->error("Erro ao ler objeto (" + name + "): " + r.error);
        return std::nullopt;
    }
    if (r.status == 200) return r.body;
    if (r.status != 404) log()->error("Erro ao ler objeto (" + key + "): HTTP " + std::to_string(r.status));
    return std::nullopt;
}

bool CloudflareR2Service::download_file(const std::string& name, const fs::path& destination, const std::string& folder,
                                        const std::string& company_id,
                                        const std::function<bool(const fs::path&)>& accept) {
    if (!client_) return false;
    const std::string key = object_key(name, folder, company_id);
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    const fs::path temp = files::temporary_name(destination);
    auto drop_temp = [&] { fs::remove(temp, ec); };
    auto r = http_client::perform({.url = object_url(key),
                                   .headers = {{"Authorization", "Bearer " + api_token_}},
                                   .download_to = temp,
                                   .connect_timeout_seconds = connect_timeout_,
                                   .timeout_seconds = timeout_});
    if (!r.error.empty() || r.status != 200) {
        if (!r.error.empty()) log()->error("Erro ao ler objeto (" + name + "): " + r.error);
        else if (r.status != 404) log()->error("Erro ao ler objeto (" + key + "): HTTP " + std::to_string(r.status));
        drop_temp();
        return false;
    }
    if (accept && !accept(temp)) {
        log()->error("Erro no download (" + name + "): conteúdo recusado");
        drop_temp();
        return false;
    }
    fs::rename(temp, destination, ec);
    if (ec) {
        log()->error("Erro no download (" + name + "): " + ec.message());
        drop_temp();
        return false;
    }
    log()->info("Arquivo '" + name + "' baixado do R2.");
    return true;
}

}  // namespace r2_service
