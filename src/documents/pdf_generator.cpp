/*
 * Answers each template request with the same failure text and reads no argument.
 */
#include "documents/pdf_generator.hpp"

namespace pdf_generator {

DocumentResult gerar_pdf_com_template(const Json&, const std::string&, const std::optional<std::filesystem::path>&) {
    return DocumentResult::failure(MOTOR_REMOVIDO);
}

}  // namespace pdf_generator
