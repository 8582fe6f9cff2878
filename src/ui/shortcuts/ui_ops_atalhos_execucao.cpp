// The run of one model from a shortcut or the GERAR window: a progress window
// over its parent, a worker thread that reads the records, runs the model into
// the day folder and reports back line by line, and an upload thread for the
// files it wrote. The worker never touches a widget: everything it shows goes
// through the progress window's queue and is dropped once that window is gone.

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "documents/config_header.hpp"
#include "documents/report_day.hpp"
#include "models/model_execution.hpp"
#include "store/records/db_curral.hpp"
#include "sync/cloud_link.hpp"
#include "ui/documents/rh_descida.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/ui_mailbox.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("ui_ops_atalhos"); }

QString q(const std::string& s) { return QString::fromStdString(s); }
QString q_path(const fs::path& p) { return QString::fromStdU16String(p.u16string()); }

constexpr const char* kSemRegistros = "Nenhum dado encontrado no banco para gerar o documento.";

class JanelaProgresso : public QDialog {
public:
    JanelaProgresso(QWidget* parent, const std::string& folder) : QDialog(parent) {
        setObjectName("janela_progresso_modelo");
        setWindowTitle("Gerando Documento...");
        setAttribute(Qt::WA_DeleteOnClose);
        setModal(false);

        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(20, 20, 20, 16);
        col->setSpacing(12);
        status_ = rotulo(this, q("Gerando '" + folder + "'..."), {"Arial", 18, true});
        status_->setObjectName("status");
        status_->setAlignment(Qt::AlignCenter);
        status_->setWordWrap(true);
        col->addWidget(status_);

        barra_ = new QProgressBar(this);
        barra_->setObjectName("barra");
        barra_->setRange(0, 100);
        barra_->setValue(0);
        barra_->setTextVisible(false);
        barra_->setFixedSize(380, 14);
        barra_->setStyleSheet("QProgressBar { background: #DADADA; border: none; border-radius: 7px; }"
                              "QProgressBar::chunk { background: #3B8ED0; border-radius: 7px; }");
        col->addWidget(barra_, 0, Qt::AlignHCenter);

        log_ = new QPlainTextEdit(this);
        log_->setObjectName("log");
        log_->setReadOnly(true);
        log_->setMinimumSize(420, 180);
        log_->setFont(make_font({"Consolas", 12, false}));
        col->addWidget(log_, 1);

        auto* botoes = new QHBoxLayout;
        botoes->setSpacing(12);
        abrir_ = botao_cor(this, "ABRIR PASTA", "#3B8ED0", "#36719F", {"Arial", 13, true});
        abrir_->setObjectName("btn_abrir_pasta");
        abrir_->setFixedSize(140, 34);
        abrir_->setEnabled(false);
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

    void registrar(const std::string& linha) {
        log_->appendPlainText(q(linha));
        if (auto* barra = log_->verticalScrollBar()) barra->setValue(barra->maximum());
    }
    void estado(const std::string& texto, const QString& cor) {
        status_->setText(q(texto));
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(cor));
    }
    void progresso(double fracao) { barra_->setValue(static_cast<int>(std::lround(fracao * 100))); }
    void liberar_pasta(const fs::path& pasta) {
        pasta_ = pasta;
        abrir_->setEnabled(true);
    }

private:
    void abrir_pasta() {
        if (pasta_.empty()) return;
        // The desktop's own opener (Explorer, the file manager): never a shell.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(q_path(pasta_))))
            log()->warn("Erro ao abrir pasta: {}", pasta_.string());
    }

    QLabel* status_ = nullptr;
    QProgressBar* barra_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QPushButton* abrir_ = nullptr;
    QPushButton* fechar_ = nullptr;
    fs::path pasta_;
};

// The worker's way to its progress window. The pointer is read on the UI
// thread only; what is posted after the window closed is dropped.
struct Canal {
    QPointer<JanelaProgresso> janela;
};
using CanalPtr = std::shared_ptr<Canal>;

void postar(const CanalPtr& canal, std::function<void(JanelaProgresso&)> fn) {
    post_to_ui_thread([canal, fn = std::move(fn)] {
        if (canal->janela) fn(*canal->janela);
    });
}

void registrar(const CanalPtr& canal, std::string linha) {
    postar(canal, [linha = std::move(linha)](JanelaProgresso& j) { j.registrar(linha); });
}

// What the worker needs, taken on the UI thread.
struct Pedido {
    std::string folder;
    std::string especie;
    std::optional<std::string> empresa_id;  // the company of the thread that asked for the run
    Json imagens = Json::object();
    Json observacoes = Json::object();
    model_store::ReorderCallback reorder_callback;  // the "descida" model's only
};

struct FalhaDoRun : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hoje() {
    const std::time_t agora = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &agora);
#else
    localtime_r(&agora, &local);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

fs::path pasta_do_dia() {
    std::optional<std::string> dia;
    try {
        dia = report_day::_folder_date_primeiro_registro();
    } catch (const std::exception&) {
        dia.reset();
    }
    const fs::path pasta = config::globals().RELATORIOS_SALVOS_DIR / fs::path(dia.value_or(hoje()));
    std::error_code ec;
    fs::create_directories(pasta, ec);
    if (ec) throw FalhaDoRun("Não foi possível criar a pasta " + pasta.string() + ": " + ec.message());
    return pasta;
}

Records registros_do_banco() {
    Records linhas;
    try {
        const TextTable tabela = db_curral::ler_csv();
        linhas.reserve(tabela.row_count());
        for (std::size_t i = 0; i < tabela.row_count(); ++i) linhas.push_back(tabela.record(i));
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        linhas.clear();
    }
    return linhas;
}

