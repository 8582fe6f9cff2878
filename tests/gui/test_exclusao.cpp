// "APAGAR DADO" and "ZERAR TUDO" from the main window: the store rewrite, the
// grid and form after it, the push of the deleted records' species to a manual
// server, the clear of files, maps and photos, and the server calls, which
// never hold the window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <chrono>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "gui/window_fixture.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "support/read_only_file.hpp"
#include "support/recording_server.hpp"
#include "ui/documents/rh_exclusao.hpp"
#include "ui/documents/rh_ocorrencias.hpp"
#include "ui/main_window.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's

using namespace ui;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// The requests of the delete and the clear: the entry form's background polls
// ask a manual server for its record buffer and prefill too, on their own clock.
std::vector<test_support::RecordedRequest> pedidos(const test_support::RecordingServer& servidor) {
    std::vector<test_support::RecordedRequest> out;
    for (auto& r : servidor.requests())
        // Left out: the prefill polls and the desktop's own pushes to the hosted
        // server (a snapshot of the day goes up on its own after the clear).
        if (!r.path.starts_with("/api/buffer/") && !r.path.starts_with("/api/gta/prefill") &&
            !r.path.starts_with("/upload-") && !r.path.starts_with("/api/desktop/"))
            out.push_back(r);
    return out;
}

Json lote(const char* especie, const char* ferro, int machos) {
    return {{"HORA", "07:30"},
            {"CURRAL", "1"},
            {"FERRO", ferro},
            {"ESPÉCIE", especie},
            {"MACHOS", std::to_string(machos)},
            {"FÊMEAS", "0"},
            {"TOTAL", std::to_string(machos)},
            {"DATA", "05/03/2026"},
            {"G.T.A.", ""}};
}

class Exclusao : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        gui_test::JanelaFixture::SetUp();
        for (Json r : {lote("Bovino", "A", 1), lote("Bovino", "B", 2), lote("Bovino", "C", 3)})
            ASSERT_TRUE(database::salvar_registro(r).ok);
    }
    fs::path arquivo(const char* especie) { return *config::get_csv_path(especie); }
    std::size_t linhas(const char* especie) {
        if (!fs::exists(arquivo(especie))) return 0;
        return database::safe_read_csv(arquivo(especie)).table.row_count();
    }
    std::string iid(const char* especie, int linha) {
        return arquivo(especie).filename().string() + "|" + std::to_string(linha);
    }
    std::size_t linhas_na_grade() {
        std::size_t n = 0;
        for (const auto& id : w->treeview_dados->grid_model()->iids())
            if (!id.starts_with("city|")) ++n;
        return n;
    }
    void servidor_manual(const std::string& base) {
        write_file(env.app_dir() / "remote_config.json", Json{{"provider", "Servidor"}, {"value", base}}.dump());
    }
};

}  // namespace

TEST_F(Exclusao, DeletingOneOfThreeLeavesTwoInFileAndGrid) {
    abrir();
    QTRY_COMPARE(linhas_na_grade(), 3u);
    w->item_id_em_edicao = iid("Bovino", 0);  // another record is in the form
    w->treeview_dados->select_iids({iid("Bovino", 1)});
    gui_test::Respostas r(QMessageBox::Yes);
    apagar_registro_handler(*w);
    QTRY_COMPARE(linhas("Bovino"), 2u);
    QTRY_COMPARE(linhas_na_grade(), 2u);
    EXPECT_EQ(r.textos(), std::vector<std::string>{"Tem certeza que deseja apagar este registro?"});
    EXPECT_EQ(w->item_id_em_edicao, iid("Bovino", 0));  // left as it was
    EXPECT_GT(w->_render_pull_cooldown_until, 0.0);
    const TextTable t = database::safe_read_csv(arquivo("Bovino")).table;
    EXPECT_EQ(t.cell(0, *t.column_index("FERRO")), "A");
    EXPECT_EQ(t.cell(1, *t.column_index("FERRO")), "C");
}

TEST_F(Exclusao, SelectionsThatCannotBeDeleted) {
    abrir();
    QTRY_COMPARE(linhas_na_grade(), 3u);
    struct Case {
        const char* nome;
        std::set<std::string> selecao;
        std::vector<std::string> textos;
    } cases[] = {
        {"cabeçalho de cidade e linha em gravação",
         {"city|FEIRA", "temp|1|1"},
         {"O registro ainda está sendo gravado. Aguarde um instante e tente apagar novamente."}},
        {"nada", {}, {"Selecione pelo menos um registro na tabela para apagar."}},
    };
    w->check_selecao_facil_var.set(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nome);
        w->persistent_selection = c.selecao;
        gui_test::Respostas r(QMessageBox::Yes);
        apagar_registro_handler(*w);
        EXPECT_EQ(r.textos(), c.textos);
    }
    // A selection made stale by a rewrite: the error, and the grid reloaded.
    w->persistent_selection = {iid("Bovino", 7)};
    gui_test::Respostas r(QMessageBox::Yes);
    apagar_registro_handler(*w);
    QTRY_COMPARE(r.caixas.size(), 2u);
    EXPECT_EQ(r.caixas[1].titulo, "Erro");
    EXPECT_EQ(r.caixas[1].texto,
              "A seleção ficou desatualizada após uma alteração na tabela. Os dados foram recarregados; selecione o "
              "registro novamente e tente apagar.");
    EXPECT_TRUE(w->persistent_selection.empty());
    EXPECT_EQ(linhas("Bovino"), 3u);
}

