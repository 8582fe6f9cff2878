// The GTA portal reader and the prefill hand-off file, over real files and a
// real HTTP portal on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/net/http_client.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/history_rows.hpp"
#include "store/gta/db_gta.hpp"
#include "support/fake_peer.hpp"
#include "support/gta_page.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace gp = server::gta_portal;
using test_support::read_file;
using test_support::write_file;

// Reload comes before the path lookup because the path is read from the config. It is worked out
// once per test, so a test that changes the environment afterwards can't rely on `path` still
// being the file in use.
class Prefill : public ::testing::Test {
protected:
    void SetUp() override {
        config::reload();
        path = config::get_company_gta_prefill_path("ACME");
    }
    test_support::TestEnv env;
    fs::path path;
};

// Ten keys, differing from what the file should hold: ferro, serie and texto_bruto are extra,
// importado_em is absent, and source_url comes first instead of last. The stray spaces in gta and
// the spaces and newline in fazenda give the text clean-up something to do.
Json full_payload() {
    return Json{{"source_url", "https://gta.adab.ba.gov.br/x?id=1"},
                {"gta", " 12345678 "},
                {"ferro", "X9"},
                {"serie", "A"},
                {"fazenda", "Faz.   Boa\nVista"},
                {"municipio", "Feira de Santana"},
                {"prop_origem", "José"},
                {"prop_destino", "Frigorífico"},
                {"especie", "Bovino"},
                {"texto_bruto", "..."}};
}

// The comparison is on order as well as names, so it relies on Json keeping insertion order;
// sorted keys would put especie first and fail.
TEST_F(Prefill, FileHoldsExactlyTheEightKeysInOrder) {
    gp::_save_gta_prefill_payload(full_payload(), "ACME");
    const Json stored = Json::parse(read_file(path));
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"gta", "fazenda", "prop_origem", "municipio", "prop_destino", "especie",
                                              "importado_em", "source_url"}));
    EXPECT_EQ(stored["gta"], "12345678");
    // The run of three spaces and the newline each shrink to one space, so a value stays on a
    // single line.
    EXPECT_EQ(stored["fazenda"], "Faz. Boa Vista");
    EXPECT_EQ(stored["importado_em"], "") << "a missing field is empty text";
    // The raw text is searched rather than `stored`, because parsing would turn an escaped é back
    // into the letter and hide the difference.
    EXPECT_NE(read_file(path).find("José"), std::string::npos) << "non-ASCII kept as it is";
    EXPECT_NE(read_file(path).find("\n  \"gta\""), std::string::npos) << "indented by 2";
}

// The answer repeats only five of the stored fields; especie, importado_em and source_url go to
// the file without being echoed to the caller.
TEST_F(Prefill, LocalDeliveryAnswersAndStampsTheTime) {
    const Json answer = gp::_deliver_gta_prefill_locally(full_payload(), "ACME");
    EXPECT_EQ(answer, (Json{{"success", true},
                            {"delivery", "local_file"},
                            {"message", "Dados da GTA enviados ao desktop."},
                            {"payload",
                             {{"gta", "12345678"},
                              {"fazenda", "Faz. Boa Vista"},
                              {"prop_origem", "José"},
                              {"municipio", "Feira de Santana"},
                              {"prop_destino", "Frigorífico"}}}}));
    const Json stored = Json::parse(read_file(path));
    // The clock differs on each run, so only the length is compared: 10 characters of date, a
    // separator and 8 of time make 19.
    EXPECT_EQ(stored["importado_em"].get<std::string>().size(), 19u) << stored.dump();
    EXPECT_FALSE(stored.contains("ferro"));
}

