#include "documents/template_manager.hpp"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/logging_config.hpp"

namespace template_manager {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("template_manager"); }

// Save and delete are read-modify-write of the whole file: one change at a time,
// so two changes (the header editor and a model download) never undo each other.
std::mutex& change_mutex() {
    static std::mutex m;
    return m;
}

Json default_templates() {
    Json padrao = Json::object();
    padrao["background"] = config::globals().BACKGROUND_IMAGE_PATH.string();
    padrao["coords"] = DEFAULT_COORDINATES();
    Json all = Json::object();
    all[DEFAULT_TEMPLATE_NAME] = std::move(padrao);
    return all;
}

// The stored templates, or the built-in one while the file does not exist;
// throws when the file is there but cannot be read as an object.
Json read_templates(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return default_templates();
    auto text = json_utils::read_text(path);
    if (!text) throw std::runtime_error("não foi possível ler " + path.string());
    auto parsed = json_utils::parse(*text);
    if (!parsed) throw std::runtime_error("JSON inválido em " + path.string());
    if (!parsed->is_object()) throw std::runtime_error("conteúdo não é um objeto em " + path.string());
    return std::move(*parsed);
}

Json load_from(const fs::path& path) {
    try {
        return read_templates(path);
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar templates: {}", e.what());
        return Json::object();
    }
}

// Written through "<file>.tmp" and one rename, so a reader never sees half a file.
void write_templates(const fs::path& path, const Json& data) {
    json_utils::atomic_write_text(path, json_utils::dumps_indented(data, 4));
}

}  // namespace

const Json& DEFAULT_COORDINATES() {
    static const Json coords = [] {
        const std::pair<const char*, std::pair<double, double>> fields[] = {
            {"data", {480, 755}},
            {"hora", {480, 740}},
            {"especie", {180, 715}},
            {"gta", {500, 680}},
            {"curral", {100, 680}},
            {"ferro", {150, 665}},
            {"machos", {220, 665}},
            {"femeas", {290, 665}},
            {"total", {360, 665}},
            {"municipio_origem", {380, 680}},
            {"proprietario_origem", {100, 640}},
            {"proprietario_destino", {100, 620}},
            {"observacoes", {100, 100}},
        };
        Json c = Json::object();
        for (const auto& [name, xy] : fields) c[name] = Json::array({xy.first, xy.second});
        return c;
    }();
    return coords;
}

Json load_templates(const config::CompanyArg& company_id) {
    try {
        return load_from(config::get_company_pdf_templates_path(company_id));
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar templates: {}", e.what());
        return Json::object();
    }
}

bool save_template(const std::string& name, const fs::path& background_path, const Json& coords,
                   const config::CompanyArg& company_id) {
    std::lock_guard lock(change_mutex());
    try {
        const fs::path path = config::get_company_pdf_templates_path(company_id);
        Json templates = load_from(path);
        Json entry = Json::object();
        entry["background"] = background_path.string();
        entry["coords"] = coords;
        templates[name] = std::move(entry);  // an existing name keeps its place
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        write_templates(path, templates);
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar template: {}", e.what());
        return false;
    }
}

bool delete_template(const std::string& name, const config::CompanyArg& company_id) {
    std::lock_guard lock(change_mutex());
    try {
        const fs::path path = config::get_company_pdf_templates_path(company_id);
        Json templates = load_from(path);
        if (!templates.contains(name)) return false;
        templates.erase(name);
        write_templates(path, templates);  // the folder is not created for a delete
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao deletar template: {}", e.what());
        return false;
    }
}

}  // namespace template_manager
