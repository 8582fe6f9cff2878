/*
 * Lets the user set the order of the cities in a descida report, and of the brands inside a city,
 * beside a painted preview of the pages. The constructor applies the saved order, builds one block
 * per city and lays out the widgets. Changes to the city order restart a short timer, after which
 * update_preview turns the blocks into a flat list of draw items and a map of clickable boxes;
 * PreviewCanvas paints the first and its mouse events are resolved through the second.
 * FerroReorderWindow writes its result back into the dialog's brand maps, which the next block
 * build reads. Confirming and cancelling both save the order.
 */
#include "ui/documents/city_reorder_dialog.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/slaughter_order/descida_draw.hpp"
#include "store/database.hpp"
#include "store/registers/city_order_config.hpp"
#include "store/registers/descida_inputs.hpp"
#include "ui/kit/window_utils.hpp"

namespace ui {

namespace {

using descida::DescidaBlock;
using descida::ItemLayout;
using descida::TipoBloco;

auto log() { return logging_config::get_logger("city_reorder"); }

// Colours are 0xRRGGBB, the form QColor::fromRgb takes. The margin is in canvas pixels and does
// not grow with the zoom.
constexpr unsigned AZUL = 0x0000FF, VERDE = 0x008000, VERMELHO = 0xFF0000, PRETO = 0x000000;
constexpr double MARGEM_CANVAS = 20;

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string hoje_dia_semana() { return descida_inputs::weekday_key_today(); }

// "0" to "6" as given (a whole number, as text); anything else is today.
std::string dia_valido(const std::string& chave) {
    // " 3 " passes as "3", while "7", "12" and "" fall through to today. get_day_name uses the
    // single digit as an array index, so this range check protects it.
    const std::string t = text::trim(chave);
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '6') return t;
    return hoje_dia_semana();
}

// Starts from an object, so an empty map is stored as {} and not as null, which ordem_da_especie
// would not take as an object.
Json json_de_ordem(const descida::OrdemFerros& m) {
    Json out = Json::object();
    for (const auto& [cidade, ferros] : m) out[cidade] = ferros;
    return out;
}

// The species' member of "ferro_orders" / "ferro_moved", when it is an object.
descida::OrdemFerros ordem_da_especie(const Json& doc, const char* chave, const std::string& especie) {
    const auto it = doc.find(chave);
    if (it == doc.end() || !it->is_object()) return {};
    const auto e = it->find(especie);
    if (e == it->end() || !e->is_object()) return {};
    return descida::ordem_ferros_de_json(*e);
}

std::string contar(long n) { return std::to_string(n); }

const char* kBotaoCidade =
    "QPushButton{background:#333333;color:white;border:none;padding:6px;text-align:left;}"
    "QPushButton:hover{background:#444444;}";
const char* kBotaoCidadeSelecionada =
    "QPushButton{background:#16a34a;color:white;border:2px solid #fef9c3;padding:6px;text-align:left;}"
    "QPushButton:hover{background:#15803d;}";
const char* kBotaoVerde =
    "QPushButton{background:#16a34a;color:white;font-weight:bold;border:none;}"
    "QPushButton:hover{background:#15803d;}";

}  // namespace

// ---------------------------------------------------------------- inputs

CityReorderInputs CityReorderInputs::carregar(const std::string& especie) {
    // The closed cars and the display map are read in separate try blocks, so a failure in one
    // still leaves the other loaded.
    CityReorderInputs in;
    in.config = city_order_config::ler(city_order_config::caminho());
    // An engaged but empty list means "loaded, nothing found". The constructor then does not load
    // again, and _load_carros_fechados_rows can dereference the optional without a test.
    in.carros_fechados_rows.emplace();
    try {
        // The preview's closed cars come from the species file alone (the
        // printed order uses the records the generator selected).
        if (!descida_inputs::_load_ferros_fechados_principal(especie).empty()) {
            const auto arquivo = config::get_csv_path(especie);
            std::error_code ec;
            // The error_code overload reports a file system error as "does not exist" instead of
            // throwing.
            if (arquivo && std::filesystem::exists(*arquivo, ec)) {
                auto lido = database::safe_read_csv(*arquivo);
                if (lido.ok) {
                    if (auto b = descida::_build_carros_fechados_block(lido.table, especie))
                        in.carros_fechados_rows = std::move(b->carros);
                }
            }
        }
    } catch (const std::exception& e) {
        log()->warn("Carros fechados da pré-visualização: {}", e.what());
        // Keeps the optional engaged while dropping the rows, so the preview falls back to its
        // "Nenhum carro fechado." line.
        in.carros_fechados_rows->clear();
    }
    try {
        in.cidade_display_map = descida_inputs::carregar_ferros_cidade().cidade_display_map;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        // An empty map in place of a missing one, so the constructor does not repeat the load that
        // has just failed.
        in.cidade_display_map.emplace();
    }
    return in;
}

// ---------------------------------------------------------------- the dialog

CityReorderDialog::CityReorderDialog(QWidget* parent, std::vector<std::string> cities_,
                                     descida::CidadesDados city_data_, std::string especie_, std::string observacoes_,
                                     std::optional<std::string> obs_color_, std::string weekday_key_,
                                     CityReorderInputs inputs)
    : QDialog(parent),
      cities(std::move(cities_)),
      city_data(std::move(city_data_)),
      especie(std::move(especie_)),
      observacoes(std::move(observacoes_)),
      obs_color(std::move(obs_color_)),
      weekday_key(dia_valido(weekday_key_)) {
    setObjectName("CityReorderDialog");
    setWindowTitle("Reordenar Cidades - Visualização de Impressão");
    setWindowModality(Qt::ApplicationModal);
    setWindowFlag(Qt::Window, true);
    if (const QScreen* tela = QGuiApplication::primaryScreen()) {
        const QSize s = tela->size();
        // The size follows the screen between fixed limits: a 1024 x 768 screen gives 944 x 648, a
        // 1920 x 1080 one gives the full 1100 x 720.
        resize(std::min(1100, std::max(700, s.width() - 80)), std::min(720, std::max(500, s.height() - 120)));
    } else {
        try {
            fit_popup(this, 1100, 720);
        } catch (const std::exception&) {
            resize(1100, 720);
        }
    }

    // Has to come before the blocks are built: it reorders the cities and fills the brand orders
    // that pre_calculate_all_blocks passes on.
    load_saved_order(inputs.config);
    if (inputs.cidade_display_map) {
        cidade_display_map = std::move(*inputs.cidade_display_map);
    } else {
        cidade_display_map = descida_inputs::carregar_ferros_cidade().cidade_display_map;
    }
    // Needs the display map chosen just above as well as the saved brand orders.
    pre_calculate_all_blocks();
    // The closed cars take no part in the city blocks, but they must be in place before layout_ui,
    // which ends by drawing the first preview.
    if (inputs.carros_fechados_rows) carros_fechados_rows = std::move(*inputs.carros_fechados_rows);
    else _load_carros_fechados_rows();

    // Single-shot and restarted at each change, so a quick run of moves costs one rebuild after
    // the last of them.
    preview_timer_ = new QTimer(this);
    preview_timer_->setSingleShot(true);
    connect(preview_timer_, &QTimer::timeout, this, [this] { update_preview(); });

    layout_ui();
    center_window();
    // The dialog shows itself and the constructor returns at once; the outcome arrives later
    // through done() and the result member.
    show();
    raise();
    activateWindow();
}

