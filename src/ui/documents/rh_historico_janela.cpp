/*
 * Builds the modal history window and runs the reads behind it: a list of dates on the left and
 * the records of one date, page by page, on the right. A read goes in three steps: a request
 * copied from the widgets on the UI thread, a query on a worker that touches nothing but that
 * copy, and an answer posted back to the UI thread. An applied date answer selects a date and then
 * asks for its first page, unless a search was typed without a date. The page answer stores the
 * snapshot and the position from which the next page goes on, and the details dialog reads the
 * same snapshot. All steps meet in ConsultaHistoricoState, so a request must take its number there
 * before its worker starts.
 */
#include "ui/documents/rh_historico_janela.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>
#include <stdexcept>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "ui/kit/chevron_combo_box.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

using gestor_banco::SnapshotConsulta;

auto log() { return logging_config::get_logger("consulta_historico"); }

// The length is passed on, so a view that does not end in a zero byte converts correctly.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s(const QString& t) { return t.toStdString(); }

constexpr const char* kTitulo = "Consulta de Histórico / Backups";
constexpr const char* kCarregando = "Carregando...";
constexpr int kLargura = 780, kAltura = 580, kLarguraMinima = 680, kAlturaMinima = 500;

// The visible columns: title, width and the keys tried in order.
struct Coluna {
    const char* titulo;
    int largura;
    std::vector<std::string_view> chaves;
};
// Column texts are built on worker threads while the window reads titles and widths on the UI
// thread; the function-local static is initialised once even then, and it is const afterwards. An
// entry fewer than COLUNAS_VISIVEIS would still compile and leave a column with a null title, so
// both change together.
const std::array<Coluna, COLUNAS_VISIVEIS>& colunas() {
    static const std::array<Coluna, COLUNAS_VISIVEIS> c = {{
        {"HORA", 80, {"HORA", "HORA_LANCAMENTO", "hora", "timestamp"}},
        {"CURRAL", 100, {"CURRAL", "CURRAL_REF", "curral"}},
        {"FERRO", 100, {"FERRO", "ferro", "marca"}},
        {"M", 40, {"MACHOS", "CURRAL_MACHOS", "machos", "macho"}},
        {"F", 40, {"FEMEAS", "FÊMEAS", "CURRAL_FEMEAS", "femeas", "femea"}},
        {"TOTAL", 60, {"TOTAL", "QUANTIDADE", "total", "quantidade", "qtd"}},
        {"G.T.A.", 100, {"G.T.A.", "GTA", "G_T_A", "gta"}},
        {"FAZENDA", 200, {"NOME DA FAZENDA", "FAZENDA", "NOME_DA_FAZENDA", "fazenda", "nome_fazenda"}},
    }};
    return c;
}

// Lines of the details window: label and the upper-cased field names tried.
struct LinhaDetalhe {
    const char* rotulo;
    std::vector<std::string_view> campos;
};
// An empty label with no fields marks the gap between two groups of lines. The label "Ferro /
// Marca" is also compared in _detalhes_do_registro, so renaming it here alone would switch off the
// number clean-up there.
const std::vector<LinhaDetalhe>& linhas_detalhe() {
    static const std::vector<LinhaDetalhe> l = {
        {"Ferro / Marca", {"FERRO"}},
        {"Machos", {"MACHOS"}},
        {"Fêmeas", {"FEMEAS", "FÊMEAS"}},
        {"Total", {"TOTAL"}},
        {"", {}},
        {"G.T.A.", {"G.T.A."}},
        {"Curral", {"CURRAL"}},
        {"Fazenda", {"NOME DA FAZENDA"}},
        {"Município Origem", {"MUNICÍPIO (ORIGEM)"}},
        {"Proprietário Origem",
         {"PROP. (ORIGEM)", "PROPRIETÁRIO (ORIGEM)", "PROPRIETARIO (ORIGEM)", "PROPRIETÁRIO_ORIGEM",
          "PROPRIETARIO_ORIGEM", "PROPRIETARIO ORIGEM", "PROP. ORIGEM", "ORIGEM_PROPRIETARIO"}},
        {"Proprietário Destino",
         {"PROP. (DESTINO)", "PROPRIETÁRIO (DESTINO)", "PROPRIETARIO (DESTINO)", "PROPRIETÁRIO_DESTINO",
          "PROPRIETARIO_DESTINO", "PROPRIETARIO DESTINO", "PROP. DESTINO", "DESTINO_PROPRIETARIO"}},
    };
    return l;
}

