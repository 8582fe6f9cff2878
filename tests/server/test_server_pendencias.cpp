// The pending-record services over real record files of a paired desktop (and
// of two companies of the hosted server): splitting a record, applying a GTA,
// and the documents of pending records drawn into "PENDENCIAS/<day>", read back
// with pdftotext and sent to a loopback stand-in of the hosted server and of the
// object storage.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/server_pendencias.hpp"
#include "store/database.hpp"
#include "support/central_fake.hpp"
#include "support/pdf_probe.hpp"
#include "support/r2_fake.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"

namespace {

namespace fs = std::filesystem;
namespace sp = server::server_pendencias;
using test_support::read_file;
using test_support::write_file;

constexpr const char* BOV = "CONTROLE_RASTREABILIDADE_BOVINO.csv";
constexpr const char* SUI = "CONTROLE_RASTREABILIDADE_SUINO.csv";

// A record of the day 05/03/2026 with its counts.
Json registro(const std::string& especie, const std::string& ferro, int machos, int femeas,
              const std::string& gta = "") {
    // Every value is text, as in a CSV cell. TOTAL is worked out from the counts, so 10 males and
    // 5 females give "15", and the split checks depend on the three agreeing. DATA decides the day
    // folder that pendencias() looks in.
    return Json{{"HORA", "08:10"},
                {"CURRAL", "7"},
                {"FERRO", ferro},
                {"ESPÉCIE", especie},
                {"MACHOS", std::to_string(machos)},
                {"FÊMEAS", std::to_string(femeas)},
                {"TOTAL", std::to_string(machos + femeas)},
                {"MUNICÍPIO (ORIGEM)", "Itabuna - BA"},
                {"NOME DA FAZENDA", "Fazenda Velha"},
                {"PROP. (DESTINO)", "Frigorífico"},
                {"PROP. (ORIGEM)", "Maria"},
                {"DATA", "05/03/2026"},
                {"G.T.A.", gta}};
}

std::string sha256_of(const fs::path& p) {
    const std::string bytes = read_file(p);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string hex;
    // Room for two hex digits and the terminating zero. The padding in "%02x" matters: byte 10
    // must add "0a", since a bare "a" would make digests of uneven length.
    char buf[3];
    for (unsigned char c : d) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    return hex;
}

// A folder that cannot be opened gives an empty set instead of an exception, because the error
// goes into `ec`. A test comparing names then fails with a readable difference.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// Tells a replaced file from one overwritten in place: a new file moved over the old name has
// another inode, while rewriting the same file keeps it. The zeroed struct makes a failed stat
// answer 0.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// Every PDF under `root`, as paths relative to it.
std::set<std::string> pdfs_under(const fs::path& root) {
    // Tests take this set before and after a run and look at the difference. It shows new names
    // only, so a PDF rewritten under its old name does not appear as added.
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && it->path().extension() == ".pdf")
            out.insert(fs::relative(it->path(), root, ec).string());
    return out;
}

// The record file of a species with the ESPÉCIE of row `row` replaced by `especie`.
void set_species(const fs::path& file, std::size_t row, const std::string& especie) {
    // ASSERT_TRUE needs a function returning void and, when it fails, leaves only this helper. The
    // calling test goes on with the failure already recorded.
    TextTable t = database::safe_read_csv(file).table;
    t.set(row, "ESPÉCIE", especie);
    ASSERT_TRUE(database::safe_to_csv(t, file).ok);
}

// A desktop paired with PLANTA whose hosted server is the loopback stand-in.
class Pendencias : public ::testing::Test {
protected:
    Pendencias() {
        env.set("SERVER_MODE", std::nullopt);
        env.set("SERVER_URL", central.url());
        env.set("RENDER_SERVER_URL", std::nullopt);
        config::reload();
        database::reload_values();
        secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", "tok-planta"}});
        cloud_link_calls::clear();
        // The uploads warm the server up first unless an earlier run of this
        // process did: warmed here, so every case sees only its own uploads.
        db_server_sync::_reset_server_state();
        db_server_sync::_warmup_server_if_needed(true);
        // Drops the requests made by the warm-up itself, so a test can count uploads from zero or
        // expect that none arrived.
        central.clear();
    }
    ~Pendencias() override {
        db_server_sync::_reset_server_state();
        config::reload();
        database::reload_values();
    }

    fs::path file(const char* name) const { return env.app_dir() / name; }
    // The day is fixed to the DATA that registro() writes. A record with another date would have
    // its documents elsewhere and this path would not find them.
    fs::path pendencias() const { return config::globals().RELATORIOS_SALVOS_DIR / "PENDENCIAS" / "2026-03-05"; }
    // Saves the record and answers its id.
    std::string save(const Json& r) {
        // A new record goes to the end of its species' file, so the row count before saving is its
        // index: the first save answers "...|0" and the second "...|1". Counting after the save
        // would point one row too far.
        const std::size_t before = database::ler_csv({.species = r["ESPÉCIE"].get<std::string>()}).row_count();
        EXPECT_TRUE(database::salvar_registro(r).ok);
        return std::string(r["ESPÉCIE"] == "Suíno" ? SUI : BOV) + "|" + std::to_string(before);
    }
    TextTable table(const char* name) const { return database::safe_read_csv(file(name)).table; }

    test_support::TestEnv env;
    test_support::CentralFake central;
};

// ---- split ----

