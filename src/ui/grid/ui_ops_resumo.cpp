// The statistics bar, the "RESUMO DO DIA" box and the "Itens Selecionados"
// window.

#include "ui/grid/ui_ops_resumo.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "store/records/form_record.hpp"
#include "ui/kit/background_threads.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Pause before the summary is rebuilt, so that a burst of selection changes costs one rebuild.
constexpr int kResumoMs = 80;
constexpr int kLarguraResumo = 350;
constexpr int kAlturaResumo = 400;
constexpr const char* kNenhumSelecionado = "Nenhum registro selecionado";

auto log() { return logging_config::get_logger("estatisticas"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// A time that cannot be read gives 0.0, which the poll ignores because it asks for more than 0.
double mtime_segundos(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return 0.0;
    return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

// The numbers are stored by position, without names: de_json has to read them back in this same
// order, and a new count has to be added to both along with the size check there.
Json para_json(const record_stats::Estatisticas& e) {
    return Json::array({e.animais, e.com_gta, e.sem_gta, e.machos, e.femeas});
}

record_stats::Estatisticas de_json(const Json& j) {
    record_stats::Estatisticas e;
    // A value of another shape gives the default statistics instead of an error.
    if (!j.is_array() || j.size() != 5) return e;
    e.animais = j[0].get<long long>();
    e.com_gta = j[1].get<long long>();
    e.sem_gta = j[2].get<long long>();
    e.machos = j[3].get<long long>();
    e.femeas = j[4].get<long long>();
    return e;
}

// The summary window: closing it through the window manager leaves the
// multi-selection mode.
class JanelaResumo : public QWidget {
public:
    // Qt::Window makes it a window of its own although it has a parent; the parent still owns it.
    JanelaResumo(MainWindow& w, QWidget* pai) : QWidget(pai, Qt::Window | Qt::Tool), w_(w) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        MainWindow& w = w_;
        w.check_selecao_facil_var.set(false);
        w.persistent_selection.clear();
        w.timers.cancel(w._resumo_after_id);
        // The shared pointers are cleared at once because deleteLater frees the window later, when
        // control is back in the event loop. Until then other code must already see the summary as
        // closed.
        w.janela_resumo_selecao = nullptr;
        w.tree_resumo = nullptr;
        w.lbl_resumo_total = nullptr;
        deleteLater();
        atualizar_resumo_selecao(w);
    }

private:
    MainWindow& w_;
};

// Closes the summary from the program. hide() sends no close event, so the steps of closeEvent
// that leave the multi-selection mode do not run here. A refresh still waiting on its timer finds
// the pointers empty and returns.
void fechar_janela_resumo(MainWindow& w) {
    if (QWidget* janela = w.janela_resumo_selecao) {
        janela->hide();
        janela->deleteLater();
    }
    w.janela_resumo_selecao = nullptr;
    w.tree_resumo = nullptr;
    w.lbl_resumo_total = nullptr;
}

void limpar_selecao_da_grade(MainWindow& w) {
    if (!w.treeview_dados) return;
    // The flag is up just while the grid clears its rows, so that a selection handler that checks
    // it can tell this change from one made by the user.
    w._updating_selection = true;
    w.treeview_dados->clear_row_selection();
    w._updating_selection = false;
}

// The selected ids in the grid's order, then those the grid does not show.
std::vector<std::string> selecao_ordenada(MainWindow& w) {
    // With a, b and c selected and the grid showing c then a, the result is c, a, b. The ids the
    // grid does not show follow in the set's own sorted order, and vistos keeps an id from being
    // listed twice.
    std::vector<std::string> ids;
    std::set<std::string> vistos;
    if (w.treeview_dados) {
        for (const auto& iid : w.treeview_dados->grid_model()->iids())
            if (w.persistent_selection.count(iid) && vistos.insert(iid).second) ids.push_back(iid);
    }
    for (const auto& iid : w.persistent_selection)
        if (vistos.insert(iid).second) ids.push_back(iid);
    return ids;
}

}  // namespace

// ---------------------------------------------------------------- the summary

void toggle_janela_resumo(MainWindow& w) {
    // Both ways of switching start from an empty selection, in the stored set and in the grid, so
    // a newly opened summary has nothing left over from before.
    w.persistent_selection.clear();
    limpar_selecao_da_grade(w);
    if (w.check_selecao_facil_var.get()) {
        abrir_janela_resumo(w);
    } else {
        fechar_janela_resumo(w);
    }
    atualizar_resumo_selecao(w);
}

void abrir_janela_resumo(MainWindow& w) {
    // One summary window at a time: a pointer that is set means it is open, and it is brought to
    // the front with its contents untouched.
    if (QWidget* aberta = w.janela_resumo_selecao) {
        aberta->raise();
        return;
    }
    auto* janela = new JanelaResumo(w, w.janela_principal);
    janela->setObjectName("janela_resumo_selecao");
    janela->setWindowTitle("Itens Selecionados");
    janela->resize(kLarguraResumo, kAlturaResumo);

    int x = 50, y = 50;
    try {
        if (RecordGrid* grade = w.treeview_dados) {
            const QPoint canto = grade->mapToGlobal(QPoint(0, 0));
            x = canto.x() + 10;
            // Places the window inside the grid's lower left corner, 10 pixels from the edges. A
            // grid at (100, 200) that is 600 high gives x = 110 and y = 200 + 600 - 400 - 10 =
            // 390.
            y = canto.y() + grade->height() - kAlturaResumo - 10;
        }
    } catch (...) {
        x = y = 50;
    }
    if (QScreen* tela = QGuiApplication::primaryScreen()) {
        const QSize s = tela->size();
        // Keeps the whole window within the screen's size: at 1920 by 1080, x goes up to 1570 and
        // y up to 680. The inner max holds the upper bound at 0 on a screen smaller than the
        // window, because std::clamp needs a lower bound that is not above the upper one.
        x = std::clamp(x, 0, std::max(0, s.width() - kLarguraResumo));
        y = std::clamp(y, 0, std::max(0, s.height() - kAlturaResumo));
    }
    janela->move(x, y);

    auto* col = new QVBoxLayout(janela);
    auto* rotulo = new QLabel(kNenhumSelecionado, janela);
    rotulo->setObjectName("lbl_resumo_total");
    QFont fonte("Arial", 15);
    fonte.setBold(true);
    rotulo->setFont(fonte);
    rotulo->setAlignment(Qt::AlignCenter);
    col->addWidget(rotulo);
    auto* tabela = new QTreeWidget(janela);
    tabela->setObjectName("tree_resumo");
    tabela->setRootIsDecorated(false);
    tabela->setColumnCount(4);
    tabela->setHeaderLabels({"Ferro", "Machos", "Fêmeas", "Total"});
    // The table is for reading; its rows cannot be selected.
    tabela->setSelectionMode(QAbstractItemView::NoSelection);
    for (int c = 0; c < 4; ++c) {
        tabela->setColumnWidth(c, 60);
        tabela->headerItem()->setTextAlignment(c, Qt::AlignCenter);
    }
    tabela->setMinimumHeight(15 * 20);
    col->addWidget(tabela, 1);

    // The three pointers are set together once the widgets are built, since the refresh does
    // nothing unless it finds all of them.
    w.janela_resumo_selecao = janela;
    w.tree_resumo = tabela;
    w.lbl_resumo_total = rotulo;
    janela->show();
    janela->raise();
}

void atualizar_resumo_selecao(MainWindow& w) {
    if (!w.janela_resumo_selecao || !w.tree_resumo || !w.lbl_resumo_total) return;
    // Each call drops the waiting timer and starts a new one. Calls at 0, 50 and 100 ms lead to
    // one rebuild at about 180 ms.
    w.timers.cancel(w._resumo_after_id);
    w._resumo_after_id = w.timers.after(kResumoMs, [&w] { _atualizar_resumo_selecao_agora(w); });
}

void _atualizar_resumo_selecao_agora(MainWindow& w) {
    // This timer has fired, so its id is forgotten before anything else can try to cancel it.
    w._resumo_after_id = 0;
    auto* tabela = qobject_cast<QTreeWidget*>(w.tree_resumo.data());
    // Checked again because the window may have been closed during the wait.
    if (!w.janela_resumo_selecao || !tabela || !w.lbl_resumo_total) return;
    try {
        if (w.persistent_selection.empty()) {
            tabela->clear();
            w.lbl_resumo_total->setText(kNenhumSelecionado);
            return;
        }
        std::vector<record_stats::LinhaResumo> linhas;
        long long machos = 0, femeas = 0;
        for (const auto& iid : selecao_ordenada(w)) {
            // City header rows stand for no record and are not counted. Searching backwards from
            // position 0 can match at the start alone, so this is a "begins with" test.
            if (iid.rfind("city|", 0) == 0) continue;
            record_stats::LinhaResumo l;
            // Rows with a "temp|" id take their values from _temp_row_meta, the others from the
            // row cache. An id found in neither keeps the default line and still counts as a
            // selected row.
            if (iid.rfind("temp|", 0) == 0) {
                if (auto it = w._temp_row_meta.find(iid); it != w._temp_row_meta.end())
                    l = record_stats::linha_temporaria(it->second.values);
            } else if (auto texts = w._row_cache_by_iid.find(iid)) {
                l = record_stats::linha_gravada(*texts);
            }
            machos += l.machos;
            femeas += l.femeas;
            linhas.push_back(std::move(l));
        }
        // The table is emptied after all lines have been worked out, so an error while gathering
        // them leaves the former contents on show.
        tabela->clear();
        for (const auto& l : linhas) {
            // Giving the table as parent both appends the row and hands its ownership to the
            // table.
            auto* item = new QTreeWidgetItem(tabela, {q(l.ferro), QString::number(l.machos), QString::number(l.femeas),
                                                      QString::number(l.total)});
            for (int c = 0; c < 4; ++c) item->setTextAlignment(c, Qt::AlignCenter);
        }
        w.lbl_resumo_total->setText(q(record_stats::texto_resumo(linhas.size(), machos, femeas)));
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// ---------------------------------------------------------------- statistics

void atualizar_estatisticas(MainWindow& w) { agendar_atualizacao_estatisticas(w, 0); }

void agendar_atualizacao_estatisticas(MainWindow& w, int delay_ms) {
    if (!w.janela_principal) return;
    w.timers.cancel(w._stats_after_id);
    // The number goes up when the request is made, not when its timer fires, so a count already
    // running becomes outdated at once.
    const std::uint64_t req = ++w._stats_req_id;
    w._stats_after_id = w.timers.after(delay_ms, [&w, req] {
        w._stats_after_id = 0;
        // The species is read here, on the UI thread and after the delay, and handed to the
        // background thread as a copy. That thread therefore need not read the form, and the last
        // choice made during the delay is the one counted.
        const std::string especie = _clean_species(w, w.especie_selecionada_var.get());
        w.feature_state<BackgroundThreads>().start([&w, req, especie] { _bg_calcular_estatisticas(w, req, especie); });
    });
}

std::vector<fs::path> _get_paths_estatisticas(MainWindow&, const std::string& especie) {
    // Without files the count is all zeros, and it is still posted to the labels.
    if (especie.empty() || especie == form_record::ESPECIE_OBSERVACOES) return {};
    try {
        if (auto p = config::get_csv_path(especie)) return {*p};
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return {};
}

// Runs off the UI thread, so it must not touch widgets; the result goes back through timers.post.
void _bg_calcular_estatisticas(MainWindow& w, std::uint64_t req_id, const std::string& especie) {
    record_stats::Estatisticas total;
    for (const auto& arquivo : _get_paths_estatisticas(w, especie)) {
        std::error_code ec;
        if (!fs::exists(arquivo, ec)) continue;
        // Taken before counting: if the file changes meanwhile, the result is stored under the
        // older time and the next request counts it again.
        const double mtime = mtime_segundos(arquivo);
        if (auto guardado = w._stats_file_cache.get(arquivo.string(), mtime)) {
            total += de_json(*guardado);
            continue;
        }
        const record_stats::Estatisticas e = record_stats::calcular_arquivo(arquivo);
        w._stats_file_cache.put(arquivo.string(), mtime, para_json(e));
        total += e;
    }
    // Only the newest request is shown.
    w.timers.post([&w, req_id, especie, total] {
        // If request 5 is made while 4 is still counting, the result of 4 is dropped here because
        // 4 is not 5. What it counted stays in the file cache and can serve request 5.
        if (req_id != w._stats_req_id) return;
        _aplicar_estatisticas(w, especie, total.animais, total.com_gta, total.sem_gta, total.machos, total.femeas);
    });
}

void _aplicar_estatisticas(MainWindow& w, const std::string& especie, long long animais, long long com_gta,
                           long long sem_gta, long long machos, long long femeas) {
    // The title label is required; the other labels are checked one by one, so a layout lacking
    // some of them still gets the rest. The total is written both to the bar and to the day's box.
    if (!w.lbl_stats_titulo) return;
    try {
        if (especie.empty()) {
            w.lbl_stats_titulo->setText("Selecione uma espécie");
            return;
        }
        auto& st = w.feature_state<EstatisticasState>();
        const record_stats::Estatisticas e{animais, com_gta, sem_gta, machos, femeas};
        if (st._stats_last_applied && st._stats_last_applied->first == especie && st._stats_last_applied->second == e)
            return;
        st._stats_last_applied = std::make_pair(especie, e);
        w.lbl_stats_titulo->setText(q("Estatísticas (" + especie + "):"));
        if (w.lbl_total_animais) w.lbl_total_animais->setText(q("Total: " + std::to_string(animais)));
        if (w.lbl_com_gta) w.lbl_com_gta->setText(q("Com GTA: " + std::to_string(com_gta)));
        if (w.lbl_sem_gta) w.lbl_sem_gta->setText(q("Sem GTA: " + std::to_string(sem_gta)));
        if (w.lbl_resumo_machos) w.lbl_resumo_machos->setText(q("Machos: " + std::to_string(machos)));
        if (w.lbl_resumo_femeas) w.lbl_resumo_femeas->setText(q("Fêmeas: " + std::to_string(femeas)));
        if (w.lbl_resumo_total_widget) w.lbl_resumo_total_widget->setText(q("Total: " + std::to_string(animais)));
    } catch (...) {
    }
}

void loop_atualizacao_automatica(MainWindow& w) {
    try {
        const auto& v = database::values();
        double mais_nova = 0;
        // One time stands for all the record files, the newest among those present; a file that is
        // not configured or does not exist is passed over.
        for (const auto& arquivo : {v.BOVINOS_FILE, v.SUINOS_FILE, std::optional<fs::path>(v.BALANCA_ENTRADA_FILE)}) {
            std::error_code ec;
            if (arquivo && fs::exists(*arquivo, ec)) mais_nova = std::max(mais_nova, mtime_segundos(*arquivo));
        }
        // The test is for a different time, not a later one: if the newest time falls from 200 to
        // 150 because a file was removed, the statistics are refreshed as well. With no readable
        // file the value stays 0 and nothing happens.
        if (mais_nova > 0 && mais_nova != w.last_csv_mtime) {
            w.last_csv_mtime = mais_nova;
            agendar_atualizacao_estatisticas(w);
        }
    } catch (const std::exception& e) {
        log()->warn("Erro no loop de atualização: {}", e.what());
    }
    // Re-arming stands outside the try block so that a failed check does not end the polling. The
    // cancel before it keeps a direct call from starting a second chain of timers beside the
    // first.
    auto& st = w.feature_state<EstatisticasState>();
    w.timers.cancel(st.loop_after_id);
    st.loop_after_id = w.timers.after(INTERVALO_VERIFICACAO_ARQUIVOS_MS, [&w] { loop_atualizacao_automatica(w); });
}

}  // namespace ui
