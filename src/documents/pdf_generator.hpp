#pragma once
// One include for the record-table generators of the documents package.

#include <filesystem>
#include <optional>
#include <string>

#include "core/text/json_utils.hpp"
#include "documents/document_result.hpp"
#include "documents/traceability/rastreabilidade_pdf.hpp"

namespace pdf_generator {

using rastreabilidade_pdf::gerar_relatorio_rastreabilidade;
using rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros;

inline constexpr const char* MOTOR_REMOVIDO = "O motor de templates antigo foi removido.";

// The old template engine is gone: always answers MOTOR_REMOVIDO, writes nothing.
DocumentResult gerar_pdf_com_template(const Json& fichas_data_list, const std::string& template_name,
                                      const std::optional<std::filesystem::path>& output_dir = std::nullopt);

}  // namespace pdf_generator
