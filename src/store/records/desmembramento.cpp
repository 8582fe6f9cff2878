/*
 * Turns one stored row into a split and then writes it. The planning half touches no file:
 * linha_da_tabela names the cells, disponivel reads the counts, and either validar followed by
 * planejar (typed amounts) or planejar_automatico (corral search) fills a Plano with the JSON of
 * both records. gravar is the step that reads and writes the record files. It needs the same row
 * that the plan was built from, because it compares those cells with the file before writing.
 */
#include "store/records/desmembramento.hpp"

#include <stdexcept>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "store/records/edicao_registro.hpp"

namespace desmembramento {

namespace {

auto log() { return logging_config::get_logger("desmembramento"); }

// A missing column reads the same as an empty cell. The static text exists so that a reference can
// be returned in that case; otherwise the reference points into linha and lives no longer than it.
const std::string& celula(const Linha& linha, std::string_view coluna) {
    static const std::string vazio;
    for (const auto& [c, v] : linha)
        if (c == coluna) return v;
    return vazio;
}

std::string contagem_texto(long long n) { return n > 0 ? std::to_string(n) : std::string(); }

// The row's "CURRAL" as the split reads it.
std::string curral_texto(const Linha& linha) { return text::trim(edicao_registro::limpar_valor(celula(linha, "CURRAL"))); }

// Counts and corral of one part, as both records are written.
void escrever_parte(Json& destino, const Contagens& parte, const std::string& curral) {
    destino["MACHOS"] = contagem_texto(parte.machos);
    destino["FÊMEAS"] = contagem_texto(parte.femeas);
    // Unlike the two counts, a total of 0 is written as "0", not as empty text.
    destino["TOTAL"] = std::to_string(parte.total());
    destino["CURRAL"] = curral;
}

Json copia_da_linha(const Linha& linha) {
    Json j = Json::object();
    for (const auto& [c, v] : linha) j[c] = v;
    return j;
}

// The accented key wins, and a value of blanks falls through to the next key. This must pick the
// species as salvar_registro does, since gravar snapshots the file chosen here; a different choice
// would leave the appended record outside the snapshot.
std::string especie_do_registro(const Json& registro) {
    for (const char* chave : {"ESPÉCIE", "ESPECIE"}) {
        const std::string s = text::trim(json_utils::get_text(registro, chave));
        if (!s.empty()) return s;
    }
    return "";
}

// A typed amount: digits only give their number; nothing when they do not fit.
std::optional<long long> quantidade(std::string_view digitado) {
    const std::string s = text::trim(digitado);
    // "-3" or "2.5" is not all digits and so counts as 0, while an empty result is kept for digit
    // texts too large for the number type. validar tells these two cases apart.
    if (!text::is_ascii_digits(s)) return 0;
    return text::parse_int(s);
}

// An absent number gives an empty text instead of a bare "M:", which planejar_automatico relies on
// to detect a side without a corral.
std::string lado(const char* prefixo, const std::optional<std::string>& numero) {
    return numero ? prefixo + *numero : std::string();
}

// The table's row still holds every cell that was read (a column added to the
// file since then does not count as a change).
bool mesma_linha(const TextTable& tabela, std::size_t linha, const Linha& lido) {
    if (linha >= tabela.row_count()) return false;
    for (const auto& [coluna, valor] : lido) {
        const auto c = tabela.column_index(coluna);
        // Cells are compared as exact text, and a column that has disappeared from the file also
        // counts as a change.
        if (!c || tabela.cell(linha, *c) != valor) return false;
    }
    return true;
}

}  // namespace

Linha linha_da_tabela(const TextTable& tabela, std::size_t linha) {
    Linha out;
    if (linha >= tabela.row_count()) return out;
    out.reserve(tabela.column_count());
    for (std::size_t c = 0; c < tabela.column_count(); ++c) out.emplace_back(tabela.columns()[c], tabela.cell(linha, c));
    return out;
}

Contagens disponivel(const Linha& linha) {
    return {edicao_registro::contagem(celula(linha, "MACHOS")), edicao_registro::contagem(celula(linha, "FÊMEAS"))};
}

// The first failing check decides the message, males before females: with 5 males and 3 females
// held, typing 6 and 4 reports only the males. Typing exactly 5 and 3 passes, and planejar then
// creates no new record.
Validacao validar(std::string_view machos_digitados, std::string_view femeas_digitados, const Contagens& d) {
    Validacao v;
    const auto machos = quantidade(machos_digitados);
    const auto femeas = quantidade(femeas_digitados);
    if (!machos || !femeas) {
        v.caixa = Validacao::Caixa::erro;
        v.mensagem = std::string(VALORES_INVALIDOS);
        return v;
    }
    if (*machos == 0 && *femeas == 0) {
        v.caixa = Validacao::Caixa::aviso;
        v.mensagem = std::string(INFORME_QUANTIDADE);
        return v;
    }
    if (*machos > d.machos) {
        v.caixa = Validacao::Caixa::erro;
        v.mensagem = "Quantidade de Machos (" + std::to_string(*machos) + ") maior que o disponível (" +
                     std::to_string(d.machos) + ").";
        return v;
    }
    if (*femeas > d.femeas) {
        v.caixa = Validacao::Caixa::erro;
        v.mensagem = "Quantidade de Fêmeas (" + std::to_string(*femeas) + ") maior que o disponível (" +
                     std::to_string(d.femeas) + ").";
        return v;
    }
    v.separar = Contagens{*machos, *femeas};
    return v;
}

// For "M:3 F:5", a part with males only gets "3", without the prefix, and a part with both sexes
// gets "M:3 F:5". A plain "7" stands for both sides, so every part holding animals keeps "7".
std::string curral_da_parte(std::string_view curral_armazenado, const Contagens& parte) {
    const std::string texto = text::trim(edicao_registro::limpar_valor(curral_armazenado));
    const auto partes = edicao_registro::partes_curral(texto);
    const std::string machos = partes.misto() ? partes.machos.value_or("") : texto;
    const std::string femeas = partes.misto() ? partes.femeas.value_or("") : texto;
    if (parte.machos > 0 && parte.femeas > 0) {
        // A side the corral does not name leaves the other one alone.
        if (machos == femeas || femeas.empty()) return machos.empty() ? texto : machos;
        if (machos.empty()) return femeas;
        return "M:" + machos + " F:" + femeas;
    }
    if (parte.machos > 0) return machos.empty() ? texto : machos;
    if (parte.femeas > 0) return femeas.empty() ? texto : femeas;
    return "";
}

// Expects amounts that validar accepted, as the subtraction is not checked here. From 10 males and
// 4 females, separating 3 and 4 leaves "7", "" and total "7" for the new record, and "3", "4" and
// "7" for the clicked one.
Plano planejar(const Linha& linha, const Contagens& separar) {
    const Contagens tem = disponivel(linha);
    const Contagens resto{tem.machos - separar.machos, tem.femeas - separar.femeas};
    const std::string curral = curral_texto(linha);
    Plano p;
    p.novo = copia_da_linha(linha);
    escrever_parte(p.novo, resto, curral_da_parte(curral, resto));
    p.salvar_novo = resto.total() > 0;
    escrever_parte(p.atualizacao, separar, curral_da_parte(curral, separar));
    return p;
}

std::optional<Plano> planejar_automatico(const Linha& linha, std::string_view termo_curral) {
    const std::string curral = curral_texto(linha);
    const char fica = edicao_registro::lado_buscado(curral, termo_curral);
    if (!fica) return std::nullopt;
    const auto partes = edicao_registro::partes_curral(curral);
    const Contagens tem = disponivel(linha);
    // The automatic split never divides a sex: each part takes all animals of its side.
    const Contagens machos{tem.machos, 0}, femeas{0, tem.femeas};
    const std::string curral_machos = lado("M:", partes.machos), curral_femeas = lado("F:", partes.femeas);

    const bool ficam_machos = fica == 'M';
    const Contagens clicado = ficam_machos ? machos : femeas;
    const Contagens novo = ficam_machos ? femeas : machos;
    std::string curral_clicado = ficam_machos ? curral_machos : curral_femeas;
    std::string curral_novo = ficam_machos ? curral_femeas : curral_machos;
    // A side without a corral number takes the other side's corral.
    if (curral_clicado.empty()) curral_clicado = curral_novo;
    // Runs after the clicked side was filled, so it changes something only when the new side alone
    // had no number. With only "F:5" known, both records get "F:5".
    if (curral_novo.empty()) curral_novo = curral_clicado;

    Plano p;
    p.novo = copia_da_linha(linha);
    escrever_parte(p.novo, novo, curral_novo);
    // If the other sex has no animals, only the clicked record is rewritten.
    p.salvar_novo = novo.total() > 0;
    escrever_parte(p.atualizacao, clicado, curral_clicado);
    return p;
}

Gravacao gravar(const Plano& plano, const std::string& id, const std::filesystem::path& arquivo, std::size_t linha,
                const Linha& lido) {
    using Etapa = Gravacao::Etapa;
    try {
        // The named variable keeps the lock until the try block ends, joining the check, the
        // append, the update and the undo into one unit.
        auto hold = database::csv_lock();

        // The row must still be the one that was read: an index gone stale would
        // otherwise split another lot (or, after the append, the new record itself).
        auto agora = database::safe_read_csv(arquivo);
        if (!agora) return {Etapa::atualizacao, agora.error};
        if (!mesma_linha(agora.table, linha, lido)) return {Etapa::atualizacao, std::string(REGISTRO_ALTERADO)};

        // Stays empty when no new record is planned, which is how the failure path knows there is
        // nothing to undo.
        std::optional<database::FileSnapshot> antes;
        std::string especie;
        if (plano.salvar_novo) {
            especie = especie_do_registro(plano.novo);
            const auto destino = database::_get_company_csv_or_global(especie);
            if (!destino) return {Etapa::novo_registro, std::string(db_curral::SEM_CAMINHO)};
            std::string erro;
            // Taken before the save, because afterwards the file would already contain the new
            // record.
            antes = database::snapshot_file(*destino, &erro);
            if (!antes) return {Etapa::novo_registro, erro};
            const OpResult salvo = database::salvar_registro(plano.novo);
            if (!salvo) return {Etapa::novo_registro, salvo.message};
        }

        // Appending first is harmless to the id: the new row goes to the end, so the clicked row
        // keeps its position.
        const OpResult atualizado = database::atualizar_parcial(id, plano.atualizacao);
        if (atualizado) return {};

        std::string mensagem = atualizado.message;
        if (antes) {
            const OpResult desfeito = database::restore_file(*antes);
            if (desfeito) {
                // The save had already refreshed the species' internal copy with the new record,
                // so the copy is rebuilt from the restored file. A failure here is only logged, as
                // the record files themselves are right again.
                const OpResult copia = database::save_internal_copy_for_apps(
                    especie.empty() ? std::nullopt : std::optional<std::string>(especie));
                if (!copia) log()->warn("Erro ao refazer cópia interna após desfazer desmembramento: {}", copia.message);
            } else {
                log()->error("Novo registro do desmembramento não pôde ser retirado de {}: {}",
                             antes->path.string(), desfeito.message);
                mensagem += "\nO novo registro não pôde ser retirado: " + desfeito.message;
            }
        }
        return {Etapa::atualizacao, mensagem};
    } catch (const std::exception& e) {
        return {Etapa::atualizacao, e.what()};
    }
}

}  // namespace desmembramento
