#include "models/python_runtime.hpp"

#include <pybind11/embed.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "models/tavernil_documentos.hpp"

namespace py = pybind11;

namespace python_runtime {

namespace {

std::atomic<bool> g_started{false};
std::atomic<std::thread::id> g_ui_thread{};

// Initialises the interpreter on the calling thread and answers the outcome;
// on success the calling thread holds the lock.
OpResult initialise_here() {
    PyConfig cfg;
    PyConfig_InitIsolatedConfig(&cfg);
    cfg.install_signal_handlers = 0;
    cfg.user_site_directory = 0;
    cfg.write_bytecode = 0;
    cfg.buffered_stdio = 0;  // a script's prints reach the console at once (the interpreter is never finalised)
    cfg.site_import = 1;  // the system's site folders (libraries the scripts may use)
    // Our own executable, so sys.executable is not whatever "python3" the PATH finds.
    std::error_code ec;
    std::filesystem::path exe_path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe_path.empty()) exe_path = platform::executable_dir() / "tavernil";
    const std::string exe = exe_path.string();
    // The program's own generators, for the shipped models; only before the start.
    if (PyImport_AppendInittab(tavernil_documentos::MODULE_NAME, &tavernil_documentos::init_module) != 0) {
        PyConfig_Clear(&cfg);
        return OpResult::failure("Interpretador Python indisponível: módulo tavernil_documentos não registrado");
    }
    PyStatus st = PyConfig_SetBytesString(&cfg, &cfg.program_name, exe.c_str());
    if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&cfg);
    PyConfig_Clear(&cfg);
    if (PyStatus_Exception(st)) {
        std::string why = st.err_msg ? st.err_msg : "erro desconhecido";
        return OpResult::failure("Interpretador Python indisponível: " + why);
    }
    // The threading module and pybind11's per-thread records both remember the
    // thread that first uses them: make that this thread, which never ends.
    if (PyRun_SimpleString("import threading") != 0)
        logging_config::get_logger("python_runtime")->warn("Módulo threading indisponível no interpretador");
    try {
        (void)py::detail::get_internals();
    } catch (const std::exception& e) {
        PyEval_SaveThread();
        return OpResult::failure(std::string("Interpretador Python indisponível: ") + e.what());
    }
    return OpResult::success();
}

// The owner thread: starts the interpreter, hands the lock away, reports, and
// then stays alive for the life of the process, so its thread state (the
// interpreter's main thread) always belongs to a living thread.
void owner_thread(std::promise<OpResult> ready) {
    OpResult r = initialise_here();
    if (r.ok) {
        PyEval_SaveThread();
        g_started.store(true);
    }
    ready.set_value(r);
    if (!r.ok) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

OpResult ensure_started() {
    static std::once_flag once;
    static OpResult outcome;
    std::call_once(once, [] {
        try {
            std::promise<OpResult> ready;
            auto done = ready.get_future();
            std::thread(owner_thread, std::move(ready)).detach();
            outcome = done.get();
        } catch (const std::exception& e) {
            outcome = OpResult::failure(std::string("Interpretador Python indisponível: ") + e.what());
        }
        auto log = logging_config::get_logger("python_runtime");
        if (outcome.ok) log->info("Interpretador Python {} iniciado", Py_GetVersion());
        else log->error("{}", outcome.message);
    });
    return outcome;
}

bool is_started() { return g_started.load(); }

void set_ui_thread(std::thread::id id) { g_ui_thread.store(id); }

bool is_ui_thread() {
    const std::thread::id ui = g_ui_thread.load();
    return ui != std::thread::id{} && ui == std::this_thread::get_id();
}

}  // namespace python_runtime
