// Building the main window: the left panel (entry form, fixed buttons, model
// shortcuts, the day summary) and the right panel (statistics bar, search bar,
// record grid), with the bindings that tie them to the features.

#include "ui/window/ui_ops_interface.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <cmath>

#include "core/config/config.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/form/ui_ops_formulario.hpp"
#include "ui/grid/ui_ops_tree_select.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/chevron_combo_box.hpp"
#include "ui/kit/theme.hpp"
#include "ui/main_window.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"

namespace ui {

namespace {

constexpr int kSearchDebounceMs = 250;

// Heading and base width of each grid column, in column order.
struct GridColumn {
    const char* column;
    const char* heading;
    int width;
};
constexpr GridColumn kGridColumns[] = {
    {"HORA", "HORA", 55},
    {"CURRAL", "CURRAL", 69},
    {"FERRO", "FERRO", 59},
    {"MARCA", "MARCA", 70},
    {"MACHOS", "MACHOS", 76},
    {"FÊMEAS", "FÊMEAS", 71},
    {"TOTAL", "TOTAL", 59},
    {"MUNICÍPIO (ORIGEM)", "MUN. ORIGEM", 135},
    {"PROP. (DESTINO)", "PROP. DESTINO", 130},
    {"PROP. (ORIGEM)", "PROP. ORIGEM", 130},
    {"G.T.A.", "G.T.A.", 110},
};

const UiFont kThemeFont{"Roboto", 16, false};

// ---- small builders ----

QLabel* make_label(MainWindow& w, QWidget* parent, const QString& text, const UiFont& font,
                   const QString& color = QString()) {
    auto* label = new QLabel(text, parent);
    w.ui_scale.font(label, font);
    if (!color.isEmpty()) label->setStyleSheet(QStringLiteral("color: %1;").arg(color));
    return label;
}

// Vertical or horizontal room in a box layout that follows the widget scale.
void add_scaled_spacing(MainWindow& w, QBoxLayout* layout, int px) {
    auto* item = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addItem(item);
    const bool vertical = layout->direction() == QBoxLayout::TopToBottom ||
                          layout->direction() == QBoxLayout::BottomToTop;
    QPointer<QLayout> guard(layout);
    w.ui_scale.custom(layout, [item, guard, px, vertical](double f) {
        if (!guard) return;
        const int size = static_cast<int>(std::lround(px * f));
        item->changeSize(vertical ? 0 : size, vertical ? size : 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
        guard->invalidate();
    });
}

void schedule_rebalance(MainWindow& w) {
    if (w.timers.pending(w._rebalance_after_id)) return;
    w._rebalance_after_id = w.timers.after_idle([&w] {
        w._rebalance_after_id = 0;
        _rebalance_tree_columns(w);
    });
}

// ---- event routing ----

// Resizes of the root window and of the grid rebalance the grid's columns.
class ResizeEvents : public QObject {
public:
    ResizeEvents(MainWindow& w, QObject* parent) : QObject(parent), w_(w) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) schedule_rebalance(w_);
        return false;
    }

private:
    MainWindow& w_;
};

// Mouse events on the grid's rows; a handler answering true stops the grid's own handling.
class GridMouseEvents : public QObject {
public:
    GridMouseEvents(MainWindow& w, QObject* parent) : QObject(parent), w_(w) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        try {
            if (event->type() == QEvent::MouseButtonPress) {
                auto* me = static_cast<QMouseEvent*>(event);
                if (me->button() == Qt::LeftButton) return on_treeview_click_override(w_, *me);
                if (me->button() == Qt::RightButton) return on_right_click_context_menu(w_, *me);
            } else if (event->type() == QEvent::MouseButtonDblClick) {
                auto* me = static_cast<QMouseEvent*>(event);
                if (me->button() == Qt::LeftButton) return on_treeview_double_click(w_, *me);
            }
        } catch (...) {
        }
        return false;
    }

private:
    MainWindow& w_;
};

