/*
 * Shows a modal catalogue of PDF models with search, image preview and batch install, plus a
 * second dialog that lists and deletes installed copies. Loading, image decoding and installing
 * run on detached threads started by _spawn, which leave the widgets alone. Catalogue and batch
 * results come back through the callable made by _poster, while previews go into a mutex-guarded
 * queue that a timer drains. filtered_models ties table rows to model keys, and checked keeps the
 * ticked keys across searches. A finished load or batch resets those ticks to the keys found
 * installed.
 */
#include "ui/shortcuts/model_store_window.hpp"

#include <QApplication>
#include <QBuffer>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include "core/config/company_context.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "documents/template_manager.hpp"
#include "models/model_store.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"

namespace ui {

namespace fs = std::filesystem;
namespace ms = model_store;

namespace {

constexpr const char* kTitle = "Central de Modelos (PDF)";
constexpr const char* kBlue = "#1a237e";
constexpr const char* kGrey = "gray";
constexpr const char* kRed = "#f44336";
constexpr const char* kOrange = "#ff9800";
constexpr const char* kGreen = "#4caf50";
constexpr const char* kPreviewHint = "Selecione um modelo\npara ver a imagem";
// Upper bounds of the preview: preparar_preview shrinks a larger image to fit within them and
// leaves a smaller one at its own size.
constexpr int kPreviewWidth = 400;
constexpr int kPreviewHeight = 500;

// Background tasks still running, over all windows. It is atomic because _spawn raises it on the
// calling thread and the worker itself lowers it.
std::atomic<int> g_workers{0};

QString q(const std::string& s) { return QString::fromStdString(s); }

auto log() { return logging_config::get_logger("model_store_window"); }

// A missing key and a value that is not a string both read as an empty string, so a malformed
// catalogue entry shows blanks instead of throwing.
std::string text_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A row's id: the model key ("folder"), else its name.
std::string key_of(const Json& model) {
    std::string key = text_of(model, "folder");
    return key.empty() ? text_of(model, "nome") : key;
}

// Runs inside worker threads and lets exceptions through; carregar and instalar each catch them
// and go on with an empty list.
std::vector<std::string> local_keys() {
    std::vector<std::string> keys;
    for (const auto& m : ms::list_local_models()) keys.push_back(key_of(m));
    return keys;
}

// A null colour means grey. The call replaces the label's whole style sheet, so any other style
// set on the label that way is lost.
void colour_label(QLabel* label, const char* colour) {
    label->setStyleSheet(QString("color: %1;").arg(colour ? colour : kGrey));
}

}  // namespace

// Works on a QImage, not a QPixmap, so that pre_visualizar can call it off the UI thread. Bytes
// that cannot be decoded give a null image and the reader's text in error; on success error is
// left untouched.
QImage preparar_preview(const std::string& bytes, std::string& error) {
    // fromRawData does not copy: data points into bytes, which must stay unchanged until the
    // reader is done. That holds because all reading ends inside this function.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image = reader.read();
    if (image.isNull()) {
        error = reader.errorString().toStdString();
        return image;
    }
    if (image.width() > kPreviewWidth || image.height() > kPreviewHeight) {
        // The smaller of the two ratios makes both sides fit and keeps the proportions. An 800x600
        // image gives min(0.5, 0.83) = 0.5 and becomes 400x300.
        const double ratio = std::min(static_cast<double>(kPreviewWidth) / image.width(),
                                      static_cast<double>(kPreviewHeight) / image.height());
        // The cast truncates, so a very flat image could reach zero and scale to nothing. For
        // 4000x5 the ratio is 0.1, the height 0.5 is cut to 0, and max lifts it back to 1.
        const int w = std::max(1, static_cast<int>(image.width() * ratio));
        const int h = std::max(1, static_cast<int>(image.height() * ratio));
        image = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

namespace {

// Accepts only a hash sign followed by six hex digits; anything else, short forms and colour names
// included, answers nothing.
std::optional<std::array<int, 3>> parse_colour(const std::string& c) {
    if (c.size() != 7 || c[0] != '#') return std::nullopt;
    std::array<int, 3> out{};
    for (int i = 0; i < 3; ++i) {
        // The pairs start at offsets 1, 3 and 5, so "#1a237e" gives 26, 35 and 126. Both digits
        // are checked before stoi, which would throw on letters beyond f and would accept a sign
        // such as "+f".
        const std::string part = c.substr(1 + 2 * i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(part[0])) || !std::isxdigit(static_cast<unsigned char>(part[1])))
            return std::nullopt;
        out[i] = std::stoi(part, nullptr, 16);
    }
    return out;
}

// The notification of the batch: "Baixando modelos...", a bar and a line.
QDialog* progress_dialog(QWidget* parent, int total, QProgressBar*& bar, QLabel*& line) {
    // The bar and the text line go back to the caller through the reference parameters, but they
    // are children of the dialog. It deletes itself on close, and the two pointers must not be
    // used after that.
    auto* dlg = new QDialog(parent);
    dlg->setObjectName("progresso_modelos");
    dlg->setWindowTitle("Baixar e Integrar");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(true);
    dlg->setFixedSize(440, 150);
    if (QScreen* screen = parent->screen()) {
        const QRect r = screen->availableGeometry();
        // Half of the fixed 440x150 size is taken off the centre point, which centres the dialog
        // on the usable part of the parent's screen.
        dlg->move(r.center() - QPoint(220, 75));
    }
    auto* layout = new QVBoxLayout(dlg);
    layout->addWidget(rotulo(dlg, "Baixando modelos...", {"Arial", 15, true}));
    bar = new QProgressBar(dlg);
    bar->setObjectName("barra_progresso");
    bar->setFixedHeight(16);
    // A range of 0 to 0 would turn a QProgressBar into a busy indicator, so the upper end is at
    // least 1.
    bar->setRange(0, std::max(1, total));
    bar->setValue(0);
    bar->setTextVisible(false);
    layout->addWidget(bar);
    line = rotulo(dlg, q("0/" + std::to_string(total) + " ..."), {"Arial", 12, false}, kGrey);
    line->setObjectName("texto_progresso");
    layout->addWidget(line);
    return dlg;
}

}  // namespace

// Blends channel by channel: t = 0 gives a and t = 1 gives b, with values outside that range
// clamped. If either colour cannot be parsed, b comes back as it was passed.
std::string cor_intermediaria(const std::string& a, const std::string& b, double t) {
    const auto ca = parse_colour(a);
    const auto cb = parse_colour(b);
    if (!ca || !cb) return b;
    t = std::clamp(t, 0.0, 1.0);
    // Room for the hash sign, six hex digits and the closing zero.
    char out[8];
    int ch[3];
    // The clamped t keeps each channel between 0 and 255, so "%02x" prints exactly two digits.
    // From 197 to 26 at t = 0.5 the result is 111.5, cut to 111 and printed as 6f.
    for (int i = 0; i < 3; ++i) ch[i] = static_cast<int>((*ca)[i] + ((*cb)[i] - (*ca)[i]) * t);
    std::snprintf(out, sizeof out, "#%02x%02x%02x", ch[0], ch[1], ch[2]);
    return out;
}

// Counts and cuts in code points rather than bytes, so an accented UTF-8 letter is never split. Up
// to 50 characters pass unchanged; 60 become the first 49, less trailing blanks, plus the
// ellipsis, so the result never exceeds 50.
std::string descricao_curta(const std::string& descricao) {
    std::u32string chars = text::to_u32(descricao);
    if (chars.size() <= 50) return descricao;
    chars.resize(49);
    while (!chars.empty() && (chars.back() == U' ' || chars.back() == U'\t' || chars.back() == U'\n')) chars.pop_back();
    return text::from_u32(chars) + "…";
}

// ---------------------------------------------------------------- spinner

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    // The timer is created here but left stopped, so a hidden spinner causes no repaints until
    // start is called.
    setFixedSize(44, 44);
    timer_ = new QTimer(this);
    timer_->setInterval(25);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Each 25 ms tick turns the ring by 18 degrees, so 20 ticks, or half a second, make a full
        // turn. The modulo keeps the angle below 360.
        angle_ = (angle_ + 18) % 360;
        update();
    });
}