TEST_F(Pendencias, SplitChecksTheAmountsAndLeavesBothRowsWithoutGta) {
    // The amounts are Json because the parser must take both numbers and typed text. `kept_m` and
    // `kept_f` are the animals split off, which end up in row 0; they mean nothing in a refused
    // case.
    struct Case {
        const char* name;
        Json machos, femeas;
        const char* error;  // "" for a split that goes through
        long long kept_m, kept_f;
    };
    // Every case starts from 10 males and 5 females. "2,7" is cut to 2, leaving 8 and 5, a balance
    // of 13. Asking for 11 males exceeds the 10 held, and asking for all 15 is refused because the
    // original record would be left with nothing.
    const Case cases[] = {
        {"three and two", 3, 2, "", 3, 2},
        {"decimal comma counts the whole part", "2,7", 0, "", 2, 0},
        {"nothing to split", 0, 0, "Informe ao menos 1 animal para separar.", 0, 0},
        {"more males than the record holds", 11, 0,
         "A separação informada é maior que a quantidade disponível no registro.", 0, 0},
        {"every animal", 10, 5, "A separação precisa deixar saldo no registro original.", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that went through leaves two rows behind. Removing the file makes the next record
        // row 0 again, which the id and the row checks below count on.
        fs::remove(file(BOV));
        const std::string id = save(registro("Bovino", "A1", 10, 5, "999"));
        const std::string before = read_file(file(BOV));
        auto r = sp::_split_pending_record_locally(id, sp::_parse_pending_split_qty(c.machos),
                                                   sp::_parse_pending_split_qty(c.femeas));
        EXPECT_EQ(r.error, c.error);
        // An empty message starts with the terminating zero, so this is true only for refusals. A
        // refused split must leave the file identical byte for byte, timestamps included.
        if (*c.error) {
            EXPECT_EQ(read_file(file(BOV)), before);
            continue;
        }
        EXPECT_EQ(r.reply["message"], "Pendência separada com sucesso.");
        EXPECT_EQ(r.reply["delivery"], "local_record_split");
        EXPECT_EQ(r.reply["split"], (Json{{"machos", c.kept_m}, {"femeas", c.kept_f}, {"total", c.kept_m + c.kept_f}}));
        // For the first case this is 10 - 3 = 7 males, 5 - 2 = 3 females and 15 - 5 = 10 in total.
        EXPECT_EQ(r.reply["remaining"],
                  (Json{{"machos", 10 - c.kept_m}, {"femeas", 5 - c.kept_f}, {"total", 15 - c.kept_m - c.kept_f}}));
        const TextTable t = table(BOV);
        ASSERT_EQ(t.row_count(), 2u);
        // The record was saved with GTA "999". Splitting clears it in both rows, since neither
        // part still matches the animals it was issued for, while other fields such as FERRO are
        // carried into both.
        for (std::size_t row : {0u, 1u}) {
            EXPECT_EQ(t.get(row, "G.T.A."), "");
            EXPECT_EQ(t.get(row, "TIMESTAMP_GTA"), "");
            EXPECT_EQ(t.get(row, "FERRO"), "A1");
            EXPECT_FALSE(t.get(row, "TIMESTAMP_MODIFICACAO").empty());
        }
        // Row 0, the original record, takes the amount split off, and the new row 1 takes the
        // balance. The reply follows the same layout: `updated_record` is row 0 and
        // `created_record` is row 1.
        EXPECT_EQ(t.get(0, "MACHOS"), std::to_string(c.kept_m));
        EXPECT_EQ(t.get(0, "TOTAL"), std::to_string(c.kept_m + c.kept_f));
        EXPECT_EQ(t.get(1, "MACHOS"), std::to_string(10 - c.kept_m));
        EXPECT_EQ(t.get(1, "FÊMEAS"), std::to_string(5 - c.kept_f));
        EXPECT_EQ(t.get(1, "TOTAL"), std::to_string(15 - c.kept_m - c.kept_f));
        EXPECT_EQ(r.reply["created_record"]["_RECORD_ID"], std::string(BOV) + "|1");
        EXPECT_EQ(r.reply["created_record"]["_ORIGINAL_IDX"], 1);
        // Records in the reply use plain keys, without dots or accents: the column "G.T.A." is
        // read as "G_T_A" and "ESPÉCIE" as "ESPECIE".
        EXPECT_EQ(r.reply["updated_record"]["G_T_A"], "");
        EXPECT_EQ(r.reply["updated_record"]["ESPECIE"], "Bovino");
    }
}

TEST_F(Pendencias, SplitRefusesARowChangedSinceItWasFoundAndBadIds) {
    const std::string id = save(registro("Bovino", "A1", 10, 5));
    // `found` is a snapshot of the row. The split is given it later and compares it with what the
    // file holds by then.
    const auto found = sp::_find_record_context(id);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["species"], "Bovino");
    EXPECT_EQ((*found)["date"], "05/03/2026");
    // Someone else edits the row before the split takes the store lock.
    ASSERT_TRUE(database::atualizar_parcial(id, Json{{"FERRO", "B2"}}).ok);
    const std::string before = read_file(file(BOV));
    // FERRO went from "A1" to "B2" after the snapshot, so the split is refused and the other
    // person's edit stays in the file untouched.
    EXPECT_EQ(sp::_split_pending_record_as_found(id, *found, 3, 2).error,
              "O registro foi alterado ou removido depois de ser aberto.");
    EXPECT_EQ(read_file(file(BOV)), before);

    struct Case {
        const char* id;
        const char* error;
    };
    // Each id fails at a different stage: no bar at all, a row that is not a number, row 7 of a
    // file with one row, and a file name that is not a record file. A path leading elsewhere gets
    // the same answer as an unknown name.
    const Case cases[] = {
        {"sem barra", "Registro pendente não informado."},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|um", "Identificador da pendência inválido."},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|7", "A pendência selecionada não foi encontrada no arquivo."},
        {"OUTRO.csv|0", "Não foi possível localizar o arquivo original dessa pendência para separar."},
        {"../../etc/passwd|0", "Não foi possível localizar o arquivo original dessa pendência para separar."},
    };
    for (const auto& c : cases) EXPECT_EQ(sp::_split_pending_record_locally(c.id, 1, 0).error, c.error) << c.id;
    // A folder part is never honoured: the base name names the company's file.
    EXPECT_TRUE(sp::_split_pending_record_locally("C:\\outra\\CONTROLE_RASTREABILIDADE_BOVINO.csv|0", 1, 0).ok());
}

