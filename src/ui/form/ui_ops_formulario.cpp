// The entry form: its fields in grid order, the upper-casing of name fields,
// the Tab order of a GTA being typed, the municipality-number box, the keep
// boxes and the observation box that writes the shared observation file.

#include "ui/form/ui_ops_formulario.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <QPlainTextEdit>
#include <QValidator>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "store/records/db_curral.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/chevron_combo_box.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/registers/fm_cidades_numeros.hpp"
#include "ui/save/ui_ops_save.hpp"
#include "ui/window/ui_data_operations.hpp"
#include "ui/window/ui_ops_interface.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// ---- the look ----

const UiFont kFonteRotulo{"Arial", 17, false};
const UiFont kFonteTitulo{"Arial", 20, true};
const UiFont kFonteEntrada{"Arial", 17, false};
const UiFont kFonteObservacao{"Arial", 16, false};
const UiFont kFonteNumero{"Arial", 14, false};
const UiFont kFontePadrao{"Roboto", 16, false};  // the toolkit's default font

constexpr int kAlturaEntrada = 36;
constexpr int kAlturaEspecie = 38;
constexpr int kManter = 22;           // keep box
constexpr int kManterPequeno = 20;    // keep box of the municipality, keep-all box
constexpr int kSelecionarMs = 50;     // an entry selects its text this long after taking the focus
// Each key typed in the observation pushes w._obs_editing_until this many seconds ahead.
constexpr double kEdicaoObservacaoS = 10.0;

constexpr const char* kCorRegua = "#B4B4B4";
constexpr const char* kCorRotuloNumero = "#1A1A1A";  // the window's label colour

// q and s convert through UTF-8 in both directions, so accented names survive the round trip
// between the widgets and the std::string side.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

// Qt reports the main Enter key as Key_Return and the keypad one as Key_Enter, so both must be
// tested.
bool is_enter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// ---- event hooks ----

// Runs `fn` for each event of the widget; `fn` answers true when it handled the
// event fully, so that the widget's own handling does not run.
class Ganchos : public QObject {
public:
    // The hook is a child of the widget it watches, so Qt deletes it together with that widget and
    // nobody has to keep the pointer. Qt runs the filter installed last first, so when a field
    // gets several hooks the later one sees each event before the earlier ones.
    Ganchos(QObject* alvo, std::function<bool(QEvent*)> fn) : QObject(alvo), fn_(std::move(fn)) {
        alvo->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (obj != parent()) return false;
        try {
            return fn_(event);
        } catch (const std::exception& e) {
            // An exception must not travel through Qt's event dispatch. It is logged here, and the
            // event then goes on to the widget as if the hook had not handled it.
            logging_config::log_ignored(e);
            return false;
        }
    }

private:
    std::function<bool(QEvent*)> fn_;
};

// A null target is accepted and gets no hook, so an optional widget can be passed without a test.
void ao_evento(QObject* alvo, std::function<bool(QEvent*)> fn) {
    if (alvo) new Ganchos(alvo, std::move(fn));
}

// Gives null for an event of another type. `tipo` must be one of the key event types, because the
// cast is not checked.
QKeyEvent* tecla(QEvent* e, QEvent::Type tipo) {
    return e->type() == tipo ? static_cast<QKeyEvent*>(e) : nullptr;
}

// Accepts null, so the result of tecla can be passed straight in. Shift and Ctrl combinations are
// refused and keep their usual meaning in the toolkit.
bool tab_simples(QKeyEvent* ke) {
    return ke && ke->key() == Qt::Key_Tab && !(ke->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier));
}

