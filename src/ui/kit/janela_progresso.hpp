#pragma once
// The progress window of a document run (one model from a shortcut, or every
// model from "GERAR DOCUMENTOS"): a status line, a bar, a log and the buttons
// "ABRIR PASTA" and "FECHAR"; and the channel through which the run's worker
// thread reaches it. The worker never touches a widget: everything it shows is
// posted to the UI thread and dropped once the window is gone.

#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace ui {

struct OpcoesProgresso {
    QString titulo;         // window title
    QString status;         // first status line
    QString rotulo_resumo;  // a label above the log ("" for none)
};

class JanelaProgresso : public QDialog {
public:
    JanelaProgresso(QWidget* parent, const OpcoesProgresso& opcoes);

    // A line at the end of the log, scrolled into view.
    void registrar(const std::string& linha);
    // A line at the top of the log.
    void registrar_no_topo(const std::string& linha);
    void estado(const std::string& texto, const QString& cor);
    void progresso(double fracao);  // 0 .. 1
    // "ABRIR PASTA" becomes usable (blue) and opens `pasta`.
    void liberar_pasta(const std::filesystem::path& pasta);
    void somente_leitura();

    QString texto_status() const;
    QString texto_log() const;
    int valor_barra() const;  // 0 .. 100

private:
    void abrir_pasta();

    QLabel* status_ = nullptr;
    QProgressBar* barra_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QPushButton* abrir_ = nullptr;
    QPushButton* fechar_ = nullptr;
    std::filesystem::path pasta_;
};

// The worker's way to its progress window. The pointer is read on the UI
// thread only; what is posted after the window closed is dropped.
struct Canal {
    QPointer<JanelaProgresso> janela;
};
using CanalPtr = std::shared_ptr<Canal>;

// Runs `fn` on the window at the UI thread's next turn, while the window lives.
void postar(const CanalPtr& canal, std::function<void(JanelaProgresso&)> fn);
// A log line, posted.
void registrar(const CanalPtr& canal, std::string linha);

}  // namespace ui
