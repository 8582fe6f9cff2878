/*
 * Reads, edits and writes the brand register under its lock. A change takes one path: atualizar
 * locks, ler loads the list, the caller's function edits it in memory, and gravar_sem_trava writes
 * the register and then its mirror. The editing functions, from adicionar to apagar_do_lote, touch
 * no file and take no lock, so they belong inside the function given to atualizar. The
 * single-brand ones match the old city by upper case, the batch ones by normalize_city_name.
 * Positions and references into the list do not outlive an erase or append, so the edits look them
 * up afterwards.
 */
#include "store/registers/ferros_cidade_store.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/registers/register_lock.hpp"

namespace ferros_cidade {

namespace {

auto log() { return logging_config::get_logger("ferros_cidade"); }

// One lock for every register of the process: a desktop has one register, the
// hosted server one per company, and their writes are short. Other processes
// are kept out by the register's file lock (register_lock).
std::mutex& trava_registro() {
    static std::mutex m;
    return m;
}

// The register's list from an older file that maps city to brands: each city
// trimmed (an empty one "Sem cidade"), a value that is not a list giving no
// brands, brands as text.
Json lista_de_mapa(const Json& mapa) {
    Json lista = Json::array();
    for (auto it = mapa.begin(); it != mapa.end(); ++it) {
        std::string cidade = text::trim(it.key());
        if (cidade.empty()) cidade = "Sem cidade";
        Json ferros = Json::array();
        if (it.value().is_array())
            for (const auto& f : it.value()) ferros.push_back(texto_ferro(f));
        // Keys that trim to the same city are not merged: " A" and "A" give two entries, so code
        // that edits the list must expect a city more than once.
        lista.push_back({{"cidade", cidade}, {"ferros", std::move(ferros)}});
    }
    return lista;
}

std::string celula_csv(const std::string& valor) {
    std::string v = valor;
    // The apostrophe goes in before the quoting test, so it ends up inside the quotes: -1,5
    // becomes '-1,5 and then "'-1,5".
    if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) v.insert(v.begin(), '\'');
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    return "\"" + text::replace_all(v, "\"", "\"\"") + "\"";
}

std::string cidade_de(const Json& entrada) { return json_utils::get_text(entrada, "cidade"); }

// The entry's brand list, made a list when it was something else.
Json& ferros_de(Json& entrada) {
    // Needs an object entry, which the callers check first. A missing key is inserted here as null
    // and then becomes an empty list, so even a lookup can change the entry in memory.
    Json& f = entrada["ferros"];
    if (!f.is_array()) f = Json::array();
    return f;
}

// Compares text forms, so a stored number 745 and the text "745" count as the same brand.
bool contem_texto(const Json& ferros, const std::string& ferro) {
    for (const auto& f : ferros)
        if (texto_ferro(f) == ferro) return true;
    return false;
}

// Position of a brand in a list: the same text first, then the first value
// whose text form is that text (an older number).
std::optional<std::size_t> posicao_ferro(const Json& ferros, const std::string& ferro) {
    // Two passes, so that text wins wherever it stands: in [745, "745"] the brand 745 is found at
    // index 1, not 0.
    for (std::size_t i = 0; i < ferros.size(); ++i)
        if (ferros[i].is_string() && ferros[i].get<std::string>() == ferro) return i;
    for (std::size_t i = 0; i < ferros.size(); ++i)
        if (texto_ferro(ferros[i]) == ferro) return i;
    return std::nullopt;
}

std::string sem_zeros_a_esquerda(const std::string& digitos) {
    const auto p = digitos.find_first_not_of('0');
    return p == std::string::npos ? "0" : digitos.substr(p);
}

// Position of a brand of the selection window in a list: its exact text; for
// an all-digit brand also the number it reads as, then those digits without
// leading zeros as text.
std::optional<std::size_t> posicao_no_lote(const Json& ferros, const std::string& ferro) {
    // For 007 the passes look for the text "007", then the integer 7, then the text "7". It does
    // not work the other way round: 7 does not find a stored "007". Digits that parse_int cannot
    // read skip the number pass.
    for (std::size_t i = 0; i < ferros.size(); ++i)
        if (ferros[i].is_string() && ferros[i].get<std::string>() == ferro) return i;
    if (!text::is_ascii_digits(ferro)) return std::nullopt;
    const auto numero = text::parse_int(ferro);
    for (std::size_t i = 0; numero && i < ferros.size(); ++i)
        if (ferros[i].is_number_integer() && ferros[i].get<long long>() == *numero) return i;
    const std::string curto = sem_zeros_a_esquerda(ferro);
    for (std::size_t i = 0; i < ferros.size(); ++i)
        if (ferros[i].is_string() && ferros[i].get<std::string>() == curto) return i;
    return std::nullopt;
}

// Both sides are normalised, so a city stored in an older spelling still meets the normalised name
// a caller passes.
bool igual_normalizada(const std::string& a, const std::string& b) {
    return utils::normalize_city_name(a) == utils::normalize_city_name(b);
}

// The caller must already hold the lock. The register goes first because the mirror is derived
// from it: if that write fails, the mirror is left as it was.
OpResult gravar_sem_trava(const fs::path& registro, const Json& dados) {
    if (auto r = files::write_atomic(registro, texto_registro(dados)); !r) return r;
    if (auto r = files::write_atomic(caminho_espelho(registro), texto_espelho(dados)); !r)
        log()->warn("Erro ao sincronizar CSV: {}", r.message);
    return OpResult::success();
}

}  // namespace

