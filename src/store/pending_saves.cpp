/*
 * Queues records whose write failed, mirrors the queue in a JSON file and writes them again later
 * in order. `carregar` fills the queue from disk; `adicionar` and `reenviar` change it and call
 * `gravar`, which rebuilds the whole file from memory. Grid rows stay in memory only, so loaded
 * records have none until `nomear_linhas` runs. `com_tentativas` is a separate, blocking retry
 * loop that doesn't touch the queue.
 */
#include "store/pending_saves.hpp"

#include <set>
#include <thread>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "store/records/edicao_registro.hpp"

namespace pending_saves {

namespace {

auto log() { return logging_config::get_logger("salvamentos_pendentes"); }

}  // namespace

bool indice_obsoleto(std::string_view mensagem) {
    // Failures are told apart by their message text, so rewording one of these messages where it
    // is produced would make this answer false.
    return text::contains(mensagem, "Índice inválido") || text::contains(mensagem, "Arquivo não encontrado") ||
           text::contains(mensagem, edicao_registro::REGISTRO_ALTERADO);
}

OpResult com_tentativas(const std::function<OpResult()>& tentativa, std::span<const int> esperas_ms,
                        const std::function<bool(const OpResult&)>& repetir) {
    // With pauses of 500 and 1500 ms this makes up to three attempts and sleeps up to two seconds
    // in the calling thread; with no pauses it makes exactly one.
    OpResult r = tentativa();
    for (int espera : esperas_ms) {
        // An empty `repetir` tests false, so without one any failure is tried again.
        if (r.ok || (repetir && !repetir(r))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(espera));
        r = tentativa();
    }
    return r;
}

std::string arquivo_do_registro(const Json& registro) {
    std::string especie = json_utils::get_text(registro, "ESPÉCIE");
    if (especie.empty()) especie = json_utils::get_text(registro, "ESPECIE");
    return config::species_file_key(especie);
}

fs::path caminho_padrao(const config::CompanyArg& company_id) {
    return config::get_company_data_dir(company_id) / std::string(ARQUIVO);
}

SalvamentosPendentes::SalvamentosPendentes(fs::path arquivo) : arquivo_(std::move(arquivo)) {}

void SalvamentosPendentes::carregar() {
    std::error_code ec;
    if (!fs::exists(arquivo_, ec)) return;
    const auto lido = json_utils::read_file(arquivo_);
    bool valido = lido && lido->is_array();
    if (valido) {
        // One element that is not an object rejects the whole list; an empty array is valid.
        for (const auto& r : *lido) valido = valido && r.is_object();
    }
    if (!valido) {
        // Moved away because the next `gravar` would otherwise replace or delete it.
        fs::path aparte = arquivo_;
        aparte += ".bad";
        fs::rename(arquivo_, aparte, ec);
        log()->error("Lista de salvamentos pendentes ilegível; guardada como {}", aparte.string());
        return;
    }
    // Appends without clearing, so this belongs before the first `adicionar` and must run once: a
    // second call would list each record twice.
    for (const auto& r : *lido) itens_.push_back({r, ""});
    if (!itens_.empty()) log()->warn("{} registro(s) ainda não gravado(s) de uma sessão anterior", itens_.size());
}

void SalvamentosPendentes::nomear_linhas(const std::function<std::string(const Json& registro)>& nomear) {
    for (auto& p : itens_)
        if (p.linha.empty()) p.linha = nomear(p.registro);
}

void SalvamentosPendentes::adicionar(Pendente p) {
    itens_.push_back(std::move(p));
    gravar();
}

bool SalvamentosPendentes::aguardando(const std::string& arquivo) const {
    for (const auto& p : itens_)
        if (arquivo_do_registro(p.registro) == arquivo) return true;
    return false;
}

std::deque<Pendente> SalvamentosPendentes::reenviar(const Escritor& escrever, OpResult* falha) {
    std::deque<Pendente> gravados;
    std::set<std::string> retidos;  // files whose earlier record failed in this pass
    for (auto it = itens_.begin(); it != itens_.end();) {
        // Taken before the write, since `escrever` gets the record by non-const reference and may
        // change the field the key comes from.
        const std::string arquivo = arquivo_do_registro(it->registro);
        // With A1, B1, A2 queued and A1 failing, B1 is still written, while A2 stays behind A1
        // untried.
        if (retidos.count(arquivo)) {
            ++it;
            continue;
        }
        OpResult r;
        try {
            r = escrever(it->registro);
        } catch (const std::exception& e) {
            // An exception counts as a failed write, so the record stays queued and the pass goes
            // on with the other files.
            r = OpResult::failure(e.what());
        }
        if (!r.ok) {
            if (falha) *falha = r;
            retidos.insert(arquivo);
            ++it;
            continue;
        }
        gravados.push_back(std::move(*it));
        it = itens_.erase(it);
        // Rewritten per record, not once at the end, so a process that dies mid-pass does not find
        // the earlier ones still listed and write them twice.
        gravar();
    }
    return gravados;
}

void SalvamentosPendentes::gravar() {
    std::error_code ec;
    if (itens_.empty()) {
        // Removing a file that does not exist sets no error, so an empty list with no file counts
        // as success.
        fs::remove(arquivo_, ec);
        falha_ao_gravar_ = static_cast<bool>(ec);
        return;
    }
    Json lista = Json::array();
    for (const auto& p : itens_) lista.push_back(p.registro);
    const OpResult r = database::write_file_atomic(arquivo_, json_utils::dumps_indented(lista, 2));
    // The queue itself is untouched by a failure, and the next call writes it whole, which makes
    // up for this one.
    falha_ao_gravar_ = !r.ok;
    if (!r.ok) log()->error("Erro ao gravar salvamentos pendentes em {}: {}", arquivo_.string(), r.message);
}

}  // namespace pending_saves
