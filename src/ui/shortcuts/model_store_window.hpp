#pragma once
// "Central de Modelos (PDF)": the store's catalogue merged with the installed
// models, a filter, a preview with zoom, the batch install of the ticked
// models ("Baixar e Integrar") and the "Meus Modelos" dialog that deletes an
// installed copy. Modal over the main window.
//
// Threads: the catalogue load, each preview fetch and the install batch run
// on detached threads of their own, which never touch a widget. The load and
// the batch post their results through the main window's UI timers
// (UiTimers::poster); a preview result goes into a queue the window drains
// every 150 ms, already decoded and scaled (a QImage), so the UI thread only
// shows it. Every result names the window through a QPointer and is dropped
// once the window is gone; stale previews are told by their request number.

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/text/json_utils.hpp"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

namespace ui {

class MainWindow;

// The colour between two "#rrggbb" colours at t (clamped to 0..1), each
// channel cut to a whole number; an unreadable colour gives `b`.
std::string cor_intermediaria(const std::string& a, const std::string& b, double t);

// A description as the table shows it: up to 50 characters; a longer one keeps
// its first 49, loses trailing blanks and gets "…".
std::string descricao_curta(const std::string& descricao);

// A preview's bytes decoded and, past 400 x 500, scaled down by the smaller
// ratio (whole pixels, smooth filter): the workers' part of a preview. A null
// image and the reader's complaint in `error` when the bytes are no image.
QImage preparar_preview(const std::string& bytes, std::string& error);

// The 44 x 44 spinner: eight arcs of radius 15, 33° each from a + 45°·i, 4 px
// wide, arc i coloured between "#c5cae9" and "#1a237e" at 1 − i/8; a grows by
// 18° every 25 ms while it is shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent);
    void start();
    void stop();
    bool spinning() const;
    int angle() const { return angle_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer* timer_ = nullptr;
    int angle_ = 0;
};

// A layer over its parent (kept to the parent's size) with a spinner and a text.
class LoadingLayer : public QWidget {
public:
    LoadingLayer(QWidget* parent, const QString& texto, int px);
    void mostrar();
    void esconder();
    Spinner* spinner() const { return spinner_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Spinner* spinner_ = nullptr;
};

class ModelStoreWindow : public QDialog {
public:
    ModelStoreWindow(MainWindow& w, std::optional<std::string> company_id);
    ~ModelStoreWindow() override;

    // Detached workers of every store window still running (tests wait for 0).
    static int workers_running();

    // The operations bound to the controls.
    void carregar();
    void filtrar();
    void alternar(int row);
    void pre_visualizar(int row);
    void ampliar();
    void instalar();
    QDialog* abrir_meus_modelos();

    // State (UI thread).
    std::optional<std::string> company_id;
    std::vector<Json> models;
    std::vector<std::string> filtered_models;  // keys of the rows shown, in order
    std::set<std::string> checked;
    std::set<std::string> _local_folders;
    int preview_request = 0;
    std::string preview_bytes;

    // Widgets.
    QLineEdit* busca = nullptr;
    QPushButton* atualizar = nullptr;
    QPushButton* meus_modelos = nullptr;
    QPushButton* baixar = nullptr;
    QTableWidget* tabela = nullptr;
    QLabel* preview = nullptr;
    QPushButton* zoom = nullptr;
    QLabel* status = nullptr;
    LoadingLayer* carregando = nullptr;
    LoadingLayer* carregando_imagem = nullptr;
    QPointer<QDialog> progresso;

    // A preview result from a worker.
    struct PreviewResult {
        int request = 0;
        enum class Outcome { ok, vazio, erro } outcome = Outcome::vazio;
        std::string bytes;
        QImage image;         // decoded and scaled, when ok
        std::string message;  // erro: the text to show; ok: a decoding error
    };
    void drenar_fila();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Loaded;
    struct Step;
    struct Batch;
    void _build_ui();
    void _set_status(const std::string& text, const char* colour = nullptr, bool loading = false);
    void _render(const Loaded& loaded);
    void _reset_preview();
    void _show_image(const std::string& bytes, const QImage& image, const std::string& error);
    void _preview_message(const std::string& text, const char* colour);
    void _on_step(const Step& step);
    void _on_batch_done(const Batch& batch);
    void _refresh_ticks();
    std::string _key_of(int row) const;
    // Runs fn on a detached worker, counted in workers_running().
    static void _spawn(std::function<void()> fn);
    // Any thread: runs fn with this window on the UI thread, unless it is gone by then.
    std::function<void(std::function<void(ModelStoreWindow&)>)> _poster();

    MainWindow& w_;
    QTimer* poll_ = nullptr;
    std::shared_ptr<std::mutex> queue_mutex_;
    std::shared_ptr<std::deque<PreviewResult>> queue_;
    QProgressBar* barra_ = nullptr;
    QLabel* progresso_texto_ = nullptr;
};

// The options menu's "Central de Modelos (PDF)": the store over the main window,
// for the current company (none when no company is set). Answers the window.
ModelStoreWindow* abrir_modelo_store(MainWindow& w);

}  // namespace ui