TEST_F(Pendencias, SplitOfAScaleFileAddsOnlyTheTimestamps) {
    const fs::path entrada = *config::get_company_balanca_entrada_path();
    // The scale file has no FÊMEAS, ESPÉCIE or G.T.A. column. The missing females count as 0, so 2
    // animals out of 6 leave a balance of 4.
    write_file(entrada, "DATA,HORA,FERRO,MACHOS,TOTAL\r\n05/03/2026,08:00,Z9,6,6\r\n");
    auto r = sp::_split_pending_record_locally(entrada.filename().string() + "|0", 2, 0);
    ASSERT_TRUE(r.ok()) << r.error;
    const TextTable t = database::safe_read_csv(entrada).table;
    // The comparison covers the order too: the file's own columns stay where they were and the two
    // timestamps follow at the end. No empty G.T.A. or FÊMEAS column may be added to it.
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"DATA", "HORA", "FERRO", "MACHOS", "TOTAL",
                                                     "TIMESTAMP_MODIFICACAO", "TIMESTAMP_GTA"}));
    EXPECT_EQ(t.get(0, "MACHOS"), "2");
    EXPECT_EQ(t.get(1, "MACHOS"), "4");
    EXPECT_EQ(t.get(1, "TOTAL"), "4");
}

// ---- GTA ----

TEST_F(Pendencias, GtaOnAPigRecordKeepsAnEmptyFarmAndAnEmptyGtaWritesNothing) {
    const std::string id = save(registro("Suíno", "P7", 30, 0));
    const std::string before = read_file(file(SUI));
    // Three blanks count as no number. The refusal comes before anything is written, even though
    // the payload also carries a farm.
    auto none = sp::_apply_gta_payload_to_record_locally(id, Json{{"gta", "   "}, {"fazenda", "X"}});
    EXPECT_EQ(none.error, "Número da GTA obrigatório.");
    EXPECT_EQ(read_file(file(SUI)), before);
    EXPECT_FALSE(database::obter_gta_guardada("X"));
    EXPECT_EQ(sp::_apply_gta_payload_to_record_locally(" ", Json{{"gta", "1"}}).error,
              "Registro pendente não informado.");

    // The extra blanks are deliberate: " BA  123456 " must come out as "BA 123456" and "João
    // Silva" as "João Silva". The empty farm stands for a field left unfilled, not for a request
    // to erase it.
    const Json payload = {{"gta", " BA  123456 "},
                          {"fazenda", ""},
                          {"prop_origem", "João  Silva"},
                          {"municipio", "Ilhéus - BA"},
                          {"prop_destino", "Frigo"}};
    auto r = sp::_apply_gta_payload_to_record_locally(id, payload);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.reply["message"], "GTA aplicada à pendência com sucesso.");
    EXPECT_EQ(r.reply["delivery"], "local_record_update");
    // The species, the brand and the id in this payload come from the record, as the caller sent
    // none of them. The farm is echoed empty, just as it arrived, although the row keeps its own.
    EXPECT_EQ(r.reply["payload"], (Json{{"gta", "BA 123456"},
                                        {"fazenda", ""},
                                        {"prop_origem", "João Silva"},
                                        {"municipio", "Ilhéus - BA"},
                                        {"prop_destino", "Frigo"},
                                        {"especie", "Suíno"},
                                        {"ferro", "P7"},
                                        {"record_id", id}}));
    EXPECT_EQ(r.reply["record_context"]["species"], "Suíno");
    // The desktop's entry form finds the GTA in the prefill hand-off.
    const Json prefill = server::gta_portal::_pop_gta_prefill_payload();
    EXPECT_EQ(prefill["gta"], "BA 123456");
    EXPECT_EQ(prefill["especie"], "Suíno");
    EXPECT_EQ(prefill["prop_origem"], "João Silva");
    EXPECT_EQ(r.reply["record_context"]["row"]["G.T.A."], "BA 123456");

    const TextTable t = table(SUI);
    EXPECT_EQ(t.get(0, "G.T.A."), "BA 123456");
    // The payload's farm was empty, so the saved one survives, while the filled fields replace
    // what the record had: "Maria" became "João Silva".
    EXPECT_EQ(t.get(0, "NOME DA FAZENDA"), "Fazenda Velha");
    EXPECT_EQ(t.get(0, "PROP. (ORIGEM)"), "João Silva");
    EXPECT_EQ(t.get(0, "MUNICÍPIO (ORIGEM)"), "Ilhéus - BA");
    EXPECT_EQ(t.get(0, "PROP. (DESTINO)"), "Frigo");
    EXPECT_FALSE(t.get(0, "TIMESTAMP_GTA").empty());
    EXPECT_TRUE(database::obter_gta_guardada("BA 123456"));
    EXPECT_TRUE(fs::exists(env.app_dir() / "internal_copy_Suíno.csv"));
}

