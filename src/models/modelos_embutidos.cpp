/*
 * Copies the shipped model folders into the local models folder and reports what was written, left
 * alone or failed. A run walks DEFAULT_MODEL_FOLDERS and hands each key that has a shipped folder
 * to instalar_um, which writes the files that differ and then the marker. An exception in one
 * model becomes an entry in the report, and the loop goes on to the next key. The background
 * variant is the same run on a detached thread, with the report sent to the log.
 */
#include "models/modelos_embutidos.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/utils.hpp"
#include "models/model_store.hpp"

namespace model_store {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("model_store"); }

fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Reverse of utf8_path: going through u8string keeps accented names UTF-8 whatever the platform's
// narrow encoding.
std::string nome_utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// The shipped files of one model, relative and in order.
std::vector<fs::path> arquivos_do_modelo(const fs::path& origem) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(origem))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), origem));
    // Directory iteration has no specified order; sorting makes the copy order repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Writes `bytes` unless the file already holds exactly them; answers whether it wrote.
bool gravar_se_diferente(const fs::path& destino, const std::string& bytes) {
    // A destination that yields no text counts as different, so a missing file is written.
    if (auto atual = json_utils::read_text(destino); atual && *atual == bytes) return false;
    if (const OpResult r = files::write_atomic(destino, bytes); !r.ok) throw std::runtime_error(r.message);
    return true;
}

// Throws at the first file that can't be read or written. Files copied before that stay, and the
// next run skips them as equal.
void instalar_um(const std::string& chave, const fs::path& origem, const fs::path& raiz, InstalacaoEmbutidos& rel) {
    const fs::path destino = raiz / utf8_path(chave);
    const fs::path marcador = destino / utf8_path(DOWNLOAD_MARKER);
    std::error_code ec;
    if (fs::exists(marcador, ec)) {
        auto texto = json_utils::read_text(marcador);
        // A marker that exists but can't be read also preserves the folder. With no marker at all,
        // the copy goes ahead.
        if (!texto || !is_shipped_marker(*texto)) {
            rel.preservados.push_back(chave);
            return;
        }
    }
    std::size_t gravados = 0;
    for (const fs::path& rel_path : arquivos_do_modelo(origem)) {
        auto bytes = json_utils::read_text(origem / rel_path);
        if (!bytes) throw std::runtime_error("arquivo ilegível: " + nome_utf8(rel_path));
        fs::create_directories((destino / rel_path).parent_path());
        if (gravar_se_diferente(destino / rel_path, *bytes)) ++gravados;
    }
    // Written last, so a first copy cut short does not leave a marker beside missing files.
    if (gravar_se_diferente(marcador, std::string(SHIPPED_MARKER))) ++gravados;
    // One changed file out of three gives gravados = 1: the key is listed once and the total grows
    // by 1. With nothing changed, the key appears in no list.
    if (gravados) {
        rel.instalados.push_back(chave);
        rel.arquivos_gravados += gravados;
    }
}

}  // namespace

fs::path shipped_models_dir() { return utils::resource_path(utf8_path(SHIPPED_MODELS_FOLDER)); }

// Compares the parsed JSON, so spacing does not matter, but a second key beside "origem" makes the
// marker a foreign one.
bool is_shipped_marker(std::string_view marker_text) {
    auto j = json_utils::parse(std::string(marker_text));
    return j && j->is_object() && j->size() == 1 && j->contains("origem") && (*j)["origem"] == "programa";
}

InstalacaoEmbutidos instalar_modelos_embutidos() {
    InstalacaoEmbutidos rel;
    const fs::path origem = shipped_models_dir();
    std::error_code ec;
    if (!fs::is_directory(origem, ec)) {
        rel.erros.push_back("pasta de modelos embutidos ausente: " + origem.string());
        return rel;
    }
    const fs::path raiz = local_models_dir();
    for (std::string_view chave : DEFAULT_MODEL_FOLDERS) {
        const fs::path pasta = origem / utf8_path(chave);
        if (!fs::is_directory(pasta, ec)) continue;
        try {
            instalar_um(std::string(chave), pasta, raiz, rel);
        } catch (const std::exception& e) {
            rel.erros.push_back(std::string(chave) + ": " + e.what());
        }
    }
    return rel;
}

void instalar_modelos_embutidos_em_segundo_plano() {
    try {
        // The lambda captures nothing and owns its report, so the caller can return at once. The
        // catch below handles a thread that can't be started.
        std::thread([] {
            const InstalacaoEmbutidos r = instalar_modelos_embutidos();
            for (const auto& k : r.instalados) log()->info("Modelo embutido instalado: {}", k);
            for (const auto& e : r.erros) log()->warn("Modelo embutido não instalado: {}", e);
        }).detach();
    } catch (const std::exception& e) {
        log()->warn("Modelos embutidos não instalados: {}", e.what());
    }
}

}  // namespace model_store
