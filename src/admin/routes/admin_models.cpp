/*
 * Lets the operator publish, list and delete catalogue models and put out new versions of the
 * desktop program. An uploaded model goes from the request into a temporary folder, from there to
 * the model store, and after a successful publication to the local copy under the data root. The
 * desktop program takes two independent requests: one sends the executable to object storage and
 * returns its addresses and hash, the other writes the release description to a JSON file.
 * Handlers check the operator first and turn most failures into ApiError replies.
 */
#include "admin/routes/admin_models.hpp"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "admin/services/admin_auth.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "models/model_store.hpp"
#include "server/web/api_error.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"

namespace admin::routes::admin_models {

namespace {

namespace aa = admin::services::admin_auth;
namespace fs = std::filesystem;
namespace ms = model_store;
using server::ApiError;
using server::App;
using server::BodySchema;
using server::Field;
using server::FieldType;
using server::Request;
using server::Response;

const server::structured_logging::StructuredLogger& logger() {
    static const server::structured_logging::StructuredLogger l("admin");
    return l;
}

// Going through u8string tells the path that the bytes are UTF-8, so accented names do not depend
// on the platform's narrow encoding.
fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Only plain digits, at most six of them, are accepted, so stoull can neither throw nor overflow;
// anything else keeps the fallback. "0" is raised to 1, and "512" gives 512 * 1024 * 1024 =
// 536870912 bytes.
std::uint64_t megabytes_setting(const char* name, std::uint64_t fallback_mb) {
    const std::string raw = text::trim(platform::get_env(name).value_or(""));
    std::uint64_t mb = fallback_mb;
    if (!raw.empty() && std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return std::isdigit(c); }) &&
        raw.size() < 7)
        mb = std::max<std::uint64_t>(1, std::stoull(raw));
    return mb * 1024 * 1024;
}

// "\" as "/", no "/" at either end.
std::string normalized_upload_name(std::string name) {
    // For example, "\m\a.pdf" becomes "m/a.pdf". A name made only of slashes gives "", which the
    // early return handles before the positions are used.
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto first = name.find_first_not_of('/');
    if (first == std::string::npos) return "";
    const auto last = name.find_last_not_of('/');
    return name.substr(first, last - first + 1);
}

// A fresh folder among the system's temporaries, removed with its content when it goes.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X's inside this very string, so it must be a writable buffer,
        // and the final name is read from it afterwards.
        std::string pattern = (fs::temp_directory_path() / "modelo_admin_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("não foi possível criar a pasta temporária");
        path_ = pattern;
    }
    ~TempFolder() {
        // The error_code form keeps the destructor from throwing, which during another exception
        // would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Copying is forbidden because two objects with one path would both delete it, the first while
    // the second still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes one uploaded file of the model under the folder; a name that climbs
// out ("." or ".." parts) is skipped. False when skipped.
bool write_model_file(const fs::path& folder, const std::string& key, const server::UploadedFile& file) {
    std::vector<std::string> parts;
    for (auto& p : text::split(normalized_upload_name(file.filename), "/"))
        if (!p.empty()) parts.push_back(p);
    // A folder upload names its files with the folder in front, so one leading key is removed: for
    // key "m", "m/a/b.pdf" is stored as "a/b.pdf". Without this the model would gain an extra
    // folder level.
    if (!parts.empty() && parts.front() == key) parts.erase(parts.begin());
    for (const auto& p : parts)
        if (p == "." || p == "..") return false;
    // Nothing is left when the name was empty or was just the key, so a fixed name is used.
    const std::string rel = parts.empty() ? "arquivo" : text::join(parts, "/");
    // The joined path still has to pass the store's own resolution. A refusal there skips the
    // file, while a disk error below throws and stops the whole publication.
    const auto target = ms::resolve_model_file(folder, rel);
    if (!target) return false;
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) throw std::runtime_error(ec.message());
    files::write_atomic_or_throw(*target, file.data);
    return true;
}

// The data root's copy of a published model: written beside the old one and
// swapped in by rename, so a failure leaves the old copy whole.
void replace_local_copy(const std::string& key, const fs::path& from) {
    const fs::path root = server::server_config::DADOS_CURRAL_DIR() / utf8_path(ms::LOCAL_MODELS_FOLDER);
    const fs::path target = root / utf8_path(key);
    // Both names derive from the target, one for the incoming copy and one for the outgoing. They
    // must differ from each other, as both can exist at the same time.
    const fs::path fresh = files::temporary_name(target);
    const fs::path old = files::temporary_name(target);
    std::error_code ec;
    try {
        fs::create_directories(root);
        fs::copy(from, fresh, fs::copy_options::recursive);
        const bool had_old = fs::exists(fs::symlink_status(target));
        // The old copy is moved aside first, because a folder cannot be renamed onto another one
        // that has content.
        if (had_old) fs::rename(target, old);
        try {
            fs::rename(fresh, target);
        } catch (...) {
            // The old copy is put back with the non-throwing form, so the original error is the
            // one rethrown to the outer handler.
            if (had_old) fs::rename(old, target, ec);
            throw;
        }
        fs::remove_all(old, ec);
    } catch (const std::exception& e) {
        // A failure here is only logged: the model is already published by then, so the request
        // still succeeds without a new local copy.
        fs::remove_all(fresh, ec);
        logger().warning(std::string("Aviso: nao foi possivel copiar modelo para ModelosPDF/: ") + e.what());
    }
}