// The focus to the first of the fields that is shown; false when none is.
bool focar_primeiro_visivel(std::initializer_list<QWidget*> campos) {
    for (QWidget* c : campos) {
        // isVisible is also false when a parent is hidden. With {marca, resp, ferro} and the mark
        // hidden, the focus goes to resp. Null entries are skipped, which covers a QPointer whose
        // widget is gone.
        if (c && c->isVisible() && c->isEnabled()) {
            c->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    // Callers return this value from their hook, so false lets the toolkit's own Tab order move
    // the focus instead.
    return false;
}

// Upper-cases what is typed or pasted, keeping the cursor where it was.
class Maiusculas : public QValidator {
public:
    using QValidator::QValidator;
    // No text is ever refused: the validator rewrites `input` and `pos` in place and answers
    // Acceptable, so typing is corrected and not blocked.
    State validate(QString& input, int& pos) const override {
        const QString up = q(text::upper(s(input)));
        if (up != input) {
            // The cursor is measured on the upper-cased left part, because upper-casing may change
            // the length of a text. For "abc" with the cursor at 2, "ab" becomes "AB" and the
            // cursor stays at 2.
            const int antes = static_cast<int>(q(text::upper(s(input.left(pos)))).size());
            input = up;
            pos = std::min(antes, static_cast<int>(input.size()));
        }
        return Acceptable;
    }
};

// A name field: its text is upper case however it was written (typing, pasting
// or a program filling it).
void maiusculas(QLineEdit* e) {
    e->setValidator(new Maiusculas(e));
    QObject::connect(e, &QLineEdit::textChanged, e, [e](const QString& t) {
        const QString up = q(text::upper(s(t)));
        // Ends the recursion: the setText below emits textChanged again, and on that second pass
        // the text already equals its upper-case form.
        if (up == t) return;
        const int pos = e->cursorPosition();
        e->setText(up);
        // setText moves the cursor to the end, so the earlier position is put back, limited to the
        // length of the new text.
        e->setCursorPosition(std::min(pos, static_cast<int>(up.size())));
    });
}

// Selects the whole text 50 ms after the widget takes the focus, unless keys
// were typed into it in the meantime.
void selecionar_ao_focar(MainWindow& w, QWidget* campo) {
    ao_evento(campo, [&w, campo](QEvent* e) {
        if (e->type() != QEvent::FocusIn) return false;
        // The wait matters for a mouse click: the press that gives the focus also places the
        // cursor after FocusIn, and would undo a selection made at once.
        w.timers.after(kSelecionarMs, select_all_later(campo));
        return false;
    });
}

// Enter saves; the key goes no further.
void enter_salva(MainWindow& w, QWidget* campo) {
    ao_evento(campo, [&w](QEvent* e) {
        if (e->type() == QEvent::ShortcutOverride) {
            auto* ke = static_cast<QKeyEvent*>(e);
            // Accepting the ShortcutOverride makes Qt deliver Enter to this field as a normal
            // KeyPress. Otherwise a shortcut of the window bound to the same key could take it,
            // and the branch below would not run.
            if (is_enter(ke->key())) e->accept();
            return false;
        }
        auto* ke = tecla(e, QEvent::KeyPress);
        if (!ke || !is_enter(ke->key())) return false;
        salvar_handler(w, ke);
        // Answering true keeps the key from the line edit and from hooks installed earlier on the
        // same field.
        return true;
    });
}

// ---- builders ----

QLabel* rotulo(MainWindow& w, QWidget* parent, const QString& texto, const UiFont& fonte = kFonteRotulo) {
    auto* l = new QLabel(texto, parent);
    w.ui_scale.font(l, fonte);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

// A small check box drawn in the window's colours: a rounded square, blue with
// a white tick when on. The whole square takes the click.
class CaixaMarcar : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // One pixel is left free on each side for the antialiased border. A box of 22 by 22 gives
        // a side of 20, drawn from (1, 1).
        const qreal lado = std::min(width(), height()) - 2.0;
        const QRectF quadro(1, (height() - lado) / 2.0, lado, lado);
        const QColor azul("#3B8ED0");
        desenhar_caixa_marcacao(p, quadro, isChecked(), underMouse(), azul, QColor("#36719F"), azul);
    }
};

QCheckBox* caixa(MainWindow& w, QWidget* parent, BoolVar& var, int lado) {
    auto* c = new CaixaMarcar(parent);
    c->setFocusPolicy(Qt::NoFocus);  // Tab goes from entry to entry
    c->setCursor(Qt::PointingHandCursor);
    // Hover tracking repaints the box when the mouse enters or leaves it, and paintEvent needs
    // that because it draws according to underMouse().
    c->setAttribute(Qt::WA_Hover);
    w.ui_scale.fixed_size(c, lado, lado);
    bind_check_box(c, var);
    return c;
}

// The label cell of a field: the label alone, or the small frame holding the
// keep box just left of it.
QWidget* celula_rotulo(MainWindow& w, QWidget* parent, const QString& texto, BoolVar* manter, int lado = kManter,
                       QCheckBox** caixa_criada = nullptr) {
    // A null `manter` means the field has no keep box, and the cell is then the bare label.
    // `caixa_criada` is not written in that case, so the caller must have initialised it.
    if (!manter) return rotulo(w, parent, texto);
    auto* frame = new QWidget(parent);
    auto* linha = new QHBoxLayout(frame);
    linha->setContentsMargins(0, 0, 0, 0);
    w.ui_scale.spacing(linha, 4);
    // The stretch takes the spare width on the left, which keeps the box and its label together
    // against the entry.
    linha->addStretch(1);
    QCheckBox* c = caixa(w, frame, *manter, lado);
    if (caixa_criada) *caixa_criada = c;
    linha->addWidget(c, 0, Qt::AlignVCenter);
    linha->addWidget(rotulo(w, frame, texto), 0, Qt::AlignVCenter);
    return frame;
}

// Builds the entry shared by the form's fields: the key gives the object name ("gta" becomes
// "entry_gta"), and the text gets selected on focus. The caller adds it to a layout and attaches
// its other behaviour.
QLineEdit* entrada(MainWindow& w, QWidget* parent, const std::string& chave, int altura = kAlturaEntrada) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(q("entry_" + chave));
    w.ui_scale.font(e, kFonteEntrada);
    w.ui_scale.fixed_height(e, altura);
    e->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    selecionar_ao_focar(w, e);
    return e;
}

QWidget* regua(MainWindow& w, QWidget* parent) {
    auto* r = new QFrame(parent);
    r->setObjectName("regua_formulario");
    r->setStyleSheet(QString("background: %1; border: none;").arg(kCorRegua));
    w.ui_scale.fixed_height(r, 2);
    return r;
}

QLabel* titulo(MainWindow& w, QWidget* parent, const QString& texto) {
    auto* t = new QLabel(texto, parent);
    w.ui_scale.font(t, kFonteTitulo);
    t->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return t;
}

// ---- the number label ----

void pintar_rotulo_numero(MainWindow& w, const char* cor) {
    if (!w.lbl_numero_cidade) return;
    try {
        w.lbl_numero_cidade->setStyleSheet(QString("color: %1;").arg(cor));
    } catch (...) {
        w.lbl_numero_cidade->setText("Nº:");
    }
}

