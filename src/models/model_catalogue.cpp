// The store's catalogue side of model_store: listing, publishing, deleting,
// preview images and the download package, over the global object storage.

#include <zlib.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "models/model_store.hpp"
#include "sync/cloud_link.hpp"

namespace model_store {

namespace {

auto log() { return logging_config::get_logger("model_store"); }

const std::string kNoStorage = "R2 nao configurado";

// Going through char8_t makes the bytes count as UTF-8 on each platform; a plain string would be
// read in the native narrow encoding on Windows.
fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The generic form uses "/" as separator, so a relative path can serve directly as the tail of an
// object key.
std::string utf8_text(const fs::path& p) {
    std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
}

std::string model_folder(const std::string& key) { return std::string(MODELOS_FOLDER) + "/" + key; }
// The closing slash ends the key: the prefix for "ab" does not match objects of "abc".
std::string model_prefix(const std::string& key) { return model_folder(key) + "/"; }

// A JSON object from text, or the parser's complaint.
std::optional<Json> parse_object(std::string text, std::string& error) {
    // Drops a UTF-8 byte order mark, so the depth check and the parser both start at the JSON
    // itself.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    try {
        // Depth is checked before parsing. The throw lands in the catch below, so the caller
        // receives it as error text just like a syntax error.
        if (json_utils::too_deeply_nested(text)) throw std::runtime_error("aninhamento profundo demais");
        Json j = Json::parse(text);
        if (!j.is_object()) throw std::runtime_error("não é um objeto JSON");
        return j;
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// A null value counts as missing, while an empty string or a value of another type is kept.
void set_default(Json& obj, const char* key, const Json& value) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) obj[key] = value;
}

// A missing key and a value that is not a string both read as "".
std::string text_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Appends the installed models whose keys are not listed yet.
void merge_local(std::vector<Json>& models) {
    std::set<std::string> keys;
    for (const auto& m : models) keys.insert(text_of(m, "folder"));
    // The insert both tests and records the key, so a model already listed wins over its installed
    // copy and no key is added twice from here.
    for (auto& local : list_local_models())
        if (keys.insert(text_of(local, "folder")).second) models.push_back(std::move(local));
}

// "models" is present even when empty. The error is passed on only with an empty list, so one
// installed model is enough to hide a server complaint.
Json models_answer(std::vector<Json> models, const std::string& error = "") {
    Json out = {{"models", Json::array()}};
    for (auto& m : models) out["models"].push_back(std::move(m));
    if (!error.empty() && out["models"].empty()) out["error"] = error;
    return out;
}

// ---- the package's ZIP (stored entries) ----

void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, and put16 writes the low byte first: 0x04034b50 comes out as the bytes 50 4b 03
// 04, the little-endian order ZIP requires.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Builds an archive in memory without compression. `add` appends a local header, the name and the
// raw bytes to `out_` and remembers the entry; `finish` writes the central directory from those
// remembered entries and moves the buffer out. After `finish` the object is used up and must not
// be added to.
class StoredZip {
public:
    // False when the entry cannot be described without ZIP64 (4 GiB).
    bool add(const std::string& name, const std::string& bytes) {
        // Checked before anything is written, so a refused entry leaves the archive as it was. A
        // size or offset of 0xFFFFFFFF is refused too, because ZIP reserves that value as the
        // ZIP64 marker.
        if (bytes.size() >= 0xFFFFFFFFu || out_.size() >= 0xFFFFFFFFu || name.size() > 0xFFFF ||
            entries_.size() >= 0xFFFF)
            return false;
        // The inner call with a null buffer gives zlib's starting value. The `_z` variant takes a
        // size_t length.
        const auto crc = static_cast<std::uint32_t>(
            crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
        // The offset is taken before the header is appended, because the directory must point at
        // the header. The first entry gets 0; if it has a 4 character name and 10 bytes, the next
        // one gets 30 + 4 + 10 = 44.
        Entry e{name, crc, static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(out_.size())};
        put32(out_, 0x04034b50);
        head(out_, e);
        out_ += name;
        out_ += bytes;
        entries_.push_back(std::move(e));
        return true;
    }
    // Only a hint: a total that reaches the 32-bit limit reserves nothing, and `add` still decides
    // what fits.
    void reserve(std::uint64_t bytes) {
        if (bytes < 0xFFFFFFFFu) out_.reserve(bytes);
    }
    std::string finish() {
        // Taken before the loop appends anything, since the end record needs both where the
        // directory starts and how long it is.
        const auto dir_start = static_cast<std::uint32_t>(out_.size());
        for (const auto& e : entries_) {
            put32(out_, 0x02014b50);
            put16(out_, 20);  // made by
            head(out_, e);
            put16(out_, 0);  // comment
            put16(out_, 0);  // disk
            put16(out_, 0);  // internal attributes
            put32(out_, 0);  // external attributes
            put32(out_, e.offset);
            out_ += e.name;
        }
        const auto dir_size = static_cast<std::uint32_t>(out_.size() - dir_start);
        // The end record comes last; readers find the directory through it.
        put32(out_, 0x06054b50);
        put16(out_, 0);
        put16(out_, 0);
        // The count is written twice, for this disk and for the whole archive, which are the same
        // in a single-file archive.
        put16(out_, static_cast<unsigned>(entries_.size()));
        put16(out_, static_cast<unsigned>(entries_.size()));
        put32(out_, dir_size);
        put32(out_, dir_start);
        put16(out_, 0);
        // A member is not moved by a plain return; without the move the whole archive would be
        // copied and held twice.
        return std::move(out_);
    }

private:
    struct Entry {
        std::string name;
        std::uint32_t crc, size, offset;
    };
    // The fields the local header and the central directory share.
    static void head(std::string& out, const Entry& e) {
        put16(out, 20);      // version needed
        put16(out, 0x0800);  // names are UTF-8
        put16(out, 0);       // stored
        put16(out, 0);       // time
        // Month 1 times 32 plus day 1 is 33, or 0x21, with the year counted from 1980. The fixed
        // stamp makes the archive depend only on names, contents and their order.
        put16(out, 0x21);    // date: 1980-01-01
        put32(out, e.crc);
        // Compressed and uncompressed size, equal because the entry is stored.
        put32(out, e.size);
        put32(out, e.size);
        put16(out, static_cast<unsigned>(e.name.size()));
        put16(out, 0);  // extra
    }
    std::string out_;
    std::vector<Entry> entries_;
};

// Puts bytes under the model's folder and records their digest when stored.
bool store_file(r2_service::CloudflareR2Service& r2, const std::string& key, const std::string& rel,
                const std::string& bytes, FileDigests& record) {
    if (!r2.put_object(model_prefix(key) + rel, bytes)) return false;
    // Keyed by the path relative to the model folder, which is the name a reader of the record
    // looks up.
    record[rel] = sha256_hex(bytes);
    return true;
}

// Writes {"sha256": {"modelo.json": "<hex>", ...}} beside the model's files. Call it after the
// last store_file, since it writes the record as it stands at that moment.
bool store_record(r2_service::CloudflareR2Service& r2, const std::string& key, const FileDigests& record) {
    Json files = Json::object();
    for (const auto& [name, hex] : record) files[name] = hex;
    return r2
        .put_object(model_prefix(key) + std::string(PUBLISHED_DIGESTS),
                    json_utils::dumps_indented(Json{{"sha256", files}}, 2))
        .value_or(false);
}

std::string meta_text(const Json& meta) { return json_utils::dumps_indented(meta, 2); }

}  // namespace

// Gathers the server address and this machine's identity. Trailing slashes are cut because the
// paths given to ask_server begin with one. The company id and token may come back empty, and
// ask_server then leaves them out.
ServerAccess server_access() {
    ServerAccess p;
    p.base = text::trim(config::server_url());
    while (!p.base.empty() && p.base.back() == '/') p.base.pop_back();
    p.company_id = text::upper(text::trim(db_server_sync::_get_local_company_id()));
    p.token = text::trim(db_server_sync::_get_local_api_token());
    return p;
}

// `path` must start with "/" and carry no query of its own, because "?company_id=" is appended to
// it. The caller has to look at both the reply's error and its status.
http_client::Reply ask_server(const std::string& path, double timeout_seconds, std::size_t max_body) {
    const ServerAccess p = server_access();
    http_client::Request r;
    r.url = p.base + path;
    if (!p.company_id.empty()) r.url += "?company_id=" + r2_service::quote(p.company_id, false);
    if (!p.token.empty()) r.headers.push_back({"X-API-Token", p.token});
    r.timeout_seconds = timeout_seconds;
    r.max_body = max_body;
    return http_client::perform(r);
}

// The result can be null when storage is not available, so test it before use.
std::unique_ptr<r2_service::CloudflareR2Service> _get_r2(const std::optional<std::string>& company_id) {
    return r2_service::client_for(company_id);
}

// Fills gaps only and leaves the values already there. `key` stands in for a missing name or
// folder, so it should be the model's folder key.
void fill_model_defaults(Json& model, const std::string& key) {
    set_default(model, "nome", key);
    set_default(model, "folder", key);
    set_default(model, "descricao", "");
    set_default(model, "tipo", "rastreabilidade");
    set_default(model, "imagem", "");
}

// Takes the first name that is not blank: {"imagem": " ", "background": "capa.jpg"} gives
// "capa.jpg", and with neither the name is "fundo.png".
std::string image_name(const Json& meta) {
    for (const char* k : {"imagem", "background"})
        if (std::string v = text::trim(text_of(meta, k)); !v.empty()) return v;
    return "fundo.png";
}

// The type is judged by the extension alone, in any letter case: "FUNDO.PNG" is image/png, and a
// name without extension falls to the generic type.
std::string image_content_type(std::string_view name) {
    const std::string ext = text::lower(fs::path(std::string(name)).extension().string());
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    return "application/octet-stream";
}

std::vector<Json> list_catalogue_models(r2_service::CloudflareR2Service& r2) {
    // Models have no index of their own: their keys are gathered from the object names. The set
    // keeps one of each however many files a model has, and sorts them.
    std::set<std::string> keys;
    const std::string prefix = std::string(MODELOS_FOLDER) + "/";
    for (const auto& k : r2.list_files(std::string(MODELOS_FOLDER))) {
        if (k.rfind(prefix, 0) != 0) continue;
        const std::string rest = k.substr(prefix.size());
        // "descida/img/a.png" gives "descida". With no slash, find returns npos and the whole rest
        // becomes the key.
        const std::string key = rest.substr(0, rest.find('/'));
        if (!key.empty()) keys.insert(key);
    }
    std::vector<Json> models;
    for (const auto& key : keys) {
        auto bytes = r2.read_object_bytes(std::string(MODELOS_META), model_folder(key));
        // A folder without "modelo.json" is not treated as a model and is passed over quietly.
        if (!bytes) continue;
        std::string error;
        auto meta = parse_object(std::move(*bytes), error);
        // One broken model is logged and skipped, so it cannot hide the others.
        if (!meta) {
            log()->warn("Modelo {}: modelo.json invalido: {}", key, error);
            continue;
        }
        fill_model_defaults(*meta, key);
        models.push_back(std::move(*meta));
    }
    return models;
}

// Outside server mode the server is asked first, and a 200 reply settles the answer. Other
// failures, apart from a revoked token, fall through to direct storage, and without storage only
// the installed models are listed. Exceptions become an "error" beside an empty list.
Json list_models() {
    try {
        if (!config::is_server_mode()) {
            auto r = ask_server("/api/desktop/models", 60.0);
            // A 200 reply whose body is not a JSON object still ends here, with just the installed
            // models.
            if (r.error.empty() && r.status == 200) {
                auto j = r.json();
                std::vector<Json> models;
                std::string error;
                if (j && j->is_object()) {
                    error = text_of(*j, "error");
                    if (auto it = j->find("models"); it != j->end() && it->is_array())
                        for (auto m : *it) {
                            if (!m.is_object()) continue;
                            // Must come before the defaults are filled, because the folder is the
                            // key they are derived from.
                            if (!m.contains("folder") || m["folder"].is_null()) m["folder"] = text_of(m, "nome");
                            fill_model_defaults(m, text_of(m, "folder"));
                            models.push_back(std::move(m));
                        }
                }
                merge_local(models);
                return models_answer(std::move(models), error);
            }
            // A revoked token stops the listing with a message the user can act on, instead of
            // going on to storage.
            if (r.error.empty() && db_server_sync::_is_token_revoked_response(r))
                return {{"models", Json::array()},
                        {"error", "Token do desktop inválido. Reconfigure nas Configurações."}};
            if (!r.error.empty()) log()->warn("Falha ao listar modelos pelo servidor: {}", r.error);
        }
        auto r2 = _get_r2();
        if (!r2) return models_answer(list_local_models());
        auto models = list_catalogue_models(*r2);
        merge_local(models);
        return models_answer(std::move(models));
    } catch (const std::exception& e) {
        log()->error("Erro ao listar modelos: {}", e.what());
        return {{"error", e.what()}, {"models", Json::array()}};
    }
}

// Publishes a folder as it lies on disk. The other files go first, then "modelo.json" merged from
// the file and `fields`, and the digest record last. The merged metadata is also written back into
// the folder.
OpResult publish_model_folder(const std::string& key, const fs::path& folder, const PublishFields& fields) {
    if (!is_valid_model_key(key)) return OpResult::failure("Modelo invalido");
    try {
        auto r2 = _get_r2();
        if (!r2) return OpResult::failure(kNoStorage);
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            return OpResult::failure("Pasta do modelo nao encontrada: " + folder.string());

        Json file_meta = Json::object();
        const fs::path meta_path = folder / utf8_path(MODELOS_META);
        if (fs::is_regular_file(meta_path, ec)) {
            std::string error;
            auto text = json_utils::read_text(meta_path);
            auto parsed = text ? parse_object(std::move(*text), error) : std::nullopt;
            // Broken metadata does not stop the publication: it is logged and the model is
            // described from `fields` and the fallbacks.
            if (parsed) file_meta = std::move(*parsed);
            else log()->warn("modelo.json invalido em '{}': {}", key, text ? error : "arquivo ilegível");
        }
        // Starting from the file's own object keeps keys this function knows nothing about.
        Json meta = file_meta;
        meta["folder"] = key;
        // A given field wins even when it is empty, so a caller can clear a description. Next
        // comes a string in the file, then the fallback.
        auto pick = [&](const std::optional<std::string>& given, const char* name, const std::string& fallback) {
            if (given) return *given;
            if (auto it = file_meta.find(name); it != file_meta.end() && it->is_string()) return it->get<std::string>();
            return fallback;
        };
        meta["nome"] = pick(fields.nome, "nome", key);
        meta["descricao"] = pick(fields.descricao, "descricao", "");
        // With no type given or stored, a model whose metadata names a script is typed "script".
        meta["tipo"] =
            pick(fields.tipo, "tipo", text_of(file_meta, "arquivo_script").empty() ? "rastreabilidade" : "script");
        // Given coordinates replace the stored ones entirely; they are not merged.
        if (fields.coords) meta["coords"] = *fields.coords;
        else if (!file_meta.contains("coords")) meta["coords"] = Json::object();

        // An empty object whose name ends in "/" marks the folder. build_model_package skips such
        // markers.
        r2->put_object(model_prefix(key), "");
        FileDigests record;
        int count = 0;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // Links are not followed: nothing outside the folder is published.
            if (it->is_symlink(ec)) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec)) continue;
            const std::string rel = utf8_text(it->path().lexically_relative(folder));
            // The download marker belongs to the local copy, and the digest record is rebuilt
            // below, so neither is uploaded from disk.
            if (rel == DOWNLOAD_MARKER || rel == PUBLISHED_DIGESTS) continue;
            ++count;
            if (rel == MODELOS_META) continue;  // stored below, merged
            auto bytes = json_utils::read_text(it->path());
            if (!bytes || !store_file(*r2, key, rel, *bytes, record))
                log()->warn("Falha ao publicar o arquivo '{}' do modelo '{}'", rel, key);
        }
        // One string is written to the folder, sent and hashed, so the digest describes the bytes
        // that were sent.
        const std::string merged = meta_text(meta);
        json_utils::atomic_write_text(meta_path, merged);
        if (!store_file(*r2, key, std::string(MODELOS_META), merged, record))
            return OpResult::failure("Falha ao enviar o modelo.json");
        // Last, because only now does `record` hold the digest of "modelo.json" as well.
        if (!store_record(*r2, key, record)) return OpResult::failure("Falha ao enviar o registro SHA-256 do modelo");
        return OpResult::success("Modelo '" + text_of(meta, "nome") + "' publicado com sucesso! (" +
                                 std::to_string(count) + " arquivo(s))");
    } catch (const std::exception& e) {
        log()->error("Erro ao publicar modelo por pasta '{}': {}", key, e.what());
        return OpResult::failure(std::string("Erro ao publicar modelo por pasta: ") + e.what());
    }
}

