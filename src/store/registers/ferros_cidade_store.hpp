#pragma once
// The brand register by city, "ferros_cidade.json", and its CSV mirror
// "ferros_cidade.csv" beside it.
//
// Every writer of the register (the desktop's register windows, the floor
// API's upload) goes through `atualizar` or `substituir`: one lock of the
// process and the file lock "ferros_cidade.json.lock" (register_lock, which the
// desktop's channel servers take too) are held from the read to the end of
// both writes, so two writers never lose each other's change. The lock is never held across anything that waits
// for a person: callers ask first, then change. Both files are replaced through
// the one atomic writer, the register UTF-8 without a byte-order mark, indented
// by 4, non-ASCII as it is.
//
// The register is a list of {"cidade", "ferros"} entries. Brands are written as
// text; older files may hold JSON numbers, compared by their text form.
// The rules of the single-brand operations and of the batch operations are pure
// functions over the list, so they can be checked without files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace ferros_cidade {

namespace fs = std::filesystem;

// ---- reading and writing ----

// The mirror's path: the register's with the extension ".csv".
fs::path caminho_espelho(const fs::path& registro);

// What a read of the register gave: the list, or why there is none.
struct Leitura {
    bool ok = false;
    Json dados = Json::array();
    std::string erro;  // Portuguese, names the file
};

// Reads the register (a byte-order mark accepted) and brings an older file that
// maps city to brands into the list shape. A missing file is an empty list when
// `ausente_vazio`, else an error; unreadable or invalid JSON is an error.
// Never throws.
Leitura ler(const fs::path& registro, bool ausente_vazio = true);

// The register's text as written: indented by 4, non-ASCII kept.
std::string texto_registro(const Json& dados);

// The mirror's text: "Cidade,Ferro", then one line "city,brand" per brand in
// register order, joined by "\n" with none after the last. A value holding a
// comma, a quote or a line break is quoted (quotes doubled); a value beginning
// with "=", "+", "-" or "@" gets a leading "'" so a spreadsheet never runs it.
std::string texto_espelho(const Json& dados);

// The locked read-modify-write of the register and its mirror. `mudar` edits
// the list in place and answers whether there is something to write; it runs
// under the lock and must not wait for anyone nor call back into this module.
// Answers success when nothing needed writing or both files were written (a
// failed mirror is only logged: nothing reads it back), else the read or write
// failure; the register is unchanged after a failure.
OpResult atualizar(const fs::path& registro, const std::function<bool(Json&)>& mudar, bool ausente_vazio = true);

// Replaces the whole register (and its mirror) with `dados` under the same lock.
OpResult substituir(const fs::path& registro, const Json& dados);

// Replaces one file of the register with `texto` as it is, alone, under the
// same lock. The hosted server keeps a company's register as JSON in
// "ferros_cidade.csv", the very path `caminho_espelho` names: there the mirror
// is the register, and only it is written.
OpResult gravar_texto(const fs::path& arquivo, std::string_view texto);

// Creates the register as an empty list ("[]") when it is missing, its folder
// first. Answers the failure, if any.
OpResult garantir_existe(const fs::path& registro);

// Rewrites the mirror from the register as it stands (nothing when the
// register is missing).
OpResult sincronizar_espelho(const fs::path& registro);

// ---- brands and cities ----

// The text form of a stored brand: a string as it is, a number as its JSON text
// (745, 745.5), anything else as its JSON text.
std::string texto_ferro(const Json& valor);

// Index of the first entry (an object) whose city passes `igual`; nothing when none.
std::optional<std::size_t> primeira_entrada(const Json& dados, const std::function<bool(const std::string&)>& igual);

// ---- the single-brand operations ----

struct ResultadoAdicao {
    std::vector<std::string> adicionados;
    std::vector<std::string> existentes;  // skipped, in input order (repeats included)
};

// The pieces of a typed brand list: split at commas, trimmed, empties dropped.
std::vector<std::string> pecas_ferro(std::string_view entrada);

// Adds the pieces (a trailing ".0" removed) to the entry of `cidade_normalizada`
// (matched against each entry's city normalised too; a new entry at the end
// when none matches). A brand already there by its text form is skipped, as is a
// piece repeated in the input after its first time.
ResultadoAdicao adicionar(Json& dados, const std::string& cidade_normalizada, const std::vector<std::string>& pecas);

enum class Renomeacao { renomeado, duplicado, nao_encontrado };
// Renames a brand within the first entry whose city, upper-cased, equals
// `cidade` upper-cased, keeping its place. The new text must not already stand
// in that city.
Renomeacao renomear(Json& dados, const std::string& ferro_antigo, const std::string& novo_ferro,
                    const std::string& cidade);

// Moves a brand from the first entry of `cidade_antiga` (upper-case comparison;
// an emptied entry goes) to the entry of `nova_cidade_normalizada` (normalised
// comparison; a new entry when none), unless it already stands there. The brand
// reaches the new city even when it was not under the old one.
void mover(Json& dados, const std::string& ferro, const std::string& cidade_antiga,
           const std::string& nova_cidade_normalizada);

// Removes the brand from the first entry of `cidade` (upper-case comparison)
// holding it; an emptied entry goes. Answers whether something was removed.
bool excluir(Json& dados, const std::string& ferro, const std::string& cidade);

// ---- the batch operations ----

struct Alteracao {
    std::string ferro, cidade_origem, nova_cidade;
};

// Moves each change's brand from its origin city to its new city (both
// normalised; equal cities skip). Answers how many moved.
int mover_lote(Json& dados, const std::vector<Alteracao>& alteracoes);

// Removes a brand from the entries whose normalised city equals `cidade`
// normalised, walking them in order until one holds it; an emptied entry goes.
bool apagar_do_lote(Json& dados, const std::string& ferro, const std::string& cidade);

// One brand of the register as the selection window lists it.
struct Item {
    std::string ferro;         // text form as stored
    std::string cidade;        // as stored
    long long ordem = 999999;  // the brand as a whole number, else 999999
};
// Every brand of the register, ordered by `ordem` (file order among equals).
std::vector<Item> itens(const Json& dados);

}  // namespace ferros_cidade
