#pragma once
// The closed brands per species, "ferros_fechados_principal.json": brands whose
// batches arrive in closed trucks.
//
// The file is a list of {"ferro", "especie"} objects in the order they were
// added. Older shapes are read and converted (a plain brand is of "Bovino"; an
// object of brands lists them as its keys, all of "Bovino"); every write stores
// the converted list. Species compare by an accent-free key ("Suíno", "SUINO"
// and "suíno" are one species), brands by their trimmed text.
//
// Every writer goes through `atualizar`: one lock of the process from the read
// to the end of the atomic write. It is never held while a person is asked.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace ferros_fechados {

namespace fs = std::filesystem;

struct Entrada {
    std::string ferro;
    std::string especie;
    bool operator==(const Entrada&) const = default;
};

// The species compare key: trimmed, upper-cased, decomposed, non-ASCII dropped.
// An empty species is "Bovino"'s.
std::string chave_especie(std::string_view especie);

// The entries of any shape the file has had, trimmed; empty brands dropped.
std::vector<Entrada> converter(const Json& doc);
Json para_json(const std::vector<Entrada>& entradas);

struct Leitura {
    bool ok = false;
    bool existe = false;
    std::vector<Entrada> entradas;
    std::string erro;
};
// Reads and converts the file; a missing file is an empty list (`existe` false).
// Never throws.
Leitura ler(const fs::path& arquivo);

// The closed brands of one species, in file order.
std::vector<Entrada> da_especie(const std::vector<Entrada>& entradas, std::string_view especie);

// The locked read-modify-write: `mudar` edits the converted list and answers
// whether to write; it runs under the lock and must not wait for anyone.
// The file is unchanged after a failure.
OpResult atualizar(const fs::path& arquivo, const std::function<bool(std::vector<Entrada>&)>& mudar);

// Replaces the whole file with `doc` as it is (indented by 4, non-ASCII kept),
// under the same lock: the desktop's copy arrives whole, in whatever shape the
// desktop keeps, and the readers convert it.
OpResult substituir(const fs::path& arquivo, const Json& doc);

// Appends (ferro, especie) unless the pair stands already; answers whether it was added.
bool adicionar(std::vector<Entrada>& entradas, const std::string& ferro, const std::string& especie);
// Removes every copy of the pair; answers how many went.
int remover(std::vector<Entrada>& entradas, const std::string& ferro, const std::string& especie);

}  // namespace ferros_fechados