void Spinner::start() {
    // Starting an active QTimer would restart its interval, so a repeated call is ignored and the
    // animation keeps its rhythm.
    if (!timer_->isActive()) timer_->start();
}
void Spinner::stop() { timer_->stop(); }
bool Spinner::spinning() const { return timer_->isActive(); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A circle of radius 15 around the centre of the 44x44 widget. The 7 pixels left on each side
    // hold the outer half of the 4-pixel pen.
    const QRectF circle(22 - 15, 22 - 15, 30, 30);
    // Eight arcs of 33 degrees start 45 degrees apart, which leaves gaps of 12 degrees. Arc 0 has
    // t = 1 and the full blue, arc 7 has t = 0.125 and is nearly the pale colour, so the ring
    // seems to have a fading tail.
    for (int i = 0; i < 8; ++i) {
        QPen pen(QColor(q(cor_intermediaria("#c5cae9", kBlue, 1.0 - i / 8.0))));
        pen.setWidth(4);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        // Qt counts angles in sixteenths of a degree, counter-clockwise as Tk does.
        p.drawArc(circle, (angle_ + 45 * i) * 16, 33 * 16);
    }
}

// An opaque cover laid over the parent, filled with the parent's own window colour so the content
// beneath is hidden. It starts hidden and is not part of the parent's layout.
LoadingLayer::LoadingLayer(QWidget* parent, const QString& texto, int px) : QWidget(parent) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    QColor bg = parent->palette().color(QPalette::Window);
    pal.setColor(QPalette::Window, bg.isValid() ? bg : QColor("#f0f2f5"));
    setPalette(pal);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    spinner_ = new Spinner(this);
    layout->addWidget(spinner_, 0, Qt::AlignHCenter);
    auto* label = rotulo(this, texto, {"Arial", px, false}, kGrey);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // No layout sizes this widget, so it watches the parent's events and copies its size on each
    // resize.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    QWidget::hide();
}

void LoadingLayer::mostrar() {
    // The geometry is set again before showing, and raise puts the layer above its siblings,
    // whatever order they were created in.
    setGeometry(parentWidget()->rect());
    raise();
    show();
    spinner_->start();
}

void LoadingLayer::esconder() {
    // Stopping the timer along with hiding avoids ticks for a ring nobody sees.
    spinner_->stop();
    hide();
}

bool LoadingLayer::eventFilter(QObject* watched, QEvent* event) {
    // Only the parent's resize matters here. The filter answers false in every case, so the parent
    // still handles the event itself.
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
}

// ---------------------------------------------------------------- the window

struct ModelStoreWindow::Loaded {
    std::optional<std::vector<Json>> models;  // nothing when the load failed outright
    std::string error;
    // Keys of the installed models, which become the ticks; stays empty when they could not be
    // read.
    std::vector<std::string> local;
};

// Progress after one key of the batch. It is copied into the posted function, so the worker can go
// on to the next key without sharing it.
struct ModelStoreWindow::Step {
    int position = 0, total = 0;
    std::string key;
    bool ok = false;
};

// The already-installed keys are counted in ok as well, so ok minus already is the number
// downloaded. After the loop, ok plus the number of failures equals total.
struct ModelStoreWindow::Batch {
    int ok = 0, already = 0;
    std::vector<std::pair<std::string, std::string>> failures;  // key, message
    std::vector<std::string> local;
    int total = 0;
};