// Brings the label back to the neutral colour that caixa_numero stored, after a match or a miss
// has painted it. With no colour stored, only its text is set again.
void restaurar_rotulo_numero(MainWindow& w) {
    if (!w.lbl_numero_cidade) return;
    if (w._lbl_numero_cidade_default_color) {
        pintar_rotulo_numero(w, w._lbl_numero_cidade_default_color->c_str());
    } else {
        w.lbl_numero_cidade->setText("Nº:");
    }
}

// Two written forms of the same municipality ("TEOFILANDIA", "Teofilândia - BA").
bool mesmo_municipio(const std::string& a, const std::string& b) {
    const std::string na = utils::normalize_city_name(a);
    // Two names that both normalise to nothing are not the same municipality, hence the test for
    // empty before the comparison.
    return !na.empty() && na == utils::normalize_city_name(b);
}

// ---- suggestion lists ----

void espelhar_se_mudou(const ListaOpcoesPtr& opcoes, const std::vector<std::string>& nomes) {
    // Only the counts are compared, which keeps the check cheap enough for every key press. A
    // change that leaves the count as it was is not noticed here, so code that replaces a list
    // must call definir itself, as carregar_listas does.
    if (opcoes->tamanho() != nomes.size()) opcoes->definir(nomes);
}

void espelhar_municipios(FormularioState& st) {
    const auto& compartilhada = MUNICIPIOS_BRASILEIROS();
    // Without a table the present suggestions stay as they are. The municipality field calls this
    // again on each key press, so a table that becomes available later is still picked up.
    if (!compartilhada) return;
    const auto nomes = compartilhada->names();
    if (st.opcoes_municipios->tamanho() != nomes->size()) st.opcoes_municipios->definir(*nomes);
}

// Seconds since the epoch with their fraction, taken from the wall clock, in the unit that
// w._obs_editing_until uses.
double agora_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the form ----

class Formulario {
public:
    // The object lives only while the form is being built. Whatever must last longer is owned by
    // the widgets under `host` or kept in the window, and `st_` refers to state held by the
    // window.
    Formulario(MainWindow& w, QWidget* host) : w_(w), host_(host), st_(w.feature_state<FormularioState>()) {}

    void construir() {
        grade_ = new QGridLayout(host_);
        grade_->setContentsMargins(0, 0, 0, 0);
        // The callback turns the base sizes into pixels for a scale factor. With a factor of 1.5
        // the spacing of 6 becomes 9 and the two entry columns get minimum widths of 225 and 180.
        // It captures the grid and not this object, which is gone after the build.
        w_.ui_scale.custom(grade_, [g = grade_](double f) {
            g->setHorizontalSpacing(static_cast<int>(std::lround(6 * f)));
            g->setVerticalSpacing(static_cast<int>(std::lround(6 * f)));
            g->setColumnMinimumWidth(1, static_cast<int>(std::lround(150 * f)));
            g->setColumnMinimumWidth(3, static_cast<int>(std::lround(120 * f)));
        });
        // The label columns 0 and 2 take no share of the spare width; the entry columns 1 and 3
        // divide it three to one.
        grade_->setColumnStretch(0, 0);
        grade_->setColumnStretch(1, 3);
        grade_->setColumnStretch(2, 0);
        grade_->setColumnStretch(3, 1);

        // The first three steps create the widgets and the last three read the member pointers
        // they filled, so the order cannot be swapped. A field used by ligar has to exist by then.
        dados_gerais();
        dados_do_lote();
        observacoes();
        registrar();
        ordem_tab();
        ligar();
    }

private:
    // An unknown key gives null, which celula_rotulo takes as a field without a keep box.
    BoolVar* manter(const char* chave) {
        auto it = w_.vars_manter_dados.find(chave);
        return it == w_.vars_manter_dados.end() ? nullptr : &it->second;
    }

    void rotulo_em(const std::string& chave, QWidget* celula, int linha, int coluna) {
        grade_->addWidget(celula, linha, coluna, Qt::AlignRight | Qt::AlignVCenter);
        // The whole cell is registered under the key, keep box included, and not just the text
        // label.
        w_.labels_lote.set(chave, celula);
    }