fs::path caminho_espelho(const fs::path& registro) {
    fs::path p = registro;
    p.replace_extension(".csv");
    return p;
}

Leitura ler(const fs::path& registro, bool ausente_vazio) {
    Leitura l;
    std::error_code ec;
    if (!fs::exists(registro, ec)) {
        if (ausente_vazio) {
            // dados starts as an empty list, so nothing more has to be filled in for a missing
            // file.
            l.ok = true;
            return l;
        }
        l.erro = "Arquivo não encontrado: " + registro.string();
        return l;
    }
    const auto texto = json_utils::read_text(registro);
    if (!texto) {
        l.erro = "Não foi possível ler " + registro.string();
        return l;
    }
    auto doc = json_utils::parse(*texto);
    if (!doc) {
        l.erro = "JSON inválido em " + registro.string();
        return l;
    }
    // From here the read counts as good. Valid JSON that is neither a list nor an object leaves
    // dados as the empty list.
    l.ok = true;
    if (doc->is_array()) l.dados = std::move(*doc);
    else if (doc->is_object()) l.dados = lista_de_mapa(*doc);
    return l;
}

std::string texto_registro(const Json& dados) { return json_utils::dumps_indented(dados, 4); }

std::string texto_espelho(const Json& dados) {
    std::string out = "Cidade,Ferro";
    if (!dados.is_array()) return out;
    for (const auto& entrada : dados) {
        if (!entrada.is_object()) continue;
        const std::string cidade = celula_csv(cidade_de(entrada));
        const auto it = entrada.find("ferros");
        if (it == entrada.end() || !it->is_array()) continue;
        for (const auto& f : *it) {
            // The line break is put before each row, which is what leaves none after the last. A
            // city with no brands gives no row.
            out += '\n';
            out += cidade;
            out += ',';
            out += celula_csv(texto_ferro(f));
        }
    }
    return out;
}

