// The brand register by city and the closed brands as files: the locked
// read-modify-write, the CSV mirror, the rules of the single-brand and batch
// operations, the tree's filters and the selection window's search.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "store/registers/ferros_busca.hpp"
#include "store/registers/ferros_cidade_store.hpp"
#include "store/registers/ferros_fechados_store.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Dereferences the parse result unchecked, so the text passed in has to be valid JSON.
Json parse(const std::string& text) { return *json_utils::parse(text); }

// Gives each test its own temporary folder, created before the body and removed with its contents
// afterwards, so register, mirror and leftovers of one test can't reach another.
class FerrosStoreTest : public ::testing::Test {
protected:
    void SetUp() override { dir = test_support::make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path registro() const { return dir / "ferros_cidade.json"; }
    // The tests hand the store just the register's path; the mirror is expected beside it, with
    // the same name and a .csv ending.
    fs::path espelho() const { return dir / "ferros_cidade.csv"; }
    fs::path dir;
};

// Reduces brands to their text form, so a stored number 745 and a stored "745" compare alike.
// Tests that care about the stored type compare the JSON itself.
std::vector<std::string> textos(const Json& ferros) {
    std::vector<std::string> out;
    for (const auto& f : ferros) out.push_back(ferros_cidade::texto_ferro(f));
    return out;
}

}  // namespace

// ---- files ----

TEST_F(FerrosStoreTest, UpdateWritesRegisterAndMirrorUnderOneLock) {
    ASSERT_TRUE(ferros_cidade::garantir_existe(registro()));
    EXPECT_EQ(read_file(registro()), "[]");

    // The callback edits the parsed register in place, and its answer decides whether anything is
    // written.
    const auto r = ferros_cidade::atualizar(registro(), [](Json& d) {
        ferros_cidade::adicionar(d, "SÃO FELIX", {"12", "A,1"});
        return true;
    });
    ASSERT_TRUE(r) << r.message;
    const std::string texto = read_file(registro());
    // The cast matters: where char is signed, a 0xEF byte would be negative and the comparison
    // could not detect it.
    EXPECT_NE(static_cast<unsigned char>(texto[0]), 0xEF) << "no byte-order mark";
    // Pins the layout as well as the content: four spaces per level, and accented letters written
    // as UTF-8 instead of escapes.
    EXPECT_NE(texto.find("\n    {\n        \"cidade\": \"SÃO FELIX\""), std::string::npos) << texto;
    // One row per brand, with the city repeated. The brand holding a comma is quoted, and there is
    // no line break after the last row.
    EXPECT_EQ(read_file(espelho()), "Cidade,Ferro\nSÃO FELIX,12\nSÃO FELIX,\"A,1\"");

    // A change that answers false writes nothing.
    write_file(espelho(), "x");
    // The mirror was overwritten with "x" beforehand, so a needless rewrite would show here, while
    // the call itself still reports success.
    ASSERT_TRUE(ferros_cidade::atualizar(registro(), [](Json&) { return false; }));
    EXPECT_EQ(read_file(espelho()), "x");
}

// A cell starting with =, +, - or @ gets a leading apostrophe, because a spreadsheet would
// otherwise read it as a formula. Quotes inside a cell are doubled. Entries that aren't objects,
// and cities whose brands aren't a list, yield no row.
TEST_F(FerrosStoreTest, MirrorQuotesAndNeutralisesCells) {
    const Json dados = parse(R"([
        {"cidade": "A, B", "ferros": ["=1+1", "+5", "-3", "@x", "diz \"oi\"", 745]},
        "solto",
        {"cidade": "C", "ferros": "não é lista"}
    ])");
    EXPECT_EQ(ferros_cidade::texto_espelho(dados),
              "Cidade,Ferro\n\"A, B\",'=1+1\n\"A, B\",'+5\n\"A, B\",'-3\n\"A, B\",'@x\n"
              "\"A, B\",\"diz \"\"oi\"\"\"\n\"A, B\",745");
    EXPECT_EQ(ferros_cidade::texto_espelho(Json::array()), "Cidade,Ferro");
}

