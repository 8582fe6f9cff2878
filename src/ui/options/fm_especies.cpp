/*
 * Turns species names into their display, clean and comparison forms, filters tables by species,
 * refills the entry form's selector and runs the dialog that adds and removes species. A change
 * goes to the species settings first; when that succeeds, w.especies is read back and the selector
 * and the dialog's list are rebuilt from it. The species in use is held in
 * especie_selecionada_var, and the dialog follows each change it makes there with
 * on_especie_change. The name marked in the dialog is separate state, kept in
 * GerenciadorEspeciesState.
 */
#include "ui/options/fm_especies.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

#include <utf8proc.h>

#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/options/especies_source.hpp"
#include "ui/window/fm_atalhos.hpp"

namespace ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The first character upper-cased, the rest as typed.
std::string primeira_maiuscula(const std::string& nome) {
    // Cuts by code point, not by byte: the "é" of "égua" takes two bytes in UTF-8, and a cut after
    // the first would split it.
    const std::u32string cps = text::to_u32(nome);
    if (cps.empty()) return nome;
    return text::upper(text::from_u32(cps.substr(0, 1))) + text::from_u32(cps.substr(1));
}

// Names that differ only in case count as the same, so "ovino" is refused once "Ovino" exists.
// Accents still tell names apart here, unlike in _norm_species_key.
bool ja_cadastrada(const std::vector<std::string>& especies, const std::string& nome) {
    const std::string alvo = text::upper(nome);
    for (const auto& e : especies)
        if (text::upper(e) == alvo) return true;
    return false;
}

// The species manager: the list of species as radio buttons, "Adicionar" and "Remover".
class GerenciadorEspecies : public QDialog {
public:
    GerenciadorEspecies(MainWindow& w, QWidget* parent) : QDialog(parent), w_(w) {
        setObjectName("gerenciador_especies");
        setWindowTitle("Gerenciar Espécies");
        // Closing destroys the dialog, so the pointer handed out by abrir_gerenciador_especies is
        // valid only until then.
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowModality(Qt::ApplicationModal);
        // The choice is kept in the window's state and outlasts the dialog; without this reset a
        // reopened manager would start with the name marked last time.
        w_.feature_state<GerenciadorEspeciesState>().radio_var.set("");

        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(10, 10, 10, 10);
        col->setSpacing(10);
        auto* titulo = new QLabel("Espécies Cadastradas", this);
        titulo->setFont(make_font({"Arial", 18, true}));
        col->addWidget(titulo);

        auto* rolagem = new QScrollArea(this);
        rolagem->setObjectName("lista_especies");
        rolagem->setFixedSize(300, 200);
        rolagem->setWidgetResizable(true);
        rolagem->setStyleSheet("QScrollArea#lista_especies { background: #FFFFFF; border: 1px solid #979DA2; "
                               "border-radius: 6px; }");
        // Created without a parent; the scroll area takes ownership in setWidget below.
        lista_ = new QWidget;
        lista_->setObjectName("lista_especies_conteudo");
        lista_->setStyleSheet("QWidget#lista_especies_conteudo { background: #FFFFFF; }");
        // QScrollArea needs the layout in place before setWidget. reconstruir_lista fetches it
        // back through lista_->layout() and relies on it being a QVBoxLayout.
        new QVBoxLayout(lista_);
        rolagem->setWidget(lista_);
        col->addWidget(rolagem, 0, Qt::AlignHCenter);

        auto* botoes = new QHBoxLayout;
        botoes->setSpacing(10);
        auto* adicionar = botao("Adicionar", "#2E7D32", "#1B5E20");
        auto* remover = botao("Remover", "#C62828", "#8E1B1B");
        connect(adicionar, &QPushButton::clicked, this, [this] { adicionar_especie(); });
        connect(remover, &QPushButton::clicked, this, [this] { remover_especie(); });
        botoes->addStretch(1);
        botoes->addWidget(adicionar);
        botoes->addWidget(remover);
        botoes->addStretch(1);
        col->addLayout(botoes);
        col->addStretch(1);
        reconstruir_lista();
    }

private:
    QPushButton* botao(const char* texto, const char* cor, const char* cor_hover) {
        auto* b = new QPushButton(texto, this);
        b->setObjectName(QString("btn_") + texto);
        b->setCursor(Qt::PointingHandCursor);
        b->setFixedSize(120, 34);
        b->setFont(make_font({"Arial", 15, true}));
        b->setStyleSheet(QString("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 6px; }"
                                 "QPushButton:hover { background: %2; }")
                             .arg(cor, cor_hover));
        return b;
    }

