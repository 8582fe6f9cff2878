// What the header editor reads of the model store: the standard models by
// folder name, the downloaded models with their display names, and the header
// keys a model's script reads.

#include <gtest/gtest.h>

#include "model_fixture.hpp"
#include "models/header_pdf_editor.hpp"

using namespace header_pdf_editor;

namespace {
// Deriving from ModelFolder as well lets the test bodies call add and add_downloaded without
// naming an object.
struct HeaderKeys : ::testing::Test, model_tests::ModelFolder {};
}  // namespace

// Letter case, spaces, underscores and punctuation do not count in the comparison, but a digit
// does: "Currais!" is still Currais, while "Descida2" is a custom model.
TEST(HeaderKeysNames, StandardModelsByNormalisedFolderName) {
    const struct {
        const char* folder;
        const char* modelo;  // "" for a custom model
    } casos[] = {
        {"descida", "Descida"},
        {"Descida ", "Descida"},
        {"Descida2", ""},
        {"ficha_tavernil", "FichaTavernil"},
        {"RASTREABILIDADE", "Rastreabilidade"},
        {"", ""},
        {"Currais!", "Currais"},
        {"Relatório", ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.folder);
        const auto m = _modelo_doc_keys(c.folder);
        // A custom model gives an empty result, read here as "", so one table covers both
        // outcomes.
        EXPECT_EQ(m ? m->nome : "", c.modelo);
    }
    const auto r = _modelo_doc_keys("Rastreabilidade");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->docs, (std::vector<std::string>{"__doc_rastreabilidade_bovino__", "__doc_rastreabilidade_suino__"}));
    EXPECT_EQ(r->titulos, (std::vector<std::string>{"titulo_rastreabilidade_bovino", "titulo_rastreabilidade_suino"}));
}

// Spaces inside the brackets and a longer variable name such as cfg_header still match. A space
// between get and its parenthesis does not, nor does a key read from empresa. The result is
// sorted, and "sie", read twice, appears once.
TEST(HeaderKeysNames, ScriptScanFindsHeaderReadsOnly) {
    const std::string script = R"py(
def gerar(dados, empresa):
    header = empresa["header"]
    sie = header.get( "sie", "")
    titulo = header['titulo_descida']
    logo = cfg_header [ "logo_path" ]
    outra = header.get ("nao_conta")
    dados_empresa = empresa.get("estabelecimento")
    again = header.get('sie')
)py";
    EXPECT_EQ(_chaves_header_do_script(script), (std::vector<std::string>{"logo_path", "sie", "titulo_descida"}));
    EXPECT_TRUE(_chaves_header_do_script("cfg = empresa['dados']\nx = cfg.get('sie')\n").empty());
}

TEST_F(HeaderKeys, DownloadedModelsAndTheirScripts) {
    add("Descida", {{"modelo.json", R"({"nome": "Descida oficial"})"}});  // built-in without marker
    add_downloaded("Currais", {{"modelo.json", R"({"nome": "Currais do dia"})"}, {"modelo.py", "x = 1\n"}});
    // Neither metadata nor marker: the folder is still listed, under its own name, and its only
    // script is the one scanned.
    add("Zeta", {{"gerar.py", "v = header.get('municipio')\n"}});
    // The empty nome falls back to the folder name, and only the script named in arquivo_script is
    // scanned, so the key in outro.py must not show up.
    add("Meu Modelo", {{"modelo.json", R"({"nome": "", "arquivo_script": "src/run.py"})"},
                       {"src/run.py", "a = header[\"sie\"]\nb = header.get(\"endereco\")\n"},
                       {"outro.py", "c = header.get('nao_este')\n"}});
    const auto lista = _downloaded_models();
    const std::vector<std::pair<std::string, std::string>> esperado = {
        {"Currais", "Currais do dia"}, {"Meu Modelo", "Meu Modelo"}, {"Zeta", "Zeta"}};
    EXPECT_EQ(lista, esperado);

    EXPECT_EQ(_modelo_campos_usados("Meu Modelo"), (std::vector<std::string>{"endereco", "sie"}));
    EXPECT_EQ(_modelo_campos_usados("Zeta"), (std::vector<std::string>{"municipio"}));
    // No keys found and no such model give the same empty optional, not an empty list.
    EXPECT_FALSE(_modelo_campos_usados("Currais")) << "a script that reads no header key";
    EXPECT_FALSE(_modelo_campos_usados("Nenhum"));
    EXPECT_FALSE(_modelo_campos_usados("../Zeta")) << "a folder name never leads out of the models folder";
}
