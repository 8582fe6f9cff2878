// Document runs of the main window. GERAR DOCUMENTOS runs every downloaded
// script model over the current records into the day folder on one worker
// thread; the progress window shows what it does. Everything the worker needs
// from the window is copied on the UI thread before it starts, and everything
// it shows goes back through the window's channel (dropped once it is closed).

#include "ui/documents/rh_documentos.hpp"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf_generator.hpp"
#include "documents/report_day.hpp"
#include "documents/template_manager.hpp"
#include "models/model_execution.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "sync/cloud_link.hpp"
#include "ui/documents/rh_descida.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/janela_progresso.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/save/ui_ops_save.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("reports_history"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* SEM_MODELO =
    "⚠️ Nenhum modelo baixado. Baixe e integre modelos na Central de Modelos para gerar documentos.";
constexpr const char* EM_ANDAMENTO = "Já existe uma geração de documentos em andamento.";
constexpr const char* COR_CINZA = "#7F8C8D";
constexpr const char* COR_TEXTO = "#1F2937";

// One run at a time: the flag lives as long as the window, and the worker
// holds it until it ends (closing the progress window does not end a run).
struct EstadoGeracao {
    // The detached worker gets its own copy of this pointer, so clearing the flag at the end of a
    // run stays valid even if the window and this state are destroyed first.
    std::shared_ptr<std::atomic<bool>> ocupado = std::make_shared<std::atomic<bool>>(false);
};

// What the worker needs, taken on the UI thread.
struct Pedido {
    // Raw text of the date field, unchecked at this point. executar turns it into the day folder,
    // and a date refused there ends the run before any model starts.
    std::string data_formulario;
    Json imagens = Json::object();
    Json observacoes = Json::object();
    std::string observacoes_descida;
    std::optional<std::string> observacoes_descida_cor;
    std::optional<std::string> empresa_id;
    // Handed on solely to the model whose folder is "descida". Unlike the plain copies above,
    // calling it during the run goes back to the window.
    model_store::ReorderCallback reorder_descida;
};

// Reads a widget, so it belongs on the UI thread. A window without the date field gives an empty
// string, which is passed on like any other text.
std::string texto_do_formulario(MainWindow& w) {
    return w.entrada_data_principal ? w.entrada_data_principal->text().toStdString() : std::string();
}

// The merged record view as the models receive it: normalised column names,
// every value text (the row index becomes a whole number at the model's edge).
Records registros_do_banco() {
    // A store that cannot be read does not stop the run: the error is logged and the models
    // receive an empty record list. Rows collected before the failure are dropped, so a model does
    // not work on a partial table.
    Records linhas;
    try {
        const TextTable tabela = database::ler_csv();
        linhas.reserve(tabela.row_count());
        for (std::size_t i = 0; i < tabela.row_count(); ++i) linhas.push_back(tabela.record(i));
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        linhas.clear();
    }
    return linhas;
}

// The run uploads to the office server only when there is one to reach: the
// desktop is paired and the server's address is configured.
bool servidor_configurado() {
    // One non-blank variable out of the two is enough. A value made of spaces counts as unset
    // because it is trimmed before the test.
    const bool endereco = [] {
        for (const char* nome : {"SERVER_URL", "RENDER_SERVER_URL"})
            if (auto v = platform::get_env(nome); v && !text::trim(*v).empty()) return true;
        return false;
    }();
    if (!endereco) return false;
    // Both the company id and the token must be present; with just one of them the run reports the
    // server as not configured and starts no upload.
    return !db_server_sync::_get_local_company_id().empty() && !db_server_sync::_get_local_api_token().empty();
}