CityReorderDialog::~CityReorderDialog() = default;

// Reduces the species text to the key used for reading and writing the saved brand orders, so both
// sides must go through here. "bovinos" gives "BOVINO", an empty text gives "GERAL", and a name
// matching neither test keeps its trimmed upper-case form. update_preview also uses the key to
// decide whether observations are shown.
std::string CityReorderDialog::_get_especie_key() const {
    const std::string e = text::upper(text::trim(especie));
    if (e.empty()) return "GERAL";
    if (e.find("SUINO") != std::string::npos || e.find("SUÍNO") != std::string::npos) return "SUINO";
    if (e.find("BOV") != std::string::npos) return "BOVINO";
    return e;
}

// The digit counts from Monday: "0" is "Segunda-feira" and "6" is "Domingo". An invalid key gives
// today's name.
std::string CityReorderDialog::get_day_name(const std::string& chave) {
    static const char* nomes[] = {"Segunda-feira", "Terça-feira", "Quarta-feira", "Quinta-feira",
                                  "Sexta-feira",   "Sábado",      "Domingo"};
    return nomes[dia_valido(chave)[0] - '0'];
}

void CityReorderDialog::load_saved_order(const std::optional<Json>& dado) {
    try {
        const Json doc = dado ? *dado : city_order_config::ler(city_order_config::caminho());
        if (!doc.is_object()) return;
        // Only this weekday's list counts: another weekday's order is another day's.
        if (auto it = doc.find(weekday_key); it != doc.end() && it->is_array() && !it->empty()) {
            // Merges the saved list with the cities of this run: saved cities come first, without
            // repeats and without those absent now, then the new ones in the order they arrived.
            // Saved [C, A, X, A] with cities [A, B, C] gives [C, A, B].
            std::vector<std::string> ordem;
            std::set<std::string> postas;
            const std::set<std::string> presentes(cities.begin(), cities.end());
            for (const Json& c : *it)
                if (c.is_string() && presentes.count(c.get<std::string>()) &&
                    postas.insert(c.get<std::string>()).second)
                    ordem.push_back(c.get<std::string>());
            for (const auto& c : cities)
                if (postas.insert(c).second) ordem.push_back(c);
            // Replaced only when the merged list is complete, so an exception while building it
            // leaves the given order intact.
            cities = std::move(ordem);
        }
        const std::string chave = _get_especie_key();
        // Brand orders are kept per species and apply on every weekday, unlike the city list
        // above.
        custom_ferro_orders = ordem_da_especie(doc, "ferro_orders", chave);
        custom_ferro_moved = ordem_da_especie(doc, "ferro_moved", chave);
    } catch (const std::exception& e) {
        // A failed load is logged and the dialog goes on with what it had.
        log()->error("Erro ao carregar ordem salva: {}", e.what());
    }
}

// Writes the city list under this weekday and the brand orders under this species, all in one
// update of the document. The callback leaves the entries of other weekdays and species alone,
// while this weekday's list is replaced whole.
void CityReorderDialog::save_current_order() {
    const std::string chave = _get_especie_key();
    // Converted before the update starts, so the callback merely assigns finished values.
    const Json ordem = cities, ferros = json_de_ordem(custom_ferro_orders), movidos = json_de_ordem(custom_ferro_moved);
    const std::string dia = weekday_key;
    const OpResult r = city_order_config::atualizar(city_order_config::caminho(), [&](Json& doc) {
        doc[dia] = ordem;
        // A missing or wrongly typed member becomes an empty object first, since indexing a JSON
        // string or array by key throws.
        for (const char* k : {"ferro_orders", "ferro_moved"})
            if (!doc.contains(k) || !doc[k].is_object()) doc[k] = Json::object();
        doc["ferro_orders"][chave] = ferros;
        doc["ferro_moved"][chave] = movidos;
        return true;
    });
    // A failed save is logged and not reported to the caller, so confirming or closing still goes
    // through.
    if (!r) log()->error("Erro ao salvar ordem: {}", r.message);
}

// Builds the cache by asking for one city at a time and keeping the first block returned. A city
// that yields none gets no entry, which is why readers of the cache check for the name first.
void CityReorderDialog::pre_calculate_all_blocks() {
    cached_blocks.clear();
    // With the brand orders saved earlier: the first preview and the brand
    // window show them, as the printed order will.
    for (const auto& cidade : cities) {
        auto blocos = descida::create_descida_blocks(city_data, {cidade}, especie, cidade_display_map,
                                                     custom_ferro_orders, custom_ferro_moved);
        if (!blocos.empty()) cached_blocks.emplace(cidade, std::move(blocos.front()));
    }
    // Everything was built from the current brand orders, so no city is left marked for
    // rebuilding.
    blocos_sujos_.clear();
}

// The fallback for inputs that came without closed cars: it runs the whole loader and keeps just
// the rows.
void CityReorderDialog::_load_carros_fechados_rows() {
    carros_fechados_rows = std::move(*CityReorderInputs::carregar(especie).carros_fechados_rows);
}

// Returns a reference into the cache. at() throws for a city without a block, so callers test
// cached_blocks.count first.
const DescidaBlock& CityReorderDialog::bloco_atual(const std::string& cidade) {
    // A box is built again only when its brand order changed since it was built.
    if (blocos_sujos_.erase(cidade)) {
        auto blocos = descida::create_descida_blocks(city_data, {cidade}, especie, cidade_display_map,
                                                     custom_ferro_orders, custom_ferro_moved);
        // If the rebuild gives nothing, the earlier block stays and is returned.
        if (!blocos.empty()) cached_blocks[cidade] = std::move(blocos.front());
    }
    return cached_blocks.at(cidade);
}

// ---- widgets