TEST_F(FerrosStoreTest, ReadAcceptsBomOlderShapesAndReportsMissingOrBroken) {
    // The byte-order mark is skipped on reading, though the store writes none. In this list shape
    // the number 1 stays a number.
    write_file(registro(), "\xEF\xBB\xBF[{\"cidade\": \"X\", \"ferros\": [1]}]");
    auto l = ferros_cidade::ler(registro());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.dados, parse(R"([{"cidade": "X", "ferros": [1]}])"));

    // The older shape is an object keyed by city. It becomes a list in file order: keys are
    // trimmed, numbers turn into text, an empty key becomes "Sem cidade", and a value that isn't a
    // list leaves the city with no brands.
    write_file(registro(), R"({" Valente ": [7, "8"], "": ["9"], "Nada": 3})");
    l = ferros_cidade::ler(registro());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.dados, parse(R"([{"cidade": "Valente", "ferros": ["7", "8"]},
                                 {"cidade": "Sem cidade", "ferros": ["9"]},
                                 {"cidade": "Nada", "ferros": []}])"));

    write_file(registro(), "[{");
    l = ferros_cidade::ler(registro());
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.erro.find("ferros_cidade.json"), std::string::npos);
    // The callback answers true, so the refusal has to come from the failed read.
    const auto r = ferros_cidade::atualizar(registro(), [](Json&) { return true; });
    EXPECT_FALSE(r);
    EXPECT_EQ(read_file(registro()), "[{") << "a broken register is never overwritten";

    fs::remove(registro());
    // A missing register reads as success by default. Passing false makes its absence an error,
    // for reading and updating alike, and the refused update must not create the file.
    EXPECT_TRUE(ferros_cidade::ler(registro()).ok);
    EXPECT_FALSE(ferros_cidade::ler(registro(), false).ok);
    EXPECT_FALSE(ferros_cidade::atualizar(
        registro(), [](Json&) { return true; }, false));
    EXPECT_FALSE(fs::exists(registro()));
}

TEST_F(FerrosStoreTest, FailedWriteLeavesRegisterAsItWas) {
    write_file(registro(), R"([{"cidade": "X", "ferros": ["1"]}])");
    test_support::ArquivoSomenteLeitura trava(registro());
    // Without a working lock the write would succeed and the test would prove nothing, so it is
    // skipped.
    if (!trava.travado()) GTEST_SKIP() << "this machine cannot lock the file";
    const auto r = ferros_cidade::atualizar(registro(), [](Json& d) {
        ferros_cidade::adicionar(d, "X", {"2"});
        return true;
    });
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(read_file(registro()), R"([{"cidade": "X", "ferros": ["1"]}])");
    // A failed write also has to clear away any temporary file it made in the folder.
    EXPECT_TRUE(test_support::temporaries_in(dir).empty());
}

// Four threads add 50 brands each, every thread to its own city, so no addition is refused as a
// duplicate and the total must be 200. If the read happened outside the lock, two writers could
// start from the same content and the later one would erase the other's brand.
TEST_F(FerrosStoreTest, ConcurrentWritersLoseNoChange) {
    ASSERT_TRUE(ferros_cidade::garantir_existe(registro()));
    std::vector<std::thread> escritores;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop changes it while earlier threads are still
        // running.
        escritores.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                // The result isn't checked here; an update that failed would show as a total below
                // 200.
                ferros_cidade::atualizar(registro(), [&](Json& d) {
                    ferros_cidade::adicionar(d, "CIDADE " + std::to_string(t), {std::to_string(i)});
                    return true;
                });
            }
        });
    }
    // All writers have to finish before the read, or the count could miss brands still on their
    // way.
    for (auto& e : escritores) e.join();
    const auto l = ferros_cidade::ler(registro());
    ASSERT_TRUE(l.ok);
    std::size_t total = 0;
    for (const auto& e : l.dados) total += e["ferros"].size();
    EXPECT_EQ(total, 200u);
}

// ---- single-brand rules ----

TEST(FerrosRegras, AddComparesTextFormsAndNormalisedCities) {
    Json d = parse(R"([{"cidade": "Serrinha - BA", "ferros": [745, "12"]}])");
    // The empty piece is dropped and "12.0" counts as "12", leaving 745, 12, 12, 13, 13. The first
    // 13 is added, and the second is already there by then, so it is reported as existing.
    // "SERRINHA" finds "Serrinha - BA", which keeps its spelling, and 745 stays a number.
    const auto r = ferros_cidade::adicionar(d, "SERRINHA", ferros_cidade::pecas_ferro("745, 12, 12.0, , 13, 13"));
    EXPECT_EQ(r.adicionados, std::vector<std::string>({"13"}));
    EXPECT_EQ(r.existentes, std::vector<std::string>({"745", "12", "12", "13"}));
    EXPECT_EQ(d, parse(R"([{"cidade": "Serrinha - BA", "ferros": [745, "12", "13"]}])"));

    ferros_cidade::adicionar(d, "VALENTE", {"1"});
    EXPECT_EQ(d.back(), parse(R"({"cidade": "VALENTE", "ferros": ["1"]})")) << "a new city goes at the end";
}