// The grid's keyboard range selection, application-wide: Ctrl+Up/Ctrl+Down
// start it, releasing Up or Down stops it, releasing Control resets it, and
// Ctrl+A on the grid selects every listed row. Each key event is looked at
// once, at its first receiver (the focus widget).
class RangeSelectionKeys : public QObject {
public:
    RangeSelectionKeys(MainWindow& w, QObject* parent) : QObject(parent), w_(w) {}

protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
        QObject* first = QApplication::focusWidget();
        if (!first) first = QApplication::activeWindow();
        if (obj != first) return false;
        auto* ke = static_cast<QKeyEvent*>(event);
        const bool ctrl = ke->modifiers().testFlag(Qt::ControlModifier);
        const int key = ke->key();
        try {
            if (type == QEvent::KeyPress) {
                if (ctrl && (key == Qt::Key_Up || key == Qt::Key_Down))
                    return _treeview_ctrl_select_start(w_, key == Qt::Key_Up ? -1 : +1);
                if (ctrl && key == Qt::Key_A && w_.treeview_dados && obj == w_.treeview_dados.data()) {
                    // The grid has no select-all of its own: Ctrl+A selects only
                    // what the range selection decides.
                    _treeview_ctrl_select_all_if_curral_filter(w_);
                    return true;
                }
                return false;
            }
            // Releases that the keyboard's auto-repeat generates are not real releases.
            if (ke->isAutoRepeat()) return false;
            if (key == Qt::Key_Up || key == Qt::Key_Down) _treeview_ctrl_select_stop(w_);
            else if (key == Qt::Key_Control) _treeview_ctrl_select_reset(w_);
        } catch (...) {
        }
        return false;
    }

private:
    MainWindow& w_;
};

// The search entries: Enter filters at once; any other key filters 250 ms
// after the last one.
class SearchKeys : public QObject {
public:
    SearchKeys(MainWindow& w, QObject* parent) : QObject(parent), w_(w) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
        if (event->type() == QEvent::KeyPress) {
            if (!enter) return false;
            filtrar_treeview(w_);
            return true;
        }
        if (!enter) {
            try {
                w_.timers.cancel(w_._filter_debounce_after_id);
                MainWindow& w = w_;
                w._filter_debounce_after_id = w.timers.after(kSearchDebounceMs, [&w] {
                    w._filter_debounce_after_id = 0;
                    filtrar_treeview(w);
                });
            } catch (...) {
            }
        }
        return false;
    }

private:
    MainWindow& w_;
};

// ---- the panels ----

void build_left_panel(MainWindow& w) {
    auto* panel = new QScrollArea(w.main_container);
    panel->setObjectName("left_scroll");
    panel->setFrameShape(QFrame::NoFrame);
    panel->setWidgetResizable(true);
    panel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panel->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    w.left_column = panel;
    w.left_scroll = panel;

    auto* content = new QWidget;
    content->setObjectName("left_content");
    w.left_content = content;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // The entry form, filling the width.
    w.frame_formulario = new QWidget(content);
    w.frame_formulario->setObjectName("frame_formulario");
    col->addWidget(w.frame_formulario);
    construir_formulario_entrada(w, w.frame_formulario);

    // The fixed buttons: three columns of equal weight.
    add_scaled_spacing(w, col, 10);
    w.frame_btn = new QFrame(content);
    w.frame_btn->setObjectName("frame_btn");
    auto* buttons = new QGridLayout(w.frame_btn);
    buttons->setContentsMargins(0, 0, 0, 0);
    w.ui_scale.spacing(buttons, 6);
    for (int c = 0; c < 3; ++c) buttons->setColumnStretch(c, 1);
    col->addWidget(w.frame_btn);
    add_scaled_spacing(w, col, 10);
    rebuild_fixed_buttons(w);

    // The model shortcut buttons.
    add_scaled_spacing(w, col, 2);
    w.frame_atalhos_modelos = new QFrame(content);
    w.frame_atalhos_modelos->setObjectName("frame_atalhos_modelos");
    auto* shortcuts = new QVBoxLayout(w.frame_atalhos_modelos);
    shortcuts->setContentsMargins(0, 0, 0, 0);
    w.ui_scale.spacing(shortcuts, 6);
    col->addWidget(w.frame_atalhos_modelos);
    add_scaled_spacing(w, col, 6);
    montar_atalhos_modelos(w);

    // The day summary box.
    auto* summary_room = new QHBoxLayout;
    w.ui_scale.margins(summary_room, 5, 10, 5, 10);
    w.frame_resumo_widget = new QFrame(content);
    w.frame_resumo_widget->setObjectName("frame_resumo_widget");
    auto* box = new QVBoxLayout(w.frame_resumo_widget);
    w.ui_scale.margins(box, 10, 5, 10, 10);
    w.ui_scale.spacing(box, 6);
    auto* title = make_label(w, w.frame_resumo_widget, "RESUMO DO DIA", {"Arial", 18, true}, "#333333");
    title->setAlignment(Qt::AlignCenter);
    box->addWidget(title);
    auto* counters = new QHBoxLayout;
    counters->setSpacing(0);
    w.lbl_resumo_machos = make_label(w, w.frame_resumo_widget, "Machos: 0", {"Arial", 17, false}, "blue");
    w.lbl_resumo_femeas = make_label(w, w.frame_resumo_widget, "Fêmeas: 0", {"Arial", 17, false}, "purple");
    w.lbl_resumo_total_widget = make_label(w, w.frame_resumo_widget, "Total: 0", {"Arial", 17, true}, "black");
    for (QLabel* l : {w.lbl_resumo_machos.data(), w.lbl_resumo_femeas.data(), w.lbl_resumo_total_widget.data()}) {
        l->setAlignment(Qt::AlignCenter);
        counters->addWidget(l, 1);
    }
    box->addLayout(counters);
    summary_room->addWidget(w.frame_resumo_widget);
    col->addLayout(summary_room);
    col->addStretch(1);

    panel->setWidget(content);
}

