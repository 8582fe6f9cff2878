#pragma once
// Occurrence photos brought from the hosted server into the local folder
// "OCORRENCIAS/<brand folder>/": all of them every 60 s, and one brand's right
// before staff attach photos to a corral sheet.
//
// Only photos (".jpg", ".jpeg", ".png", ".webp") of at most 20 MiB that decode
// are kept; each is written under a temporary name and renamed, so a cut
// download leaves nothing and is fetched again by the next run. Names listed in
// "ocorrencias_ignoradas.json" (photos cleared by "ZERAR TUDO") are skipped.
// Every network call runs on a worker thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"

namespace ui {

class MainWindow;

inline constexpr std::size_t MAX_FOTO_OCORRENCIA_BYTES = 20u * 1024 * 1024;
inline constexpr int OCORRENCIAS_SYNC_MS = 60000;
inline constexpr const char* OCORRENCIAS_IGNORADAS_FILE = "ocorrencias_ignoradas.json";

// What a worker needs to talk to the hosted server; built on the worker (it
// reads the paired company file).
struct OcorrenciasContexto {
    std::filesystem::path dir;  // the occurrence folder
    std::string base;           // hosted server, without a final "/"; "" = none
    std::string company_id;     // upper-cased; "" = not paired
    http_client::Headers headers;
    std::set<std::string> ignoradas;  // "folder/name" and bare names to skip
};
OcorrenciasContexto contexto_ocorrencias(const std::filesystem::path& dir);

// ".jpg", ".jpeg", ".png" or ".webp" in any case.
bool is_photo_name(const std::string& name);
// A folder name from the server usable as one path component.
bool is_single_component(const std::string& name);
// "ocorrencias_ignoradas.json" in the program folder: the server's photos at the
// last "ZERAR TUDO", written as {"ocorrencias": {brand folder: [photo names]}},
// so the next sync does not bring back what the clear removed.
std::filesystem::path caminho_ocorrencias_ignoradas();
// Its names as "folder/name" (and bare "name" for a plain list of texts, which
// names the photo in any folder); a missing or unreadable file is an empty set.
std::set<std::string> ler_ocorrencias_ignoradas();
bool ocorrencia_ignorada(const std::set<std::string>& ignoradas, const std::string& pasta, const std::string& nome);

// The brand's local photos, sorted by file name.
std::vector<std::filesystem::path> _listar_fotos_ocorrencia(const MainWindow& w, const std::string& ferro);
std::vector<std::filesystem::path> listar_fotos_em(const std::filesystem::path& dir, const std::string& ferro);

// Downloads the brand's photos missing locally (worker thread); `on_photo` gets
// each file written. Answers how many were written.
int _pull_ocorrencias_ferro(const OcorrenciasContexto& ctx, const std::string& ferro,
                            const std::function<void(const std::filesystem::path&)>& on_photo = {});
// One periodic run over every brand folder of the server (worker thread).
int pull_todas_ocorrencias(const OcorrenciasContexto& ctx);

// One sync round on a worker thread; re-arms itself every 60 s.
void sync_ocorrencias_from_server(MainWindow& w);

}  // namespace ui