// Publishes a model from separate pieces: a background, a script and coordinates. The pieces are
// stored flat under their bare file names, and the metadata is built from the arguments alone.
OpResult publish_model(const std::string& key, const std::string& nome, const fs::path& work_dir, const Json& coords,
                       const std::optional<fs::path>& background, const std::string& descricao, const std::string& tipo,
                       const std::optional<fs::path>& script) {
    if (!is_valid_model_key(key)) return OpResult::failure("Modelo invalido");
    try {
        auto r2 = _get_r2();
        if (!r2) return OpResult::failure(kNoStorage);
        std::error_code ec;
        Json meta = {{"nome", nome}, {"folder", key}, {"descricao", descricao}, {"tipo", tipo}};
        if (background) meta["imagem"] = utf8_text(background->filename());
        const bool has_script = script && fs::is_regular_file(*script, ec);
        if (has_script) {
            meta["arquivo_script"] = utf8_text(script->filename());
            // Only "rastreabilidade" gives way to "script"; another type chosen by the caller is
            // kept even with a script.
            if (tipo == "rastreabilidade") meta["tipo"] = "script";
        }
        // Null coordinates are stored as an empty object, so readers find an object there.
        meta["coords"] = coords.is_null() ? Json::object() : coords;
        r2->put_object(model_prefix(key), "");
        FileDigests record;
        // Only the file name is kept: "tmp/x/fundo.png" is stored as "fundo.png", the same form
        // the metadata uses for it.
        auto send = [&](const fs::path& p) {
            auto bytes = json_utils::read_text(p);
            return bytes && store_file(*r2, key, utf8_text(p.filename()), *bytes, record);
        };
        if (background && fs::is_regular_file(*background, ec) && !send(*background))
            return OpResult::failure("Falha ao enviar a imagem de fundo");
        if (has_script && !send(*script)) return OpResult::failure("Falha ao enviar o script .py");
        // `work_dir` is scratch space: "modelo.json" is written there so that `send` can read it
        // back. One already in that folder is overwritten and then removed.
        fs::create_directories(work_dir, ec);
        const fs::path meta_path = work_dir / utf8_path(MODELOS_META);
        json_utils::atomic_write_text(meta_path, meta_text(meta));
        const bool sent = send(meta_path);
        // Removed before the outcome is examined, so a failed upload leaves no temporary file
        // either.
        fs::remove(meta_path, ec);
        if (!sent) return OpResult::failure("Falha ao enviar o modelo.json");
        if (!store_record(*r2, key, record)) return OpResult::failure("Falha ao enviar o registro SHA-256 do modelo");
        return OpResult::success("Modelo '" + nome + "' publicado com sucesso!");
    } catch (const std::exception& e) {
        log()->error("Erro ao publicar modelo: {}", e.what());
        return OpResult::failure(std::string("Erro ao publicar modelo: ") + e.what());
    }
}