void CityReorderDialog::layout_ui() {
    // Row 0 holds the headings, row 1 the list, row 2 the arrows and row 3 the confirm button. The
    // preview spans rows 1 and 2, and its column gets three times the stretch of the list.
    auto* grade = new QGridLayout(this);
    grade->setColumnStretch(0, 1);
    grade->setColumnStretch(1, 3);
    grade->setRowStretch(1, 1);

    auto* titulo_esq = new QLabel("Ordem de Saída");
    titulo_esq->setFont(QFont("Arial", 16, QFont::Bold));
    dia_label_ = new QLabel(q(get_day_name(weekday_key)));
    dia_label_->setStyleSheet("color: gray;");
    auto* cabeca_esq = new QVBoxLayout;
    cabeca_esq->addWidget(titulo_esq);
    cabeca_esq->addWidget(dia_label_);
    grade->addLayout(cabeca_esq, 0, 0);

    auto* lista_area = new QScrollArea;
    lista_area->setWidgetResizable(true);
    auto* lista = new QWidget;
    lista_layout_ = new QVBoxLayout(lista);
    lista_layout_->setSpacing(3);
    // The stretch stays last and pushes the buttons to the top; refresh_list inserts in front of
    // it.
    lista_layout_->addStretch(1);
    lista_area->setWidget(lista);
    grade->addWidget(lista_area, 1, 0);

    auto* setas = new QFrame;
    setas->setObjectName("setas");
    setas->setStyleSheet("QFrame#setas{background:#2b2b2b;}");
    auto* setas_l = new QHBoxLayout(setas);
    auto* subir = new QPushButton("Subir ▲");
    auto* descer = new QPushButton("Descer ▼");
    for (auto* b : {subir, descer}) {
        b->setFixedWidth(80);
        // Push buttons in a QDialog are auto-default, so without this Enter could press one of
        // them.
        b->setAutoDefault(false);
        // A focused button would receive the arrow keys that keyPressEvent needs for moving a
        // city.
        b->setFocusPolicy(Qt::NoFocus);
        setas_l->addWidget(b);
    }
    connect(subir, &QPushButton::clicked, this, [this] { move_up(); });
    connect(descer, &QPushButton::clicked, this, [this] { move_down(); });
    grade->addWidget(setas, 2, 0);

    auto* cabeca_dir = new QHBoxLayout;
    auto* titulo_dir = new QLabel("Pré-visualização do PDF");
    titulo_dir->setFont(QFont("Arial", 16, QFont::Bold));
    cabeca_dir->addWidget(titulo_dir);
    cabeca_dir->addStretch(1);
    auto* zoom = new QFrame;
    zoom->setObjectName("zoom");
    zoom->setStyleSheet("QFrame#zoom{background:#2b2b2b;}");
    auto* zoom_l = new QHBoxLayout(zoom);
    zoom_l->setContentsMargins(4, 2, 4, 2);
    auto* menos = new QPushButton("-");
    auto* mais = new QPushButton("+");
    for (auto* b : {menos, mais}) {
        b->setFixedWidth(30);
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
        zoom_l->addWidget(b);
    }
    connect(menos, &QPushButton::clicked, this, [this] { change_zoom(-ZOOM_STEP); });
    connect(mais, &QPushButton::clicked, this, [this] { change_zoom(ZOOM_STEP); });
    cabeca_dir->addWidget(zoom);
    grade->addLayout(cabeca_dir, 0, 1);

    auto* moldura = new QFrame;
    moldura->setObjectName("moldura_preview");
    moldura->setStyleSheet("QFrame#moldura_preview{background:#505050;}");
    auto* moldura_l = new QVBoxLayout(moldura);
    moldura_l->setContentsMargins(0, 0, 0, 0);
    scroll_preview_ = new QScrollArea;
    scroll_preview_->setFrameShape(QFrame::NoFrame);
    scroll_preview_->setStyleSheet("QScrollArea{background:#505050;}");
    scroll_preview_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_preview_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas_ = new PreviewCanvas(this);
    scroll_preview_->setWidget(canvas_);
    // The canvas sets its own size in ajustar(); a resizable widget would be stretched to the
    // viewport instead.
    scroll_preview_->setWidgetResizable(false);
    moldura_l->addWidget(scroll_preview_);
    grade->addWidget(moldura, 1, 1, 2, 1);

    auto* confirmar = new QPushButton("CONFIRMAR E GERAR PDF");
    confirmar->setFixedHeight(40);
    confirmar->setStyleSheet(kBotaoVerde);
    confirmar->setAutoDefault(false);
    connect(confirmar, &QPushButton::clicked, this, [this] { confirm(); });
    grade->addWidget(confirmar, 3, 0, 1, 2);

    // The arrows reach the window itself: nothing inside takes the focus.
    lista_area->setFocusPolicy(Qt::NoFocus);
    scroll_preview_->setFocusPolicy(Qt::NoFocus);
    setFocusPolicy(Qt::StrongFocus);

    // Both calls need the widgets made above: the list layout for the buttons, and the canvas and
    // scroll area for the preview.
    refresh_list();
    update_preview();
}

// Null for an index past the last button.
QPushButton* CityReorderDialog::botao_cidade(std::size_t index) const {
    return index < botoes_.size() ? botoes_[index] : nullptr;
}

void CityReorderDialog::refresh_list() {
    if (!lista_layout_) return;
    // The buttons are reused; only the difference in count is created or destroyed.
    while (botoes_.size() > cities.size()) {
        // Deleting a widget also takes it out of its layout. Removing from the back keeps the
        // positions captured by the remaining buttons right.
        delete botoes_.back();
        botoes_.pop_back();
    }
    while (botoes_.size() < cities.size()) {
        const std::size_t i = botoes_.size();
        auto* b = new QPushButton;
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
        // The button captures its position and not a city name, so after a reorder it selects
        // whichever city now stands there.
        connect(b, &QPushButton::clicked, this, [this, i] { select_item(i); });
        lista_layout_->insertWidget(static_cast<int>(i), b);
        botoes_.push_back(b);
    }
    for (std::size_t i = 0; i < cities.size(); ++i) {
        botoes_[i]->setText(q(std::to_string(i + 1) + "º - " + cities[i]));
        // With nothing selected the optional is empty and equals no index, so the buttons take the
        // plain style.
        botoes_[i]->setStyleSheet(selected_index == i ? kBotaoCidadeSelecionada : kBotaoCidade);
    }
}

// Restyles the list at once and scrolls using the boxes of the last preview; the highlight in the
// preview itself appears when the timer fires. An index past the end is ignored.
void CityReorderDialog::select_item(std::size_t index) {
    if (index >= cities.size()) return;
    selected_index = index;
    refresh_list();
    schedule_preview_update();
    focus_city_in_canvas(index);
}

