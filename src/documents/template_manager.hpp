#pragma once
// Each company's named layout templates: a background picture and the page
// position of each ficha field, kept in "pdf_templates.json". The header editor,
// the header save and the template dialog use mostly the names; the model store
// registers and removes templates as models come and go.
//
// While the file does not exist the company has the one built-in template
// "Padrão"; the first save writes it beside the new one.

#include <filesystem>
#include <string>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"

namespace template_manager {

// Page positions (points) of the built-in template, field name -> [x, y].
const Json& DEFAULT_COORDINATES();

// Name of the built-in template.
inline constexpr const char* DEFAULT_TEMPLATE_NAME = "Padrão";

// Template name -> {"background": image path, "coords": {field: [x, y]}}, in the
// order the templates were first added. A missing file gives the built-in
// "Padrão" (nothing is written); an unreadable or malformed file gives an empty
// object and the warning "Erro ao carregar templates: ...". Never throws.
Json load_templates(const config::CompanyArg& company_id = std::nullopt);

// Adds or replaces (in its place) one template and writes the file; false when
// it could not be written ("Erro ao salvar template: ...").
bool save_template(const std::string& name, const std::filesystem::path& background_path, const Json& coords,
                   const config::CompanyArg& company_id = std::nullopt);

// Removes one template and writes the file; false when the name is not there
// (nothing is written) or the file could not be written ("Erro ao deletar template: ...").
bool delete_template(const std::string& name, const config::CompanyArg& company_id = std::nullopt);

}  // namespace template_manager