// Runs on its own detached thread after the run's counters may be gone, which is why the paths and
// the day come in by value. Nothing is shown in the progress window from here: the outcome goes to
// the log.
void enviar_em_segundo_plano(std::vector<std::string> caminhos, std::string dia) {
    try {
        const std::size_t total = caminhos.size();
        std::size_t ok = 0;
        for (std::size_t i = 0; i < total; ++i) {
            const std::string ordem = std::to_string(i + 1) + "/" + std::to_string(total);
            // Each file has its own try block, so with three files an exception on "1/3" is logged
            // and "2/3" and "3/3" are still sent.
            try {
                const OpResult r = db_server_sync::enviar_relatorio_para_servidor(fs::path(caminhos[i]), dia, 20, 2);
                if (r.ok) ++ok;
                else log()->warn("Upload em segundo plano falhou ({}): {}", ordem, r.message);
            } catch (const std::exception& e) {
                log()->warn("Upload em segundo plano erro ({}): {}", ordem, e.what());
            }
        }
        log()->info("Upload em segundo plano concluído: {}/{} arquivo(s).", ok, total);
    } catch (const std::exception& e) {
        log()->warn("Erro no upload em segundo plano: {}", e.what());
    }
}

// Queues a status change for the progress window. The text and colour are captured by value
// because the lambda runs later on the UI thread, when the caller's strings are gone. Without a
// value for barra the progress bar keeps its position.
void status(const CanalPtr& canal, std::string texto, QString cor, std::optional<double> barra = std::nullopt) {
    postar(canal, [texto = std::move(texto), cor, barra](JanelaProgresso& j) {
        j.estado(texto, cor);
        if (barra) j.progresso(*barra);
    });
}

// Filled by rodar_modelos through a reference and read by executar for the summary, so whatever
// was counted before an early return or a failing model is kept. arquivos and envio grow by the
// same result paths; an entry in erros turns the final state into "Concluído com Avisos".
struct Contagem {
    std::size_t arquivos = 0;
    std::vector<std::string> envio;
    std::vector<std::string> erros;
};

void rodar_modelos(const Pedido& p, const fs::path& pasta, const CanalPtr& canal, Contagem& c) {
    std::vector<Json> modelos;
    try {
        // A failure to list the models is recorded in erros and leaves this step, but it does not
        // throw, so executar still reaches the summary.
        modelos = modelos_baixados(listar_modelos_locais().modelos);
    } catch (const std::exception& e) {
        c.erros.push_back(std::string("Modelos: ") + e.what());
        return;
    }
    // Having no downloaded model is told to the clerk but adds nothing to erros, so the summary
    // follows with 0 files.
    if (modelos.empty()) {
        registrar(canal, SEM_MODELO);
        return;
    }
    // Read once before the loop, so all models of a run work on the same records even if a lot is
    // saved while they are running.
    const Records dados = registros_do_banco();
    const std::size_t t = modelos.size();
    for (std::size_t i = 0; i < t; ++i) {
        // The folder identifies the model for its configuration and execution, while nome is what
        // the clerk sees. Each stands in for the other when missing: a model with folder "x" and
        // no nome is shown as "x".
        std::string folder = json_utils::get_text(modelos[i], "folder");
        if (folder.empty()) folder = json_utils::get_text(modelos[i], "nome");
        std::string nome = json_utils::get_text(modelos[i], "nome");
        if (nome.empty()) nome = folder;
        // The bar covers the range from 0.2 to 1.0 and moves before the model runs. With four
        // models it shows 0.4, 0.6, 0.8 and 1.0, so it is already full while the last one is
        // working.
        status(canal, "Gerando Modelo " + std::to_string(i + 1) + "/" + std::to_string(t) + ": " + nome + "...",
               COR_TEXTO, 0.2 + 0.8 * static_cast<double>(i + 1) / static_cast<double>(t));
        // Everything for one model, including loading its headers, sits inside this try block, so
        // a broken configuration or script costs that model and the loop goes on to the next.
        try {
            model_store::ModelRunInput in;
            in.dados_csv = dados;
            in.empresa.nome = nome;
            in.empresa.header = config::load_header_config(p.empresa_id, folder);
            in.empresa.header_modelo = config::load_model_header_config(folder, p.empresa_id).value_or(Json());
            in.empresa.company_id = p.empresa_id;
            in.empresa.observacoes_descida = p.observacoes_descida;
            in.empresa.observacoes_descida_cor = p.observacoes_descida_cor;
            // The comparison ignores case, so a folder named "Descida" gets the callback as well.
            // For other models the field keeps its default.
            if (text::lower(folder) == "descida") in.empresa.reorder_callback = p.reorder_descida;
            in.caminho_saida = pasta;
            in.company_id = p.empresa_id;
            in.baixar = false;
            in.imagens_por_ferro = p.imagens;
            in.observacoes_por_ferro = p.observacoes;
            const model_store::ModelRunResult r = model_store::execute_model(folder, in);
            // A model that answered without producing a path is accepted silently: it adds no
            // file, no line and no error. A result that is ok but not answered falls through and
            // is reported as "nenhum arquivo gerado".
            if (r.ok && r.answered) {
                if (!r.paths.empty()) {
                    c.arquivos += r.paths.size();
                    registrar(canal,
                              "✓ Modelo '" + nome + "': " + std::to_string(r.paths.size()) + " arquivo(s) gerado(s)");
                    c.envio.insert(c.envio.end(), r.paths.begin(), r.paths.end());
                }
                continue;
            }
            const std::string motivo = r.ok ? std::string("nenhum arquivo gerado") : r.message;
            c.erros.push_back("Modelo '" + folder + "': " + motivo);
            registrar(canal, "❌ Modelo '" + nome + "': " + motivo);
        } catch (const std::exception& e) {
            c.erros.push_back("Modelo '" + folder + "': " + e.what());
            registrar(canal, "❌ Modelo '" + nome + "': " + e.what());
        }
    }
}

