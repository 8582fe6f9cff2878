// The sample header page of the header editor: its title, the header values it
// prints, the logo or "[LOGO]", and the sample records.

#include <gtest/gtest.h>

#include "documents/header_pdf_editor.hpp"
#include "support/pdf_probe.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace header_pdf_editor;
using test_support::pdf_images;
using test_support::pdf_info;
using test_support::pdf_text;

namespace {
// Members are built in the order they are declared, so env must stay above pasta, whose path comes
// from env.app_dir(). Googletest makes a new fixture object for every test.
struct HeaderPreview : ::testing::Test {
    test_support::TestEnv env;
    fs::path pasta = env.app_dir() / "previa";
};
}  // namespace

TEST_F(HeaderPreview, TitleIsTheFirstSetTitleKeyElseTheDefault) {
    // A title of blanks or an empty string counts as not set, so the search moves on. In "table
    // order wins" CURRAIS comes first both as written and by alphabet, so TAVERNIL can win only
    // through the order titulo_da_previa itself keeps. A key passed in chave goes before that
    // order: titulo_descida beats titulo_tavernil.
    const struct {
        const char* name;
        Json header;
        std::optional<std::string> chave;
        const char* titulo;
    } casos[] = {
        {"no title", Json::object(), std::nullopt, "CONTROLE DE RASTREABILIDADE BOVINO / CURRAL"},
        {"blank titles",
         {{"titulo_rastreabilidade_bovino", "  "}},
         std::nullopt,
         "CONTROLE DE RASTREABILIDADE BOVINO / CURRAL"},
        {"subida only", {{"titulo_descida", ""}, {"titulo_subida", "SUBIDA DO DIA"}}, std::nullopt, "SUBIDA DO DIA"},
        {"table order wins",
         {{"titulo_currais", "CURRAIS"}, {"titulo_tavernil", "TAVERNIL"}},
         std::nullopt,
         "TAVERNIL"},
        {"a model's own title key",
         {{"titulo_tavernil", "TAVERNIL"}, {"titulo_descida", "MINHA DESCIDA"}},
         "titulo_descida",
         "MINHA DESCIDA"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(titulo_da_previa(c.header, c.chave), c.titulo);
    }
    // The loop checks only the choice of title; this shows that the chosen one reaches the printed
    // page.
    const fs::path pdf = _gerar_pdf_preview({{"titulo_subida", "SUBIDA DO DIA"}}, pasta / "p.pdf");
    EXPECT_NE(pdf_text(pdf).find("SUBIDA DO DIA"), std::string::npos);
}

TEST_F(HeaderPreview, PrintsTheHeaderOverTheSampleBatches) {
    // One logo size has a decimal comma and the other is no number at all; the page and its logo
    // must still come out.
    const Json h = {{"estabelecimento", "FRIGO X"}, {"sie", "123"},           {"endereco", "RUA A, 10"},
                    {"municipio", "IPIRA"},         {"logo_width_cm", "4,2"}, {"logo_height_cm", "abc"}};
    const fs::path pdf = _gerar_pdf_preview(h, pasta / "p.pdf");
    const auto info = pdf_info(pdf);
    EXPECT_EQ(info.pages, 1);
    // 297 mm x 72 / 25.4 = 841.89 pt.
    EXPECT_NEAR(info.width_pt, 841.89, 0.1) << "A4 landscape";
    const std::string t = pdf_text(pdf);
    // The date, 654321 and FAZENDA ALVORADA are not in h, so finding them proves that the sample
    // data was printed too.
    for (const char* v : {"ESTABELECIMENTO: FRIGO X", "SIE: 123", "ENDEREÇO: RUA A, 10", "DATA: 01/01/2026",
                          "MUNICÍPIO: IPIRA", "654321", "FAZENDA ALVORADA", "PROPRIETÁRIO (DESTINO)"})
        EXPECT_NE(t.find(v), std::string::npos) << v;
    EXPECT_EQ(pdf_images(pdf).size(), 1u) << "the shipped logo";

    const fs::path sem_logo = _gerar_pdf_preview({{"logo_path", "/nao/existe.png"}}, pasta / "q.pdf");
    // A path outside the company's folder falls back to the shipped logo; drawn, not "[LOGO]".
    EXPECT_EQ(pdf_images(sem_logo).size(), 1u);
}

TEST(HeaderPreviewDados, SampleRecords) {
    const TextTable t = _dados_exemplo_rastreabilidade();
    // Stops here on a wrong count, since the checks below read row 1, the second one.
    ASSERT_EQ(t.row_count(), 2u);
    EXPECT_EQ(t.get(0, "CURRAL"), "01");
    EXPECT_EQ(t.get(1, "NOME DA FAZENDA"), "FAZENDA SÃO JOSÉ");
    EXPECT_EQ(t.get(1, "TOTAL"), "6");
    EXPECT_EQ(rotulo_campo("titulo_descida"), "Título Descida:");
    EXPECT_EQ(rotulo_campo("logo_width_cm"), "Largura logo (cm):");
    // A key without a label of its own is shown as the key followed by a colon.
    EXPECT_EQ(rotulo_campo("outra"), "outra:");
}