// Popping is read and remove in one step: nothing before the delivery, the payload on the first
// pop, an empty object on the second.
TEST_F(Prefill, PopHandsThePayloadOutOnce) {
    EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME"), Json::object()) << "no file";
    gp::_deliver_gta_prefill_locally(full_payload(), "ACME");
    const Json first = gp::_pop_gta_prefill_payload("ACME");
    EXPECT_EQ(first["gta"], "12345678");
    EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME"), Json::object());
    EXPECT_FALSE(fs::exists(path));
    // The sibling name with the .consumed suffix must be gone too, so a finished pop leaves
    // neither file behind.
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".consumed")));
}

// Three ways to have no usable payload: broken JSON, valid JSON that is an array, and a file with
// no bytes. The file is written anew for each round because the pop before it has removed it; a
// bad file must not stay and block later pops.
TEST_F(Prefill, UnreadableOrNonObjectFilesPopAsEmptyAndAreRemoved) {
    for (const char* text : {"{not json", "[1, 2]", ""}) {
        write_file(path, text);
        EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME"), Json::object()) << text;
        EXPECT_FALSE(fs::exists(path)) << text;
    }
}

TEST_F(Prefill, HostedCompaniesHaveTheirOwnFile) {
    env.set("SERVER_MODE", "1");
    // SetUp has already loaded the config without the server mode, so it has to be read again
    // before the first save.
    config::reload();
    gp::_save_gta_prefill_payload(Json{{"gta", "1"}}, "ACME");
    // If both companies shared a file, the BETA pop would take it away and the ACME pop below
    // would find no "1". Popping in the opposite order to saving also rules out a simple queue.
    gp::_save_gta_prefill_payload(Json{{"gta", "2"}}, "BETA");
    EXPECT_EQ(gp::_pop_gta_prefill_payload("BETA")["gta"], "2");
    EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME")["gta"], "1");
}

// Writers and poppers racing: every payload written is either popped exactly
// once or still waiting in the file at the end; none is handed out twice.
TEST_F(Prefill, RacingPopsNeverHandAPayloadOutTwice) {
    constexpr int kWrites = 200;
    // One vector per popper, so the threads can append without a lock.
    std::vector<std::string> popped[3];
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Each payload carries its own number, so a number seen twice can only mean one write was
        // handed out twice.
        for (int i = 0; i < kWrites; ++i) gp::_save_gta_prefill_payload(Json{{"gta", std::to_string(i)}}, "ACME");
        done = true;
    });
    std::vector<std::thread> poppers;
    for (auto& out : popped) {
        // `out` is a reference to an element of `popped`, so the captured reference stays valid
        // after this loop moves on to the next popper.
        poppers.emplace_back([&out, &done] {
            while (!done) {
                Json p = gp::_pop_gta_prefill_payload("ACME");
                if (!p.empty()) out.push_back(p["gta"].get<std::string>());
            }
        });
    }
    // The writer sets `done` after its last save, which lets the poppers leave their loops.
    // Joining them all before reading the vectors makes their unlocked appends visible here.
    writer.join();
    for (auto& t : poppers) t.join();
    std::set<std::string> seen;
    for (const auto& out : popped) {
        // Only duplicates fail the test. How many of the 200 writes were popped is not checked,
        // since that depends on thread timing.
        for (const auto& g : out) EXPECT_TRUE(seen.insert(g).second) << "handed out twice: " << g;
    }
}

// ---- the reader ----

using test_support::FakePeer;
using test_support::PeerAnswer;
using test_support::PeerRequest;

using test_support::kPage;

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        config::reload();
        server::history_rows::_history_cache_invalidate();
        // Retry waits shrink to a hundredth, so the tests that go through a retry stay quick.
        gp::set_retry_wait_scale_for_tests(0.01);
    }
    void TearDown() override {
        gp::set_retry_wait_scale_for_tests(1.0);
        http_client::set_resolver_hook({});
        server::history_rows::_history_cache_invalidate();
    }
    test_support::TestEnv env;
};

