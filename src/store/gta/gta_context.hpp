#pragma once
// What is already known about a GTA number when it is typed into the entry
// form: the stored GTA imported by the web server, or the first record of the
// species file that carries the same number. A context holds "ESPÉCIE" (stored
// GTAs only), "NOME DA FAZENDA", "PROP. (ORIGEM)", "MUNICÍPIO (ORIGEM)" and
// "PROP. (DESTINO)", each trimmed.

#include <map>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "core/text/text_table.hpp"
#include "store/gta/db_gta.hpp"

namespace gta_context {

using Contexto = Record;

// The four fields a context fills, by record name.
inline constexpr const char* CAMPOS[4] = {"NOME DA FAZENDA", "PROP. (ORIGEM)", "MUNICÍPIO (ORIGEM)",
                                          "PROP. (DESTINO)"};

// The key GTAs of record files are compared by: the trimmed text, a whole number
// written without its fraction ("640388.0" and "640388" are one GTA).
std::string chave_busca(std::string_view gta);

// The context of a stored GTA.
Contexto de_gta_guardada(const db_gta::GtaGuardada& g);

// Lookup key to the context of the first row of the table with that GTA (column
// "G.T.A.", else "GTA"; rows without a GTA skipped). Empty without a GTA column.
std::map<std::string, Contexto> indexar(const TextTable& tabela);

}  // namespace gta_context
