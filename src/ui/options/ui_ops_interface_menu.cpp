// The menu "Opções", the about box and the openers of the header editor and
// the model store.

#include "ui/options/ui_ops_interface_menu.hpp"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <functional>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/options/header_pdf_editor.hpp"
#include "ui/shortcuts/model_store_window.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"
#include "ui/window/ui_ops_interface.hpp"

namespace ui {

namespace {

// Fills the main window's menu bar with one menu whose entries each call a function with the same
// MainWindow, and builds two of the windows reached that way, the header editor and the about box.
// Both are created under the main window, delete themselves on close and are shown without waiting
// for an answer. Reading the company data may throw, so each failure is turned into a replacement
// text or an empty string and the windows still open.
QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* kNaoConfigurado = "Não configurado";

// The stored company id, trimmed and in capitals, for the about box. An empty id and a failed read
// both end as kNaoConfigurado, so the caller needs no error handling of its own.
std::string id_da_empresa() {
    try {
        std::string id = text::upper(text::trim(_load_company_id()));
        return id.empty() ? kNaoConfigurado : id;
    } catch (const std::exception&) {
        return kNaoConfigurado;
    }
}

// Answers "" when the name can't be read; abrir_sobre then leaves the company line out, as it does
// for a blank name.
std::string nome_da_empresa() {
    try {
        return text::trim(config::get_company_name());
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

// Collects the digits first and goes back to the original text only when there aren't exactly 14:
// "12345678000190" is cut at 2, 5, 8 and 12 into "12.345.678/0001-90", while "Não configurado" has
// no digits and comes back trimmed. The check digits are not verified.
std::string _format_cnpj(std::string_view valor) {
    std::string digitos;
    for (char c : valor)
        if (c >= '0' && c <= '9') digitos.push_back(c);
    if (digitos.size() == 14)
        return digitos.substr(0, 2) + "." + digitos.substr(2, 3) + "." + digitos.substr(5, 3) + "/" +
               digitos.substr(8, 4) + "-" + digitos.substr(12, 2);
    return text::trim(valor);
}

void setup_options_menu(MainWindow& w) {
    // The menu is built once: a set w.menubar marks it as done, and without a main window there is
    // nothing to attach it to.
    if (w.menubar || !w.janela_principal) return;
    QMenuBar* barra = w.janela_principal->menuBar();
    barra->setObjectName("menubar");
    w.menubar = barra;
    QMenu* menu = barra->addMenu("Opções");
    menu->setObjectName("menu_opcoes");
    // As the context of the connections below, the main window cuts them when it is destroyed. The
    // actions hold w by reference, so w must outlive them.
    QObject* dono = w.janela_principal;
    auto entrada = [&](const char* texto, std::function<void()> acao) {
        QAction* a = menu->addAction(texto);
        QObject::connect(a, &QAction::triggered, dono, [acao = std::move(acao)] { acao(); });
    };
    entrada("Opções (Cabeçalho / PDF)", [&w] { abrir_menu_config(w); });
    entrada("Atalhos do Sistema", [&w] { abrir_config_geral(w); });
    entrada("Central de Modelos (PDF)", [&w] { abrir_central_modelos(w); });
    menu->addSeparator();
    entrada("BOTÕES DE ATALHO", [&w] { abrir_janela_atalhos_modelos(w); });
    entrada("GERAR", [&w] { abrir_janela_gerar_modelo(w); });
    entrada("CONFIGURAÇÕES", [&w] { abrir_janela_configuracoes(w); });
    menu->addSeparator();
    entrada("Re-vincular Desktop", [&w] { _open_pairing_window(w); });
    menu->addSeparator();
    entrada("Conexão Tunnel", [&w] { exibir_conexao_remota(w); });
    menu->addSeparator();
    entrada("Atualizações", [&w] { abrir_atualizacoes(w); });
    menu->addSeparator();
    entrada("Sobre", [&w] { abrir_sobre(w); });
    // The same stop as the window's close button: queued saves are written first.
    entrada("Sair", [&w] { on_close(w); });
}

// The header editor of the current company (none: the paired company's files),
// modal above the main window.
void abrir_menu_config(MainWindow& w) {
    std::string empresa;
    try {
        empresa = company_context::get_current_company().value_or("");
    } catch (const std::exception&) {
        empresa.clear();
    }
    auto* editor = new HeaderPdfEditor(w.janela_principal, empresa);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->show();
    editor->raise();
    editor->activateWindow();
}

void abrir_central_modelos(MainWindow& w) { abrir_modelo_store(w); }

QDialog* abrir_sobre(MainWindow& w) {
    auto* dlg = new QDialog(w.janela_principal);
    dlg->setObjectName("janela_sobre");
    dlg->setWindowTitle("Sobre");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(false);
    try {
        fit_popup(dlg, 400, 260);
    } catch (const std::exception&) {
        dlg->resize(400, 260);
    }
    // Fixed at the larger of the current and the minimum size in each direction: 400x260 with a
    // minimum of 300x280 would give 400x280.
    dlg->setFixedSize(dlg->size().expandedTo(dlg->minimumSize()));

    const std::string nome = nome_da_empresa();
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(10);
    col->addStretch(1);
    auto linha = [&](const QString& texto, const UiFont& fonte, const char* nome_objeto) {
        auto* l = rotulo(dlg, texto, fonte);
        l->setObjectName(nome_objeto);
        l->setAlignment(Qt::AlignCenter);
        col->addWidget(l);
    };
    linha("Tavernil - Rastreabilidade", {"Arial", 18, true}, "lbl_titulo");
    linha(q("Versão: " + config::globals().APP_VERSION), {"Arial", 14, false}, "lbl_versao");
    if (!nome.empty()) linha(q("Empresa: " + nome), {"Arial", 14, false}, "lbl_empresa");
    const std::string cnpj = _format_cnpj(id_da_empresa());
    linha(q("CNPJ: " + (cnpj.empty() ? std::string(kNaoConfigurado) : cnpj)), {"Arial", 14, false}, "lbl_cnpj");
    col->addSpacing(10);
    auto* fechar = botao_cor(dlg, "Fechar", "#3B8ED0", "#36719F", {"Arial", 14, true});
    fechar->setObjectName("btn_fechar");
    fechar->setFixedSize(120, 34);
    QObject::connect(fechar, &QPushButton::clicked, dlg, &QDialog::close);
    col->addWidget(fechar, 0, Qt::AlignHCenter);
    col->addStretch(1);

    dlg->show();
    dlg->raise();
    dlg->activateWindow();
    // Valid until the box is closed, which deletes it; a caller that keeps it longer needs a
    // QPointer.
    return dlg;
}

}  // namespace ui
