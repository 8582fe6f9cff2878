#include "store/registers/city_order_config.hpp"

#include <exception>
#include <mutex>
#include <system_error>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/utils.hpp"
#include "store/registers/register_lock.hpp"

namespace city_order_config {

namespace {

// One lock for every writer of the file in this process (the dialog, the
// numbering window and the web routes run on different threads).
std::mutex& trava() {
    static std::mutex m;
    return m;
}

auto log() { return logging_config::get_logger("city_order_config"); }

// Keeps the bytes of a file that does not parse beside it before it is replaced.
OpResult guardar_corrompido(const fs::path& arquivo, const std::string& bytes) {
    fs::path copia = arquivo;
    copia += SUFIXO_CORROMPIDO;
    OpResult r = files::write_atomic(copia, bytes);
    if (r) log()->warn("{} não é um JSON válido: cópia guardada em {}", arquivo.string(), copia.string());
    return r;
}

}  // namespace

fs::path caminho() {
    try {
        if (company_context::get_current_company()) return config::get_company_city_order_config_path();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    try {
        config::ensure_loaded();
        const fs::path& configurado = config::globals().CITY_ORDER_CONFIG;
        if (!configurado.empty()) return configurado;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return utils::get_app_path() / "city_order_config.json";
}

Json ler(const fs::path& arquivo) {
    try {
        if (auto doc = json_utils::read_file(arquivo); doc && doc->is_object()) return std::move(*doc);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return Json::object();
}

OpResult atualizar(const fs::path& arquivo, const std::function<bool(Json&)>& mudar, int indentacao) {
    try {
        register_lock::Guard guarda(trava(), arquivo);
        if (!guarda.ok()) return OpResult::failure(guarda.error());
        Json doc = Json::object();
        std::error_code ec;
        if (fs::exists(arquivo, ec)) {
            const auto texto = json_utils::read_text(arquivo);
            if (!texto) return OpResult::failure("Não foi possível ler " + arquivo.string());
            auto lido = json_utils::parse(*texto);
            if (lido && lido->is_object()) {
                doc = std::move(*lido);
            } else if (OpResult r = guardar_corrompido(arquivo, *texto); !r) {
                return r;  // without its copy the bad file stays as it is
            }
        }
        if (!mudar(doc)) return OpResult::success();
        return files::write_atomic(arquivo, json_utils::dumps_indented(doc, indentacao));
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

}  // namespace city_order_config
