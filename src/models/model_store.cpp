/*
 * Finds installed models on disk, turns their metadata into listing entries, and checks a model's
 * files against recorded SHA-256 digests. File names pass through normalized_file_name and then
 * resolve_model_file, so listing, marker reading and hashing share one set of path rules. Digest
 * records from the manifest and from the download marker both go through digests_from_json, which
 * gives them one shape: normalised name to lower-case hex. verify_model_files then tries each
 * record through uncovered. No state is kept between calls; each one reads the disk again.
 */
#include "models/model_store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace model_store {

namespace {

auto log() { return logging_config::get_logger("model_store"); }

// The bytes go through char8_t so that the path takes them as UTF-8; a path built from plain char
// would use the platform's narrow encoding, which on Windows may garble accented names.
fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Gives the last component of the path only, not the whole path, which is what the listing needs
// as a key.
std::string path_utf8(const fs::path& p) {
    std::u8string u = p.filename().u8string();
    return std::string(u.begin(), u.end());
}

// True when `child` equals `root` or lies below it (both already canonical).
bool is_within(const fs::path& child, const fs::path& root) {
    // Comparing component by component keeps siblings apart: with root /m/ab, the child /m/abc
    // differs at "abc", though a string prefix test would accept it.
    auto r = root.begin();
    auto c = child.begin();
    for (; r != root.end(); ++r, ++c) {
        // The end test has to come before the dereference, since a child shorter than the root
        // runs out first: /m against /m/ab is not within.
        if (c == child.end() || *c != *r) return false;
    }
    return true;
}

bool is_hex_digest(std::string_view s) {
    // Both letter cases pass, so callers lower the text before storing it. The cast is needed
    // because isxdigit is undefined for negative char values.
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

// A file -> digest object; nothing when any name or digest is malformed.
std::optional<FileDigests> digests_from_json(const Json& obj) {
    // An empty object counts as malformed, so a record that is returned holds at least one file.
    if (!obj.is_object() || obj.empty()) return std::nullopt;
    FileDigests out;
    for (const auto& [name, value] : obj.items()) {
        std::string file = normalized_file_name(name);
        if (file.empty() || !value.is_string()) return std::nullopt;
        std::string hex = value.get<std::string>();
        if (!is_hex_digest(hex)) return std::nullopt;
        // Names are stored normalised, so "img\a.png" and "img/a.png" share one entry and the one
        // visited later wins.
        out[file] = text::lower(hex);
    }
    return out;
}

std::string strip_bom(std::string s) {
    if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
        static_cast<unsigned char>(s[2]) == 0xBF)
        s.erase(0, 3);
    return s;
}

// An explicit null counts as missing; a value of any other type is kept as it is.
void set_default(Json& obj, const char* key, const Json& value) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) obj[key] = value;
}