    void dados_gerais() {
        grade_->addWidget(titulo(w_, host_, "DADOS GERAIS"), 0, 0, 1, 4);

        // 1: G.T.A. and the date with the keep-all box.
        rotulo_em("gta", celula_rotulo(w_, host_, "G.T.A.:", manter("gta")), 1, 0);
        gta_ = entrada(w_, host_, "gta");
        gta_->setStyleSheet("QLineEdit { background: #e6f2ff; }");
        maiusculas(gta_);
        grade_->addWidget(gta_, 1, 1);
        // This box is bound to the keep-all variable and not to a keep setting of the date. Its
        // pointer is kept so that ligar can connect the click, and the cell is not entered in
        // labels_lote.
        grade_->addWidget(celula_rotulo(w_, host_, "Data:", &w_.var_manter_todos, kManterPequeno, &manter_todos_), 1, 2,
                          Qt::AlignRight | Qt::AlignVCenter);
        data_ = entrada(w_, host_, "data");
        // Replaces the name "entry_data" given by entrada; code that looks the date up by object
        // name must use this one.
        data_->setObjectName("entrada_data_principal");
        data_->setText(QDateTime::currentDateTime().toString("dd/MM/yyyy"));
        setup_formatacao_data(data_);
        grade_->addWidget(data_, 1, 3);
        w_.entrada_data_principal = data_;

        // 2: farm and species.
        rotulo_em("fazenda", celula_rotulo(w_, host_, "Fazenda:", manter("fazenda")), 2, 0);
        fazenda_ = entrada(w_, host_, "fazenda");
        maiusculas(fazenda_);
        grade_->addWidget(fazenda_, 2, 1);
        rotulo_em("especie", celula_rotulo(w_, host_, "Espécie:", nullptr), 2, 2);
        especie_ = new ChevronComboBox(host_);
        especie_->setObjectName("combo_especie");
        especie_->setEditable(false);
        especie_->setCursor(Qt::PointingHandCursor);
        w_.ui_scale.font(especie_, kFonteEntrada);
        w_.ui_scale.fixed_height(especie_, kAlturaEspecie);
        especie_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Together with the size policy below, this bases the width of the box on six characters
        // and an icon, so a long species name does not widen the column.
        especie_->setMinimumContentsLength(6);
        especie_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        for (const auto& e : w_.especies) especie_->addItem(q(_get_species_with_icon(w_, e)));
        especie_->addItem(GERENCIAR_ESPECIES);
        // The variable holds the same text as the items, icon included, so the first species is
        // the starting choice. Code that needs the plain name has to pass it through
        // _clean_species. With no species the variable starts empty.
        w_.especie_selecionada_var.set(w_.especies.empty() ? std::string() : _get_species_with_icon(w_, w_.especies.front()));
        bind_combo_box(especie_, w_.especie_selecionada_var);
        grade_->addWidget(especie_, 2, 3);

        // 3: origin owner.
        rotulo_em("prop_origem", celula_rotulo(w_, host_, "Prop. Origem:", manter("prop_origem")), 3, 0);
        prop_origem_ = entrada(w_, host_, "prop_origem");
        maiusculas(prop_origem_);
        grade_->addWidget(prop_origem_, 3, 1);

        // 4: municipality with its number box.
        rotulo_em("municipio", celula_rotulo(w_, host_, "Município:", manter("municipio"), kManterPequeno), 4, 0);
        auto* container = new QWidget(host_);
        container->setObjectName("frame_municipio_container");
        auto* linha = new QHBoxLayout(container);
        w_.ui_scale.margins(linha, 0, 0, 20, 0);
        w_.ui_scale.spacing(linha, 8);
        municipio_ = entrada(w_, container, "municipio");
        maiusculas(municipio_);
        linha->addWidget(municipio_, 1);
        w_.frame_municipio_container = container;
        // Without the numbered table the number box is not built and numero_ stays null.
        // ordem_tab, ligar and both sync functions test for that.
        if (MUNICIPIOS_NUMERADOS_DISPONIVEIS()) caixa_numero(container, linha);
        grade_->addWidget(container, 4, 1, 1, 3);

        // 5: destination owner; the mark is made here and placed by the species switch.
        rotulo_em("prop_destino", celula_rotulo(w_, host_, "Prop. Destino:", manter("prop_destino")), 5, 0);
        prop_destino_ = entrada(w_, host_, "prop_destino");
        maiusculas(prop_destino_);
        grade_->addWidget(prop_destino_, 5, 1, 1, 3);
        w_.lbl_marca = new QLabel("Marca:", host_);
        w_.lbl_marca->setObjectName("lbl_marca");
        w_.ui_scale.font(w_.lbl_marca, kFontePadrao);
        w_.lbl_marca->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The label belongs to the host but is in no layout yet. If it were not hidden, it would
        // appear at the host's top left corner as soon as the form is shown; the same holds for
        // the entry below.
        w_.lbl_marca->hide();
        marca_ = entrada(w_, host_, "marca");
        w_.ui_scale.fixed_width(marca_, 100);
        marca_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        maiusculas(marca_);
        bind_line_edit(marca_, w_.marca_var);
        marca_->hide();
        w_.entry_marca = marca_;
    }

    void caixa_numero(QWidget* container, QHBoxLayout* linha) {
        auto* frame = new QWidget(container);
        frame->setObjectName("frame_num_municipio");
        auto* l = new QHBoxLayout(frame);
        l->setContentsMargins(0, 0, 0, 0);
        w_.ui_scale.spacing(l, 4);
        auto* rot = new QLabel("Nº:", frame);
        rot->setObjectName("lbl_numero_cidade");
        w_.ui_scale.font(rot, kFonteNumero);
        w_.ui_scale.fixed_width(rot, 40);
        rot->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        rot->setStyleSheet(QString("color: %1;").arg(kCorRotuloNumero));
        // Kept so that restaurar_rotulo_numero can return to this colour after the label has been
        // painted for a match or a miss.
        w_._lbl_numero_cidade_default_color = kCorRotuloNumero;
        numero_ = new QLineEdit(frame);
        numero_->setObjectName("entry_numero_cidade");
        w_.ui_scale.font(numero_, kFonteNumero);
        w_.ui_scale.fixed_size(numero_, 80, 38);
        selecionar_ao_focar(w_, numero_);
        l->addWidget(rot);
        l->addWidget(numero_);
        linha->addWidget(frame, 0);
        w_.frame_num_municipio = frame;
        w_.lbl_numero_cidade = rot;
        // The sync functions reach the box through this pointer and return at once while it is
        // null.
        w_.entry_numero_cidade = numero_;
    }

