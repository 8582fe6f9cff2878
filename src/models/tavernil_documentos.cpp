/*
 * Lets Python scripts call the C++ document generators and get back the paths of the written
 * files. Each bound function follows the same path: registros copies the record dicts into C++
 * records under display names, the generator runs with the interpreter lock released, and resposta
 * builds the Python list once the lock is held again. All Python arguments are therefore converted
 * before the release. The one Python object used during drawing is the reorder callback of
 * descida, which takes the lock back for itself. At import, init_module creates the module and
 * definir binds the functions to it.
 */
#include "models/tavernil_documentos.hpp"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <array>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"
#include "documents/document_result.hpp"
#include "documents/sheets/controle_diario.hpp"
#include "documents/sheets/ficha_curral_pdf.hpp"
#include "documents/slaughter_order/descida_pdf.hpp"
#include "documents/traceability/rastreabilidade_pdf.hpp"

namespace py = pybind11;

namespace tavernil_documentos {

namespace {

// Normalised record columns and the names the generators print and read.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> NOMES{{
    {"G_T_A", "G.T.A."},
    {"FEMEAS", "FÊMEAS"},
    {"ESPECIE", "ESPÉCIE"},
    {"MUNICIPIO_ORIGEM", "MUNICÍPIO (ORIGEM)"},
    {"PROP_ORIGEM", "PROP. (ORIGEM)"},
    {"PROP_DESTINO", "PROP. (DESTINO)"},
    {"OBSERVACOES", "OBSERVAÇÕES"},
    {"NOME_DA_FAZENDA", "NOME DA FAZENDA"},
}};

// Gives any Python object as UTF-8 text: None becomes "", and a non-str goes through str(), so 12
// becomes "12". The caller must hold the interpreter lock.
std::string texto(py::handle o) {
    if (o.is_none()) return "";
    // A str keeps its UTF-8 form: read it without a bytes copy (a day's records
    // pass here once per value and generator). Lone surrogates take the long way.
    if (PyUnicode_Check(o.ptr())) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(o.ptr(), &n)) return std::string(s, static_cast<std::size_t>(n));
        // The failed conversion left a Python error pending, which must be cleared before the next
        // API call. The encoding below then puts "?" in place of each lone surrogate.
        PyErr_Clear();
    }
    PyObject* b = PyUnicode_AsEncodedString(py::str(o).ptr(), "utf-8", "replace");
    if (!b) throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(b));
}

// Copies a Python value into JSON by recursion. The depth limit turns a list that contains itself
// into an error at depth 101 instead of exhausting the stack.
Json para_json(py::handle o, int profundidade = 0) {
    if (profundidade > 100) throw std::runtime_error("estrutura aninhada demais");
    if (o.is_none()) return nullptr;
    // Must come before the int test: Python's bool is a subclass of int, so True would otherwise
    // become 1.
    if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
    if (PyLong_Check(o.ptr())) return o.cast<long long>();
    if (PyFloat_Check(o.ptr())) return o.cast<double>();
    if (PyUnicode_Check(o.ptr())) return texto(o);
    if (PyDict_Check(o.ptr())) {
        Json out = Json::object();
        // Keys become text, so 1 and "1" in the same dict share one entry and the later one wins.
        for (auto item : py::reinterpret_borrow<py::dict>(o))
            out[texto(item.first)] = para_json(item.second, profundidade + 1);
        return out;
    }
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        Json out = Json::array();
        for (auto item : py::reinterpret_borrow<py::iterable>(o)) out.push_back(para_json(item, profundidade + 1));
        return out;
    }
    // Other types, such as dates, end up as their str() text.
    return texto(o);
}

// Counterpart of para_json, creating Python objects, so the lock must be held. Signed and unsigned
// integers have separate cases so that values above the int64 maximum stay positive.
py::object para_py(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(j.get<bool>());
        case Json::value_t::number_integer: return py::int_(j.get<std::int64_t>());
        case Json::value_t::number_unsigned: return py::int_(j.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(j.get<double>());
        case Json::value_t::string: return py::str(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list out;
            for (const auto& v : j) out.append(para_py(v));
            return out;
        }
        case Json::value_t::object: {
            py::dict out;
            for (const auto& [k, v] : j.items()) out[py::str(k)] = para_py(v);
            return out;
        }
        default: return py::none();
    }
}

