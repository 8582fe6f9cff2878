#pragma once
// The header editor "Cabeçalho PDF": the company header, the layout templates
// and the downloaded models in a list; for the selected entry a form with the
// header fields that matter for it; "SALVAR" writes the company header or the
// entry's overrides, "PRÉVIA" opens a sample PDF in the system's viewer.
//
// The sample is the header page of the values on screen (for a model, over the
// model's effective header, titled by its first title key); no model runs. It
// is written again 400 ms after the last change, on a worker thread, into a
// private folder of the window that goes away with it.

#include <QDialog>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace ui {

class HeaderPdfEditor : public QDialog {
public:
    // An entry of the list: (key, display name, "template" or "modelo").
    struct Fonte {
        std::string key, nome, tipo;
    };
    // What the sample answered: the file, or the message of why there is none.
    struct Previa {
        bool ok = false;
        std::string path_ou_erro;
    };
    // How "PRÉVIA" opens the file (QDesktopServices::openUrl); tests replace it.
    using Abridor = std::function<bool(const QUrl&)>;
    static void set_abridor(Abridor abridor);

    HeaderPdfEditor(QWidget* owner, std::string company_id);
    ~HeaderPdfEditor() override;

    const std::vector<Fonte>& sources() const { return sources_; }
    const std::string& current_key() const { return atual_.key; }
    // Header key -> entry of the form on screen.
    const std::map<std::string, QLineEdit*>& entries() const { return entries_; }
    // Model folder -> checkbox of the generic form, in checkbox order.
    const std::vector<std::pair<std::string, QCheckBox*>>& checkboxes() const { return checkboxes_; }
    // Samples the live refresh has written so far.
    int previas_gravadas() const { return gravadas_.load(); }
    // The folder the samples are written to (removed with the window).
    QString pasta_previas() const { return pasta_.path(); }

    // The operations of the window, in the order the buttons reach them.
    void _load_list();
    void _on_list_select(int row);
    Json _collect() const;
    void _salvar();
    bool _confirm_header_persisted(const Json& collected) const;
    void _usar_padrao();
    Previa _gerar_previa_arquivo(const std::optional<std::string>& output_path = std::nullopt) const;
    void _abrir_previa();
    void _escolher_logo();
    void _toggle_maximizar_janela();

private:
    enum class Forma { Nenhuma, Generica, Modelo };
    struct Atual {
        std::string key, nome, tipo;  // tipo "" for the company header
    };

    void _build_ui();
    std::vector<Fonte> _list_sources() const;
    void _select_system();
    void _load_fields();
    void _limpar_form();
    void _render_campos_comuns(const Json& valores);
    void _render_modelo_fields(const std::vector<std::string>& keys, const Json& valores);
    QLineEdit* _linha(const std::string& key, const Json& valores, int largura);
    void _bind_live_preview(QLineEdit* entry);
    void _schedule_preview();
    void _refresh_preview();
    // The header the sample of the current entry draws, and its title key.
    std::pair<Json, std::optional<std::string>> _cabecalho_da_previa(const Json& collected) const;
    std::string _caminho_previa() const;
    bool _eh_modelo() const { return atual_.tipo == "modelo"; }

    std::string company_id_;
    std::vector<Fonte> sources_;
    Atual atual_;
    Forma forma_ = Forma::Nenhuma;
    std::map<std::string, QLineEdit*> entries_;
    std::vector<std::pair<std::string, QCheckBox*>> checkboxes_;

    QListWidget* lista_ = nullptr;
    QLabel* titulo_ = nullptr;
    QWidget* form_ = nullptr;
    QVBoxLayout* form_layout_ = nullptr;
    QPushButton* maximizar_ = nullptr;
    QTimer* timer_ = nullptr;

    QTemporaryDir pasta_;
    QThreadPool trabalhador_;
    std::shared_ptr<std::atomic<long>> pedido_ = std::make_shared<std::atomic<long>>(0);
    std::atomic<int> gravadas_{0};
};

}  // namespace ui