// Missing numbers can arrive as the text "nan" in whatever case; they count as blank, just like an
// empty text.
bool sem_valor(std::string_view v) { return v.empty() || text::lower(v) == "nan"; }

// The state outlives the dialog, but its widget pointers are QPointers that turn null once the
// dialog is deleted. Code that can run later than the window therefore tests them before use.
ConsultaHistoricoState& estado(MainWindow& w) { return w.feature_state<ConsultaHistoricoState>(); }

// Gives the form in which typed text enters requests and keys: " ab12 " becomes "AB12", and a
// field that no longer exists reads as empty.
std::string texto_de(const QLineEdit* e) { return e ? text::upper(text::trim(s(e->text()))) : std::string(); }

// Calls `fn` on each key release of the watched widgets (the typed text is in
// place by then), or on Return / Enter pressed.
class FiltroTeclas : public QObject {
public:
    // The owner becomes the QObject parent, so the filter is deleted together with the widget it
    // watches.
    FiltroTeclas(QObject* dono, QEvent::Type tipo, std::function<void(QKeyEvent*)> fn)
        : QObject(dono), tipo_(tipo), fn_(std::move(fn)) {}

protected:
    bool eventFilter(QObject* alvo, QEvent* e) override {
        // The cast holds because the filter is created with KeyRelease or KeyPress; with a type
        // that is not a key event it would be invalid.
        if (e->type() == tipo_) fn_(static_cast<QKeyEvent*>(e));
        // The base class returns false, so the widget still handles the key after the callback.
        return QObject::eventFilter(alvo, e);
    }

private:
    QEvent::Type tipo_;
    std::function<void(QKeyEvent*)> fn_;
};

// A list line that cannot be chosen ("Carregando...", an error).
void linha_informativa(QListWidget* lista, const QString& texto) {
    auto* item = new QListWidgetItem(texto, lista);
    // Leaving out ItemIsSelectable is what lets data_selecionada and the click handler tell this
    // line from a date.
    item->setFlags(Qt::ItemIsEnabled);
    item->setForeground(QColor("#555555"));
}

// Gives nothing when the list is gone, when no line is selected and when the selected line is not
// selectable; callers then fall back to the typed date.
std::optional<std::string> data_selecionada(QListWidget* lista) {
    if (!lista) return std::nullopt;
    for (auto* item : lista->selectedItems())
        if (item->flags() & Qt::ItemIsSelectable) return s(item->text());
    return std::nullopt;
}

// For 240 records still being read the text is "Mostrando 240 registros (carregando...)".
void definir_contador(ConsultaHistoricoState& st, std::size_t n, bool carregando) {
    if (!st.contador) return;
    st.contador->setText(q("Mostrando " + std::to_string(n) + " registros" + (carregando ? " (carregando...)" : "")));
}

// Rows, record places and snapshot go together: a row's hidden ID is an index into
// _current_backup_data, and those places have a meaning only in _current_backup_snapshot. The
// snapshot kept for paging is not touched.
void esvaziar_tabela(ConsultaHistoricoState& st) {
    if (st.tabela) st.tabela->clear();
    st._current_backup_data.clear();
    st._current_backup_snapshot.reset();
}

// The table shows nothing, and whatever is still on its way for it is dropped.
void sem_registros(ConsultaHistoricoState& st) {
    // Taking a number without sending a request makes a page under way stale, and also stops the
    // ticks of a page that is still being inserted.
    ++st._history_consulta_data_req;
    // Without a key _pedir_pagina gives no request, so nothing can be loaded until a date is shown
    // again.
    st._consulta_hist_active_key.reset();
    esvaziar_tabela(st);
    definir_contador(st, 0, false);
    if (st.btn_carregar_mais) st.btn_carregar_mais->setEnabled(false);
}