// The model's label: the name of the first installed model of that folder.
std::string rotulo_do_modelo(const std::string& folder) {
    for (const auto& m : listar_modelos_locais().modelos) {
        std::string chave = json_utils::get_text(m, "folder");
        if (chave.empty()) chave = json_utils::get_text(m, "nome");
        if (chave == folder) {
            std::string nome = json_utils::get_text(m, "nome");
            return nome.empty() ? folder : nome;
        }
    }
    return folder;
}

void enviar_arquivos(std::vector<std::string> caminhos, CanalPtr canal) {
    for (const auto& caminho : caminhos) {
        try {
            const OpResult r = db_server_sync::enviar_relatorio_para_servidor(fs::path(caminho));
            registrar(canal, r.ok ? std::string("   ↺ Upload Escritório OK") : "   ⚠ Upload: " + r.message);
        } catch (const std::exception& e) {
            registrar(canal, std::string("   ⚠ Upload: ") + e.what());
        } catch (...) {
            registrar(canal, "   ⚠ Upload: erro desconhecido");
        }
    }
}

void executar(const Pedido& pedido, const CanalPtr& canal) {
    const fs::path saida = pasta_do_dia();

    Records linhas = filtrar_por_especie(registros_do_banco(), pedido.especie);
    if (linhas.empty()) throw FalhaDoRun(kSemRegistros);

    const std::string rotulo_modelo = rotulo_do_modelo(pedido.folder);
    const auto& empresa_id = pedido.empresa_id;

    model_store::ModelRunInput entrada;
    entrada.dados_csv = std::move(linhas);
    entrada.empresa.nome = rotulo_modelo;
    entrada.empresa.header = config::load_header_config(empresa_id, pedido.folder);
    entrada.empresa.header_modelo = config::load_model_header_config(pedido.folder, empresa_id).value_or(Json());
    entrada.empresa.company_id = empresa_id;
    entrada.empresa.reorder_callback = pedido.reorder_callback;
    entrada.caminho_saida = saida;
    entrada.company_id = empresa_id;
    entrada.baixar = false;
    entrada.imagens_por_ferro = pedido.imagens;
    entrada.observacoes_por_ferro = pedido.observacoes;

    postar(canal, [](JanelaProgresso& j) { j.progresso(0.4); });
    const model_store::ModelRunResult r = model_store::execute_model(pedido.folder, entrada);
    if (!r.ok) throw FalhaDoRun(r.message);

    if (r.paths.empty()) {
        // A model that answers without a file produced nothing to show.
        log()->warn("Modelo {} não gerou nenhum arquivo", pedido.folder);
        registrar(canal, "⚠ " + rotulo_modelo + ": nenhum arquivo gerado");
        postar(canal, [saida](JanelaProgresso& j) {
            j.liberar_pasta(saida);
            j.progresso(1.0);
            j.estado("Nenhum arquivo gerado", "#E67E22");
        });
        return;
    }

    registrar(canal, "✓ " + rotulo_modelo + ": " + std::to_string(r.paths.size()) + " arquivo(s) gerado(s)");
    for (const auto& caminho : r.paths) registrar(canal, "   • " + fs::path(caminho).filename().string());
    log()->info("Modelo {}: {} arquivo(s) em {}", pedido.folder, r.paths.size(), saida.string());
    postar(canal, [saida](JanelaProgresso& j) { j.liberar_pasta(saida); });

    std::thread(enviar_arquivos, r.paths, canal).detach();

    postar(canal, [](JanelaProgresso& j) {
        j.progresso(1.0);
        j.estado("Concluído com Sucesso!", "green");
    });
}

void trabalhar(Pedido pedido, CanalPtr canal) {
    std::string falha;
    try {
        executar(pedido, canal);
        return;
    } catch (const std::exception& e) {
        falha = e.what();
    } catch (...) {
        falha = "Erro desconhecido ao gerar o documento";
    }
    log()->warn("Modelo {}: {}", pedido.folder, falha);
    postar(canal, [falha](JanelaProgresso& j) {
        j.estado("Erro", "red");
        j.registrar("❌ " + falha);
    });
}

}  // namespace

QDialog* _gerar_modelo_individual(MainWindow& w, const std::string& folder, const std::string& especie,
                                  QWidget* parent) {
    QWidget* dono = parent ? parent : static_cast<QWidget*>(w.janela_principal.data());
    auto* janela = new JanelaProgresso(dono, folder);
    try {
        fit_popup(janela, 460, 420);
    } catch (const std::exception&) {
        janela->resize(460, 420);
    }
    janela->show();
    janela->raise();
    janela->activateWindow();

    auto canal = std::make_shared<Canal>();
    canal->janela = janela;
    Pedido pedido{folder, especie, _company_id_atalhos(), w.imagens_fichas_curral, w.observacoes_fichas_curral, {}};
    // The slaughter order asks for the city order in the dialog, with the
    // species of the entry form.
    if (text::lower(folder) == "descida") {
        const std::string da_ficha = text::trim(w.especie_selecionada_var.get());
        pedido.reorder_callback = criar_reorder_callback_modelo(w, da_ficha.empty() ? "BOVINO" : da_ficha);
    }
    try {
        std::thread(trabalhar, std::move(pedido), canal).detach();
    } catch (const std::exception& e) {
        janela->estado("Erro", "red");
        janela->registrar(std::string("❌ ") + e.what());
    }
    return janela;
}

}  // namespace ui
