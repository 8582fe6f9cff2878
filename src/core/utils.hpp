#pragma once
// Small rules the whole system shares: where the program lives, its shipped
// resources, and the text rules for cities, corrals, printed numbers and brand
// folders. Desktop, web server, store and documents must agree on them, because
// their results are compared and used as file and folder names.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

namespace fs = std::filesystem;

// Pig-mark colour words to pastel colours, scanned in this order (first word found wins).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> COLOR_MAP{{
    {"VERDE", "#C1E1C1"},
    {"VERMELHO", "#FFB3B3"},
    {"AZUL", "#ADD8E6"},
    {"PRETO", "#A9A9A9"},
    {"LARANJA", "#FFD1B3"},
    {"ROXO", "#E0BBE4"},
    {"ROSA", "#FFDFD3"},
    {"AMARELO", "#FFF9C4"},
    {"MARROM", "#D7CCC8"},
    {"CINZA", "#F5F5F5"},
}};

// The program folder: $TAVERNIL_APP_DIR when set (tests and portable installs),
// else the folder of the executable.
fs::path get_app_path();

// The folder of the files shipped beside the executable: $TAVERNIL_RESOURCE_DIR
// when set (tests, which each take a copy of their own), else the executable's
// folder.
fs::path shipped_files_dir();

// A data file shipped with the program: the first existing of program folder,
// program folder/_internal and shipped_files_dir() (joined with the relative
// path); else the first candidate.
fs::path resource_path(const fs::path& relative_path);

// Marks an existing file hidden and system on Windows; nothing elsewhere.
void ocultar_arquivo(const fs::path& path);

// City key: trimmed, upper case, state suffix (" - BA", "/BA") dropped, no accents.
std::string normalize_city_name(std::string_view name);

// Corral a record is filed under; for a mixed corral ("M:C01 F:C02", "M: C01 F: C02")
// the males' corral, the females' when the males' is blank ("M: F: C02").
std::string extrair_curral_principal(std::string_view curral);

// Printable text of a value: whole decimal numbers lose their ".0" ("745.0" -> "745").
std::string formatar_para_impressao(std::string_view valor);

// The one folder name of a brand under "OCORRENCIAS".
std::string sanitize_ferro_folder(std::string_view ferro);

// "DADOS DO CURRAL" in the user's Desktop folder, created when missing (throws on failure).
fs::path get_desktop_output_path();

// First colour of COLOR_MAP whose word appears in the upper-cased text; empty when none.
std::string color_for_mark(std::string_view text);

}  // namespace utils
