// The document models shipped with the program: the manifest made at build
// time from their files, their installation into "ModelosPDF" at each start,
// and the refusal of a shipped copy that was edited.

#include <gtest/gtest.h>

#include <set>

#include "core/utils.hpp"
#include "model_fixture.hpp"
#include "models/modelos_embutidos.hpp"
#include "support/pdf_probe.hpp"

using namespace model_store;
using model_tests::ModelFolder;
using model_tests::run_on_worker;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// A set compares by content, so the order of a directory walk or of an install report does not
// matter, while a missing or additional folder fails the equality.
const std::set<std::string> CINCO = {"Currais", "Descida", "FichaTavernil", "Rastreabilidade", "Tavernil"};

// Names of the direct subfolders only: files are skipped and nothing deeper is visited. The
// directory iterator throws when dir does not exist, so a caller has to know that it is there.
std::set<std::string> pastas_em(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory()) out.insert(e.path().filename().string());
    return out;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// ModelFolder and sees no model installed by another.
class BuiltinModels : public ::testing::Test {
protected:
    ModelFolder f;
};

}  // namespace

TEST_F(BuiltinModels, ManifestHoldsTheShippedFilesDigests) {
    const fs::path origem = shipped_models_dir();
    // Stops here when the folder is absent, because the walk in pastas_em would otherwise end the
    // test with an exception.
    ASSERT_TRUE(fs::is_directory(origem)) << origem;
    EXPECT_EQ(pastas_em(origem), CINCO);  // no "ImagemResumo"
    auto manifesto = json_utils::read_file(utils::resource_path("modelos_manifest.json"));
    ASSERT_TRUE(manifesto && manifesto->is_object());
    std::set<std::string> chaves;
    for (const auto& [chave, arquivos] : manifesto->items()) {
        chaves.insert(chave);
        SCOPED_TRACE(chave);
        // With both names compared in the loop below, a count of two leaves no room for a third
        // listed file.
        EXPECT_EQ(arquivos.size(), 2u);  // modelo.json and modelo.py
        // A name absent from the manifest reads as "", which equals no 64-digit digest, so a
        // missing entry fails as a mismatch instead of throwing.
        for (const char* nome : {"modelo.json", "modelo.py"})
            EXPECT_EQ(arquivos.value(nome, ""), sha256_hex(read_file(origem / chave / nome))) << nome;
        auto meta = json_utils::read_file(origem / chave / "modelo.json");
        ASSERT_TRUE(meta);
        EXPECT_EQ((*meta)["tipo"], "script");
        EXPECT_EQ((*meta)["arquivo_script"], "modelo.py");
    }
    // The loop above would pass on an empty manifest without checking anything; this comparison is
    // what demands all five keys.
    EXPECT_EQ(chaves, CINCO);
    // The shipped FichaTavernil takes both corral-sheet maps by name.
    const std::string ficha = read_file(origem / "FichaTavernil" / "modelo.py");
    // A run hands these maps only to an executar that names them as parameters, so a script that
    // lost a name would draw its sheet without the data and raise no error.
    EXPECT_NE(ficha.find("imagens_por_ferro"), std::string::npos);
    EXPECT_NE(ficha.find("observacoes_por_ferro"), std::string::npos);
}

TEST_F(BuiltinModels, AnEmptyFolderGetsTheFiveMarkedAndASecondStartWritesNothing) {
    const InstalacaoEmbutidos primeira = instalar_modelos_embutidos();
    // The streamed text is evaluated only when the expectation fails, so front() is reached only
    // with at least one error in the list.
    EXPECT_TRUE(primeira.erros.empty()) << primeira.erros.front();
    EXPECT_EQ(std::set<std::string>(primeira.instalados.begin(), primeira.instalados.end()), CINCO);
    // Five models with three files each: modelo.json, modelo.py and the .downloaded marker.
    EXPECT_EQ(primeira.arquivos_gravados, 15u);
    EXPECT_EQ(pastas_em(f.models()), CINCO);
    // The exact text matters: it tells the program's own copies, which a later start may rewrite,
    // from copies with another marker, which it must leave alone.
    for (const auto& k : CINCO) EXPECT_EQ(read_file(f.model(k) / ".downloaded"), R"({"origem": "programa"})") << k;

    std::set<std::string> listados;
    // The listing leaves out a built-in folder name that has no .downloaded file, so this also
    // shows that the markers were written where the listing looks.
    for (const auto& m : list_local_models()) listados.insert(m.value("folder", ""));
    EXPECT_EQ(listados, CINCO);

    // The modification time reveals a file rewritten with the same bytes, which a comparison of
    // contents would miss.
    const auto antes = fs::last_write_time(f.model("Descida") / "modelo.py");
    const InstalacaoEmbutidos segunda = instalar_modelos_embutidos();
    EXPECT_EQ(segunda.arquivos_gravados, 0u);
    EXPECT_TRUE(segunda.instalados.empty());
    EXPECT_EQ(fs::last_write_time(f.model("Descida") / "modelo.py"), antes);
}