// Counts the tasks of every window in the process. The threads are detached, so there is none to
// join and this number is the way to see whether any still run.
int ModelStoreWindow::workers_running() { return g_workers.load(); }

// The function runs on a detached thread that may outlive the window. It must therefore own all it
// uses and reach the window only through a callable from _poster or through shared data.
void ModelStoreWindow::_spawn(std::function<void()> fn) {
    // Raised before the thread is created, so a caller that asks right after _spawn already sees
    // the task counted.
    ++g_workers;
    std::thread([fn = std::move(fn)] {
        try {
            // An exception leaving a thread's function would end the whole program, so everything
            // is caught here, and the counter below is lowered in either case.
            fn();
        } catch (const std::exception& e) {
            log()->error("Erro na tarefa da Central de Modelos: {}", e.what());
        } catch (...) {}
        --g_workers;
    }).detach();
}

// Makes a callable that a worker can keep after the window is gone. It holds a QPointer and a copy
// of the poster, never a plain pointer to this window, and must be made before the worker starts.
std::function<void(std::function<void(ModelStoreWindow&)>)> ModelStoreWindow::_poster() {
    QPointer<ModelStoreWindow> alive(this);
    auto post = w_.timers.poster();
    return [alive, post](std::function<void(ModelStoreWindow&)> fn) {
        post([alive, fn = std::move(fn)] {
            // Tested when the posted function runs, not when it is posted, so a result that
            // arrives after the window was destroyed is dropped.
            if (alive) fn(*alive);
        });
    };
}

ModelStoreWindow::ModelStoreWindow(MainWindow& w, std::optional<std::string> company)
    : QDialog(w.janela_principal), company_id(std::move(company)), w_(w) {
    // The mutex and the queue are shared with the preview workers, so one that finishes after the
    // window is destroyed still writes to live objects.
    queue_mutex_ = std::make_shared<std::mutex>();
    queue_ = std::make_shared<std::deque<PreviewResult>>();
    setObjectName("central_modelos");
    setWindowTitle(kTitle);
    setAttribute(Qt::WA_DeleteOnClose);
    try {
        // Sizing may throw; the window then opens at the plain size instead of not opening at all.
        fit_popup(this, 900, 560);
    } catch (const std::exception&) {
        resize(900, 560);
    }
    setMinimumSize(720, 460);
    setModal(true);
    poll_ = new QTimer(this);
    poll_->setInterval(150);
    connect(poll_, &QTimer::timeout, this, [this] { drenar_fila(); });
    // The first drain comes after one interval and only then does the repeating timer start. With
    // poll_ as the context object, a pending single shot is cancelled when the window is
    // destroyed.
    QTimer::singleShot(150, poll_, [this] {
        drenar_fila();
        poll_->start();
    });
    // carregar uses the status line, the buttons and the overlay, so the widgets have to exist
    // first.
    _build_ui();
    carregar();
}

ModelStoreWindow::~ModelStoreWindow() = default;

void ModelStoreWindow::_build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 14, 16, 12);
    root->setSpacing(8);

    auto* title = rotulo(this, kTitle, {"Arial", 20, true}, kBlue);
    root->addWidget(title);
    auto* hint = rotulo(this,
                        "Marque os modelos desejados (coluna 'Sel') e clique em 'Baixar e Integrar'. Clique num "
                        "modelo para ver a imagem.",
                        {"Arial", 14, false}, kGrey);
    hint->setWordWrap(true);
    root->addWidget(hint);

    auto* toolbar = new QHBoxLayout();
    busca = new QLineEdit(this);
    busca->setObjectName("busca_modelos");
    busca->setFixedHeight(34);
    busca->setPlaceholderText("🔍 Buscar modelo por nome ou tipo...");
    busca->setFont(make_font({"Arial", 14, false}));
    // Each keystroke filters the list already in memory; no new load is started.
    connect(busca, &QLineEdit::textChanged, this, [this] { filtrar(); });
    toolbar->addWidget(busca, 1);
    atualizar = botao_cor(this, "↻ Atualizar", "#3B8ED0", "#36719F", {"Arial", 14, true});
    atualizar->setObjectName("atualizar_modelos");
    atualizar->setFixedSize(105, 34);
    connect(atualizar, &QPushButton::clicked, this, [this] { carregar(); });
    toolbar->addWidget(atualizar);
    meus_modelos = botao_cor(this, "📁 Meus Modelos", "#6c757d", "#5a6268", {"Arial", 14, true});
    meus_modelos->setObjectName("meus_modelos");
    meus_modelos->setFixedSize(165, 34);
    connect(meus_modelos, &QPushButton::clicked, this, [this] { abrir_meus_modelos(); });
    toolbar->addWidget(meus_modelos);
    baixar = botao_cor(this, "Baixar e Integrar", "green", "#006400", {"Arial", 14, true});
    baixar->setObjectName("baixar_integrar");
    baixar->setFixedSize(175, 34);
    // Stays off until alternar or a finished batch finds at least one ticked model.
    baixar->setEnabled(false);
    connect(baixar, &QPushButton::clicked, this, [this] { instalar(); });
    toolbar->addWidget(baixar);
    root->addLayout(toolbar);

    auto* main_area = new QWidget(this);
    main_area->setObjectName("area_modelos");
    auto* columns = new QHBoxLayout(main_area);
    columns->setContentsMargins(0, 0, 0, 0);
    tabela = new QTableWidget(0, 3, main_area);
    tabela->setObjectName("tabela_modelos");
    tabela->setHorizontalHeaderLabels({"Sel", "Nome", "Descrição"});
    tabela->verticalHeader()->hide();
    tabela->setSelectionBehavior(QAbstractItemView::SelectRows);
    tabela->setSelectionMode(QAbstractItemView::SingleSelection);
    tabela->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tabela->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tabela->setColumnWidth(0, 34);
    tabela->setColumnWidth(1, 280);
    tabela->setColumnWidth(2, 240);
    tabela->horizontalHeader()->setStretchLastSection(true);
    // Mouse events reach the viewport while key presses reach the table itself, so eventFilter has
    // to be installed on both.
    tabela->viewport()->installEventFilter(this);
    tabela->installEventFilter(this);
    columns->addWidget(tabela, 2);

    auto* right = new QWidget(main_area);
    right->setObjectName("quadro_preview");
    auto* right_layout = new QVBoxLayout(right);
    preview = new QLabel(right);
    preview->setObjectName("preview_modelo");
    preview->setAlignment(Qt::AlignCenter);
    preview->setFont(make_font({"Arial", 14, false}));
    preview->setMinimumSize(200, 200);
    right_layout->addWidget(preview, 1);
    zoom = botao_cor(right, "🔍 Ampliar", kBlue, "#283593", {"Arial", 13, true});
    zoom->setObjectName("ampliar_imagem");
    zoom->setFixedSize(110, 30);
    connect(zoom, &QPushButton::clicked, this, [this] { ampliar(); });
    right_layout->addWidget(zoom, 0, Qt::AlignHCenter);
    columns->addWidget(right, 3);
    // A child of the right column only, so the table stays usable while an image loads. The
    // catalogue's layer further down covers both columns.
    carregando_imagem = new LoadingLayer(right, "Carregando imagem...", 13);
    carregando_imagem->setObjectName("carregando_imagem");
    root->addWidget(main_area, 1);

    status = new QLabel(this);
    status->setObjectName("status_modelos");
    status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status->setFont(make_font({"Arial", 13, false}));
    root->addWidget(status);
    carregando = new LoadingLayer(main_area, "Carregando modelos...", 14);
    carregando->setObjectName("carregando_modelos");

    // These two calls touch the preview, the zoom button, the status line and the catalogue layer,
    // so they have to follow the creation of all of them.
    _reset_preview();
    _set_status("Carregando modelos...");
}