TEST_F(Exclusao, ThePushCarriesTheDeletedRecordsSpecies) {
    ASSERT_TRUE(database::salvar_registro(lote("Suíno", "S1", 4)).ok);
    test_support::RecordingServer servidor;
    servidor_manual(servidor.base());
    abrir();
    w->especie_selecionada_var.set("Bovino");
    w->item_id_em_edicao = iid("Suíno", 0);  // the deleted record is in the form
    w->check_selecao_facil_var.set(true);
    w->persistent_selection = {iid("Suíno", 0)};
    gui_test::Respostas r(QMessageBox::Yes);
    apagar_registro_handler(*w);
    QTRY_VERIFY_WITH_TIMEOUT(!pedidos(servidor).empty(), 15000);
    const auto req = pedidos(servidor).front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/sync/curral");
    auto corpo = json_utils::parse(req.body);
    ASSERT_TRUE(corpo);
    // The emptied pig file goes as an empty list, so the server drops its copy too.
    ASSERT_TRUE((*corpo)["species_data"].contains("Suíno")) << req.body;
    EXPECT_TRUE((*corpo)["species_data"]["Suíno"].empty());
    EXPECT_FALSE((*corpo)["species_data"].contains("Bovino"));
    EXPECT_FALSE(w->item_id_em_edicao);  // the form was cleared
}

TEST_F(Exclusao, ClearingEmptiesFilesMapsAndPhotosAndNeverWaitsForTheServer) {
    test_support::RecordingServer servidor;
    servidor.delay(std::chrono::milliseconds(5000));
    servidor_manual(servidor.base());
    abrir();
    QTRY_COMPARE(linhas_na_grade(), 3u);
    w->observacoes_fichas_curral = {{"A|1|M", "mancando"}};
    w->imagens_fichas_curral = {{"A|1|M", Json::array({"foto.jpg"})}};
    write_file(w->_obs_fichas_curral_file, "{}");
    write_file(w->_imagens_fichas_curral_file, "{}");
    write_file(w->_ocorrencias_dir / "A" / "1.jpg", "jpg");
    w->observacoes_descida = "Caminhão atrasado";

    gui_test::Respostas r(QMessageBox::Yes);
    zerar_banco_handler(*w);
    QTRY_COMPARE(r.caixas.size(), 2u);
    EXPECT_EQ(r.caixas[0].texto, "TEM CERTEZA QUE DESEJA EXCLUIR TODOS OS DADOS?");
    EXPECT_EQ(r.caixas[1].titulo, "Sucesso");
    EXPECT_EQ(r.caixas[1].texto, "Todos os bancos de dados foram limpos com sucesso.");
    EXPECT_EQ(linhas("Bovino"), 0u);
    EXPECT_TRUE(read_file(arquivo("Bovino")).starts_with("HORA,"));  // the header line stays
    EXPECT_EQ(linhas_na_grade(), 0u);
    EXPECT_TRUE(w->observacoes_fichas_curral.empty());
    EXPECT_TRUE(w->imagens_fichas_curral.empty());
    EXPECT_TRUE(w->observacoes_descida.empty());
    QTRY_VERIFY(!fs::exists(w->_ocorrencias_dir) && !fs::exists(w->_obs_fichas_curral_file) &&
                !fs::exists(w->_imagens_fichas_curral_file));

    // The server answers 5 s late: the window keeps turning meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(!pedidos(servidor).empty(), 15000);
    bool disparou = false;
    const auto inicio = std::chrono::steady_clock::now();
    QTimer::singleShot(0, [&] { disparou = true; });
    QTRY_VERIFY_WITH_TIMEOUT(disparou, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(100));
    EXPECT_EQ(pedidos(servidor).front().path, "/api/principal/zerar-banco");
    EXPECT_EQ(pedidos(servidor).front().method, "POST");
}

