/*
 * Checks where the configuration places company files, how it loads its settings, and which source
 * supplies storage credentials and the company name. A ConfigEnv isolates the process environment
 * and folders, reloads the configuration, and then lets a test write files or change variables
 * before asking again. The path tests share one table of getters, walked once as a desktop
 * program, once as a hosted server with a company and once as a server without one. Settings and
 * the current company are process-wide state, so a changed variable that feeds the loaded globals
 * needs another reload before its effect is checked. Tests that look into the hosted data root
 * skip themselves on a machine that has a real /data folder.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/platform/platform.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using config::CompanyArg;
using test_support::write_file;

namespace {

// A temporary environment whose working folder holds no ".env", with the
// configuration loaded over it.
struct ConfigEnv {
    // The constructor and destructor bodies both run while this member is alive, so the current
    // company is cleared before the environment is torn down.
    test_support::TestEnv env;
    explicit ConfigEnv(bool server = false) {
        fs::create_directories(env.root() / "work");
        // The reload below looks for ".env" in the current folder, so the process moves into a
        // fresh one first. Otherwise a file lying where the tests were started could feed them
        // values.
        fs::current_path(env.root() / "work");
        // Values inherited from the machine running the tests would win over the files and
        // defaults under test. They have to be gone before the reload, which reads them.
        env.set("APP_VERSION", std::nullopt);
        for (const char* v : {"R2_ACCOUNT_ID", "R2_API_TOKEN", "R2_BUCKET_NAME"}) env.set(v, std::nullopt);
        // Set before the reload, because the data root is chosen while loading. Without the flag,
        // the variable stays as the environment fixture left it.
        if (server) env.set("SERVER_MODE", "1");
        config::reload();
    }
    ~ConfigEnv() { company_context::clear_current_company(); }
    // The hosted data root expected when there is no /data folder. It is computed here
    // independently of the configuration, so tests can compare the two.
    fs::path server_root() const { return env.app_dir() / "data_server"; }
};

// The error_code overload turns a failed look-up into false instead of an exception, so an
// unreadable mount does not abort the test.
bool data_mount_exists() {
    std::error_code ec;
    return fs::exists("/data", ec);
}

// The base folder a getter is expected to answer on the desktop: the program folder, or the
// separate desktop data root.
enum class Desktop { ProgramFolder, DataRoot };

// One row of expectations for a path getter in both modes. The file names are relative, and each
// test joins them to the base folder that its mode calls for.
struct Getter {
    const char* name;
    std::function<std::optional<fs::path>(const CompanyArg&)> get;
    const char* desktop_file;  // "" for a folder getter
    // Kept apart from the desktop name because the two can differ: get_company_ferros_path answers
    // ferros_cidade.json on the desktop and ferros_cidade.csv on the server.
    const char* server_file;
    Desktop desktop = Desktop::ProgramFolder;
    bool created = false;   // creates the company folder on the hosted server
    bool optional = false;  // answers nothing (rather than throwing) without a company
};

// Gives getters one signature. The explicit return type lets a callable that returns a plain path
// and one that returns an optional path both fit the table, and the callable is captured by copy
// so it outlives the call that built the row.
template <typename F>
std::function<std::optional<fs::path>(const CompanyArg&)> wrap(F f) {
    return [f](const CompanyArg& id) -> std::optional<fs::path> { return f(id); };
}

const std::vector<Getter>& getters() {
    using namespace config;
    // Built on the first call and then shared, so returned references stay valid. The trailing
    // values of a row are positional: desktop base, created, optional. A row ending in "false,
    // true" therefore creates nothing but may answer nothing, while one ending in a single "true"
    // creates the company folder. A getter added here is picked up by the three tests that walk
    // the table.
    static const std::vector<Getter> table = {
        {"get_company_data_dir", wrap([](auto& id) { return get_company_data_dir(id); }), "", ""},
        {"get_company_csv_path", wrap([](auto& id) { return get_company_csv_path("Suíno", id); }),
         "CONTROLE_RASTREABILIDADE_SUINO.csv", "CONTROLE_RASTREABILIDADE_SUINO.csv"},
        {"get_csv_path", wrap([](auto& id) { return get_csv_path("Suíno", id); }),
         "CONTROLE_RASTREABILIDADE_SUINO.csv", "CONTROLE_RASTREABILIDADE_SUINO.csv", Desktop::ProgramFolder, false,
         true},
        {"get_company_db_path", wrap([](auto& id) { return get_company_db_path(id); }), "banco_rastreabilidade.db",
         "banco_rastreabilidade.db"},
        {"get_company_gta_db_path", wrap([](auto& id) { return get_company_gta_db_path(id); }), "gta_guardadas.db",
         "gta_guardadas.db"},
        {"get_company_proprietarios_path", wrap([](auto& id) { return get_company_proprietarios_path(id); }),
         "LISTA_PROPRIETARIOS.csv", "LISTA_PROPRIETARIOS.csv"},
        {"get_company_fazendas_path", wrap([](auto& id) { return get_company_fazendas_path(id); }),
         "LISTA_FAZENDAS.csv", "LISTA_FAZENDAS.csv"},
        {"get_company_ferros_path", wrap([](auto& id) { return get_company_ferros_path(id); }), "ferros_cidade.json",
         "ferros_cidade.csv"},
        {"get_company_city_order_config_path", wrap([](auto& id) { return get_company_city_order_config_path(id); }),
         "city_order_config.json", "city_order_config.json"},
        {"get_company_model_headers_path", wrap([](auto& id) { return get_company_model_headers_path(id); }),
         "modelos_header_config.json", "modelos_header_config.json"},
        {"get_company_reports_dir", wrap([](auto& id) { return get_company_reports_dir(id); }), "", "",
         Desktop::DataRoot, false, true},
        {"get_company_balanca_entrada_path", wrap([](auto& id) { return get_company_balanca_entrada_path(id); }),
         "CONTROLE_BALANCA_ENTRADA.csv", "CONTROLE_BALANCA_ENTRADA.csv", Desktop::ProgramFolder, false, true},
        {"get_company_balanca_session_path", wrap([](auto& id) { return get_company_balanca_session_path(id); }),
         "BALANCA_SESSION_CACHE.csv", "BALANCA_SESSION_CACHE.csv", Desktop::ProgramFolder, false, true},
        {"get_company_subida_cache_path", wrap([](auto& id) { return get_company_subida_cache_path(id); }),
         "SUBIDA_CACHE.csv", "SUBIDA_CACHE.csv", Desktop::ProgramFolder, false, true},
        {"get_company_meta_path", wrap([](auto& id) { return get_company_meta_path(id); }), "meta_diaria.json",
         "meta_diaria.json"},
        {"get_company_ferros_fechados_path", wrap([](auto& id) { return get_company_ferros_fechados_path(id); }),
         "ferros_fechados_principal.json", "ferros_fechados_principal.json"},
        {"get_company_carros_fechados_tv_path",
         wrap([](auto& id) { return get_company_carros_fechados_tv_path(id); }), "carros_fechados_tv.json",
         "carros_fechados_tv.json"},
        {"get_company_subida_order_path", wrap([](auto& id) { return get_company_subida_order_path(id); }),
         "subida_order.json", "subida_order.json"},
        {"get_company_species_config_path", wrap([](auto& id) { return get_company_species_config_path(id); }),
         "especies_custom.json", "especies_custom.json"},
        {"get_company_ocorrencias_dir", wrap([](auto& id) { return get_company_ocorrencias_dir(id); }),
         "OCORRENCIAS", "OCORRENCIAS"},
        {"get_company_gta_prefill_path", wrap([](auto& id) { return get_company_gta_prefill_path(id); }),
         "gta_prefill_payload.json", "gta_prefill_payload.json"},
        {"get_company_obs_temp_path", wrap([](auto& id) { return get_company_obs_temp_path(id); }),
         "current_observation.txt", "current_observation.txt", Desktop::ProgramFolder, true},
        {"get_company_obs_suino_temp_path", wrap([](auto& id) { return get_company_obs_suino_temp_path(id); }),
         "current_observation_suino.txt", "current_observation_suino.txt", Desktop::ProgramFolder, true},
        {"get_company_balanca_entrada_web_path",
         wrap([](auto& id) { return get_company_balanca_entrada_web_path(id); }), "CONTROLE_BALANCA_ENTRADA_WEB.csv",
         "CONTROLE_BALANCA_ENTRADA_WEB.csv"},
        {"get_company_cache_camaras_path", wrap([](auto& id) { return get_company_cache_camaras_path(id); }),
         "CACHE_CONFERENCIA_CAMARAS.csv", "CACHE_CONFERENCIA_CAMARAS.csv"},
        {"get_company_header_config_path", wrap([](auto& id) { return get_company_header_config_path(id); }),
         "header_config.json", "header_config.json", Desktop::ProgramFolder, true},
        {"get_company_pdf_templates_path", wrap([](auto& id) { return get_company_pdf_templates_path(id); }),
         "pdf_templates.json", "pdf_templates.json", Desktop::ProgramFolder, true},
    };
    return table;
}

// Joining an empty name would not be neutral: "dir" / "" gives "dir/", which compares unequal to
// "dir". Folder getters therefore get the base back untouched.
fs::path with_file(const fs::path& dir, const char* file) { return *file ? dir / file : dir; }

}  // namespace

// In desktop mode neither an explicit id, nor the current company, nor the paired company may
// change a path.
TEST(ConfigPaths, DesktopAnswersTheProgramFolderWhateverTheCompany) {
    ConfigEnv c;
    const fs::path app = c.env.app_dir();
    const fs::path data_root = c.env.desktop_data();
    // Stored with spaces and in lower case on purpose: " abc12 " has to come back as "ABC12" from
    // both resolvers.
    write_file(secure_store::company_config_path(), R"({"company_id": " abc12 "})");
    EXPECT_EQ(config::_resolve_paired_company_id(), "ABC12");
    EXPECT_EQ(config::_resolve_company_id(), "ABC12");
    // Two situations are crossed with the whole table: no id with a blank current company, and the
    // explicit id "outra" while "abc12" is current. Both must give the same paths.
    for (const CompanyArg& id : {CompanyArg{}, CompanyArg{"outra"}}) {
        company_context::CompanyContext ctx(id ? "abc12" : "");
        for (const auto& g : getters()) {
            const fs::path base = g.desktop == Desktop::DataRoot ? data_root : app;
            EXPECT_EQ(g.get(id), with_file(base, g.desktop_file)) << g.name;
        }
    }
    EXPECT_EQ(config::get_license_dir(), app);
    EXPECT_EQ(config::_data_base(), app);
    EXPECT_EQ(config::get_descida_species_config_path(), data_root / "config_descida_species.json");
    // Asking for paths must not leave a company folder behind in either base.
    EXPECT_FALSE(fs::exists(app / "ABC12"));
    EXPECT_FALSE(fs::exists(data_root / "ABC12"));
}

TEST(ConfigPaths, HostedServerWithCompanyUsesItsFolderAndCreatesItOnlyWhereMarked) {
    if (data_mount_exists()) GTEST_SKIP() << "/data exists here; the hosted data root would be it";
    ConfigEnv c(true);
    const fs::path root = c.server_root();
    // Every row below is joined to this root, so a wrong one stops the test here instead of
    // failing the whole table.
    ASSERT_EQ(config::globals().DADOS_CURRAL_DIR, root);
    company_context::set_current_company("abc12");
    for (const auto& g : getters()) {
        // Removed before each getter, because a folder made by one row would still be there for
        // the next and hide whether that one creates it. After get_company_obs_temp_path, for
        // example, ABC12 exists.
        fs::remove_all(root / "ABC12");
        // With no id given, the current company "abc12" is used, in its canonical form ABC12.
        EXPECT_EQ(g.get(std::nullopt), with_file(root / "ABC12", g.server_file)) << g.name;
        EXPECT_EQ(fs::is_directory(root / "ABC12"), g.created) << g.name;
    }
    // An explicit id wins over the current company and is canonicalised.
    EXPECT_EQ(config::get_company_data_dir("12.345.678/0001-90"), root / "12345678000190");
    // Two normalisations in one call: the blank species becomes GERAL, and " x9 " becomes the
    // folder X9.
    EXPECT_EQ(config::get_csv_path("", " x9 "), root / "X9" / "CONTROLE_RASTREABILIDADE_GERAL.csv");
    // These two belong to the installation, not to a company, so they stay at the root although
    // "abc12" is still current.
    EXPECT_EQ(config::get_license_dir(), root);
    EXPECT_EQ(config::_data_base(), root);
}

TEST(ConfigPaths, HostedServerWithoutCompanyAnswersNothingAndTouchesNothing) {
    if (data_mount_exists()) GTEST_SKIP() << "/data exists here; the hosted data root would be it";
    ConfigEnv c(true);
    const fs::path root = c.server_root();
    // A paired company file on the server machine is not a company of the server.
    write_file(secure_store::company_config_path(), R"({"company_id": "ABC12"})");
    // The same file names the company on a desktop, but in server mode it is ignored, so a request
    // without a company cannot fall into the paired company's data.
    EXPECT_EQ(config::_resolve_paired_company_id(), "");
    // Three spellings of "no company": absent, empty and only spaces. They have to behave alike.
    for (const CompanyArg& id : {CompanyArg{}, CompanyArg{""}, CompanyArg{"   "}}) {
        for (const auto& g : getters()) {
            // Getters marked optional report the missing company as an empty answer, the others as
            // an exception. A caller has to know which kind it is using.
            if (g.optional) EXPECT_EQ(g.get(id), std::nullopt) << g.name;
            else EXPECT_THROW(g.get(id), config::CompanyNotResolved) << g.name;
        }
    }
    EXPECT_EQ(config::get_license_dir(), root);
    // is_empty throws on a path that does not exist, so this also shows that the root itself is
    // present and that only company folders are absent.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST(ConfigPaths, UnsafeCompanyIdsAreRefused) {
    if (data_mount_exists()) GTEST_SKIP() << "/data exists here; the hosted data root would be it";
    ConfigEnv c(true);
    const fs::path root = c.server_root();
    // Dot names, both kinds of slash, inner blanks and non-ASCII letters. A slash alone is not the
    // criterion: "12.345.678/0001-90" is accepted in an earlier test because it reduces to digits,
    // while "a/b" is refused.
    for (const char* bad : {".", " .. ", "../x", "a/b", "/etc", "a b", "..\\x", "ção", "a\tb"}) {
        EXPECT_THROW(config::get_company_data_dir(bad), config::InvalidCompanyId) << bad;
        EXPECT_THROW(config::get_csv_path("Bovino", bad), config::InvalidCompanyId) << bad;
        EXPECT_THROW(config::get_company_header_config_path(bad), config::InvalidCompanyId) << bad;
        // The call that makes folders has to refuse as well, before it touches the disk.
        EXPECT_THROW(config::ensure_company_dirs(bad), config::InvalidCompanyId) << bad;
        // Setting a bad id as the current company is accepted; the refusal comes when a path is
        // asked for without an explicit id. This covers the route on which the id is not an
        // argument.
        company_context::CompanyContext ctx(bad);
        EXPECT_THROW(config::get_company_pdf_templates_path(), config::InvalidCompanyId) << bad;
    }
    EXPECT_TRUE(fs::is_empty(root));
    // The data root lies directly inside the program folder, so "../x" joined without a check
    // would land exactly here.
    EXPECT_FALSE(fs::exists(c.env.app_dir() / "x"));
    // The desktop never joins an id to a folder, so it has nothing to refuse.
    c.env.set("SERVER_MODE", "");
    // No reload comes between the change of mode and this call: the getter already answers as a
    // desktop.
    EXPECT_EQ(config::get_company_data_dir("../x"), c.env.app_dir());
}

// Creation is idempotent, ignores a blank id, reports an obstacle and does nothing on the desktop.
TEST(ConfigPaths, EnsureCompanyDirs) {
    if (data_mount_exists()) GTEST_SKIP() << "/data exists here; the hosted data root would be it";
    ConfigEnv c(true);
    config::ensure_company_dirs(" abc12 ");
    config::ensure_company_dirs(" abc12 ");  // an existing folder is fine
    config::ensure_company_dirs("  ");       // blank: nothing
    EXPECT_TRUE(fs::is_directory(c.server_root() / "ABC12"));
    // Exactly one entry: the second call made no sibling such as "abc12", and the blank id made no
    // folder of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(c.server_root()), fs::directory_iterator()), 1);
    write_file(c.server_root() / "FILE", "");  // a file where the folder should be
    // "file" is canonicalised to FILE and so meets the plain file written above. The failure must
    // surface, since a caller would otherwise go on to write into a folder that is not there.
    EXPECT_ANY_THROW(config::ensure_company_dirs("file"));
    c.env.set("SERVER_MODE", "");
    config::ensure_company_dirs("desk");
    EXPECT_FALSE(fs::exists(c.server_root() / "DESK"));
}

// Each species name is turned into the tail of a file name: upper case, accents folded, runs of
// spaces and hyphens joined into one underscore, other punctuation dropped. "a--b  c" gives A_B_C.
// An empty name becomes GERAL, whereas "!!!" is not empty but loses all its characters, so its
// tail is empty.
TEST(ConfigPaths, RecordFileNames) {
    struct Case {
        const char* species;
        const char* file;
    } cases[] = {
        {"Suíno", "CONTROLE_RASTREABILIDADE_SUINO.csv"},
        {" bovino de corte ", "CONTROLE_RASTREABILIDADE_BOVINO_DE_CORTE.csv"},
        {"A - B", "CONTROLE_RASTREABILIDADE_A_B.csv"},
        {"", "CONTROLE_RASTREABILIDADE_GERAL.csv"},
        {"!!!", "CONTROLE_RASTREABILIDADE_.csv"},
        {"(Ovino)", "CONTROLE_RASTREABILIDADE_OVINO.csv"},
        {"cabra_anã", "CONTROLE_RASTREABILIDADE_CABRA_ANA.csv"},
        {"a--b  c", "CONTROLE_RASTREABILIDADE_A_B_C.csv"},
    };
    ConfigEnv c;
    for (const auto& cs : cases) {
        EXPECT_EQ(config::record_file_name(cs.species), cs.file) << cs.species;
        // The company getter must build the same name, so records written through one are found
        // through the other.
        EXPECT_EQ(config::get_company_csv_path(cs.species), c.env.app_dir() / cs.file) << cs.species;
    }
}

TEST(ConfigLoad, DotEnvFromWorkingFolderElseProgramFolderNeverParentsNorOverriding) {
    ConfigEnv c;
    // One level below the fixture's working folder, so that a ".env" can be put in the parent and
    // shown to be ignored.
    const fs::path work = c.env.root() / "work" / "sub";
    fs::create_directories(work);
    fs::current_path(work);
    // Cleared first, so that a value found later can only have come from a file.
    for (const char* v : {"TAV_T_CWD", "TAV_T_APP", "TAV_T_PARENT", "TAV_T_QUOTED", "TAV_T_EXPORT", "TAV_T_SET"})
        c.env.set(v, std::nullopt);
    // Set before loading, and also present in the program folder's file with another value: the
    // environment has to win.
    c.env.set("TAV_T_SET", "do ambiente");
    write_file(c.env.root() / "work" / ".env", "TAV_T_PARENT=1\n");
    write_file(work / ".env", "TAV_T_CWD=1\n");
    // One file gathers the forms the reader must accept: a leading byte order mark, both kinds of
    // line end, comments after values, either kind of quote and an "export" prefix.
    write_file(c.env.app_dir() / ".env",
               "\xEF\xBB\xBF# programa\r\n"
               "TAV_T_APP=sim # comentário\r\n"
               "TAV_T_QUOTED=\"a # b\" # fim\n"
               "export TAV_T_EXPORT='x y'\n"
               "TAV_T_SET=do arquivo\n"
               "SERVER_MODE=1\n");

    config::reload();
    EXPECT_EQ(platform::get_env("TAV_T_CWD"), "1");
    EXPECT_FALSE(platform::get_env("TAV_T_APP"));  // only the first ".env" found is read

    // With the nearest file gone, the next reload has to go to the program folder and pass over
    // the parent's ".env".
    fs::remove(work / ".env");
    config::reload();
    EXPECT_EQ(platform::get_env("TAV_T_APP"), "sim");
    // A hash inside quotes belongs to the value, while one after the closing quote starts a
    // comment: "a # b" survives and "# fim" is cut.
    EXPECT_EQ(platform::get_env("TAV_T_QUOTED"), "a # b");
    EXPECT_EQ(platform::get_env("TAV_T_EXPORT"), "x y");
    EXPECT_EQ(platform::get_env("TAV_T_SET"), "do ambiente");
    EXPECT_FALSE(platform::get_env("TAV_T_PARENT"));
    // SERVER_MODE is set (empty) before the file is read, so the file cannot turn it on.
    EXPECT_FALSE(config::is_server_mode());
}

// The version comes from the variable, else from version.txt, else it is 1.0.0. Blank text at
// either step counts as missing, and the file's text is trimmed and freed of a byte order mark.
TEST(ConfigLoad, AppVersion) {
    // An empty optional means that the variable is unset or that there is no file, which is a
    // different case from one that is present but empty.
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> file;
        const char* expected;
    } cases[] = {
        {"9.9.9", " 2.3.4\n", "9.9.9"},
        {std::nullopt, "\xEF\xBB\xBF 2.3.4\n", "2.3.4"},
        {"", "2.3.4", "2.3.4"},
        {std::nullopt, "  \n", "1.0.0"},
        {std::nullopt, std::nullopt, "1.0.0"},
        {std::nullopt, "\xFF\xFE", "1.0.0"},  // unreadable text counts as none
    };
    ConfigEnv c;
    for (const auto& cs : cases) {
        c.env.set("APP_VERSION", cs.env);
        // The file of the previous row would otherwise answer for a row that has none. Removing a
        // file that is not there is not an error.
        fs::remove(c.env.app_dir() / "version.txt");
        if (cs.file) write_file(c.env.app_dir() / "version.txt", *cs.file);
        config::reload();
        EXPECT_EQ(config::globals().APP_VERSION, cs.expected) << cs.env.value_or("<unset>");
    }
}

TEST(ConfigLoad, DataRootsAndInternalBase) {
    ConfigEnv desk;
    const auto& g = config::globals();
    EXPECT_EQ(g.DADOS_CURRAL_DIR, desk.env.desktop_data());
    EXPECT_TRUE(fs::is_directory(desk.env.desktop_data()));
    EXPECT_EQ(g.RELATORIOS_SALVOS_DIR, desk.env.desktop_data());
    EXPECT_EQ(g.SPECIES_CONFIG_FILE, desk.env.app_dir() / "especies_custom.json");
    EXPECT_EQ(g.BANCO_HISTORICO_DIR, desk.env.app_dir());

    // Placed halfway so that the desktop checks above still run on a machine with a /data folder;
    // only the hosted half is skipped.
    if (data_mount_exists()) GTEST_SKIP() << "/data exists here; the hosted data root would be it";
    desk.env.set("SERVER_MODE", "1");
    config::reload();
    // Fetched again after the reload, so the checks do not depend on what the earlier reference
    // now shows.
    const auto& s = config::globals();
    EXPECT_EQ(s.DADOS_CURRAL_DIR, desk.server_root());
    EXPECT_TRUE(fs::is_directory(desk.server_root()));
    EXPECT_EQ(s.SPECIES_CONFIG_FILE, desk.server_root() / "especies_custom.json");
    // The mode does not move every path: this one stays in the program folder, while the species
    // file just above follows the data root.
    EXPECT_EQ(s.ARQUIVO_CSV, desk.env.app_dir() / "CONTROLE_RASTREABILIDADE_CURRAL.csv");
}

TEST(ConfigR2, GlobalCredentialsOnlyWithAllThreeVariables) {
    ConfigEnv c;
    c.env.set("R2_ACCOUNT_ID", "acc");
    c.env.set("R2_API_TOKEN", "tok");
    config::reload();
    // Two of the three variables are set here. An incomplete set must give nothing, not a
    // configuration with a blank bucket.
    EXPECT_EQ(config::get_r2_config(), std::nullopt);
    c.env.set("R2_BUCKET_NAME", "balde");
    config::reload();
    // The endpoint has no variable in this test, yet the key is present and empty, so a reader can
    // look it up without testing for it.
    Json expected = {{"account_id", "acc"}, {"api_token", "tok"}, {"bucket_name", "balde"}, {"endpoint", ""}};
    EXPECT_EQ(config::get_r2_config(), expected);
    // A company never receives the global credentials.
    EXPECT_EQ(config::get_r2_config("SEMCONFIG"), std::nullopt);
}

TEST(ConfigR2, CompanySourcesInOrder) {
    if (data_mount_exists()) GTEST_SKIP() << "/data exists here; the hosted data root would be it";
    ConfigEnv c(true);
    // A scan that stopped at the first record for the company would find nothing usable. The first
    // has a blank account id inside JSON kept as text, the second belongs to another company, the
    // third is blank and the fourth does not parse. The fifth is taken, and its id matches only
    // after trimming and upper-casing.
    write_file(c.server_root() / "companies.json", R"([
        {"company_id": "ABC12", "r2_config": "{\"account_id\": \"\", \"bucket_name\": \"vazio\"}"},
        {"company_id": "OUTRA", "r2_config": {"account_id": "da-outra"}},
        {"company_id": "ABC12", "r2_config": ""},
        {"company_id": "ABC12", "r2_config": "não é json"},
        {"company_id": " abc12 ", "r2_config": {"account_id": "acc", "bucket": "legado", "api_token": "t", "extra": 1}}
    ])");
    // The older key "bucket" is kept and also copied to "bucket_name", unknown fields such as
    // "extra" pass through, and a missing endpoint is filled in as empty.
    Json expected = {{"account_id", "acc"}, {"bucket", "legado"}, {"api_token", "t"},
                     {"extra", 1},          {"bucket_name", "legado"}, {"endpoint", ""}};
    EXPECT_EQ(config::get_r2_config("abc12"), expected);
    EXPECT_EQ(config::get_r2_config("NINGUEM"), std::nullopt);
    EXPECT_EQ(config::get_r2_config("   "), std::nullopt);
}

TEST(ConfigR2, FallsThroughToThePairedCompanyFileOfThatCompany) {
    ConfigEnv c;  // desktop: the registry lies in the program folder
    // The registry does know this company, but its blank account id makes the record unusable, so
    // the search has to go on to the paired file.
    write_file(c.env.app_dir() / "companies.json",
               R"([{"company_id": "12345678000190", "r2_config": {"account_id": ""}}])");
    ASSERT_TRUE(secure_store::save_company_config(
        {{"company_id", "12345678000190"},
         {"company_uuid", "UUID-1"},
         {"api_token", "tok"},
         {"r2_config", {{"account_id", "pacc"}, {"api_token", "r2-segredo"}, {"bucket", "b"}}}}));
    // Either identity of the paired company opens its file: the punctuated number reduces to the
    // stored digits, and the uuid matches without regard to case.
    for (const char* id : {"12.345.678/0001-90", "uuid-1"}) {
        auto cfg = config::get_r2_config(id);
        ASSERT_TRUE(cfg) << id;
        EXPECT_EQ((*cfg)["account_id"], "pacc");
        // The file holds two tokens. The one nested in r2_config is wanted, not the top-level
        // "tok".
        EXPECT_EQ((*cfg)["api_token"], "r2-segredo");
        EXPECT_EQ((*cfg)["bucket_name"], "b");
    }
    EXPECT_EQ(config::get_r2_config("OUTRA"), std::nullopt);  // paired with another company
}

// The first of the two name fields that is not blank wins, trimmed. A file with neither gives an
// empty name, just like no file at all.
TEST(ConfigCompany, NameOfThePairedCompany) {
    struct Case {
        Json file;
        const char* name;
    } cases[] = {
        {{{"company_razao_social", " Frigorífico Sul SA "}, {"company_name", "Frigo"}}, "Frigorífico Sul SA"},
        {{{"company_razao_social", "  "}, {"company_name", " Frigo "}}, "Frigo"},
        {{{"company_id", "ABC12"}}, ""},
    };
    ConfigEnv c;
    EXPECT_EQ(config::get_company_name(), "");  // no file
    for (const auto& cs : cases) {
        // Saving replaces the file whole: the last row expects an empty name although the row
        // before stored "Frigo".
        ASSERT_TRUE(secure_store::save_company_config(cs.file));
        EXPECT_EQ(config::get_company_name(), cs.name);
    }
}