// Sets the text, the colour and the catalogue layer together. A call with loading false also takes
// the layer down, so an ordinary message ends the loading display.
void ModelStoreWindow::_set_status(const std::string& text, const char* colour, bool loading) {
    status->setText(q(text));
    colour_label(status, colour);
    if (loading) carregando->mostrar();
    else carregando->esconder();
}

void ModelStoreWindow::_reset_preview() {
    // Empty bytes mean that no image is shown, and ampliar then does nothing.
    preview_bytes.clear();
    zoom->hide();
    // The pixmap is cleared before the text is set because a QLabel holds only one of them, and
    // the later call wins.
    preview->setPixmap(QPixmap());
    preview->setText(kPreviewHint);
    colour_label(preview, kGrey);
}

// ---- the catalogue

void ModelStoreWindow::carregar() {
    // Starts a load on a worker and returns at once; _render finishes it. The refresh button stays
    // off until then, so it cannot start a second load meanwhile.
    _set_status("Carregando modelos...", kGrey, true);
    atualizar->setEnabled(false);
    auto post = _poster();
    _spawn([post] {
        auto loaded = std::make_shared<Loaded>();
        try {
            const Json answer = ms::list_models();
            std::vector<Json> list;
            // An answer without a "models" array counts as an empty list, and entries that are not
            // objects are skipped, because the code that follows reads them by field.
            if (auto it = answer.find("models"); it != answer.end() && it->is_array())
                for (const auto& m : *it)
                    if (m.is_object()) list.push_back(m);
            // Set whenever list_models answers, even with an error text beside it. It stays unset
            // only after an exception, which lets _render tell a failed load from an empty
            // catalogue.
            loaded->models = std::move(list);
            loaded->error = text_of(answer, "error");
        } catch (const std::exception& e) {
            loaded->error = std::string("Erro: ") + e.what();
        }
        try {
            // If the installed keys cannot be read, the catalogue still appears, only without
            // ticks.
            loaded->local = local_keys();
        } catch (const std::exception&) {}
        // The shared pointer lets the posted function be copied without copying the whole
        // catalogue.
        post([loaded](ModelStoreWindow& win) { win._render(*loaded); });
    });
}

void ModelStoreWindow::_render(const Loaded& loaded) {
    // After a failed load the previous catalogue stays in place, and only the error text below
    // changes the status.
    if (loaded.models) models = *loaded.models;
    _local_folders = std::set<std::string>(loaded.local.begin(), loaded.local.end());
    // Ticks are reset to the installed keys, so any the person set but did not install are
    // dropped. This must come before filtrar, which draws the boxes from checked.
    checked = _local_folders;
    filtrar();
    // filtrar has just written its own count to the status line, so the error or the empty notice
    // has to be set after it.
    if (!loaded.error.empty()) _set_status(loaded.error, kRed);
    else if (models.empty()) _set_status("Nenhum modelo disponível.", kOrange);
    carregando->esconder();
    atualizar->setEnabled(true);
    // At this point the ticks show only what is already installed; alternar turns the button on at
    // the first change.
    baixar->setEnabled(false);
    _reset_preview();
}