    void dados_do_lote() {
        // 6: the section title over its rule.
        auto* secao = new QWidget(host_);
        auto* col = new QVBoxLayout(secao);
        w_.ui_scale.margins(col, 0, 8, 0, 0);
        w_.ui_scale.spacing(col, 2);
        col->addWidget(titulo(w_, secao, "DADOS DO LOTE"));
        col->addWidget(regua(w_, secao));
        grade_->addWidget(secao, 6, 0, 1, 4);

        // 7: receiver.
        rotulo_em("resp_recebimento",
                  celula_rotulo(w_, host_, "Resp. Recebimento:", manter("resp_recebimento")), 7, 0);
        resp_ = entrada(w_, host_, "resp_recebimento");
        maiusculas(resp_);
        grade_->addWidget(resp_, 7, 1, 1, 3);

        // 8-10: brand and hour, males, females.
        ferro_ = par(8, "ferro", "Ferro:", nullptr, 0);
        // The hour has a keep setting of its own, which toggle_todos_manter leaves alone.
        hora_ = par(8, "hora", "Hora:", manter("hora"), 2);
        hora_->setText(QDateTime::currentDateTime().toString("HH:mm"));
        setup_formatacao_hora(hora_);
        machos_ = par(9, "machos", "Qtd Machos:", nullptr, 0);
        curral_machos_ = par(9, "curral_machos", "Curral Machos:", nullptr, 2);
        femeas_ = par(10, "femeas", "Qtd Fêmeas:", nullptr, 0);
        curral_femeas_ = par(10, "curral_femeas", "Curral Fêmeas:", nullptr, 2);

        // 11: multiple selection and the default corral.
        auto* multipla = new QWidget(host_);
        auto* linha = new QHBoxLayout(multipla);
        linha->setContentsMargins(0, 0, 0, 0);
        w_.ui_scale.spacing(linha, 6);
        w_.chk_multiplas_selecoes = caixa(w_, multipla, w_.check_selecao_facil_var, kManterPequeno);
        w_.chk_multiplas_selecoes->setObjectName("chk_multiplas_selecoes");
        // The text is a separate label because CaixaMarcar draws only its square. Clicks on it are
        // therefore handled by a hook in ligar.
        rotulo_multipla_ = new QLabel("Multiplas seleçoes", multipla);
        rotulo_multipla_->setObjectName("lbl_multiplas_selecoes");
        rotulo_multipla_->setCursor(Qt::PointingHandCursor);
        w_.ui_scale.font(rotulo_multipla_, kFonteRotulo);
        linha->addWidget(w_.chk_multiplas_selecoes);
        linha->addWidget(rotulo_multipla_);
        linha->addStretch(1);
        grade_->addWidget(multipla, 11, 1);
        curral_ = par(11, "curral", "Curral Padrão:", manter("curral"), 2);

        // 12: the rule before the observation.
        grade_->addWidget(regua(w_, host_), 12, 0, 1, 4);
    }

    // Puts the label at `coluna` and the entry one column to the right. For the hour, row 8 and
    // column 2, the label lands in (8, 2) and the entry in (8, 3).
    QLineEdit* par(int linha, const std::string& chave, const char* texto, BoolVar* keep, int coluna) {
        rotulo_em(chave, celula_rotulo(w_, host_, texto, keep), linha, coluna);
        auto* e = entrada(w_, host_, chave);
        grade_->addWidget(e, linha, coluna + 1);
        return e;
    }

    void observacoes() {
        grade_->addWidget(rotulo(w_, host_, "Observações:"), 13, 0, Qt::AlignRight | Qt::AlignTop);
        obs_ = new QPlainTextEdit(host_);
        obs_->setObjectName("lbl_observacoes_view");
        // Without this, Tab would insert a tab character into the text and the focus could not
        // leave the box with that key.
        obs_->setTabChangesFocus(true);
        obs_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        w_.ui_scale.font(obs_, kFonteObservacao);
        w_.ui_scale.fixed_height(obs_, 45);
        obs_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        selecionar_ao_focar(w_, obs_);
        grade_->addWidget(obs_, 13, 1, 1, 3);
        w_.lbl_observacoes_view = obs_;
    }

    // campos_entrada_lote in its order.
    void registrar() {
        // The date and the municipality number are not part of this table; they are reached
        // through w.entrada_data_principal and w.entry_numero_cidade.
        auto& c = w_.campos_entrada_lote;
        c.set("gta", gta_);
        c.set("fazenda", fazenda_);
        c.set("especie", especie_);
        c.set("prop_origem", prop_origem_);
        c.set("municipio", municipio_);
        c.set("prop_destino", prop_destino_);
        c.set("marca", marca_);
        c.set("resp_recebimento", resp_);
        c.set("ferro", ferro_);
        c.set("hora", hora_);
        c.set("machos", machos_);
        c.set("curral_machos", curral_machos_);
        c.set("femeas", femeas_);
        c.set("curral_femeas", curral_femeas_);
        c.set("curral", curral_);
        c.set("observacoes", obs_);
    }

