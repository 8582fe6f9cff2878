/*
 * Gives line edits a suggestion list, formatting when they lose the focus, and stepping with plus
 * and minus. Each behaviour is an object owned by its entry that watches the entry's events
 * through an event filter. For suggestions, a key release starts a short timer, its timeout
 * filters a normalised copy of the shared options, and the list opens below the entry. Choosing a
 * row writes the text and emits autoCompleteSelected. The options carry a revision number, so the
 * copy is rebuilt after they change.
 */
#include "ui/kit/helpers.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QFocusEvent>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/logging_config.hpp"
#include "store/records/entry_format.hpp"

namespace ui {

// ---- ListaOpcoes ----

ListaOpcoes::ListaOpcoes(std::vector<std::string> itens) : itens_(std::move(itens)), revisao_(1) {}

// The revision rises under the same lock as the change, so no reader sees new items with the old
// number through a later call.
void ListaOpcoes::definir(std::vector<std::string> itens) {
    std::lock_guard lock(mutex_);
    itens_ = std::move(itens);
    ++revisao_;
}

void ListaOpcoes::adicionar(std::string item) {
    std::lock_guard lock(mutex_);
    itens_.push_back(std::move(item));
    ++revisao_;
}

// Returns a copy because another thread may replace the items as soon as the lock is released.
std::vector<std::string> ListaOpcoes::copia() const {
    std::lock_guard lock(mutex_);
    return itens_;
}

std::size_t ListaOpcoes::tamanho() const {
    std::lock_guard lock(mutex_);
    return itens_.size();
}

std::uint64_t ListaOpcoes::revisao() const {
    std::lock_guard lock(mutex_);
    return revisao_;
}

// ---- AutoComplete ----

namespace {

// Shared by the list and by posicionar, which measures text with it; a different font there would
// give wrong widths.
QFont fonte_lista() { return QFont(QStringLiteral("Arial"), 12); }

bool is_return(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

}  // namespace

// The object belongs to the entry and dies with it, but the list is a child of the window so that
// it can float over neighbouring widgets. A missing window falls back to the entry's own, and
// missing options to an empty list.
AutoComplete::AutoComplete(QLineEdit* entry, ListaOpcoesPtr opcoes, QWidget* parent_window)
    : QObject(entry),
      entry_(entry),
      parent_window_(parent_window ? parent_window : entry->window()),
      opcoes_(opcoes ? std::move(opcoes) : std::make_shared<ListaOpcoes>()),
      lista_(new QListWidget(parent_window_)) {
    lista_->setFont(fonte_lista());
    lista_->setFocusPolicy(Qt::NoFocus);  // a click on the list leaves the focus in the entry
    lista_->setSelectionMode(QAbstractItemView::SingleSelection);
    lista_->setUniformItemSizes(true);
    // The height is fixed at LINHAS_VISIVEIS rows plus the frame at top and bottom; longer results
    // scroll.
    const int linha = QFontMetrics(lista_->font()).height() + 2;
    lista_->setFixedHeight(linha * LINHAS_VISIVEIS + 2 * lista_->frameWidth());
    lista_->hide();

    filtro_timer_.setSingleShot(true);
    filtro_timer_.setInterval(ATRASO_FILTRO_MS);
    connect(&filtro_timer_, &QTimer::timeout, this, &AutoComplete::filtrar_agora);
    ocultar_timer_.setSingleShot(true);
    ocultar_timer_.setInterval(ATRASO_OCULTAR_MS);
    connect(&ocultar_timer_, &QTimer::timeout, this, &AutoComplete::ocultar);
    connect(lista_, &QListWidget::itemClicked, this, &AutoComplete::escolher);

    // Return is the completion's from now on.
    QObject::disconnect(entry_, &QLineEdit::returnPressed, nullptr, nullptr);
    entry_->installEventFilter(this);
    reconstruir_se_mudou();
}

// The window may have destroyed the list already; the guarded pointer is then null and the delete
// does nothing.
AutoComplete::~AutoComplete() { delete lista_.data(); }

bool AutoComplete::lista_visivel() const { return lista_ && !lista_->isHidden(); }

void AutoComplete::reconstruir_se_mudou() {
    // The revision is read before the copy. If the options change in between, the newer copy is
    // stored under the older number and the next call rebuilds it; the reverse order could miss
    // that change. An empty result is never reused.
    const auto revisao = opcoes_->revisao();
    if (construida_ && revisao == revisao_construida_ && !normalizadas_.empty()) return;
    normalizadas_ = autocomplete_opcoes::normalizar_opcoes(opcoes_->copia());
    revisao_construida_ = revisao;
    construida_ = true;
}

void AutoComplete::filtrar_agora() {
    // This can run without waiting for the timer, so a pending run is cancelled to avoid filtering
    // twice.
    filtro_timer_.stop();
    const std::string digitado = entry_->text().trimmed().toStdString();
    if (digitado.empty()) {
        ocultar();
        return;
    }
    reconstruir_se_mudou();
    const auto itens = autocomplete_opcoes::filtrar(normalizadas_, digitado);
    if (itens.empty()) {
        ocultar();
        return;
    }
    mostrar(itens);
}

void AutoComplete::mostrar(const std::vector<std::string>& itens) {
    // Clearing also drops the selection, so a list just filled has no chosen row.
    lista_->clear();
    for (const auto& item : itens) lista_->addItem(QString::fromStdString(item));
    posicionar();
    lista_->show();
    lista_->raise();
}

void AutoComplete::posicionar() {
    try {
        if (!parent_window_) throw std::runtime_error("janela sem pai");
        // Going through global coordinates gives the entry's place in the window however deeply it
        // is nested.
        const QPoint pos = parent_window_->mapFromGlobal(entry_->mapToGlobal(QPoint(0, 0)));
        const int x = pos.x();
        const int y = pos.y() + entry_->height();
        const QFontMetrics fm(fonte_lista());
        int mais_larga = 0;
        for (int i = 0; i < lista_->count(); ++i)
            mais_larga = std::max(mais_larga, fm.horizontalAdvance(lista_->item(i)->text()));
        // An entry 200 wide with a widest text of 300 asks for 326. At x = 250 in a window 500
        // wide there is room for 246, so the list gets 246. With 80 or less to spare the limit is
        // ignored, and the list is never narrower than the entry.
        int largura = std::max(entry_->width(), mais_larga + 26);
        const int espaco = parent_window_->width() - x - 4;
        if (espaco > 80) largura = std::min(largura, espaco);
        largura = std::max(largura, entry_->width());
        lista_->setGeometry(x, y, largura, lista_->height());
    } catch (const std::exception& e) {
        logging_config::get_logger("ui.helpers")->warn("Erro ao posicionar listbox: {}", e.what());
    }
}

void AutoComplete::ocultar() {
    ocultar_timer_.stop();
    lista_->hide();
}

void AutoComplete::mover_selecao(int passo) {
    const int n = lista_->count();
    if (n == 0) return;
    const int atual = lista_->currentRow();
    // A current row need not be selected, so both are checked; otherwise the first Down could skip
    // row 0.
    const bool selecionado = atual >= 0 && lista_->currentItem()->isSelected();
    int nova;
    if (passo > 0) {
        // Movement stops at the ends instead of wrapping: in a list of five, Down on row 4 stays
        // on row 4.
        nova = selecionado ? std::min(atual + 1, n - 1) : 0;
    } else {
        if (!selecionado) return;  // Up with nothing selected selects nothing
        nova = std::max(atual - 1, 0);
    }
    lista_->setCurrentRow(nova);
    lista_->scrollToItem(lista_->item(nova));
}

void AutoComplete::escolher(QListWidgetItem* item) {
    if (!item) {
        ocultar();
        return;
    }
    const QString texto = item->text();
    // Setting the text does not reopen the list, since filtering starts from key releases and not
    // from text changes.
    entry_->setText(texto);
    ocultar();
    // The signal waits until the current event is over, after the focus has returned to the entry,
    // so a receiver that moves the focus elsewhere is not overruled by the setFocus below. It is
    // dropped if this object dies first.
    QMetaObject::invokeMethod(
        this, [this, texto] { emit autoCompleteSelected(texto); }, Qt::QueuedConnection);
    entry_->setFocus(Qt::OtherFocusReason);
}

void AutoComplete::escolher_ao_sair_com_tab() {
    if (!lista_visivel() || lista_->count() == 0) return;
    QListWidgetItem* item = lista_->currentItem();
    if (!item || !item->isSelected()) {
        // With no row selected, the first is the default, unless preferida_ names one for the
        // typed text and that name is in the list, ignoring case.
        item = lista_->item(0);
        const QString nomeada = preferida_ ? preferida_(entry_->text().trimmed()) : QString();
        for (int i = 0; !nomeada.isEmpty() && i < lista_->count(); ++i)
            if (lista_->item(i)->text().compare(nomeada, Qt::CaseInsensitive) == 0) item = lista_->item(i);
    }
    if (filtragem_pendente()) {
        // Keys typed since the list was drawn: what it shows is taken only when
        // it still matches the whole text, never a city for an older prefix.
        reconstruir_se_mudou();
        const auto atuais = autocomplete_opcoes::filtrar(normalizadas_, entry_->text().trimmed().toStdString());
        if (std::find(atuais.begin(), atuais.end(), item->text().toStdString()) == atuais.end()) {
            filtro_timer_.stop();
            ocultar();
            return;
        }
    }
    filtro_timer_.stop();
    const QString texto = item->text();
    entry_->setText(texto);
    ocultar();
    // Emitted directly, unlike in escolher: the Tab has not moved the focus yet, so directly
    // connected receivers finish before the entry loses it.
    emit autoCompleteSelected(texto);
}

bool AutoComplete::eventFilter(QObject* watched, QEvent* event) {
    if (watched != entry_) return false;
    switch (event->type()) {
        case QEvent::ShortcutOverride: {
            // Keeps window shortcuts and default buttons off Return, and off
            // Up/Down while the list is open.
            auto* ke = static_cast<QKeyEvent*>(event);
            const int key = ke->key();
            // Escape with the list open only closes the list: the window's own
            // Escape would clear the form.
            if (is_return(key) ||
                (lista_visivel() && (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Escape))) {
                // Accepting the override makes Qt deliver the key as an ordinary KeyPress, which
                // is handled in the next case.
                event->accept();
                return true;
            }
            return false;
        }
        case QEvent::KeyPress: {
            auto* ke = static_cast<QKeyEvent*>(event);
            const int key = ke->key();
            if (key == Qt::Key_Escape) {
                // With the list closed, Escape goes on to the entry and the window.
                if (!lista_visivel()) return false;
                ocultar();
                return true;
            }
            if (key == Qt::Key_Down || key == Qt::Key_Up) {
                if (!lista_visivel()) return false;
                mover_selecao(key == Qt::Key_Down ? 1 : -1);
                return true;
            }
            if (key == Qt::Key_Tab && tab_escolhe_ &&
                !(ke->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
                escolher_ao_sair_com_tab();
                return false;  // the Tab still moves on
            }
            if (is_return(key)) {
                if (lista_visivel()) {
                    QListWidgetItem* item = lista_->currentItem();
                    // Return with nothing selected takes the first row; if there is none, escolher
                    // receives null and just hides the list.
                    if ((!item || !item->isSelected()) && lista_->count() > 0) {
                        lista_->setCurrentRow(0);
                        item = lista_->currentItem();
                    }
                    escolher(item && item->isSelected() ? item : nullptr);
                }
                // Return is consumed even with the list closed, so the entry does not emit
                // returnPressed for it.
                return true;
            }
            return false;
        }
        case QEvent::KeyRelease: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // These releases must not start the filter: after Return or Escape it would reopen the
            // list just closed, and after an arrow it would refill the list and lose the selected
            // row.
            if (key == Qt::Key_Up || key == Qt::Key_Down || is_return(key) || key == Qt::Key_Escape) return false;
            filtro_timer_.start();  // restarts: a fast typist filters once
            return false;
        }
        case QEvent::FocusOut:
            // A filter still pending would open the list for an entry the user has left. The
            // hiding itself is delayed by ATRASO_OCULTAR_MS.
            filtro_timer_.stop();
            ocultar_timer_.start();
            return false;
        default:
            return false;
    }
}

AutoComplete* setup_autocomplete(QLineEdit* entry_widget, ListaOpcoesPtr lista_opcoes, QWidget* parent_window) {
    if (!entry_widget) return nullptr;
    return new AutoComplete(entry_widget, std::move(lista_opcoes), parent_window);
}

// ---- formatting ----

namespace {

void set_if_changed(QLineEdit* entry, const std::string& texto) {
    const QString novo = QString::fromStdString(texto);
    // Setting the same text again would still move the cursor to the end, so equal text is left
    // alone.
    if (entry->text() != novo) entry->setText(novo);
}

// Runs `formatar` on the entry each time the keyboard focus leaves it.
class FormatarAoSair : public QObject {
public:
    FormatarAoSair(QLineEdit* entry, std::function<void(QLineEdit*)> formatar)
        : QObject(entry), entry_(entry), formatar_(std::move(formatar)) {
        entry->installEventFilter(this);
    }

protected:
    // Never consumes the event, so the entry still does its own work on losing the focus.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == entry_ && event->type() == QEvent::FocusOut) formatar_(entry_);
        return false;
    }

private:
    QLineEdit* entry_;
    std::function<void(QLineEdit*)> formatar_;
};

// Plus and minus of the entry, main keyboard and keypad alike.
class PassoNumerico : public QObject {
public:
    explicit PassoNumerico(QLineEdit* entry) : QObject(entry), entry_(entry) { entry->installEventFilter(this); }