// A plain TEST with its own environment, because the Portal fixture allows loopback and the
// loopback rows here need it off.
TEST(GtaUrl, AcceptedBySignsRefusedForInsideAddresses) {
    test_support::TestEnv env;
    env.set("OUTGOING_ALLOW_LOOPBACK", std::nullopt);
    struct Case {
        const char* name;
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"government host with a gta path", "https://www.adab.ba.gov.br/gta", true},
        {"agency host with a parameter", "https://idaron.ro.gov.br/consulta?numero=1", true},
        {"other host, gta word and id", "https://portal.example.com/gta/ver?ID=77", true},
        {"host with gta and chave", "https://gtaonline.example.com/v?chave=abc", true},
        {"gta word without a parameter", "https://portal.example.com/gta/ver", false},
        {"no host", "https:///gta?numero=1", false},
        {"localhost", "http://localhost/gta?numero=1", false},
        {".local host", "http://balanca.local/gta?numero=1", false},
        {"private literal", "http://192.168.0.10/gta?numero=1", false},
        {"loopback literal", "http://127.0.0.1/gta?numero=1", false},
        {"short loopback", "http://127.1/gta?numero=1", false},
        {"loopback as one number", "http://2130706433/gta?numero=1", false},
        {"v4-mapped", "http://[::ffff:127.0.0.1]/gta?numero=1", false},
        {"v6 loopback", "http://[::1]/gta?numero=1", false},
        {"file", "file:///gta?numero=1", false},
        {"ftp", "ftp://adab.ba.gov.br/gta?numero=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gp::_is_likely_gta_url(c.url), c.accepted);
    }
}

TEST_F(Portal, FetchReadsTheFieldsAndCachesPerCompany) {
    FakePeer portal([](const PeerRequest&) { return PeerAnswer{200, kPage}; });
    const std::string url = portal.base() + "/gta/consulta?numero=12345678";
    const Json p = gp::_fetch_gta_payload_from_url(url, "ACME");
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    // Compared with kPageKeys itself, so the payload must follow that list in content and order,
    // even when the list changes.
    EXPECT_EQ(keys, (std::vector<std::string>(std::begin(gp::kPageKeys), std::end(gp::kPageKeys))));
    EXPECT_EQ(p["gta"], "12345678");
    EXPECT_EQ(p["serie"], "K");
    EXPECT_EQ(p["prop_origem"], "José da Silva");
    EXPECT_EQ(p["fazenda"], "Fazenda Boa Vista");
    EXPECT_EQ(p["municipio"], "Feira de Santana");
    EXPECT_EQ(p["prop_destino"], "Frigorífico Tavernil");
    EXPECT_EQ(p["estabelecimento_destino"], "Matadouro Central");
    EXPECT_EQ(p["especie"], "Bovino");
    EXPECT_EQ(p["finalidade"], "Abate");
    EXPECT_EQ(p["source_url"], url);
    EXPECT_EQ(p["texto_bruto"].get<std::string>().find("var x"), std::string::npos) << "scripts are not text";
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(portal.requests()[0].header("user-agent").rfind("Mozilla/5.0 (Windows NT 10.0", 0), 0u);

    EXPECT_EQ(gp::_fetch_gta_payload_from_url(url, "ACME")["gta"], "12345678");
    EXPECT_EQ(portal.hits(), 1) << "a second reading within 300 s stays off the network";
    gp::_fetch_gta_payload_from_url(url, "BETA");
    EXPECT_EQ(portal.hits(), 2) << "another company reads again";
}

// Runs the call and returns the ApiError detail as text, filling `status` when asked. Without an
// error it returns a marker that no expected message equals and leaves `status` untouched; an
// exception of another type passes through and fails the test.
std::string api_error_text(const std::function<void()>& call, int* status = nullptr) {
    try {
        call();
    } catch (const server::ApiError& e) {
        if (status) *status = e.status();
        return e.detail().get<std::string>();
    }
    return "(no error)";
}