// Swaps the selected city with the one above and lets the selection follow it: [A, B, C] with
// index 2 becomes [A, C, B] with index 1. The cached blocks are keyed by name, so none has to be
// rebuilt.
void CityReorderDialog::move_up() {
    if (!selected_index || *selected_index == 0 || *selected_index >= cities.size()) return;
    std::swap(cities[*selected_index], cities[*selected_index - 1]);
    --*selected_index;
    refresh_list();
    schedule_preview_update();
}

void CityReorderDialog::move_down() {
    // Written as index + 1 because size() - 1 would wrap around on an empty list.
    if (!selected_index || *selected_index + 1 >= cities.size()) return;
    std::swap(cities[*selected_index], cities[*selected_index + 1]);
    ++*selected_index;
    refresh_list();
    schedule_preview_update();
}

void CityReorderDialog::schedule_preview_update() {
    // start() on a running timer begins the delay again.
    if (preview_timer_) preview_timer_->start(PREVIEW_DELAY_MS);
}

bool CityReorderDialog::preview_pending() const { return preview_timer_ && preview_timer_->isActive(); }

void CityReorderDialog::change_zoom(double delta) {
    // Tenths kept exact, so twenty steps down land on the minimum itself.
    const double z = std::round((zoom_scale + delta) * 10.0) / 10.0;
    zoom_scale = std::clamp(z, ZOOM_MIN, ZOOM_MAX);
    // The items hold coordinates already multiplied by the zoom, so a repaint alone would not do;
    // the list has to be made again.
    update_preview();
}

void CityReorderDialog::center_window() {
    const QScreen* tela = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!tela) return;
    const QRect g = tela->geometry();
    // The screen's own origin is added so that a second monitor works, and max(0, ...) keeps the
    // top left corner visible when the window is larger than the screen. On a 1920-pixel-wide
    // screen at origin 0, a width of 1100 gives x = 410.
    move(g.x() + std::max(0, (g.width() - width()) / 2), g.y() + std::max(0, (g.height() - height()) / 2));
}

// ---- the preview

const QFont& CityReorderDialog::fonte(int index) const { return fontes_.at(static_cast<std::size_t>(index)); }

// Answers an index into fontes_, adding the font on first use. Items store the index, which stays
// right as the list grows, and repeated sizes share one QFont.
int CityReorderDialog::fonte_id(bool negrito, int tamanho) {
    // Sizes are truncated after zooming and can reach 0, which setPixelSize does not accept.
    tamanho = std::max(1, tamanho);
    const auto chave = std::make_tuple(std::string("Helvetica"), tamanho, negrito);
    if (auto it = font_cache_.find(chave); it != font_cache_.end()) return it->second;
    QFont f("Helvetica");
    f.setPixelSize(tamanho);  // one PDF point is one pixel at zoom 1
    f.setBold(negrito);
    fontes_.push_back(f);
    const int id = static_cast<int>(fontes_.size() - 1);
    font_cache_.emplace(chave, id);
    return id;
}

// Queues one text, shrinking it first when it is wider than largura; a largura of 0 means no
// limit. Widths come from the PDF font metrics and not from Qt, so the fit is judged by the
// measures of the PDF canvas. y is the baseline, and alinhamento is 0 for left, negative for right
// and positive for centred at x.
void CityReorderDialog::texto_ajustado(double x, double y, const std::string& t, bool negrito, int tamanho,
                                       double largura, unsigned cor, int alinhamento) {
    const auto f = negrito ? pdf_canvas::Font::HelveticaBold : pdf_canvas::Font::Helvetica;
    const double w = pdf_canvas::text_width(t, f, tamanho);
    if (w > largura && largura > 0) {
        int atual = tamanho;
        // The smallest size used by the shrinking. A text 100 wide at size 10 with a limit of 40
        // would need size 3, so it is drawn at 5 and may run past its column.
        int achado = 5;
        while (atual >= 5) {
            const double medida = pdf_canvas::text_width(t, f, atual);
            // Scales the size by the ratio of the widths, less 5 percent for slack. A text 100
            // wide at size 11 with a limit of 60 gives 11 * 0.6 * 0.95 = 6.27, so 6, where it is
            // about 55 wide and fits.
            int novo = static_cast<int>(atual * largura / std::max(medida, 1e-9) * 0.95);
            // Makes the size fall by at least one on each pass, so the loop ends.
            novo = std::min(novo, atual - 1);
            atual = novo;
            if (atual < 5) break;
            if (pdf_canvas::text_width(t, f, atual) <= largura) {
                achado = atual;
                break;
            }
        }
        tamanho = achado;
    }
    PreviewItem it;
    it.kind = PreviewItem::Kind::Text;
    it.x = x;
    it.y = y;
    it.texto = t;
    it.cor = cor;
    it.fonte = fonte_id(negrito, tamanho);
    it.alinhamento = alinhamento;
    preview_items.push_back(std::move(it));
}

