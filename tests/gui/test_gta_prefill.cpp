// GTA prefills reaching the entry form: the hand-off file and the hosted slot
// (a loopback fake), the skip rule, one application per payload, one question
// to the slot at a time, and the remote record buffer merge.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core/text/time_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "support/http_fake.hpp"
#include "support/test_env.hpp"
#include "ui/form/gta_prefill.hpp"
#include "ui/main_window.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

// Local wall-clock text in whole seconds with no offset, the same form the import-time cases below
// build on.
std::string local_iso(std::chrono::system_clock::time_point t) {
    return time_utils::format_local("%Y-%m-%dT%H:%M:%S", t);
}

// Stamped with the current time, so the age rule lets it through. The text is mostly lower case so
// that a test can see the form upper-case it. Each call stamps anew, so a test that needs two
// identical payloads must keep one copy.
Json payload_de_exemplo() {
    return {{"gta", "ba123"},
            {"fazenda", "faz. boa vista"},
            {"prop_origem", "joão"},
            {"municipio", "serrinha - ba"},
            {"prop_destino", "frigo"},
            {"especie", "Suíno"},
            {"importado_em", local_iso(std::chrono::system_clock::now())},
            {"source_url", "http://x"}};
}

class GtaPrefillTest : public gui_test::JanelaFixture {
protected:
    // The hosted server is the fake; the window opens afterwards.
    void abrir_com(HttpFake& fake) {
        env.set("SERVER_URL", fake.base());
        // The address has to be in the environment before this reload, and both have to come
        // before abrir(), since the window starts asking the server once it is open.
        database::reload_values();
        abrir();
    }
    // Looks for a single-line field first, then a multi-line one. An unknown key gives a marker
    // text, so a comparison fails readably instead of following a null pointer.
    std::string texto(const char* chave) {
        if (auto* e = campo(chave)) return e->text().toStdString();
        if (auto* p = w->campos_entrada_lote.get_as<QPlainTextEdit>(chave)) return p->toPlainText().toStdString();
        return "<sem campo>";
    }
    static void soltar(const Json& payload) { write_file(gta_prefill_file(), payload.dump()); }
};

// An empty object means nothing is waiting in the slot; the same reply also serves the
// acknowledgements.
FakeReply vazio(const FakeRequest&) { return {200, "{}"}; }

TEST_F(GtaPrefillTest, HandOffFileFillsTheFormWithinASecondAndKeepsATypedBrand) {
    HttpFake fake(vazio);
    abrir_com(fake);
    ASSERT_NE(campo("ferro"), nullptr);
    // The payload has no "ferro" key, so this typed value must survive the filling.
    campo("ferro")->setText("745");

    const auto inicio = std::chrono::steady_clock::now();
    soltar(payload_de_exemplo());
    QTRY_VERIFY_WITH_TIMEOUT(texto("gta") == "BA123", 15000);
    // The wait above allows 15 s only so that a slow run ends here with a measured time; the real
    // limit is 1.2 s, counted from before the file is written.
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1200));
    EXPECT_EQ(texto("fazenda"), "FAZ. BOA VISTA");
    EXPECT_EQ(texto("prop_origem"), "JOÃO");
    EXPECT_EQ(texto("prop_destino"), "FRIGO");
    EXPECT_EQ(texto("ferro"), "745");
    // The species lands in a window variable rather than a field, and the search accepts other
    // text around it.
    EXPECT_NE(w->especie_selecionada_var.get().find("Suíno"), std::string::npos);
    EXPECT_FALSE(fs::exists(gta_prefill_file()));
    // The payload is acknowledged to the hosted slot, as the start-up clean was.
    QTRY_VERIFY_WITH_TIMEOUT(!fake.requests_to("/api/gta/prefill/ack").empty(), 15000);
    // The flags live outside the lambda because the macro evaluates it again on each try. A
    // missing "gta" key reads as "?", so it can't pass for the start-up acknowledgement, whose
    // value is empty. The payload's own acknowledgement carries the number as received, "ba123",
    // not the upper-cased form text.
    bool ack_do_inicio = false, ack_da_gta = false;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (auto& r : fake.requests_to("/api/gta/prefill/ack")) {
                const auto corpo = json_utils::parse(r.body);
                if (corpo && corpo->value("gta", "?") == "") ack_do_inicio = true;
                if (corpo && corpo->value("gta", "?") == "ba123") ack_da_gta = true;
            }
            return ack_do_inicio && ack_da_gta;
        }(),
        15000);
}