TEST_F(Portal, InsideAddressesAreRefusedWithoutARequest) {
    FakePeer portal([](const PeerRequest&) { return PeerAnswer{200, kPage}; });
    // The peer's real port goes into the loopback spellings, so a request that slipped through
    // could reach it and show up in hits().
    const std::string p = std::to_string(portal.port());
    {
        // A second environment for this block only. Loopback has to be allowed again after it, or
        // the last fetch of this test could not reach the portal.
        test_support::TestEnv off;
        off.set("OUTGOING_ALLOW_LOOPBACK", std::nullopt);
        http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
            if (host == "gta.adab.ba.gov.br") return std::vector<std::string>{"10.0.0.5"};
            return std::nullopt;
        });
        for (const std::string& url :
             {portal.base() + "/gta/consulta?numero=12345678", "http://127.1:" + p + "/gta?numero=1",
              "http://2130706433:" + p + "/gta?numero=1", "http://[::ffff:127.0.0.1]:" + p + "/gta?numero=1",
              "http://[::1]:" + p + "/gta?numero=1", std::string("file:///gta?numero=1"),
              "http://gta.adab.ba.gov.br:" + p + "/gta?numero=1"}) {
            SCOPED_TRACE(url);
            int status = 0;
            EXPECT_EQ(api_error_text([&] { gp::_fetch_gta_payload_from_url(url, "ACME"); }, &status),
                      gp::kInvalidGtaUrl);
            EXPECT_EQ(status, 400);
        }
        EXPECT_EQ(portal.hits(), 0);
    }
    // The first address is allowed here and only the Location is not, so each hop needs its own
    // check. The target keeps the gta path and numero, leaving its link-local address as the
    // reason to refuse.
    FakePeer redirecting([](const PeerRequest&) {
        return PeerAnswer{302, "", {{"Location", "http://169.254.169.254/gta?numero=1"}}};
    });
    EXPECT_EQ(api_error_text([&] { gp::_fetch_gta_payload_from_url(redirecting.base() + "/gta?numero=1"); }),
              gp::kInvalidGtaUrl)
        << "a redirect to the metadata address is refused";

    // Both spellings are set because clients differ in which one they read. A fetch that obeyed
    // either would land on the redirecting peer and get a 302 in place of the page.
    env.set("http_proxy", redirecting.base());
    env.set("HTTP_PROXY", redirecting.base());
    EXPECT_EQ(gp::_fetch_gta_payload_from_url(portal.base() + "/gta/consulta?numero=12345678")["gta"], "12345678")
        << "the environment's proxy is never used";
}

TEST_F(Portal, ServerErrorsRetryOnceThenNameTheAgency) {
    int calls = 0;
    // The first request gets 503 and the second the page, so success with two hits proves exactly
    // one retry.
    FakePeer flaky([&](const PeerRequest&) { return ++calls == 1 ? PeerAnswer{503, "x"} : PeerAnswer{200, kPage}; });
    EXPECT_EQ(gp::_fetch_gta_payload_from_url(flaky.base() + "/gta?numero=1")["gta"], "12345678");
    EXPECT_EQ(flaky.hits(), 2);

    // A portal that stays down gets the same two requests, and then the caller sees a 503 with a
    // message to try again later.
    FakePeer down([](const PeerRequest&) { return PeerAnswer{503, "x"}; });
    int status = 0;
    EXPECT_EQ(api_error_text([&] { gp::_fetch_gta_payload_from_url(down.base() + "/gta?numero=1"); }, &status),
              "O site da ADAB está com instabilidade (erro interno do portal). Aguarde alguns minutos e tente "
              "novamente.");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(down.hits(), 2);
    EXPECT_STREQ(gp::AdabIndisponivelError::kCode, "adab_indisponivel");

    FakePeer missing([](const PeerRequest&) { return PeerAnswer{404, "x"}; });
    EXPECT_NE(api_error_text([&] { gp::_fetch_gta_payload_from_url(missing.base() + "/gta?numero=1"); }).find("404"),
              std::string::npos);
    EXPECT_EQ(missing.hits(), 1) << "a client error is not retried";

    // The URL carries id and not numero, because a numero can fill gta on its own, as the
    // seven-digit row in FieldRulesOnSmallPages shows.
    FakePeer empty([](const PeerRequest&) { return PeerAnswer{200, "<p>nada aqui</p>"}; });
    EXPECT_EQ(api_error_text([&] { gp::_fetch_gta_payload_from_url(empty.base() + "/gta?id=1"); }),
              "Não foi possível extrair os dados da GTA dessa página.");
}