// Turns one laid-out box into draw items: frame first, then its texts and rules. City boxes are
// also entered in preview_map, which makes them clickable.
void CityReorderDialog::desenhar_item(const ItemLayout& it, double topo, double altura_pagina) {
    const double z = zoom_scale;
    // The layout measures y upwards from the bottom of the page, the canvas downwards from the
    // top. With a page 842 high, topo 20 and zoom 1, a box at y 800 starts at 20 + 42 = 62.
    const double X = MARGEM_CANVAS + it.x * z, Y = topo + (altura_pagina - it.y) * z, W = it.w * z, H = it.h * z;
    const auto& b = it.data;
    const bool cidade = it.type() == TipoBloco::City;
    std::optional<std::size_t> indice;
    if (cidade) {
        // Looked up by name, so a continuation box of a city gets the same index as its first box.
        const auto pos = std::find(cities.begin(), cities.end(), b.city);
        if (pos != cities.end()) indice = static_cast<std::size_t>(pos - cities.begin());
    }
    // The first test matters: two empty optionals compare equal, which would highlight the boxes
    // that are not cities when nothing is selected.
    const bool selecionada = indice && selected_index == indice;

    PreviewItem moldura;
    moldura.kind = PreviewItem::Kind::Rect;
    moldura.x = X;
    moldura.y = Y;
    // For a rectangle x2 and y2 carry width and height; for a line they are the end point.
    // paintEvent reads them the same way.
    moldura.x2 = W;
    moldura.y2 = H;
    moldura.cor = selecionada ? 0x16a34a : 0x1e293b;
    moldura.largura = selecionada ? 6 : 2;
    moldura.preenchido = selecionada;
    moldura.fundo = 0xfef9c3;
    preview_items.push_back(moldura);
    // Stored in canvas pixels as corner points, the coordinates in which the mouse events arrive.
    if (indice) preview_map.push_back({X, Y, X + W, Y + H, *indice});

    const double pad = it.padding, lh = it.line_height;
    // Each line's baseline where the PDF puts it (descida_draw): the city
    // boxes' text sits a little higher in its line than the other boxes'.
    const double subida = cidade ? 0.3 : 0.2;
    auto linha_y = [&](int n) { return Y + (pad + (n + 1 - subida) * lh) * z; };
    const int fs = static_cast<int>(it.font_size * z);
    const double xt = X + pad * z, interno = (it.w - 2 * pad) * z;
    auto titulo = [&](const std::string& t) { return b.continuacao ? t + descida::SUFIXO_CONTINUACAO : t; };
    auto linha = [&](double x1, double y1, double x2, double y2) {
        PreviewItem l;
        l.kind = PreviewItem::Kind::Line;
        l.x = x1;
        l.y = y1;
        l.x2 = x2;
        l.y2 = y2;
        preview_items.push_back(l);
    };

    switch (it.type()) {
        case TipoBloco::CityOrderList: {
            texto_ajustado(xt, linha_y(0), titulo("ORDEM DAS CIDADES"), true, fs, interno, AZUL);
            // Numbering goes on from the part already listed: an offset of 30 makes the first name
            // here "31º".
            int n = b.deslocamento;
            int l = 1;
            for (const auto& nome : b.cities)
                texto_ajustado(xt, linha_y(l++), std::to_string(++n) + "º - " + nome, false, fs, interno, PRETO);
            break;
        }
        case TipoBloco::CarrosFechados: {
            texto_ajustado(xt, linha_y(0), titulo("CARROS FECHADOS"), true, fs, interno, AZUL);
            // The width less 2 points at each side is split into seven units, and the columns
            // start at fixed multiples of them. The three figures are right-aligned, so their
            // positions are right edges.
            const double u = (it.w - 4) / 7 * z, x0 = X + 2 * z;
            texto_ajustado(x0, linha_y(1), "C:", true, fs, 0, PRETO);
            texto_ajustado(x0 + 2.4 * u, linha_y(1), "Fe:", true, fs, 0, PRETO);
            texto_ajustado(x0 + 4.9 * u, linha_y(1), "M", true, fs, 0, PRETO, -1);
            texto_ajustado(x0 + 5.9 * u, linha_y(1), "F", true, fs, 0, PRETO, -1);
            texto_ajustado(x0 + 6.9 * u, linha_y(1), "T", true, fs, 0, PRETO, -1);
            int l = 2;
            if (b.carros.empty()) {
                // The message takes the place of the rows, and the break leaves the switch.
                texto_ajustado(xt, linha_y(l), "Nenhum carro fechado.", false, fs, interno, PRETO);
                break;
            }
            for (const auto& r : b.carros) {
                // Cut as code points, since cutting the UTF-8 bytes could split an accented
                // letter. These columns are limited by length, 14 and 10 characters, and not
                // fitted by width.
                const std::u32string curral = text::to_u32(r.curral.empty() ? "-" : text::upper(r.curral));
                const std::u32string ferro = text::to_u32(text::upper(r.ferro));
                texto_ajustado(x0, linha_y(l), text::from_u32(curral.substr(0, 14)), false, fs, 0, PRETO);
                texto_ajustado(x0 + 2.4 * u, linha_y(l), text::from_u32(ferro.substr(0, 10)), false, fs, 0, PRETO);
                texto_ajustado(x0 + 4.9 * u, linha_y(l), descida::numero_ou_traco(r.machos), false, fs, 0, PRETO, -1);
                texto_ajustado(x0 + 5.9 * u, linha_y(l), descida::numero_ou_traco(r.femeas), false, fs, 0, PRETO, -1);
                texto_ajustado(x0 + 6.9 * u, linha_y(l), descida::numero_ou_traco(r.total), true, fs, 0, PRETO, -1);
                ++l;
                // The extra word takes a line of its own, so l advances once more and the next car
                // starts below it.
                if (r.is_matriz) texto_ajustado(xt, linha_y(l++), "MATRIZ", true, fs, interno, PRETO);
            }
            break;
        }
        case TipoBloco::Observation: {
            texto_ajustado(xt, linha_y(0), titulo("OBSERVAÇÕES"), true, fs, interno, VERDE);
            // Red unless the block names a usable colour. Its parts run from 0 to 1 and are packed
            // into 0xRRGGBB: 1, 0.5 and 0 become 255, 128 and 0, which is 0xFF8000.
            unsigned cor = VERMELHO;
            if (auto c = descida::cor_da_observacao(b.color))
                cor = (static_cast<unsigned>(std::lround(c->r * 255)) << 16) |
                      (static_cast<unsigned>(std::lround(c->g * 255)) << 8) |
                      static_cast<unsigned>(std::lround(c->b * 255));
            int l = 1;
            for (const auto& t : b.wrapped_lines) texto_ajustado(xt, linha_y(l++), t, false, fs, interno, cor);
            break;
        }
        case TipoBloco::Curral: break;  // the corral report has no preview
        case TipoBloco::City: {
            const double u = (it.w - 4) / 6 * z, x0 = X + 2 * z;
            // Column positions in sixths of the inner width. The first two are left edges; the
            // last three are right edges for figures aligned with -1.
            const double pos[5] = {x0, x0 + 1.5 * u, x0 + 3.8 * u, x0 + 4.8 * u, x0 + 5.8 * u};
            if (b.city_rank > 0) {
                texto_ajustado(X + W / 2, linha_y(0), std::to_string(b.city_rank) + "º", true, static_cast<int>(14 * z),
                               0, PRETO, 1);
                const double yl = Y + (pad + 1.2 * lh) * z;
                linha(X + pad * z, yl, X + W - pad * z, yl);
            }
            const std::string qtd = "QTD: " + contar(b.city_total);
            const int fq = std::max(1, static_cast<int>(10 * z));
            // The room left for the name beside the quantity, with a gap of 5 points. The floor of
            // 10 matters because texto_ajustado takes 0 or less as "no limit" and would then not
            // shrink the name at all.
            const double livre =
                std::max(10.0, interno - pdf_canvas::text_width(qtd, pdf_canvas::Font::HelveticaBold, fq) - 5 * z);
            texto_ajustado(x0, linha_y(1), titulo(b.city), true, static_cast<int>(11 * z), livre, VERDE);
            texto_ajustado(X + W - pad * z, linha_y(1), qtd, true, fq, 0, AZUL, -1);
            // The column headings in the PDF's smaller size, so "F" and "Tot" stay apart.
            const int fc = static_cast<int>(8 * z);
            texto_ajustado(pos[0], linha_y(2), "C:", true, fc, 0, PRETO);
            texto_ajustado(pos[1], linha_y(2), "Fe:", true, fc, 0, PRETO);
            texto_ajustado(pos[2], linha_y(2), "M", true, fc, 0, PRETO, -1);
            texto_ajustado(pos[3], linha_y(2), "F", true, fc, 0, PRETO, -1);
            texto_ajustado(pos[4], linha_y(2), "Tot", true, fc, 0, PRETO, -1);
            for (std::size_t i = 0; i < b.records.size(); ++i) {
                const auto& r = b.records[i];
                const int n = static_cast<int>(3 + i);
                if (i > 0) {
                    // The rule between records lies a tenth of a line below the top of this
                    // record's line. The first record has none.
                    const double yl = Y + (pad + (n + 0.1) * lh) * z;
                    linha(x0, yl, x0 + (it.w - 4) * z, yl);
                }
                // A "#" here puts "# " before the corral and colours it red, which takes
                // precedence over the green of a record ordered by hand. The other columns keep
                // that green.
                const bool sem_gta = r.gta == "#";
                const unsigned cor = r.is_custom_ordered ? VERDE : PRETO;
                // The corral is fitted to its column, so it never runs into the brand.
                texto_ajustado(pos[0], linha_y(n), (sem_gta ? "# " : "") + r.curral, false, fs,
                               0.95 * (pos[1] - pos[0]), sem_gta ? VERMELHO : cor);
                texto_ajustado(pos[1], linha_y(n), r.ferro, r.is_custom_ordered, fs, pos[2] - pos[1], cor);
                texto_ajustado(pos[2], linha_y(n), descida::numero_ou_traco(static_cast<double>(r.machos)), false, fs,
                               0, cor, -1);
                texto_ajustado(pos[3], linha_y(n), descida::numero_ou_traco(static_cast<double>(r.femeas)), false, fs,
                               0, cor, -1);
                texto_ajustado(pos[4], linha_y(n), std::to_string(r.total), true, fs, 0, cor, -1);
            }
            break;
        }
    }
}