    StringVar& radio_var() { return w_.feature_state<GerenciadorEspeciesState>().radio_var; }

    // Builds the rows from w_.especies, so a caller that changed the store must reload that list
    // first.
    void reconstruir_lista() {
        auto* layout = static_cast<QVBoxLayout*>(lista_->layout());
        // takeAt hands over the layout item but leaves its widget alive, so both are deleted. The
        // closing stretch has no widget, and deleting null does nothing.
        while (QLayoutItem* item = layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        delete grupo_;
        grupo_ = new QButtonGroup(this);
        grupo_->setExclusive(true);
        for (const auto& especie : w_.especies) {
            // "&" would mark an access key; doubled, the name shows as written.
            auto* r = new QRadioButton(q(_get_species_with_icon(w_, especie)).replace('&', "&&"), lista_);
            r->setFont(make_font({"Arial", 15, false}));
            // Restores the mark by the stored name, not the displayed text. Done before the
            // connect below, so restoring does not write to the variable.
            r->setChecked(radio_var().get() == especie);
            grupo_->addButton(r);
            // toggled also fires for the button that loses its mark; only the one that gains it
            // writes its name.
            connect(r, &QRadioButton::toggled, this, [this, especie](bool on) {
                if (on) radio_var().set(especie);
            });
            layout->addWidget(r);
        }
        layout->addStretch(1);
    }

    void adicionar_especie() {
        bool ok = false;
        const QString resposta =
            QInputDialog::getText(this, "Adicionar Espécie", "Nome da nova espécie:", QLineEdit::Normal, "", &ok);
        // Cancelling and entering a blank name both end quietly, without a message.
        if (!ok) return;
        const std::string aparado = text::trim(resposta.toStdString());
        if (aparado.empty()) return;
        const std::string nome = primeira_maiuscula(aparado);
        if (ja_cadastrada(w_.especies, nome)) {
            QMessageBox::critical(this, "Erro", q("A espécie '" + nome + "' já existe!"));
            return;
        }
        if (!config::save_new_species(nome)) {
            QMessageBox::critical(this, "Erro", "Falha ao salvar espécie.");
            return;
        }
        // Read back from the store instead of appended, so the window shows the store's own
        // content and order. The selector, the shortcuts and the rows are then all renewed from
        // this list.
        w_.especies = load_species_list();
        update_species_combobox(w_);
        registrar_atalhos_especies(w_);
        reconstruir_lista();
        // Set after the refill, when the selector already holds the new name; the refill itself
        // still ran with the previous choice.
        w_.especie_selecionada_var.set(nome);
        on_especie_change(w_, nome);
        QMessageBox::information(this, "Sucesso", q("Espécie '" + nome + "' adicionada!"));
    }

    void remover_especie() {
        const std::string nome = radio_var().get();
        if (nome.empty()) {
            QMessageBox::warning(this, "Aviso", "Selecione uma espécie para remover.");
            return;
        }
        // The two default species are refused before the question is asked and before the store is
        // touched.
        if (nome == config::ESPECIE_BOVINO || nome == config::ESPECIE_SUINO) {
            QMessageBox::critical(this, "Erro", "Não é possível remover espécies padrão.");
            return;
        }
        // "No" is the preset button, so a stray Enter removes nothing.
        const auto resposta = QMessageBox::question(this, "Confirmar",
                                                    q("Tem certeza que deseja remover a espécie '" + nome + "'?"),
                                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (resposta != QMessageBox::Yes) return;
        if (!config::remove_species(nome)) {
            QMessageBox::critical(this, "Erro", "Falha ao remover espécie.");
            return;
        }
        w_.especies = load_species_list();
        update_species_combobox(w_);
        // If the species in use was the one removed, the refill above found no entry for it and
        // left the selector without a current one; the first remaining species takes over. The
        // emptiness check protects front().
        if (_clean_species(w_, w_.especie_selecionada_var.get()) == nome && !w_.especies.empty()) {
            const std::string primeira = _get_species_with_icon(w_, w_.especies.front());
            w_.especie_selecionada_var.set(primeira);
            on_especie_change(w_, primeira);
        }
        reconstruir_lista();
        QMessageBox::information(this, "Sucesso", "Espécie removida com sucesso.");
    }

    // Held by reference: the window must outlive the dialog.
    MainWindow& w_;
    QWidget* lista_ = nullptr;
    QButtonGroup* grupo_ = nullptr;
};

}  // namespace

namespace {

bool comeca_com_letra(const std::string& texto) {
    const std::u32string cps = text::to_u32(texto);
    if (cps.empty()) return false;
    // The five letter categories cover accented letters and scripts without case. "É" is a letter;
    // an emoji such as an ox is a symbol and gives false.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cps.front()))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The inverse step is _clean_species; a change to the display form here has to be matched there.
std::string _get_species_with_icon(MainWindow&, const std::string& especie) { return especie; }

std::string _clean_species(MainWindow&, const std::string& texto) {
    if (texto.empty()) return "";
    if (texto == GERENCIAR_ESPECIES) return texto;
    // a pictogram word before the name is dropped; an accented first letter
    // ("Éguas prenhes") is part of the name
    const auto espaco = texto.find(' ');
    // The cast matters because char may be signed, which would make bytes above 127 negative. An
    // ox emoji followed by " Bovino" starts with byte 240 and no letter, so "Bovino" remains;
    // "Éguas prenhes" starts with byte 195 but with a letter, so it stays whole.
    if (espaco != std::string::npos && static_cast<unsigned char>(texto.front()) > 127 &&
        !comeca_com_letra(texto))
        return text::trim(std::string_view(texto).substr(espaco + 1));
    return text::trim(texto);
}

std::string _norm_species_key(MainWindow&, std::string_view valor) {
    return text::remove_accents(text::upper(text::trim(valor)));
}

TextTable _filter_df_by_species(MainWindow& w, const TextTable& tabela, const std::string& especie) {
    const auto coluna = tabela.column_index("ESPÉCIE");
    // Also guards the dereference of coluna in the loop below.
    if (tabela.empty() || !coluna) return tabela;
    const std::string alvo = _norm_species_key(w, especie);
    auto pertence = [&](const std::string& chave) {
        // A substring match, so "Suínos" belongs too, as its key is "SUINOS". The cattle names
        // below are matched whole.
        if (alvo == "SUINO") return chave.find("SUINO") != std::string::npos;
        if (alvo == "BOVINO") return chave == "BOVINO" || chave == "BOVINOS" || chave == "BOI" || chave == "BOIS";
        return chave == alvo;
    };
    // Starts with the columns alone, so a species without rows gives an empty table of the same
    // shape.
    TextTable filtrada = tabela.header_only();
    for (std::size_t i = 0; i < tabela.row_count(); ++i) {
        if (pertence(_norm_species_key(w, tabela.cell(i, *coluna)))) filtrada.add_row(tabela.row(i));
    }
    return filtrada;
}

void update_species_combobox(MainWindow& w) {
    auto* box = w.campos_entrada_lote.get_as<QComboBox>("especie");
    if (!box) return;
    QStringList itens;
    for (const auto& e : w.especies) itens << q(_get_species_with_icon(w, e));
    itens << GERENCIAR_ESPECIES;
    {
        // Refilling must not pass through the selection variable.
        const QSignalBlocker bloqueio(box);
        box->clear();
        box->addItems(itens);
        // findText gives -1 when the chosen text is not among the entries, and the selector then
        // shows no current entry.
        box->setCurrentIndex(box->findText(q(w.especie_selecionada_var.get())));
    }
    box->update();
}

QDialog* abrir_gerenciador_especies(MainWindow& w) {
    try {
        auto* dlg = new GerenciadorEspecies(w, w.janela_principal);
        // A failure to fit the window costs only the fitted size; the outer handler is for a
        // dialog that cannot be built at all.
        try {
            fit_popup(dlg, 400, 400);
        } catch (const std::exception&) {
            dlg->resize(400, 400);
        }
        // Not resizable: it keeps the size it was given (at least its minimum).
        dlg->setFixedSize(dlg->size().expandedTo(dlg->minimumSize()));
        // show returns at once, unlike exec, so the caller goes on while the dialog is open.
        dlg->show();
        dlg->raise();
        dlg->activateWindow();
        return dlg;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return nullptr;
    }
}

}  // namespace ui