// Inserts the page's rows from `inicio` on, LINHAS_POR_TICK at a time, one UI
// tick apart; a tick of a page that a newer request replaced stops. `base` is
// the index of the page's first row in the shown records.
void inserir_linhas(MainWindow& w, std::shared_ptr<const RespostaPagina> r, std::size_t base, std::size_t inicio) {
    auto& st = estado(w);
    // Checked on each tick, because between two ticks the user may have asked for something else
    // or closed the window.
    if (r->pedido.req != st._history_consulta_data_req || !st.tabela) return;
    // With 300 rows and 120 per tick the ranges are 0 to 120, 120 to 240 and 240 to 300. An empty
    // page gives an empty range and goes straight to the final counter update.
    const std::size_t fim = std::min(r->linhas.size(), inicio + LINHAS_POR_TICK);
    QList<QTreeWidgetItem*> itens;
    itens.reserve(static_cast<qsizetype>(fim - inicio));
    for (std::size_t i = inicio; i < fim; ++i) {
        // The hidden first column holds the index into _current_backup_data: with 150 rows already
        // shown, the first row of the next page gets "150". _mostrar_detalhes turns this text back
        // into a number.
        QStringList textos{QString::number(base + i)};
        for (const auto& t : r->linhas[i]) textos << q(t);
        itens << new QTreeWidgetItem(textos);
    }
    st.tabela->addTopLevelItems(itens);
    if (fim < r->linhas.size()) {
        // The lambda holds the shared pointer, so the answer lives until the last tick has run.
        w.timers.after(INTERVALO_TICK_MS, [&w, r, base, fim] { inserir_linhas(w, r, base, fim); });
        return;
    }
    // Counter and button wait for the last tick. If the next page could be asked for earlier, its
    // new number would stop this insertion with part of the rows missing.
    definir_contador(st, st._current_backup_data.size(), false);
    if (st.btn_carregar_mais) st.btn_carregar_mais->setEnabled(st._consulta_hist_has_more);
}

QLabel* rotulo(QWidget* pai, const QString& texto, bool negrito = false, int tamanho = 11) {
    auto* l = new QLabel(texto, pai);
    QFont f("Arial", tamanho);
    f.setBold(negrito);
    l->setFont(f);
    return l;
}

QPushButton* botao(QWidget* pai, const QString& texto, const QString& nome, const char* cor) {
    auto* b = new QPushButton(texto, pai);
    b->setObjectName(nome);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(30);
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; border-radius: 4px;"
                             " padding: 4px 14px; font-weight: bold; }"
                             "QPushButton:disabled { background: #b0b7bf; }")
                         .arg(cor));
    return b;
}

void abrir_detalhes(MainWindow& w, const std::vector<std::pair<std::string, std::string>>& linhas) {
    auto& st = estado(w);
    // One details dialog is open at a time; asking for another record replaces the former one.
    if (st.janela_detalhes) st.janela_detalhes->close();
    // As a child of the history window the dialog is deleted with it, at the latest.
    auto* dlg = new QDialog(st.janela);
    dlg->setObjectName("detalhes_registro");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle("Detalhes do Registro");
    // A failing fit_popup costs no more than the fitted placement; the dialog still opens at the
    // plain size.
    try {
        fit_popup(dlg, 500, 600);
    } catch (const std::exception&) {
        dlg->resize(500, 600);
    }
    auto* col = new QVBoxLayout(dlg);
    auto* area = new QScrollArea(dlg);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    auto* corpo = new QWidget(area);
    auto* linhas_layout = new QVBoxLayout(corpo);
    linhas_layout->setSpacing(4);
    for (const auto& [rotulo_texto, valor] : linhas) {
        // The separator entry carries a "-" as its value, so it is the empty label that decides.
        if (rotulo_texto.empty()) {
            linhas_layout->addSpacing(10);
            continue;
        }
        auto* linha = new QHBoxLayout();
        auto* r = rotulo(corpo, q(rotulo_texto + ":"), true, 12);
        r->setObjectName("rotulo_detalhe");
        r->setMinimumWidth(170);
        auto* v = rotulo(corpo, q(valor), false, 12);
        v->setObjectName("valor_detalhe");
        // The value labels share one object name; this property tells which field a label belongs
        // to.
        v->setProperty("rotulo", q(rotulo_texto));
        v->setWordWrap(true);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        linha->addWidget(r);
        // The stretch gives the value all width beyond the label column, and long texts wrap
        // inside it.
        linha->addWidget(v, 1);
        linhas_layout->addLayout(linha);
        auto* regua = new QFrame(corpo);
        regua->setFrameShape(QFrame::HLine);
        regua->setStyleSheet("color: #dddddd;");
        linhas_layout->addWidget(regua);
    }
    linhas_layout->addStretch(1);
    area->setWidget(corpo);
    col->addWidget(area);
    auto* fechar = botao(dlg, "Fechar", "btn_fechar_detalhes", "#34495e");
    QObject::connect(fechar, &QPushButton::clicked, dlg, &QDialog::close);
    col->addWidget(fechar, 0, Qt::AlignRight);
    st.janela_detalhes = dlg;
    mostrar_janela(dlg);
}

}  // namespace