// Rebuilds the whole preview from the cached blocks: blocks to layout, layout to items and
// regions, then the canvas size and the scroll position. It must run on any change of order, zoom
// or brands, since the canvas paints nothing but the stored items.
void CityReorderDialog::update_preview() {
    // A rebuild already waiting would repeat this one.
    if (preview_timer_) preview_timer_->stop();
    preview_items.clear();
    preview_map.clear();

    std::vector<DescidaBlock> blocos;
    blocos.reserve(cities.size() + 1);
    // The closed cars go first, and the block is added even without rows so that its message
    // shows.
    DescidaBlock carros;
    carros.type = TipoBloco::CarrosFechados;
    carros.carros = carros_fechados_rows;
    blocos.push_back(std::move(carros));
    for (std::size_t i = 0; i < cities.size(); ++i) {
        // A city without a block is left out but keeps its place in the count: if B has none in
        // [A, B, C], C is still ranked 3.
        if (!cached_blocks.count(cities[i])) continue;
        // A copy, because the rank depends on the present order and the cached block should not
        // carry it.
        DescidaBlock b = bloco_atual(cities[i]);
        b.city_rank = static_cast<int>(i + 1);
        blocos.push_back(std::move(b));
    }
    // The key "SUINO" gets an empty observation text whatever the dialog was given.
    const std::string obs = _get_especie_key() == "SUINO" ? std::string() : observacoes;
    const auto layout = descida::calculate_descida_layout(blocos, {descida::A4_W, descida::A4_H}, obs, obs_color);

    const double z = zoom_scale;
    const auto [pw, ph] = layout.page_size;
    // Pages are stacked downwards; topo is the top edge of the current one in canvas pixels.
    double topo = MARGEM_CANVAS;
    for (const auto& pagina : layout.pages) {
        PreviewItem folha;
        folha.kind = PreviewItem::Kind::Rect;
        folha.x = MARGEM_CANVAS;
        folha.y = topo;
        folha.x2 = pw * z;
        folha.y2 = ph * z;
        folha.preenchido = true;
        folha.fundo = 0xFFFFFF;
        folha.cor = PRETO;
        // Queued before the boxes of its page, so the white sheet is painted beneath them.
        preview_items.push_back(folha);
        texto_ajustado(MARGEM_CANVAS + pw * z / 2, topo + 55 * z, "RELATÓRIO DE DESCIDA - " + text::upper(especie),
                       true, static_cast<int>(14 * z), 0, PRETO, 1);
        for (const auto& item : pagina) desenhar_item(item, topo, ph);
        topo += ph * z + 20;
    }
    preview_width = pw * z + 2 * MARGEM_CANVAS;
    // topo already includes the gap after the last page, which serves as the bottom margin.
    preview_height = topo;
    if (canvas_) {
        canvas_->ajustar();
        canvas_->update();
    }
    // The boxes may have moved, so the selected city is brought into view again.
    if (selected_index) focus_city_in_canvas(*selected_index);
}

// Scrolls so that the middle of the city's first box is at the middle of the viewport. A box from
// 1000 to 1200 in a viewport 600 high gives 1000 - 300 + 100 = 800 as the scroll value. Nothing
// happens for a city without a region.
void CityReorderDialog::focus_city_in_canvas(std::size_t index) {
    if (!scroll_preview_) return;
    const auto it =
        std::find_if(preview_map.begin(), preview_map.end(), [&](const Regiao& r) { return r.index == index; });
    if (it == preview_map.end()) return;
    // At least 1, as the value is divided by below.
    const double total = std::max(1.0, preview_height > 0 ? preview_height : 1000.0);
    const double visivel = scroll_preview_->viewport()->height();
    const double fracao = std::clamp((it->y1 - visivel / 2 + (it->y2 - it->y1) / 2) / total, 0.0, 1.0);
    QScrollBar* barra = scroll_preview_->verticalScrollBar();
    barra->setValue(std::min(barra->maximum(), static_cast<int>(fracao * total)));
}

// ---- canvas events

namespace {
// Edges count as inside, and the first region containing the point wins.
std::optional<std::size_t> regiao_em(const std::vector<CityReorderDialog::Regiao>& mapa, double x, double y) {
    for (const auto& r : mapa)
        if (x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2) return r.index;
    return std::nullopt;
}
}  // namespace

void CityReorderDialog::on_canvas_press(double x, double y) {
    // Set on every press, so a press outside the city boxes clears the source and the following
    // release moves nothing.
    drag_source = regiao_em(preview_map, x, y);
    if (drag_source) select_item(*drag_source);
}