// Why a record does not cover the model, or nothing when it does.
std::optional<std::string> uncovered(const FileDigests& record, const fs::path& model_dir, std::string_view script,
                                     const LoadedFiles& loaded) {
    if (!record.count(script)) return "o script '" + std::string(script) + "' não consta da assinatura registrada";
    if (loaded.count(MODELOS_META) && !record.count(MODELOS_META))
        return "o modelo.json não consta da assinatura registrada";
    // Bytes in `loaded` take precedence over the disk, so the digest is that of the content the
    // caller holds, even if the file has changed since. The first mismatch ends the check.
    for (const auto& [name, hex] : record) {
        std::string digest;
        if (auto it = loaded.find(name); it != loaded.end()) {
            digest = sha256_hex(it->second);
        } else {
            auto p = resolve_model_file(model_dir, name);
            std::error_code ec;
            if (!p || !fs::is_regular_file(*p, ec)) return "o arquivo '" + name + "' não está na pasta do modelo";
            auto bytes = json_utils::read_text(*p);
            if (!bytes) return "o arquivo '" + name + "' não pôde ser lido";
            digest = sha256_hex(*bytes);
        }
        // Plain comparison is enough because both sides are lower-case. If hashing fails,
        // sha256_hex gives "", which cannot equal a 64-digit entry, so the file is refused.
        if (digest != hex) return "o arquivo '" + name + "' não confere com a assinatura SHA-256 publicada";
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_model_key(std::string_view key) {
    if (key.empty() || key == "." || key == "..") return false;
    // The explicit length 3 keeps the NUL in the search set; without it the view would end before
    // that byte.
    return key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_default_model_folder(std::string_view key) {
    return std::find(DEFAULT_MODEL_FOLDERS.begin(), DEFAULT_MODEL_FOLDERS.end(), key) != DEFAULT_MODEL_FOLDERS.end();
}

fs::path local_models_dir() {
    // The program folder is fixed for a process; it is asked again on every call
    // because it is only an environment read and a path join.
    fs::path base = utils::get_app_path();
    // If the working folder cannot be read either, base stays empty and the result is the relative
    // path "ModelosPDF".
    if (base.empty()) {
        std::error_code ec;
        base = fs::current_path(ec);
    }
    return base / utf8_path(LOCAL_MODELS_FOLDER);
}

// Works on the text alone, without touching the disk. For example "img\.\a.png" becomes
// "img/./a.png" and then "img/a.png", while "C:\a.png" is refused at the "C:" segment. A ".." is
// refused, not collapsed, even where "a/../b" would stay inside. A name made only of "." segments
// ends as "".
std::string normalized_file_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return "";
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.front() == '/') return "";
    std::vector<std::string> kept;
    for (const std::string& part : text::split(s, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find(':') != std::string::npos) return "";
        kept.push_back(part);
    }
    return text::join(kept, "/");
}

std::optional<fs::path> resolve_model_file(const fs::path& model_dir, std::string_view name) {
    const std::string rel = normalized_file_name(name);
    if (rel.empty()) return std::nullopt;
    const fs::path candidate = model_dir / utf8_path(rel);
    std::error_code ec;
    const fs::path root = fs::canonical(model_dir, ec);
    if (ec) return std::nullopt;
    // The normalised name holds no "..", so what can still lead outside is a link, and resolving
    // links reveals it. The weak form accepts a path whose last parts do not exist yet, as when a
    // marker is absent.
    const fs::path real = fs::weakly_canonical(candidate, ec);
    if (ec || !is_within(real, root) || real == root) return std::nullopt;
    // The unresolved path is returned; the canonical one serves only for the check.
    return candidate;
}

std::optional<fs::path> installed_model_dir(std::string_view key) {
    if (!is_valid_model_key(key)) return std::nullopt;
    const fs::path root = local_models_dir();
    const fs::path dir = root / utf8_path(key);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const fs::path croot = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path cdir = fs::canonical(dir, ec);
    // A valid key is a single segment, so a folder that resolves elsewhere is a link. One that
    // points back at the models folder itself is refused too.
    if (ec || !is_within(cdir, croot) || cdir == croot) return std::nullopt;
    return dir;
}

std::vector<Json> list_local_models() {
    std::vector<Json> models;
    const fs::path root = local_models_dir();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return models;
    try {
        // Names are gathered first and sorted because directory iteration has no specified order.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) names.push_back(path_utf8(entry.path()));
        std::sort(names.begin(), names.end());
        for (const std::string& key : names) {
            // An install still in progress (or one a crash cut short) is no model.
            if (key.find(".partial-") != std::string::npos) continue;
            auto dir = installed_model_dir(key);
            if (!dir) continue;
            auto meta = resolve_model_file(*dir, MODELOS_META);
            if (!meta || !fs::is_regular_file(*meta, ec)) continue;
            // A built-in key without the marker is skipped silently, as are folders lacking
            // metadata; the warnings are for metadata that exists but cannot be used.
            if (is_default_model_folder(key) && !fs::exists(*dir / utf8_path(DOWNLOAD_MARKER), ec)) continue;

            auto text = json_utils::read_text(*meta);
            if (!text) {
                log()->warn("Modelo local {}: modelo.json invalido: arquivo ilegível", key);
                continue;
            }
            Json model;
            try {
                // The depth test must run before the parse. Throwing here sends the text down the
                // same warn-and-skip path as a syntax error, so one bad folder does not end the
                // listing.
                if (json_utils::too_deeply_nested(*text)) throw std::runtime_error("aninhamento profundo demais");
                model = Json::parse(strip_bom(std::move(*text)));
            } catch (const std::exception& e) {
                log()->warn("Modelo local {}: modelo.json invalido: {}", key, e.what());
                continue;
            }
            if (!model.is_object()) {
                log()->warn("Modelo local {}: modelo.json invalido: não é um objeto JSON", key);
                continue;
            }
            // The folder's name is the key a run asks for: a copy installed
            // under another name answers to that name, and the folder its
            // metadata names serves only as the label when it has no "nome".
            const std::string labelled = model.contains("folder") && model["folder"].is_string()
                                             ? text::trim(model["folder"].get<std::string>())
                                             : "";
            // The label has to be taken before "folder" is overwritten on the next line. A folder
            // "copia" whose metadata says "folder": "Original" and has no "nome" is listed with
            // "nome" "Original" and "folder" "copia".
            set_default(model, "nome", labelled.empty() ? key : labelled);
            model["folder"] = key;
            set_default(model, "descricao", "");
            set_default(model, "tipo", "rastreabilidade");
            set_default(model, "imagem", "");
            model["local"] = true;
            models.push_back(std::move(model));
        }
    } catch (const std::exception& e) {
        // Reached when walking the folder or building an entry throws; the models collected so far
        // are still returned.
        log()->error("Erro ao listar modelos locais: {}", e.what());
    }
    return models;
}

// Each byte gives two digits, high half first, so 0xAF becomes "af" and the 32-byte digest 64
// characters. A failed hash gives "".
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

std::optional<FileDigests> manifest_entry(std::string_view key) {
    auto manifest = json_utils::read_file(utils::resource_path(utf8_path(MODELS_MANIFEST)));
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto it = manifest->find(std::string(key));
    if (it == manifest->end()) return std::nullopt;
    return digests_from_json(*it);
}

std::optional<FileDigests> parse_digest_record(std::string_view text) {
    // An empty marker is a normal state, not an error, and ends here before any JSON parsing.
    if (text::trim(text).empty()) return std::nullopt;
    auto record = json_utils::parse(text);
    if (!record || !record->is_object() || !record->contains("sha256")) return std::nullopt;
    return digests_from_json((*record)["sha256"]);
}

std::optional<FileDigests> read_download_record(const fs::path& model_dir) {
    // Going through resolve_model_file means that a marker linked to a place outside the model
    // folder is not read.
    auto marker = resolve_model_file(model_dir, DOWNLOAD_MARKER);
    if (!marker) return std::nullopt;
    auto text = json_utils::read_text(*marker);
    if (!text) return std::nullopt;
    return parse_digest_record(*text);
}

// All entries are checked before anything is written, so a refused record leaves an existing
// marker untouched. Names and digests are stored in the same form that digests_from_json produces
// when reading them back.
OpResult write_download_record(const fs::path& model_dir, const FileDigests& digests) {
    Json files = Json::object();
    for (const auto& [name, hex] : digests) {
        std::string file = normalized_file_name(name);
        if (file.empty()) return OpResult::failure("Nome de arquivo inválido no registro do modelo: " + name);
        if (!is_hex_digest(hex)) return OpResult::failure("Assinatura SHA-256 inválida para '" + name + "'");
        files[file] = text::lower(hex);
    }
    if (files.empty()) return OpResult::failure("Registro do modelo sem arquivos");
    try {
        // The nested braces build an object with the single key "sha256", the form
        // parse_digest_record looks for.
        Json record = {{"sha256", files}};
        json_utils::atomic_write_text(model_dir / utf8_path(DOWNLOAD_MARKER), json_utils::dumps_indented(record, 2));
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Falha ao gravar o registro do modelo: ") + e.what());
    }
    return OpResult::success();
}

OpResult verify_model_files(std::string_view key, const fs::path& model_dir, std::string_view script,
                            const LoadedFiles& loaded) {
    const std::string k(key);
    const auto manifest = manifest_entry(key);
    const auto record = read_download_record(model_dir);
    if (!manifest && !record)
        return OpResult::failure("Modelo '" + k +
                                 "' recusado: não há assinatura SHA-256 registrada para os seus arquivos. Baixe e "
                                 "integre o modelo novamente na Central de Modelos.");
    std::string reason;
    // One covering record is enough: the manifest is tried first, and a mismatch there still lets
    // the download record decide. When both fail, the message carries the download record's
    // reason, because it overwrites the manifest's.
    for (const auto* candidate : {&manifest, &record}) {
        if (!*candidate) continue;
        auto why = uncovered(**candidate, model_dir, script, loaded);
        if (!why) return OpResult::success();
        reason = *why;
    }
    return OpResult::failure("Modelo '" + k + "' recusado: " + reason +
                             ". Baixe e integre o modelo novamente na Central de Modelos.");
}

}  // namespace model_store