// ---------------------------------------------------------------- date list

PedidoDatas _pedir_datas(MainWindow& w) {
    // Copies what the widgets say into the request, since the worker may not read them. The
    // selected date has to be read before the list is cleared further down.
    auto& st = estado(w);
    PedidoDatas p;
    const std::string data = texto_de(st.entrada_data);
    const auto selecionada = data_selecionada(st.lista_datas);
    // With a date selected and something in the date field, the selected date is kept for the new
    // list. With an empty field this is "", which normally matches no listed date, so
    // _aplicar_datas takes the first one. While the list shows "Carregando..." nothing counts as
    // selected and the typed text is used.
    p.restaurar = selecionada && !data.empty() ? *selecionada : data;
    p.especie = st.combo_especie ? s(st.combo_especie->currentText()) : "Bovino";
    p.busca = texto_de(st.entrada_busca);
    p.data = data;
    // Taking the number also makes date reads that are still running stale.
    p.req = ++st._history_consulta_dates_req;
    if (st.lista_datas) {
        st.lista_datas->clear();
        linha_informativa(st.lista_datas, kCarregando);
    }
    return p;
}

// Works from the request alone and touches no widget, so it may run on any thread. Without a
// database path the default-built result goes back. The typed date and the search both narrow the
// list.
RespostaDatas _consultar_datas(const PedidoDatas& p) {
    RespostaDatas r{p, {}};
    if (auto banco = gestor_banco::caminho_banco_consulta())
        r.resultado =
            gestor_banco::listar_datas_consulta(*banco, p.especie, gestor_banco::interpretar_busca(p.busca), p.data);
    return r;
}

void _aplicar_datas(MainWindow& w, const RespostaDatas& r) {
    auto& st = estado(w);
    // Typing starts one read per key release and they may finish in any order; the latest request
    // alone may fill the list.
    if (r.pedido.req != st._history_consulta_dates_req || !st.janela || !st.lista_datas) return;
    QListWidget* lista = st.lista_datas;
    {
        // Selecting a line below would fire itemSelectionChanged and load records before it is
        // decided whether they should be shown. The signals stay off for this block, and the
        // records are loaded by an explicit call after it.
        QSignalBlocker calado(lista);
        lista->clear();
        // Rebuilt with the list, so that a snapshot reference of the former species or search
        // cannot be used for a date of the new list.
        st._history_ts_map.clear();
        if (!r.resultado.ok) linha_informativa(lista, q("Erro ao ler o histórico: " + r.resultado.erro));
        QListWidgetItem* primeira = nullptr;
        QListWidgetItem* escolhida = nullptr;
        for (const auto& d : r.resultado.datas) {
            st._history_ts_map[d.data_lote] = d.ts_referencia;
            auto* item = new QListWidgetItem(q(d.data_lote), lista);
            if (!primeira) primeira = item;
            if (!escolhida && d.data_lote == r.pedido.restaurar) escolhida = item;
        }
        // The date to restore may not be in the new list; the first one listed takes its place. An
        // empty list leaves nothing selected.
        if (!escolhida) escolhida = primeira;
        if (escolhida) {
            escolhida->setSelected(true);
            lista->setCurrentItem(escolhida);
            lista->scrollToItem(escolhida);
        }
    }
    // Judged by the texts of the request, not by the fields, which may have changed since it was
    // made.
    const bool busca_sem_data = !r.pedido.busca.empty() && r.pedido.data.empty();
    // The first date is already selected now, so clicking it changes no selection; this mark lets
    // the itemClicked handler load it all the same.
    st._selecao_sem_registros = busca_sem_data;
    // Records of a search appear once a date is chosen; until then the table
    // must not go on showing those of the former date, search or species.
    if (busca_sem_data) sem_registros(st);
    else _mostrar_registros(w);
}