void CityReorderDialog::on_canvas_drag(double, double) {
    // Dragging just changes the cursor; the order changes on release.
    if (drag_source && canvas_) canvas_->setCursor(Qt::SizeAllCursor);
}

void CityReorderDialog::on_canvas_release(double x, double y) {
    if (canvas_) canvas_->unsetCursor();
    const auto origem = drag_source;
    // Cleared before the early returns, so a drag ends here whether or not it changes the order.
    drag_source.reset();
    if (!origem) return;
    const auto alvo = regiao_em(preview_map, x, y);
    if (!alvo || *alvo == *origem || *origem >= cities.size() || *alvo >= cities.size()) return;
    std::string cidade = cities[*origem];
    cities.erase(cities.begin() + static_cast<std::ptrdiff_t>(*origem));
    // The city ends up at the index its target had, in both directions. In [A, B, C, D], dragging
    // A onto C gives [B, C, A, D] and dragging D onto B gives [A, D, B, C].
    cities.insert(cities.begin() + static_cast<std::ptrdiff_t>(*alvo), std::move(cidade));
    selected_index = *alvo;
    refresh_list();
    schedule_preview_update();
}

void CityReorderDialog::on_canvas_double_click(double x, double y) {
    const auto alvo = regiao_em(preview_map, x, y);
    if (!alvo || *alvo >= cities.size()) return;
    const std::string cidade = cities[*alvo];
    // bloco_atual throws for a city without a block.
    if (!cached_blocks.count(cidade)) return;
    abrir_reordenacao_ferros(cidade, bloco_atual(cidade));
}

// ---- ending

void CityReorderDialog::confirm() {
    // The flag lets the dialog end once: a close event that follows a confirmation neither saves
    // again nor turns the result into a rejection.
    if (fechando_) return;
    fechando_ = true;
    save_current_order();
    // Filled before done(), whose signals may lead a listener to read it.
    result = Json{{"cities", cities},
                  {"ferro_orders", json_de_ordem(custom_ferro_orders)},
                  {"ferro_moved", json_de_ordem(custom_ferro_moved)}};
    done(QDialog::Accepted);
}

// The cancelling path, reached from both the close button and Escape. It leaves result untouched.
void CityReorderDialog::_on_close() {
    if (fechando_) return;
    fechando_ = true;
    // The order chosen so far is remembered even though the run is cancelled.
    save_current_order();
    done(QDialog::Rejected);
}

void CityReorderDialog::closeEvent(QCloseEvent* event) {
    _on_close();
    event->accept();
}

void CityReorderDialog::keyPressEvent(QKeyEvent* event) {
    // Escape closes through the same path as the window's close button.
    switch (event->key()) {
        case Qt::Key_Escape: _on_close(); return;
        // The arrows move the selected city itself and not the selection; without a selection they
        // do nothing.
        case Qt::Key_Up: move_up(); return;
        case Qt::Key_Down: move_down(); return;
        default: QDialog::keyPressEvent(event);
    }
}

// ---------------------------------------------------------------- the brand window

QDialog* CityReorderDialog::abrir_reordenacao_ferros(const std::string& city_name, const DescidaBlock& block) {
    // The window receives the brands in the order of the block's records, which is the order the
    // preview shows.
    std::vector<std::string> ferros;
    for (const auto& r : block.records) ferros.push_back(r.ferro);
    return new FerroReorderWindow(this, city_name, std::move(ferros));
}

FerroReorderWindow::FerroReorderWindow(CityReorderDialog* dono, std::string cidade_, std::vector<std::string> ferros_)
    : QDialog(dono), cidade(std::move(cidade_)), ferros(std::move(ferros_)), dono_(dono), ferros_ao_abrir_(ferros) {
    setObjectName("FerroReorderWindow");
    // The window deletes itself on closing, so the pointer returned by abrir_reordenacao_ferros
    // holds good only while it is open.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlag(Qt::Window, true);
    setWindowTitle(q("Reordenar Ferros - " + cidade));
    setWindowModality(Qt::ApplicationModal);
    try {
        fit_popup(this, 500, 600);
    } catch (const std::exception&) {
        resize(500, 600);
    }
    const QRect d = dono->frameGeometry();
    move(d.x() + d.width() / 2 - 250, d.y() + d.height() / 2 - 300);

    auto* v = new QVBoxLayout(this);
    auto* titulo = new QLabel(q("Cidade: " + cidade));
    titulo->setFont(QFont("Arial", 18, QFont::Bold));
    v->addWidget(titulo);
    auto* dica = new QLabel("Arraste ou use os botões para mudar a ordem");
    dica->setStyleSheet("color: gray;");
    v->addWidget(dica);

    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    auto* conteudo = new QWidget;
    lista_ = new QVBoxLayout(conteudo);
    lista_->setSpacing(3);
    lista_->addStretch(1);
    area->setWidget(conteudo);
    v->addWidget(area, 1);

    auto* setas = new QFrame;
    setas->setObjectName("setas_ferros");
    setas->setStyleSheet("QFrame#setas_ferros{background:#333333;}");
    auto* sl = new QHBoxLayout(setas);
    auto* subir = new QPushButton("Subir ▲");
    auto* descer = new QPushButton("Descer ▼");
    for (auto* b : {subir, descer}) {
        b->setFixedWidth(100);
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
        sl->addWidget(b);
    }
    connect(subir, &QPushButton::clicked, this, [this] { mover(-1); });
    connect(descer, &QPushButton::clicked, this, [this] { mover(1); });
    v->addWidget(setas);

    auto* btn_confirmar = new QPushButton("CONFIRMAR ORDEM");
    btn_confirmar->setFixedHeight(40);
    btn_confirmar->setStyleSheet(kBotaoVerde);
    btn_confirmar->setAutoDefault(false);
    connect(btn_confirmar, &QPushButton::clicked, this, [this] { confirmar(); });
    v->addWidget(btn_confirmar);

    area->setFocusPolicy(Qt::NoFocus);
    setFocusPolicy(Qt::StrongFocus);

    atualizar_lista();
    show();
    raise();
    activateWindow();
}

QPushButton* FerroReorderWindow::botao(std::size_t index) const {
    return index < botoes_.size() ? botoes_[index] : nullptr;
}