// The model's records (a list of dicts) under display names, every value text:
// what `com_nomes_de_exibicao` gives for each record. The rows of a day share
// their key objects, so each key is converted once (and held, so that its
// address names it for the whole call).
Records registros(py::handle dados) {
    Records out;
    if (dados.is_none()) return out;
    struct Nome {
        py::object chave;
        std::string texto, exibido;
    };
    std::unordered_map<PyObject*, Nome> nomes;
    // The keys are views into the exibido strings held in nomes. They stay valid because
    // unordered_map does not move its elements when it grows, and nomes outlives this map.
    std::map<std::string_view, std::string> renomeadas;
    for (auto item : py::reinterpret_borrow<py::iterable>(dados)) {
        if (!PyDict_Check(item.ptr())) throw py::type_error("cada registro deve ser um dicionário");
        Record r;
        renomeadas.clear();
        for (auto kv : py::reinterpret_borrow<py::dict>(item)) {
            // Looks up by object identity, not by text: two equal but distinct key objects get an
            // entry each, with the same names.
            auto it = nomes.find(kv.first.ptr());
            if (it == nomes.end()) {
                std::string k = texto(kv.first);
                std::string n = nome_de_exibicao(k);
                it = nomes
                         .emplace(kv.first.ptr(),
                                  Nome{py::reinterpret_borrow<py::object>(kv.first), std::move(k), std::move(n)})
                         .first;
            }
            const Nome& nome = it->second;
            // Renamed values wait until the whole dict is read, so its order does not matter. With
            // {"G_T_A": "12", "G.T.A.": "34"}, "34" goes straight into r and the later emplace of
            // "12" finds the name taken; with "G_T_A" alone, "12" is stored under "G.T.A.".
            if (nome.exibido == nome.texto) r.insert_or_assign(nome.texto, texto(kv.second));
            else renomeadas.insert_or_assign(nome.exibido, texto(kv.second));
        }
        // A normalised column gives way to its display column when the record has both.
        for (auto& [n, v] : renomeadas) r.emplace(std::string(n), std::move(v));
        out.push_back(std::move(r));
    }
    return out;
}

TextTable tabela(const Records& rs) {
    TextTable t;
    for (const Record& r : rs) {
        TextTable::NamedCells cells(r.begin(), r.end());
        t.add_named_row(cells);
    }
    return t;
}

// Values stay JSON strings even when they look like numbers, since registros made them text. No
// records gives an empty array, not null.
Json como_json(const Records& rs) {
    Json out = Json::array();
    for (const Record& r : rs) {
        Json o = Json::object();
        for (const auto& [k, v] : r) o[k] = v;
        out.push_back(std::move(o));
    }
    return out;
}

// Takes the UTF-8 text from Python through u8string, so accents in the folder name are not read in
// the platform's narrow encoding.
std::filesystem::path pasta(const std::string& caminho) {
    return std::filesystem::path(std::u8string(caminho.begin(), caminho.end()));
}

// The written paths, or the generator's text as RuntimeError when there are none.
py::list resposta(const DocumentResult& r) {
    // The paths decide the outcome; the error text is read only when there are none. pybind11
    // turns this exception into a Python RuntimeError.
    if (r.paths.empty()) throw std::runtime_error(r.error.empty() ? "Nenhum arquivo gerado." : r.error);
    py::list out;
    for (const auto& p : r.paths) {
        const std::u8string u = p.u8string();
        out.append(py::str(std::string(u.begin(), u.end())));
    }
    return out;
}

// Keeps None apart from "", which texto alone would merge.
std::optional<std::string> texto_opcional(py::handle o) {
    if (o.is_none()) return std::nullopt;
    return texto(o);
}

py::list descida(py::object dados, const std::string& especie, const std::string& caminho, const std::string& obs,
                 py::object cor, py::object callback) {
    const TextTable t = tabela(registros(dados));
    const auto obs_cor = texto_opcional(cor);
    descida::ReorderCallback cb;
    if (!callback.is_none()) {
        // The Python callable lives in this frame, beyond the drawing; copies of
        // the C++ callback carry only its address, never a reference to release
        // without the lock.
        py::object* alvo = &callback;
        cb = [alvo](const descida::ReorderRequest& req) -> std::optional<Json> {
            // Declared before the try so that the Python temporaries and the caught error are
            // destroyed while the lock is still held.
            py::gil_scoped_acquire gil;
            try {
                py::object r =
                    (*alvo)(para_py(req.cities), req.totals.is_null() ? py::object(py::none()) : para_py(req.totals),
                            req.weekday_key.empty() ? py::object(py::none()) : py::object(py::str(req.weekday_key)),
                            req.first_dt.empty() ? py::object(py::none()) : py::object(py::str(req.first_dt)));
                // None from the script becomes nullopt, which stays distinct from a JSON value. In
                // the other direction, null totals and empty texts reach the script as None.
                if (r.is_none()) return std::nullopt;
                return para_json(r);
            } catch (py::error_already_set& e) {
                // The callback's own text, as the clerk reads it (not "RuntimeError: ...").
                throw std::runtime_error(e.value() ? texto(e.value()) : std::string(e.what()));
            }
        };
    }
    // Declared outside the block so that the result outlives the release; resposta creates Python
    // objects and has to wait for the lock to return.
    DocumentResult r;
    {
        py::gil_scoped_release livre;
        r = descida::gerar_relatorio_descida(especie, obs, obs_cor, cb, t, pasta(caminho));
    }
    return resposta(r);
}