// The clear keeps what it empties: a lot typed after the day's documents is in
// the history the browser shows; when that history cannot be written, nothing
// is cleared.
TEST_F(Exclusao, ClearingFirstKeepsTheDayInTheHistoryOrRefuses) {
    ASSERT_TRUE(gestor_banco::salvar_todos_historicos().ok);  // the noon documents
    Json tarde = lote("Bovino", "D", 4);
    tarde["HORA"] = "14:00";
    ASSERT_TRUE(database::salvar_registro(tarde).ok);
    abrir();
    QTRY_COMPARE(linhas_na_grade(), 4u);

    // The history file cannot be written: the clear is refused and says why.
    const auto achado = gestor_banco::caminho_banco_consulta();
    ASSERT_TRUE(achado);
    const fs::path banco = *achado, copia = banco.string() + ".bak";
    fs::rename(banco, copia);
    fs::create_directories(banco);
    {
        gui_test::Respostas r(QMessageBox::Yes);
        zerar_banco_handler(*w);
        QTRY_COMPARE_WITH_TIMEOUT(r.caixas.size(), 2u, 15000);
        EXPECT_EQ(r.caixas[1].titulo, "Erro");
        EXPECT_TRUE(r.caixas[1].texto.starts_with("O histórico do dia não pôde ser gravado")) << r.caixas[1].texto;
        EXPECT_NE(r.caixas[1].texto.find("Bovino"), std::string::npos) << r.caixas[1].texto;
    }
    EXPECT_EQ(linhas("Bovino"), 4u);
    EXPECT_EQ(linhas_na_grade(), 4u);
    fs::remove_all(banco);
    fs::rename(copia, banco);

    gui_test::Respostas r(QMessageBox::Yes);
    zerar_banco_handler(*w);
    QTRY_COMPARE_WITH_TIMEOUT(r.caixas.size(), 2u, 15000);
    EXPECT_EQ(r.caixas[1].titulo, "Sucesso");
    EXPECT_EQ(linhas("Bovino"), 0u);

    // What the browser shows for the day: its newest snapshot.
    const auto datas = gestor_banco::listar_datas_consulta(banco, "Bovino", {}, "");
    ASSERT_TRUE(datas.ok) << datas.erro;
    ASSERT_EQ(datas.datas.size(), 1u);
    const auto dia = gestor_banco::ler_snapshot_consulta(banco, "Bovino", datas.datas[0].data_lote, "");
    ASSERT_TRUE(dia.ok && dia.snapshot);
    std::vector<std::string> ferros;
    for (std::size_t i = 0; i < dia.snapshot->size(); ++i)
        ferros.emplace_back(dia.snapshot->valor(i, "FERRO").value_or(""));
    EXPECT_EQ(ferros, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_F(Exclusao, APartialClearReloadsTheGridAndKeepsPhotosAndMaps) {
    ASSERT_TRUE(database::salvar_registro(lote("Suíno", "S1", 4)).ok);
    abrir();
    QTRY_VERIFY(linhas_na_grade() >= 3u);
    const std::size_t antes = linhas_na_grade();
    w->observacoes_fichas_curral = {{"A|1|M", "mancando"}};
    write_file(w->_ocorrencias_dir / "A" / "1.jpg", "jpg");
    // The pig file cannot be replaced, as when another program holds it.
    test_support::ArquivoSomenteLeitura trava(arquivo("Suíno"));
    if (!trava.travado()) GTEST_SKIP() << "este sistema não trava o arquivo";

    gui_test::Respostas r(QMessageBox::Yes);
    zerar_banco_handler(*w);
    QTRY_COMPARE_WITH_TIMEOUT(r.caixas.size(), 2u, 15000);
    EXPECT_EQ(r.caixas[1].titulo, "Erro");
    EXPECT_TRUE(r.caixas[1].texto.starts_with("Limpeza parcial.")) << r.caixas[1].texto;
    EXPECT_FALSE(w->observacoes_fichas_curral.empty());
    EXPECT_TRUE(fs::exists(w->_ocorrencias_dir / "A" / "1.jpg"));
    EXPECT_EQ(linhas("Bovino"), 0u);
    QTRY_VERIFY(linhas_na_grade() < antes);  // the grid shows what is left
    EXPECT_EQ(linhas("Suíno"), 1u);
}

TEST_F(Exclusao, ClearingRemembersThePhotosStillOnTheServer) {
    test_support::RecordingServer servidor;
    servidor.answer("/api/ocorrencia/todas", 200,
                    R"({"ocorrencias": {"A": ["1.jpg", "x/2.jpg"], "..": ["3.jpg"], "B": "nao-lista"}})");
    servidor_manual(servidor.base());
    env.set("SERVER_URL", servidor.base());
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "emp1"}, {"api_token", "tok-1"}}));
    abrir();
    gui_test::Respostas r(QMessageBox::Yes);
    zerar_banco_handler(*w);
    QTRY_VERIFY_WITH_TIMEOUT(pedidos(servidor).size() >= 2u, 15000);
    const auto reqs = pedidos(servidor);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/ocorrencia/todas");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/principal/zerar-banco");
    for (const auto& req : reqs) {
        EXPECT_EQ(req.query, "company_id=EMP1");
        EXPECT_EQ(req.headers.at("x-api-token"), "tok-1");
    }
    EXPECT_EQ(json_utils::read_file(caminho_ocorrencias_ignoradas()).value_or(Json()),
              Json::parse(R"({"ocorrencias": {"A": ["1.jpg", "2.jpg"]}})"));
    // The photo sync reads what the clear wrote.
    const auto ignoradas = ler_ocorrencias_ignoradas();
    EXPECT_TRUE(ocorrencia_ignorada(ignoradas, "A", "2.jpg"));
    EXPECT_FALSE(ocorrencia_ignorada(ignoradas, "A", "9.jpg"));
    EXPECT_FALSE(ocorrencia_ignorada(ignoradas, "B", "1.jpg"));
    EXPECT_FALSE(ocorrencia_ignorada(ignoradas, "..", "3.jpg"));
}
