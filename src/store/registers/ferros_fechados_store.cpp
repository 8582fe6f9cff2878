/*
 * Keeps a list of brand and species pairs in a JSON file and edits it in memory. Reading goes from
 * the text through the parser to a converter that levels the accepted shapes into one vector. The
 * filter, add and remove helpers work on such a vector alone and touch no file. To change the
 * stored list, a helper runs inside the callback of the read-modify-write call, and the callback's
 * answer decides whether the result goes back to disk.
 */
#include "store/registers/ferros_fechados_store.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "store/registers/register_lock.hpp"

namespace ferros_fechados {

namespace {

// One mutex serves every path in this process, so edits of two different files also wait for each
// other. It is not recursive: calling `atualizar` or `substituir` from inside `mudar` would lock
// it twice on the same thread.
std::mutex& trava_arquivo() {
    static std::mutex m;
    return m;
}

// A bare number in the list, such as 745, becomes the text "745"; null becomes empty text, which
// `incluir` then drops.
std::string texto_de(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

void incluir(std::vector<Entrada>& out, const std::string& ferro, const std::string& especie) {
    std::string f = text::trim(ferro);
    if (f.empty()) return;
    std::string e = text::trim(especie);
    out.push_back({std::move(f), e.empty() ? "Bovino" : std::move(e)});
}

}  // namespace

std::string chave_especie(std::string_view especie) {
    const std::string t = text::trim(especie);
    return text::ascii_fold(text::upper(t.empty() ? std::string("Bovino") : t));
}

std::vector<Entrada> converter(const Json& doc) {
    std::vector<Entrada> out;
    if (doc.is_array()) {
        for (const auto& e : doc) {
            if (e.is_object()) incluir(out, json_utils::get_text(e, "ferro"), json_utils::get_text(e, "especie"));
            else incluir(out, texto_de(e), "");
        }
    } else if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) incluir(out, it.key(), "");
    }
    return out;
}

Json para_json(const std::vector<Entrada>& entradas) {
    Json out = Json::array();
    for (const auto& e : entradas) out.push_back({{"ferro", e.ferro}, {"especie", e.especie}});
    return out;
}

Leitura ler(const fs::path& arquivo) {
    Leitura l;
    std::error_code ec;
    if (!fs::exists(arquivo, ec)) {
        l.ok = true;
        return l;
    }
    // Set before the read, so a file that is there but cannot be read or parsed answers `existe`
    // true with `ok` false.
    l.existe = true;
    const auto texto = json_utils::read_text(arquivo);
    if (!texto) {
        l.erro = "Não foi possível ler " + arquivo.string();
        return l;
    }
    const auto doc = json_utils::parse(*texto);
    if (!doc) {
        l.erro = "JSON inválido em " + arquivo.string();
        return l;
    }
    l.entradas = converter(*doc);
    l.ok = true;
    return l;
}

std::vector<Entrada> da_especie(const std::vector<Entrada>& entradas, std::string_view especie) {
    const std::string chave = chave_especie(especie);
    std::vector<Entrada> out;
    for (const auto& e : entradas)
        if (chave_especie(e.especie) == chave) out.push_back(e);
    return out;
}

OpResult atualizar(const fs::path& arquivo, const std::function<bool(std::vector<Entrada>&)>& mudar) {
    register_lock::Guard trava(trava_arquivo(), arquivo);
    if (!trava.ok()) return OpResult::failure(trava.error());
    Leitura l = ler(arquivo);
    // Stopping here keeps a file that failed to read or parse from being overwritten with an empty
    // list.
    if (!l.ok) return OpResult::failure(l.erro);
    try {
        // An answer of false is a success without a write; an exception from the callback becomes
        // a failure, also without a write.
        if (!mudar(l.entradas)) return OpResult::success();
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
    return files::write_atomic(arquivo, json_utils::dumps_indented(para_json(l.entradas), 4));
}

OpResult substituir(const fs::path& arquivo, const Json& doc) {
    std::lock_guard trava(trava_arquivo());
    return files::write_atomic(arquivo, json_utils::dumps_indented(doc, 4));
}

bool adicionar(std::vector<Entrada>& entradas, const std::string& ferro, const std::string& especie) {
    const std::string f = text::trim(ferro);
    const std::string chave = chave_especie(especie);
    for (const auto& e : entradas)
        if (e.ferro == f && chave_especie(e.especie) == chave) return false;
    entradas.push_back({f, text::trim(especie).empty() ? "Bovino" : text::trim(especie)});
    return true;
}

int remover(std::vector<Entrada>& entradas, const std::string& ferro, const std::string& especie) {
    const std::string f = text::trim(ferro);
    const std::string chave = chave_especie(especie);
    const auto antes = entradas.size();
    std::erase_if(entradas, [&](const Entrada& e) { return e.ferro == f && chave_especie(e.especie) == chave; });
    return static_cast<int>(antes - entradas.size());
}

}  // namespace ferros_fechados