    // The toolkit's default order is the order of the field table.
    void ordem_tab() {
        // This chain serves Shift+Tab and the fields without a Tab hook. The hooks in ligar
        // override the forward step in places: from the G.T.A. field, for example, Tab skips the
        // date and goes to the farm.
        std::vector<QWidget*> ordem = {gta_, data_, fazenda_, especie_, prop_origem_, municipio_};
        if (numero_) ordem.push_back(numero_);
        // The casts give the list one element type, since the members are QPointers to different
        // widget classes.
        for (QWidget* c : {static_cast<QWidget*>(prop_destino_), static_cast<QWidget*>(marca_),
                           static_cast<QWidget*>(resp_), static_cast<QWidget*>(ferro_),
                           static_cast<QWidget*>(hora_), static_cast<QWidget*>(machos_),
                           static_cast<QWidget*>(curral_machos_), static_cast<QWidget*>(femeas_),
                           static_cast<QWidget*>(curral_femeas_), static_cast<QWidget*>(curral_),
                           static_cast<QWidget*>(obs_)})
            ordem.push_back(c);
        // Each call places the second widget right after the first, so the pairs have to be linked
        // from the front to form one chain.
        for (std::size_t i = 1; i < ordem.size(); ++i) QWidget::setTabOrder(ordem[i - 1], ordem[i]);
    }