OpResult delete_model(const std::string& key) {
    if (!is_valid_model_key(key)) return OpResult::failure("Modelo invalido");
    try {
        auto r2 = _get_r2();
        if (!r2) return OpResult::failure(kNoStorage);
        // The key was validated above; it decides which objects are listed for deletion.
        for (const auto& k : r2->list_files(model_folder(key))) r2->delete_object(k);
        // The folder marker is deleted by name, whether or not the listing returned it.
        r2->delete_object(model_prefix(key));
        return OpResult::success("Modelo '" + key + "' removido com sucesso!");
    } catch (const std::exception& e) {
        log()->error("Erro ao remover modelo: {}", e.what());
        return OpResult::failure(std::string("Erro ao remover modelo: ") + e.what());
    }
}

// An invalid key or absent metadata returns the default outcome. Beyond that, BadMetadata carries
// the parser's text, NoImage still carries the name that was looked for, and Found carries the
// bytes.
CatalogueImage read_catalogue_image(r2_service::CloudflareR2Service& r2, const std::string& key) {
    CatalogueImage out;
    if (!is_valid_model_key(key)) return out;
    auto meta_bytes = r2.read_object_bytes(std::string(MODELOS_META), model_folder(key));
    if (!meta_bytes) return out;
    auto meta = parse_object(std::move(*meta_bytes), out.error);
    if (!meta) {
        out.outcome = CatalogueImage::Outcome::BadMetadata;
        out.error = "modelo.json invalido: " + out.error;
        return out;
    }
    out.name = image_name(*meta);
    // A name that normalises to nothing is not requested from storage and ends as NoImage.
    const std::string rel = normalized_file_name(out.name);
    auto bytes = rel.empty() ? std::nullopt : r2.read_object_bytes(rel, model_folder(key));
    if (!bytes) {
        out.outcome = CatalogueImage::Outcome::NoImage;
        return out;
    }
    out.outcome = CatalogueImage::Outcome::Found;
    out.bytes = std::move(*bytes);
    return out;
}

