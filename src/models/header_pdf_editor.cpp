/*
 * Ties the header editor to the model folders on disk. Folder names are matched against a fixed
 * table in normalised form, so spelling variants find the same entry. For a custom model, the
 * script is located through "modelo.json" or, failing that, as the first ".py" file by name, and
 * its text is scanned with regular expressions for header keys. A missing or unreadable file leads
 * to an empty or shorter result.
 */
#include "models/header_pdf_editor.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "models/model_store.hpp"

namespace header_pdf_editor {

namespace fs = std::filesystem;

const std::vector<ModeloDocs>& MODELO_DOC_KEYS() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<ModeloDocs> m = {
        {"Rastreabilidade",
         {"__doc_rastreabilidade_bovino__", "__doc_rastreabilidade_suino__"},
         {"titulo_rastreabilidade_bovino", "titulo_rastreabilidade_suino"}},
        {"Descida", {"__doc_descida__"}, {"titulo_descida"}},
        {"Currais", {"__doc_currais__"}, {"titulo_currais"}},
        {"Tavernil", {"__doc_tavernil__"}, {"titulo_tavernil"}},
        {"FichaTavernil",
         {"__doc_ficha_curral_bovino__", "__doc_ficha_curral_suino__"},
         {"titulo_ficha_curral_bovino", "titulo_ficha_curral_suino"}},
    };
    return m;
}

std::string _normalizar_nome_modelo(std::string_view folder) {
    std::string out;
    // Accents go first, so an accented letter survives as its plain letter instead of being
    // dropped. "Ficha Tavernil" and "FichaTavernil" both give "fichatavernil".
    for (char c : text::lower(text::remove_accents(folder)))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    return out;
}

std::optional<ModeloDocs> _modelo_doc_keys(std::string_view folder) {
    const std::string n = _normalizar_nome_modelo(folder);
    // A folder such as "---" normalises to nothing and must not be compared with the table.
    if (n.empty()) return std::nullopt;
    for (const ModeloDocs& m : MODELO_DOC_KEYS())
        if (_normalizar_nome_modelo(m.nome) == n) return m;
    return std::nullopt;
}

namespace {

// Missing, unreadable, malformed and non-object metadata all give the same empty answer, so
// callers need a single fallback.
std::optional<Json> meta_do_modelo(const fs::path& dir) {
    const auto texto = json_utils::read_text(dir / std::string(model_store::MODELOS_META));
    if (!texto) return std::nullopt;
    auto j = json_utils::parse(*texto);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> _downloaded_models() {
    std::vector<std::pair<std::string, std::string>> out;
    try {
        const fs::path raiz = model_store::local_models_dir();
        std::error_code ec;
        if (!fs::is_directory(raiz, ec)) return out;
        std::vector<std::string> nomes;
        for (const auto& e : fs::directory_iterator(raiz, ec))
            if (e.is_directory(ec)) nomes.push_back(e.path().filename().string());
        // Directory iteration has no fixed order.
        std::sort(nomes.begin(), nomes.end());
        for (const std::string& pasta : nomes) {
            const fs::path dir = raiz / pasta;
            if (model_store::is_default_model_folder(pasta) &&
                !fs::exists(dir / std::string(model_store::DOWNLOAD_MARKER), ec))
                continue;
            std::string nome = pasta;
            if (auto meta = meta_do_modelo(dir)) {
                // A blank "nome" such as "  " trims to nothing and leaves the folder name in
                // place.
                const std::string n = text::trim(json_utils::get_text(*meta, "nome"));
                if (!n.empty()) nome = n;
            }
            out.emplace_back(pasta, nome);
        }
    } catch (const std::exception&) {
        // what was found so far
    }
    return out;
}

std::vector<std::string> _chaves_header_do_script(std::string_view script) {
    // name.get( "key" ...  and  name [ 'key' ]  where the name ends in "header".
    static const std::regex por_get(R"re(\b\w*header\.get\(\s*(?:"([^"\n]*)"|'([^'\n]*)'))re");
    // The bracket must close right after the quoted text, so `header["a" + x]` yields nothing.
    static const std::regex por_indice(R"re(\b\w*header\s*\[\s*(?:"([^"\n]*)"|'([^'\n]*)')\s*\])re");
    // The set removes repeats and gives the sorted order of the result.
    std::set<std::string> chaves;
    const std::string s(script);
    for (const std::regex* re : {&por_get, &por_indice})
        for (auto it = std::sregex_iterator(s.begin(), s.end(), *re); it != std::sregex_iterator(); ++it)
            chaves.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return {chaves.begin(), chaves.end()};
}

std::optional<std::vector<std::string>> _modelo_campos_usados(std::string_view folder) {
    try {
        if (!model_store::is_valid_model_key(folder)) return std::nullopt;
        const fs::path dir = model_store::local_models_dir() / std::string(folder);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return std::nullopt;
        std::optional<fs::path> script;
        if (auto meta = meta_do_modelo(dir)) {
            const std::string nome = json_utils::get_text(*meta, "arquivo_script");
            if (!nome.empty())
                if (auto p = model_store::resolve_model_file(dir, nome); p && fs::is_regular_file(*p, ec)) script = p;
        }
        // Reached when the metadata is absent, names no script, or names one that is not a regular
        // file.
        if (!script) {
            std::vector<fs::path> candidatos;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.is_regular_file(ec) && e.path().extension() == ".py") candidatos.push_back(e.path());
            // Sorting makes the choice the same on each call: of "b.py" and "a.py", "a.py" is
            // read.
            std::sort(candidatos.begin(), candidatos.end());
            if (!candidatos.empty()) script = candidatos.front();
        }
        if (!script) return std::nullopt;
        const auto texto = json_utils::read_text(*script);
        if (!texto) return std::nullopt;
        // Undecodable bytes count as any other character: they never form a key.
        std::vector<std::string> chaves = _chaves_header_do_script(*texto);
        if (chaves.empty()) return std::nullopt;
        return chaves;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace header_pdf_editor