    void ligar() {
        // The hooks capture these references, or copies of the widget pointers, and never `this`:
        // they run long after the Formulario object is gone.
        MainWindow& w = w_;
        FormularioState& st = st_;

        // Species, municipality, number box and observation are left out on purpose of their own
        // use of Enter: the number box sends it back to the municipality, and the observation
        // keeps it for a line break.
        for (QWidget* c : {static_cast<QWidget*>(gta_), static_cast<QWidget*>(data_), static_cast<QWidget*>(ferro_),
                           static_cast<QWidget*>(hora_), static_cast<QWidget*>(machos_),
                           static_cast<QWidget*>(curral_machos_), static_cast<QWidget*>(femeas_),
                           static_cast<QWidget*>(curral_femeas_), static_cast<QWidget*>(curral_),
                           static_cast<QWidget*>(resp_), static_cast<QWidget*>(marca_)})
            enter_salva(w, c);

        // Suggestions: Enter in these fields belongs to their list.
        espelhar_se_mudou(st.opcoes_fazendas, w.lista_fazendas);
        espelhar_se_mudou(st.opcoes_proprietarios, w.lista_proprietarios);
        espelhar_municipios(st);
        QWidget* raiz = w.janela_principal;
        setup_autocomplete(fazenda_, st.opcoes_fazendas, raiz);
        // Origin and destination share one list object, so a single refresh serves both fields.
        setup_autocomplete(prop_origem_, st.opcoes_proprietarios, raiz);
        setup_autocomplete(prop_destino_, st.opcoes_proprietarios, raiz);
        AutoComplete* ac_municipio = setup_autocomplete(municipio_, st.opcoes_municipios, raiz);
        for (QLineEdit* e : {prop_origem_.data(), prop_destino_.data()}) {
            ao_evento(e, [&w, &st](QEvent* ev) {
                // A hook sees the key before the field does, so an owner list whose size has
                // changed is mirrored before the typed letter looks for suggestions.
                if (ev->type() == QEvent::KeyPress) espelhar_se_mudou(st.opcoes_proprietarios, w.lista_proprietarios);
                return false;
            });
        }

        // GTA: the context look-up and the reuse check follow every key and the leaving.
        auto agendar_gta = [&w] {
            // The two schedules have separate try blocks, so a failure in the context look-up does
            // not prevent the reuse check.
            try {
                _schedule_autofill_from_gta_ui(w);
            } catch (...) {
            }
            try {
                _schedule_gta_verificar_ui(w);
            } catch (...) {
            }
        };
        ao_evento(gta_, [agendar_gta, fazenda = fazenda_](QEvent* e) {
            // The release is used because the text already contains the typed character by then;
            // at KeyPress the hook runs before the field has changed.
            if (e->type() == QEvent::KeyRelease || e->type() == QEvent::FocusOut) agendar_gta();
            if (auto* ke = tecla(e, QEvent::KeyPress); tab_simples(ke)) {
                agendar_gta();
                // When the farm field cannot take the focus the answer is false, and Tab then
                // follows the normal chain to the date.
                return focar_primeiro_visivel({fazenda});
            }
            return false;
        });
        ao_evento(fazenda_, [&w, &st, prop_origem = prop_origem_, municipio = municipio_](QEvent* e) {
            auto* ke = tecla(e, QEvent::KeyPress);
            if (ke) espelhar_se_mudou(st.opcoes_fazendas, w.lista_fazendas);
            // The && gives false for every key but a plain Tab, so the other keys reach the field.
            // Tab skips the species box here.
            return tab_simples(ke) && focar_primeiro_visivel({prop_origem, municipio});
        });
        ao_evento(prop_origem_, [municipio = municipio_](QEvent* e) {
            return tab_simples(tecla(e, QEvent::KeyPress)) && focar_primeiro_visivel({municipio});
        });
        ao_evento(prop_destino_, [&w, marca = marca_, resp = resp_, ferro = ferro_](QEvent* e) {
            if (!tab_simples(tecla(e, QEvent::KeyPress))) return false;
            std::string especie;
            try {
                // The variable carries the icon text, so the species is cleaned and upper-cased
                // before it is compared. If that fails, the name stays empty and Tab takes the
                // route without the mark.
                especie = text::upper(_clean_species(w, w.especie_selecionada_var.get()));
            } catch (...) {
            }
            // Only for this species does Tab try the mark first; if the mark is hidden at that
            // moment, the focus still goes on to resp.
            if (especie == "SUÍNO" || especie == "SUINO") return focar_primeiro_visivel({marca, resp, ferro});
            return focar_primeiro_visivel({resp, ferro});
        });
        ao_evento(marca_, [&w, resp = resp_, ferro = ferro_](QEvent* e) {
            if (e->type() == QEvent::KeyRelease) update_marca_color(w);
            return tab_simples(tecla(e, QEvent::KeyPress)) && focar_primeiro_visivel({resp, ferro});
        });

        // The species box: a choice switches the form and the grid.
        QObject::connect(especie_, &QComboBox::activated, especie_, [&w, box = especie_](int index) {
            // `activated` fires only for a choice made by the user, so setting the species
            // variable from code does not come through here. The text passed on still has its
            // icon, and may be the entry for managing the species.
            on_especie_change(w, s(box->itemText(index)));
        });

        // The municipality and its number box.
        ao_evento(municipio_, [&w, &st](QEvent* e) {
            if (e->type() == QEvent::KeyPress) espelhar_municipios(st);
            // While typing, only the number follows the name. The name itself is rewritten at the
            // earliest on leaving the field, so the text does not change under the user's hands.
            if (e->type() == QEvent::KeyRelease) _sync_numero_por_municipio(w, false);
            else if (e->type() == QEvent::FocusOut) _sync_numero_por_municipio(w, true);
            return false;
        });
        if (ac_municipio) {
            // Tab takes the city the list shows: a half-typed name is never left
            // for the number box, which may still show a shorter city's number.
            ac_municipio->tab_escolhe([&w](const QString& digitado) {
                // A whole name typed stands for the city its number names ("SANTANA":
                // the Bahia one), as leaving the field would make it.
                try {
                    if (const auto numero = _numero_por_cidade_runtime(w, s(digitado)))
                        return q(_cidade_por_numero_runtime(w, *numero).value_or(""));
                } catch (...) {}
                // An empty answer means that the typed text has no number of its own, or that the
                // look-up failed.
                return QString();
            });
            // A choice from the list can be made without any key release in the field, so the
            // number is synchronised here as well, and at once in its final form.
            QObject::connect(ac_municipio, &AutoComplete::autoCompleteSelected, municipio_,
                             [&w] { _sync_numero_por_municipio(w, true); });
        }
        if (numero_) {
            // Only what is typed in the box looks up: the release of the Tab that
            // brought the focus here changed nothing and must not rewrite the city.
            QObject::connect(numero_, &QLineEdit::textEdited, numero_, [&w] { _sync_municipio_por_numero(w); });
            ao_evento(numero_,
                      [municipio = municipio_, destino = prop_destino_, resp = resp_, ferro = ferro_](QEvent* e) {
                          if (e->type() == QEvent::ShortcutOverride) {
                              if (is_enter(static_cast<QKeyEvent*>(e)->key())) e->accept();
                              return false;
                          }
                          auto* ke = tecla(e, QEvent::KeyPress);
                          if (!ke) return false;
                          if (is_enter(ke->key())) {
                              // Enter in the number box does not save: it returns the focus to the
                              // municipality, where the name found can be checked.
                              if (municipio) municipio->setFocus(Qt::OtherFocusReason);
                              return true;
                          }
                          return tab_simples(ke) && focar_primeiro_visivel({destino, resp, ferro});
                      });
        }

        // The observation: every key rewrites the observation file.
        ao_evento(obs_, [&w](QEvent* e) {
            // At the release the text box already holds the new character, so the saved text is
            // complete.
            if (e->type() == QEvent::KeyRelease) _on_observacao_digitada(w);
            return false;
        });

        // Keep-all, and the multiple selection with its label.
        if (manter_todos_)
            QObject::connect(manter_todos_, &QCheckBox::clicked, manter_todos_, [&w] { toggle_todos_manter(w); });
        // `clicked` reports only the user's click on the box. The label hook below changes the
        // variable and calls toggle_janela_resumo itself, so the switch runs once for either way
        // of clicking.
        QObject::connect(w.chk_multiplas_selecoes, &QCheckBox::clicked, w.chk_multiplas_selecoes,
                         [&w] { toggle_janela_resumo(w); });
        ao_evento(rotulo_multipla_, [&w](QEvent* e) {
            if (e->type() != QEvent::MouseButtonRelease) return false;
            if (static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton) return false;
            try {
                w.check_selecao_facil_var.set(!w.check_selecao_facil_var.get());
            } catch (...) {
                // If the variable cannot be flipped the click is still consumed, and the window is
                // not switched, so the two do not get out of step.
                return true;
            }
            toggle_janela_resumo(w);
            return true;
        });
    }

    MainWindow& w_;
    QWidget* host_;
    FormularioState& st_;
    QGridLayout* grade_ = nullptr;
    // The hooks take copies of these QPointers, which turn null when their widget is destroyed;
    // focar_primeiro_visivel then passes over them. numero_ is null when the number box was not
    // built.
    QPointer<QLineEdit> gta_, data_, fazenda_, prop_origem_, municipio_, numero_, prop_destino_, marca_, resp_;
    QPointer<QLineEdit> ferro_, hora_, machos_, curral_machos_, femeas_, curral_femeas_, curral_;
    QPointer<QComboBox> especie_;
    QPointer<QPlainTextEdit> obs_;
    QLabel* rotulo_multipla_ = nullptr;
    QCheckBox* manter_todos_ = nullptr;
};

}  // namespace