Response list(Request& request) {
    aa::require_admin(request);
    try {
        return Response::json(200, ms::list_models());
    } catch (const std::exception& e) {
        logger().error(std::string("Erro ao listar modelos (admin): ") + e.what());
        // A failed listing still answers 200, with an empty list and the error text, so the client
        // must look at "error" to tell it from an empty catalogue.
        return Response::json(200, {{"models", Json::array()}, {"error", e.what()}});
    }
}

Response upload(Request& request) {
    aa::require_admin(request);
    std::vector<server::UploadedFile> uploads;
    // The contents are moved rather than copied, since they can be large. Parts sent under another
    // field name are ignored.
    for (auto& f : request.files())
        if (f.field == "files") uploads.push_back(std::move(f));
    if (uploads.empty()) throw ApiError(400, "Selecione a pasta com os arquivos do modelo");
    const std::string first = normalized_upload_name(uploads.front().filename);
    // The first file alone decides the key: "m/a.pdf" gives "m". A name without a slash is taken
    // whole and must then pass the key check.
    const std::string key = first.substr(0, first.find('/'));
    if (!ms::is_valid_model_key(key)) throw ApiError(400, "Não foi possível determinar a pasta/chave do modelo");

    OpResult result;
    try {
        // The folder lives only inside this block, so both publishing and the local copy must
        // happen here; it is deleted on success and on error alike.
        TempFolder temp;
        for (const auto& f : uploads)
            if (!f.filename.empty() && !write_model_file(temp.path(), key, f))
                logger().warning("Arquivo ignorado no envio do modelo '" + key + "': " + f.filename);
        result = ms::publish_model_folder(key, temp.path());
        // The local copy follows a successful publication, so a model that was refused does not
        // replace the one in use locally.
        if (result.ok) replace_local_copy(key, temp.path());
    } catch (const std::exception& e) {
        result = OpResult::failure(std::string("Erro ao publicar: ") + e.what());
    }
    // Errors reported by the store and exceptions caught above meet here as one 500 reply.
    if (!result.ok) throw ApiError(500, result.message);
    return Response::json(200, {{"success", true}, {"message", result.message}});
}

Response remove(Request& request) {
    aa::require_admin(request);
    const std::string key = request.path_param("folder").value_or("");
    // Exceptions are turned into a failed result, so both kinds of failure leave through the same
    // check below.
    OpResult result;
    try {
        result = ms::delete_model(key);
    } catch (const std::exception& e) {
        result = OpResult::failure(std::string("Erro: ") + e.what());
    }
    if (!result.ok) throw ApiError(500, result.message);
    return Response::json(200, {{"success", true}, {"message", result.message}});
}

Response image(Request& request) {
    aa::require_admin(request);
    const std::string key = request.path_param("folder").value_or("");
    auto r2 = ms::_get_r2();
    if (!r2) throw ApiError(500, "R2 não configurado");
    const auto found = ms::read_catalogue_image(*r2, key);
    using O = ms::CatalogueImage::Outcome;
    // Only Found leaves the switch. A missing model and a missing image give 404, while unreadable
    // metadata is a server-side problem and gives 500.
    switch (found.outcome) {
        case O::NoModel: throw ApiError(404, "Modelo não encontrado");
        case O::NoImage: throw ApiError(404, "Imagem não encontrada");
        case O::BadMetadata: throw ApiError(500, found.error);
        case O::Found: break;
    }
    return Response::text(200, found.bytes, ms::image_content_type(found.name));
}

