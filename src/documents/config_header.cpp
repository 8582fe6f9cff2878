// Header configuration: the three-layer merge, its two files and the logo.

#include "documents/config_header.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "documents/template_manager.hpp"

namespace config {

namespace {

auto log() { return logging_config::get_logger("config"); }

// The label identifies the field and the title is the heading shown for it; the two may differ, as
// with OBSERVACAO and "DESCRIÇÃO".
Json field_entry(const char* label, const char* title) {
    Json f = Json::object();
    f["label"] = label;
    f["title"] = title;
    f["enabled"] = true;
    return f;
}

// Absent (null) and the empty text never override; 0, false and [] do.
bool overrides(const Json& value) {
    // The type is tested before get_ref, which throws when the value is not a string.
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// Merges the top level alone: a list or nested object replaces the one below it whole. A stored
// fichas_curral_fields with 3 entries therefore leaves 3, not the 12 defaults with 3 changed.
void overlay(Json& base, const Json& layer) {
    if (!layer.is_object()) return;
    for (auto it = layer.begin(); it != layer.end(); ++it)
        if (overrides(it.value())) base[it.key()] = it.value();
}

// The JSON object of a file; a missing, unreadable or non-object file is empty.
Json read_object(const fs::path& path) {
    auto j = json_utils::read_file(path);
    if (!j || !j->is_object()) return Json::object();
    return std::move(*j);
}

// Path getters may refuse an unsafe company id; the header then reads as empty.
std::optional<fs::path> header_path(const CompanyArg& company_id) {
    try {
        return get_company_header_config_path(company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

std::optional<fs::path> model_headers_path(const CompanyArg& company_id) {
    try {
        return get_company_model_headers_path(company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

// The quotes make an empty name visible in the log as ''.
std::string quoted_estabelecimento(const Json& cfg) { return "'" + json_utils::get_text(cfg, "estabelecimento") + "'"; }

// ---- logo ----

bool inside(const fs::path& file, const fs::path& root) {
    if (root.empty()) return false;
    std::error_code ec;
    // canonical needs an existing file, so a missing one also counts as outside.
    fs::path f = fs::canonical(file, ec);  // follows links: a link out of the root is outside
    if (ec) return false;
    // The weak form accepts a root that does not exist yet.
    fs::path r = fs::weakly_canonical(root, ec);
    if (ec || r.empty()) return false;
    // Compares whole path components. A plain text prefix would place "/data/c10/x.png" inside
    // "/data/c1".
    auto fi = f.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
        if (ri->empty()) continue;  // trailing separator
        if (fi == f.end() || *fi != *ri) return false;
    }
    return true;
}

// The company's own folder: the program folder on the desktop, the company's
// folder on the hosted server (none without a company).
std::optional<fs::path> own_company_folder(const CompanyArg& company_id) {
    try {
        if (!is_server_mode()) return utils::get_app_path();
        auto cid = _resolve_company_id(company_id);
        // Without a company, resolve_logo_path leaves out the company's candidate and
        // importar_logo refuses the import.
        if (!cid || text::trim(*cid).empty()) return std::nullopt;
        return company_folder(*cid);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A logo may come from the company's own folder, or from the program's shipped
// files (never from the data root, where the hosted server keeps every company).
bool logo_allowed(const fs::path& file, const std::optional<fs::path>& company_dir) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    // The order matters. The company's folder may lie under the data root, so it is accepted
    // first; the next line then refuses everything else there, even if the data root lies inside
    // the program folder that the last line accepts.
    if (company_dir && inside(file, *company_dir)) return true;
    if (inside(file, globals().DADOS_CURRAL_DIR)) return false;
    const fs::path app = utils::get_app_path();
    return inside(file, app) || inside(file, app / "_internal") || inside(file, utils::shipped_files_dir());
}

// The first bytes of a PNG, JPEG, GIF, BMP or WebP file; false when the file
// cannot be read or is none of them.
bool readable_image(const fs::path& file, std::string& why) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        why = "arquivo não encontrado";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        why = "sem permissão de leitura";
        return false;
    }
    char head[12] = {};
    in.read(head, sizeof head);
    // The length comes from the bytes really read, so a short file gives a short text, and zero
    // bytes inside the header do not end it early.
    const std::string h(head, static_cast<std::size_t>(in.gcount()));
    // Compares signatures and decodes nothing. RIFF is also the container of other formats, so
    // WebP needs its own mark at byte 8, and the size test keeps substr inside the text.
    const bool image = h.rfind("\x89PNG", 0) == 0 || h.rfind("\xFF\xD8", 0) == 0 || h.rfind("GIF8", 0) == 0 ||
                       h.rfind("BM", 0) == 0 || (h.rfind("RIFF", 0) == 0 && h.size() >= 12 && h.substr(8, 4) == "WEBP");
    if (!image) why = "o arquivo não é uma imagem PNG, JPEG, GIF, BMP ou WebP";
    return image;
}

// On the desktop the header configuration is the company's own: the logo it
// names is drawn wherever it lies (the Desktop data folder, a logo picked
// before logos were copied in), as long as it can be read as an image.
std::optional<fs::path> desktop_logo(const std::vector<fs::path>& tries, const std::string& named) {
    // Returns the first candidate that reads as an image. When none does, the collected reason
    // goes into one warning and the caller falls back to the standard logo.
    std::string why;
    for (const auto& p : tries) {
        std::string this_one;
        if (readable_image(p, this_one)) return p;
        // The reason of a file that is there beats "not found" elsewhere.
        std::error_code ec;
        // If the first path is missing and the second exists but is not an image, the warning
        // names the second. A missing file does not replace a reason already held.
        if (why.empty() || fs::exists(p, ec)) why = p.string() + ": " + this_one;
    }
    // The default name is what a company without a logo of its own has, so its absence is not
    // worth a warning on each document.
    if (named != "logobrosk.png") log()->warn("Logo \"{}\" não pode ser usada ({}); usando a logo padrão", named, why);
    return std::nullopt;
}

// Takes a number or a text that parses as one. A missing key, another type, unreadable text, NaN
// and infinity give the fallback.
double logo_size(const Json& cfg, const char* key, double fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end()) return fallback;
    std::optional<double> v;
    if (it->is_number()) v = it->get<double>();
    else if (it->is_string()) v = text::parse_double(it->get_ref<const std::string&>());
    if (!v || !std::isfinite(*v)) return fallback;
    return *v;
}

}  // namespace

const Json& DEFAULT_HEADER_CONFIG() {
    // Built once, on the first call, and shared by reference; code that merges layers works on a
    // copy.
    static const Json defaults = [] {
        Json d = Json::object();
        d["estabelecimento"] = "";
        d["sie"] = "";
        d["endereco"] = "";
        d["municipio"] = "";
        // desktop_logo compares with this same name and resolve_logo_path falls back to it, so the
        // three must change together.
        d["logo_path"] = "logobrosk.png";
        // get_logo_settings repeats these two sizes as its fallbacks for unusable values.
        d["logo_width_cm"] = 3.5;
        d["logo_height_cm"] = 1.6;
        d["titulo_rastreabilidade"] = "";
        d["titulo_rastreabilidade_bovino"] = "CONTROLE DE RASTREABILIDADE BOVINO / CURRAL";
        d["titulo_rastreabilidade_suino"] = "CONTROLE DE RASTREABILIDADE SUÍNO / CURRAL";
        d["titulo_ficha_curral_bovino"] = "FICHA DE CURRAL - BOVINO";
        d["titulo_ficha_curral_suino"] = "FICHA DE CURRAL - SUÍNO";
        d["titulo_tavernil"] = "TAVERNIL";
        d["titulo_ficha_tavernil"] = "FICHA DE TAVERNIL";
        d["titulo_descida"] = "RELATÓRIO DE DESCIDA - BOVINO";
        d["titulo_subida"] = "FICHA DE SUBIDA - SUÍNOS";
        d["titulo_currais"] = "RELATÓRIO DE CURRAIS";
        d["titulo_camaras"] = "CÂMARA FRIA";
        d["titulo_balanca"] = "";
        Json fichas = Json::array();
        for (const char* f : {"HORA", "CURRAL", "FERRO", "MACHO", "FÊMEA", "TOTAL", "MUN. ORIGEM", "FAZENDA",
                              "PROP. DESTINO", "PROP. ORIGEM", "G.T.A.", "DATA"})
            fichas.push_back(field_entry(f, f));
        d["fichas_curral_fields"] = std::move(fichas);
        d["formulario_subida_fields"] = Json::array({
            field_entry("CURRAL", "CURRAL"),
            field_entry("FERRO", "FERRO"),
            field_entry("MARCA", "MARCA"),
            field_entry("QUANTIDADE", "QUANTIDADE"),
            field_entry("P_DESTINO", "P. DESTINO"),
            field_entry("OBSERVACAO", "DESCRIÇÃO"),
        });
        return d;
    }();
    return defaults;
}

// ---- pig lift columns ----

std::vector<CampoSubida> campos_subida_padrao() {
    // The defaults pass through the same reader as stored lists, so both follow one set of rules
    // for ids, titles and the enabled flag.
    std::vector<CampoSubida> campos = ler_lista_campos_subida(DEFAULT_HEADER_CONFIG()["formulario_subida_fields"]);
    return campos;
}

std::vector<CampoSubida> ler_lista_campos_subida(const Json& lista) {
    std::vector<CampoSubida> campos;
    if (!lista.is_array()) return campos;
    std::size_t posicao = 0;
    for (const auto& item : lista) {
        // Counts from 1 and includes skipped entries, so the warning gives the place in the list
        // as stored.
        ++posicao;
        CampoSubida c;
        if (item.is_object()) {
            c.id = json_utils::get_text(item, "label");
            if (c.id.empty()) c.id = json_utils::get_text(item, "campo");
        }
        // An entry that is not an object arrives here with an empty id and is skipped like one
        // without a label; the remaining columns are still read.
        if (text::trim(c.id).empty()) {
            log()->warn("formulario_subida_fields: entrada {} sem \"label\" ignorada: {}", posicao, item.dump());
            continue;
        }
        const auto ativo = item.find("enabled");
        // A column is on unless "enabled" is present and false in the sense of truthy, so entries
        // without the flag stay visible.
        c.ativo = ativo == item.end() || json_utils::truthy(*ativo);
        c.titulo = json_utils::get_text(item, "title");
        if (c.titulo.empty()) c.titulo = c.id;
        campos.push_back(std::move(c));
    }
    return campos;
}

std::vector<CampoSubida> ler_campos_subida(const Json& header) {
    std::vector<CampoSubida> campos;
    if (header.is_object())
        if (const auto it = header.find("formulario_subida_fields"); it != header.end())
            campos = ler_lista_campos_subida(*it);
    // A missing list, a value that is not a list and a list without one usable entry give the
    // defaults. A list whose columns are all disabled is not empty and is respected.
    return campos.empty() ? campos_subida_padrao() : campos;
}

// Ties the key of a document's own header to its display name and to its title field in
// DEFAULT_HEADER_CONFIG. These keys share one file with the model names, so a model of the same
// name would use the same entry.
const std::vector<DocumentKey>& DOCUMENT_KEYS() {
    static const std::vector<DocumentKey> keys = {
        {"__doc_rastreabilidade_bovino__", "Rastreabilidade (Bovino)", "titulo_rastreabilidade_bovino"},
        {"__doc_rastreabilidade_suino__", "Rastreabilidade (Suíno)", "titulo_rastreabilidade_suino"},
        {"__doc_ficha_curral_bovino__", "Ficha de Curral (Bovino)", "titulo_ficha_curral_bovino"},
        {"__doc_ficha_curral_suino__", "Ficha de Curral (Suíno)", "titulo_ficha_curral_suino"},
        {"__doc_tavernil__", "Tavernil", "titulo_tavernil"},
        {"__doc_ficha_tavernil__", "Ficha de Tavernil", "titulo_ficha_tavernil"},
        {"__doc_descida__", "Descida", "titulo_descida"},
        {"__doc_subida__", "Subida", "titulo_subida"},
        {"__doc_camaras__", "Câmara Fria", "titulo_camaras"},
        {"__doc_balanca__", "Balança / Entrada", "titulo_balanca"},
        {"__doc_currais__", "Relatório de Currais", "titulo_currais"},
    };
    return keys;
}

// Tells whether a document builds on the company header. Without a list every document does; with
// a list just the named ones do, so an empty list means none.
bool _doc_usa_padrao(const Json& header_cfg, const std::string& doc_key) {
    if (!header_cfg.is_object()) return true;
    auto it = header_cfg.find("docs_usam_padrao");
    if (it == header_cfg.end() || !it->is_array()) return true;
    for (const auto& k : *it)
        if (k.is_string() && k.get_ref<const std::string&>() == doc_key) return true;
    return false;
}

Json load_header_config(const CompanyArg& company_id, const std::optional<std::string>& model_name,
                        const std::optional<std::string>& doc_key) {
    // Layers go from general to specific: defaults, company file, model, document. With a width of
    // 3.5 by default, 4 in the company file and "" in the model, the result is 4, because empty
    // text does not override.
    Json result = DEFAULT_HEADER_CONFIG();
    try {
        auto path = header_path(company_id);
        Json stored = path ? read_object(*path) : Json::object();
        log()->info("load_header_config: {} -> estabelecimento={}", path ? path->string() : "",
                    quoted_estabelecimento(stored));
        overlay(result, stored);

        if (model_name && !model_name->empty()) {
            auto entry = load_model_header_config(*model_name, company_id);
            if (entry && entry->is_object() && !entry->empty()) overlay(result, *entry);
        }
        if (doc_key && !doc_key->empty()) {
            // Read after the earlier layers are merged, since docs_usam_padrao comes from them,
            // and before result may be replaced below.
            const bool usa_padrao = _doc_usa_padrao(result, *doc_key);
            auto entry = load_model_header_config(*doc_key, company_id);
            Json doc = entry && entry->is_object() ? *entry : Json::object();
            if (usa_padrao) {
                overlay(result, doc);
            } else {
                // Starts again from the defaults, so no company or model value shows through: a
                // field the document leaves empty prints its default, not the company's text.
                result = DEFAULT_HEADER_CONFIG();
                overlay(result, doc);
            }
        }
    } catch (const std::exception& e) {
        // The layers merged before the failure stay in result, so the caller still gets a header
        // to print.
        logging_config::log_ignored(e);
    }
    return result;
}

// Reports failure by exception; the callers in this namespace run it inside a try block.
void _write_json_atomic(const fs::path& path, const Json& data) {
    files::write_atomic_or_throw(path, json_utils::dumps_indented(data, 4));
}

// Removes the header entries stored under the names of layout templates. Such an entry lies above
// the company header in load_header_config and would keep hiding values that were just saved.
void _clean_layout_template_headers(const CompanyArg& company_id) {
    try {
        const Json templates = template_manager::load_templates(company_id);
        if (!templates.is_object() || templates.empty()) return;
        auto path = model_headers_path(company_id);
        if (!path) return;
        Json entries = read_object(*path);
        bool removed = false;
        for (auto it = templates.begin(); it != templates.end(); ++it)
            if (entries.erase(it.key()) > 0) removed = true;
        // The file is written just when an entry went away, so a save does not create or rewrite
        // it for nothing.
        if (removed) _write_json_atomic(*path, entries);
    } catch (const std::exception& e) {
        // A failed cleanup ends here and does not turn the completed header save into an error.
        logging_config::log_ignored(e);
    }
}

HeaderSaveResult save_header_config(const Json& config, const CompanyArg& company_id) {
    HeaderSaveResult out;
    out.header = DEFAULT_HEADER_CONFIG();
    // Stores the full merged header, not just the given fields. A blank titulo_descida is thus
    // saved as its default title, and keys missing from config go back to their defaults too.
    overlay(out.header, config);
    // Declared outside the try block so that the error text can name the path; it stays empty when
    // no path could be worked out.
    std::string where;
    try {
        auto path = header_path(company_id);
        if (!path) throw std::runtime_error("empresa inválida");
        where = path->string();
        _write_json_atomic(*path, out.header);
        // Runs after the header is written, so a failed write leaves the model entries as they
        // were.
        _clean_layout_template_headers(company_id);
        log()->info("save_header_config: {} -> estabelecimento={}", where, quoted_estabelecimento(out.header));
    } catch (const std::exception& e) {
        log()->warn("Falha ao salvar header_config em {}: {}", where, e.what());
        out.ok = false;
        out.error = where.empty() ? std::string("Não foi possível salvar o cabeçalho: ") + e.what()
                                  : "Não foi possível salvar o cabeçalho em " + where + ": " + e.what();
    }
    return out;
}

// Changes the given keys in the stored file and leaves the others alone, unlike
// save_header_config, and writes no defaults into it.
Json update_header_config(const Json& config, const CompanyArg& company_id) {
    if (!config.is_object() || config.empty()) return load_header_config(company_id);
    try {
        if (auto path = header_path(company_id)) {
            Json stored = read_object(*path);
            for (auto it = config.begin(); it != config.end(); ++it) {
                if (overrides(it.value())) stored[it.key()] = it.value();
                else stored.erase(it.key());
            }
            _write_json_atomic(*path, stored);
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    // Read again from the file, so after a failed write the caller sees the values that are really
    // stored.
    return load_header_config(company_id);
}

// Returns the entry as stored, unmerged and possibly not an object; load_header_config checks the
// type before it overlays it.
std::optional<Json> load_model_header_config(const std::string& model_name, const CompanyArg& company_id) {
    if (model_name.empty()) return std::nullopt;
    auto path = model_headers_path(company_id);
    if (!path) return std::nullopt;
    Json entries = read_object(*path);
    auto it = entries.find(model_name);
    if (it == entries.end()) return std::nullopt;
    return *it;
}

bool save_model_header_config(const std::string& model_name, const std::optional<Json>& config,
                              const CompanyArg& company_id) {
    if (model_name.empty()) return false;  // an entry without a name could never be read back
    auto path = model_headers_path(company_id);
    if (!path) return false;
    try {
        Json entries = read_object(*path);
        // No configuration means delete. The whole map is read, changed at one name and written
        // back, which keeps the other entries; removing a name that is not there still succeeds.
        if (config) entries[model_name] = *config;
        else entries.erase(model_name);
        _write_json_atomic(*path, entries);
        return true;
    } catch (const std::exception& e) {
        log()->warn("Falha ao salvar modelos_header_config em {}: {}", path->string(), e.what());
        return false;
    }
}

std::string resolve_estabelecimento(const std::optional<Json>& header_cfg) {
    // A configuration that is passed in is used as it stands, without merging defaults or the
    // company file into it.
    const Json cfg = header_cfg ? *header_cfg : load_header_config();
    return text::trim(json_utils::get_text(cfg, "estabelecimento"));
}

fs::path resolve_logo_path(const std::optional<Json>& header_cfg, const CompanyArg& company_id) {
    const Json cfg = header_cfg ? *header_cfg : load_header_config(company_id);
    std::string candidate = json_utils::get_text(cfg, "logo_path");
    // Blank text must not reach the path join, where it would point at the folder itself.
    if (text::trim(candidate).empty()) candidate = "logobrosk.png";
    const fs::path logo(candidate);
    const auto company_dir = own_company_folder(company_id);

    std::vector<fs::path> tries;
    if (logo.is_absolute()) {
        tries.push_back(logo);
    } else {
        // A relative name is looked for in the company's folder first, so a company's file wins
        // over a shipped one of the same name; the working directory comes last.
        if (company_dir) tries.push_back(*company_dir / logo);
        tries.push_back(utils::get_app_path() / logo);
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (!ec) tries.push_back(cwd / logo);
    }
    if (!is_server_mode()) return desktop_logo(tries, candidate).value_or(globals().LOGO_PATH);
    // The hosted server keeps every company under one root: a logo is drawn
    // only from the company's own folder or the program's shipped files.
    for (const auto& p : tries)
        if (logo_allowed(p, company_dir)) return p;
    // Reached when no candidate is allowed, for example an absolute path into another company's
    // folder; the standard logo is drawn instead.
    return globals().LOGO_PATH;
}

LogoSettings get_logo_settings(const std::optional<std::string>& model_name, const CompanyArg& company_id) {
    // Loaded without a document key, so a header stored for a single document has no effect on
    // these settings.
    const Json cfg = load_header_config(company_id, model_name);
    LogoSettings s;
    s.width_cm = logo_size(cfg, "logo_width_cm", 3.5);
    s.height_cm = logo_size(cfg, "logo_height_cm", 1.6);
    // Hands over the merged configuration, so the model's logo is used and the files are not read
    // a second time.
    s.path = resolve_logo_path(cfg, company_id);
    return s;
}

// Copies a picked image into the "logos" folder of the company and returns the new path. It leaves
// the header configuration alone; storing the path there is up to the caller.
LogoImport importar_logo(const fs::path& origem, const CompanyArg& company_id) {
    LogoImport out;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(origem, ec)) {
            out.message = "Arquivo de logo não encontrado: " + origem.string();
            return out;
        }
        auto company_dir = own_company_folder(company_id);
        if (!company_dir) {
            out.message = "Empresa não identificada para guardar a logo.";
            return out;
        }
        const fs::path dir = *company_dir / "logos";
        fs::create_directories(dir);
        // The file name is kept, so two images of the same name from different folders share one
        // target.
        const fs::path target = dir / origem.filename();
        // Picking the logo that is already in place must not copy a file onto itself. equivalent
        // compares the files, not the spelling of the paths, so a link to the target also counts.
        if (fs::exists(target, ec) && fs::equivalent(origem, target, ec)) {
            out.ok = true;
            out.path = target;
            return out;
        }
        // The copy reports failure in its result; throwing it sends it through the same catch as a
        // folder that cannot be created.
        if (const OpResult copied = files::copy_atomic(origem, target); !copied.ok)
            throw std::runtime_error(copied.message);
        out.ok = true;
        out.path = target;
    } catch (const std::exception& e) {
        out.message = std::string("Não foi possível copiar a logo: ") + e.what();
    }
    return out;
}

}  // namespace config
