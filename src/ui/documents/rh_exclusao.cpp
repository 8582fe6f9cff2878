// Delete and clear. The confirmations and the window's refresh run on the UI
// thread; the store's rewrite, the file removals and every server call run on
// worker threads, so neither button holds the window while files or the
// network are slow. Results come back through the window's timers (dropped once
// the window is gone).

#include "ui/documents/rh_exclusao.hpp"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "sync/cloud_link.hpp"
#include "sync/r2_service.hpp"
#include "sync/remote_config.hpp"
#include "ui/documents/rh_ocorrencias.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/ui_mailbox.hpp"
#include "ui/main_window.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("reports_history"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* DESATUALIZADA =
    "A seleção ficou desatualizada após uma alteração na tabela. Os dados foram recarregados; selecione o registro "
    "novamente e tente apagar.";

// Seconds since the epoch on the wall clock, with a fraction. ao_apagar adds to it to get a point
// in time.
double agora_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "?company_id=<id>" when the id is known.
std::string consulta_empresa(const std::string& company_id) {
    return company_id.empty() ? "" : "?company_id=" + r2_service::quote(company_id, false);
}

// Without a token the header is left out altogether instead of being sent with an empty value.
http_client::Headers cabecalho_token(const std::string& token) {
    if (token.empty()) return {};
    return {{"X-API-Token", token}};
}