bool is_sha256_hex(const std::string& s) {
    // The conversion to unsigned char matters: isxdigit is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The last part of an address's path ("https://x/y/Setup.exe" -> "Setup.exe").
std::string installer_from_url(const std::string& url) {
    // The query and fragment are cut before looking for the last slash, as they may contain
    // slashes too: "/x/Setup.exe?from=/y" gives "Setup.exe". Any other extension gives "", and
    // release then leaves out the installer name.
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
    return text::lower(fs::path(name).extension().string()) == ".exe" ? name : "";
}

std::string body_text(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? text::trim(it->get<std::string>()) : std::string();
}

Response release(Request& request) {
    aa::require_admin(request);
    const Json& body = request.json_body;
    Json stored = {{"latest_version", body_text(body, "version")},
                   {"download_url", body_text(body, "url")},
                   {"notes", body_text(body, "notes")}};
    const std::string sha = text::lower(body_text(body, "sha256"));
    // An empty hash is allowed and simply left out of the stored file. One that was given must be
    // 64 hexadecimal digits, and this is checked before anything is written.
    if (!sha.empty() && !is_sha256_hex(sha)) throw ApiError(400, "sha256 inválido");
    if (!sha.empty()) stored["sha256"] = sha;
    if (const std::string installer = installer_from_url(stored["download_url"]); !installer.empty())
        stored["installer_name"] = installer;
    try {
        const fs::path root = server::server_config::DADOS_CURRAL_DIR();
        fs::create_directories(root);
        // The file is replaced atomically, so a reader does not meet a half-written description.
        // The last dump argument escapes non-ASCII characters, which keeps the file plain ASCII.
        files::write_atomic_or_throw(root / "desktop_release.json", stored.dump(2, ' ', true));
    } catch (const std::exception& e) {
        throw ApiError(500, std::string("Falha ao gravar desktop_release.json: ") + e.what());
    }
    return Response::json(200, {{"success", true}, {"release", stored}});
}

Response publish_desktop(Request& request) {
    aa::require_admin(request);
    std::optional<server::UploadedFile> upload;
    // Only the first part named "file" is used.
    for (auto& f : request.files())
        if (f.field == "file") {
            upload = std::move(f);
            break;
        }
    if (!upload) throw ApiError(422, "Campo 'file' obrigatório");
    // Only the name's last part: the client's folders never shape the key.
    std::string name = normalized_upload_name(text::trim(upload->filename));
    // Without a slash the whole name is kept. The second trim is needed because cutting can expose
    // spaces: "a/ b.exe" leaves " b.exe".
    name = text::trim(name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1));
    if (name.empty()) name = "Tavernil.exe";
    // The length test comes first, because size() - 4 would wrap around for a shorter name.
    if (name.size() < 4 || text::lower(name.substr(name.size() - 4)) != ".exe")
        throw ApiError(400, "Apenas arquivos .exe são aceitos");
    const std::string key = "RELEASES/" + name;
    auto r2 = ms::_get_r2();
    if (!r2) throw ApiError(500, "R2 não configurado no servidor");
    try {
        if (!r2->put_object(key, upload->data)) throw ApiError(500, "Falha ao enviar para o R2");
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        throw ApiError(500, std::string("Erro ao publicar: ") + e.what());
    }
    const std::string account = r2->account_id();
    // The hash is computed from the same bytes that were sent to storage, in the form the release
    // route accepts as "sha256".
    return Response::json(
        200, {{"success", true},
              {"key", key},
              {"object_url", "https://" + account + ".r2.cloudflarestorage.com/" + r2->bucket_name() + "/" +
                                 r2_service::quote(key, true)},
              {"public_suggestion", "https://pub-" + account + ".r2.dev/" + r2_service::quote(key, true)},
              {"sha256", ms::sha256_hex(upload->data)}});
}

}  // namespace

void register_routes(App& app) {
    const std::string tag = "admin";
    // A large body is read only for a signed-in operator; anyone else stops at the default limit.
    auto operator_head = [](Request& r) { return aa::admin_logged_in(r); };
    app.get("/api/admin/models", list, {.summary = "Modelos da central", .tag = tag});
    // The size limit is read from the environment when the routes are registered, so a later
    // change of the variable does not affect this route.
    app.post("/api/admin/models", upload,
             {.summary = "Publicar modelo (pasta)",
              .tag = tag,
              .max_body = megabytes_setting("MODEL_UPLOAD_MAX_MB", kDefaultModelUploadMb),
              .admit_large_body = operator_head});
    app.del("/api/admin/models/{folder}", remove, {.summary = "Remover modelo", .tag = tag});
    app.get("/api/admin/models/{folder}/image", image, {.summary = "Imagem do modelo", .tag = tag});
    // Each field is optional and defaults to "", so release stores empty texts for whatever was
    // not sent.
    app.post("/api/admin/desktop-release", release,
             {.summary = "Registrar versão do desktop",
              .body = BodySchema{"DesktopRelease",
                                 {Field{.name = "version", .required = false, .default_value = ""},
                                  Field{.name = "url", .required = false, .default_value = ""},
                                  Field{.name = "notes", .required = false, .default_value = ""},
                                  Field{.name = "sha256", .required = false, .default_value = ""}}},
              .tag = tag});
    app.post("/api/admin/publish-desktop", publish_desktop,
             {.summary = "Publicar executável do desktop",
              .tag = tag,
              .max_body = megabytes_setting("DESKTOP_UPLOAD_MAX_MB", kDefaultDesktopUploadMb),
              .admit_large_body = operator_head});
}

}  // namespace admin::routes::admin_models