void _carregar_datas(MainWindow& w) {
    PedidoDatas p = _pedir_datas(w);
    estado(w).threads.start([&w, p] {
        RespostaDatas r = _consultar_datas(p);
        // Widgets belong to the UI thread, so the worker posts the answer instead of applying it.
        w.timers.post([&w, r = std::move(r)] { _aplicar_datas(w, r); });
    });
}

// ---------------------------------------------------------------- records of a date

void _mostrar_registros(MainWindow& w) {
    // Turns the selection and the fields into the active key and asks for its first page. It runs
    // after a new date list, on a changed selection and on a click on the preselected date.
    auto& st = estado(w);
    st._selecao_sem_registros = false;
    const std::string digitada = texto_de(st.entrada_data);
    const auto selecionada = data_selecionada(st.lista_datas);
    // A listed date wins over the typed text, which may be just the beginning of a date.
    const std::string data = selecionada ? *selecionada : digitada;
    if (data.empty()) {
        sem_registros(st);
        return;
    }
    // Completes a partly typed date to the selected one. An empty field stays empty, because a
    // date in it would narrow the next list. Setting the text from code raises no key release, so
    // this starts no reload.
    if (selecionada && !digitada.empty() && st.entrada_data) st.entrada_data->setText(q(*selecionada));
    auto ts = st._history_ts_map.find(data);
    // The key must be in place before _carregar_pagina, which does nothing without it. A date that
    // is not in the list gets an empty snapshot reference.
    st._consulta_hist_active_key =
        ChaveConsulta{st.combo_especie ? s(st.combo_especie->currentText()) : "Bovino", data,
                      ts == st._history_ts_map.end() ? std::string() : ts->second, texto_de(st.entrada_busca)};
    _carregar_pagina(w, true);
}

// ---------------------------------------------------------------- pages

std::optional<PedidoPagina> _pedir_pagina(MainWindow& w, bool reset) {
    auto& st = estado(w);
    // Leaves before the counter moves: with nothing to show there is no request, and no running
    // one is made stale.
    if (!st._consulta_hist_active_key) return std::nullopt;
    PedidoPagina p;
    p.req = ++st._history_consulta_data_req;
    p.chave = *st._consulta_hist_active_key;
    p.reset = reset;
    p.tamanho = st._consulta_hist_page_size;
    // The snapshot is shared, not copied. It is const, so the worker can page through it while the
    // UI thread reads details from it.
    p.cache = st._consulta_hist_payload;
    p.cache_chave = st._consulta_hist_payload_key;
    p.posicao = st._consulta_hist_payload_pos;
    // Stays off until the page's last row is in, which also keeps a second click from asking for
    // the same page again.
    if (st.btn_carregar_mais) st.btn_carregar_mais->setEnabled(false);
    if (reset) {
        esvaziar_tabela(st);
        if (st.tabela) {
            // The empty first text leaves this row without an ID, so asking for its details ends
            // in an error message rather than in some record.
            QStringList textos{QString(), kCarregando};
            st.tabela->addTopLevelItem(new QTreeWidgetItem(textos));
        }
    }
    // Counted after a reset has emptied the table: a first page starts at 0, a further page keeps
    // the number already shown.
    definir_contador(st, st._current_backup_data.size(), true);
    return p;
}