QWidget* build_statistics_bar(MainWindow& w, QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName("frame_estatisticas");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    w.lbl_stats_titulo = make_label(w, bar, "Estatísticas (Carregando...)", {"Arial", 16, true});
    w.ui_scale.contents_margins(w.lbl_stats_titulo, 10, 0, 10, 0);
    w.lbl_total_animais = make_label(w, bar, "Total: 0", {"Arial", 16, false});
    w.ui_scale.contents_margins(w.lbl_total_animais, 20, 0, 10, 0);
    w.lbl_com_gta = make_label(w, bar, "Com GTA: 0", {"Arial", 16, true}, "green");
    w.ui_scale.contents_margins(w.lbl_com_gta, 0, 0, 10, 0);
    w.lbl_sem_gta = make_label(w, bar, "Sem GTA: 0", {"Arial", 16, true}, "red");
    for (QLabel* l : {w.lbl_stats_titulo.data(), w.lbl_total_animais.data(), w.lbl_com_gta.data(),
                      w.lbl_sem_gta.data()})
        row->addWidget(l);
    row->addStretch(1);

    w.frame_tree_limit = new QFrame(bar);
    w.frame_tree_limit->setObjectName("frame_tree_limit");
    auto* limit = new QHBoxLayout(w.frame_tree_limit);
    limit->setContentsMargins(0, 0, 0, 0);
    w.lbl_tree_limit = make_label(w, w.frame_tree_limit, "", {"Arial", 14, false});
    limit->addWidget(w.lbl_tree_limit);
    row->addWidget(w.frame_tree_limit);
    add_scaled_spacing(w, row, 8);

    w.btn_toggle_cidades_tabela = new QPushButton("ORDEM DE ENTRADA", bar);
    w.btn_toggle_cidades_tabela->setObjectName("btn_toggle_cidades_tabela");
    w.btn_toggle_cidades_tabela->setCursor(Qt::PointingHandCursor);
    w.ui_scale.font(w.btn_toggle_cidades_tabela, kThemeFont);
    w.ui_scale.fixed_size(w.btn_toggle_cidades_tabela, 170, 34);
    QObject::connect(w.btn_toggle_cidades_tabela, &QPushButton::clicked, [&w] { toggle_cidades_tabela(w); });
    row->addWidget(w.btn_toggle_cidades_tabela);
    return bar;
}

