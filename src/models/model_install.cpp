// The desktop's side of model_store: installing a model from the hosted
// server's package or from the catalogue in storage, and integrating an
// installed copy as a layout template.

#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "documents/template_manager.hpp"
#include "models/model_store.hpp"
#include "sync/cloud_link.hpp"

namespace model_store {

namespace {

auto log() { return logging_config::get_logger("model_store"); }

// Goes through char8_t so the bytes are taken as UTF-8 whatever the locale says; a plain char
// string would leave the encoding to the platform.
fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string model_folder(const std::string& key) { return std::string(MODELOS_FOLDER) + "/" + key; }

// Shared by the package and the storage installs, so a digest that does not match reads the same
// whichever way the model came.
std::string mismatch(const std::string& key) {
    return "Pacote do modelo '" + key + "' não confere com o SHA-256 publicado.";
}

// A missing field and one that is not text both give "", so callers need a single test for "not
// there" and a number under "nome" cannot throw.
std::string text_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A folder beside the target that no other install of this process or of
// another one uses; removed with everything in it unless it was kept.
class PartialFolder {
public:
    // The process id keeps processes apart and the atomic counter keeps threads apart: the first
    // install in process 4242 of key "x" works in "x.partial-4242-1", the next in
    // "x.partial-4242-2". It sits in dest_dir itself so that the rename in place() stays within
    // one folder.
    PartialFolder(const fs::path& dest_dir, const std::string& key) {
        static std::atomic<unsigned> counter{0};
        path_ = dest_dir / utf8_path(key + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::create_directories(path_);
    }
    // Runs on early returns and while an exception unwinds, hence the error_code overload: a
    // removal that fails must not throw from here.
    ~PartialFolder() {
        if (kept_) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would hold the same path, and whichever of the two died first would delete the folder
    // under the other.
    PartialFolder(const PartialFolder&) = delete;
    PartialFolder& operator=(const PartialFolder&) = delete;
    const fs::path& path() const { return path_; }

    // Renames the folder into place; false (and the folder goes) when the
    // target came into being meanwhile or the rename fails.
    OpResult place(const fs::path& target) {
        std::error_code ec;
        // symlink_status looks at the name itself, so a link that points nowhere also counts as
        // taken.
        if (fs::exists(fs::symlink_status(target, ec)))
            return OpResult::failure("A pasta do modelo já existe: " + target.filename().string());
        // The finished folder appears under its final name in one step; a half-written model is
        // never seen there.
        fs::rename(path_, target, ec);
        if (ec) return OpResult::failure("Falha ao instalar o modelo: " + ec.message());
        // Set only after the rename succeeded. On the failures above it stays false and the
        // destructor clears the partial folder.
        kept_ = true;
        return OpResult::success();
    }

private:
    fs::path path_;
    bool kept_ = false;
};

// ---- the package's entries ----

struct ZipCloser {
    // The archive is only read, so it is discarded rather than closed with zip_close; this also
    // releases the source it took over.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct DigestCloser {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An entry's name as it may land inside the model folder: "\" as "/", drive
// letters, leading separators and "." or ".." parts dropped; "" when nothing is left.
std::string clean_entry_name(std::string_view raw) {
    // For example "C:\img\..\fundo.png" splits into "C:", "img", "..", "fundo.png" and comes out
    // as "img/fundo.png": ".." is dropped, not applied to the part before it.
    std::string s(raw);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::vector<std::string> kept;
    bool first = true;
    for (const std::string& part : text::split(s, "/")) {
        // Only the first part can be a drive; a later "c:" is kept as an ordinary name.
        const bool drive =
            first && part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':';
        first = false;
        if (part.empty() || part == "." || part == ".." || drive) continue;
        kept.push_back(part);
    }
    return text::join(kept, "/");
}

// A link, a device or any other special file the archive claims to hold.
bool is_special_entry(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Attributes that cannot be read count as special, so unpack refuses the package instead of
    // guessing.
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return true;
    // The upper 16 bits hold a Unix file mode only when the entry says it was made on Unix; for
    // other systems they are not examined.
    if (opsys != ZIP_OPSYS_UNIX) return false;
    const unsigned mode = attributes >> 16;
    constexpr unsigned kType = 0170000, kRegular = 0100000, kFolder = 0040000;
    // A type of 0 passes, since some archivers store permissions without one. For a link,
    // attributes 0xA1FF0000 give mode 0120777 and type 0120000, which is neither regular nor
    // folder, so the answer is true.
    return (mode & kType) != 0 && (mode & kType) != kRegular && (mode & kType) != kFolder;
}

std::string hex_of(const unsigned char* digest, unsigned len) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0x3F becomes "3f", and the 32 bytes of a SHA-256 become 64
        // lowercase characters.
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

// Streams one entry into `target`, counting real bytes against the package's
// cap; answers its SHA-256. Throws with the reason on any failure.
std::string write_entry(zip_t* za, zip_uint64_t index, const fs::path& target, std::uint64_t& total) {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
    if (!in) throw std::runtime_error(zip_strerror(za));
    std::unique_ptr<EVP_MD_CTX, DigestCloser> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 indisponível");
    // Truncates, so a later entry with the same name replaces the earlier one instead of being
    // appended to it.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("não foi possível gravar " + target.filename().string());
    std::vector<char> buffer(1 << 16);
    while (true) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error(zip_file_strerror(in.get()));
        if (n == 0) break;
        // `total` belongs to unpack and runs across all entries, so many small files hit the cap
        // as one big file does. It counts bytes as they come out, not the size the archive
        // declares, and is tested before the block is written.
        total += static_cast<std::uint64_t>(n);
        if (total > MAX_PACKAGE_BYTES) throw std::runtime_error("o pacote passa de 200 MiB");
        // The digest is fed from the same buffer that goes to disk, so the file need not be read
        // back.
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        out.write(buffer.data(), n);
        if (!out) throw std::runtime_error("não foi possível gravar " + target.filename().string());
    }
    // Closing flushes what is still buffered; a full disk may show up only here, so the stream is
    // tested once more afterwards.
    out.close();
    if (!out) throw std::runtime_error("não foi possível gravar " + target.filename().string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return hex_of(digest, len);
}

struct Unpacked {
    FileDigests files;                        // every file written, by its cleaned name
    // Empty optional means the package carries no record; an empty text means it carries one that
    // could not be read. install_package treats the two differently.
    std::optional<std::string> record_bytes;  // the published record, when the package has one
};

// Writes every entry of the archive below `folder`. Throws with the reason.
Unpacked unpack(std::string_view zip_bytes, const fs::path& folder) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads straight from zip_bytes, which must
    // stay alive as long as the archive is open.
    zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    if (!src) {
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(why);
    }
    std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &error));
    if (!za) {
        // A failed open leaves the source with us; after a successful one the archive owns it and
        // freeing it here would free it twice.
        zip_source_free(src);
        // Copied first, because the text belongs to the error object that the next line releases.
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("o pacote não é um ZIP válido: " + why);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0) throw std::runtime_error("o pacote não é um ZIP válido");
    if (static_cast<std::uint64_t>(count) > MAX_PACKAGE_ENTRIES)
        throw std::runtime_error("o pacote tem mais de " + std::to_string(MAX_PACKAGE_ENTRIES) + " arquivos");