RespostaPagina _consultar_pagina(const PedidoPagina& p) {
    RespostaPagina r;
    r.pedido = p;
    // The stored snapshot serves for a further page of exactly the same key. A reset, a missing
    // snapshot or a changed key reads again and starts at 0; otherwise the page goes on at the
    // stored position.
    const bool reler = p.reset || !p.cache || !p.cache_chave || *p.cache_chave != p.chave;
    std::size_t inicio = reler ? 0 : p.posicao;
    if (reler) {
        // Stays in place when there is no database path or the read fails, so the paging below and
        // the UI step can use the snapshot without a null test.
        r.snapshot = std::make_shared<const SnapshotConsulta>();
        if (auto banco = gestor_banco::caminho_banco_consulta()) {
            auto lido =
                gestor_banco::ler_snapshot_consulta(*banco, p.chave.especie, p.chave.data, p.chave.ts_referencia);
            if (lido.ok) r.snapshot = lido.snapshot;
        }
    } else {
        r.snapshot = p.cache;
    }
    // The search is applied here and not in the read, which receives just species, date and
    // reference. Further pages of a search therefore need no new read.
    auto pagina =
        gestor_banco::pagina_consulta(*r.snapshot, inicio, gestor_banco::interpretar_busca(p.chave.busca), p.tamanho);
    r.posicao = pagina.proxima;
    r.mais = pagina.mais;
    r.registros = std::move(pagina.registros);
    r.linhas.reserve(r.registros.size());
    // Column texts are made on the worker to keep the UI ticks short. linhas[i] belongs to
    // registros[i].
    for (std::size_t i : r.registros) r.linhas.push_back(_linha_da_tabela(*r.snapshot, i));
    return r;
}

void _aplicar_pagina(MainWindow& w, const RespostaPagina& r) {
    auto& st = estado(w);
    // The number alone is not enough: choosing another species clears the active key without
    // taking a new page number, and the key test then drops the page.
    if (r.pedido.req != st._history_consulta_data_req || !st._consulta_hist_active_key ||
        *st._consulta_hist_active_key != r.pedido.chave || !st.janela)
        return;
    st._consulta_hist_payload = r.snapshot;
    st._consulta_hist_payload_key = r.pedido.chave;
    st._consulta_hist_payload_pos = r.posicao;
    st._consulta_hist_has_more = r.mais;
    // Compares the pointers: a further page of the same snapshot is appended, anything else
    // replaces the table. A reset also clears the "Carregando..." row here.
    if (r.pedido.reset || st._current_backup_snapshot != r.snapshot) {
        esvaziar_tabela(st);
        st._current_backup_snapshot = r.snapshot;
    }
    // Must be taken before the insertion: with 150 records shown the new ones get the indexes from
    // 150 on.
    const std::size_t base = st._current_backup_data.size();
    // All places are entered at once and the rows follow in ticks, so a visible row always finds
    // its index filled.
    st._current_backup_data.insert(st._current_backup_data.end(), r.registros.begin(), r.registros.end());
    inserir_linhas(w, std::make_shared<const RespostaPagina>(r), base, 0);
}

void _carregar_pagina(MainWindow& w, bool reset) {
    auto p = _pedir_pagina(w, reset);
    if (!p) return;
    // The worker gets its own copy of the request, including its share in the snapshot, so later
    // changes to the state cannot reach it.
    estado(w).threads.start([&w, p = *p] {
        RespostaPagina r = _consultar_pagina(p);
        w.timers.post([&w, r = std::move(r)] { _aplicar_pagina(w, r); });
    });
}

LinhaTabela _linha_da_tabela(const SnapshotConsulta& snap, std::size_t registro) {
    LinhaTabela linha;
    for (std::size_t c = 0; c < colunas().size(); ++c) {
        linha[c] = "-";
        for (std::string_view chave : colunas()[c].chaves) {
            // The first key that gives a value wins and the rest are not tried; if none does, the
            // "-" stays. Unlike the details, "nan" is not filtered here.
            if (auto v = snap.valor(registro, chave)) {
                linha[c] = std::string(*v);
                break;
            }
        }
    }
    return linha;
}

// ---------------------------------------------------------------- details

std::vector<std::pair<std::string, std::string>> _detalhes_do_registro(const SnapshotConsulta& snap,
                                                                       std::size_t registro) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : linhas_detalhe()) {
        std::string valor = "-";
        for (std::string_view campo : l.campos) {
            auto v = snap.valor_sem_caixa(registro, campo);
            // A blank or "nan" does not end the search: if "PROP. (ORIGEM)" holds "nan" and
            // "PROPRIETÁRIO (ORIGEM)" holds a name, the name is shown.
            if (v && !sem_valor(*v)) {
                valor = std::string(*v);
                break;
            }
        }
        // A brand stored as a decimal number loses its ending: "123.0" becomes "123", while "12.5"
        // stays. The size test keeps a bare ".0" from turning into an empty text.
        if (std::string_view(l.rotulo) == "Ferro / Marca" && valor.size() > 2 && valor.ends_with(".0"))
            valor.resize(valor.size() - 2);
        out.emplace_back(l.rotulo, std::move(valor));
    }
    return out;
}