TEST(FerrosRegras, RenameMoveAndDelete) {
    using ferros_cidade::Renomeacao;
    Json d = parse(R"([{"cidade": "SERRINHA", "ferros": [745, "12", "13"]}, {"cidade": "VALENTE", "ferros": ["12"]}])");
    // The new name is checked against the brands of the same city, found here despite the lower
    // case. An absent brand and an absent city give the same answer, nao_encontrado.
    EXPECT_EQ(ferros_cidade::renomear(d, "12", "13", "serrinha"), Renomeacao::duplicado);
    EXPECT_EQ(ferros_cidade::renomear(d, "99", "98", "SERRINHA"), Renomeacao::nao_encontrado);
    EXPECT_EQ(ferros_cidade::renomear(d, "1", "2", "ARACI"), Renomeacao::nao_encontrado);
    // The stored number 745 is found by its text, and the new name is stored as text.
    EXPECT_EQ(ferros_cidade::renomear(d, "745", "746", "SERRINHA"), Renomeacao::renomeado);
    EXPECT_EQ(textos(d[0]["ferros"]), std::vector<std::string>({"746", "12", "13"})) << "the place is kept";

    // A brand that stands only in another city may be taken by a rename.
    EXPECT_EQ(ferros_cidade::renomear(d, "12", "A12", "VALENTE"), Renomeacao::renomeado);

    // Moving the last brand of a city removes its entry; the destination compares normalised.
    ferros_cidade::mover(d, "A12", "VALENTE", "SERRINHA");
    EXPECT_EQ(d, parse(R"([{"cidade": "SERRINHA", "ferros": ["746", "12", "13", "A12"]}])"));
    // ARACI has no entry yet, so the move creates one at the end, spelled as given.
    ferros_cidade::mover(d, "13", "SERRINHA", "ARACI");
    EXPECT_EQ(d.back(), parse(R"({"cidade": "ARACI", "ferros": ["13"]})"));

    // Deleting ARACI's last brand drops the city too, so the repeated call finds nothing and
    // answers false.
    EXPECT_TRUE(ferros_cidade::excluir(d, "13", "araci"));
    EXPECT_EQ(d.size(), 1u);
    EXPECT_FALSE(ferros_cidade::excluir(d, "13", "ARACI"));
}

TEST(FerrosRegras, BatchMoveFindsNumbersLeadingZerosAndExactText) {
    Json d = parse(R"([
        {"cidade": "SERRINHA", "ferros": ["012", 7, "08", "A12"]},
        {"cidade": "Serrinha - BA", "ferros": ["77"]},
        {"cidade": "VALENTE", "ferros": ["5"]}
    ])");
    // Each request is looked up by source city and brand; "012", 7 and "77" are found, hence 3.
    // Every spelling of Valente leads to the existing entry, where brands are appended in request
    // order and 7 remains a number. The second Serrinha entry is left empty and disappears.
    const int movidos = ferros_cidade::mover_lote(d, {
                                                         {"012", "SERRINHA", "Valente - BA"},   // exact text
                                                         {"7", "SERRINHA", "valente"},          // a stored number
                                                         {"8", "SERRINHA", "VALENTE"},          // "08" is not "8"
                                                         {"77", "SERRINHA", "VALENTE"},         // the second entry
                                                         {"A12", "SERRINHA", "SERRINHA - BA"},  // same city: skipped
                                                         {"99", "SERRINHA", "VALENTE"},         // not there
                                                     });
    EXPECT_EQ(movidos, 3);
    EXPECT_EQ(d, parse(R"([
        {"cidade": "SERRINHA", "ferros": ["08", "A12"]},
        {"cidade": "VALENTE", "ferros": ["5", "012", 7, "77"]}
    ])"));

    // The city has two entries and the brand sits in the second, so a search that stopped at the
    // first would miss it. The emptied entry goes, and the first stays as it was.
    Json e = parse(R"([{"cidade": "SERRINHA", "ferros": ["1"]}, {"cidade": "SERRINHA", "ferros": ["77"]}])");
    EXPECT_TRUE(ferros_cidade::apagar_do_lote(e, "77", "Serrinha - BA"));
    EXPECT_EQ(e, parse(R"([{"cidade": "SERRINHA", "ferros": ["1"]}])"));
    EXPECT_FALSE(ferros_cidade::apagar_do_lote(e, "77", "SERRINHA"));
}