    Unpacked out;
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const char* raw_name = zip_get_name(za.get(), i, ZIP_FL_ENC_GUESS);
        // The name can come back null; it then becomes "", which is skipped below once the entry
        // has passed the special-file test.
        const std::string raw = raw_name ? raw_name : "";
        // Tested before the name is cleaned, so a link refuses the whole package even if its name
        // would have been dropped.
        if (is_special_entry(za.get(), i)) throw std::runtime_error("o pacote contém um link ('" + raw + "')");
        const std::string name = clean_entry_name(raw);
        if (name.empty()) continue;
        // Read from the raw name: cleaning removes the trailing separator that marks a folder.
        const bool is_folder = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
        auto target = resolve_model_file(folder, name);
        if (!target) {
            log()->warn("Entrada ignorada no pacote do modelo: {}", raw);
            continue;
        }
        std::error_code ec;
        if (is_folder) {
            fs::create_directories(*target, ec);
            continue;
        }
        fs::create_directories(target->parent_path(), ec);
        // Checked again now that its folders exist: none of them may lead out.
        if (ec || !resolve_model_file(folder, name) || fs::is_directory(*target, ec)) {
            log()->warn("Entrada ignorada no pacote do modelo: {}", raw);
            continue;
        }
        const std::string normal = normalized_file_name(name);
        // Skipped before writing, so it does not enter `files` either and cannot upset the
        // comparison with the record.
        if (normal == DOWNLOAD_MARKER) continue;  // the marker is the installer's own
        const std::string digest = write_entry(za.get(), i, *target, total);
        if (normal == PUBLISHED_DIGESTS) {
            out.record_bytes = json_utils::read_text(*target);
            // An unreadable record must not pass for an absent one, or the package would be
            // installed without the comparison.
            if (!out.record_bytes) out.record_bytes = "";
            fs::remove(*target, ec);  // the record moves into the marker
            continue;
        }
        // Keyed by the normalized name, the form matches_record looks up. A repeated entry
        // replaces both the file and its digest, so the two still agree.
        out.files[normal] = digest;
    }
    return out;
}

// Whether the files written are exactly what the record publishes.
bool matches_record(const FileDigests& files, const FileDigests& record) {
    // Names are unique on both sides, so equal counts plus every written file found in the record
    // means the same set. With 3 files written and 4 published, as when unpack ignored a listed
    // entry, this line already refuses.
    if (files.size() != record.size()) return false;
    for (const auto& [name, hex] : files) {
        auto it = record.find(name);
        if (it == record.end() || it->second != hex) return false;
    }
    return true;
}

// Answers the metadata as an object, or nothing with the reason in `error`; parse exceptions do
// not leave it.
std::optional<Json> read_meta(const fs::path& folder, std::string& error) {
    auto text = json_utils::read_text(folder / utf8_path(MODELOS_META));
    if (!text) {
        error = "arquivo ilegível";
        return std::nullopt;
    }
    std::string_view body(*text);
    // A UTF-8 byte order mark from a text editor is skipped before parsing.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    try {
        // Depth is checked on the raw text, before the parser builds anything from it.
        if (json_utils::too_deeply_nested(body)) throw std::runtime_error("aninhamento profundo demais");
        Json meta = Json::parse(body);
        if (!meta.is_object()) throw std::runtime_error("não é um objeto JSON");
        return meta;
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

void write_empty_marker_if_missing(const fs::path& folder) {
    std::error_code ec;
    const fs::path marker = folder / utf8_path(DOWNLOAD_MARKER);
    // An existing marker stays as it is, since it may hold digests. A link under that name also
    // counts as existing and is not written through.
    if (fs::exists(fs::symlink_status(marker, ec))) return;
    std::ofstream(marker, std::ios::binary).flush();
}

// Creates the parent folders because the image may be named with a subfolder. Their error code is
// not looked at: if they are missing, the stream fails to open and the test after close throws.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("não foi possível gravar " + path.filename().string());
}

}  // namespace