// ---- documents ----

TEST_F(Pendencias, DocumentsOfTwoSpeciesUnderFixedNamesSentAndReplacedByARerun) {
    // One record for each species, with three documents apiece, gives six files. Both records have
    // a GTA, so each traceability report is a single file and gets no number in its name.
    const std::vector<std::string> ids = {save(registro("Bovino", "A1", 4, 1, "111")),
                                          save(registro("Suíno", "P7", 20, 0, "222"))};
    auto r = sp::_generate_pending_documents_for_record_ids(ids);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.reply["message"], "Documentos das pendências gerados com sucesso.");
    EXPECT_EQ(r.reply["species"], "Bovino, Suíno");
    EXPECT_EQ(r.reply["folder"], "PENDENCIAS/2026-03-05");
    EXPECT_EQ(r.reply["subfolder"], "2026-03-05");
    EXPECT_EQ(r.reply["date"], "05/03/2026");
    EXPECT_EQ(r.reply["warnings"], Json::array());
    // The species part of a name is upper case without accents, so "Suíno" becomes SUINO. The
    // names hold no time or counter, which is what lets a later run replace them.
    const std::set<std::string> six = {"PENDENCIAS_CURRAL_BOVINO.pdf",          "PENDENCIAS_CURRAL_SUINO.pdf",
                                       "PENDENCIAS_RASTREABILIDADE_BOVINO.pdf", "PENDENCIAS_RASTREABILIDADE_SUINO.pdf",
                                       "PENDENCIAS_TAVERNIL_BOVINO.pdf",        "PENDENCIAS_TAVERNIL_SUINO.pdf"};
    EXPECT_EQ(names_in(pendencias()), six);
    EXPECT_NE(test_support::pdf_text(pendencias() / "PENDENCIAS_RASTREABILIDADE_BOVINO.pdf")
                  .find("CONTROLE DE RASTREABILIDADE BOVINO / CURRAL"),
              std::string::npos);

    // Each file reached the hosted server once, filed under the pending folder
    // (the server's probes and the history database go up on their own).
    std::vector<test_support::CentralRequest> sent;
    for (const auto& q : central.requests())
        if (q.path == "/upload-report") sent.push_back(q);
    ASSERT_EQ(sent.size(), 6u);
    std::set<std::string> uploaded;
    for (const auto& q : sent) {
        EXPECT_EQ(q.path, "/upload-report");
        EXPECT_EQ(q.query, "company_id=PLANTA");
        EXPECT_EQ(q.headers.at("x-api-token"), "tok-planta");
        EXPECT_EQ(q.fields.at("subfolder"), "PENDENCIAS/2026-03-05");
        EXPECT_EQ(q.fields.at("report_date"), "2026-03-05");
        uploaded.insert(q.file_names.at("file"));
    }
    // Six requests carrying six different names mean that no file was sent twice and none was left
    // out.
    EXPECT_EQ(uploaded, six);

    std::map<std::string, ino_t> first;
    // The inodes are noted before the second run. Afterwards the folder must hold the same six
    // names, each with a new inode: the files were replaced, neither written over in place nor
    // saved beside the old ones.
    for (const auto& n : six) first[n] = inode_of(pendencias() / n);
    ASSERT_TRUE(sp::_generate_pending_documents_for_record_ids(ids).ok());
    EXPECT_EQ(names_in(pendencias()), six);
    for (const auto& n : six) EXPECT_NE(inode_of(pendencias() / n), first[n]) << n;
}

TEST_F(Pendencias, ASpeciesTextNamesOnlyFilesSideBySideInTheDayFolder) {
    // A species that climbs out of the day folder, and one holding a folder separator.
    const std::vector<std::string> ids = {save(registro("Bovino", "A1", 4, 1, "111")),
                                          save(registro("Bovino", "B2", 3, 0, "222"))};
    // Both records are saved as Bovino first so that they land in the same file, and only then get
    // these texts. Pasted into a path, the four ".." would cancel the "Ave" piece, then leave the
    // day folder, PENDENCIAS and the reports folder.
    set_species(file(BOV), 0, "Ave/../../../../FORA");
    set_species(file(BOV), 1, "Aves/Frango");
    const std::set<std::string> before = pdfs_under(env.root());
    auto r = sp::_generate_pending_documents_for_record_ids(ids);
    ASSERT_TRUE(r.ok()) << r.error;

    const std::string day = fs::relative(pendencias(), env.root()).string();
    std::set<std::string> added;
    for (const auto& f : pdfs_under(env.root()))
        if (!before.contains(f)) added.insert(f);
    // Checking the parent of each added PDF under the whole test root catches a stray file
    // wherever it lands, which a look into the day folder alone would miss.
    for (const auto& f : added) EXPECT_EQ(fs::path(f).parent_path().string(), day) << f;

    std::set<std::string> listed;
    for (const auto& f : r.reply["files"]) listed.insert(f.get<std::string>());
    // A set drops repeats, so equal sizes prove that the reply names each file once.
    EXPECT_EQ(listed.size(), r.reply["files"].size()) << "no file listed twice";
    EXPECT_EQ(listed, names_in(pendencias())) << "the answer lists what was written";
    ASSERT_EQ(listed.size(), 6u) << r.reply.dump();
    for (const char* doc : {"RASTREABILIDADE", "CURRAL", "TAVERNIL"}) {
        SCOPED_TRACE(doc);
        EXPECT_TRUE(listed.contains(std::string("PENDENCIAS_") + doc + "_AVES_FRANGO.pdf"));
        // Two files for each document, one per species, show that the cleaned names stay distinct
        // and that one species does not overwrite the other.
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                [&](const std::string& n) { return n.starts_with(std::string("PENDENCIAS_") + doc); }),
                  2);
    }
}

