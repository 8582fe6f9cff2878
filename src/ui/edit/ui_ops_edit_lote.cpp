// The batch update of the selected records: the form's values collected and
// confirmed on the UI thread, the grid changed at once, the record files
// written on a background thread, and the result told through UI timers.

#include <QLineEdit>
#include <QMessageBox>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/records/atualizacao_lote.hpp"
#include "store/records/grid_rows.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace {

constexpr int kAvisoMs = 2000;
constexpr int kRecargaMs = 3000;
constexpr std::string_view AVISO_ALVO_NAO_GRAVADO =
    "Um dos registros selecionados ainda está sendo gravado. Aguarde um instante e tente novamente.";

auto log() { return logging_config::get_logger("edicao"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// The batch writes still running; the window waits for them when it goes.
struct GravacoesEmLote {
    struct Tarefa {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> terminada;
    };
    std::vector<Tarefa> tarefas;
    TimerId recarga_after_id = 0;

    void iniciar(std::function<void()> corpo) {
        std::erase_if(tarefas, [](Tarefa& t) {
            if (!t.terminada->load()) return false;
            if (t.thread.joinable()) t.thread.join();
            return true;
        });
        auto terminada = std::make_shared<std::atomic<bool>>(false);
        std::thread th([corpo = std::move(corpo), terminada] {
            corpo();
            terminada->store(true);
        });
        tarefas.push_back({std::move(th), std::move(terminada)});
    }
    ~GravacoesEmLote() {
        for (auto& t : tarefas)
            if (t.thread.joinable()) t.thread.join();
    }
};

std::vector<std::string> registros_alvo(MainWindow& w) {
    std::vector<std::string> alvos;
    for (const auto& iid : w.persistent_selection)
        if (!grid_rows::is_city_iid(iid)) alvos.push_back(iid);
    if (w.item_id_em_edicao && std::find(alvos.begin(), alvos.end(), *w.item_id_em_edicao) == alvos.end())
        alvos.push_back(*w.item_id_em_edicao);
    return alvos;
}

// The stored id of each target, a temporary row's once the save worker wrote
// it; false when one of them is in no file yet.
bool ids_gravados(MainWindow& w, const std::vector<std::string>& alvos, std::vector<std::string>& gravados) {
    gravados.clear();
    for (const auto& id : alvos) {
        if (!grid_rows::is_temp_iid(id)) {
            gravados.push_back(id);
            continue;
        }
        auto real = _resolve_real_iid_from_temp(w, id);
        if (!real) return false;
        gravados.push_back(std::move(*real));
    }
    return true;
}

// The form's values to write, in order. The date, the hour and the species are
// always filled: they count only when the person changed them.
Json valores_do_formulario(MainWindow& w) {
    const auto& st = w.feature_state<EdicaoState>();
    Json novos = Json::object();
    for (const auto& [chave, coluna] : atualizacao_lote::CAMPOS()) {
        auto* e = w.campos_entrada_lote.get_as<QLineEdit>(chave);
        if (!e) continue;
        const std::string texto = text::trim(e->text().toStdString());
        if (chave == "hora" && !st.hora_digitada && texto == st.hora_base) continue;
        if (chave == "curral" && w.item_id_em_edicao && st.curral_carregado && texto == *st.curral_carregado) continue;
        if (auto v = atualizacao_lote::valor_do_campo(texto)) novos[coluna] = *v;
    }
    if (w.entrada_data_principal) {
        const std::string data = text::trim(w.entrada_data_principal->text().toStdString());
        if (!data.empty() && data != st.data_base) novos["DATA"] = data;
    }
    if (st.especie_alterada) {
        const std::string especie = _clean_species(w, w.especie_selecionada_var.get());
        if (!especie.empty() && especie != GERENCIAR_ESPECIES) novos["ESPÉCIE"] = especie;
    }
    return novos;
}

// The rows still in the grid show their new texts at once.
void mostrar_na_grade(MainWindow& w, const std::vector<atualizacao_lote::Alvo>& linhas) {
    if (!w.treeview_dados) return;
    RecordGridModel* model = w.treeview_dados->grid_model();
    for (const auto& linha : linhas) {
        const GridRow* row = model->find(linha.id);
        if (!row) continue;
        std::vector<std::string> valores = row->values;
        valores.resize(std::max(valores.size(), model->columns().size()));
        for (auto it = linha.valores.begin(); it != linha.valores.end(); ++it) {
            std::string coluna = it.key();
            // A row shown through one side of a mixed lot shows that side's corral.
            if (coluna == grid_rows::TARGET_MACHOS || coluna == grid_rows::TARGET_FEMEAS) coluna = "CURRAL";
            const int c = model->column_index(coluna);
            if (c >= 0) valores[static_cast<std::size_t>(c)] = json_utils::get_text(linha.valores, it.key());
        }
        model->set_values(linha.id, std::move(valores));
    }
}

void mostrar_resultado(MainWindow& w, const atualizacao_lote::Resultado& r, int mistos) {
    const auto aviso = atualizacao_lote::aviso_do_resultado(r, mistos);
    // Rows whose writes failed show what the files hold again at once.
    if (!aviso.sucesso || !r.erros.empty()) filtrar_treeview(w);
    if (!aviso.sucesso) {
        QMessageBox::critical(w.janela_principal, q(aviso.titulo), q(aviso.texto));
        return;
    }
    auto& st = w.feature_state<GravacoesEmLote>();
    w.timers.cancel(st.recarga_after_id);
    st.recarga_after_id = w.timers.after(kRecargaMs, [&w] {
        w.feature_state<GravacoesEmLote>().recarga_after_id = 0;
        filtrar_treeview(w);
    });
    mostrar_aviso_temporario(w, aviso.titulo, aviso.texto, kAvisoMs);
}

void mostrar_falha_fatal(MainWindow& w, const std::string& erro) {
    filtrar_treeview(w);
    const auto aviso = atualizacao_lote::aviso_de_falha_fatal(erro);
    QMessageBox::critical(w.janela_principal, q(aviso.titulo), q(aviso.texto));
}

}  // namespace

void atualizar_lote_handler(MainWindow& w) {
    // 1. The records.
    const std::vector<std::string> alvos = registros_alvo(w);
    if (alvos.empty()) {
        QMessageBox::warning(w.janela_principal, "Aviso", "Selecione pelo menos um registro na tabela para atualizar.");
        return;
    }

    // 2-3. The values, readable and confirmed.
    if (w.entrada_data_principal) formatar_entrada_generico(w.entrada_data_principal, "DD/MM/AAAA", "/");
    if (!_campos_legiveis(w, _clean_species(w, w.especie_selecionada_var.get()))) return;
    const Json novos = valores_do_formulario(w);
    if (novos.empty()) {
        QMessageBox::warning(w.janela_principal, "Aviso",
                             "Preencha algum dado no formulário para aplicar nos registros selecionados.");
        return;
    }
    // A row typed since the last reload is still shown under its temporary id:
    // it is written as the stored record it became. While one of them is in no
    // file yet nothing is asked, cleared or written.
    std::vector<std::string> gravados;
    if (!ids_gravados(w, alvos, gravados)) {
        QMessageBox::warning(w.janela_principal, "Aviso", q(std::string(AVISO_ALVO_NAO_GRAVADO)));
        return;
    }
    const auto resposta =
        QMessageBox::question(w.janela_principal, "Confirmar Atualização em Lote",
                              q(atualizacao_lote::texto_confirmacao(alvos.size(), novos)),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (resposta != QMessageBox::Yes) return;

    // 4. Each row's values, addressed by its stored id (resolved above).
    std::vector<atualizacao_lote::Alvo> linhas, na_grade;
    int mistos = 0;
    const RecordGridModel* model = w.treeview_dados ? w.treeview_dados->grid_model() : nullptr;
    for (std::size_t i = 0; i < alvos.size(); ++i) {
        const std::string& id = alvos[i];
        std::optional<std::string> alvo;
        if (const auto* t = w._row_curral_target_by_iid.find(id)) alvo = *t;
        std::string curral_exibido;
        if (const GridRow* row = model ? model->find(id) : nullptr; row && row->values.size() > grid_rows::C_CURRAL)
            curral_exibido = row->values[grid_rows::C_CURRAL];
        auto v = atualizacao_lote::valores_da_linha(novos, alvo, curral_exibido);
        if (v.curral_misto_ignorado) ++mistos;
        na_grade.push_back({id, v.valores});
        linhas.push_back({gravados[i], std::move(v.valores)});
    }

    // 5-6. The grid at once, then the selection, the statistics and the form.
    try {
        mostrar_na_grade(w, na_grade);
    } catch (const std::exception& e) {
        log()->warn("Erro ao atualizar linhas da tabela: {}", e.what());
    }
    atualizar_listas_memoria(w, novos);
    w.persistent_selection.clear();
    atualizar_resumo_selecao(w);
    if (w.treeview_dados) w.treeview_dados->clear_row_selection();
    atualizar_estatisticas(w);
    limpar_tudo(w, false);

    // 7-8. The files, in the background; the result comes back on the UI thread.
    w.feature_state<GravacoesEmLote>().iniciar([&w, linhas = std::move(linhas), mistos] {
        try {
            auto r = atualizacao_lote::gravar(linhas);
            w.timers.post([&w, r = std::move(r), mistos] { mostrar_resultado(w, r, mistos); });
        } catch (const std::exception& e) {
            w.timers.post([&w, erro = std::string(e.what())] { mostrar_falha_fatal(w, erro); });
        }
    });
}

}  // namespace ui