// Everything is prepared in the partial folder (unpack, compare, write the marker) and only then
// renamed to the key. Any return or exception before that leaves nothing under the final name.
InstallStep install_package(const std::string& key, std::string_view zip, const fs::path& dest_dir) {
    InstallStep step;
    if (!is_valid_model_key(key)) {
        step.message = "Modelo invalido";
        return step;
    }
    try {
        fs::create_directories(dest_dir);
        PartialFolder partial(dest_dir, key);
        Unpacked unpacked = unpack(zip, partial.path());
        if (unpacked.record_bytes) {
            auto record = parse_digest_record(*unpacked.record_bytes);
            if (!record || !matches_record(unpacked.files, *record)) {
                log()->error("{}", mismatch(key));
                step.message = mismatch(key);
                return step;
            }
            // Written before the rename, so the installed folder already has its digests when it
            // first appears.
            if (OpResult r = write_download_record(partial.path(), *record); !r) {
                step.message = "Erro ao extrair modelo: " + r.message;
                return step;
            }
        } else {
            // With no record there are no digests to keep, so the marker is just an empty file.
            write_empty_marker_if_missing(partial.path());
        }
        const fs::path target = dest_dir / utf8_path(key);
        if (OpResult r = partial.place(target); !r) {
            step.message = "Erro ao extrair modelo: " + r.message;
            return step;
        }
        step.ok = true;
        step.folder = target;
    } catch (const std::exception& e) {
        step.message = std::string("Erro ao extrair modelo: ") + e.what();
    }
    return step;
}