// The steps of one run, on the worker thread: backup, day folder, internal copy, models, then
// summary. Backup and copy failures are tolerated; an exception that leaves this function is
// turned into "Erro Fatal!" by trabalhar.
void executar(const Pedido& p, const CanalPtr& canal) {
    status(canal, "Realizando backup...", COR_CINZA, 0.05);

    // Stays false when the backup throws, and snap_msg then holds the exception text. The outcome
    // is written to the window further down, after the day folder is known to be usable.
    bool snap_ok = false;
    std::string snap_msg;
    try {
        const OpResult r = gestor_banco::salvar_todos_historicos();
        snap_ok = r.ok;
        snap_msg = r.message;
    } catch (const std::exception& e) {
        snap_msg = e.what();
        log()->warn("Erro na sincronização de dados: {}", e.what());
    }

    // Contacting the server gets its own thread so that a slow answer does not delay the models.
    // The try block must be inside the lambda, since an exception leaving a thread's function
    // terminates the program.
    std::thread([] {
        try {
            (void)db_server_sync::_warmup_server_if_needed(false);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
    }).detach();

    // Without a day folder the models have nowhere to write, so this error ends the run, unlike a
    // failed backup or internal copy.
    const report_day::PastaDoDia dia = report_day::pasta_da_execucao(p.data_formulario);
    if (!dia.erro.empty()) throw std::runtime_error(dia.erro);
    try {
        if (const OpResult r = database::save_internal_copy_for_apps(); !r.ok)
            log()->warn("Erro ao salvar cópia interna para apps: {}", r.message);
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar cópia interna para apps: {}", e.what());
    }

    registrar(canal, snap_ok ? "✓ Sincronização Web: " + snap_msg : "⚠️ Backup Web: " + snap_msg);
    // The run itself sends nothing to object storage, so it claims no cloud upload.

    status(canal, "Gerando Modelos...", COR_TEXTO, 0.2);
    Contagem c;
    rodar_modelos(p, dia.pasta, canal, c);

    // The folder is handed to the window as soon as the models have finished, whether or not some
    // of them failed.
    postar(canal, [pasta = dia.pasta](JanelaProgresso& j) { j.liberar_pasta(pasta); });

    // An unpaired desktop, or one without a server address, sends nothing and says so.
    const bool servidor = servidor_configurado();
    // The thread receives its own copy of the path list, so the summary below can still read
    // c.envio and this function may return while files are being sent.
    if (servidor && !c.envio.empty()) std::thread(enviar_em_segundo_plano, c.envio, dia.dia).detach();

    std::vector<std::string> resumo = {
        "", "=== RESUMO FINAL ===", "Modelos: " + std::to_string(c.arquivos) + " arquivo(s)"};
    resumo.push_back(servidor ? "Envio Escritório: " + std::to_string(c.envio.size()) + " arquivo(s) em segundo plano"
                              : std::string("Envio Escritório: não enviado (servidor não configurado)"));

    // Looks at the model errors alone. A failed backup or internal copy has its own message or log
    // entry and does not change the final state.
    const bool avisos = !c.erros.empty();
    for (const auto& e : c.erros) log()->warn("GERAR DOCUMENTOS: {}", e);
    // One post carries the bar, state, folder and summary lines, so the window takes them as a
    // single step. The lines are added before somente_leitura() is called, and that order should
    // be kept.
    postar(canal, [resumo, avisos, pasta = dia.pasta](JanelaProgresso& j) {
        j.progresso(1.0);
        if (avisos) j.estado("Concluído com Avisos", "orange");
        else j.estado("Concluído com Sucesso!", "green");
        j.liberar_pasta(pasta);
        for (const auto& linha : resumo) j.registrar(linha);
        j.somente_leitura();
    });
}

// The outermost function of the detached thread, so exceptions have to end here or the program
// would terminate. Its arguments come by value because the handler that started it returns at
// once.
void trabalhar(Pedido pedido, CanalPtr canal, std::shared_ptr<std::atomic<bool>> ocupado) {
    std::string falha;
    try {
        executar(pedido, canal);
    } catch (const std::exception& e) {
        falha = e.what();
    } catch (...) {
        falha = "erro desconhecido";
    }
    if (!falha.empty()) {
        log()->error("GERAR DOCUMENTOS: {}", falha);
        postar(canal, [falha](JanelaProgresso& j) {
            j.estado("Erro Fatal!", "red");
            j.registrar_no_topo("Erro: " + falha);
        });
    }
    // Reached after success and after a caught failure alike. If it were skipped, each later start
    // in this window would be refused with EM_ANDAMENTO.
    ocupado->store(false);
}

}  // namespace

