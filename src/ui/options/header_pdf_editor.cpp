/*
 * Lets the user edit the header values printed on PDFs, for the company or for one downloaded
 * model, and renders sample PDFs of them. Choosing a list entry sets atual_, and _load_fields
 * rebuilds the form from the stored values; entries_ and checkboxes_ then point at the live
 * widgets, from which _collect reads for saving and for samples. Edits restart a timer whose end
 * queues a live sample on a single worker thread. The widgets are read on the window's thread and
 * the worker gets copies. The counter pedido_ marks the newest request, so outdated queued samples
 * are skipped.
 */
#include "ui/options/header_pdf_editor.hpp"

#include <unistd.h>

#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "documents/config_header.hpp"
#include "documents/header_pdf_editor.hpp"
#include "documents/template_manager.hpp"
#include "models/header_pdf_editor.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"

namespace ui {

namespace {

namespace fs = std::filesystem;
namespace hpe = header_pdf_editor;

constexpr int LARGURA_ROTULO = 210;
// How long typing must pause before a live sample is made.
constexpr int ATRASO_PREVIA_MS = 400;
constexpr const char* CINZA = "#666666";

QString q(const std::string& s) { return QString::fromStdString(s); }

// One opener shared by all editors, created on first use and replaced through set_abridor.
HeaderPdfEditor::Abridor& abridor() {
    static HeaderPdfEditor::Abridor a = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return a;
}

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("ui"); }

// A header value as an entry shows it: text as it is, a number or list as JSON.
std::string como_texto(const Json& valores, const std::string& key) {
    // A missing key, a null or a value that is no object gives an empty entry; the number 3.5 is
    // shown as "3.5".
    if (!valores.is_object()) return "";
    const auto it = valores.find(key);
    if (it == valores.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Blank means null or an empty string. Zero, false and an empty list count as filled and do
// override in sobrepor.
bool preenchido(const Json& v) { return !v.is_null() && !(v.is_string() && v.get<std::string>().empty()); }

// Lays the filled values of por_cima over a copy of base. With base sie "12", an upper sie of ""
// keeps "12" and one of "34" replaces it. A base that is no object starts out empty.
Json sobrepor(Json base, const std::optional<Json>& por_cima) {
    if (!base.is_object()) base = Json::object();
    if (por_cima && por_cima->is_object())
        for (auto it = por_cima->begin(); it != por_cima->end(); ++it)
            if (preenchido(it.value())) base[it.key()] = it.value();
    return base;
}

// Accepts a decimal comma, so "3,5" gives 3.5. Blank, unreadable and infinite input falls back to
// padrao.
double medida(const std::string& texto, double padrao) {
    if (texto.empty()) return padrao;
    const auto v = text::parse_double(text::replace_all(texto, ",", "."));
    return v && std::isfinite(*v) ? *v : padrao;
}

QLabel* cabecalho(QWidget* pai, const QString& texto) {
    auto* l = rotulo(pai, texto, {"Arial", 15, true});
    l->setContentsMargins(0, 10, 0, 2);
    return l;
}

QLabel* cinza(QWidget* pai, const QString& texto) {
    auto* l = rotulo(pai, texto, {"Arial", 13, false}, CINZA);
    l->setWordWrap(true);
    return l;
}

}  // namespace

// An empty function brings the desktop's own opener back, so abridor() can be called without a
// check.
void HeaderPdfEditor::set_abridor(Abridor a) {
    abridor() = a ? std::move(a) : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

HeaderPdfEditor::HeaderPdfEditor(QWidget* owner, std::string company_id)
    : QDialog(owner), company_id_(std::move(company_id)) {
    setObjectName("header_pdf_editor");
    // One thread makes the live samples run one after the other; they all write to the same file,
    // and two at once would mix their output.
    trabalhador_.setMaxThreadCount(1);
    _build_ui();
    _load_list();
    if (!sources_.empty()) {
        lista_->setCurrentRow(0);  // selects and loads the first entry
    } else {
        // With nothing to list there is no form; the sample then shows just the default logo sizes
        // that _collect fills in.
        _select_system();
        _refresh_preview();
    }
}

HeaderPdfEditor::~HeaderPdfEditor() {
    ++*pedido_;  // a queued sample is no longer wanted
    // The job under way uses this object to count its sample and writes into pasta_, so both must
    // live until it ends. Raising the counter first lets queued jobs return at once, which keeps
    // the wait short.
    trabalhador_.waitForDone();
}

void HeaderPdfEditor::_build_ui() {
    setWindowTitle("Cabeçalho PDF");
    setWindowModality(Qt::ApplicationModal);
    try {
        // The minimum follows the fitted size: if only 700 pixels of width were granted, the
        // minimum becomes 700 instead of 820.
        const auto [w, h] = fit_popup(this, 880, 600);
        setMinimumSize(std::min(820, w), std::min(540, h));
    } catch (const std::exception& e) {
        log()->warn("Erro ao ajustar janela do cabeçalho: {}", e.what());
        resize(880, 600);
        setMinimumSize(820, 540);
    }

    auto* raiz = new QVBoxLayout(this);
    auto* divisor = new QSplitter(Qt::Horizontal, this);
    raiz->addWidget(divisor, 1);

    auto* esquerda = new QWidget(divisor);
    esquerda->setMinimumWidth(280);
    auto* col = new QVBoxLayout(esquerda);
    col->setContentsMargins(0, 0, 6, 0);
    col->addWidget(rotulo(esquerda, "ARQUIVOS DE CABEÇALHO", {"Arial", 15, true}));
    lista_ = new QListWidget(esquerda);
    lista_->setObjectName("lista_cabecalhos");
    lista_->setFont(make_font({"Arial", 15, false}));
    col->addWidget(lista_, 1);
    auto* botoes = new QHBoxLayout;
    auto* atualizar = botao_cor(esquerda, "Atualizar", "#34495e", "#2c3e50", {"Arial", 14, true});
    auto* padrao = botao_cor(esquerda, "Usar Padrão", "#7f8c8d", "#616a6b", {"Arial", 14, true});
    botoes->addWidget(atualizar);
    botoes->addWidget(padrao);
    col->addLayout(botoes);

    auto* area = new QScrollArea(divisor);
    area->setWidgetResizable(true);
    auto* direita = new QWidget(area);
    auto* dir = new QVBoxLayout(direita);
    titulo_ = rotulo(direita, "", {"Arial", 18, true});
    titulo_->setObjectName("titulo_entrada");
    dir->addWidget(titulo_);
    dir->addWidget(cinza(direita, "Valores em branco usam o cabeçalho padrão da empresa."));
    // Everything that depends on the chosen entry goes into this container, so _limpar_form can
    // empty it and leave the title and the note above alone.
    form_ = new QWidget(direita);
    form_layout_ = new QVBoxLayout(form_);
    form_layout_->setContentsMargins(0, 0, 0, 0);
    dir->addWidget(form_);
    dir->addStretch(1);
    area->setWidget(direita);
    divisor->addWidget(esquerda);
    divisor->addWidget(area);
    // Extra width goes to the form; the list keeps its own.
    divisor->setStretchFactor(1, 1);
    divisor->setSizes({280, width() - 280});
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto* rodape = new QHBoxLayout;
    auto* salvar = botao_cor(this, "SALVAR", "green", "#006400", {"Arial", 15, true});
    maximizar_ = botao_cor(this, "Maximizar", "#34495e", "#2c3e50", {"Arial", 14, true});
    auto* previa = botao_cor(this, "PRÉVIA", "#1E90FF", "#104E8B", {"Arial", 15, true});
    auto* fechar = botao_cor(this, "FECHAR", "#c0392b", "#962d22", {"Arial", 15, true});
    rodape->addWidget(salvar);
    rodape->addWidget(maximizar_);
    rodape->addStretch(1);
    rodape->addWidget(previa);
    rodape->addWidget(fechar);
    raiz->addLayout(rodape);

    timer_ = new QTimer(this);
    // Fires once per start, so a burst of edits ends in one sample.
    timer_->setSingleShot(true);
    timer_->setInterval(ATRASO_PREVIA_MS);
    connect(timer_, &QTimer::timeout, this, [this] { _refresh_preview(); });
    // Reacts to the current row rather than to a click, so the arrow keys and setCurrentRow load
    // an entry too. The constructor relies on this for the first one.
    connect(lista_, &QListWidget::currentRowChanged, this, [this](int row) { _on_list_select(row); });
    connect(atualizar, &QPushButton::clicked, this, [this] { _load_list(); });
    connect(padrao, &QPushButton::clicked, this, [this] { _usar_padrao(); });
    connect(salvar, &QPushButton::clicked, this, [this] { _salvar(); });
    connect(maximizar_, &QPushButton::clicked, this, [this] { _toggle_maximizar_janela(); });
    connect(previa, &QPushButton::clicked, this, [this] { _abrir_previa(); });
    connect(fechar, &QPushButton::clicked, this, [this] { close(); });
}

void HeaderPdfEditor::_toggle_maximizar_janela() {
    try {
        // The button names the next action, not the present state, so its text changes together
        // with the window.
        if (isMaximized()) {
            showNormal();
            maximizar_->setText("Maximizar");
        } else {
            showMaximized();
            maximizar_->setText("Restaurar");
        }
    } catch (const std::exception& e) {
        log()->warn("Erro ao maximizar janela: {}", e.what());
    }
}

void HeaderPdfEditor::_schedule_preview() { timer_->start(); }  // a restart cancels the pending one

// textChanged fires for setText as well as for typing. Code that fills an entry without wanting a
// delayed sample does so before this call or blocks the signals.
void HeaderPdfEditor::_bind_live_preview(QLineEdit* entry) {
    connect(entry, &QLineEdit::textChanged, this, [this] { _schedule_preview(); });
}

std::vector<HeaderPdfEditor::Fonte> HeaderPdfEditor::_list_sources() const {
    // An empty id is passed on as a default CompanyArg, not as an empty company name; the other
    // methods do the same.
    const config::CompanyArg empresa = company_id_.empty() ? config::CompanyArg() : company_id_;
    std::vector<Fonte> out;
    // Templates and models are read in separate try blocks, so a failure in one still lists the
    // other. A template's key is its name, while a model's key is its folder.
    try {
        const Json templates = template_manager::load_templates(empresa);
        std::vector<std::string> nomes;
        for (auto it = templates.begin(); it != templates.end(); ++it) nomes.push_back(it.key());
        std::sort(nomes.begin(), nomes.end());
        for (const std::string& n : nomes) out.push_back({n, n, "template"});
    } catch (const std::exception& e) {
        log()->warn("Erro ao listar templates: {}", e.what());
    }
    // A model whose name is already in the list is left out: the template of that name, added
    // first, wins.
    try {
        for (const auto& [pasta, nome] : hpe::_downloaded_models())
            if (std::none_of(out.begin(), out.end(), [&](const Fonte& f) { return f.nome == nome; }))
                out.push_back({pasta, nome, "modelo"});
    } catch (const std::exception& e) {
        log()->warn("Erro ao listar modelos: {}", e.what());
    }
    return out;
}

void HeaderPdfEditor::_load_list() {
    sources_ = _list_sources();
    try {
        config::_clean_layout_template_headers(company_id_.empty() ? config::CompanyArg() : company_id_);
    } catch (const std::exception& e) {
        log()->warn("Erro ao limpar cabeçalhos de templates: {}", e.what());
    }
    // Refilling the list leaves the current entry and the form on screen as they are.
    const QSignalBlocker calado(lista_);
    // Clearing would otherwise report row changes and reload the form, losing what was typed but
    // not saved.
    lista_->clear();
    for (const Fonte& f : sources_) lista_->addItem(q(f.nome));
    // Finds the current entry again by key and tipo, since its row may have moved. If it is gone
    // no row is marked, while atual_ and the form stay.
    for (int i = 0; i < static_cast<int>(sources_.size()); ++i)
        if (sources_[static_cast<std::size_t>(i)].key == atual_.key &&
            sources_[static_cast<std::size_t>(i)].tipo == atual_.tipo)
            lista_->setCurrentRow(i);
}

// Leaves forma_ at Nenhuma, which makes _salvar return without writing.
void HeaderPdfEditor::_select_system() {
    atual_ = {std::string(hpe::SISTEMA_KEY), "Sistema (Padrão da Empresa)", ""};
    forma_ = Forma::Nenhuma;
    titulo_->setText(q(atual_.nome));
}

void HeaderPdfEditor::_on_list_select(int row) {
    // The row is -1 when the list has no current entry; the form then stays as it is.
    if (row < 0 || row >= static_cast<int>(sources_.size())) return;
    const Fonte& f = sources_[static_cast<std::size_t>(row)];
    // Copied, because "Atualizar" replaces sources_ while the entry stays in use.
    atual_ = {f.key, f.nome, f.tipo};
    _load_fields();
}

void HeaderPdfEditor::_limpar_form() {
    // A pending sample would read the form halfway through the change. The maps are emptied next,
    // so no pointer to a widget awaiting deletion remains in them.
    timer_->stop();
    entries_.clear();
    checkboxes_.clear();
    // Headings and check boxes sit directly in the layout, while each row from _linha is a layout
    // of its own, so one nested level is emptied too. deleteLater puts off the widgets' deletion
    // until control is back in the event loop.
    while (QLayoutItem* item = form_layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        if (QLayout* l = item->layout()) {
            while (QLayoutItem* sub = l->takeAt(0)) {
                if (QWidget* w = sub->widget()) w->deleteLater();
                delete sub;
            }
        }
        delete item;
    }
}

void HeaderPdfEditor::_load_fields() {
    _limpar_form();
    const config::CompanyArg empresa = company_id_.empty() ? config::CompanyArg() : company_id_;
    if (_eh_modelo()) {
        if (auto m = hpe::_modelo_doc_keys(atual_.key)) {
            // _salvar writes the same values to every document of the model, so the first one
            // stands for all of them. The model's saved values are laid over the company's, and
            // blank ones let the company's show through.
            const std::string& doc = m->docs.front();
            const Json valores = sobrepor(config::load_header_config(empresa, std::nullopt, doc),
                                          config::load_model_header_config(doc, empresa));
            std::vector<std::string> keys = hpe::CAMPOS_EMPRESA();
            keys.insert(keys.end(), hpe::CAMPOS_LOGO().begin(), hpe::CAMPOS_LOGO().end());
            keys.insert(keys.end(), m->titulos.begin(), m->titulos.end());
            _render_modelo_fields(keys, valores);
        } else {
            const Json valores = sobrepor(config::load_header_config(empresa, atual_.key),
                                          config::load_model_header_config(atual_.key, empresa));
            // A model without known documents is stored under its own key. If the fields it uses
            // can be found, only those are offered, otherwise the common form.
            if (auto keys = hpe::_modelo_campos_usados(atual_.key)) {
                _render_modelo_fields(*keys, valores);
            } else {
                titulo_->setText(q(atual_.nome));
                _render_campos_comuns(valores);
            }
        }
    } else {
        // A template entry shows its own name but loads the company header, and _salvar writes it
        // back there.
        titulo_->setText(q(atual_.tipo == "template" ? atual_.nome : "Sistema (Padrão da Empresa)"));
        _render_campos_comuns(config::load_header_config(empresa));
    }
    // Shows the new entry without the typing delay.
    _refresh_preview();
}

QLineEdit* HeaderPdfEditor::_linha(const std::string& key, const Json& valores, int largura) {
    auto* linha = new QHBoxLayout;
    auto* r = rotulo(form_, q(hpe::rotulo_campo(key)), {"Arial", 14, false});
    r->setFixedWidth(LARGURA_ROTULO);
    linha->addWidget(r);
    // The text is given at construction, before _bind_live_preview, so filling the form does not
    // start the timer.
    auto* entry = new QLineEdit(q(como_texto(valores, key)), form_);
    entry->setObjectName(q("campo_" + key));
    // The width of the field's kind, narrower when the pane is narrower (no sideways scrolling).
    entry->setMaximumWidth(largura);
    // A field of 420 pixels can shrink to 100 in a narrow pane.
    entry->setMinimumWidth(std::min(largura, 100));
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The factor 10 against the closing stretch's 1 gives the entry nearly all the space until its
    // maximum width is reached; the stretch takes the rest and keeps the row to the left.
    linha->addWidget(entry, 10);
    if (key == "logo_path") {
        auto* escolher = new QPushButton("...", form_);
        escolher->setObjectName("escolher_logo");
        escolher->setFixedWidth(36);
        connect(escolher, &QPushButton::clicked, this, [this] { _escolher_logo(); });
        linha->addWidget(escolher);
    }
    linha->addStretch(1);
    form_layout_->addLayout(linha);
    // Registers the entry for _collect and _salvar; a field missing from this map is neither read
    // nor reset to its default.
    entries_[key] = entry;
    _bind_live_preview(entry);
    return entry;
}

void HeaderPdfEditor::_render_campos_comuns(const Json& valores) {
    forma_ = Forma::Generica;
    const std::pair<const char*, int> campos[] = {{"estabelecimento", 420}, {"sie", 120},       {"endereco", 420},
                                                  {"municipio", 240},       {"logo_path", 420}, {"logo_width_cm", 100},
                                                  {"logo_height_cm", 100}};
    for (const auto& [key, largura] : campos) _linha(key, valores, largura);
    form_layout_->addWidget(cabecalho(form_, "PDFs que usam o cabeçalho padrão:"));
    const auto lista = valores.is_object() ? valores.find("docs_usam_padrao") : valores.end();
    // is_object is tested first because the iterator is only meaningful for an object. na_lista
    // dereferences it and may run only when this is true.
    const bool tem_lista = valores.is_object() && lista != valores.end() && lista->is_array();
    auto na_lista = [&](const std::string& doc) {
        return std::any_of(lista->begin(), lista->end(), [&](const Json& d) { return d.is_string() && d == doc; });
    };
    for (const auto& [pasta, nome] : hpe::_downloaded_models()) {
        const auto m = hpe::_modelo_doc_keys(pasta);
        // Without known documents there is nothing the list could name, so the model gets no box.
        if (!m) continue;
        auto* caixa = new CaixaMarcacao(q(nome), form_);
        caixa->setObjectName(q("padrao_" + pasta));
        // No stored list means that all models use the default, so every box is checked. With a
        // list, a model needs all its documents in it: with documents A and B and only A listed,
        // its box is unchecked.
        caixa->setChecked(!tem_lista || std::all_of(m->docs.begin(), m->docs.end(), na_lista));
        // Connected after setChecked, so building the form schedules nothing.
        connect(caixa, &QCheckBox::toggled, this, [this] { _schedule_preview(); });
        form_layout_->addWidget(caixa);
        checkboxes_.emplace_back(pasta, caixa);
    }
    if (checkboxes_.empty())
        form_layout_->addWidget(
            cinza(form_, "Nenhum modelo baixado ainda. Baixe e integre modelos na Central de Modelos."));
    form_layout_->addWidget(
        cinza(form_, "Marcados = usam os dados do PADRÃO. Desmarcados = usam o que estiver salvo neles."));
}

void HeaderPdfEditor::_render_modelo_fields(const std::vector<std::string>& keys, const Json& valores) {
    forma_ = Forma::Modelo;
    titulo_->setText(q(atual_.nome));
    form_layout_->addWidget(cabecalho(form_, q("CAMPOS USADOS PELO MODELO: " + atual_.nome)));
    const auto& logo = hpe::CAMPOS_LOGO();
    auto eh_logo = [&](const std::string& k) { return std::find(logo.begin(), logo.end(), k) != logo.end(); };
    std::vector<std::string> titulos, empresa;
    // Sorts the keys into titles, company data and logo, keeping their order within the first two
    // groups. Logo keys are skipped here and handled at the end.
    for (const std::string& k : keys) {
        if (k.starts_with("titulo_")) titulos.push_back(k);
        else if (!eh_logo(k)) empresa.push_back(k);
    }
    if (!titulos.empty()) {
        form_layout_->addWidget(cabecalho(form_, "Títulos:"));
        for (const std::string& k : titulos) _linha(k, valores, 460);
    }
    if (!empresa.empty()) {
        form_layout_->addWidget(cabecalho(form_, "Dados da Empresa:"));
        for (const std::string& k : empresa) _linha(k, valores, 420);
    }
    if (std::any_of(keys.begin(), keys.end(), eh_logo)) {
        form_layout_->addWidget(cabecalho(form_, "Logo:"));
        // The path row appears as soon as the model uses any logo field, even if only a size is
        // among its keys; each size row appears only when its own key is.
        _linha("logo_path", valores, 420);
        for (const char* k : {"logo_width_cm", "logo_height_cm"})
            if (std::find(keys.begin(), keys.end(), k) != keys.end()) _linha(k, valores, 100);
    }
}

void HeaderPdfEditor::_escolher_logo() {
    const QString escolhido = QFileDialog::getOpenFileName(
        this, "Arquivo da Logo", QString(), "Imagens (*.png *.jpg *.jpeg *.bmp *.gif);;Todos os arquivos (*.*)");
    if (escolhido.isEmpty()) return;
    const auto it = entries_.find("logo_path");
    if (it == entries_.end()) return;
    // The picked file is copied into the company's own folder: only such logos are drawn.
    const config::LogoImport copia =
        config::importar_logo(escolhido.toStdString(), company_id_.empty() ? config::CompanyArg() : company_id_);
    if (!copia.ok) {
        QMessageBox::critical(this, "Erro", q(copia.message));
        return;
    }
    {
        // Silenced because the sample is refreshed directly below; the signal would schedule a
        // second one.
        const QSignalBlocker calado(it->second);
        it->second->setText(q(copia.path.string()));
    }
    _refresh_preview();
}

Json HeaderPdfEditor::_collect() const {
    Json out = Json::object();
    for (const auto& [key, entry] : entries_) {
        const std::string v = text::trim(entry->text().toStdString());
        // A blank field is left out instead of stored as "", which is how _salvar recognises a
        // field to be reset.
        if (!v.empty()) out[key] = v;
    }
    // At this point the sizes are still the typed strings; they are replaced by numbers, "4,2"
    // becoming 4.2. Both keys are present afterwards even when the form has no such field, with
    // 3.5 and 1.6 as defaults.
    out["logo_width_cm"] = medida(out.value("logo_width_cm", std::string()), 3.5);
    out["logo_height_cm"] = medida(out.value("logo_height_cm", std::string()), 1.6);
    // With every box unchecked an empty list is stored, meaning that no model uses the default.
    // Leaving the key out would mean that all do, so it is omitted only when there were no boxes
    // to read.
    if (forma_ == Forma::Generica && !checkboxes_.empty()) {
        Json docs = Json::array();
        for (const auto& [pasta, caixa] : checkboxes_)
            if (caixa->isChecked())
                if (auto m = hpe::_modelo_doc_keys(pasta))
                    for (const std::string& d : m->docs) docs.push_back(d);
        out["docs_usam_padrao"] = docs;
    }
    return out;
}

void HeaderPdfEditor::_salvar() {
    if (forma_ == Forma::Nenhuma) return;  // nothing on screen to save
    const config::CompanyArg empresa = company_id_.empty() ? config::CompanyArg() : company_id_;
    const Json dados = _collect();
    if (!_eh_modelo()) {
        // Single keys of the company file: the form's fields (emptied ones back to
        // the default), the logo sizes and the default-header list; titles and the
        // settings dialog's lists stay as they are.
        Json mudancas = dados;
        for (const auto& [key, entry] : entries_)
            if (!dados.contains(key)) mudancas[key] = "";
        // Null asks for the key's removal; _confirm_header_persisted then expects it to be absent.
        if (!dados.contains("docs_usam_padrao")) mudancas["docs_usam_padrao"] = nullptr;
        // An exception is only logged here. What the user is told depends on reading the file back
        // below, so a failed write ends in the error message.
        try {
            config::update_header_config(mudancas, empresa);
            config::_clean_layout_template_headers(empresa);
        } catch (const std::exception& e) {
            log()->warn("Erro ao salvar cabeçalho: {}", e.what());
        }
        const std::string path = config::get_company_header_config_path(empresa).string();
        if (_confirm_header_persisted(dados))
            QMessageBox::information(this, "Sucesso", q("Cabeçalho do sistema salvo com sucesso!\n\nArquivo: " + path));
        else
            QMessageBox::critical(this, "Erro", q("ERRO: não foi possível gravar o cabeçalho do sistema em:\n" + path));
        return;
    }
    bool ok = true;
    if (auto m = hpe::_modelo_doc_keys(atual_.key)) {
        // All documents of the model receive the same values. The loop stops at the first failure,
        // and documents written before it keep the new values.
        for (const std::string& doc : m->docs)
            if (!(ok = config::save_model_header_config(doc, dados, empresa))) break;
    } else {
        ok = config::save_model_header_config(atual_.key, dados, empresa);
    }
    if (ok)
        QMessageBox::information(this, "Sucesso", q("Cabeçalho do modelo '" + atual_.nome + "' salvo com sucesso!"));
    else
        QMessageBox::critical(this, "Erro",
                              q("ERRO: não foi possível salvar o cabeçalho do modelo '" + atual_.nome + "'."));
}

// Reads the company file again and compares it with what was collected. A missing or unreadable
// file, a differing value or a leftover key gives false, and so does an exception.
bool HeaderPdfEditor::_confirm_header_persisted(const Json& collected) const {
    try {
        const fs::path path =
            config::get_company_header_config_path(company_id_.empty() ? config::CompanyArg() : company_id_);
        const auto texto = json_utils::read_text(path);
        if (!texto) return false;
        const auto lido = json_utils::parse(*texto);
        if (!lido || !lido->is_object()) return false;
        for (auto it = collected.begin(); it != collected.end(); ++it) {
            const auto s = lido->find(it.key());
            if (s == lido->end() || *s != it.value()) return false;
        }
        // An emptied field is back to the default by being absent.
        for (const auto& [key, entry] : entries_)
            if (!collected.contains(key) && lido->contains(key)) return false;
        if (!collected.contains("docs_usam_padrao") && lido->contains("docs_usam_padrao")) return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void HeaderPdfEditor::_usar_padrao() {
    // The company header is the base under the models' own, so there is nothing to fall back to
    // and nothing is removed.
    if (!_eh_modelo()) {
        QMessageBox::information(this, "Informação", "O cabeçalho do sistema é o padrão base de todas as empresas.");
        return;
    }
    const auto resposta = QMessageBox::question(
        this, "Confirmar", q("Remover o cabeçalho customizado de '" + atual_.nome + "' e usar o padrão da empresa?"));
    if (resposta != QMessageBox::Yes) return;
    const config::CompanyArg empresa = company_id_.empty() ? config::CompanyArg() : company_id_;
    if (auto m = hpe::_modelo_doc_keys(atual_.key)) {
        // Passing nullopt instead of values drops the model's own header, one document at a time.
        for (const std::string& doc : m->docs) config::save_model_header_config(doc, std::nullopt, empresa);
    } else {
        config::save_model_header_config(atual_.key, std::nullopt, empresa);
    }
    // Loads the form again, so its fields show the values now in force instead of the removed
    // ones.
    _load_fields();
    QMessageBox::information(this, "Sucesso", "Modelo voltará a usar o cabeçalho padrão da empresa.");
}

// Gives the header to draw and the key of the title to print with it, based on the form and not
// yet on saved data. For a model, the filled fields are laid over the company's values; for the
// system the collected values are used as they are, without a title.
std::pair<Json, std::optional<std::string>> HeaderPdfEditor::_cabecalho_da_previa(const Json& collected) const {
    if (!_eh_modelo()) return {collected, std::nullopt};
    const config::CompanyArg empresa = company_id_.empty() ? config::CompanyArg() : company_id_;
    if (auto m = hpe::_modelo_doc_keys(atual_.key))
        return {sobrepor(config::load_header_config(empresa, std::nullopt, m->docs.front()), collected),
                m->titulos.front()};
    // Without known documents the first title field of the form is used, in the order of entries_,
    // or none if the form has no title.
    std::optional<std::string> titulo;
    for (const auto& [key, entry] : entries_)
        if (key.starts_with("titulo_")) {
            titulo = key;
            break;
        }
    return {sobrepor(config::load_header_config(empresa, atual_.key), collected), titulo};
}

std::string HeaderPdfEditor::_caminho_previa() const {
    // The process id keeps programs running side by side apart by name. Within one editor the name
    // stays the same, so each sample replaces the one before.
    return pasta_.filePath(QString("preview_header_%1.pdf").arg(::getpid())).toStdString();
}

// Runs on the calling thread and reads the widgets, so it belongs on the window's thread. Failures
// come back as a result with the error text instead of as an exception.
HeaderPdfEditor::Previa HeaderPdfEditor::_gerar_previa_arquivo(const std::optional<std::string>& output_path) const {
    try {
        const auto [cabecalho, titulo] = _cabecalho_da_previa(_collect());
        const fs::path destino = output_path ? fs::path(*output_path) : fs::path(_caminho_previa());
        const fs::path feito = hpe::_gerar_pdf_preview(cabecalho, destino, titulo,
                                                       company_id_.empty() ? config::CompanyArg() : company_id_);
        return {true, feito.string()};
    } catch (const std::exception& e) {
        log()->warn("Erro ao gerar prévia: {}", e.what());
        return {false, e.what()};
    }
}

void HeaderPdfEditor::_abrir_previa() {
    // A live sample still being written would land over this one with older values:
    // cancel what is queued and let the one under way finish first (a few ms).
    timer_->stop();
    ++*pedido_;
    trabalhador_.waitForDone();
    const Previa p = _gerar_previa_arquivo();
    if (!p.ok) {
        QMessageBox::warning(this, "Prévia", q("Não foi possível gerar a prévia:\n" + p.path_ou_erro));
        return;
    }
    std::error_code ec;
    // The overload with an error code reports a failed lookup as false instead of throwing.
    if (!fs::is_regular_file(p.path_ou_erro, ec)) {
        QMessageBox::warning(this, "Prévia", "PDF de prévia não encontrado.");
        return;
    }
    try {
        // An opener that answers false is turned into an exception, so both kinds of failure end
        // in the same message.
        if (!abridor()(QUrl::fromLocalFile(q(p.path_ou_erro))))
            throw std::runtime_error("nenhum programa abriu o arquivo");
    } catch (const std::exception& e) {
        log()->warn("Erro ao abrir prévia: {}", e.what());
        QMessageBox::warning(this, "Prévia", q(std::string("Erro ao abrir prévia:\n") + e.what()));
    }
}

void HeaderPdfEditor::_refresh_preview() {
    // Without a usable folder for the sample there is nowhere to write, and the live preview is
    // skipped.
    if (!pasta_.isValid()) return;
    Json cabecalho;
    std::optional<std::string> titulo;
    try {
        // The form is read here, before the job is queued, because widgets may only be touched on
        // the window's thread.
        std::tie(cabecalho, titulo) = _cabecalho_da_previa(_collect());
    } catch (const std::exception&) {
        return;  // a refresh fails silently
    }
    // Takes a new number and thereby outdates the earlier ones. If sample 7 is still queued when a
    // change asks for 8, job 7 finds 8 in the counter and returns without drawing.
    const long numero = ++*pedido_;
    const fs::path destino = _caminho_previa();
    const config::CompanyArg empresa = company_id_.empty() ? config::CompanyArg() : company_id_;
    // Captures copies of the values and a share in the counter; this serves only to count the
    // written samples, and the destructor waits for the job. The number is checked once at the
    // start, so a sample already being drawn is finished.
    trabalhador_.start([this, pedido = pedido_, numero, cabecalho, titulo, destino, empresa] {
        if (pedido->load() != numero) return;  // a later change asked for a newer sample
        try {
            hpe::_gerar_pdf_preview(cabecalho, destino, titulo, empresa);
            ++gravadas_;
        } catch (const std::exception&) {
            // the sample of the next change will be tried again
        }
    });
}

}  // namespace ui