py::list currais(py::object dados, const std::string& caminho, const std::string& especie) {
    const TextTable t = tabela(registros(dados));
    DocumentResult r;
    {
        py::gil_scoped_release livre;
        r = descida::gerar_relatorio_currais(especie, t, pasta(caminho));
    }
    return resposta(r);
}

py::list fichas(py::object dados, const std::string& caminho, const std::string& prefixo, py::object obs,
                py::object imagens) {
    const Records rs = registros(dados);
    // Both options become C++ JSON while the lock is held; None becomes a null value.
    const Json o = obs.is_none() ? Json() : para_json(obs);
    const Json i = imagens.is_none() ? Json() : para_json(imagens);
    DocumentResult r;
    {
        py::gil_scoped_release livre;
        r = ficha_curral_pdf::gerar_fichas_tavernil_gta(rs, pasta(caminho), prefixo, o, i);
    }
    return resposta(r);
}

py::list tavernil(py::object dados, const std::string& caminho, const std::string& prefixo) {
    const Records rs = registros(dados);
    DocumentResult r;
    {
        py::gil_scoped_release livre;
        r = controle_diario::gerar_tavernil_pdf(rs, pasta(caminho), prefixo);
    }
    return resposta(r);
}

py::list rastreabilidade(py::object dados, const std::string& caminho, const std::string& especie,
                         const std::string& data_movimento) {
    // This generator takes JSON rather than records or a table, hence the extra conversion after
    // the renaming.
    const Json rs = como_json(registros(dados));
    DocumentResult r;
    {
        py::gil_scoped_release livre;
        r = rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(rs, especie, data_movimento,
                                                                               pasta(caminho));
    }
    return resposta(r);
}

}  // namespace

// The match is exact and case-sensitive: "FEMEAS" gives "FÊMEAS", while "femeas" comes back
// unchanged.
std::string nome_de_exibicao(std::string_view coluna) {
    for (const auto& [normal, exibido] : NOMES)
        if (coluna == normal) return std::string(exibido);
    return std::string(coluna);
}

// Applies to C++ records the same precedence as registros, so a change to the rule belongs in
// both. With FEMEAS "3" and FÊMEAS "5", the result holds only FÊMEAS "5".
Record com_nomes_de_exibicao(const Record& r) {
    Record out;
    for (const auto& [k, v] : r) {
        std::string nome = nome_de_exibicao(k);
        if (nome != k && r.count(nome)) continue;  // the display column itself is there
        out[nome] = v;
    }
    return out;
}

namespace {

// The names given here are the keyword arguments scripts use, so renaming one breaks their calls.
// Defaults of py::none() arrive as objects, which is why the functions test is_none().
void definir(py::module_& m) {
    m.doc() = "Geradores de documentos do programa para os modelos embutidos.";
    using namespace pybind11::literals;
    m.def("gerar_relatorio_descida", &descida, "dados"_a, "especie"_a, "caminho_saida"_a, "observacoes"_a = "",
          "obs_color"_a = py::none(), "reorder_callback"_a = py::none());
    m.def("gerar_relatorio_currais", &currais, "dados"_a, "caminho_saida"_a, "especie"_a = "");
    m.def("gerar_fichas_tavernil_gta", &fichas, "dados"_a, "caminho_saida"_a, "prefixo"_a = "",
          "observacoes_por_ferro"_a = py::none(), "imagens_por_ferro"_a = py::none());
    m.def("gerar_tavernil_pdf", &tavernil, "dados"_a, "caminho_saida"_a, "prefixo"_a = "");
    m.def("gerar_relatorio_rastreabilidade_por_registros", &rastreabilidade, "dados"_a, "caminho_saida"_a,
          "especie"_a = "", "data_movimento"_a = "");
}

}  // namespace

// The interpreter calls this through its C import code, which C++ exceptions must not cross. A
// failure is therefore left as a pending Python error and signalled by a null result.
PyObject* init_module() {
    // Static because the module keeps using its definition after this function returns.
    static py::module_::module_def def;
    try {
        auto m = py::module_::create_extension_module(MODULE_NAME, nullptr, &def);
        definir(m);
        // Hands the reference to the interpreter; without release(), the destructor of m would
        // drop it.
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

}  // namespace tavernil_documentos