void construir_formulario_entrada(MainWindow& w, QWidget* host) {
    if (!host) return;
    // The builder is a temporary and is destroyed on this line; the widgets stay with `host` and
    // the hooks with their widgets.
    Formulario(w, host).construir();
}

void carregar_listas(MainWindow& w) {
    // The query returns the owners first and the farms second; the order of the two names here
    // must match it.
    auto [proprietarios, fazendas] = db_curral::carregar_listas_autocomplete();
    w.lista_fazendas = std::move(fazendas);
    w.lista_proprietarios = std::move(proprietarios);
    auto& st = w.feature_state<FormularioState>();
    // Set without comparing sizes, because the check done on key presses would miss a reload with
    // the same number of names, such as one renamed farm.
    st.opcoes_fazendas->definir(w.lista_fazendas);
    st.opcoes_proprietarios->definir(w.lista_proprietarios);
    setup_options_menu(w);
}

void toggle_todos_manter(MainWindow& w) {
    const bool todos = w.var_manter_todos.get();
    for (auto& [chave, var] : w.vars_manter_dados)
        if (chave != "hora") var.set(todos);
}

void _sync_municipio_por_numero(MainWindow& w) {
    if (!w.entry_numero_cidade) return;
    try {
        const std::string digitado = s(w.entry_numero_cidade->text());
        // An empty box or one with other characters than digits is not treated as a wrong number:
        // the label goes neutral and the municipality stays as typed.
        if (digitado.empty() || !text::is_ascii_digits(digitado)) {
            restaurar_rotulo_numero(w);
            return;
        }
        const auto cidade = _cidade_por_numero_runtime(w, digitado);
        if (cidade && !cidade->empty()) {
            // Filling the name from code produces no key release in that field, so this does not
            // call _sync_numero_por_municipio back.
            if (auto* municipio = w.campos_entrada_lote.get_as<QLineEdit>("municipio")) municipio->setText(q(*cidade));
            pintar_rotulo_numero(w, COR_NUMERO_CONFERE);
        } else {
            // A number without a city changes only the label's colour; the name already in the
            // form is not erased.
            pintar_rotulo_numero(w, COR_NUMERO_INVALIDO);
        }
    } catch (...) {
    }
}

// `final` is false while the name is being typed and true when it is settled, by leaving the field
// or picking from the list. Only then may the name be replaced by its canonical form.
void _sync_numero_por_municipio(MainWindow& w, bool final) {
    if (!w.entry_numero_cidade) return;
    try {
        auto* municipio = w.campos_entrada_lote.get_as<QLineEdit>("municipio");
        if (!municipio) return;
        const std::string cidade = text::trim(s(municipio->text()));
        if (cidade.empty()) {
            // An empty name empties the number too, so no number of an earlier city is left beside
            // a blank field.
            w.entry_numero_cidade->clear();
            restaurar_rotulo_numero(w);
            return;
        }
        const auto numero = _numero_por_cidade_runtime(w, cidade);
        // An unfinished or unknown name leaves the number box and the label's colour as they were.
        if (!numero) return;
        // setText does not emit textEdited, so this write does not start
        // _sync_municipio_por_numero, which could replace the name being typed.
        if (s(w.entry_numero_cidade->text()) != *numero) w.entry_numero_cidade->setText(q(*numero));
        pintar_rotulo_numero(w, COR_NUMERO_CONFERE);
        if (!final) return;
        // Another written form of the number's municipality becomes its canonical
        // name; a different municipality that happens to share the number stays.
        const auto canonica = _cidade_por_numero_runtime(w, *numero);
        if (!canonica) return;
        // The field shows its text in upper case, so the comparison below is made in upper case
        // too. Otherwise a canonical name in mixed case would count as different each time the
        // field is left.
        const std::string nome = text::trim(*canonica);
        if (!nome.empty() && text::upper(nome) != text::upper(cidade) && mesmo_municipio(nome, cidade))
            municipio->setText(q(nome));
    } catch (...) {
    }
}

void _on_observacao_digitada(MainWindow& w) {
    if (!w.lbl_observacoes_view) return;
    // Each key moves the limit on: a key at second 100 sets it to 110, another at 104 moves it to
    // 114.
    w._obs_editing_until = agora_epoch() + kEdicaoObservacaoS;
    // The trimming and upper-casing apply to the stored copy only; the text box keeps what was
    // typed, so the cursor does not jump.
    const std::string texto = text::upper(text::trim(s(w.lbl_observacoes_view->toPlainText())));
    // Set before the file is written, so the window has the new text even when the write fails.
    w.observacoes_descida = texto;
    try {
        // The directory is created first, because on a first run it may not exist and the write
        // needs it.
        fs::create_directories(config::globals().DADOS_CURRAL_DIR);
        const fs::path arquivo = config::get_company_obs_temp_path();
        const OpResult gravado = database::write_file_atomic(arquivo, texto);
        // Turns a failed result into an exception, so that failures of the directory, the path and
        // the write all end in the same log line.
        if (!gravado) throw std::runtime_error(gravado.message);
        // Reached only after a successful write, so this holds the last text this window put in
        // the file and not one that failed to get there.
        w.last_loaded_obs = texto;
    } catch (const std::exception& e) {
        logging_config::get_logger("formulario")->warn("Erro sync obs: {}", e.what());
    }
}

}  // namespace ui
