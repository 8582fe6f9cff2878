// The one save worker thread, its loop and the save job. A job carries its own
// copy of the record; the worker keeps the order, retries failing writes and
// keeps new records that still fail in the pending list on disk.

#include <QMessageBox>

#include <chrono>
#include <exception>
#include <memory>

#include "core/logging_config.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "store/pending_saves.hpp"
#include "store/records/form_record.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace {

using Clock = std::chrono::steady_clock;

// A later save tries the pending records again at most this often while they fail.
constexpr auto kIntervaloEntreTentativas = std::chrono::seconds(2);

constexpr const char* kExplicacaoIndice =
    "A tabela foi recarregada porque os índices mudaram após uma exclusão ou atualização. Abra o registro "
    "novamente e tente salvar.";
constexpr const char* kExplicacaoPendente =
    "O lote não foi perdido: ele aguarda na lista de pendentes e será gravado, na ordem em que foi digitado, "
    "assim que o arquivo de registros puder ser escrito.";

auto log() { return logging_config::get_logger("salvamento"); }

// What the worker alone touches once it runs.
struct EstadoGravacao {
    explicit EstadoGravacao(std::filesystem::path arquivo) : pendentes(std::move(arquivo)) {}
    pending_saves::SalvamentosPendentes pendentes;
    Clock::time_point ultima_falha{};
    bool falhando = false;
};

struct SaveWorkerState {
    std::shared_ptr<EstadoGravacao> estado;
};

struct TarefaSalvar {
    std::optional<std::string> record_id;
    Json registro;
    std::string modo;
    std::string linha;
    std::optional<edicao_registro::RegistroAberto> aberto;
};

std::filesystem::path arquivo_pendentes() {
    try {
        return pending_saves::caminho_padrao();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return utils::get_app_path() / std::string(pending_saves::ARQUIVO);
    }
}

OpResult escrever_novo(Json& registro) {
    try {
        return database::salvar_registro_rapido(registro);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    } catch (...) {
        return OpResult::failure("erro desconhecido ao salvar");
    }
}

OpResult escrever_edicao(const std::string& id, const Json& registro,
                         const std::optional<edicao_registro::RegistroAberto>& aberto) {
    try {
        if (aberto) return edicao_registro::atualizar_se_inalterado(*aberto, registro);
        return database::atualizar_lote(id, registro);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    } catch (...) {
        return OpResult::failure("erro desconhecido ao atualizar");
    }
}

void avisar_erro(MainWindow& w, const std::string& mensagem) {
    w.timers.post([&w, mensagem] {
        try {
            QMessageBox::critical(w.janela_principal, "Erro ao Salvar", QString::fromStdString(mensagem));
        } catch (...) {
        }
    });
}

void agendar_recarga(MainWindow& w, const std::string& modo) {
    w.timers.post([&w, modo] { _agendar_reload_treeview(w, modo); });
}

// Writes the pending records from the first on; those written leave the list
// and their rows stop showing as unsaved.
void reenviar(MainWindow& w, EstadoGravacao& e) {
    if (e.pendentes.vazio()) return;
    OpResult falha = OpResult::success();
    auto gravados = e.pendentes.reenviar(escrever_novo, &falha);
    e.falhando = !falha.ok;
    if (e.falhando) e.ultima_falha = Clock::now();
    if (gravados.empty()) return;
    log()->info("{} registro(s) pendente(s) gravado(s); {} ainda pendente(s)", gravados.size(), e.pendentes.tamanho());
    std::vector<std::string> linhas;
    for (const auto& p : gravados) linhas.push_back(p.linha);
    w.timers.post([&w, linhas, restantes = e.pendentes.tamanho()] {
        for (const auto& l : linhas) _marcar_linha_gravada(w, l);
        _atualizar_pendentes(w, restantes);
        _agendar_reload_treeview(w, "novo");
    });
}

// Keeps a new record in the pending list and shows its row as unsaved; the
// first record of a run of failures also tells the person.
void guardar_pendente(MainWindow& w, EstadoGravacao& e, TarefaSalvar t, const std::optional<std::string>& erro) {
    LinhaNaoSalva linha{form_record::textos_da_linha(t.registro), json_utils::get_text(t.registro, "ESPÉCIE")};
    e.pendentes.adicionar({t.registro, t.linha});
    log()->warn("Registro mantido entre os pendentes ({} na lista){}", e.pendentes.tamanho(),
                erro ? ": " + *erro : std::string());
    std::string mensagem = erro ? *erro : "Há lotes anteriores ainda não gravados.";
    if (mensagem.empty()) mensagem = "Não foi possível gravar o registro.";
    mensagem += std::string("\n\n") + kExplicacaoPendente;
    if (e.pendentes.falha_ao_gravar())
        mensagem += "\n\nA lista de pendentes não pôde ser gravada em " + e.pendentes.arquivo().string() +
                    ": mantenha o programa aberto até o lote ser gravado.";
    w.timers.post([&w, id = t.linha, linha = std::move(linha), mensagem, pendentes = e.pendentes.tamanho()] {
        _marcar_linha_nao_salva(w, id, linha);
        _atualizar_pendentes(w, pendentes);
        auto& st = w.feature_state<SalvamentoUiState>();
        if (st.aviso_mostrado) return;
        st.aviso_mostrado = true;
        QMessageBox::critical(w.janela_principal, "Erro ao Salvar", QString::fromStdString(mensagem));
    });
}

