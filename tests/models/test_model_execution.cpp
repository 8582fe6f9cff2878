/*
 * Runs small Python models through the store and checks the ModelRunResult together with what the
 * script left on disk. A test fills a ModelFolder, registers the files' digests through the
 * shipped manifest or a download record, and starts the run on a worker thread, since a run is
 * refused on the interface thread. A run settles the key, the folder and the digests before it
 * loads the script and calls executar. The strings executar returns come back as r.paths and need
 * not be real files, so many scripts use them to report what they saw.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "core/config/config.hpp"
#include "model_fixture.hpp"
#include "models/python_runtime.hpp"

using namespace model_store;
using model_tests::Files;
using model_tests::ModelFolder;
using model_tests::run_on_worker;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Names no arquivo_script, so the run takes the default modelo.py, the name under which package()
// stores the script.
const char* META = R"({"nome": "Modelo", "tipo": "script"})";

// Writes what it received into the day folder and answers that file, an empty
// entry and None (both dropped on the way back).
const char* RECORDING_SCRIPT = R"PY(
import json, os, threading

def executar(dados_csv, empresa, caminho_saida):
    destino = os.path.join(caminho_saida, "documento.txt")
    with open(destino, "w", encoding="utf-8") as f:
        json.dump({
            "dados": dados_csv,
            "chaves": sorted(empresa),
            "nome": empresa["nome"],
            "header": empresa["header"],
            "header_modelo": empresa["header_modelo"],
            "company_id": empresa["company_id"],
            "thread_principal": threading.current_thread() is threading.main_thread(),
        }, f, ensure_ascii=False)
    return [destino, "", None]
)PY";

// Callers also pass this map to ModelFolder::digests, so the files on disk and the registered
// digests come from the same text.
Files package(const std::string& script, const std::string& meta = META) {
    return {{"modelo.json", meta}, {"modelo.py", script}};
}

// The expression goes into the script as Python source, so a string needs its own quotes. pathlib
// is imported for expressions that return a Path.
std::string script_returning(const std::string& expr) {
    return "import pathlib\n\ndef executar(dados_csv, empresa, caminho_saida):\n    return " + expr + "\n";
}

// Input for a run that may not download and writes into the given folder. The folder need not
// exist: the tests do not create it, and open() in a script would not either, so the run has to.
ModelRunInput day_run(const fs::path& day) {
    ModelRunInput in;
    in.caminho_saida = day;
    in.baixar = false;
    return in;
}

}  // namespace

TEST(ModelRun, TrustedScriptWritesIntoTheDayFolderOnAWorker) {
    ModelFolder f;
    f.add_shipped("Currais", package(RECORDING_SCRIPT));
    const fs::path day = f.env.desktop_data() / "2025-05-10";

    ModelRunInput in = day_run(day);
    // The input order is not kept: the script sees the keys sorted, with ESPÉCIE before FERRO.
    // Only _ORIGINAL_IDX turns into a number; MACHOS, also "3", stays a string.
    in.dados_csv = {{{"FERRO", "640"}, {"ESPÉCIE", "Suíno"}, {"MACHOS", "3"}, {"_ORIGINAL_IDX", "3"}},
                    {{"FERRO", "12"}}};
    in.empresa.nome = "Currais do dia";
    in.empresa.header = {{"estabelecimento", "Frigorífico São João"}, {"logo_largura_cm", 3.5}};
    in.empresa.company_id = "12345678000190";
    // Set although the model is not Descida: the exact key list checked below has no
    // reorder_callback, so it must have been held back.
    in.empresa.reorder_callback = [](const ReorderRequest&) { return std::optional<Json>(); };
    in.company_id = "12345678000190";

    ModelRunResult r = run_on_worker("Currais", in);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.paths, (std::vector<std::string>{(day / "documento.txt").string()}));

    auto seen = json_utils::read_file(day / "documento.txt");
    ASSERT_TRUE(seen);
    // Compared as text, so the order of the keys and the type of each value count too.
    EXPECT_EQ((*seen)["dados"].dump(),
              R"([{"ESPÉCIE":"Suíno","FERRO":"640","MACHOS":"3","_ORIGINAL_IDX":3},{"FERRO":"12"}])");  // the index as
                                                                                                        // a number
    EXPECT_EQ((*seen)["chaves"], Json::parse(R"(["company_id", "header", "header_modelo", "nome", "observacoes_descida",
                                               "observacoes_descida_cor"])"));
    EXPECT_EQ((*seen)["nome"], "Currais do dia");
    EXPECT_EQ((*seen)["header"], in.empresa.header);
    // A header that was not given arrives as an empty object, not as null, so a script can call
    // get on it without a check.
    EXPECT_EQ((*seen)["header_modelo"], Json::object());
    EXPECT_EQ((*seen)["company_id"], "12345678000190");
    // Python's main thread is not the one that runs the script, so calls that Python allows only
    // there, such as signal.signal, are not open to a model.
    EXPECT_EQ((*seen)["thread_principal"], false);
}

TEST(ModelRun, ChangedFilesAreRefusedBeforeAnyCodeRuns) {
    // The two versions differ in one character of a trailing comment: same length, same behaviour,
    // so nothing but the digest can tell them apart.
    const std::string script = std::string(RECORDING_SCRIPT) + "# versão 1\n";
    const std::string changed_script = std::string(RECORDING_SCRIPT) + "# versão 2\n";
    // Where the files' digests are registered before the folder is touched. Both starts like
    // Shipped; its store record is written by the case's own step.
    enum class Trust { Shipped, Downloaded, Both, None };
    struct Case {
        const char* what;
        Trust trust;
        std::function<void(const fs::path&)> after;  // what happens to the folder once trusted
        bool runs;
        const char* message_part;
    };
    const Case cases[] = {
        {"intact, shipped", Trust::Shipped, nullptr, true, ""},
        {"intact, downloaded", Trust::Downloaded, nullptr, true, ""},
        {"one byte of the script, shipped", Trust::Shipped,
         [&](const fs::path& d) { test_support::write_file(d / "modelo.py", changed_script); }, false,
         "o arquivo 'modelo.py' não confere com a assinatura SHA-256 publicada"},
        {"one byte of the script, downloaded", Trust::Downloaded,
         [&](const fs::path& d) { test_support::write_file(d / "modelo.py", changed_script); }, false,
         "o arquivo 'modelo.py' não confere com a assinatura SHA-256 publicada"},
        {"metadata points at an unlisted script", Trust::Downloaded,
         [&](const fs::path& d) {
             // The new file holds the registered script's exact text, so it is refused for its
             // name alone. The rewritten modelo.json no longer matches its digest either, but the
             // message has to name the unlisted script.
             test_support::write_file(d / "outro.py", script);
             test_support::write_file(d / "modelo.json", R"({"arquivo_script": "outro.py"})");
         },
         false, "o script 'outro.py' não consta da assinatura registrada"},
        {"a listed file went missing", Trust::Downloaded,
         [&](const fs::path& d) {
             // The script itself is intact; the run still stops, because every file in the record
             // has to be present, not just the one to be executed.
             fs::remove(d / "modelo.json");
         },
         false, "o arquivo 'modelo.json' não está na pasta do modelo"},
        {"shipped entry outdated, store record current", Trust::Both,
         [&](const fs::path& d) {
             // The manifest still holds the digest of version 1, while the store record is made
             // from version 2. One record that matches the files is enough, so a model updated
             // from the store runs although the program shipped an older one.
             test_support::write_file(d / "modelo.py", changed_script);
             ASSERT_TRUE(write_download_record(d, ModelFolder::digests(package(changed_script))).ok);
         },
         true, ""},
        {"no record anywhere", Trust::None, nullptr, false,
         "Modelo 'Currais' recusado: não há assinatura SHA-256 registrada para os seus arquivos."},
        {"empty marker of a layout install", Trust::None,
         [&](const fs::path& d) { test_support::write_file(d / ".downloaded", ""); }, false,
         "não há assinatura SHA-256 registrada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelFolder f;
        // Currais is also the name of a shipped model, so the manifest has to go before this
        // folder counts as having no record at all.
        if (c.trust == Trust::None) f.without_shipped_manifest();
        const Files files = package(script);
        fs::path dir = c.trust == Trust::Shipped || c.trust == Trust::Both ? f.add_shipped("Currais", files)
                                                                           : f.add("Currais", files);
        if (c.trust == Trust::Downloaded) {
            // The digests come from the files as they were added, before the case's step alters
            // the folder; taken afterwards, they would match the change.
            ASSERT_TRUE(write_download_record(dir, ModelFolder::digests(files)).ok);
        }
        if (c.after) c.after(dir);

        const fs::path day = f.env.desktop_data() / "2025-05-10";
        ModelRunResult r = run_on_worker("Currais", day_run(day));
        EXPECT_EQ(r.ok, c.runs) << r.message;
        // The script writes this file as its work, so its absence shows that executar was not
        // reached, which the message alone would not.
        EXPECT_EQ(fs::exists(day / "documento.txt"), c.runs);
        if (!c.runs) {
            EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
            // rfind with position 0 can only match at the very start, so this asks for the prefix
            // and not merely for the words somewhere in the text.
            EXPECT_EQ(r.message.rfind("Modelo 'Currais' recusado: ", 0), 0u) << r.message;
            EXPECT_TRUE(r.paths.empty());
        }
    }
}

// A map is passed only for a parameter spelled with its name, also when it is keyword-only. A
// script with three plain parameters would fail on an unexpected argument, and **extras does not
// count as asking: it stays empty, and the script answers "extras:" with nothing after it.
TEST(ModelRun, OptionalMapsOnlyWhenExecutarNamesThem) {
    struct Case {
        const char* signature;
        const char* body;
        std::vector<std::string> expected;
    } cases[] = {
        {"dados_csv, empresa, caminho_saida", "['tres']", {"tres"}},
        {"dados_csv, empresa, caminho_saida, observacoes_por_ferro=None", "[json.dumps(observacoes_por_ferro)]",
         {R"({"640||C01||MACHO": "manco"})"}},
        {"dados_csv, empresa, caminho_saida, **extras", "['extras:' + ','.join(sorted(extras))]", {"extras:"}},
        {"dados_csv, empresa, caminho_saida, *, imagens_por_ferro, observacoes_por_ferro",
         "[json.dumps(imagens_por_ferro), json.dumps(observacoes_por_ferro)]",
         {R"({"640": ["/fotos/a.jpg"]})", R"({"640||C01||MACHO": "manco"})"}},
    };
    ModelFolder f;
    ModelRunInput in = day_run(f.env.root() / "saida");
    // The braces build {"640": ["/fotos/a.jpg"]}: a pair that starts with a string becomes an
    // object entry, and the inner braces become a list of one.
    in.imagens_por_ferro = Json{{"640", {"/fotos/a.jpg"}}};
    in.observacoes_por_ferro = Json{{"640||C01||MACHO", "manco"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        // A key of its own for each signature, so no script or record of an earlier case is in the
        // folder.
        const std::string key = "params" + std::to_string(n++);
        f.add_downloaded(key, package("import json\n\ndef executar(" + std::string(c.signature) + "):\n    return " +
                                      c.body + "\n"));
        ModelRunResult r = run_on_worker(key, in);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.paths, c.expected);
    }
}

// Whatever goes wrong in a script ends as a failed result with a message. sys.exit(3) is caught as
// well and gives "3" instead of ending the program. A name that leaves the folder, such as
// "../fora.py", is dropped in favour of the default, which is why that message speaks of
// modelo.py, whereas a plain name that is merely absent is reported as written.
TEST(ModelRun, ScriptFailuresBecomeMessages) {
    struct Case {
        const char* key;
        Files files;
        const char* message;  // exact, or a part when `part`
        bool part;
    } cases[] = {
        {"sem_executar", package("x = 1\n"), "O script nao define a funcao 'executar'", false},
        {"erro", package("def executar(dados_csv, empresa, caminho_saida):\n"
                         "    open(caminho_saida + '/parcial.txt', 'w').write('x')\n"
                         "    raise ValueError('falha proposital')\n"),
         "falha proposital", false},
        {"sintaxe", package("def executar(:\n"), "syntax", true},
        {"sair", package("import sys\n\ndef executar(dados_csv, empresa, caminho_saida):\n    sys.exit(3)\n"), "3",
         false},
        {"layout", {{"modelo.json", R"({"nome": "Só imagem", "imagem": "fundo.png"})"}, {"fundo.png", "PNG"}},
         "Script 'modelo.py' nao encontrado no modelo local", false},
        {"script_ausente", {{"modelo.json", R"({"arquivo_script": "gera.py"})"}},
         "Script 'gera.py' nao encontrado no modelo local", false},
        {"fora", {{"modelo.json", R"({"arquivo_script": "../fora.py"})"}},
         "Script 'modelo.py' nao encontrado no modelo local", false},
        {"meta_quebrado", {{"modelo.json", "{tipo"}, {"modelo.py", "def executar(**k): return []\n"}},
         "modelo.json invalido: ", true},
    };
    ModelFolder f;
    // A script beside the models, which "../fora.py" would reach.
    test_support::write_file(f.models() / "fora.py", "def executar(dados_csv, empresa, caminho_saida):\n"
                                                     "    return ['fugiu']\n");
    const fs::path out = f.env.root() / "saida";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Broken packages are registered with matching digests too, so they get past the refusal
        // for changed files and fail for the reason under test.
        f.add_downloaded(c.key, c.files);
        ModelRunResult r = run_on_worker(c.key, day_run(out));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.paths.empty());
        // The exact comparison also catches an added prefix or traceback; a part is enough where
        // further detail surrounds the fixed words.
        if (c.part) {
            EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        } else {
            EXPECT_EQ(r.message, c.message);
        }
    }
    // What the script wrote before it failed stays; the failure is logged with its type.
    EXPECT_TRUE(fs::exists(out / "parcial.txt"));
    // The result carries only the exception's text; its type, ValueError, is found in the log.
    EXPECT_NE(f.log_text().find("Erro ao executar modelo local 'erro': ValueError: falha proposital"),
              std::string::npos);
}

// In "varios" the named falta.py is absent and there is no modelo.py, so a.py wins over b.py by
// name and notas.txt is no candidate. In "sem_meta" the default modelo.py goes before a.py,
// although a.py sorts first.
TEST(ModelRun, ScriptChoiceFallsBackToTheFirstPythonFileByName) {
    ModelFolder f;
    auto returning = [](const char* tag) { return script_returning(std::string("['") + tag + "']"); };
    f.add_downloaded("varios", {{"modelo.json", R"({"arquivo_script": "falta.py"})"},
                                {"b.py", returning("b")},
                                {"a.py", returning("a")},
                                {"notas.txt", "x"}});
    f.add_downloaded("sem_meta", {{"modelo.py", returning("padrao")}, {"a.py", returning("a")}});
    EXPECT_EQ(run_on_worker("varios", day_run(f.env.root())).paths, std::vector<std::string>{"a"});
    EXPECT_EQ(run_on_worker("sem_meta", day_run(f.env.root())).paths, std::vector<std::string>{"padrao"});
}

// A single string or Path counts as a list of one, and empty entries of a list or tuple are
// dropped. None, an empty string or a number such as 42 is a successful run without files, not a
// failure.
TEST(ModelRun, ResultShapesAndTheDefaultOutputFolder) {
    struct Case {
        const char* expr;
        std::vector<std::string> paths;
    } cases[] = {
        {"'/dia/um.pdf'", {"/dia/um.pdf"}},
        {"pathlib.Path('/dia/dois.pdf')", {"/dia/dois.pdf"}},
        {"('/dia/a.pdf', '', pathlib.Path('/dia/b.pdf'))", {"/dia/a.pdf", "/dia/b.pdf"}},
        {"None", {}},
        {"[]", {}},
        {"''", {}},
        {"42", {}},
        {"[caminho_saida]", {}},  // filled below: the default output folder
    };
    ModelFolder f;
    const fs::path fallback = f.env.app_dir() / "modelos_scripts";
    // The folder is known only once the ModelFolder exists, so the last row is completed here. The
    // index is fixed: a row inserted above it would shift the target.
    cases[7].paths = {fallback.string()};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        const std::string key = "resultado" + std::to_string(n++);
        f.add_downloaded(key, package(script_returning(c.expr)));
        ModelRunInput in;  // no output folder given: "modelos_scripts" of the program folder
        in.baixar = false;
        ModelRunResult r = run_on_worker(key, in);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.paths, c.paths);
    }
    // The scripts write nothing, so the run itself must have created the default folder.
    EXPECT_TRUE(fs::is_directory(fallback));
}

// A module kept from the first run would count on and answer "2" the second time. The module name
// differs from "__main__", so a block guarded by that name does not run inside the program.
TEST(ModelRun, EveryRunLoadsTheScriptAfresh) {
    ModelFolder f;
    f.add_downloaded("contador", package("contador = 0\n\n"
                                         "def executar(dados_csv, empresa, caminho_saida):\n"
                                         "    global contador\n"
                                         "    contador += 1\n"
                                         "    return [str(contador), __name__]\n"));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run_on_worker("contador", day_run(f.env.root())).paths,
                  (std::vector<std::string>{"1", "modelo_dinamico_local"}));
}

TEST(ModelRun, OnlyTheDescidaModelGetsTheReorderCallback) {
    // Reports whether the callback was given, calls it with a number and a datetime, and returns
    // the answer as JSON text so that the round trip can be compared.
    const char* script = R"PY(
import datetime, json

def executar(dados_csv, empresa, caminho_saida):
    cb = empresa.get("reorder_callback")
    if cb is None:
        return ["sem callback"]
    resposta = cb(["FEIRA", "BARROCAS"], {"FEIRA": [{"FERRO": "640"}]}, 3,
                  datetime.datetime(2025, 5, 10, 6, 30))
    return ["com callback", json.dumps(resposta, ensure_ascii=False)]
)PY";
    ModelFolder f;
    // Two separate folders whose names differ only in case, which takes a case-sensitive file
    // system. Both have to receive the callback.
    f.add_downloaded("Descida", package(script));
    f.add_downloaded("descida", package(script));
    f.add_downloaded("Currais", package(script));

    ModelRunInput in = day_run(f.env.root() / "saida");
    std::vector<ReorderRequest> requests;
    bool other_run_finished_meanwhile = false;
    ModelRunResult other;
    // Runs while run_on_worker is still waiting for the script, so what it stores in the locals
    // above is complete by the time the test reads them.
    in.empresa.reorder_callback = [&](const ReorderRequest& req) -> std::optional<Json> {
        requests.push_back(req);
        // While the user answers, other runs go on: the interpreter lock is free.
        // (Detached, so a run stuck on the lock fails this test instead of hanging it.)
        auto promise = std::make_shared<std::promise<ModelRunResult>>();
        // The detached thread holds its own share of the promise, so it can still deliver a late
        // result after this callback has returned.
        auto done = promise->get_future();
        // The plain input is built here, before the thread starts, and copied into it. The thread
        // therefore uses neither the test's locals nor the callback, which would otherwise call
        // itself through the second run.
        std::thread([promise, plain = day_run(f.env.root() / "saida")] {
            promise->set_value(execute_model("Currais", plain));
        }).detach();
        // get() would block on a result that is not there, so it is called only after the wait has
        // succeeded. The future comes from a promise, so destroying it unanswered does not wait
        // either.
        other_run_finished_meanwhile = done.wait_for(10s) == std::future_status::ready;
        if (other_run_finished_meanwhile) other = done.get();
        return Json::parse(R"({"cities": ["BARROCAS", "FEIRA"], "ferro_orders": {"BOVINO": {}}, "ferro_moved": {}})");
    };

    ModelRunResult r = run_on_worker("Descida", in);
    ASSERT_TRUE(r.ok) << r.message;
    // The answer keeps its key order from Json through the Python dictionary to json.dumps.
    EXPECT_EQ(r.paths, (std::vector<std::string>{
                           "com callback",
                           R"({"cities": ["BARROCAS", "FEIRA"], "ferro_orders": {"BOVINO": {}}, "ferro_moved": {}})"}));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cities, Json::parse(R"(["FEIRA", "BARROCAS"])"));
    EXPECT_EQ(requests[0].totals, Json::parse(R"({"FEIRA": [{"FERRO": "640"}]})"));
    // Both values reach the dialog as text: the script passed the integer 3 and a datetime of
    // 06:30.
    EXPECT_EQ(requests[0].weekday_key, "3");
    EXPECT_EQ(requests[0].first_dt, "2025-05-10 06:30:00");
    EXPECT_TRUE(other_run_finished_meanwhile);
    EXPECT_EQ(other.paths, std::vector<std::string>{"sem callback"});

    // The callback given to another model is not passed on.
    EXPECT_EQ(run_on_worker("Currais", in).paths, std::vector<std::string>{"sem callback"});

    // Any letter case; a failure of the dialog reaches the script as an error.
    in.empresa.reorder_callback = [](const ReorderRequest&) -> std::optional<Json> {
        throw std::runtime_error("diálogo fechado com erro");
    };
    ModelRunResult failed = run_on_worker("descida", in);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "diálogo fechado com erro");

    // An empty optional is not an error: the script receives None, which json.dumps writes as
    // "null", and decides itself how to go on.
    in.empresa.reorder_callback = [](const ReorderRequest&) { return std::optional<Json>(); };
    EXPECT_EQ(run_on_worker("descida", in).paths, (std::vector<std::string>{"com callback", "null"}));
}

TEST(ModelRun, KeysAndModelsThatAreNotInstalled) {
    ModelFolder f;
    // A listening server address: nothing may connect to it.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was, in
    // network byte order.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // accept is not called anywhere: the system completes connections into the backlog by itself,
    // and a waiting one makes the socket readable for the poll at the end.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    f.env.set("SERVER_URL", url);
    f.env.set("RENDER_SERVER_URL", url);
    // The variables were set after the program's settings may have been read, so they have to be
    // loaded again for the address to take effect.
    config::reload();

    // These runs use the default input, without baixar = false, and the poll at the end covers
    // them too: a bad key has to stop the run before the network.
    for (const char* key : {"", ".", "..", "a/b", "a\\b", "../ModelosPDF"}) {
        ModelRunResult r = run_on_worker(key);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Modelo invalido") << key;
    }
    const fs::path outside = f.env.root() / "fora";
    test_support::write_file(outside / "modelo.py", "def executar(**k): return ['fugiu']\n");
    fs::create_directories(f.models());
    // The linked folder holds a script that would run, but its target lies outside the models
    // folder, so it gets the same answer as a model that is not there.
    fs::create_directory_symlink(outside, f.models() / "Ligado");
    for (const char* key : {"Descida", "Ligado"}) {
        ModelRunInput in;
        in.baixar = false;
        ModelRunResult r = run_on_worker(key, in);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message,
                  std::string("Modelo '") + key + "' não está baixado. Baixe e integre na Central de Modelos.");
    }
    pollfd p{listener, POLLIN, 0};
    // poll returns 0 when the 200 ms pass without an event and 1 when a connection is waiting, so
    // one opened shortly after the runs is noticed too.
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "a run that may not download connected to the server";
    ::close(listener);
}

TEST(ModelRun, RefusedOnTheUiThread) {
    ModelFolder f;
    f.add_downloaded("m", package(script_returning("['ok']")));
    // Marks the calling thread, so the direct execute_model below is refused while the same model
    // on a worker thread runs.
    python_runtime::set_ui_thread();
    ModelRunResult on_ui = execute_model("m", day_run(f.env.root()));
    ModelRunResult on_worker = run_on_worker("m", day_run(f.env.root()));
    // The mark outlives this test's objects. The default id belongs to no running thread, and
    // resetting it before the checks keeps later tests from being refused on this thread.
    python_runtime::set_ui_thread(std::thread::id{});
    EXPECT_FALSE(on_ui.ok);
    EXPECT_EQ(on_ui.message, "Modelos de documento não podem ser executados na thread da interface.");
    EXPECT_EQ(on_worker.paths, std::vector<std::string>{"ok"});
}
