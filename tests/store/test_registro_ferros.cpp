// The one reader of the brand register's JSON: entries in file order, brands
// as text without a trailing ".0", damaged text refused.

#include <gtest/gtest.h>

#include "store/registers/registro_ferros.hpp"

using namespace registro_ferros;

TEST(RegistroFerros, ReadsEntriesAndBrandTexts) {
    // A byte order mark and a space before the array are skipped. The loose text "solto" gives no
    // entry, so four elements leave three entries.
    const LeituraRegistro r = ler_registro_ferros(
        "\xEF\xBB\xBF [{\"cidade\": \" São Félix - BA \", \"ferros\": [12.0, \"12A\", \" 745.0 \", \"10.05\", 7, "
        "null, \"\"]},"
        " {\"cidade\": 3, \"ferros\": \"45\"}, \"solto\", {\"ferros\": [\"9\"]}]");
    ASSERT_TRUE(r.ok) << r.erro;
    ASSERT_EQ(r.entradas.size(), 3u);
    EXPECT_EQ(r.entradas[0].cidade, "São Félix - BA");
    EXPECT_EQ(r.entradas[0].ferros, (std::vector<std::string>{"12", "12A", "745", "10.05", "7"}));
    // The empty brand text is left out too, but it does not raise this count.
    EXPECT_EQ(r.ferros_ignorados, 1u);  // the null
    EXPECT_TRUE(r.entradas[1].cidade_nao_texto);
    EXPECT_FALSE(r.entradas[1].ferros_em_lista);
    EXPECT_EQ(r.entradas[2].cidade, std::nullopt);
    EXPECT_EQ(r.entradas[2].ferros, (std::vector<std::string>{"9"}));

    EXPECT_FALSE(ler_registro_ferros("[{\"cidade\": ").ok);
    // Valid JSON that is not a list succeeds with no entries; cut text and a file that cannot be
    // opened fail.
    const LeituraRegistro objeto = ler_registro_ferros("{\"cidade\": \"X\"}");
    EXPECT_TRUE(objeto.ok);
    EXPECT_TRUE(objeto.entradas.empty());
    EXPECT_FALSE(ler_registro_ferros_arquivo("/nao/existe/ferros_cidade.json").ok);

    // One trailing ".0" is cut, not more: "1.0.0" keeps "1.0", and ".0" alone becomes empty.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"745.0", "745"}, {"10.05", "10.05"}, {" 12 ", "12"}, {"1.0.0", "1.0"}, {".0", ""}})
        EXPECT_EQ(texto_do_ferro(in), out) << in;
}