// Matches the buttons to the brands, reusing those that exist, then rewrites texts and styles. As
// in the city list, a button stands for a position and not for a brand.
void FerroReorderWindow::atualizar_lista() {
    while (botoes_.size() > ferros.size()) {
        delete botoes_.back();
        botoes_.pop_back();
    }
    while (botoes_.size() < ferros.size()) {
        const std::size_t i = botoes_.size();
        auto* b = new QPushButton;
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QPushButton::clicked, this, [this, i] { selecionar(i); });
        lista_->insertWidget(static_cast<int>(i), b);
        botoes_.push_back(b);
    }
    for (std::size_t i = 0; i < ferros.size(); ++i) {
        botoes_[i]->setText(q("Posição " + std::to_string(i + 1) + ": Ferro " + ferros[i]));
        botoes_[i]->setStyleSheet(
            selecionado == i ? "QPushButton{background:#1f6aa5;color:white;border:none;padding:6px;text-align:left;}"
                             : kBotaoCidade);
    }
}

void FerroReorderWindow::selecionar(std::size_t index) {
    if (index >= ferros.size()) return;
    selecionado = index;
    atualizar_lista();
}

// Moves the selected brand one place, up for a negative passo and down for a positive one. At
// either end of the list it does nothing.
void FerroReorderWindow::mover(int passo) {
    if (!selecionado) return;
    const std::size_t i = *selecionado;
    if ((passo < 0 && i == 0) || (passo > 0 && i + 1 >= ferros.size())) return;
    const std::size_t j = passo < 0 ? i - 1 : i + 1;
    std::swap(ferros[i], ferros[j]);
    selecionado = j;
    // After the swap, place j holds the brand the user moved; the one it displaced is not
    // recorded. A brand moved away and back stays in the set, so confirming still saves it as
    // moved.
    movidos.insert(text::upper(text::trim(ferros[j])));
    atualizar_lista();
}

void FerroReorderWindow::confirmar() {
    // Nothing moved: the saved order and its moved brands stay as they are.
    if (movidos.empty() && ferros == ferros_ao_abrir_) {
        close();
        return;
    }
    std::vector<std::string> lista;
    // The same trimmed upper-case form as in movidos, so the two saved lists can be matched by
    // name.
    for (const auto& f : ferros) lista.push_back(text::upper(text::trim(f)));
    dono_->custom_ferro_orders[cidade] = std::move(lista);
    std::vector<std::string> mov;
    for (const auto& m : movidos)
        if (!m.empty()) mov.push_back(m);  // a std::set is sorted already
    dono_->custom_ferro_moved[cidade] = std::move(mov);
    // Must come after the two maps are written and before update_preview, which rebuilds the
    // marked block from them.
    dono_->marcar_bloco_alterado(cidade);
    dono_->save_current_order();
    dono_->update_preview();
    close();
}

// Plain arrows move the selected brand; with Shift or Ctrl they move just the selection.
void FerroReorderWindow::keyPressEvent(QKeyEvent* event) {
    const int tecla = event->key();
    if (tecla == Qt::Key_Escape) {
        close();  // closing otherwise discards the changes
        return;
    }
    if (tecla != Qt::Key_Up && tecla != Qt::Key_Down) {
        QDialog::keyPressEvent(event);
        return;
    }
    const int passo = tecla == Qt::Key_Up ? -1 : 1;
    // Stops here for an empty list, because ferros.size() - 1 further down would wrap around.
    if (ferros.empty()) return;
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) {
        // Only the selection moves, kept within the list.
        if (!selecionado) selecionar(0);
        else if (passo < 0) selecionar(*selecionado > 0 ? *selecionado - 1 : 0);
        else selecionar(std::min(*selecionado + 1, ferros.size() - 1));
        return;
    }
    // Nothing selected: the first brand is selected and nothing moves.
    if (!selecionado) selecionar(0);
    else mover(passo);
}

// ---------------------------------------------------------------- the canvas

PreviewCanvas::PreviewCanvas(CityReorderDialog* dono) : QWidget(nullptr), dono_(dono) {
    setObjectName("preview_canvas");
    // Together with the palette colour this paints the grey around the pages before paintEvent
    // runs.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0x50, 0x50, 0x50));
    setPalette(p);
    // Without tracking, move events arrive only while a button is held, which is what dragging
    // needs.
    setMouseTracking(false);
}

// Fits the widget to the preview just computed, rounding up so no fraction of a pixel is cut off.
// The scroll area takes its range from this size.
void PreviewCanvas::ajustar() {
    resize(static_cast<int>(std::ceil(dono_->preview_width + MARGEM_CANVAS)),
           static_cast<int>(std::ceil(std::max(1.0, dono_->preview_height))));
}

// Paints the stored items in list order, later ones over earlier ones, and computes no layout, so
// scrolling and exposing stay cheap.
void PreviewCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    for (const auto& it : dono_->preview_items) {
        switch (it.kind) {
            case PreviewItem::Kind::Rect: {
                const QRectF r(it.x, it.y, it.x2, it.y2);
                // Filled before the outline is drawn, so the fill does not cover the inner half of
                // a thick border.
                if (it.preenchido) p.fillRect(r, QColor::fromRgb(it.fundo));
                p.setPen(QPen(QColor::fromRgb(it.cor), it.largura));
                p.setBrush(Qt::NoBrush);
                p.drawRect(r);
                break;
            }
            case PreviewItem::Kind::Line:
                p.setPen(QPen(QColor::fromRgb(it.cor), it.largura));
                p.drawLine(QPointF(it.x, it.y), QPointF(it.x2, it.y2));
                break;
            case PreviewItem::Kind::Text: {
                // y is the baseline; right and centred texts are placed by their advance.
                const QFont& f = dono_->fonte(it.fonte);
                p.setFont(f);
                p.setPen(QColor::fromRgb(it.cor));
                const QString t = QString::fromStdString(it.texto);
                double x = it.x;
                if (it.alinhamento != 0) {
                    // Measured with the Qt font that draws the text, and not with the PDF widths
                    // used for fitting. A text 30 wide at x 200 starts at 170 when right-aligned
                    // and at 185 when centred.
                    const double w = QFontMetricsF(f).horizontalAdvance(t);
                    x -= it.alinhamento < 0 ? w : w / 2;
                }
                p.drawText(QPointF(x, it.y), t);
                break;
            }
        }
    }
}

// Positions are relative to the canvas and not to the viewport, so they match preview_map without
// adding the scroll offset.
void PreviewCanvas::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) dono_->on_canvas_press(e->position().x(), e->position().y());
}
void PreviewCanvas::mouseMoveEvent(QMouseEvent* e) {
    // A move event has no button of its own; the held ones are in buttons().
    if (e->buttons() & Qt::LeftButton) dono_->on_canvas_drag(e->position().x(), e->position().y());
}
void PreviewCanvas::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) dono_->on_canvas_release(e->position().x(), e->position().y());
}
void PreviewCanvas::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) dono_->on_canvas_double_click(e->position().x(), e->position().y());
}

}  // namespace ui