void _mostrar_detalhes(MainWindow& w) {
    auto& st = estado(w);
    if (!st.tabela || !st.janela) return;
    const auto selecionados = st.tabela->selectedItems();
    if (selecionados.isEmpty()) {
        QMessageBox::information(st.janela, "Consulta", "Selecione um registro na tabela para ver os detalhes.");
        return;
    }
    try {
        bool ok = false;
        const qulonglong idx = selecionados.front()->text(0).toULongLong(&ok);
        // Reached by the "Carregando..." row, whose ID is empty.
        if (!ok) throw std::runtime_error("a linha selecionada não é um registro");
        // Index and place are both checked before use, since neither the vector nor the snapshot
        // would have to report a wrong one. A failure becomes a message in the handler below.
        if (!st._current_backup_snapshot || idx >= st._current_backup_data.size())
            throw std::runtime_error("o registro " + std::to_string(idx) + " não está mais na lista");
        const std::size_t registro = st._current_backup_data[idx];
        if (registro >= st._current_backup_snapshot->size()) throw std::runtime_error("registro fora do backup");
        abrir_detalhes(w, _detalhes_do_registro(*st._current_backup_snapshot, registro));
    } catch (const std::exception& e) {
        QMessageBox::critical(st.janela, "Erro", q(std::string("Não foi possível carregar os detalhes: ") + e.what()));
    }
}

// ---------------------------------------------------------------- the window

