/*
 * Builds the progress window and carries the worker's messages to it. The free functions postar
 * and registrar queue a closure; on the UI thread it looks the window up through the Canal and
 * calls a member on it. The members touch widgets directly, so they belong on the UI thread. The
 * folder button stays disabled until liberar_pasta stores a path, which abrir_pasta then hands to
 * the desktop.
 */
#include "ui/kit/janela_progresso.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/logging_config.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/ui_mailbox.hpp"

namespace ui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
// Goes through UTF-16 so that accented folder names do not depend on the narrow code page of
// Windows.
QString q_path(const std::filesystem::path& p) { return QString::fromStdU16String(p.u16string()); }
}  // namespace

JanelaProgresso::JanelaProgresso(QWidget* parent, const OpcoesProgresso& opcoes) : QDialog(parent) {
    setObjectName("janela_progresso_modelo");
    setWindowTitle(opcoes.titulo);
    // Closing destroys the window, which nulls the QPointer in Canal; closures still queued then
    // find no window and do nothing.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(20, 20, 20, 16);
    col->setSpacing(12);
    status_ = rotulo(this, opcoes.status, {"Arial", 18, true});
    status_->setObjectName("status");
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    col->addWidget(status_);

    barra_ = new QProgressBar(this);
    barra_->setObjectName("barra");
    barra_->setRange(0, 100);
    barra_->setValue(0);
    barra_->setTextVisible(false);
    // The radius of 7 in the style below is half this height of 14, which gives the bar its round
    // ends; change both together.
    barra_->setFixedSize(380, 14);
    barra_->setStyleSheet(
        "QProgressBar { background: #DADADA; border: none; border-radius: 7px; }"
        "QProgressBar::chunk { background: #3B8ED0; border-radius: 7px; }");
    col->addWidget(barra_, 0, Qt::AlignHCenter);

    if (!opcoes.rotulo_resumo.isEmpty()) {
        QLabel* resumo = rotulo(this, opcoes.rotulo_resumo, {"Arial", 12, true});
        resumo->setObjectName("rotulo_resumo");
        col->addWidget(resumo);
    }

    log_ = new QPlainTextEdit(this);
    log_->setObjectName("log");
    log_->setReadOnly(true);
    log_->setMinimumSize(400, 160);
    log_->setFont(make_font({"Consolas", 12, false}));
    col->addWidget(log_, 1);

    auto* botoes = new QHBoxLayout;
    botoes->setSpacing(12);
    abrir_ = botao_cor(this, "ABRIR PASTA", "#3B8ED0", "#36719F", {"Arial", 13, true});
    abrir_->setObjectName("btn_abrir_pasta");
    abrir_->setFixedSize(140, 34);
    abrir_->setEnabled(false);  // grey until the day folder is known
    fechar_ = botao_cor(this, "FECHAR", "#C62828", "#8E1B1B", {"Arial", 13, true});
    fechar_->setObjectName("btn_fechar");
    fechar_->setFixedSize(140, 34);
    connect(fechar_, &QPushButton::clicked, this, &QDialog::close);
    connect(abrir_, &QPushButton::clicked, this, [this] { abrir_pasta(); });
    botoes->addStretch(1);
    botoes->addWidget(abrir_);
    botoes->addWidget(fechar_);
    botoes->addStretch(1);
    col->addLayout(botoes);
}

void JanelaProgresso::registrar(const std::string& linha) {
    log_->appendPlainText(q(linha));
    // appendPlainText follows the text only when the view is already at the bottom, so the scroll
    // is forced for a user who had scrolled up.
    if (auto* barra = log_->verticalScrollBar()) barra->setValue(barra->maximum());
}

void JanelaProgresso::registrar_no_topo(const std::string& linha) {
    QTextCursor c(log_->document());
    c.movePosition(QTextCursor::Start);
    // The line break is added only when the log already holds text, so a first line leaves no
    // blank one below it.
    c.insertText(q(linha) + (log_->document()->isEmpty() ? "" : "\n"));
}

void JanelaProgresso::estado(const std::string& texto, const QString& cor) {
    status_->setText(q(texto));
    // Replaces the label's whole style sheet; `cor` must be a colour that Qt style sheets accept.
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(cor));
}

void JanelaProgresso::progresso(double fracao) {
    // Clamped before scaling: 0.426 gives 43, and 1.2 gives 100.
    barra_->setValue(static_cast<int>(std::lround(std::clamp(fracao, 0.0, 1.0) * 100)));
}

void JanelaProgresso::liberar_pasta(const std::filesystem::path& pasta) {
    pasta_ = pasta;
    abrir_->setEnabled(true);
}

void JanelaProgresso::somente_leitura() { log_->setReadOnly(true); }

QString JanelaProgresso::texto_status() const { return status_->text(); }
QString JanelaProgresso::texto_log() const { return log_->toPlainText(); }
int JanelaProgresso::valor_barra() const { return barra_->value(); }

void JanelaProgresso::abrir_pasta() {
    if (pasta_.empty()) return;
    // Kept above the main window while it runs; the file browser must come in front.
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    // Changing a window flag hides a visible window, so it has to be shown again.
    show();
    // The desktop's own opener (Explorer, the file manager): never a shell.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(q_path(pasta_))))
        logging_config::get_logger("ui")->warn("Erro ao abrir pasta: {}", pasta_.string());
}

void postar(const CanalPtr& canal, std::function<void(JanelaProgresso&)> fn) {
    post_to_ui_thread([canal, fn = std::move(fn)] {
        // The pointer is tested when the closure runs, not when it is queued, since the window may
        // close in between. The captured `canal` keeps the holder alive until then.
        if (canal->janela) fn(*canal->janela);
    });
}

void registrar(const CanalPtr& canal, std::string linha) {
    postar(canal, [linha = std::move(linha)](JanelaProgresso& j) { j.registrar(linha); });
}

}  // namespace ui