void ModelStoreWindow::filtrar() {
    // The query is trimmed and lowercased, so one made only of blanks counts as no query and shows
    // all models.
    const std::string query = text::lower(text::trim(busca->text().toStdString()));
    // The table and filtered_models are emptied and refilled together, because row i must always
    // belong to key i.
    tabela->setRowCount(0);
    filtered_models.clear();
    std::set<std::string> shown;
    for (const auto& m : models) {
        const std::string key = key_of(m);
        if (!query.empty()) {
            bool hit = false;
            // Searches the full description, not the shortened one shown, so a match may lie in
            // text the table cuts off.
            for (const char* field : {"nome", "tipo", "descricao"})
                hit = hit || text::lower(text_of(m, field)).find(query) != std::string::npos;
            if (!hit) continue;
        }
        // Two entries with the same key would share one tick, so only the first that passes the
        // search gets a row.
        if (!shown.insert(key).second) continue;
        const int row = tabela->rowCount();
        tabela->insertRow(row);
        auto* sel = new QTableWidgetItem(checked.count(key) ? "☑" : "☐");
        sel->setTextAlignment(Qt::AlignCenter);
        tabela->setItem(row, 0, sel);
        tabela->setItem(row, 1, new QTableWidgetItem(q(text_of(m, "nome"))));
        tabela->setItem(row, 2, new QTableWidgetItem(q(descricao_curta(text_of(m, "descricao")))));
        filtered_models.push_back(key);
    }
    const int count = static_cast<int>(filtered_models.size());
    // The "not found" text needs a loaded catalogue. With 20 models, a query matching three gives
    // the grey search count, one matching none gives the orange notice, and no query gives the
    // green count of 20.
    if (count == 0 && !models.empty()) _set_status("Nenhum modelo encontrado para a busca.", kOrange);
    else if (!query.empty()) _set_status(std::to_string(count) + " modelo(s) encontrado(s) na busca.", kGrey);
    else _set_status(std::to_string(count) + " modelo(s) disponível(is).", kGreen);
}

std::string ModelStoreWindow::_key_of(int row) const {
    // A row outside the list, such as the -1 Qt gives when there is no current row, answers an
    // empty key. alternar and pre_visualizar take that as nothing to do.
    return row >= 0 && row < static_cast<int>(filtered_models.size()) ? filtered_models[row] : std::string();
}