void _montar_janela_consulta(MainWindow& w) {
    auto& st = estado(w);
    auto* dlg = new QDialog(w.janela_principal);
    dlg->setObjectName("consulta_historico");
    // Closing deletes the dialog with its child widgets, which turns the QPointers in the state
    // null. The next opening sees that and builds a new window.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(kTitulo);
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->setSizeGripEnabled(true);
    st.janela = dlg;

    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(10, 10, 10, 10);
    col->setSpacing(8);

    // Filters.
    auto* filtros = new QHBoxLayout();
    filtros->addWidget(rotulo(dlg, "Espécie:", true));
    st.combo_especie = new ChevronComboBox(dlg);
    st.combo_especie->setObjectName("consulta_especie");
    st.combo_especie->addItems({"Bovino", "Suíno"});
    st.combo_especie->setCurrentIndex(0);
    st.combo_especie->setMinimumWidth(110);
    filtros->addWidget(st.combo_especie);
    filtros->addSpacing(10);
    filtros->addWidget(rotulo(dlg, "Buscar:", true));
    st.entrada_busca = new QLineEdit(dlg);
    st.entrada_busca->setObjectName("consulta_busca");
    st.entrada_busca->setPlaceholderText("Ferro, GTA, etc...");
    filtros->addWidget(st.entrada_busca, 1);
    filtros->addSpacing(10);
    filtros->addWidget(rotulo(dlg, "Data:", true));
    st.entrada_data = new QLineEdit(dlg);
    st.entrada_data->setObjectName("consulta_data");
    st.entrada_data->setPlaceholderText("DD/MM/YYYY");
    st.entrada_data->setMaximumWidth(130);
    filtros->addWidget(st.entrada_data);
    col->addLayout(filtros);

    // The date list on the left, the records on the right.
    auto* meio = new QHBoxLayout();
    auto* esquerda = new QVBoxLayout();
    esquerda->addWidget(rotulo(dlg, "Backups Disponíveis", true));
    st.lista_datas = new QListWidget(dlg);
    st.lista_datas->setObjectName("consulta_datas");
    st.lista_datas->setSelectionMode(QAbstractItemView::SingleSelection);
    st.lista_datas->setFixedWidth(130);
    esquerda->addWidget(st.lista_datas, 1);
    meio->addLayout(esquerda);

    st.tabela = new QTreeWidget(dlg);
    st.tabela->setObjectName("consulta_registros");
    st.tabela->setRootIsDecorated(false);
    // Lets Qt take one row's height for all of them instead of measuring each, which counts with
    // many records.
    st.tabela->setUniformRowHeights(true);
    st.tabela->setAlternatingRowColors(true);
    st.tabela->setSelectionMode(QAbstractItemView::SingleSelection);
    st.tabela->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QStringList titulos{"ID"};
    for (const auto& c : colunas()) titulos << c.titulo;
    st.tabela->setHeaderLabels(titulos);
    // The ID column is there for _mostrar_detalhes. Because it sits at 0, visible column c is
    // table column c + 1 in the loop below.
    st.tabela->setColumnHidden(0, true);
    for (std::size_t c = 0; c < colunas().size(); ++c)
        st.tabela->setColumnWidth(static_cast<int>(c) + 1, colunas()[c].largura);
    st.tabela->header()->setStretchLastSection(true);
    meio->addWidget(st.tabela, 1);
    col->addLayout(meio, 1);

    // Counter and buttons.
    auto* rodape = new QHBoxLayout();
    st.contador = rotulo(dlg, QString());
    st.contador->setObjectName("consulta_contador");
    definir_contador(st, 0, false);
    rodape->addWidget(st.contador, 1);
    st.btn_carregar_mais = botao(dlg, "Carregar mais", "btn_carregar_mais", "#2980b9");
    st.btn_carregar_mais->setEnabled(false);
    rodape->addWidget(st.btn_carregar_mais);
    st.btn_detalhes = botao(dlg, "+ Detalhes do Registro", "btn_detalhes_registro", "#34495e");
    rodape->addWidget(st.btn_detalhes);
    col->addLayout(rodape);

    // Every change of what is asked reloads the date list.
    QObject::connect(st.combo_especie, &QComboBox::activated, dlg, [&w] {
        auto& e = estado(w);
        // The table still shows the former species: a page of it that is on its way is dropped.
        e._consulta_hist_active_key.reset();
        if (e.btn_carregar_mais) e.btn_carregar_mais->setEnabled(false);
        _carregar_datas(w);
    });
    // Runs on any key release, arrow keys included; reads overtaken by a later one drop out by
    // their number.
    auto recarregar = [&w](QKeyEvent*) { _carregar_datas(w); };
    st.entrada_busca->installEventFilter(new FiltroTeclas(st.entrada_busca, QEvent::KeyRelease, recarregar));
    st.entrada_data->installEventFilter(new FiltroTeclas(st.entrada_data, QEvent::KeyRelease, recarregar));
    QObject::connect(st.lista_datas, &QListWidget::itemSelectionChanged, dlg, [&w] {
        // Clearing the list also changes the selection; with no date selected there is nothing to
        // load.
        if (data_selecionada(estado(w).lista_datas)) _mostrar_registros(w);
    });
    QObject::connect(st.lista_datas, &QListWidget::itemClicked, dlg, [&w](QListWidgetItem* item) {
        // A click on another date has already gone through the selection handler, which clears the
        // mark, so the page is not loaded twice.
        if (estado(w)._selecao_sem_registros && item && (item->flags() & Qt::ItemIsSelectable)) _mostrar_registros(w);
    });
    QObject::connect(st.btn_carregar_mais, &QPushButton::clicked, dlg, [&w] { _carregar_pagina(w, false); });
    QObject::connect(st.btn_detalhes, &QPushButton::clicked, dlg, [&w] { _mostrar_detalhes(w); });
    QObject::connect(st.tabela, &QTreeWidget::itemDoubleClicked, dlg, [&w] { _mostrar_detalhes(w); });
    st.tabela->installEventFilter(new FiltroTeclas(st.tabela, QEvent::KeyPress, [&w](QKeyEvent* k) {
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) _mostrar_detalhes(w);
    }));

    try {
        fit_popup(dlg, kLargura, kAltura);
    } catch (const std::exception& e) {
        log()->debug("fit_popup: {}", e.what());
        dlg->resize(kLargura, kAltura);
    }
    // Set after the fit, so a window fitted smaller than this grows to the minimum.
    dlg->setMinimumSize(kLarguraMinima, kAlturaMinima);
    // show() returns at once, unlike exec(), so the caller can go on to start the first date read.
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
    st.entrada_busca->setFocus();
}

}  // namespace ui