// Numeric brands come first, by value, so "010" ranks with "10"; equal values keep file order,
// which puts 2/B before 2/A. Brands that aren't numbers follow.
TEST(FerrosRegras, ItemsOrderByNumberKeepingFileOrder) {
    const Json d =
        parse(R"([{"cidade": "B", "ferros": ["10", "A", "2"]}, {"cidade": "A", "ferros": [2, "010", "Z"]}])");
    std::vector<std::string> visto;
    for (const auto& i : ferros_cidade::itens(d)) visto.push_back(i.ferro + "/" + i.cidade);
    EXPECT_EQ(visto, std::vector<std::string>({"2/B", "2/A", "10/B", "010/A", "A/B", "Z/A"}));
}

// ---- searches ----

namespace {

// Runs the tree's two steps, register to cities and then the filters, and prints each city as one
// line. The first filter is for the city, the second for the brand; a city without brands prints
// as "X:".
std::vector<std::string> arvore(const Json& doc, const std::string& fc, const std::string& ff) {
    std::vector<std::string> out;
    for (const auto& c : ferros_busca::filtrar(ferros_busca::cidades_do_registro(doc), fc, ff)) {
        std::string linha = c.cidade + ":";
        for (const auto& f : c.ferros) linha += " " + f.texto;
        out.push_back(linha);
    }
    return out;
}

}  // namespace

// "10" matches by value, so it finds 010 and 0010 but not 100. "5" matches at the start, so 51 and
// 5A are found but not 15. Letter case is ignored, "000" finds itself, and "0" finds nothing.
TEST(FerrosBusca, TreeBrandFilterAndOrder) {
    const Json d = parse(R"([{"cidade": "X", "ferros": ["5", "10", "010", "0010", "100", "15", "51", "5A", "000"]}])");
    struct Caso {
        const char* filtro;
        const char* esperado;
    } casos[] = {
        {"010", "X: 10 010 0010"}, {"10", "X: 10 010 0010"}, {"5", "X: 5 51 5A"},
        {"5a", "X: 5A"},           {"000", "X: 000"},        {"0", ""},
    };
    for (const auto& c : casos) {
        const auto r = arvore(d, "", c.filtro);
        // A city whose brands were all filtered out is gone from the result, so an empty result
        // stands for no match.
        EXPECT_EQ(r.empty() ? "" : r.front(), c.esperado) << c.filtro;
    }
    // When all of a city's brands are numbers they sort by value. One brand such as "1A" switches
    // the whole city to text order, which puts 10 before 2.
    EXPECT_EQ(arvore(parse(R"([{"cidade": "X", "ferros": ["2", "10", "1"]}])"), "", ""),
              std::vector<std::string>({"X: 1 2 10"}));
    EXPECT_EQ(arvore(parse(R"([{"cidade": "X", "ferros": ["2", "10", "1A"]}])"), "", ""),
              std::vector<std::string>({"X: 10 1A 2"}));
}

// A bare value goes under "Sem cidade" and an object without a city under "Desconhecida". "ARACI"
// and "Araci" remain separate here, although the store's rules ignore case when comparing cities.
TEST(FerrosBusca, TreeShapesCitiesAndCityFilter) {
    const Json lista = parse(R"([
        {"cidade": "valente", "ferros": [745]}, 33, {"ferros": ["9"]},
        {"cidade": "ARACI", "ferros": []}, {"cidade": "Araci", "ferros": ["2"]}
    ])");
    EXPECT_EQ(arvore(lista, "", ""),
              std::vector<std::string>({"ARACI:", "Araci: 2", "Desconhecida: 9", "Sem cidade: 33", "valente: 745"}));
    // The city filter ignores case. Both spellings pass it, but the one without brands drops out
    // once a brand is asked for.
    EXPECT_EQ(arvore(lista, "ara", "2"), std::vector<std::string>({"Araci: 2"}));
    EXPECT_EQ(arvore(lista, "", "9999"), std::vector<std::string>{}) << "no explanatory row";
    EXPECT_EQ(arvore(parse(R"({"B": ["1"], " A ": [2], "": ["3"], "C": 4})"), "", ""),
              std::vector<std::string>({"A: 2", "B: 1", "C:", "Sem cidade: 3"}));
    // A document that is neither list nor object gives no cities instead of failing.
    EXPECT_TRUE(arvore(parse("42"), "", "").empty());
}