TEST_F(Pendencias, FailedUploadsAreWarningsAndATraceabilityOfTwoFilesIsNumbered) {
    // With and without GTA: the traceability report writes one file for each.
    const std::vector<std::string> ids = {save(registro("Bovino", "A1", 4, 1, "111")),
                                          save(registro("Bovino", "B2", 3, 0))};
    // The run writes four files: two for traceability, one curral and one tavernil. Failing four
    // answers makes each first upload fail, and sending them all again brings the total to the 8
    // requests awaited at the end.
    central.answer_with(500, 4);
    // Here the day is passed in, written year first. The other desktop runs leave it out and take
    // it from the records' DATA.
    auto r = sp::_generate_pending_documents_for_record_ids(ids, "2026-03-05");
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string message = r.reply["message"];
    EXPECT_EQ(message, "Documentos das pendências gerados com sucesso. Alguns itens retornaram avisos.");
    ASSERT_EQ(r.reply["warnings"].size(), 4u);
    for (const auto& w : r.reply["warnings"])
        EXPECT_EQ(w.get<std::string>().rfind("Sincronização imediata: Erro ao enviar relatório ", 0), 0u) << w;
    EXPECT_EQ(names_in(pendencias()),
              (std::set<std::string>{"PENDENCIAS_CURRAL_BOVINO.pdf", "PENDENCIAS_RASTREABILIDADE_BOVINO_1.pdf",
                                     "PENDENCIAS_RASTREABILIDADE_BOVINO_2.pdf", "PENDENCIAS_TAVERNIL_BOVINO.pdf"}));
    // The failed ones go again in the background; the stand-in takes them now.
    EXPECT_TRUE(central.wait_for(8));
}

TEST_F(Pendencias, ThreeFailingGeneratorsFailTheRunWithTheirWarnings) {
    const std::string id = save(registro("Bovino", "A1", 4, 1, "111"));
    // The folder has to exist before it is locked, so that the generators fail while writing their
    // files into it.
    fs::create_directories(pendencias());
    test_support::PastaSomenteLeitura travada(pendencias());
    // Where the lock does not hold, for instance because permission bits do not stop root, the
    // generators would succeed and the checks below would mean nothing, so the test is skipped.
    if (!travada.travado()) GTEST_SKIP() << "a pasta não pôde ser travada aqui";
    auto r = sp::_generate_pending_documents_for_record_ids({id});
    // When no document at all comes out, the warnings become the error, joined by " | " in the
    // order the generators ran. Each part starts with its document and species, and rfind(prefix,
    // 0) == 0 tests just that start.
    const auto parts = text::split(r.error, " | ");
    ASSERT_EQ(parts.size(), 3u) << r.error;
    EXPECT_EQ(parts[0].rfind("Rastreabilidade (Bovino): ", 0), 0u);
    EXPECT_EQ(parts[1].rfind("Curral (Bovino): ", 0), 0u);
    EXPECT_EQ(parts[2].rfind("Tavernil (Bovino): ", 0), 0u);
    EXPECT_TRUE(central.requests().empty());
}

TEST_F(Pendencias, RowSelectionForDocumentsAndItsRefusals) {
    const std::string late = save(registro("Bovino", "A1", 1, 0));
    const std::string early = save(registro("Bovino", "B2", 1, 0));
    // The store stamps every save; the times are set straight in the file.
    TextTable t = table(BOV);
    // Row 0 gets 10:00 and row 1 gets 09:00, each in a different date format, so the order by time
    // is the reverse of the order in the file.
    t.set(0, "TIMESTAMP_MODIFICACAO", "2026-03-05 10:00:00");
    t.set(1, "TIMESTAMP_MODIFICACAO", "05/03/2026 09:00");
    ASSERT_TRUE(database::safe_to_csv(t, file(BOV)).ok);
    // The later record is asked for first, yet the rows come back by time. The blank id and row 9,
    // which does not exist, are passed over without failing the call as long as some id matches.
    auto rows = sp::_load_rows_for_record_ids({late, " ", early, "CONTROLE_RASTREABILIDADE_BOVINO.csv|9"});
    ASSERT_EQ(rows.rows.size(), 2u) << rows.error;
    EXPECT_EQ(rows.rows[0]["_RECORD_ID"], early);
    EXPECT_EQ(rows.rows[1]["_RECORD_ID"], late);

    // The refusals are kept apart: no usable id, ids that match no row and, once the record file
    // is removed below, no data to search. The document run has its own wording for an empty list.
    EXPECT_EQ(sp::_load_rows_for_record_ids({" "}).error, "Nenhuma pendência resolvida foi informada.");
    EXPECT_EQ(sp::_load_rows_for_record_ids({"X.csv|1"}).error,
              "As pendências selecionadas não foram encontradas para gerar os documentos.");
    EXPECT_EQ(sp::_generate_pending_documents_for_record_ids({""}).error,
              "Nenhuma pendência resolvida foi informada para gerar os documentos.");
    fs::remove(file(BOV));
    EXPECT_EQ(sp::_load_rows_for_record_ids({late}).error,
              "Não há dados disponíveis para gerar os documentos das pendências.");
}