bool ModelStoreWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tabela->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick: return true;  // the table's own selection is not used
            case QEvent::MouseButtonRelease: {
                // Presses are swallowed above, so the click takes effect on release, at the row
                // under the pointer at that moment.
                const QModelIndex index = tabela->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
                if (!index.isValid()) return true;
                // Selecting a cell scrolls it into view; the ticks in "Sel" stay in sight.
                const int scrolled = tabela->horizontalScrollBar()->value();
                tabela->selectRow(index.row());
                tabela->setCurrentCell(index.row(), index.column());
                tabela->horizontalScrollBar()->setValue(scrolled);
                tabela->setFocus();
                // A click in the "Sel" column both flips the tick and loads the preview; in the
                // other columns it only loads the preview.
                if (index.column() == 0) alternar(index.row());
                pre_visualizar(index.row());
                return true;
            }
            default: break;
        }
    }
    if (watched == tabela && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
        // Space flips the tick of the current row. The event ends here, so the table does not act
        // on the key as well.
        alternar(tabela->currentRow());
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void ModelStoreWindow::alternar(int row) {
    const std::string key = _key_of(row);
    if (key.empty()) return;
    // A key not yet ticked is being switched on. The set is changed first, and the box, the button
    // and the count below are then taken from it.
    const bool on = !checked.count(key);
    if (on) checked.insert(key);
    else checked.erase(key);
    if (auto* item = tabela->item(row, 0)) item->setText(on ? "☑" : "☐");
    // Ticked models that are already installed also keep the button on; instalar counts them
    // without downloading. The count shown likewise includes ticks on rows hidden by the search.
    baixar->setEnabled(!checked.empty());
    if (checked.empty()) _set_status("Nenhum modelo selecionado.", kGrey);
    else _set_status(std::to_string(checked.size()) + " modelo(s) selecionado(s) para integrar.", kBlue);
}

// ---- the preview

void ModelStoreWindow::pre_visualizar(int row) {
    const std::string key = _key_of(row);
    if (key.empty()) return;
    // Numbers the requests so that only the newest is shown. After a click on A (1) and then on B
    // (2), the result for A is dropped even if it arrives last.
    const int request = ++preview_request;
    auto queue = queue_;
    auto mutex = queue_mutex_;
    // Captures the two shared pointers by value and not the window, so a late worker can still
    // deliver its result.
    auto push = [queue, mutex](PreviewResult r) {
        std::lock_guard lock(*mutex);
        queue->push_back(std::move(r));
    };
    // An installed image needs no network and so no spinner; it is still read
    // and decoded off the UI thread, which only shows it.
    std::optional<fs::path> local = ms::installed_model_image(key);
    if (local) carregando_imagem->esconder();
    else carregando_imagem->mostrar();
    _spawn([key, request, local, push] {
        PreviewResult r;
        r.request = request;
        try {
            std::optional<std::string> bytes =
                local ? json_utils::read_text(*local) : std::optional<std::string>(std::nullopt);
            // Reached when there is no installed image, and also when the installed one could not
            // be read, so the other source is tried before giving up.
            if (!bytes) bytes = ms::get_model_image(key);
            if (!bytes || bytes->empty()) {
                r.outcome = PreviewResult::Outcome::vazio;
            } else {
                r.outcome = PreviewResult::Outcome::ok;
                // Bytes that cannot be decoded still count as ok here, with a null image and the
                // reason in message; _show_image turns that into an error text. The bytes are
                // moved only afterwards, since decoding reads them.
                r.image = preparar_preview(*bytes, r.message);
                r.bytes = std::move(*bytes);
            }
        } catch (const std::exception& e) {
            r.outcome = PreviewResult::Outcome::erro;
            r.message = std::string("Erro ao carregar imagem:\n") + e.what();
        }
        // Placed after the try block so that a request that failed with an exception also delivers
        // an answer, which is what takes the loading layer down.
        push(std::move(r));
    });
}

void ModelStoreWindow::drenar_fila() {
    std::deque<PreviewResult> ready;
    {
        std::lock_guard lock(*queue_mutex_);
        // Swapping empties the queue in one short step, so the lock is not held while the widgets
        // are updated and workers are not kept waiting.
        ready.swap(*queue_);
    }
    for (auto& r : ready) {
        // Results of earlier requests are ignored. The loading layer stays up, because it now
        // belongs to the newest request.
        if (r.request != preview_request) continue;
        try {
            switch (r.outcome) {
                case PreviewResult::Outcome::ok: _show_image(r.bytes, r.image, r.message); break;
                case PreviewResult::Outcome::vazio:
                    _preview_message("Imagem não encontrada\npara este modelo", kOrange);
                    break;
                case PreviewResult::Outcome::erro: _preview_message(r.message, kRed); break;
            }
        } catch (const std::exception& e) {
            _preview_message(std::string("Erro ao exibir imagem:\n") + e.what(), kRed);
        }
    }
}

void ModelStoreWindow::_preview_message(const std::string& text, const char* colour) {
    carregando_imagem->esconder();
    // Drops the bytes of the image shown before and hides the zoom button, so an enlargement can
    // never show a model other than the one the message is about.
    preview_bytes.clear();
    zoom->hide();
    preview->setPixmap(QPixmap());
    preview->setText(q(text));
    colour_label(preview, colour);
}

void ModelStoreWindow::_show_image(const std::string& bytes, const QImage& image, const std::string& error) {
    carregando_imagem->esconder();
    if (image.isNull()) {
        _preview_message("Erro ao exibir imagem:\n" + error, kRed);
        return;
    }
    // Keeps the original file bytes rather than the shrunken preview, so ampliar can decode the
    // image at its full size.
    preview_bytes = bytes;
    // Emptying the text has to come first: setting a QLabel's text after its pixmap would remove
    // the image.
    preview->setText(QString());
    preview->setPixmap(QPixmap::fromImage(image));
    zoom->show();
}

void ModelStoreWindow::ampliar() {
    if (preview_bytes.empty()) return;
    try {
        QImage image = QImage::fromData(reinterpret_cast<const uchar*>(preview_bytes.data()),
                                        static_cast<int>(preview_bytes.size()));
        if (image.isNull()) throw std::runtime_error("imagem ilegível");
        // Used when Qt reports no screen for the window, so the limits below always have a size to
        // work from.
        QRect screen(0, 0, 1366, 768);
        if (QScreen* s = this->screen()) screen = s->availableGeometry();
        const double max_w = screen.width() * 0.85, max_h = screen.height() * 0.85;
        if (image.width() > max_w || image.height() > max_h) {
            // Fits the image into 85% of the screen. On the 1366x768 fallback the limits are about
            // 1161 and 652.8, so a 2000x3000 image gets the ratio 0.2176 and becomes 435x652.
            const double ratio = std::min(max_w / image.width(), max_h / image.height());
            image = image.scaled(std::max(1, static_cast<int>(image.width() * ratio)),
                                 std::max(1, static_cast<int>(image.height() * ratio)), Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
        }
        auto* dlg = new QDialog(this);
        dlg->setObjectName("ampliar_janela");
        dlg->setWindowTitle("Ampliar imagem");
        dlg->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(dlg);
        layout->setContentsMargins(14, 14, 14, 14);
        auto* label = new QLabel(dlg);
        label->setPixmap(QPixmap::fromImage(image));
        layout->addWidget(label);
        // The margins take 28 pixels each way, so these additions leave the image at its size with
        // a little room to spare.
        dlg->resize(image.width() + 30, image.height() + 40);
        dlg->show();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Erro", q(std::string("Erro ao ampliar imagem:\n") + e.what()));
    }
}

// ---- the batch install

void ModelStoreWindow::instalar() {
    if (checked.empty()) return;
    // The ticked keys in the table's order, then any ticked key not shown.
    std::vector<std::string> keys;
    // Duplicate catalogue entries are taken once, so a key is never installed twice in one batch.
    // The second loop adds ticked keys the catalogue does not contain, such as an installed model
    // that is no longer listed.
    for (const auto& m : models)
        if (const std::string k = key_of(m); checked.count(k) && std::find(keys.begin(), keys.end(), k) == keys.end())
            keys.push_back(k);
    for (const auto& k : checked)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);

    const fs::path dest = ms::local_models_dir();
    // _on_batch_done turns the buttons back on from the state the batch left.
    baixar->setEnabled(false);
    atualizar->setEnabled(false);
    const int total = static_cast<int>(keys.size());
    _set_status("Integrando 0/" + std::to_string(total) + " ...", kGrey);
    try {
        // The progress window is only a convenience: if it cannot be made, the failure is logged
        // and the batch runs with the status line alone.
        progresso = progress_dialog(this, total, barra_, progresso_texto_);
        progresso->show();
    } catch (const std::exception& e) {
        log()->warn("Aviso de progresso indisponível: {}", e.what());
    }
    auto post = _poster();
    // The worker gets its own copies of the installed keys and the company, so it never reads the
    // window's members, which may change or vanish meanwhile.
    const std::set<std::string> installed = _local_folders;
    const auto company = company_id;
    _spawn([post, keys, dest, installed, company] {
        auto batch = std::make_shared<Batch>();
        batch->total = static_cast<int>(keys.size());
        int position = 0;
        for (const auto& key : keys) {
            ++position;
            Step step{position, batch->total, key, false};
            std::error_code ec;
            // A download is skipped only if the folder exists and the key was in the installed
            // list; a folder alone is not enough. The key is passed as UTF-8, so accented names do
            // not depend on the system code page, and a failing check counts as no folder.
            if (fs::is_directory(dest / fs::path(std::u8string(key.begin(), key.end())), ec) && installed.count(key)) {
                step.ok = true;
                ++batch->already;
                ++batch->ok;
            } else {
                std::string message;
                // Each key has its own try block, so one failed download is recorded and the batch
                // goes on with the next.
                try {
                    OpResult r = ms::download_model(key, dest, company);
                    step.ok = r.ok;
                    message = r.message;
                } catch (const std::exception& e) {
                    message = e.what();
                }
                if (step.ok) ++batch->ok;
                else batch->failures.emplace_back(key, message);
            }
            post([step](ModelStoreWindow& win) { win._on_step(step); });
        }
        try {
            // Reads the installed keys again after the batch, so the ticks follow what is on disk
            // and not what was asked for.
            batch->local = local_keys();
        } catch (const std::exception&) {}
        post([batch](ModelStoreWindow& win) { win._on_batch_done(*batch); });
    });
}

void ModelStoreWindow::_on_step(const Step& step) {
    const std::string of = std::to_string(step.position) + "/" + std::to_string(step.total);
    // Without a progress window, or after the batch has cleared the pointers, only the status line
    // is updated.
    if (progresso && barra_) {
        barra_->setValue(step.position);
        progresso_texto_->setText(q(std::string("[") + (step.ok ? "OK" : "ERRO") + "] (" + of + ") " + step.key));
        colour_label(progresso_texto_, step.ok ? kGreen : kRed);
    }
    _set_status("Integrando " + of + ": " + step.key, kGrey);
}

// Rewrites just the tick column from checked. Rebuilding with filtrar would also lose the current
// row and overwrite the status text.
void ModelStoreWindow::_refresh_ticks() {
    for (int row = 0; row < tabela->rowCount(); ++row)
        if (auto* item = tabela->item(row, 0)) item->setText(checked.count(_key_of(row)) ? "☑" : "☐");
}

void ModelStoreWindow::_on_batch_done(const Batch& batch) {
    // Closing deletes the dialog together with its bar and text line, so both pointers are cleared
    // right after.
    if (progresso) progresso->close();
    barra_ = nullptr;
    progresso_texto_ = nullptr;
    _local_folders = std::set<std::string>(batch.local.begin(), batch.local.end());
    // Ticks now mean installed, so a model that failed loses its tick and has to be ticked again
    // for another try.
    checked = _local_folders;
    _refresh_ticks();
    baixar->setEnabled(!checked.empty());
    atualizar->setEnabled(true);

    const std::string n = std::to_string(batch.ok);
    // Failures are checked first. With five keys, two already installed and one failing, ok is 4
    // and the status reads 4 integrated and 1 failed; with no failure it is 5, and the message
    // adds that two were there before.
    if (!batch.failures.empty()) {
        _set_status(n + " integrado(s), " + std::to_string(batch.failures.size()) + " falha(s).", kOrange);
        std::vector<std::string> first;
        // The message box names at most three failures, while the count before them covers them
        // all.
        for (std::size_t i = 0; i < batch.failures.size() && i < 3; ++i)
            first.push_back(batch.failures[i].first + ": " + batch.failures[i].second);
        QMessageBox::critical(
            this, "Erro ao integrar",
            q(std::to_string(batch.failures.size()) + " modelo(s) falharam: " + text::join(first, "; ")));
    } else if (batch.already == batch.total) {
        _set_status(n + " modelo(s) já estavam integrados.", kGreen);
        QMessageBox::information(
            this, "Integrado",
            q(n + " modelo(s) já estavam integrados localmente.\nNenhum download de rede foi necessário."));
    } else {
        _set_status(n + " modelo(s) integrado(s).", kGreen);
        std::string text = n + " modelo(s) integrado(s) com sucesso";
        text += batch.already ? " (" + std::to_string(batch.already) + " já estavam integrados)." : std::string(".");
        text += "\nVá em OPÇÕES → BOTÕES DE ATALHO, marque e salve para exibi-lo na tela inicial.";
        QMessageBox::information(this, "Integrado", q(text));
    }
}

// ---- "Meus Modelos"

namespace {

// Sub-folders of "ModelosPDF" (links to folders too), by name, with their entry counts.
struct Installed {
    std::optional<std::vector<std::pair<std::string, int>>> folders;  // nothing: no "ModelosPDF"
};

Installed list_installed() {
    Installed out;
    const fs::path root = ms::local_models_dir();
    std::error_code ec;
    // A missing folder leaves folders unset, and an existing but empty one gives an empty list, so
    // the dialog can show a different text for each.
    if (!fs::is_directory(root, ec)) return out;
    out.folders.emplace();
    for (const auto& e : fs::directory_iterator(root)) {
        if (!e.is_directory(ec)) continue;
        std::u8string u = e.path().filename().u8string();
        int count = 0;
        // Counts only the direct entries, a sub-folder being one. An error stops the count and the
        // number reached so far is kept, so one unreadable folder does not fail the whole list.
        for (fs::directory_iterator it(e.path(), ec), end; !ec && it != end; it.increment(ec)) ++count;
        out.folders->emplace_back(std::string(u.begin(), u.end()), count);
    }
    // Sorted by the bytes of the UTF-8 name, so capitals come before small letters and accented
    // initials after both.
    std::sort(out.folders->begin(), out.folders->end());
    return out;
}

// Removes an installed copy: a real folder directly inside "ModelosPDF" with
// all it holds (links inside are removed, never followed), or a link there
// itself. Answers the display name its "modelo.json" gave (else the key).
std::string remove_installed(const std::string& key) {
    // The key becomes part of a path that is deleted, so it has to pass this check before any path
    // is built from it.
    if (!ms::is_valid_model_key(key)) throw std::runtime_error("modelo inválido");
    // Resolves the folder to its real path and throws if it does not exist; the caller shows the
    // text of that exception.
    const fs::path root = fs::canonical(ms::local_models_dir());
    const fs::path entry = root / fs::path(std::u8string(key.begin(), key.end()));
    // symlink_status looks at the entry itself. A plain status call would follow a link and report
    // the folder it points to, and the link branch would never be taken.
    const auto st = fs::symlink_status(entry);
    if (fs::is_symlink(st)) {
        fs::remove(entry);
        return key;
    }
    if (!fs::is_directory(st)) throw std::runtime_error("pasta do modelo não encontrada");
    // The display name is read before remove_all, since the file that holds it goes with the
    // folder. A missing, unreadable or blank name leaves the key in its place.
    std::string nome = key;
    if (auto meta = json_utils::read_file(entry / "modelo.json"); meta && meta->is_object())
        if (std::string n = text::trim(text_of(*meta, "nome")); !n.empty()) nome = n;
    fs::remove_all(entry);
    return nome;
}

}  // namespace

QDialog* ModelStoreWindow::abrir_meus_modelos() {
    // Shown with show, so the function returns while the dialog is still open. The dialog deletes
    // itself on close, and the returned pointer is valid only until then.
    auto* dlg = new QDialog(this);
    dlg->setObjectName("meus_modelos_janela");
    dlg->setWindowTitle("Meus Modelos Baixados");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(true);
    dlg->resize(560, 480);
    auto* layout = new QVBoxLayout(dlg);
    layout->addWidget(rotulo(dlg, "Modelos instalados localmente", {"Arial", 16, true}, kBlue));
    layout->addWidget(
        rotulo(dlg, "Modelos baixados em ModelosPDF/ — clique em Excluir para remover.", {"Arial", 13, false}, kGrey));
    auto* table = new QTableWidget(0, 2, dlg);
    table->setObjectName("tabela_instalados");
    table->setHorizontalHeaderLabels({"Modelo", "Arquivos"});
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setColumnWidth(0, 260);
    table->setColumnWidth(1, 80);
    layout->addWidget(table, 1);
    auto* line = rotulo(dlg, "", {"Arial", 13, false});
    line->setObjectName("status_instalados");
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout();
    auto* excluir = botao_cor(dlg, "🗑 Excluir Selecionado", "#dc3545", "#c82333", {"Arial", 13, true});
    excluir->setObjectName("excluir_modelo");
    auto* fechar = botao_cor(dlg, "Fechar", "#3B8ED0", "#36719F", {"Arial", 13, true});
    fechar->setObjectName("fechar_instalados");
    buttons->addWidget(excluir);
    buttons->addStretch(1);
    buttons->addWidget(fechar);
    layout->addLayout(buttons);

    // Both helpers capture widget pointers by value and are copied into the click handler, which
    // runs long after this function has returned.
    auto set_line = [line](const std::string& text, const char* colour) {
        line->setText(q(text));
        colour_label(line, colour);
    };
    auto listar = [table, set_line] {
        table->setRowCount(0);
        try {
            // An error while reading the folder is shown in the status line, with the table left
            // empty.
            const Installed found = list_installed();
            if (!found.folders) return set_line("Pasta ModelosPDF não encontrada.", kOrange);
            for (const auto& [name, count] : *found.folders) {
                const int row = table->rowCount();
                table->insertRow(row);
                table->setItem(row, 0, new QTableWidgetItem(q(name)));
                auto* n = new QTableWidgetItem(QString::number(count));
                n->setTextAlignment(Qt::AlignCenter);
                table->setItem(row, 1, n);
            }
            if (found.folders->empty()) set_line("Nenhum modelo instalado.", kOrange);
            else set_line(std::to_string(found.folders->size()) + " modelo(s) instalado(s).", kGreen);
        } catch (const std::exception& e) {
            set_line(std::string("Erro: ") + e.what(), kRed);
        }
    };
    listar();
    connect(fechar, &QPushButton::clicked, dlg, &QDialog::close);
    // The question box runs its own event loop, during which this window may be destroyed. The
    // handler therefore checks the pointer after the answer and before using any member.
    QPointer<ModelStoreWindow> self(this);
    connect(excluir, &QPushButton::clicked, dlg, [this, self, dlg, table, line, listar, set_line] {
        const int row = table->currentRow();
        // Nothing selected gives row -1, and the click is then ignored.
        if (row < 0 || !table->item(row, 0)) return;
        const std::string key = table->item(row, 0)->text().toStdString();
        const auto answer = QMessageBox::question(
            dlg, "Excluir",
            q("Excluir o modelo '" + key + "' do computador?\nEle poderá ser baixado novamente da Central de Modelos."),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes || !self) return;
        try {
            const std::string nome = remove_installed(key);
            // The folder is already gone here, so a failure to remove the matching template is
            // ignored and does not turn the deletion into an error.
            try {
                template_manager::delete_template(nome, company_id);
            } catch (const std::exception&) {}
            set_line("'" + key + "' excluído.", kGreen);
            // listar writes its own count to the status line, so the message about the deletion is
            // saved first and put back after.
            const QString shown = line->text();
            listar();
            set_line(shown.toStdString(), kGreen);
            // Loads the catalogue again so that the deleted model loses its tick in the window
            // behind.
            carregar();
            try {
                // Has its own try block because the deletion is complete by now: a failure here is
                // logged and must not be shown as an error in deleting.
                montar_atalhos_modelos(w_);
            } catch (const std::exception& e) {
                log()->warn("Falha ao refazer os atalhos de modelos: {}", e.what());
            }
        } catch (const std::exception& e) {
            set_line(std::string("Erro ao excluir: ") + e.what(), kRed);
        }
    });
    dlg->show();
    return dlg;
}

ModelStoreWindow* abrir_modelo_store(MainWindow& w) {
    std::optional<std::string> company;
    try {
        // If the current company cannot be read, the window still opens, and installs are then
        // made without a company.
        company = company_context::get_current_company();
    } catch (const std::exception&) {
        company.reset();
    }
    // Belongs to the main window and deletes itself on close, so callers must not keep the
    // returned pointer beyond that.
    auto* store = new ModelStoreWindow(w, company);
    store->show();
    store->raise();
    store->activateWindow();
    return store;
}

}  // namespace ui