void gerar_documentos_handler(MainWindow& w) { _executar_gerar_documentos(w); }

void _executar_gerar_documentos(MainWindow& w) {
    QWidget* raiz = w.janela_principal.data();
    auto ocupado = w.feature_state<EstadoGeracao>().ocupado;
    // exchange sets the flag and returns the old value in one atomic step, so two starts cannot
    // both find it free. A refused start leaves the flag set, since it belongs to the run in
    // progress.
    if (ocupado->exchange(true)) {
        QMessageBox::warning(raiz, "Aviso", EM_ANDAMENTO);
        return;
    }

    auto* janela = new JanelaProgresso(raiz, {"Gerando Documentos...", "Iniciando...", "Resumo da Operação:"});
    try {
        fit_popup(janela, 450, 450);
    } catch (const std::exception&) {
        janela->resize(450, 450);
    }
    janela->setWindowModality(Qt::ApplicationModal);
    janela->show();
    janela->raise();
    janela->activateWindow();
    // Stored before the worker starts, because the reorder dialog has to find this window to
    // release its grab.
    w._modelo_progress_window = janela;

    auto canal = std::make_shared<Canal>();
    // The channel must know its window before the thread exists, as the worker's first action is
    // to post a status.
    canal->janela = janela;
    Pedido pedido;
    pedido.data_formulario = texto_do_formulario(w);
    pedido.imagens = w.imagens_fichas_curral;
    pedido.observacoes = w.observacoes_fichas_curral;
    pedido.observacoes_descida = w.observacoes_descida;
    pedido.observacoes_descida_cor = w.observacoes_descida_cor;
    pedido.empresa_id = _company_id_atalhos();
    pedido.reorder_descida = criar_reorder_callback_modelo(w, "BOVINO");
    // Creating a thread can throw when the system has no resources left. trabalhar then does not
    // run, so the flag is released here and the error goes straight to the window, which is
    // allowed because this is the UI thread.
    try {
        std::thread(trabalhar, std::move(pedido), canal, ocupado).detach();
    } catch (const std::exception& e) {
        ocupado->store(false);
        janela->estado("Erro Fatal!", "red");
        janela->registrar_no_topo(std::string("Erro: ") + e.what());
    }
}