    // True only when a step was applied. The filter returns this result, so the sign is swallowed
    // in that case and otherwise reaches the entry as a typed character.
    bool passo(int delta) {
        const auto novo = entry_format::aplicar_passo(entry_->text().toStdString(), delta);
        if (!novo) return false;
        set_if_changed(entry_, *novo);
        return true;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != entry_ || event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Plus) return passo(+1);
        if (key == Qt::Key_Minus) return passo(-1);
        return false;
    }

private:
    QLineEdit* entry_;
};

}  // namespace

void formatar_entrada_generico(QLineEdit* entry, std::string_view formato, std::string_view separador) {
    if (!entry) return;
    set_if_changed(entry,
                   entry_format::formatar_entrada_generico(entry->text().toStdString(), formato, separador));
}

void formatar_hora_inteligente(QLineEdit* entry) {
    if (!entry) return;
    // Without a result the text stays as typed.
    if (const auto hora = entry_format::formatar_hora_inteligente(entry->text().toStdString())) set_if_changed(entry, *hora);
}

void setup_formatacao_data(QLineEdit* entry) {
    if (!entry) return;
    // Not stored anywhere: the entry is its parent and deletes it.
    new FormatarAoSair(entry, [](QLineEdit* e) { formatar_entrada_generico(e, "DD/MM/AAAA", "/"); });
}