// The read happens after the lock is taken; read earlier, the list could miss another writer's
// change and then overwrite it. std::mutex is not recursive, which is why `mudar` must not come
// back in here.
OpResult atualizar(const fs::path& registro, const std::function<bool(Json&)>& mudar, bool ausente_vazio) {
    register_lock::Guard trava(trava_registro(), registro);
    if (!trava.ok()) return OpResult::failure(trava.error());
    Leitura l = ler(registro, ausente_vazio);
    if (!l.ok) return OpResult::failure(l.erro);
    try {
        // Edits live in l.dados alone until the write, so answering false or throwing drops them
        // and leaves both files untouched.
        if (!mudar(l.dados)) return OpResult::success();
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
    return gravar_sem_trava(registro, l.dados);
}

OpResult substituir(const fs::path& registro, const Json& dados) {
    register_lock::Guard trava(trava_registro(), registro);
    if (!trava.ok()) return OpResult::failure(trava.error());
    // Anything that is not a list is written as an empty one, so the file keeps the list shape.
    // The old content is not read.
    return gravar_sem_trava(registro, dados.is_array() ? dados : Json::array());
}

// Takes the process mutex alone, without a register_lock::Guard. The text is neither parsed nor
// checked.
OpResult gravar_texto(const fs::path& arquivo, std::string_view texto) {
    std::lock_guard trava(trava_registro());
    return files::write_atomic(arquivo, texto);
}

OpResult garantir_existe(const fs::path& registro) {
    register_lock::Guard trava(trava_registro(), registro);
    if (!trava.ok()) return OpResult::failure(trava.error());
    std::error_code ec;
    // Tested under the lock, so a register another writer has just created is not replaced by an
    // empty list. No mirror is written here.
    if (fs::exists(registro, ec)) return OpResult::success();
    return files::write_atomic(registro, texto_registro(Json::array()));
}

OpResult sincronizar_espelho(const fs::path& registro) {
    register_lock::Guard trava(trava_registro(), registro);
    if (!trava.ok()) return OpResult::failure(trava.error());
    std::error_code ec;
    if (!fs::exists(registro, ec)) return OpResult::success();
    // Since the file was just seen, a missing one is now an error and not an empty list, which
    // would wipe the mirror's rows. Unlike in gravar_sem_trava, a failed mirror write is the
    // caller's answer.
    Leitura l = ler(registro, false);
    if (!l.ok) return OpResult::failure(l.erro);
    return files::write_atomic(caminho_espelho(registro), texto_espelho(l.dados));
}

std::string texto_ferro(const Json& valor) {
    // A string must not go through dump, which would add JSON quotes: 745 would come out as "745"
    // with the quotes in the text.
    if (valor.is_string()) return valor.get<std::string>();
    return valor.dump();
}

// `igual` gets the city as stored, so each caller brings its own comparison. The index holds until
// entries are added or erased.
std::optional<std::size_t> primeira_entrada(const Json& dados, const std::function<bool(const std::string&)>& igual) {
    if (!dados.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < dados.size(); ++i)
        if (dados[i].is_object() && igual(cidade_de(dados[i]))) return i;
    return std::nullopt;
}

// Repeats are kept for adicionar to report: " 12, ,7,12" gives 12, 7, 12.
std::vector<std::string> pecas_ferro(std::string_view entrada) {
    std::vector<std::string> out;
    for (const auto& p : text::split(entrada, ",")) {
        std::string t = text::trim(p);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

ResultadoAdicao adicionar(Json& dados, const std::string& cidade_normalizada, const std::vector<std::string>& pecas) {
    if (!dados.is_array()) dados = Json::array();
    auto i = primeira_entrada(dados, [&](const std::string& c) { return igual_normalizada(c, cidade_normalizada); });
    if (!i) {
        dados.push_back({{"cidade", cidade_normalizada}, {"ferros", Json::array()}});
        i = dados.size() - 1;
    }
    // Taken after the push above, since growing the list may move its entries and leave an earlier
    // reference dangling.
    Json& ferros = ferros_de(dados[*i]);
    ResultadoAdicao r;
    for (std::string peca : pecas) {
        if (peca.size() >= 2 && peca.compare(peca.size() - 2, 2, ".0") == 0) peca.resize(peca.size() - 2);
        // The list already holds the pieces added in this call. With 12 stored, the input 745.0,
        // 745, 12 adds 745 and reports 745 and 12 as existing.
        if (contem_texto(ferros, peca)) {
            r.existentes.push_back(peca);
            continue;
        }
        ferros.push_back(peca);
        r.adicionados.push_back(peca);
    }
    return r;
}

Renomeacao renomear(Json& dados, const std::string& ferro_antigo, const std::string& novo_ferro,
                    const std::string& cidade) {
    const std::string alvo = text::upper(cidade);
    const auto i = primeira_entrada(dados, [&](const std::string& c) { return text::upper(c) == alvo; });
    if (!i) return Renomeacao::nao_encontrado;
    Json& ferros = ferros_de(dados[*i]);
    // Asked before the old brand is looked up, so renaming a stored brand to its own text answers
    // duplicado, as does a missing old brand when the new one stands there.
    if (contem_texto(ferros, novo_ferro)) return Renomeacao::duplicado;
    const auto p = posicao_ferro(ferros, ferro_antigo);
    if (!p) return Renomeacao::nao_encontrado;
    ferros[*p] = novo_ferro;
    return Renomeacao::renomeado;
}

void mover(Json& dados, const std::string& ferro, const std::string& cidade_antiga,
           const std::string& nova_cidade_normalizada) {
    if (!dados.is_array()) dados = Json::array();
    const std::string antiga = text::upper(cidade_antiga);
    if (auto i = primeira_entrada(dados, [&](const std::string& c) { return text::upper(c) == antiga; })) {
        Json& ferros = ferros_de(dados[*i]);
        if (auto p = posicao_ferro(ferros, ferro)) {
            ferros.erase(*p);
            if (ferros.empty()) dados.erase(*i);
        }
    }
    // Looked up after the removal, because erasing an emptied entry shifts the later ones. When
    // both cities are the same, the brand goes to the end of its list, or to a new entry at the
    // end of the register if it was the only one.
    auto j =
        primeira_entrada(dados, [&](const std::string& c) { return igual_normalizada(c, nova_cidade_normalizada); });
    if (!j) {
        dados.push_back({{"cidade", nova_cidade_normalizada}, {"ferros", Json::array({ferro})}});
        return;
    }
    Json& destino = ferros_de(dados[*j]);
    if (!contem_texto(destino, ferro)) destino.push_back(ferro);
}

bool excluir(Json& dados, const std::string& ferro, const std::string& cidade) {
    if (!dados.is_array()) return false;
    const std::string alvo = text::upper(cidade);
    for (std::size_t i = 0; i < dados.size(); ++i) {
        // Goes on to later entries of the same city when one lacks the brand, where renomear and
        // mover look at the first entry alone.
        if (!dados[i].is_object() || text::upper(cidade_de(dados[i])) != alvo) continue;
        Json& ferros = ferros_de(dados[i]);
        if (auto p = posicao_ferro(ferros, ferro)) {
            ferros.erase(*p);
            if (ferros.empty()) dados.erase(i);
            return true;
        }
    }
    return false;
}

namespace {

// Takes the brand out of the first entry of the (normalised) city that holds
// it; answers the value as it was stored.
std::optional<Json> retirar_do_lote(Json& dados, const std::string& ferro, const std::string& cidade_normalizada) {
    for (std::size_t i = 0; i < dados.size(); ++i) {
        // The stored city is normalised here but the argument is not, so callers must pass it
        // already normalised or nothing matches.
        if (!dados[i].is_object() || utils::normalize_city_name(cidade_de(dados[i])) != cidade_normalizada) continue;
        Json& ferros = ferros_de(dados[i]);
        if (auto p = posicao_no_lote(ferros, ferro)) {
            // Copied before the erase, which destroys the stored value. Keeping the value and not
            // its text lets mover_lote put a number back as a number.
            Json valor = ferros[*p];
            ferros.erase(*p);
            if (ferros.empty()) dados.erase(i);
            return valor;
        }
    }
    return std::nullopt;
}

}  // namespace

int mover_lote(Json& dados, const std::vector<Alteracao>& alteracoes) {
    if (!dados.is_array()) dados = Json::array();
    int movidos = 0;
    // Changes apply in order, each seeing the result of those before: a brand sent from A to B and
    // then from B to C ends in C and counts twice.
    for (const auto& a : alteracoes) {
        const std::string origem = utils::normalize_city_name(a.cidade_origem);
        const std::string destino = utils::normalize_city_name(a.nova_cidade);
        if (origem == destino) continue;
        auto valor = retirar_do_lote(dados, a.ferro, origem);
        if (!valor) continue;
        auto j =
            primeira_entrada(dados, [&](const std::string& c) { return utils::normalize_city_name(c) == destino; });
        if (!j) {
            dados.push_back({{"cidade", destino}, {"ferros", Json::array({*valor})}});
        } else {
            Json& ferros = ferros_de(dados[*j]);
            // A brand already in the new city is not doubled, but it has left the origin, so it
            // still counts as moved.
            if (!contem_texto(ferros, texto_ferro(*valor))) ferros.push_back(*valor);
        }
        ++movidos;
    }
    return movidos;
}

bool apagar_do_lote(Json& dados, const std::string& ferro, const std::string& cidade) {
    if (!dados.is_array()) return false;
    return retirar_do_lote(dados, ferro, utils::normalize_city_name(cidade)).has_value();
}

std::vector<Item> itens(const Json& dados) {
    std::vector<Item> out;
    if (!dados.is_array()) return out;
    for (const auto& entrada : dados) {
        if (!entrada.is_object()) continue;
        const std::string cidade = cidade_de(entrada);
        const auto it = entrada.find("ferros");
        if (it == entrada.end() || !it->is_array()) continue;
        for (const auto& f : *it) {
            // 999999 stays for a text that parse_int cannot read, which puts such brands after the
            // smaller numbers; a brand numbered 1000000 would still come after them.
            Item item{texto_ferro(f), cidade, 999999};
            if (f.is_number_integer()) item.ordem = f.get<long long>();
            else if (auto n = text::parse_int(item.ferro)) item.ordem = *n;
            out.push_back(std::move(item));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.ordem < b.ordem; });
    return out;
}

}  // namespace ferros_cidade