void gerar_pdf_com_template_handler(MainWindow& w) {
    QWidget* raiz = w.janela_principal.data();
    const Json templates = template_manager::load_templates();
    std::vector<std::string> nomes;
    // The template names are the keys of the object. Anything other than an object gives no names
    // and ends in the warning below.
    if (templates.is_object())
        for (const auto& [nome, _] : templates.items()) nomes.push_back(nome);
    if (nomes.empty()) {
        QMessageBox::warning(raiz, "Aviso", "Nenhum template encontrado. Crie um no Designer PDF (Opções).");
        return;
    }
    const auto selecionados = w.treeview_dados ? w.treeview_dados->selected_iids() : std::vector<std::string>{};
    if (selecionados.empty()) {
        QMessageBox::warning(raiz, "Aviso", "Selecione pelo menos um registro na tabela.");
        return;
    }
    Json linhas = Json::array();
    // Safe to dereference here: a missing grid gives an empty selection, and that case has already
    // returned.
    const RecordGridModel* modelo = w.treeview_dados->grid_model();
    for (const auto& iid : selecionados) {
        const GridRow* row = modelo->find(iid);
        // A selected id that the grid model no longer holds is left out, and the other rows are
        // still used.
        if (!row) continue;
        Json linha = Json::object();
        const auto& colunas = modelo->columns();
        // A row with fewer values than columns is filled with empty text: with five columns and
        // three values the last two become "". Every column name is therefore present in the row.
        for (std::size_t c = 0; c < colunas.size(); ++c)
            linha[colunas[c]] = c < row->values.size() ? row->values[c] : std::string();
        // Adds the species under the key ESPECIE_ANIMAL when the grid has no such column, taking
        // it from the ESPÉCIE column.
        if (!linha.contains("ESPECIE_ANIMAL")) linha["ESPECIE_ANIMAL"] = json_utils::get_text(linha, "ESPÉCIE");
        linhas.push_back(std::move(linha));
    }

    auto* dialogo = new QDialog(raiz);
    dialogo->setObjectName("escolher_template");
    dialogo->setWindowTitle("Escolher Template");
    // The dialog is opened with show(), so this function returns while it is still open. The
    // attribute makes Qt delete it, together with its child widgets, once it is closed.
    dialogo->setAttribute(Qt::WA_DeleteOnClose);
    dialogo->setModal(true);
    dialogo->resize(300, 200);
    auto* col = new QVBoxLayout(dialogo);
    col->addWidget(rotulo(dialogo, "Selecione o Template:", {"Arial", 13, true}));
    auto* escolha = new QComboBox(dialogo);
    escolha->setObjectName("template");
    for (const auto& n : nomes) escolha->addItem(q(n));
    escolha->setCurrentIndex(0);
    col->addWidget(escolha);
    QPushButton* gerar = botao_cor(dialogo, "GERAR PDF", "#2E7D32", "#1B5E20", {"Arial", 13, true});
    gerar->setObjectName("btn_gerar_pdf");
    col->addWidget(gerar);
    MainWindow* wp = &w;
    // The rows are captured by value, so the PDF uses the records selected when the dialog was
    // opened, even if the grid changes meanwhile. The generation itself runs here on the UI
    // thread.
    QObject::connect(gerar, &QPushButton::clicked, dialogo, [wp, dialogo, escolha, linhas, raiz] {
        // The choice is read before close(), because closing leads to the deletion of the dialog
        // and of the combo box inside it.
        const std::string nome = escolha->currentText().toStdString();
        const std::string data_formulario = texto_do_formulario(*wp);
        dialogo->close();
        const report_day::PastaDoDia dia = report_day::pasta_da_execucao(data_formulario);
        const DocumentResult r = dia.erro.empty() ? pdf_generator::gerar_pdf_com_template(linhas, nome, dia.pasta)
                                                  : DocumentResult::failure(dia.erro);
        // An empty path list counts as a failure even without an error text. A day folder error
        // arrives here too, since it was turned into a failed result without calling the
        // generator.
        if (!r.error.empty() || r.paths.empty()) {
            QMessageBox::critical(raiz, "Erro", q("Falha ao gerar PDF: " + r.error));
            return;
        }
        mostrar_aviso_temporario(*wp, "Sucesso", "PDF gerado em " + dia.dia + "!");
    });
    dialogo->show();
}

}  // namespace ui