void setup_formatacao_hora(QLineEdit* entry) {
    if (!entry) return;
    new FormatarAoSair(entry, [](QLineEdit* e) { formatar_hora_inteligente(e); });
}

std::function<void(int)> setup_increment_decrement(QLineEdit* entry_widget) {
    if (!entry_widget) return [](int) {};
    QPointer<QLineEdit> entry(entry_widget);
    auto* passo = new PassoNumerico(entry_widget);
    // The helper is a child of the entry, so checking the entry covers both; calling the function
    // after the entry is gone does nothing.
    return [entry, passo](int delta) {
        if (entry) passo->passo(delta);
    };
}

namespace {

QString entry_text(QWidget* field) {
    if (auto* le = qobject_cast<QLineEdit*>(field)) return le->text();
    if (auto* te = qobject_cast<QPlainTextEdit*>(field)) return te->toPlainText();
    return {};
}

}  // namespace

std::function<void()> select_all_later(QWidget* field) {
    QPointer<QWidget> alvo(field);
    // The text is captured now and compared when the function is called. If the entry held 12 and
    // the user has since typed 3, then 123 differs and nothing is selected, so the next key does
    // not wipe what was just typed.
    return [alvo, antes = entry_text(field)] {
        if (!alvo || entry_text(alvo) != antes) return;
        if (auto* le = qobject_cast<QLineEdit*>(alvo.data())) le->selectAll();
        else if (auto* te = qobject_cast<QPlainTextEdit*>(alvo.data())) te->selectAll();
    };
}

}  // namespace ui
