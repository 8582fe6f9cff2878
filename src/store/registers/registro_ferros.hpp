#pragma once
// The brand register as the desktop writes it ("ferros_cidade.json", and the
// hosted server's "ferros_cidade.csv" that holds the same JSON as uploaded): a
// list of {"cidade": city, "ferros": [brand, ...]}. One reader for everyone who
// maps brands to cities; each caller keys the cities its own way.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"

namespace registro_ferros {

namespace fs = std::filesystem;

struct EntradaRegistro {
    // "cidade" trimmed, as written; nothing when the member is missing or not text.
    std::optional<std::string> cidade;
    bool cidade_nao_texto = false;  // the member is there but is no text
    // False when "ferros" is missing or not a list (the entry adds no brand).
    bool ferros_em_lista = false;
    // Each brand as text (`texto_do_ferro`), in the entry's order; empty ones left out.
    std::vector<std::string> ferros;
};

struct LeituraRegistro {
    bool ok = false;
    std::string erro;                       // why the text is not a register, when !ok
    std::vector<EntradaRegistro> entradas;  // the list's object entries, in file order
    std::size_t ferros_ignorados = 0;       // brands that are neither text nor number
};

// A brand's text: trimmed, a trailing ".0" dropped ("745.0" -> "745"; "10.05"
// stays as it is).
std::string texto_do_ferro(std::string_view ferro);

// A brand value of the register: text as it is, numbers in their shortest form
// (12.0 -> "12"), then `texto_do_ferro`; nothing for any other JSON value.
std::optional<std::string> ferro_do_json(const Json& valor);

// Reads the register's text (a byte-order mark allowed). Text that is not JSON
// is not ok; a top level that is not a list is an empty register.
LeituraRegistro ler_registro_ferros(std::string_view conteudo);

// The same from a file; a file that cannot be read is not ok.
LeituraRegistro ler_registro_ferros_arquivo(const fs::path& caminho);

}  // namespace registro_ferros