QWidget* build_search_bar(MainWindow& w, QWidget* parent) {
    w.frame_busca = new QFrame(parent);
    w.frame_busca->setObjectName("frame_busca");
    auto* row = new QHBoxLayout(w.frame_busca);
    w.ui_scale.margins(row, 10, 0, 0, 0);
    w.ui_scale.spacing(row, 8);

    auto* keys = new SearchKeys(w, w.frame_busca);
    auto search_entry = [&](const char* name, int width) {
        auto* e = new QLineEdit(w.frame_busca);
        e->setObjectName(name);
        w.ui_scale.font(e, {"Arial", 14, false});
        w.ui_scale.fixed_size(e, width, 34);
        e->installEventFilter(keys);
        return e;
    };

    row->addWidget(make_label(w, w.frame_busca, "Buscar Ferro:", kThemeFont));
    w.entrada_busca_ferro = search_entry("entrada_busca_ferro", 160);
    row->addWidget(w.entrada_busca_ferro);
    add_scaled_spacing(w, row, 6);
    row->addWidget(make_label(w, w.frame_busca, "Buscar Curral/Cidade:", kThemeFont));
    w.entrada_busca_curral = search_entry("entrada_busca_curral", 190);
    row->addWidget(w.entrada_busca_curral);

    auto* filtrar = new QPushButton("Filtrar", w.frame_busca);
    filtrar->setObjectName("btn_filtrar");
    filtrar->setCursor(Qt::PointingHandCursor);
    w.ui_scale.font(filtrar, kThemeFont);
    w.ui_scale.fixed_size(filtrar, 80, 34);
    QObject::connect(filtrar, &QPushButton::clicked, [&w] { filtrar_treeview(w); });
    row->addWidget(filtrar);
    add_scaled_spacing(w, row, 6);

    row->addWidget(make_label(w, w.frame_busca, "GTA:", kThemeFont));
    w.gta_filter_menu = new ChevronComboBox(w.frame_busca, QColor("#FFFFFF"));
    w.gta_filter_menu->setObjectName("gta_filter_menu");
    w.gta_filter_menu->addItems({"TODOS", "COM GTA", "SEM GTA"});
    // The button's white text must not reach its list, drawn on white: the list
    // draws its entries itself, with colours of its own.
    w.gta_filter_menu->setItemDelegate(new QStyledItemDelegate(w.gta_filter_menu));
    w.gta_filter_menu->view()->setStyleSheet(
        "QAbstractItemView { background: #FFFFFF; color: #1A1A1A; border: 1px solid #979DA2; }"
        "QAbstractItemView::item { color: #1A1A1A; background: #FFFFFF; min-height: 24px; padding-left: 6px; }"
        "QAbstractItemView::item:selected { color: #FFFFFF; background: #3B8ED0; }");
    w.gta_filter_menu->setCursor(Qt::PointingHandCursor);
    w.ui_scale.font(w.gta_filter_menu, kThemeFont);
    w.ui_scale.fixed_size(w.gta_filter_menu, 135, 34);
    w.gta_filter_var.set(w.gta_filter_mode);
    bind_combo_box(w.gta_filter_menu, w.gta_filter_var);
    QObject::connect(w.gta_filter_menu, &QComboBox::activated, [&w](int index) {
        if (w.gta_filter_menu) on_gta_filter_change(w, w.gta_filter_menu->itemText(index).toStdString());
    });
    row->addWidget(w.gta_filter_menu);
    row->addStretch(1);
    return w.frame_busca;
}

RecordGrid* build_grid(MainWindow& w, QWidget* parent) {
    std::vector<std::string> columns = config::COLUNAS_EXIBICAO();
    auto* grid = new RecordGrid(columns, parent);
    grid->setObjectName("treeview_dados");
    w.treeview_dados = grid;

    // Cells in Roboto 11 with rows 30 pixels high, headings in Roboto 9; the grid
    // keeps its size at every widget scale.
    grid->setFont(QFont("Roboto", 11));
    grid->header()->setFont(QFont("Roboto", 9));
    auto* model = grid->grid_model();
    model->set_row_height(30);
    model->configure_tag("em_edicao", {QColor("red"), QColor("white"), std::nullopt});
    model->configure_tag("odd", {QColor("#F0F0F0"), std::nullopt, std::nullopt});
    model->configure_tag("even", {QColor("#FFFFFF"), std::nullopt, std::nullopt});

    w.larguras_colunas.clear();
    for (const auto& c : kGridColumns) {
        w.larguras_colunas[c.column] = c.width;
        model->set_heading(c.column, QString::fromUtf8(c.heading));
        grid->set_column_width(c.column, c.width);
    }
    return grid;
}