void gravar_novo(MainWindow& w, EstadoGravacao& e, TarefaSalvar t) {
    // Earlier records of the same file still waiting go first, so the file
    // keeps the typing order.
    const std::string arquivo = pending_saves::arquivo_do_registro(t.registro);
    if (e.pendentes.aguardando(arquivo)) {
        if (!e.falhando || Clock::now() - e.ultima_falha >= kIntervaloEntreTentativas) reenviar(w, e);
        if (e.pendentes.aguardando(arquivo)) {
            guardar_pendente(w, e, std::move(t), std::nullopt);
            return;
        }
    }
    const OpResult r =
        pending_saves::com_tentativas([&] { return escrever_novo(t.registro); }, pending_saves::ESPERAS_MS);
    if (r.ok) {
        agendar_recarga(w, t.modo);
        return;
    }
    e.falhando = true;
    e.ultima_falha = Clock::now();
    guardar_pendente(w, e, std::move(t), r.message);
}

void gravar_edicao(MainWindow& w, const TarefaSalvar& t) {
    const OpResult r = pending_saves::com_tentativas(
        [&] { return escrever_edicao(*t.record_id, t.registro, t.aberto); }, pending_saves::ESPERAS_MS,
        [](const OpResult& falha) { return !pending_saves::indice_obsoleto(falha.message); });
    if (r.ok) {
        agendar_recarga(w, t.modo);
        return;
    }
    std::string mensagem = r.message;
    if (pending_saves::indice_obsoleto(mensagem)) {
        mensagem += std::string("\n\n") + kExplicacaoIndice;
        w.timers.post([&w] { _reload_treeview_preserving_filters(w); });
    }
    log()->warn("Falha ao atualizar {}: {}", *t.record_id, r.message);
    avisar_erro(w, mensagem);
}

// Once the worker is done with a new lot (written, or kept in the pending list,
// which marks its row unsaved first), its row may be looked up in the file.
struct FimDaGravacao {
    MainWindow& w;
    std::string linha;
    ~FimDaGravacao() {
        if (linha.empty()) return;
        try {
            w.timers.post([&w = w, linha = linha] { w.feature_state<SalvamentoUiState>().linhas_a_gravar.erase(linha); });
        } catch (...) {
        }
    }
};

void executar_tarefa(MainWindow& w, EstadoGravacao& e, TarefaSalvar t) {
    if (t.record_id) {
        gravar_edicao(w, t);
        return;
    }
    FimDaGravacao fim{w, t.linha};
    _autofill_context_from_gta(w, t.registro);
    gravar_novo(w, e, std::move(t));
}

std::shared_ptr<EstadoGravacao> estado_do_trabalhador(MainWindow& w) {
    auto& st = w.feature_state<SaveWorkerState>();
    if (!st.estado) st.estado = std::make_shared<EstadoGravacao>(arquivo_pendentes());
    return st.estado;
}

}  // namespace

void _ensure_save_worker(MainWindow& w) {
    bool expected = false;
    if (!w._save_worker_started.compare_exchange_strong(expected, true)) return;
    auto estado = estado_do_trabalhador(w);
    // Lots an earlier run could not write: shown as unsaved and written first.
    try {
        estado->pendentes.carregar();
        estado->pendentes.nomear_linhas([&w](const Json& registro) {
            const std::string id = _novo_iid_temporario(w);
            _marcar_linha_nao_salva(
                w, id, {form_record::textos_da_linha(registro), json_utils::get_text(registro, "ESPÉCIE")});
            return id;
        });
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    w._save_worker_thread = std::thread([&w] { _save_worker_loop(w); });
    if (!estado->pendentes.vazio()) {
        _atualizar_pendentes(w, estado->pendentes.tamanho());
        _reenviar_salvamentos_pendentes(w);
    }
}

void _enqueue_save_task(MainWindow& w, const std::optional<std::string>& record_id, const Json& registro,
                        const std::string& modo, const std::string& linha,
                        const std::optional<edicao_registro::RegistroAberto>& aberto) {
    try {
        _ensure_save_worker(w);
        auto estado = estado_do_trabalhador(w);
        TarefaSalvar t{record_id, registro, modo, linha, aberto};
        const bool novo = !record_id && !linha.empty();
        if (w._save_queue->put([&w, estado, t = std::move(t)]() mutable { executar_tarefa(w, *estado, std::move(t)); }) &&
            novo)
            w.feature_state<SalvamentoUiState>().linhas_a_gravar.insert(linha);
        // The grid's merged table is about to be stale: the next load reads the files.
        _invalidate_tree_df_cache(w);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

void _reenviar_salvamentos_pendentes(MainWindow& w) {
    try {
        auto estado = estado_do_trabalhador(w);
        w._save_queue->put([&w, estado] { reenviar(w, *estado); });
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

void _save_worker_loop(MainWindow& w) {
    auto queue = w._save_queue;
    if (!queue) return;
    while (auto job = queue->get()) {
        try {
            (*job)();
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        } catch (...) {
            logging_config::log_ignored("erro desconhecido no salvamento em segundo plano");
        }
        queue->task_done();
    }
}

}  // namespace ui