TEST_F(Pendencias, HistoryDocumentsOfOneBackupAndTheirReplies) {
    save(registro("Bovino", "A1", 4, 1, "111"));
    save(registro("Bovino", "B2", 3, 0, "112"));
    ASSERT_TRUE(gestor_banco::salvar_consulta_historica("Bovino").ok);
    const auto backups = gestor_banco::listar_backups();
    ASSERT_EQ(backups.size(), 1u);
    const std::string ts = backups[0].ts_referencia;

    // A history id reads "HIST|species|backup|row". The backup holds rows 0 and 1, so row 9 is
    // dropped and the count is 1.
    auto ok = sp::_generate_history_pending_docs_locally(
        Json{{"record_ids", {"HIST|BOVINO|" + ts + "|1", "HIST|BOVINO|" + ts + "|9"}}});
    ASSERT_EQ(ok.status, 200) << ok.reply.dump() << ok.error;
    EXPECT_EQ(ok.reply["message"], "Documentos das pendências do histórico gerados com sucesso.");
    EXPECT_EQ(ok.reply["count"], 1);
    EXPECT_EQ(ok.reply["species"], "BOVINO");
    EXPECT_EQ(ok.reply["ts"], ts);
    EXPECT_EQ(ok.reply["folder"], "PENDENCIAS/2026-03-05");
    EXPECT_EQ(ok.reply["files"].size(), 3u);
    // Row 1 is the second record saved, so finding its brand "B2" in the PDF shows that the right
    // row was drawn.
    EXPECT_NE(test_support::pdf_text(pendencias() / "PENDENCIAS_TAVERNIL_BOVINO.pdf").find("B2"), std::string::npos);

    struct Case {
        const char* name;
        Json body;
        int status;
        const char* error;
    };
    // The first body has plain text where a list belongs and is treated like an empty selection.
    // Row 5 stands alone here, so unlike row 9 above it leaves nothing to draw and the answer is
    // 404.
    const Case cases[] = {
        {"no list", Json{{"record_ids", "HIST|Bovino|x|0"}}, 400, "Nenhuma pendência resolvida foi informada."},
        {"blank ids", Json{{"record_ids", {" "}}}, 400, "Nenhuma pendência resolvida foi informada."},
        {"unknown backup", Json{{"record_ids", {"HIST|Bovino|nenhum|0"}}}, 404, "Backup não encontrado no histórico."},
        {"index past the end", Json{{"record_ids", {"HIST|Bovino|" + ts + "|5"}}}, 404,
         "As pendências selecionadas não foram encontradas no backup."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sp::_generate_history_pending_docs_locally(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reply, (Json{{"success", false}, {"error", c.error}}));
    }
    auto two = sp::_generate_history_pending_docs_locally(Json{{"record_ids", {"HIST|Bovino|a|0", "HIST|Bovino|b|0"}}});
    // Mixing two backups gives no HTTP status: it stays 0 and the text is in `error`, whereas the
    // refusals in the table come with a status and a ready reply. A caller has to handle both
    // forms.
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.error, "Selecione pendências do mesmo backup para gerar os documentos.");
}

// ---- the hosted server ----

class HostedPendencias : public ::testing::Test {
protected:
    // The environment goes first, then the reloads that pick it up. The company registry cache
    // outlives a test, so it is dropped before company A is saved, and again in TearDown.
    void SetUp() override {
        env.set("SERVER_MODE", "1");
        env.set("SERVER_URL", central.url());
        env.set("R2_API_BASE", r2.base());
        config::reload();
        database::reload_values();
        server::company_access::forget_registry_cache();
        // Only A has storage settings, and they must match the account, bucket and token given to
        // `r2` below. B just gets its folders and serves as the neighbour that nothing may touch.
        server::company_access::save_company_record(
            {{"company_id", "A"},
             {"r2_config", {{"account_id", "acc"}, {"api_token", "tok"}, {"bucket_name", "bkt"}}}});
        for (const char* c : {"A", "B"}) config::ensure_company_dirs(c);
    }
    void TearDown() override {
        config::reload();
        database::reload_values();
        server::company_access::forget_registry_cache();
    }
    test_support::TestEnv env;
    test_support::CentralFake central;
    test_support::R2Fake r2{"acc", "bkt", "tok"};
};