InstallStep download_package(const std::string& key, const fs::path& dest_dir) {
    InstallStep step;
    if (!is_valid_model_key(key)) {
        step.message = "Modelo invalido";
        return step;
    }
    // The package is held whole in memory before it is unpacked; its bytes
    // cannot be more than the unpacked cap plus the archive's own headers.
    const auto reply = ask_server("/api/desktop/models/" + r2_service::quote(key, false) + "/download", 180.0,
                                  MAX_PACKAGE_BYTES + 16u * 1024 * 1024);
    if (!reply.error.empty()) {
        // This flag tells download_model that it may turn to the storage: it is set when the
        // request fails or the status is not 200, but not for a revoked token or a package that
        // was received and refused.
        step.server_unavailable = true;
        step.message = "Falha ao baixar modelo pelo servidor: " + reply.error;
        return step;
    }
    // Must come before the general status test, which would mark the server as unavailable and
    // send the caller on to the storage.
    if (db_server_sync::_is_token_revoked_response(reply)) {
        step.message = kRevokedDownload;
        return step;
    }
    if (reply.status != 200) {
        std::string reason;
        if (auto j = reply.json(); j && j->is_object()) reason = text_of(*j, "error");
        // With no "error" text in a JSON reply, the start of the body serves as the reason. It is
        // cut at 120 code points, not bytes, so an accented letter is not split.
        if (reason.empty()) reason = text::from_u32(text::to_u32(reply.body).substr(0, 120));
        step.server_unavailable = true;
        step.message = "Falha ao baixar modelo (" + std::to_string(reply.status) + "): " + reason;
        return step;
    }
    return install_package(key, reply.body, dest_dir);
}

// Saves the model's image and coordinates as a template under its display name. The image is
// optional here: without one, or with one that does not resolve to a file inside the folder, no
// template is saved and the answer is still success.
OpResult integrate_model(const std::string& key, const fs::path& folder, const std::optional<std::string>& company_id,
                         bool local_copy) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / utf8_path(MODELOS_META), ec))
        return OpResult::failure("modelo.json nao encontrado em '" + key + "'");
    std::string error;
    auto meta = read_meta(folder, error);
    if (!meta) return OpResult::failure("Erro ao ler metadados: " + error);
    std::string nome = text::trim(text_of(*meta, "nome"));
    // A "nome" that is missing, not text or only spaces falls back to the key, so the template and
    // the message always have a name.
    if (nome.empty()) nome = key;
    try {
        const Json coords =
            meta->contains("coords") && (*meta)["coords"].is_object() ? (*meta)["coords"] : Json::object();
        std::string image = text::trim(text_of(*meta, "imagem"));
        // "background" is consulted only when "imagem" gives nothing.
        if (image.empty()) image = text::trim(text_of(*meta, "background"));
        if (!image.empty()) {
            auto path = resolve_model_file(folder, image);
            if (path && fs::is_regular_file(*path, ec)) {
                const fs::path full = fs::absolute(*path, ec);
                // The template gets an absolute path, so it does not depend on the working
                // directory; if that cannot be worked out, the path as found is used.
                if (!template_manager::save_template(nome, ec ? *path : full, coords, company_id))
                    return OpResult::failure("Falha ao salvar o template local");
            }
        }
        // For a folder that was already there. The two install routes pass false, having written
        // the marker before the rename.
        if (local_copy) write_empty_marker_if_missing(folder);
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Falha ao integrar o modelo: ") + e.what());
    }
    return OpResult::success("Modelo '" + nome + "' integrado com sucesso!");
}