// The two default species are used both when the configuration cannot be loaded and when it lists
// none, so callers get a non-empty list.
std::vector<std::string> especies_da_empresa() {
    try {
        auto lista = config::load_species();
        if (!lista.empty()) return lista;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return {"Bovino", "Suíno"};
}

// ---- the push after a delete ----

// The species whose record file is `arquivo` (a file base name), if any.
std::optional<std::string> especie_do_arquivo(const std::string& arquivo, const std::vector<std::string>& especies) {
    // Compares the bare file name and ignores the directory, because a record id carries no path.
    // The first species that matches wins.
    for (const auto& e : especies) {
        auto p = config::get_csv_path(e);
        if (p && p->filename().string() == arquivo) return e;
    }
    return std::nullopt;
}

// A missing file gives an empty list, but a file that exists and cannot be read throws. The
// difference matters: an empty list makes the server drop its rows, so a failed read must not look
// like a species without records.
Json linhas_do_arquivo(const fs::path& caminho) {
    Json linhas = Json::array();
    std::error_code ec;
    if (!fs::exists(caminho, ec)) return linhas;
    const auto lido = database::safe_read_csv(caminho);
    if (!lido.ok) throw std::runtime_error(lido.error);
    for (std::size_t i = 0; i < lido.table.row_count(); ++i) {
        Json linha = Json::object();
        for (const auto& [col, valor] : lido.table.record(i)) linha[col] = valor;
        linhas.push_back(std::move(linha));
    }
    return linhas;
}

// Pushes the species of the deleted records to a manually configured server.
// A species left without records goes as an empty list, so the server empties
// its copy too instead of keeping the deleted rows.
void enviar_especies_apagadas(std::vector<std::string> ids) {
    // This is the whole body of a detached thread, so the try block covers all of it. The local
    // delete is already done by then, and a failure here is just logged.
    try {
        const auto servidor = remote_config::read_manual_server();
        if (!servidor.is_manual()) return;
        const auto especies = especies_da_empresa();
        // A set, so deleting ten records of one species sends that species once.
        std::set<std::string> afetadas;
        for (const auto& id : ids) {
            // The text before the first bar names the record file: "abc.csv|7" gives "abc.csv",
            // and "abc|7" also becomes "abc.csv" through the added extension. An id without a bar,
            // or with nothing before it, is skipped.
            const auto barra = id.find('|');
            std::string arquivo = barra == std::string::npos ? std::string() : id.substr(0, barra);
            if (arquivo.empty()) continue;
            if (!arquivo.ends_with(".csv")) arquivo += ".csv";
            if (auto e = especie_do_arquivo(arquivo, especies)) afetadas.insert(*e);
        }
        if (afetadas.empty()) return;
        Json dados = Json::object();
        for (const auto& e : especies) {
            if (!afetadas.count(e)) continue;
            auto caminho = config::get_csv_path(e);
            if (!caminho) continue;
            // Sends all the rows the species still has, read after the delete, and not the list of
            // what was deleted.
            dados[e] = linhas_do_arquivo(*caminho);
        }
        if (dados.empty()) return;
        const std::string empresa = db_server_sync::_get_local_company_id();
        const std::string token = db_server_sync::_get_local_api_token();
        Json corpo = {{"species_data", dados}};
        if (!empresa.empty()) corpo["company_id"] = empresa;
        const auto r = http_client::post_json(servidor.base + "/api/sync/curral" + consulta_empresa(empresa), corpo,
                                              cabecalho_token(token), 8.0);
        if (!r.error.empty()) logging_config::log_ignored("envio após exclusão: " + r.error);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// ---- after the clear ----

void apagar_arquivos_locais(fs::path ocorrencias, std::vector<fs::path> mapas) {
    try {
        std::error_code ec;
        fs::remove_all(ocorrencias, ec);
        for (const auto& m : mapas) fs::remove(m, ec);
    } catch (const std::exception& e) {
        log()->warn("Erro ao apagar ocorrências no zerar: {}", e.what());
    }
}

// The photos still on the office server would come back with the next photo
// sync: their names are kept so the sync leaves them there.
void lembrar_fotos_do_servidor() {
    const std::string empresa = db_server_sync::_get_local_company_id();
    const std::string token = db_server_sync::_get_local_api_token();
    if (empresa.empty() || token.empty()) return;  // not paired: no server to ask
    const auto r = http_client::get(config::server_url() + "/api/ocorrencia/todas" + consulta_empresa(empresa),
                                    cabecalho_token(token), 20.0);
    // When the list cannot be read the function leaves before writing, so the ignore file from an
    // earlier clear stays as it was.
    if (!r.error.empty() || r.status != 200) {
        log()->warn("Fotos de ocorrência do servidor não lidas no zerar: {}",
                    r.error.empty() ? std::to_string(r.status) : r.error);
        return;
    }
    // A body that is not JSON, or has no "ocorrencias" object, also leaves the existing ignore
    // file untouched.
    auto corpo = r.json();
    if (!corpo || !corpo->is_object() || !corpo->contains("ocorrencias") || !(*corpo)["ocorrencias"].is_object())
        return;
    Json ignoradas = Json::object();
    for (const auto& [pasta, nomes] : (*corpo)["ocorrencias"].items()) {
        // Only a single folder name can be a brand folder of the sync.
        if (pasta.empty() || pasta == "." || pasta == ".." || pasta.find_first_of("/\\") != std::string::npos ||
            !nomes.is_array())
            continue;
        Json lista = Json::array();
        // Keeps the last part of each name, so "a/b/foto.jpg" is stored as "foto.jpg". Entries
        // that are not text are dropped, and a folder may end up with an empty list.
        for (const auto& n : nomes)
            if (n.is_string()) lista.push_back(fs::path(n.get<std::string>()).filename().string());
        ignoradas[pasta] = lista;
    }
    try {
        // The list is built from this answer alone and replaces the previous file without merging
        // with it.
        json_utils::atomic_write_text(caminho_ocorrencias_ignoradas(),
                                      json_utils::dumps_indented(Json{{"ocorrencias", ignoradas}}, 2));
    } catch (const std::exception& e) {
        log()->warn("Erro ao gravar ocorrências ignoradas: {}", e.what());
    }
}

// Addresses the manually configured server and does nothing without one, whereas the photo list
// above is requested from config::server_url(). The two steps can therefore apply independently of
// each other.
void avisar_servidor_zerar() {
    const auto servidor = remote_config::read_manual_server();
    if (!servidor.is_manual()) return;
    const std::string empresa = db_server_sync::_get_local_company_id();
    const std::string token = db_server_sync::_get_local_api_token();
    const auto r = http_client::request(
        "POST", servidor.base + "/api/principal/zerar-banco" + consulta_empresa(empresa), cabecalho_token(token), 5.0);
    if (!r.error.empty()) log()->warn("Servidor não avisado do zerar: {}", r.error);
}

// The photo names are read first, while the server has not yet been told to clear. Each step has
// its own try block, so a failure to read the photos does not keep the notice from being sent.
void servidor_apos_zerar() {
    try {
        lembrar_fotos_do_servidor();
    } catch (const std::exception& e) {
        log()->warn("Fotos de ocorrência do servidor não lidas no zerar: {}", e.what());
    }
    try {
        avisar_servidor_zerar();
    } catch (const std::exception& e) {
        log()->warn("Servidor não avisado do zerar: {}", e.what());
    }
}

// Used after a successful delete as well as after a stale selection. Both selections are emptied
// before the reload because their ids come from the table as it was before the change.
void recarregar_apos_falha(MainWindow& w) {
    w.persistent_selection.clear();
    atualizar_resumo_selecao(w);
    if (w.treeview_dados) w.treeview_dados->clear_row_selection();
    _reload_treeview_preserving_filters(w);
}

void ao_apagar(MainWindow& w, const std::vector<std::string>& ids, const OpResult& r) {
    QWidget* raiz = w.janela_principal.data();
    if (r.ok) {
        // If the record open in the form was among those deleted, the form is cleared first, so
        // the clerk does not go on editing a record that no longer exists.
        if (w.item_id_em_edicao && std::find(ids.begin(), ids.end(), *w.item_id_em_edicao) != ids.end()) limpar_tudo(w);
        recarregar_apos_falha(w);
        atualizar_estatisticas(w);
        // Started after a successful delete only, with its own copy of the ids, because the
        // species are worked out from them while this function has already returned.
        std::thread(enviar_especies_apagadas, ids).detach();
        // The field holds a point in time, not a duration: at 1000.0 it is set to 1004.0.
        w._render_pull_cooldown_until = agora_epoch() + 4.0;
        return;
    }
    // The case is recognised by the store's message text. If that wording changes, this branch
    // stops matching: the clerk sees the raw message and the grid is not reloaded.
    if (r.message.find("Nenhum registro encontrado para apagar") != std::string::npos) {
        recarregar_apos_falha(w);
        QMessageBox::critical(raiz, "Erro", DESATUALIZADA);
        return;
    }
    QMessageBox::critical(raiz, "Erro", q(r.message));
}

// The day's records go to the history first, as a document run keeps them, so
// that a lot typed after the last run survives the clear; when they cannot be
// kept nothing is cleared. One hold of the store lock across both: a lot saved
// meanwhile waits and lands in the new day.
OpResult guardar_e_zerar() {
    // The variable is not used again, but its lifetime is the point: the lock is held until the
    // function returns, so it must stay a named local declared before the history is saved.
    auto hold = database::csv_lock();
    if (const OpResult historico = gestor_banco::salvar_historico_antes_de_zerar(); !historico)
        return OpResult::failure("O histórico do dia não pôde ser gravado, por isso nada foi apagado. " +
                                 historico.message);
    return database::zerar_banco();
}

void ao_zerar(MainWindow& w, const OpResult& r) {
    QWidget* raiz = w.janela_principal.data();
    if (!r.ok) {
        // Some files were emptied: the grid and the counts show what is left.
        // Photos and observations stay, as their records may still be there.
        if (r.message.starts_with("Limpeza parcial")) {
            carregar_dados_treeview(w);
            atualizar_estatisticas(w);
        }
        QMessageBox::critical(raiz, "Erro", q(r.message));
        return;
    }
    carregar_dados_treeview(w);
    atualizar_estatisticas(w);
    limpar_tudo(w, false, true);

    // The copies in memory are emptied here because they belong to the window and the UI thread.
    // The matching files are removed later by the worker.
    w.observacoes_fichas_curral = Json::object();
    w.imagens_fichas_curral = Json::object();
    // The paths are worked out before the thread starts, so the worker does not have to touch the
    // window. Without a directory set in the window, the OCORRENCIAS folder under the application
    // path is used.
    const fs::path ocorrencias =
        w._ocorrencias_dir.empty() ? utils::get_app_path() / "OCORRENCIAS" : w._ocorrencias_dir;
    std::vector<fs::path> mapas;
    for (const fs::path& m : {w._obs_fichas_curral_file, w._imagens_fichas_curral_file})
        if (!m.empty()) mapas.push_back(m);
    // Local files go first, so they do not wait for the network. The success message below does
    // not wait for this thread either.
    std::thread([ocorrencias, mapas] {
        apagar_arquivos_locais(ocorrencias, mapas);
        servidor_apos_zerar();
    }).detach();

    QMessageBox::information(raiz, "Sucesso", q(r.message));
}

}  // namespace

void apagar_registro_handler(MainWindow& w) {
    QWidget* raiz = w.janela_principal.data();
    std::vector<std::string> brutos;
    // With the easy selection switched on, the ids come from the persistent set and the rows
    // highlighted in the grid are ignored.
    if (w.check_selecao_facil_var.get()) brutos.assign(w.persistent_selection.begin(), w.persistent_selection.end());
    else if (w.treeview_dados) brutos = w.treeview_dados->selected_iids();

    // Holds the ids that can really be deleted, in order and without repeats. A temporary row and
    // a stored row may lead to the same record: if "temp|1" resolves to "abc.csv|7" and that id is
    // selected too, it is kept once.
    std::vector<std::string> ids;
    int em_gravacao = 0;
    bool havia_temp = false;
    for (const auto& id : brutos) {
        // Ids that start with "city|" are not records and are skipped without a warning.
        if (id.empty() || id.starts_with("city|")) continue;
        if (id.starts_with("temp|")) {
            havia_temp = true;
            std::optional<std::string> real;
            // An exception while resolving is treated like a record with no stored id yet: real
            // stays empty and the row is counted as still being saved.
            try {
                real = _resolve_real_iid_from_temp(w, id);
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
            if (!real || real->empty()) {
                ++em_gravacao;
                continue;
            }
            if (std::find(ids.begin(), ids.end(), *real) == ids.end()) ids.push_back(*real);
            continue;
        }
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (havia_temp && em_gravacao > 0 && ids.empty()) {
        QMessageBox::warning(raiz, "Aviso",
                             "O registro ainda está sendo gravado. Aguarde um instante e tente apagar novamente.");
        return;
    }
    // Reached when something else can still be deleted. With three rows selected and one still
    // being saved, the clerk is warned about one and then asked to confirm the other two.
    if (em_gravacao > 0)
        QMessageBox::warning(raiz, "Aviso",
                             q(std::to_string(em_gravacao) +
                               " registro(s) ainda em gravação foram ignorados; aguarde um instante e tente apagar "
                               "novamente."));
    if (ids.empty()) {
        QMessageBox::warning(raiz, "Aviso", "Selecione pelo menos um registro na tabela para apagar.");
        return;
    }
    const std::string pergunta =
        ids.size() == 1 ? std::string("Tem certeza que deseja apagar este registro?")
                        : "Tem certeza que deseja apagar " + std::to_string(ids.size()) + " registros selecionados?";
    if (QMessageBox::question(raiz, "Confirmar Exclusão", q(pergunta)) != QMessageBox::Yes) return;

    MainWindow* wp = &w;
    // The QPointer becomes null when the window is destroyed, while wp would be left dangling. The
    // worker just carries both along; the test and the use of wp happen together on the UI thread,
    // where the window cannot disappear between them.
    QPointer<QMainWindow> viva = w.janela_principal;
    std::thread([ids, viva, wp] {
        OpResult r;
        try {
            // All ids go to the store in one call, so a single result covers the whole batch and
            // ao_apagar runs once.
            std::vector<database::RecordIndex> indices(ids.begin(), ids.end());
            r = database::apagar_lote(indices);
        } catch (const std::exception& e) {
            // Turning the exception into a failed result keeps it from leaving the thread and lets
            // the clerk see its text through the normal error path.
            r = OpResult::failure(e.what());
        }
        post_to_ui_thread([viva, wp, ids, r] {
            if (viva) ao_apagar(*wp, ids, r);
        });
    }).detach();
}

void zerar_banco_handler(MainWindow& w) {
    QWidget* raiz = w.janela_principal.data();
    if (QMessageBox::question(raiz, "Confirmar Exclusão", "TEM CERTEZA QUE DESEJA EXCLUIR TODOS OS DADOS?") !=
        QMessageBox::Yes)
        return;
    MainWindow* wp = &w;
    QPointer<QMainWindow> viva = w.janela_principal;
    // Same pattern as the delete: the store works on this thread, and the result is applied by
    // ao_zerar on the UI thread if the window still exists. Closing the window does not stop a
    // clear that has begun.
    std::thread([viva, wp] {
        OpResult r;
        try {
            r = guardar_e_zerar();
        } catch (const std::exception& e) {
            r = OpResult::failure(e.what());
        }
        post_to_ui_thread([viva, wp, r] {
            if (viva) ao_zerar(*wp, r);
        });
    }).detach();
}

}  // namespace ui