TEST_F(BuiltinModels, AnEditedShippedCopyIsRefusedAndRestoredAtTheNextStart) {
    instalar_modelos_embutidos();
    const std::string original = read_file(f.model("Descida") / "modelo.py");
    // The original text stays whole in front of the added lines, so the script is still valid
    // Python and only its digest gives the edit away.
    write_file(f.model("Descida") / "modelo.py", original + "\nimport os\nos.system('echo invadido')\n");
    const ModelRunResult r = run_on_worker("Descida");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("Modelo 'Descida' recusado: ")) << r.message;

    // The second kind of damage, a missing file in another model, so that one install has to
    // repair both a changed and an absent file.
    fs::remove(f.model("Currais") / "modelo.json");
    const InstalacaoEmbutidos reparo = instalar_modelos_embutidos();
    EXPECT_EQ(std::set<std::string>(reparo.instalados.begin(), reparo.instalados.end()),
              (std::set<std::string>{"Currais", "Descida"}));
    // One modelo.py for Descida and one modelo.json for Currais: a model reported as installed
    // gets only its damaged files again, not all three.
    EXPECT_EQ(reparo.arquivos_gravados, 2u);
    EXPECT_EQ(read_file(f.model("Descida") / "modelo.py"), original);
    EXPECT_TRUE(fs::exists(f.model("Currais") / "modelo.json"));
}

// Any marker other than the program's own text keeps the folder as it is, even under a built-in
// name and with files that differ from the shipped ones. The first case holds a well-formed digest
// that does not match modelo.py, so a mismatch is no reason to replace the copy either.
TEST_F(BuiltinModels, AStoreInstalledCopyIsLeftAlone) {
    struct Case {
        const char* nome;
        std::string marcador;
    } cases[] = {
        {"registro de download", R"({"sha256": {"modelo.py": ")" + std::string(64, 'a') + R"("}})"},
        {"marcador vazio (só layout)", ""},
        {"outra origem", R"({"origem": "loja"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nome);
        // The install of the previous case filled this folder; clearing it gives each marker the
        // same starting point.
        fs::remove_all(f.models());
        f.add("Tavernil",
              {{"modelo.json", R"({"nome": "Meu Tavernil"})"}, {"modelo.py", "x = 1\n"}, {".downloaded", c.marcador}});
        const InstalacaoEmbutidos r = instalar_modelos_embutidos();
        // The report has to name the folder it passed over, so a caller can tell a kept copy from
        // an installed one.
        EXPECT_NE(std::find(r.preservados.begin(), r.preservados.end(), "Tavernil"), r.preservados.end());
        EXPECT_EQ(read_file(f.model("Tavernil") / "modelo.py"), "x = 1\n");
        EXPECT_EQ(read_file(f.model("Tavernil") / ".downloaded"), c.marcador);
    }
}

TEST_F(BuiltinModels, ShippedModelsDrawTheirDocumentsThroughTheProgramsGenerators) {
    // The runs below may not download, so the models have to be in place first.
    instalar_modelos_embutidos();
    const fs::path dia = f.env.root() / "dia";
    fs::create_directories(dia);
    ModelRunInput in;
    in.caminho_saida = dia;
    in.baixar = false;
    // Builds one input row. TOTAL is derived from the two counts, so the rows cannot contradict
    // themselves: 6 and 3 give "9".
    auto linha = [](const char* especie, const char* ferro, const char* gta, int m, int fe, int idx) {
        return Record{{"HORA", "08:00"},
                      {"CURRAL", "1"},
                      {"FERRO", ferro},
                      {"ESPECIE", especie},
                      {"MACHOS", std::to_string(m)},
                      {"FEMEAS", std::to_string(fe)},
                      {"TOTAL", std::to_string(m + fe)},
                      {"MUNICIPIO_ORIGEM", "Feira de Santana"},
                      {"NOME_DA_FAZENDA", "Fazenda Boa Vista"},
                      {"PROP_ORIGEM", "João"},
                      {"PROP_DESTINO", "Frigorífico"},
                      {"DATA", "05/03/2026"},
                      {"G_T_A", gta},
                      {"_SOURCE_FILE", "CONTROLE_RASTREABILIDADE_BOVINO.csv"},
                      {"_ORIGINAL_IDX", std::to_string(idx)}};
    };
    // Only the first row carries a G_T_A, and its total is 9; the second has an empty one and a
    // total of 4.
    in.dados_csv = {linha("Bovino", "A1", "123456", 6, 3, 0), linha("Bovino", "C3", "", 2, 2, 1)};
    for (const char* chave : {"Currais", "Rastreabilidade", "Tavernil", "FichaTavernil"}) {
        SCOPED_TRACE(chave);
        const ModelRunResult r = run_on_worker(chave, in);
        ASSERT_TRUE(r.ok) << r.message;
        ASSERT_FALSE(r.paths.empty());
        for (const auto& p : r.paths) EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_TRUE(fs::exists(dia / "CURRAIS.pdf"));
    // The 9 is the total of the one row with a G_T_A, 6 + 3. Counting the second row as well would
    // give 13 and another file name.
    EXPECT_TRUE(fs::exists(dia / "Rastr_9_BOVINO_COM_GTA.pdf"));
    const std::string rastr = test_support::pdf_text(dia / "Rastr_9_BOVINO_COM_GTA.pdf");
    // The normalised names reached the generator as its display names.
    EXPECT_NE(rastr.find("Feira de Santana"), std::string::npos) << rastr;
    EXPECT_NE(rastr.find("123456"), std::string::npos) << rastr;

    // A generator's refusal reaches the model as RuntimeError with its text.
    in.dados_csv.clear();
    // Everything but the rows is as in the successful runs, so the empty list alone causes the
    // refusal.
    const ModelRunResult vazio = run_on_worker("Currais", in);
    EXPECT_FALSE(vazio.ok);
    EXPECT_EQ(vazio.message, "Não há dados no sistema.");
}