TEST_F(HostedPendencias, ASplitUsesOnlyTheCompanyFolderAndDocumentsGoToItsStorageOnly) {
    // Row 0 lies only in the program folder's global file.
    const fs::path global = env.app_dir() / "CONTROLE_RASTREABILIDADE_CURRAL.csv";
    write_file(global, "HORA,FERRO,MACHOS,FÊMEAS,TOTAL\r\n08:00,G1,10,5,15\r\n");
    const std::string digest = sha256_of(global);
    // With a company given, the file is looked for only in that company's folder. The global file
    // has the same name and a fitting row 0, yet the split is refused and the digest shows it
    // unchanged.
    EXPECT_EQ(sp::_split_pending_record_locally("CONTROLE_RASTREABILIDADE_CURRAL.csv|0", 3, 2, std::string("A")).error,
              "Não foi possível localizar o arquivo original dessa pendência para separar.");
    EXPECT_EQ(sha256_of(global), digest);

    Json rec = registro("Bovino", "A1", 4, 1, "111");
    ASSERT_TRUE(database::salvar_registro(rec, {.company_id = std::string("A")}).ok);
    // Forgets the calls recorded so far, so the checks at the end see only what the document runs
    // did.
    cloud_link_calls::clear();
    // On the hosted server a run must say whose records it means. The same call without a company
    // works on the desktop, where there is only one.
    EXPECT_EQ(sp::_generate_pending_documents_for_record_ids({std::string(BOV) + "|0"}).error,
              "Empresa não identificada para gerar os documentos das pendências.");
    auto r = sp::_generate_pending_documents_for_record_ids({std::string(BOV) + "|0"}, "", std::string("A"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.reply["warnings"], Json::array());
    EXPECT_TRUE(fs::exists(config::company_folder("A") / "PENDENCIAS" / "2026-03-05" /
                           "PENDENCIAS_RASTREABILIDADE_BOVINO.pdf"));
    std::set<std::string> stored;
    for (const auto& k : r2.keys()) stored.insert(k);
    // A key ending in "/" is the entry for the folder itself, stored beside the three documents.
    EXPECT_TRUE(stored.contains("A/RELATORIOS_OMBREVIA/"));
    EXPECT_TRUE(stored.contains("A/RELATORIOS_OMBREVIA/PENDENCIAS/2026-03-05/PENDENCIAS_RASTREABILIDADE_BOVINO.pdf"));
    EXPECT_TRUE(stored.contains("A/RELATORIOS_OMBREVIA/PENDENCIAS/2026-03-05/PENDENCIAS_CURRAL_BOVINO.pdf"));
    EXPECT_TRUE(stored.contains("A/RELATORIOS_OMBREVIA/PENDENCIAS/2026-03-05/PENDENCIAS_TAVERNIL_BOVINO.pdf"));
    for (const auto& k : stored) EXPECT_EQ(k.rfind("A/", 0), 0u) << k;
    EXPECT_FALSE(central.wait_for(1, 300));
    for (const auto& call : cloud_link_calls::recorded()) {
        EXPECT_NE(call.rfind("enviar_relatorio", 0), 0u) << call;
        EXPECT_NE(call.rfind("agendar_envio_servidor", 0), 0u) << call;
    }
}

TEST_F(HostedPendencias, ASpeciesTextNeverWritesIntoAnotherCompanysFolder) {
    Json rec = registro("Bovino", "A1", 4, 1, "111");
    ASSERT_TRUE(database::salvar_registro(rec, {.company_id = std::string("A")}).ok);
    const fs::path a_file = config::company_folder("A") / BOV;
    ASSERT_TRUE(fs::exists(a_file));
    // Pasted into a path, the first ".." would cancel the "Ave" piece and the next three would
    // leave the day folder, PENDENCIAS and A's own folder, ending in a "b" beside it.
    set_species(a_file, 0, "Ave/../../../../b/INVADIDO");
    const std::set<std::string> before = pdfs_under(env.root());
    auto r = sp::_generate_pending_documents_for_record_ids({std::string(BOV) + "|0"}, "", std::string("A"));
    ASSERT_TRUE(r.ok()) << r.error;
    const fs::path day = config::company_folder("A") / "PENDENCIAS" / "2026-03-05";
    for (const auto& f : pdfs_under(env.root()))
        if (!before.contains(f)) {
            EXPECT_EQ((env.root() / f).parent_path(), day) << f;
        }
    EXPECT_EQ(r.reply["files"].size(), 3u) << r.reply.dump();
    for (const auto& k : r2.keys()) {
        const std::string folder = "A/RELATORIOS_OMBREVIA/";
        ASSERT_EQ(k.rfind(folder, 0), 0u) << k;
        const std::string name = k.substr(folder.size());
        // Keyed by the path below the company's folder, as the PDF backup keys them.
        const std::string day = "PENDENCIAS/2026-03-05/";
        // An empty name is the folder entry itself. Any other key must be the day folder plus a
        // plain file name, so the search for a further "/" starts after the day's own slashes.
        EXPECT_TRUE(name.empty() ||
                    (name.starts_with(day + "PENDENCIAS_") && name.find('/', day.size()) == std::string::npos))
            << k;
    }
}

// The threads of this process named `name` right now.
bool thread_named(const std::string& name) {
    std::error_code ec;
    // Linux lists each thread of the process as a folder here, with its name in "comm" followed by
    // a newline. Names are limited to 15 characters, which "r2-sync-company" fills exactly; a
    // longer one could not be matched whole.
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
        std::string comm = read_file(t.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

TEST_F(HostedPendencias, HistoryDocumentsStartTheCompanyStorageCopyOnItsOwnThread) {
    Json rec = registro("Bovino", "A1", 4, 1, "111");
    ASSERT_TRUE(database::salvar_registro(rec, {.company_id = std::string("A")}).ok);
    ASSERT_TRUE(gestor_banco::salvar_consulta_historica("Bovino", std::string("A")).ok);
    const std::string ts = gestor_banco::listar_backups(std::string("A")).at(0).ts_referencia;
    const Json body = {{"record_ids", {"HIST|Bovino|" + ts + "|0"}}};
    EXPECT_EQ(sp::_generate_history_pending_docs_locally(body).reply["error"],
              "Empresa não identificada para gerar os documentos.");

    auto r = sp::_generate_history_pending_docs_locally(body, std::string("A"));
    ASSERT_EQ(r.status, 200) << r.reply.dump() << r.error;
    bool named = false;
    // The copy runs beside the call, so the test polls for up to ten seconds. It looks for the
    // thread's name on each pass without sleeping, because the thread may be gone once the copy is
    // done.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto copied = [&] {
        for (const auto& k : r2.keys())
            if (k == "A/BACKUP_A/banco_rastreabilidade.db") return true;
        return false;
    };
    while (!copied() && std::chrono::steady_clock::now() < until) named = named || thread_named("r2-sync-company");
    EXPECT_TRUE(copied());
    EXPECT_TRUE(named);
    EXPECT_TRUE(r2.objects().contains("A/RELATORIOS_OMBREVIA/PENDENCIAS/2026-03-05/PENDENCIAS_TAVERNIL_BOVINO.pdf"));
    EXPECT_FALSE(central.wait_for(1, 200));
}

// ---- small rules ----

TEST(PendenciasRules, QuantitiesSpeciesAndDocumentRows) {
    struct Qty {
        Json in;
        long long out;
    };
    // Blanks around the number are ignored, comma and dot both mark decimals, and the fraction is
    // cut off, not rounded: 7.8 gives 7. Negative, empty, null and non-numeric input gives 0, and
    // so does "1e400", which is too large for a double.
    for (const auto& q : {Qty{"3", 3}, Qty{" 2,7 ", 2}, Qty{"2.9", 2}, Qty{"", 0}, Qty{"abc", 0}, Qty{"-4", 0},
                          Qty{5, 5}, Qty{7.8, 7}, Qty{nullptr, 0}, Qty{"1e400", 0}})
        EXPECT_EQ(sp::_parse_pending_split_qty(q.in), q.out) << q.in;

    struct Sp {
        const char* in;
        const char* key;
        const char* shown;
    };
    // The key drops accents, repeated blanks and the plural. The shown name is built from the key
    // alone, so "Suíno" gets its accent back as a known species while "Bufalo Do Rio" does not. An
    // empty key is shown as Bovino.
    for (const auto& s : {Sp{"Bovinos", "BOVINO", "Bovino"}, Sp{" suíno ", "SUINO", "Suíno"},
                          Sp{"Caprinos", "CAPRINO", "Caprino"}, Sp{"ovino", "OVINO", "Ovino"},
                          Sp{"búfalo  do  rio", "BUFALO DO RIO", "Bufalo Do Rio"}, Sp{"", "", "Bovino"}}) {
        EXPECT_EQ(sp::_pending_species_key(s.in), s.key) << s.in;
        EXPECT_EQ(sp::_pending_species_display(s.key), s.shown) << s.in;
    }

    struct Part {
        const char* key;
        const char* part;
    };
    // A run of separators, dots or control characters becomes one underscore, so "/../../../../"
    // shrinks to "_", while single blanks inside a name stay. A text with nothing left, such as
    // "..", falls back to ESPECIE so that the file name always has a species part.
    for (const auto& f : {Part{"AVES/FRANGO", "AVES_FRANGO"}, Part{"AVE/../../../../B/INVADIDO", "AVE_B_INVADIDO"},
                          Part{"BUFALO DO RIO", "BUFALO DO RIO"}, Part{"..", "ESPECIE"}, Part{"C:\\X\tY", "C_X_Y"}})
        EXPECT_EQ(sp::_pending_species_file_part(f.key), f.part) << f.key;

    // The row arrives under several spellings of its columns. The empty "GTA" must not hide the
    // filled "gta", and the missing total is worked out as 3 + 2.0, written "5", while the females
    // keep their text "2.0".
    const Json row = sp::_canonicalize_pending_doc_row(
        Json{{"ferro", " 12 "}, {"MACHO", "3"}, {"femea", "2.0"}, {"GTA", ""}, {"gta", "G-1"}, {"municipio", "Una"}});
    EXPECT_EQ(row["FERRO"], "12");
    EXPECT_EQ(row["MACHOS"], "3");
    EXPECT_EQ(row["FÊMEAS"], "2.0");
    EXPECT_EQ(row["FEMEAS"], "2.0");
    EXPECT_EQ(row["TOTAL"], "5");
    EXPECT_EQ(row["G.T.A."], "G-1");
    EXPECT_EQ(row["G_T_A"], "G-1");
    EXPECT_EQ(row["MUNICIPIO_ORIGEM"], "Una");
    // A column that came under no spelling stays absent instead of being added empty.
    EXPECT_FALSE(row.contains("NOME DA FAZENDA"));
    EXPECT_FALSE(sp::_pending_docs_job_get("qualquer"));
}

}  // namespace