TEST_F(GtaPrefillTest, ImportTimeDecidesWhetherAPayloadIsApplied) {
    criar();
    const auto inicio = w->_startup_time;
    struct Caso {
        const char* nome;
        // No value means the key is absent, which is a different case from a blank string.
        std::optional<std::string> importado_em;
        bool aplica;
    };
    // The cases put the age limit between 5 and 7 hours before the window opened. A missing or
    // blank date is skipped, while an unreadable one is applied. The last case shows the offset is
    // dropped: on a UTC machine, honouring "-03:00" would move 7 hours before to 4 hours before,
    // and the payload would be accepted.
    const Caso casos[] = {
        {"7 h antes da abertura", local_iso(inicio - std::chrono::hours(7)), false},
        {"5 h antes da abertura", local_iso(inicio - std::chrono::hours(5)), true},
        {"sem data", std::nullopt, false},
        {"data vazia", std::string("  "), false},
        {"data ilegível", std::string("xyz"), true},
        {"com fuso, ignorado", local_iso(inicio - std::chrono::hours(7)) + "-03:00", false},
    };
    for (const auto& c : casos) {
        Json p = payload_de_exemplo();
        p.erase("importado_em");
        if (c.importado_em) p["importado_em"] = *c.importado_em;
        EXPECT_EQ(!_should_skip_gta_prefill(*w, p), c.aplica) << c.nome;
    }
    // "xyz" alone was accepted above, so the skip here comes from having neither a GTA nor a
    // source address.
    EXPECT_TRUE(_should_skip_gta_prefill(*w, Json{{"importado_em", "xyz"}})) << "sem assinatura";
    // The GTA is trimmed and upper-cased; the address, used when there is no GTA, is only trimmed.
    EXPECT_EQ(_gta_prefill_signature(Json{{"gta", " ba1 "}, {"source_url", ""}}), "BA1");
    EXPECT_EQ(_gta_prefill_signature(Json{{"source_url", " u "}}), "u");
}

TEST_F(GtaPrefillTest, SamePayloadByBothRoadsIsAppliedOnceAndUnreadableFileIsSetAside) {
    // One copy serves both roads, so even the import time is identical.
    const Json p = payload_de_exemplo();
    std::atomic<int> entregues{0};
    HttpFake fake([&](const FakeRequest& r) -> FakeReply {
        // fetch_add returns the count before adding, so the fourth question gets the payload and
        // the others get an empty object. The path is tested first, so other requests don't move
        // the count.
        if (r.path == "/api/gta/prefill/retrieve" && entregues.fetch_add(1) == 3) return {200, p.dump()};
        return {200, "{}"};
    });
    abrir_com(fake);
    soltar(p);
    QTRY_VERIFY_WITH_TIMEOUT(texto("gta") == "BA123", 15000);
    // A second application would put "FAZ. BOA VISTA" back over this text.
    campo("fazenda")->setText("DIGITADA");
    // The slot's copy of the same payload arrives later: the form stays.
    QTRY_VERIFY_WITH_TIMEOUT(entregues.load() > 5, 15000);
    QTest::qWait(300);
    EXPECT_EQ(texto("fazenda"), "DIGITADA");
    int acks = 0;
    for (auto& r : fake.requests_to("/api/gta/prefill/ack"))
        if (r.body.find("ba123") != std::string::npos) ++acks;
    EXPECT_EQ(acks, 1);

    write_file(gta_prefill_file(), "{ isto não é json");
    // The suffix is added to the whole file name, and the unreadable content must be kept
    // unchanged under it.
    const fs::path invalido = gta_prefill_file().string() + ".invalido";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(invalido), 15000);
    EXPECT_FALSE(fs::exists(gta_prefill_file()));
    EXPECT_EQ(read_file(invalido), "{ isto não é json");
}