// The byte E9 followed by a plain letter is not valid UTF-8, which pushes decoding on to the
// declared charset, first from the header and then from the meta tag. The literals are split after
// an escape because \x takes every hex digit that follows and would swallow the c of "cie" or the
// B of "Boi".
TEST(GtaDecoding, Utf8ThenDeclaredCharsetThenWindows1252) {
    EXPECT_EQ(gp::_decode_page("Espécie", "text/html"), "Espécie");
    EXPECT_EQ(gp::_decode_page("Esp\xE9"
                               "cie",
                               "text/html; charset=ISO-8859-1"),
              "Espécie");
    EXPECT_EQ(gp::_decode_page("<meta charset=\"iso-8859-1\">Esp\xE9"
                               "cie",
                               ""),
              "<meta charset=\"iso-8859-1\">Espécie");
    // Bytes 93 and 94 are curly quotes in Windows-1252 but control codes in ISO-8859-1, so this
    // input tells the two fallbacks apart.
    EXPECT_EQ(gp::_decode_page("\x93"
                               "Boi\x94 Esp\xE9"
                               "cie",
                               ""),
              "“Boi” Espécie")
        << "undeclared: Windows-1252";
}

TEST_F(Portal, Latin1PagesDecode) {
    std::string latin1 = kPage;
    latin1 = "<meta charset=\"iso-8859-1\">" + latin1;
    const size_t at = latin1.find("Jos&eacute;");
    // 11 is the length of "Jos&eacute;". The entity becomes one raw Latin-1 byte, so the name
    // comes out right only if the page is decoded by its charset. Should the page text lose that
    // entity, replace throws out_of_range instead of testing nothing.
    latin1.replace(at, 11, "Jos\xE9");
    FakePeer portal([&](const PeerRequest&) {
        return PeerAnswer{200, latin1, {{"Content-Type", "text/html; charset=iso-8859-1"}}};
    });
    EXPECT_EQ(gp::_fetch_gta_payload_from_url(portal.base() + "/gta?numero=1")["prop_origem"], "José da Silva");
}

TEST(GtaReading, FieldRulesOnSmallPages) {
    struct Case {
        const char* name;
        const char* url;
        const char* html;
        const char* key;
        const char* expected;
    };
    // Each row isolates one rule. A bare number in a cell counts as the GTA with eight digits,
    // while 1234567 has seven, so numero=55 from the URL is used. The chave value AB%20C arrives
    // decoded as "AB C". In the next-cell row, the name is found two cells after Origem, past the
    // Nome label.
    const Case cases[] = {
        {"Nº GTA label", "https://x.gov.br/gta", "<p>Nº GTA: 123</p>", "gta", "123"},
        {"eight digits in a table", "https://x.gov.br/gta", "<td>Guia</td><td>87654321</td>", "gta", "87654321"},
        {"seven digits fall back to the seed", "https://x.gov.br/gta?numero=55", "<td>1234567</td>", "gta", "55"},
        {"seed documento", "https://x.gov.br/gta?chave=AB%20C&id=9", "<p>Nº GTA: 1</p>", "documento", "AB C"},
        {"name in the next cell", "https://x.gov.br/gta",
         "<td>Origem:</td><td>Nome:</td><td>Maria Souza</td><td>Destino:</td>", "prop_origem", "Maria Souza"},
        {"razão social destino", "https://x.gov.br/gta", "<p>RAZÃO SOCIAL DESTINO: Frigo Ltda</p>", "prop_destino",
         "Frigo Ltda"},
        {"F3 municipality across lines", "https://x.gov.br/gta",
         "<p>Procedência: fazenda X Município: Irecê</p><p>Marca: 7</p>", "municipio", "Irecê"},
        {"species word alone", "https://x.gov.br/gta", "<p>Lote de suinos</p>", "especie", "Suíno"},
        {"objetivo as purpose", "https://x.gov.br/gta", "<p>Objetivo: Cria</p>", "finalidade", "Cria"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gp::_parse_gta_page_payload(c.url, c.html)[c.key], c.expected);
    }
}