void build_right_panel(MainWindow& w) {
    w.right_column = new QWidget(w.main_container);
    w.right_column->setObjectName("right_column");
    auto* col = new QVBoxLayout(w.right_column);
    col->setContentsMargins(0, 0, 0, 0);
    w.ui_scale.spacing(col, 8);
    col->addWidget(build_statistics_bar(w, w.right_column));
    col->addWidget(build_search_bar(w, w.right_column));
    col->addWidget(build_grid(w, w.right_column), 1);
}

void bind_grid_and_application(MainWindow& w) {
    auto* grid = w.treeview_dados.data();
    grid->viewport()->installEventFilter(new GridMouseEvents(w, grid));
    QObject::connect(grid->selectionModel(), &QItemSelectionModel::selectionChanged, grid,
                     [&w] { on_treeview_select(w); });
    try {
        qApp->installEventFilter(new RangeSelectionKeys(w, w.janela_principal));
    } catch (...) {
    }
}

}  // namespace

int run(MainWindow& w) {
    if (!w.janela_principal) return 0;
    // The window's life is its own: hiding it behind the splash or closing a
    // dialog must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // Only while the loop runs. The window closed through on_close is deleted
    // after the loop was asked to end (the pending deletions run as it ends, or
    // the delete below); an exit then would leave the thread's later event
    // loops, a dialog's included, ending before they start.
    bool ending = false;
    const auto ends_loop = QObject::connect(w.janela_principal, &QObject::destroyed, qApp, [&ending] {
        if (!ending) QCoreApplication::exit(0);
    });
    const auto about_to_quit =
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [&ending] { ending = true; });
    const int code = QApplication::exec();
    QObject::disconnect(ends_loop);
    QObject::disconnect(about_to_quit);
    if (w.janela_principal) delete w.janela_principal.data();
    return code;
}

void construir_interface(MainWindow& w) {
    // 1. The look: light appearance, blue accents, the grid's table style.
    w.janela_principal->setStyleSheet(theme::main_window_style_sheet());

    // 2. The container: column 0 the left panel, column 1 the right panel.
    w.main_container = new QWidget(w.janela_principal);
    w.main_container->setObjectName("main_container");
    w.janela_principal->setCentralWidget(w.main_container);
    auto* grid_layout = new QGridLayout(w.main_container);
    w.main_layout = grid_layout;
    w.ui_scale.margins(grid_layout, 10, 10, 10, 10);
    w.ui_scale.custom(grid_layout, [grid_layout](double f) {
        grid_layout->setHorizontalSpacing(static_cast<int>(std::lround(10 * f)));
    });
    std::optional<int> screen_width;
    if (auto* screen = QGuiApplication::primaryScreen(); screen && screen->size().width() > 0)
        screen_width = screen->size().width();
    w._left_max = left_max_for_screen(screen_width);
    grid_layout->setColumnStretch(0, 0);
    grid_layout->setColumnStretch(1, 1);
    grid_layout->setRowStretch(0, 1);
    grid_layout->setColumnMinimumWidth(0, w._left_max);

    // 3-8. The panels and everything in them.
    build_left_panel(w);
    w.left_column->setFixedWidth(w._left_max);
    grid_layout->addWidget(w.left_column, 0, 0);
    build_right_panel(w);
    grid_layout->addWidget(w.right_column, 0, 1);

    // 9. Column rebalancing at the next idle moment after every resize.
    w._tree_resize_guard = false;
    auto* resizes = new ResizeEvents(w, w.janela_principal);
    w.janela_principal->installEventFilter(resizes);
    w.treeview_dados->viewport()->installEventFilter(resizes);

    // 10. Grid and application bindings.
    bind_grid_and_application(w);

    // 11-12. The species filter, then the species switch lays out the form and loads the grid.
    if (w.especie_filtro_var.get().empty()) w.especie_filtro_var.set("Todas");
    on_especie_change(w, w.especie_selecionada_var.get());

    // 13. The GTA entry takes the focus; arrow keys move between the form's fields.
    if (QWidget* gta = w.campos_entrada_lote.get("gta")) gta->setFocus();
    _bind_arrow_navigation(w);
}

}  // namespace ui
