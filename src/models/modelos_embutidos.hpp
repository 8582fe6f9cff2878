#pragma once
// The document models shipped with the program ("modelos_embutidos" among the
// program's resources, one folder per key of DEFAULT_MODEL_FOLDERS) and their
// installation into the local models folder, so a new install prints at once.
//
// Each start copies every shipped model into "ModelosPDF/<key>" with the marker
// {"origem": "programa"}: the marker carries no digests, the program's manifest
// (made from the same files at build time) decides whether the code may run.
// A shipped copy that was changed or removed is restored; a folder whose marker
// is anything else (a model installed from the store) is left alone. Files
// already equal are not written again.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace model_store {

inline constexpr std::string_view SHIPPED_MODELS_FOLDER = "modelos_embutidos";
inline constexpr std::string_view SHIPPED_MARKER = R"({"origem": "programa"})";

struct InstalacaoEmbutidos {
    std::vector<std::string> instalados;   // keys whose files or marker were written
    std::vector<std::string> preservados;  // keys left alone (another marker)
    std::vector<std::string> erros;        // "<key>: <why>"
    std::size_t arquivos_gravados = 0;
};

// The shipped models folder (utils::resource_path).
std::filesystem::path shipped_models_dir();

// True when the marker text is the shipped one.
bool is_shipped_marker(std::string_view marker_text);

// Installs (synchronously) every shipped model; never throws.
InstalacaoEmbutidos instalar_modelos_embutidos();

// The same on a detached thread, logging what it did (the desktop's start).
void instalar_modelos_embutidos_em_segundo_plano();

}  // namespace model_store