// This search is looser than the tree's for a single digit: "5" also finds "15". "10" still goes
// by value, leaving out 100 and 110, and an empty search matches everything.
TEST(FerrosBusca, SelectionSearch) {
    const std::vector<std::string> ferros = {"10", "010", "100", "110", "5", "15", "50", "a12"};
    auto achados = [&](const std::string& busca) {
        std::vector<std::string> out;
        for (const auto& f : ferros)
            if (ferros_busca::casa_busca(f, busca)) out.push_back(f);
        return out;
    };
    EXPECT_EQ(achados("10"), std::vector<std::string>({"10", "010"}));
    EXPECT_EQ(achados("5"), std::vector<std::string>({"5", "15", "50"}));
    EXPECT_EQ(achados("a12"), std::vector<std::string>({"a12"}));
    EXPECT_EQ(achados("").size(), ferros.size());
}

// ---- closed brands ----

TEST(FerrosFechados, OlderShapesSpeciesKeysAndPairs) {
    using ferros_fechados::Entrada;
    // Plain strings, objects and numbers may be mixed. A missing species becomes "Bovino", the
    // brand is trimmed, and an entry with an empty brand is dropped even when it has a species.
    EXPECT_EQ(ferros_fechados::converter(parse(R"(["745", {"ferro": " 12 "}, {"ferro": "", "especie": "X"}, 9])")),
              std::vector<Entrada>({{"745", "Bovino"}, {"12", "Bovino"}, {"9", "Bovino"}}));
    // In the object shape the keys are the brands; true and 1 both count as closed.
    EXPECT_EQ(ferros_fechados::converter(parse(R"({"3": true, "4": 1})")),
              std::vector<Entrada>({{"3", "Bovino"}, {"4", "Bovino"}}));
    // The key folds case, accents and outer spaces, so different spellings compare equal; an empty
    // species falls back to BOVINO.
    for (const char* e : {"Suíno", "SUINO", " suíno "}) EXPECT_EQ(ferros_fechados::chave_especie(e), "SUINO");
    EXPECT_EQ(ferros_fechados::chave_especie(""), "BOVINO");

    std::vector<Entrada> v = {{"745", "SUINO"}, {"745", "Bovino"}, {"745", "Suíno"}};
    // A brand is identified together with its species key, so this pair already exists. Removal
    // takes both spellings, hence 2, and leaves the Bovino entry with the same number.
    EXPECT_FALSE(ferros_fechados::adicionar(v, "745", "Suíno"));
    EXPECT_EQ(ferros_fechados::remover(v, "745", "suino"), 2);
    EXPECT_EQ(v, std::vector<Entrada>({{"745", "Bovino"}}));
}

TEST_F(FerrosStoreTest, ClosedBrandsWriteConvertsTheFile) {
    const fs::path f = dir / "ferros_fechados_principal.json";
    write_file(f, R"(["745"])");
    // Passes on adicionar's answer as the callback's own. Writing also converts the old entry:
    // "745" comes back as an object with its default species.
    ASSERT_TRUE(ferros_fechados::atualizar(f, [](auto& e) { return ferros_fechados::adicionar(e, "12", "Suíno"); }));
    EXPECT_EQ(parse(read_file(f)),
              parse(R"([{"ferro": "745", "especie": "Bovino"}, {"ferro": "12", "especie": "Suíno"}])"));
    EXPECT_NE(read_file(f).find("\"Suíno\""), std::string::npos) << "non-ASCII kept";
    write_file(f, "{broken");
    // Even with a callback that answers true, a file that can't be parsed is refused and keeps its
    // text.
    EXPECT_FALSE(ferros_fechados::atualizar(f, [](auto&) { return true; }));
    EXPECT_EQ(read_file(f), "{broken");
}
