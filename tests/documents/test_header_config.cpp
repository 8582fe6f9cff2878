/*
 * Checks how the header of a company's documents is built, saved and given a logo. Loading starts
 * from the defaults and lays over them the company file, the entry of a named model and the entry
 * of the document, in that order. Most tests write those JSON files directly inside a test
 * environment, call the config functions and compare the merged result or the file left on disk. A
 * save must leave either the old file or the whole new one, with no temporaries behind. The last
 * tests hold this rule against threads and child processes writing the same header.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <csignal>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/json_utils.hpp"
#include "documents/config_header.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

struct HeaderTest : ::testing::Test {
    test_support::TestEnv env;
    fs::path header, models;
    void SetUp() override {
        // The settings are read again under this test's environment before the two paths are taken
        // from them.
        config::reload();
        header = config::get_company_header_config_path();
        models = config::get_company_model_headers_path();
    }
    void write_json(const fs::path& p, const Json& j) { write_file(p, json_utils::dumps(j)); }
    // When nothing can be read the result is a null Json, so a comparison fails instead of
    // throwing.
    Json read_json(const fs::path& p) { return json_utils::read_file(p).value_or(Json()); }
};

}  // namespace

TEST_F(HeaderTest, WithoutFilesEveryDocumentGetsTheDefaults) {
    const Json& d = config::DEFAULT_HEADER_CONFIG();
    Json h = config::load_header_config(std::nullopt, std::nullopt, "__doc_descida__");
    EXPECT_EQ(h, d);
    EXPECT_EQ(h["titulo_descida"], "RELATÓRIO DE DESCIDA - BOVINO");
    EXPECT_EQ(h["logo_width_cm"], 3.5);
    ASSERT_EQ(d["fichas_curral_fields"].size(), 12u);
    // Compared as text, so the order of the keys and the unescaped accents are fixed too.
    EXPECT_EQ(json_utils::dumps(d["formulario_subida_fields"][5]), R"({"label": "OBSERVACAO", "title": "DESCRIÇÃO", "enabled": true})");
    // The key has to be absent from the defaults, because an absent list means that every document
    // uses the company header.
    EXPECT_FALSE(d.contains("docs_usam_padrao"));
    EXPECT_EQ(config::DOCUMENT_KEYS().size(), 11u);
    for (const auto& k : config::DOCUMENT_KEYS()) EXPECT_TRUE(d.contains(k.title_key)) << k.key;
}

TEST_F(HeaderTest, EachLayerOverridesOnlyWithNonEmptyValues) {
    // Null and the empty string count as "not set" and let the layer below show through, while 0,
    // false and an empty list are real values. So the null titulo_currais gives the default title,
    // but a logo width of 0 replaces 3.5.
    write_json(header, {{"estabelecimento", ""}, {"sie", "123"}, {"logo_width_cm", 0}, {"titulo_currais", nullptr},
                        {"fichas_curral_fields", Json::array()}, {"titulo_rastreabilidade_ovino", "OVINOS"}});
    // The empty sie of the model leaves the company's "123" in place, and the empty titulo_currais
    // of the document leaves the default. An entry that is not an object is ignored, as the later
    // load for __doc_descida__ shows.
    write_json(models, {{"Modelo X", {{"sie", ""}, {"endereco", "Rua A"}, {"titulo_tavernil", false}}},
                        {"__doc_currais__", {{"titulo_currais", ""}, {"municipio", "Barrocas"}}},
                        {"__doc_descida__", "não é um objeto"}});
    Json h = config::load_header_config(std::nullopt, "Modelo X", "__doc_currais__");
    EXPECT_EQ(h["estabelecimento"], "");
    EXPECT_EQ(h["sie"], "123");
    EXPECT_EQ(h["logo_width_cm"], 0);
    EXPECT_EQ(h["titulo_currais"], "RELATÓRIO DE CURRAIS");
    EXPECT_EQ(h["fichas_curral_fields"], Json::array());
    EXPECT_EQ(h["titulo_rastreabilidade_ovino"], "OVINOS");  // keys beyond the defaults pass through
    EXPECT_EQ(h["endereco"], "Rua A");
    EXPECT_EQ(h["titulo_tavernil"], false);
    EXPECT_EQ(h["municipio"], "Barrocas");

    EXPECT_EQ(config::load_header_config(std::nullopt, std::nullopt, "__doc_descida__")["sie"], "123");
    EXPECT_EQ(config::load_header_config()["endereco"], "");  // the model layer only when asked for
}

TEST_F(HeaderTest, DocumentsOutsideDocsUsamPadraoStartFromTheDefaults) {
    // Only __doc_descida__ is on the list. __doc_currais__ therefore loses the company file and
    // the model, but its own entry still applies on top of the defaults, which is where its sie
    // "9" comes from.
    write_json(header, {{"estabelecimento", "X"}, {"sie", "7"}, {"docs_usam_padrao", {"__doc_descida__"}}});
    write_json(models, {{"Modelo", {{"endereco", "Rua M"}}}, {"__doc_currais__", {{"sie", "9"}}}});
    Json descida = config::load_header_config(std::nullopt, "Modelo", "__doc_descida__");
    EXPECT_EQ(descida["estabelecimento"], "X");
    EXPECT_EQ(descida["endereco"], "Rua M");
    Json currais = config::load_header_config(std::nullopt, "Modelo", "__doc_currais__");
    EXPECT_EQ(currais["estabelecimento"], "");
    EXPECT_EQ(currais["endereco"], "");  // the company file and the model entry are both dropped
    EXPECT_EQ(currais["sie"], "9");

    // Only a real list can exclude a document: without the key, or with plain text in its place,
    // the company header is used. An empty list excludes every document, and an item that is not
    // text, such as 3, does no harm.
    struct Case {
        Json cfg;
        bool uses;
    } cases[] = {
        {Json::object(), true},
        {{{"docs_usam_padrao", "sim"}}, true},
        {{{"docs_usam_padrao", Json::array()}}, false},
        {{{"docs_usam_padrao", {"__doc_currais__", 3}}}, true},
        {{{"docs_usam_padrao", {"__doc_descida__"}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(config::_doc_usa_padrao(c.cfg, "__doc_currais__"), c.uses) << c.cfg.dump();
}

TEST_F(HeaderTest, SaveWritesTheWholeHeaderAndDropsTemplateNamedEntries) {
    // Saving the company header also removes the model entries named after a template, so an old
    // one can't hide the new values. Document entries are kept.
    write_json(models, {{"Padrão", {{"sie", "1"}}}, {"__doc_descida__", {{"titulo_descida", "D"}}}});
    auto r = config::save_header_config({{"estabelecimento", "Frigorífico São João"}, {"sie", ""}, {"extra", 1}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header["estabelecimento"], "Frigorífico São João");
    EXPECT_EQ(r.header["sie"], "");
    const std::string text = read_file(header);
    // The returned header is exactly what is on disk, with the defaults filled in for keys the
    // caller left out.
    EXPECT_EQ(text, json_utils::dumps_indented(r.header, 4));
    EXPECT_NE(text.find("\n    \"estabelecimento\": \"Frigorífico São João\","), std::string::npos);
    // back() gives the last member, so this relies on Json keeping the order of insertion.
    EXPECT_EQ(read_json(header).back(), 1);  // extra keys after the defaults
    EXPECT_TRUE(test_support::temporaries_in(header.parent_path()).empty());
    Json left = read_json(models);
    EXPECT_FALSE(left.contains("Padrão"));  // no templates file: "Padrão" is a template
    EXPECT_TRUE(left.contains("__doc_descida__"));

    // A company with its own templates keeps entries named "Padrão" and loses the others.
    write_file(config::get_company_pdf_templates_path(), R"({"Ficha A": {"background": "", "coords": {}}})");
    // Now "Ficha A" is the template and "Padrão" is an ordinary name, so the outcome is the
    // reverse of the one above.
    write_json(models, {{"Padrão", {{"sie", "1"}}}, {"Ficha A", {{"sie", "2"}}}});
    EXPECT_TRUE(config::save_header_config({}).ok);
    EXPECT_EQ(read_json(models), Json({{"Padrão", {{"sie", "1"}}}}));
    EXPECT_EQ(config::load_header_config()["estabelecimento"], "");  // keys left out return to the defaults
}

TEST_F(HeaderTest, AFailedSaveKeepsTheOldFileAndSaysSo) {
    // Short enough to have been written whole under the 200-byte limit set below, unlike a full
    // header.
    const std::string old = R"({"estabelecimento": "Antigo"})";
    write_file(header, old);
    // The file-size limit makes the write stop half-way, as a full disk would.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without special rights.
    small.rlim_cur = 200;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = config::save_header_config({{"estabelecimento", "Novo"}});
    // Put back before the checks, because the limit holds for the whole process and would also
    // stop later writes that have nothing to do with the save.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(header.string()), std::string::npos) << r.error;
    EXPECT_EQ(r.header["estabelecimento"], "Novo");  // what would have been written
    EXPECT_EQ(read_file(header), old);
    EXPECT_TRUE(test_support::temporaries_in(header.parent_path()).empty());
    EXPECT_EQ(config::load_header_config()["estabelecimento"], "Antigo");
}

TEST_F(HeaderTest, AtomicWriteThatCannotReplaceThrowsAndCleansUp) {
    const fs::path target = env.root() / "novo" / "cfg.json";
    config::_write_json_atomic(target, {{"a", "é"}});  // folder created, non-ASCII kept
    EXPECT_EQ(read_file(target), "{\n    \"a\": \"é\"\n}");

    // A file can't take the place of a folder that has something in it, so the last step of the
    // write fails after the new content is ready. The folder must survive and the temporary must
    // go.
    write_file(target.parent_path() / "pasta" / "dentro.txt", "x");  // a folder in the way
    EXPECT_THROW(config::_write_json_atomic(target.parent_path() / "pasta", Json::object()), std::exception);
    EXPECT_TRUE(test_support::temporaries_in(target.parent_path()).empty());
    EXPECT_TRUE(fs::exists(target.parent_path() / "pasta" / "dentro.txt"));
}

TEST_F(HeaderTest, UpdateSetsAndRemovesSingleKeys) {
    write_json(header, {{"endereco", "Rua R"}, {"municipio", "M"}});
    // An empty string or null removes a key, so endereco leaves the file and the absent logo_path
    // changes nothing. The file holds only the keys that were set, while the returned header has
    // the defaults merged in, hence the default logo name.
    Json h = config::update_header_config({{"sie", "5"}, {"endereco", ""}, {"logo_path", nullptr}});
    EXPECT_EQ(read_json(header), Json({{"municipio", "M"}, {"sie", "5"}}));
    EXPECT_EQ(h["sie"], "5");
    EXPECT_EQ(h["endereco"], "");
    EXPECT_EQ(h["logo_path"], "logobrosk.png");
    // An empty update changes nothing and simply returns the merged header.
    EXPECT_EQ(config::update_header_config(Json::object())["municipio"], "M");
    EXPECT_EQ(read_json(header), Json({{"municipio", "M"}, {"sie", "5"}}));
}

TEST_F(HeaderTest, ModelEntries) {
    EXPECT_FALSE(config::load_model_header_config("Modelo"));
    EXPECT_TRUE(config::save_model_header_config("Modelo", Json{{"sie", "1"}, {"endereco", "A"}}));
    EXPECT_TRUE(config::save_model_header_config("Modelo", Json{{"sie", "2"}}));  // replaced whole
    EXPECT_EQ(config::load_model_header_config("Modelo"), Json({{"sie", "2"}}));
    EXPECT_FALSE(config::load_model_header_config(""));
    // Passing no value deletes the entry, and the next load finds nothing.
    EXPECT_TRUE(config::save_model_header_config("Modelo", std::nullopt));
    EXPECT_FALSE(config::load_model_header_config("Modelo"));
    EXPECT_TRUE(test_support::temporaries_in(models.parent_path()).empty());

    write_file(models, "[1, 2]");
    EXPECT_FALSE(config::load_model_header_config("Modelo"));
    EXPECT_TRUE(config::save_model_header_config("Outro", Json{{"sie", "3"}}));  // not an object: starts empty
    EXPECT_EQ(read_json(models), Json({{"Outro", {{"sie", "3"}}}}));

    fs::remove(models);
    // A folder that isn't empty now sits where the file belongs. Here the failure comes back as
    // false and not as an exception.
    fs::create_directories(models / "x");  // cannot be replaced
    EXPECT_FALSE(config::save_model_header_config("Outro", Json{{"sie", "3"}}));
}

TEST_F(HeaderTest, EstablishmentIsTheHeadersOwn) {
    write_file(config::get_company_header_config_path(), R"({"estabelecimento": "  Frigorífico X  "})");
    // The company has a name here, but it must not stand in for the header's own: a header without
    // estabelecimento gives an empty string.
    write_file(env.local_app_data() / "Tavernil" / "company_config.json", R"({"company_id": "ACME", "company_name": "Acme"})");
    EXPECT_EQ(config::resolve_estabelecimento(), "Frigorífico X");
    EXPECT_EQ(config::resolve_estabelecimento(Json{{"sie", "1"}}), "");
}

TEST_F(HeaderTest, DesktopLogoIsAnyReadableImageTheConfigurationNames) {
    const fs::path app = env.app_dir();
    const fs::path fallback = config::globals().LOGO_PATH;
    // The eight bytes that open a PNG and four more. No picture data follows, so what gets
    // accepted below rests on the leading bytes. The length is given so that the string takes
    // exactly 12 bytes.
    const std::string png("\x89PNG\r\n\x1a\n0000", 12);
    write_file(app / "minha.png", png);
    write_file(app / "logos" / "logo.png", png);
    // Outside the program's folders: the Desktop data folder, or a logo picked
    // before logos were copied in.
    const fs::path dados = config::globals().DADOS_CURRAL_DIR / "logo_dados.jpg";
    write_file(dados, "\xFF\xD8\xFF\xE0jpeg");
    const fs::path outside = env.root() / "fora" / "antiga.png";
    write_file(outside, png);
    // The expected result is the path of the link itself and not the file it points to.
    fs::create_symlink(outside, app / "atalho.png");
    write_file(app / "texto.png", "not an image");
    const fs::path unreadable = app / "trancada.png";
    write_file(unreadable, png);
    fs::permissions(unreadable, fs::perms::none);
    // Permissions don't stop the root user, so the check of the unreadable file is made only when
    // opening it really fails.
    const bool root_reads_anything = std::ifstream(unreadable).good();

    // An accepted path comes back as it was written, joined to the program folder when relative,
    // with ".." left in. A missing, empty or null name, or a file that is not an image, gives the
    // standard logo.
    struct Case {
        const char* name;
        Json logo_path;
        fs::path expected;
    } cases[] = {
        {"relative to the program folder", "minha.png", app / "minha.png"},
        {"absolute inside it", (app / "logos" / "logo.png").string(), app / "logos" / "logo.png"},
        {"with a dot-dot that stays inside", "logos/../minha.png", app / "logos/../minha.png"},
        {"in the Desktop data folder", dados.string(), dados},
        {"anywhere else", outside.string(), outside},
        {"through a link", "atalho.png", app / "atalho.png"},
        {"missing", "falta.png", fallback},
        {"empty", "", fallback},
        {"null", nullptr, fallback},
        {"not an image", "texto.png", fallback},
        {"a system file", "/etc/passwd", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", c.logo_path}}), c.expected) << c.logo_path.dump();
    }
    if (!root_reads_anything) {
        EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", unreadable.string()}}), fallback);
    }
    fs::permissions(unreadable, fs::perms::owner_all);

    // A logo the user picks is still copied in first, and then it is drawn.
    auto imported = config::importar_logo(outside);
    ASSERT_TRUE(imported.ok) << imported.message;
    EXPECT_EQ(imported.path, app / "logos" / "antiga.png");
    EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", imported.path.string()}}), imported.path);
    EXPECT_FALSE(config::importar_logo(env.root() / "nada.png").ok);
}

TEST_F(HeaderTest, HostedServerLogoOfAnotherCompanyIsNotDrawn) {
    // The mode is read on reload, so it has to be set first.
    env.set("SERVER_MODE", "1");
    config::reload();
    const fs::path root = config::globals().DADOS_CURRAL_DIR;
    write_file(root / "ACME" / "logo.png", "png");
    write_file(root / "OUTRA" / "logo.png", "png");
    write_file(root / "comum.png", "png");
    const fs::path fallback = config::globals().LOGO_PATH;
    // A relative name is looked up in the folder of the company, whose id is matched in capitals:
    // "acme" leads to ACME.
    EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", "logo.png"}}, "acme"), root / "ACME" / "logo.png");
    EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", (root / "ACME" / "logo.png").string()}}, "ACME"),
              root / "ACME" / "logo.png");
    // On the server only the company's own folder counts. Another company's logo, a file in the
    // shared root, and even a full path into ACME when no company is given all fall back to the
    // standard one.
    EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", (root / "OUTRA" / "logo.png").string()}}, "ACME"), fallback);
    EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", (root / "comum.png").string()}}, "ACME"), fallback);
    EXPECT_EQ(config::resolve_logo_path(Json{{"logo_path", (root / "ACME" / "logo.png").string()}}), fallback);
}

TEST_F(HeaderTest, LogoSettingsReadSizesAsNumbers) {
    // Sizes may be numbers or text, with a decimal comma and spaces allowed: "3,5" gives 3.5. Zero
    // is kept, while "abc", "nan", null, true and a list fall back to 3.5 by 1.6 cm.
    struct Case {
        Json width, height;
        double w, h;
    } cases[] = {
        {"3,5", "4", 3.5, 4.0}, {2, 0, 2.0, 0.0}, {"abc", nullptr, 3.5, 1.6}, {" 4.2 ", "nan", 4.2, 1.6}, {true, Json::array(), 3.5, 1.6},
    };
    for (const auto& c : cases) {
        write_file(header, json_utils::dumps(Json{{"logo_width_cm", c.width}, {"logo_height_cm", c.height}}));
        auto s = config::get_logo_settings();
        EXPECT_DOUBLE_EQ(s.width_cm, c.w) << c.width.dump();
        EXPECT_DOUBLE_EQ(s.height_cm, c.h) << c.height.dump();
    }
    write_file(env.app_dir() / "marca.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // The last case above is still in the company file, with a width of true. The model's 5 lies
    // over it and is the one used.
    write_json(models, {{"Modelo", {{"logo_path", "marca.png"}, {"logo_width_cm", 5}}}});
    auto s = config::get_logo_settings("Modelo");
    EXPECT_EQ(s.path, env.app_dir() / "marca.png");
    EXPECT_DOUBLE_EQ(s.width_cm, 5.0);
}

// ---- two writers at once ----

namespace {

constexpr int kGravacoes = 1000;
// The parent passes its program folder to the child in this variable, and its presence is also
// what tells the test that it runs as a child.
constexpr const char* kPastaDoPai = "TAVERNIL_HEADER_WRITER_APP";

// Each save writes a different value under the writer's own name, so the final content shows who
// wrote last. A failed save ends this writer's loop at once.
void gravar_cabecalhos(const std::string& quem) {
    for (int i = 0; i < kGravacoes; ++i) {
        const auto r = config::save_header_config({{"estabelecimento", quem + " " + std::to_string(i)}});
        ASSERT_TRUE(r.ok) << r.error;
    }
}

}  // namespace

// The child side of the test below: saves into the parent's program folder.
TEST(HeaderWriters, ChildProcessSaves) {
    const auto app = platform::get_env(kPastaDoPai);
    if (!app) GTEST_SKIP() << "runs only as a child of TwoThreadsAndTwoProcessesAlwaysLeaveAWholeFile";
    test_support::TestEnv env;
    // Set after TestEnv has built its own environment and before the reload; otherwise the child
    // would not write to the parent's header and the two processes would never meet.
    env.set("TAVERNIL_APP_DIR", *app);
    config::reload();
    gravar_cabecalhos("PROCESSO " + std::to_string(::getpid()));
}

TEST(HeaderWriters, TwoThreadsAndTwoProcessesAlwaysLeaveAWholeFile) {
    test_support::TestEnv env;
    config::reload();
    const fs::path header = config::get_company_header_config_path();
    // The file must exist before the reader starts, or its first look would count as a missing
    // file.
    ASSERT_TRUE(config::save_header_config({{"estabelecimento", "INICIO"}}).ok);

    // On Linux this link names the running test program, so each child is the same program limited
    // to one test.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<test_support::Child> filhos;
    for (int i = 0; i < 2; ++i)
        filhos.push_back(test_support::start_process(self, {"--gtest_filter=HeaderWriters.ChildProcessSaves"},
                                                     {{kPastaDoPai, env.app_dir().string()}}, env.root().string()));

    // A reader beside the writers: the file is there and whole every time.
    std::atomic<bool> fim{false};
    std::atomic<int> leituras{0}, faltas{0}, partidas{0};
    // The reader counts a missing file apart from one that can't be parsed or lacks its key, since
    // they point to different failures. The error_code form of exists keeps an exception from
    // ending the whole program from inside this thread.
    std::thread leitor([&] {
        while (!fim.load()) {
            std::error_code ec;
            if (!fs::exists(header, ec)) {
                faltas++;
                continue;
            }
            const auto j = json_utils::read_file(header);
            if (!j || !j->is_object() || !j->contains("estabelecimento")) partidas++;
            leituras++;
        }
    });
    // With the two children this makes four writers and 4,000 saves of one file.
    std::thread a([] { gravar_cabecalhos("THREAD A"); });
    std::thread b([] { gravar_cabecalhos("THREAD B"); });
    a.join();
    b.join();
    for (const auto& f : filhos) {
        const auto r = test_support::wait_process(f, 240);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // A skipped test also exits with 0, so the output must show that the child really ran and
        // passed.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
    // The reader is stopped only after the last writer has finished, so it looks on during all the
    // saves.
    fim = true;
    leitor.join();

    EXPECT_EQ(faltas.load(), 0) << "the file went missing between two writes";
    EXPECT_EQ(partidas.load(), 0) << "a reader saw a partial file";
    // Zero faults would mean nothing if the reader had never read the file.
    EXPECT_GT(leituras.load(), 0);
    const auto final_ = json_utils::read_file(header);
    ASSERT_TRUE(final_ && final_->is_object());
    const std::string ultimo = (*final_)["estabelecimento"].get<std::string>();
    // Any of the four writers may be last, so only the prefix is checked. INICIO must be gone.
    EXPECT_TRUE(ultimo.rfind("THREAD ", 0) == 0 || ultimo.rfind("PROCESSO ", 0) == 0) << ultimo;
    EXPECT_TRUE(test_support::temporaries_in(header.parent_path()).empty());
}