TEST(GtaReading, SpeciesNames) {
    struct Case {
        const char* given;
        const char* species;
    };
    // Case, accents, gender and plural all fold into one singular name, and Bufalos joins
    // Bubalino. Aves is the exception and stays plural.
    const Case cases[] = {{"SUÍNOS", "Suíno"},     {"SUINO", "Suíno"},   {"Bubalinos", "Bubalino"},
                          {"Bufalos", "Bubalino"}, {"Bovina", "Bovino"}, {"BOVINOS", "Bovino"},
                          {"Caprinos", "Caprino"}, {"Ovina", "Ovino"},   {"Equinos", "Equino"},
                          {"Aves", "Aves"},        {"  Aves  ", "Aves"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(gp::_species_from_gta_label(c.given), c.species);
    }
}

TEST(GtaReading, LabelsBlocksAndValues) {
    EXPECT_EQ(gp::_normalize_label("  Procedência:: "), "procedencia");
    const std::string text = "Procedência: Fazenda X\nNome:\nJoão\nDestino:\nNome: Frigo";
    // The block runs from after the start label to before the end label and keeps its inner line
    // breaks. This keeps the origin's Nome apart from the one under Destino, which uses the same
    // label.
    EXPECT_EQ(gp::_extract_line_block(text, {"Procedência:"}, {"Destino:"}), "Fazenda X\nNome:\nJoão");
    // The first Nome is followed by "Cidade: X", which is passed over, and the search goes on to
    // the second Nome and finds Ana.
    EXPECT_EQ(gp::_extract_labeled_value("Nome:\nCidade: X\nNome:\nAna", {"Nome"}), "Ana")
        << "a next line holding another label is no value";
    EXPECT_EQ(gp::_extract_labeled_value("Razao Social\nAna Lima", {"Razão Social"}), "Ana Lima");
    // The same text and pattern give two results: here the dot may cross the line break, which
    // then becomes a space; in the plain version below it stops at the line end, so nothing
    // matches and the result is empty.
    EXPECT_EQ(gp::_extract_first_match_dotall("A: um\ndois B:", {R"(A:\s*(.*?)\s*B:)"}), "um dois");
    EXPECT_EQ(gp::_extract_first_match("A: um\ndois B:", {R"(A:\s*(.*?)\s*B:)"}), "");
}

TEST_F(Portal, StoringAGtaLocally) {
    const Json answer = gp::_store_gta_locally(Json{{"gta", "  998877 "}, {"fazenda", "Boa Vista"}, {"ferro", "Z"}});
    EXPECT_EQ(answer["delivery"], "local_db");
    EXPECT_EQ(answer["message"], "GTA guardada no desktop com sucesso.");
    EXPECT_EQ(answer["payload"]["gta"], "998877");
    EXPECT_EQ(answer["payload"]["importado_em"].get<std::string>().size(), 19u);
    // Looked up by the trimmed number, which shows that the record is stored under the cleaned
    // value and not under "  998877 ".
    EXPECT_TRUE(db_gta::obter_gta_guardada("998877"));
    int status = 0;
    // " -- " is not blank, yet it counts as no number at all, so the store refuses it with a 400.
    EXPECT_EQ(api_error_text(
                  [] {
                      gp::_store_gta_locally(Json{{"gta", " -- "}});
                  },
                  &status),
              "Numero da GTA obrigatorio.");
    EXPECT_EQ(status, 400);
}

}  // namespace
