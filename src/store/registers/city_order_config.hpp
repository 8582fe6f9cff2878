#pragma once
// The city order file, "city_order_config.json": one JSON object whose keys
// belong to different writers (the weekday orders and the brand orders of the
// city reorder dialog, the weekday observations of the web route, the city
// numbers of the numbering window). Every writer goes through `atualizar`: one
// lock of the process from the read to the end of the atomic write, so a change
// of one key never loses another writer's change of another key.
//
// A file that is there but does not parse is not silently dropped: before it
// is rewritten its bytes are kept beside it as "<name>.corrompido" (and the
// copy is logged). A file that cannot be read at all is never overwritten.

#include <filesystem>
#include <functional>

#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace city_order_config {

namespace fs = std::filesystem;

inline constexpr const char* SUFIXO_CORROMPIDO = ".corrompido";

// The file of this process: the current company's when one is set, else
// CITY_ORDER_CONFIG, else "city_order_config.json" in the program folder
// (never the working folder).
fs::path caminho();

// The file's object as it stands: an empty object when it is missing, does not
// parse or holds no object. Never throws. Writers replace the file whole and
// atomically, so a read without the lock sees the old file or the new one.
Json ler(const fs::path& arquivo);

// The locked read-modify-write: `mudar` edits the object read (an empty one
// for a missing or corrupted file) and answers whether to write; it runs under
// the lock and must not wait for anyone. The whole object is written back
// (UTF-8, non-ASCII kept, indented by `indentacao`). A file that exists but
// cannot be read fails without writing. Never throws.
OpResult atualizar(const fs::path& arquivo, const std::function<bool(Json&)>& mudar, int indentacao = 4);

}  // namespace city_order_config