TEST_F(GtaPrefillTest, ASlowSlotNeverHasTwoQuestionsWaiting) {
    // The window's other loops ask the same server: only the slot's questions count.
    std::atomic<int> waiting{0}, most_waiting{0};
    HttpFake fake([&](const FakeRequest& r) -> FakeReply {
        if (r.path == "/api/gta/prefill/retrieve") {
            const int now = ++waiting;
            int seen = most_waiting.load();
            // Raises the recorded maximum without a lock: when the exchange fails, seen is
            // reloaded with the current value, and the loop ends once that is no smaller than now.
            while (now > seen && !most_waiting.compare_exchange_weak(seen, now)) {}
            // Longer than the 4.5 s the test watches, so the first question is still unanswered
            // when the counts are read.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            --waiting;
        }
        return {200, "{}"};
    });
    abrir_com(fake);
    QTest::qWait(4500);
    // The lower bound keeps the test from passing when nothing was asked at all; with the next
    // line it demands exactly one question.
    EXPECT_GE(fake.requests_to("/api/gta/prefill/retrieve").size(), 1u);
    EXPECT_LE(fake.requests_to("/api/gta/prefill/retrieve").size(), 1u);
    EXPECT_LE(most_waiting.load(), 1);
}

TEST(GtaPrefillBuffer, OnlyReceivedRowsEqualToALocalRowAreDropped) {
    TestEnv env;
    database::reload_values();
    const fs::path arquivo = env.app_dir() / "buffer_teste.csv";
    const auto& colunas = database::COLUNAS_CSV();
    TextTable local(colunas);
    // Only the first column is filled. The received records name only that column too, so a key
    // they lack must compare equal to a blank cell.
    TextTable::Row a(colunas.size()), b(colunas.size());
    a[0] = "linha-a";
    b[0] = "linha-b";
    local.add_row(a);
    local.add_row(a);  // two identical local rows stay two
    local.add_row(b);
    ASSERT_TRUE(database::safe_to_csv(local, arquivo));

    Json recebidos = Json::array();
    recebidos.push_back(Json{{colunas[0], "linha-a"}});                           // equal to a local row
    recebidos.push_back(Json{{colunas[0], "linha-c"}, {"CHAVE_ESTRANHA", "x"}});  // new
    recebidos.push_back(Json{{colunas[0], "linha-c"}});                           // the same again
    recebidos.push_back("não é objeto");
    // Of four records, "linha-a" matches a local row, the second "linha-c" repeats the first and
    // the plain string is not an object, which leaves one row added.
    EXPECT_EQ(merge_buffer_records(arquivo, recebidos), 1);

    auto lido = database::safe_read_csv(arquivo);
    ASSERT_TRUE(lido);
    // Three local rows plus one new one; local rows keep their order and the new row goes last.
    ASSERT_EQ(lido.table.row_count(), 4u);
    EXPECT_EQ(lido.table.cell(0, 0).str(), "linha-a");
    EXPECT_EQ(lido.table.cell(1, 0).str(), "linha-a");
    EXPECT_EQ(lido.table.cell(2, 0).str(), "linha-b");
    EXPECT_EQ(lido.table.cell(3, 0).str(), "linha-c");
    EXPECT_FALSE(lido.table.has_column("CHAVE_ESTRANHA"));

    // A huge buffer is merged a slice at a time.
    Json muitos = Json::array();
    for (int i = 0; i < 6000; ++i) muitos.push_back(Json{{colunas[0], "n" + std::to_string(i)}});
    // All 6000 rows are new, so the return value is the per-pass limit rather than the number
    // received.
    EXPECT_EQ(merge_buffer_records(arquivo, muitos), static_cast<long>(BUFFER_ROWS_PER_PASS));
}

}  // namespace
