/*
 * Runs a document model's Python script inside the embedded interpreter and returns the paths it
 * answers. execute_model picks the source: the installed copy, a fresh download, or the catalogue
 * in storage when the server is unavailable. Each route reads the metadata and script into memory,
 * checks them, prepares the output folder and starts Python before reaching call_script. That
 * function converts the input to Python objects, calls `executar` and converts the result back,
 * holding the interpreter lock throughout except while a reorder callback waits. Failures come
 * back as a message in the result.
 */
#include "models/model_execution.hpp"

#include <pybind11/embed.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "models/model_store.hpp"
#include "models/python_runtime.hpp"

namespace py = pybind11;

namespace model_store {

namespace {

// These become the script's `__name__`, so a block under `if __name__ == "__main__"` does not run.
constexpr const char* LOCAL_MODULE_NAME = "modelo_dinamico_local";
constexpr const char* CATALOGUE_MODULE_NAME = "modelo_dinamico";
// Bounds the recursion of py_to_json; without it a list that contains itself would recurse until
// the stack ran out.
constexpr int MAX_NESTING = 100;

auto log() { return logging_config::get_logger("model_store"); }

ModelRunResult failure(std::string message) { return {false, std::move(message), {}}; }

// ---------------------------------------------------------------- C++ -> Python

py::str py_text(std::string_view s) {
    // Invalid bytes become the replacement character instead of raising, so one bad cell does not
    // stop a run.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw py::error_already_set();
    // The decode call returns a new reference. Stealing it passes ownership to the py::str;
    // borrowing would leak it.
    return py::reinterpret_steal<py::str>(o);
}

// A path as Python names it (bytes that are not UTF-8 survive as os.fsdecode does it).
py::str py_path(const fs::path& p) {
    const std::string s = p.string();
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Recursive copy into new Python objects. The caller must hold the interpreter lock, as for the
// other helpers that touch Python.
py::object json_to_py(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(j.get<bool>());
        case Json::value_t::number_integer: return py::int_(j.get<std::int64_t>());
        // Unsigned values have their own case, so numbers above the signed 64-bit maximum keep
        // their value.
        case Json::value_t::number_unsigned: return py::int_(j.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(j.get<double>());
        case Json::value_t::string: return py_text(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list out;
            for (const auto& v : j) out.append(json_to_py(v));
            return out;
        }
        case Json::value_t::object: {
            py::dict out;
            for (const auto& [k, v] : j.items()) out[py_text(k)] = json_to_py(v);
            return out;
        }
        case Json::value_t::binary: {
            const auto& b = j.get_binary();
            return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
        default: return py::none();
    }
}

py::list records_to_py(const Records& records) {
    py::list out;
    // One str per column name, shared by every row's dict.
    std::map<std::string, py::str, std::less<>> keys;
    // Returning a reference is sound because later insertions into a std::map do not move its
    // existing entries.
    auto key = [&](const std::string& col) -> const py::str& {
        auto it = keys.find(col);
        if (it == keys.end()) it = keys.emplace(col, py_text(col)).first;
        return it->second;
    };
    for (const Record& r : records) {
        py::dict row;
        // In "_ORIGINAL_IDX", "12" becomes the number 12, while "", "-1" and texts of 18 or more
        // digits stay text. At most 17 digits fit a long long, so stoll cannot overflow.
        for (const auto& [col, value] : r) {
            // The row index is a number for the models (they index and sort by it).
            if (col == "_ORIGINAL_IDX" && !value.empty() && text::is_ascii_digits(value) && value.size() < 18)
                row[key(col)] = py::int_(std::stoll(value));
            else row[key(col)] = py_text(value);
        }
        out.append(std::move(row));
    }
    return out;
}

// ---------------------------------------------------------------- Python -> C++

// UTF-8 text of a Python str (lone surrogates, as os.fsdecode leaves them, give
// back their original bytes; anything else unencodable becomes "?").
std::string utf8_text(py::handle s) {
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
    if (!b) {
        // The pending Python error must be cleared before the next API call.
        PyErr_Clear();
        b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "replace");
        if (!b) throw py::error_already_set();
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
    return std::string(bytes);
}

// Runs the object's own `__str__`, which may raise; callers must expect py::error_already_set.
std::string str_of(py::handle o) { return utf8_text(py::str(o)); }

Json py_to_json(py::handle o, int depth = 0) {
    if (depth > MAX_NESTING) throw std::runtime_error("estrutura aninhada demais");
    if (o.is_none()) return nullptr;
    // Tested before the integer case because Python's bool is a subclass of int; the other way
    // round True would become 1.
    if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
    if (PyLong_Check(o.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        // -1 is both a real value and the error signal, so only a pending error tells them apart.
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return v;
        PyErr_Clear();
        // An integer beyond 64 bits is kept as its decimal text: 2**70 becomes
        // "1180591620717411303424".
        return str_of(o);
    }
    if (PyFloat_Check(o.ptr())) return PyFloat_AsDouble(o.ptr());
    if (PyUnicode_Check(o.ptr())) return utf8_text(o);
    if (PyDict_Check(o.ptr())) {
        Json out = Json::object();
        // JSON keys must be text, so {1: "a"} becomes {"1": "a"}. If 1 and "1" are both present,
        // the later one wins.
        for (auto item : py::reinterpret_borrow<py::dict>(o))
            out[PyUnicode_Check(item.first.ptr()) ? utf8_text(item.first) : str_of(item.first)] =
                py_to_json(item.second, depth + 1);
        return out;
    }
    // Tuples become arrays too, so they come back to Python as lists.
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        Json out = Json::array();
        for (auto item : py::reinterpret_borrow<py::iterable>(o)) out.push_back(py_to_json(item, depth + 1));
        return out;
    }
    return str_of(o);  // dates and other values: their text
}

// A path answered by the script: str, bytes or os.PathLike; "" for anything else.
std::optional<std::string> path_of(py::handle o) {
    // No value means "not a path at all", while an empty str gives an empty string. result_paths
    // handles the two differently.
    if (!PyUnicode_Check(o.ptr()) && !PyBytes_Check(o.ptr()) && !py::hasattr(o, "__fspath__")) return std::nullopt;
    // fsencode leaves bytes unchanged and restores the original bytes of a str made by py_path.
    py::bytes raw = py::module_::import("os").attr("fsencode")(o);
    return std::string(raw);
}

// One path becomes one entry; a sequence gives its entries; empties are dropped.
// `answered` tells whether there was anything at all (None, "" and [] are nothing).
std::vector<std::string> result_paths(const std::string& key, py::handle result, bool& answered) {
    std::vector<std::string> paths;
    answered = false;
    if (result.is_none()) return paths;
    // Must come before the sequence case: a str is iterable as well, and "a.pdf" would otherwise
    // be taken apart letter by letter.
    if (auto one = path_of(result)) {
        answered = !one->empty();
        if (!one->empty()) paths.push_back(*one);
        return paths;
    }
    // A number, for instance, is logged and dropped; `answered` stays false, as if the script had
    // returned None.
    if (!py::isinstance<py::iterable>(result)) {
        log()->warn("Modelo '{}': resultado de executar ignorado (tipo {})", key,
                       str_of(py::type::handle_of(result).attr("__name__")));
        return paths;
    }
    for (auto item : py::reinterpret_borrow<py::iterable>(result)) {
        // Set by the mere presence of an item, so [None] and [""] count as answered although they
        // give no path.
        answered = true;
        if (item.is_none()) continue;
        auto as_path = path_of(item);
        std::string p = as_path ? *as_path : str_of(item);
        if (!p.empty()) paths.push_back(std::move(p));
    }
    return paths;
}

// ---------------------------------------------------------------- the script

py::cpp_function reorder_to_py(ReorderCallback cb) {
    // The callback is moved into the Python function, which keeps it alive for as long as the
    // script holds that function.
    return py::cpp_function(
        [cb = std::move(cb)](py::object cities, py::object totals, py::object weekday_key,
                             py::object first_dt) -> py::object {
            ReorderRequest request;
            // The arguments are converted while the lock is still held; `request` then contains no
            // Python objects and can be used without it.
            request.cities = py_to_json(cities);
            if (!totals.is_none()) request.totals = py_to_json(totals);
            if (!weekday_key.is_none()) request.weekday_key = str_of(weekday_key);
            if (!first_dt.is_none()) request.first_dt = str_of(first_dt);
            std::optional<Json> answer;
            {
                // The callback waits for the user: other runs may use Python meanwhile.
                py::gil_scoped_release unlocked;
                answer = cb(request);
            }
            // The lock is held again here, since the inner scope has ended, so building Python
            // objects is allowed. No answer and a null answer both reach the script as None.
            if (!answer || answer->is_null()) return py::none();
            return json_to_py(*answer);
        },
        py::arg("cities"), py::arg("totals") = py::none(), py::arg("weekday_key") = py::none(),
        py::arg("first_dt") = py::none());
}

// Builds the `empresa` dict. Optional texts are present as None when unset, so a script can read
// those keys without testing for them.
py::dict empresa_to_py(const std::string& key, const Empresa& e) {
    py::dict d;
    d["nome"] = py_text(e.nome);
    d["header"] = json_to_py(e.header);
    d["header_modelo"] = json_to_py(e.header_modelo);
    d["company_id"] = e.company_id ? py::object(py_text(*e.company_id)) : py::object(py::none());
    d["observacoes_descida"] = py_text(e.observacoes_descida);
    d["observacoes_descida_cor"] =
        e.observacoes_descida_cor ? py::object(py_text(*e.observacoes_descida_cor)) : py::object(py::none());
    // The key is absent, not None, for other models and when no callback was given.
    if (text::lower(key) == "descida" && e.reorder_callback) d["reorder_callback"] = reorder_to_py(e.reorder_callback);
    return d;
}

// Names `executar` accepts by name; **kwargs, *args and positional-only ones do not count.
std::set<std::string> named_parameters(py::handle executar) {
    std::set<std::string> names;
    py::module_ inspect = py::module_::import("inspect");
    py::object signature;
    try {
        signature = inspect.attr("signature")(executar);
    } catch (const py::error_already_set&) {
        return names;  // no signature to read (a builtin): nothing optional is passed
    }
    py::object kinds = inspect.attr("Parameter");
    // For `def executar(dados_csv, *, imagens_por_ferro=None, **kw)` the result holds "dados_csv"
    // and "imagens_por_ferro", but not "kw".
    for (auto p : signature.attr("parameters").attr("values")()) {
        py::object kind = p.attr("kind");
        if (kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD")) || kind.equal(kinds.attr("KEYWORD_ONLY")))
            names.insert(str_of(p.attr("name")));
    }
    return names;
}

// "Type: text" of a Python error, and its text alone for the user ("Type" when empty).
std::pair<std::string, std::string> python_error(const py::error_already_set& e) {
    std::string type = e.type() ? str_of(e.type().attr("__name__")) : "Exception";
    std::string text = e.value() ? str_of(e.value()) : "";
    // ValueError("x") gives "ValueError: x" for the log and "x" for the user. An exception without
    // text gives its type name in both places.
    if (text.empty()) text = type;
    return {type + ": " + text, text};
}

std::string python_traceback(const py::error_already_set& e) {
    // Formatting runs Python code and may fail itself; that must not replace the error being
    // reported.
    try {
        py::object lines = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), e.trace());
        return utf8_text(py_text("").attr("join")(lines));
    } catch (...) {
        return "";
    }
}

// How a run is named: the installed copy, or straight from the catalogue.
struct RunKind {
    const char* module;
    const char* failure_log;  // the log line's opening
};
constexpr RunKind kInstalledRun{LOCAL_MODULE_NAME, "Erro ao executar modelo local"};
constexpr RunKind kCatalogueRun{CATALOGUE_MODULE_NAME, "Erro ao executar modelo"};

// Compiles the checked bytes into a fresh module and calls its `executar`.
// Takes the interpreter lock for the whole Python part.
ModelRunResult call_script(const std::string& key, const fs::path& script_path, const std::string& source,
                           const fs::path& output, const ModelRunInput& in, const RunKind& kind = kInstalledRun) {
    // Taken outside the try, so the handlers below still hold the lock when they read the Python
    // error, and the Python objects inside are released under it.
    py::gil_scoped_acquire gil;
    try {
        py::module_ builtins = py::module_::import("builtins");
        // The module is created directly and not registered in sys.modules, so a run does not pick
        // up the globals of an earlier one.
        py::object module = py::module_::import("types").attr("ModuleType")(kind.module);
        py::dict ns = module.attr("__dict__");
        // Lets the script locate files relative to itself.
        ns["__file__"] = py_path(script_path);
        ns["__builtins__"] = builtins;
        // Passing bytes lets Python honour a coding line in the script. The last two arguments
        // mean no special flags and no future imports inherited from the caller.
        py::object code = builtins.attr("compile")(py::bytes(source), py_path(script_path), "exec", 0, true);
        builtins.attr("exec")(code, ns);

        // Only meaningful after exec, since the function does not exist until the script's top
        // level has run.
        if (!py::hasattr(module, "executar")) return failure("O script nao define a funcao 'executar'");
        py::object executar = module.attr("executar");
        py::dict kwargs;
        kwargs["dados_csv"] = records_to_py(in.dados_csv);
        kwargs["empresa"] = empresa_to_py(key, in.empresa);
        kwargs["caminho_saida"] = py_path(output);
        // The two optional arguments go only to scripts that name them; an undeclared keyword
        // would end the call with a TypeError. A declared one without data is passed as None.
        const auto declared = named_parameters(executar);
        auto optional_json = [](const std::optional<Json>& v) { return v ? json_to_py(*v) : py::object(py::none()); };
        if (declared.count("imagens_por_ferro")) kwargs["imagens_por_ferro"] = optional_json(in.imagens_por_ferro);
        if (declared.count("observacoes_por_ferro"))
            kwargs["observacoes_por_ferro"] = optional_json(in.observacoes_por_ferro);

        py::object result = executar(**kwargs);
        ModelRunResult out{true, "", {}, false};
        out.paths = result_paths(key, result, out.answered);
        return out;
    } catch (const py::error_already_set& e) {
        // The log line carries the exception type, the user sees the text alone, and the traceback
        // goes to the debug level.
        auto [logged, shown] = python_error(e);
        log()->error("{} '{}': {}", kind.failure_log, key, logged);
        if (auto tb = python_traceback(e); !tb.empty()) log()->debug("{}", tb);
        return failure(shown);
    } catch (const std::exception& e) {
        log()->error("{} '{}': {}", kind.failure_log, key, logging_config::error_repr(e));
        return failure(e.what());
    }
}

// ---------------------------------------------------------------- the installed model

struct ScriptChoice {
    std::string name;  // the name looked for (for the message)
    std::optional<fs::path> path;
    std::string file;  // normalised name of the file found
};

// arquivo_script, else "modelo.py"; when that file is missing, the first ".py"
// file of the folder in name order.
ScriptChoice choose_script(const fs::path& dir, const Json& meta) {
    ScriptChoice choice;
    choice.name = std::string(DEFAULT_SCRIPT);
    if (auto it = meta.find("arquivo_script"); it != meta.end() && it->is_string()) {
        // A name that normalises to nothing is ignored and the default stays.
        std::string given = normalized_file_name(it->get<std::string>());
        if (!given.empty()) choice.name = given;
    }
    std::error_code ec;
    if (auto p = resolve_model_file(dir, choice.name); p && fs::is_regular_file(*p, ec)) {
        choice.path = p;
        choice.file = choice.name;
        return choice;
    }
    // `name` keeps the script originally looked for, so when nothing is found the message can
    // still tell which file was expected.
    std::vector<std::string> scripts;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::u8string u = it->path().filename().u8string();
        std::string name(u.begin(), u.end());
        if (name.size() < 3 || name.compare(name.size() - 3, 3, ".py") != 0) continue;
        if (auto p = resolve_model_file(dir, name); p && fs::is_regular_file(*p, ec)) scripts.push_back(name);
    }
    // Directory order is not fixed; sorting makes the same folder give the same script.
    std::sort(scripts.begin(), scripts.end());
    if (!scripts.empty()) {
        choice.file = scripts.front();
        choice.path = resolve_model_file(dir, choice.file);
    }
    return choice;
}

// The caller's folder wins, then the company's data folder, then the program folder. A company id
// made only of spaces counts as none.
fs::path output_folder(const ModelRunInput& in) {
    if (in.caminho_saida && !in.caminho_saida->empty()) return *in.caminho_saida;
    if (in.company_id && !text::trim(*in.company_id).empty())
        return config::get_company_data_dir(in.company_id) / "modelos_scripts";
    return utils::get_app_path() / "modelos_scripts";
}

// Runs a model from its folder on disk. Checks come before effects: metadata and script are read
// and verified before the output folder is created or the interpreter started.
ModelRunResult run_installed(const std::string& key, const fs::path& dir, const ModelRunInput& in) {
    auto fail_logged = [&](const std::string& message) {
        log()->error("Erro ao executar modelo local '{}': {}", key, message);
        return failure(message);
    };

    // Metadata and script are read once; the bytes checked are the bytes run.
    LoadedFiles loaded;
    std::string meta_bytes;
    Json meta = Json::object();
    std::error_code ec;
    // A folder without "modelo.json" is accepted, with `meta` left as {} so that the default
    // script is tried. A file that exists but cannot be read or parsed ends the run.
    if (auto p = resolve_model_file(dir, MODELOS_META); p && fs::is_regular_file(*p, ec)) {
        auto text = json_utils::read_text(*p);
        if (!text) return fail_logged("Erro ao ler o modelo.json do modelo");
        meta_bytes = std::move(*text);
        std::string_view body(meta_bytes);
        // Only the view skips the byte order mark. `meta_bytes` stays as read, because the digest
        // must be computed over the file's exact bytes.
        if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
        try {
            if (json_utils::too_deeply_nested(body)) throw std::runtime_error("aninhamento profundo demais");
            meta = Json::parse(body);
        } catch (const std::exception& e) {
            return fail_logged(std::string("modelo.json invalido: ") + e.what());
        }
        if (!meta.is_object()) return fail_logged("modelo.json invalido: não é um objeto JSON");
        loaded[std::string(MODELOS_META)] = meta_bytes;
    }

    ScriptChoice script = choose_script(dir, meta);
    if (!script.path) {
        std::string message = "Script '" + script.name + "' nao encontrado no modelo local";
        log()->warn("Modelo local '{}': {}", key, message);
        return failure(message);
    }
    auto source = json_utils::read_text(*script.path);
    if (!source) return fail_logged("Erro ao ler o script '" + script.file + "'");
    // Filed under the normalised name, the same one handed to verify_model_files below.
    loaded[script.file] = *source;

    // Verification works on the bytes in `loaded`, and call_script receives the same `source`;
    // reading the file again in between would break that link.
    if (OpResult trust = verify_model_files(key, dir, script.file, loaded); !trust) {
        log()->error("{}", trust.message);
        return failure(trust.message);
    }

    fs::path output;
    try {
        output = output_folder(in);
        fs::create_directories(output);
    } catch (const std::exception& e) {
        return fail_logged(std::string("Erro ao criar a pasta de saída: ") + e.what());
    }

    // Needed before call_script, which takes the interpreter lock and so requires a running
    // interpreter.
    if (OpResult started = python_runtime::ensure_started(); !started) return fail_logged(started.message);
    return call_script(key, *script.path, *source, output, in);
}

// Runs a model straight from the catalogue in storage, nothing installed: only
// when the published record lists "modelo.json" and the script with the
// digests of the bytes read, which are the bytes run.
ModelRunResult run_from_catalogue(const std::string& key, const ModelRunInput& in) {
    auto fail_logged = [&](const std::string& message) {
        log()->error("Erro ao executar modelo '{}': {}", key, message);
        return failure(message);
    };
    auto r2 = _get_r2();
    if (!r2) return failure("R2 nao configurado");
    const std::string folder = std::string(MODELOS_FOLDER) + "/" + key;
    auto meta_bytes = r2->read_object_bytes(std::string(MODELOS_META), folder);
    if (!meta_bytes) return failure("modelo.json nao encontrado");
    Json meta;
    {
        std::string_view body(*meta_bytes);
        if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
        try {
            if (json_utils::too_deeply_nested(body)) throw std::runtime_error("aninhamento profundo demais");
            meta = Json::parse(body);
        } catch (const std::exception& e) {
            return fail_logged(std::string("modelo.json invalido: ") + e.what());
        }
        if (!meta.is_object()) return fail_logged("modelo.json invalido: não é um objeto JSON");
    }
    // Only the named script or the default is considered here; unlike an installed folder, there
    // is no search for another ".py" file.
    std::string script = std::string(DEFAULT_SCRIPT);
    if (auto it = meta.find("arquivo_script"); it != meta.end() && it->is_string())
        if (std::string given = normalized_file_name(it->get<std::string>()); !given.empty()) script = given;
    auto source = r2->read_object_bytes(script, folder);
    if (!source) return failure("Script '" + script + "' nao encontrado no R2");

    auto record_text = r2->read_object_bytes(std::string(PUBLISHED_DIGESTS), folder);
    auto record = record_text ? parse_digest_record(*record_text) : std::nullopt;
    auto listed = [&](const std::string& name, const std::string& bytes) {
        // Without a record this is an empty iterator that is never dereferenced, because the next
        // line tests `record` first. A missing record therefore counts as not listed.
        auto it = record ? record->find(name) : FileDigests::const_iterator{};
        return record && it != record->end() && it->second == sha256_hex(bytes);
    };
    // Both files must match: the metadata chooses which script runs, so checking the script alone
    // would not be enough.
    if (!listed(std::string(MODELOS_META), *meta_bytes) || !listed(script, *source))
        return fail_logged("Modelo '" + key + "' sem SHA-256 publicado que confira; não executado.");

    fs::path output, script_path;
    try {
        output = output_folder(in);
        fs::create_directories(output);
        // "lib/run.py" gives "run.py". Without a slash rfind returns npos, and adding 1 wraps to
        // 0, which keeps the whole name.
        const std::string last = script.substr(script.rfind('/') + 1);
        script_path = output / fs::path(std::u8string(last.begin(), last.end()));
        // The copy gives the script a real file behind `__file__`. What runs is still `source`
        // from memory, not this file.
        json_utils::atomic_write_text(script_path, *source);
    } catch (const std::exception& e) {
        return fail_logged(std::string("Erro ao criar a pasta de saída: ") + e.what());
    }
    if (OpResult started = python_runtime::ensure_started(); !started) return fail_logged(started.message);
    return call_script(key, script_path, *source, output, in, kCatalogueRun);
}

}  // namespace

ModelRunResult execute_model(const std::string& folder, const ModelRunInput& input) {
    try {
        // The script runs on the calling thread until it returns, which would freeze the
        // interface.
        if (python_runtime::is_ui_thread())
            return failure("Modelos de documento não podem ser executados na thread da interface.");
        // The key goes on to name folders and objects, so it is validated before its first use.
        if (!is_valid_model_key(folder)) return failure("Modelo invalido");
        if (auto dir = installed_model_dir(folder)) return run_installed(folder, *dir, input);
        // Document runs never touch the network.
        if (!input.baixar)
            return failure("Modelo '" + folder + "' não está baixado. Baixe e integre na Central de Modelos.");
        InstallStep step = download_package(folder, local_models_dir());
        // A downloaded model takes the same path as an installed one, including the verification.
        if (step.ok) return run_installed(folder, step.folder, input);
        // Only an unavailable server leads to storage. A download that failed for another reason
        // is reported as it is.
        if (!step.server_unavailable) {
            log()->error("Erro ao executar modelo '{}': {}", folder, step.message);
            return failure(step.message);
        }
        log()->warn("Modelo '{}': {}; executando do armazenamento", folder, step.message);
        return run_from_catalogue(folder, input);
    } catch (const std::exception& e) {
        log()->error("Erro ao executar modelo local '{}': {}", folder, logging_config::error_repr(e));
        return failure(e.what());
    } catch (...) {
        // Catches what does not derive from std::exception, so callers get a result and no
        // exception passes through.
        log()->error("Erro ao executar modelo local '{}': erro desconhecido", folder);
        return failure("Erro desconhecido ao executar o modelo");
    }
}

}  // namespace model_store