// Gives a path only when the image exists as a regular file in the installed folder. Without
// usable metadata the name tried is "fundo.png". An exception is logged and counts as no image.
std::optional<fs::path> installed_model_image(const std::string& key) {
    try {
        auto dir = installed_model_dir(key);
        if (!dir) return std::nullopt;
        std::string name = "fundo.png";
        if (auto meta = json_utils::read_file(*dir / utf8_path(MODELOS_META)); meta && meta->is_object())
            name = image_name(*meta);
        std::error_code ec;
        if (auto p = resolve_model_file(*dir, name); p && fs::is_regular_file(*p, ec)) return p;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return std::nullopt;
}

// Tries the nearest source first: the installed copy, then the server when this is not the server
// itself, then storage. A source without the image leads to the next, but an exception ends the
// search with nothing.
std::optional<std::string> get_model_image(const std::string& key) {
    if (!is_valid_model_key(key)) return std::nullopt;
    try {
        if (auto p = installed_model_image(key))
            if (auto bytes = json_utils::read_text(*p)) return bytes;
        if (!config::is_server_mode()) {
            auto r = ask_server("/api/desktop/models/" + r2_service::quote(key, false) + "/image", 30.0);
            if (r.error.empty() && r.status == 200) return r.body;
        }
        if (auto r2 = _get_r2()) {
            auto image = read_catalogue_image(*r2, key);
            if (image.outcome == CatalogueImage::Outcome::Found) return image.bytes;
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return std::nullopt;
}

// Collects a model's objects from storage into one ZIP in memory. On failure `status` and `error`
// are set and `zip` is not filled, although `entries` may already hold some names.
Package build_model_package(const std::string& key, r2_service::CloudflareR2Service& r2) {
    Package p;
    if (!is_valid_model_key(key)) {
        p.status = 400;
        p.error = "Modelo invalido";
        return p;
    }
    const std::string prefix = model_prefix(key);
    auto objects = r2.list_objects(model_folder(key));
    // Sorting by key gives the archive a fixed entry order.
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // The archive is sized once from the listing: growing it by doubling would
    // hold the old and the new buffer together, twice the package.
    std::uint64_t expected = 22 + 200;
    // Each name appears in two headers of at most 46 fixed bytes, and 22 is the end record. One
    // object of 1000 bytes with a 20 character key reserves 222 + 1000 + 2 * 66 = 1354.
    for (const auto& o : objects) expected += o.size + 2 * (46 + o.key.size());
    StoredZip zip;
    zip.reserve(expected);
    bool has_meta = false;
    for (const auto& object : objects) {
        const std::string& k = object.key;
        if (k.rfind(prefix, 0) != 0 || k.back() == '/') continue;  // folder markers
        // The archive gets the normalised name, while the read below uses the name exactly as it
        // is stored.
        const std::string rel = normalized_file_name(k.substr(prefix.size()));
        if (rel.empty()) continue;
        auto bytes = r2.read_object_bytes(k.substr(prefix.size()), model_folder(key));
        // One unreadable file fails the package, so an incomplete model is not handed out as a
        // whole one.
        if (!bytes) {
            p.status = 500;
            p.error = "Falha ao ler '" + rel + "' do modelo";
            return p;
        }
        if (!zip.add(rel, *bytes)) {
            p.status = 500;
            p.error = "Modelo grande demais para o pacote";
            return p;
        }
        has_meta = has_meta || rel == MODELOS_META;
        p.entries.push_back(rel);
    }
    // Tested before metadata is made up below; otherwise an unknown model would yield a package
    // holding nothing but defaults.
    if (p.entries.empty()) {
        p.status = 404;
        p.error = "Modelo não encontrado";
        return p;
    }
    // A model stored without metadata gets a minimal "modelo.json" from the defaults, so the
    // package has one.
    if (!has_meta) {
        Json meta = Json::object();
        fill_model_defaults(meta, key);
        zip.add(std::string(MODELOS_META), meta_text(meta));
        p.entries.emplace_back(MODELOS_META);
    }
    p.zip = zip.finish();
    return p;
}

// Opens the default storage client and reports its absence as status 500, in the same form as the
// other failures.
Package build_model_package(const std::string& key) {
    auto r2 = _get_r2();
    if (!r2) {
        Package p;
        p.status = 500;
        p.error = kNoStorage;
        return p;
    }
    return build_model_package(key, *r2);
}

}  // namespace model_store