// Fetches the metadata and the image, checks them against the published digests when there are
// any, and puts them in place through a partial folder as install_package does. Unlike in
// integrate_model, the image is required.
OpResult install_from_storage(const std::string& key, const fs::path& dest_dir,
                              const std::optional<std::string>& company_id) {
    if (!is_valid_model_key(key)) return OpResult::failure("Modelo invalido");
    auto r2 = _get_r2();
    if (!r2) return OpResult::failure("R2 nao configurado");
    auto meta_bytes = r2->read_object_bytes(std::string(MODELOS_META), model_folder(key));
    if (!meta_bytes) return OpResult::failure("modelo.json nao encontrado para '" + key + "'");
    Json meta;
    {
        std::string_view body(*meta_bytes);
        if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
        try {
            if (json_utils::too_deeply_nested(body)) throw std::runtime_error("aninhamento profundo demais");
            meta = Json::parse(body);
            if (!meta.is_object()) throw std::runtime_error("não é um objeto JSON");
        } catch (const std::exception& e) {
            return OpResult::failure(std::string("Erro ao ler metadados: ") + e.what());
        }
    }
    // What the store published is what is written: with a record, the
    // metadata must be listed in it and every file written must match it.
    std::optional<FileDigests> record;
    if (auto text = r2->read_object_bytes(std::string(PUBLISHED_DIGESTS), model_folder(key))) {
        record = parse_digest_record(*text);
        // A record that exists but does not parse refuses the install; carrying on as if there
        // were none would skip every check below.
        if (!record) return OpResult::failure(mismatch(key));
    }
    // Without a record everything conforms. With one, a listed file must match its digest, and an
    // unlisted one passes only when not required: the metadata must be listed, while an unlisted
    // image is accepted.
    auto conforms = [&](const std::string& name, const std::string& bytes, bool required) {
        if (!record) return true;
        auto it = record->find(name);
        if (it == record->end()) return !required;
        return it->second == sha256_hex(bytes);
    };
    if (!conforms(std::string(MODELOS_META), *meta_bytes, true)) return OpResult::failure(mismatch(key));

    const std::string image = normalized_file_name(image_name(meta));
    const std::string no_image = "Nao foi possivel baixar a imagem do modelo '" + key + "'";
    try {
        fs::create_directories(dest_dir);
        PartialFolder partial(dest_dir, key);
        // An image named like the marker is refused: it would take the marker's place, and
        // write_empty_marker_if_missing would then leave it there.
        auto image_path =
            image.empty() || image == DOWNLOAD_MARKER ? std::nullopt : resolve_model_file(partial.path(), image);
        auto image_bytes = image_path ? r2->read_object_bytes(image, model_folder(key)) : std::nullopt;
        if (!image_bytes) return OpResult::failure(no_image);
        if (!conforms(image, *image_bytes, false)) return OpResult::failure(mismatch(key));
        write_bytes(*image_path, *image_bytes);
        write_bytes(partial.path() / utf8_path(MODELOS_META), *meta_bytes);
        write_empty_marker_if_missing(partial.path());
        const fs::path target = dest_dir / utf8_path(key);
        if (OpResult placed = partial.place(target); !placed) return placed;
        // Integrated after the rename, because the template stores the image's path and the
        // partial folder's name is gone by then.
        OpResult integrated = integrate_model(key, target, company_id, false);
        if (!integrated) {
            std::error_code ec;
            // Without this, the next download_model would find the folder and treat the model as
            // already installed.
            fs::remove_all(target, ec);
        }
        return integrated;
    } catch (const std::exception& e) {
        // The cause goes to the log; the caller gets the same general image message for whatever
        // was thrown.
        log()->error("Falha ao instalar o modelo '{}' do armazenamento: {}", key, e.what());
        return OpResult::failure(no_image);
    }
}

OpResult download_model(const std::string& key, const std::optional<fs::path>& dest_dir,
                        const std::optional<std::string>& company_id) {
    if (!is_valid_model_key(key)) return OpResult::failure("Modelo invalido");
    try {
        const fs::path dest = dest_dir ? *dest_dir : local_models_dir();
        std::error_code ec;
        const fs::path local = dest / utf8_path(key);
        // A folder already present is only integrated again: nothing is downloaded and, if
        // integration fails, it is not removed, unlike the fresh install below.
        if (fs::is_directory(local, ec)) return integrate_model(key, local, company_id, true);

        InstallStep step = download_package(key, dest);
        if (step.ok) {
            OpResult integrated = integrate_model(key, step.folder, company_id, false);
            if (!integrated) fs::remove_all(step.folder, ec);
            return integrated;
        }
        // Only an unavailable server leads to the storage. A timeout or a 503 goes on to
        // install_from_storage, while a package whose digests do not match ends here with its
        // message.
        if (!step.server_unavailable) return OpResult::failure(step.message);
        log()->warn("Modelo '{}': {}; instalando do armazenamento", key, step.message);
        return install_from_storage(key, dest, company_id);
    } catch (const std::exception& e) {
        log()->error("Erro ao baixar modelo '{}': {}", key, e.what());
        return OpResult::failure(std::string("Erro ao baixar modelo: ") + e.what());
    }
}

}  // namespace model_store
