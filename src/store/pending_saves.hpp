#pragma once
// Typed lots that could not be written yet. A new record whose write keeps
// failing (a record file locked by another program, a read-only file, a full
// disk) is not dropped: it waits in "salvamentos_pendentes.json" of the company
// data folder, in save order, and is written before any later record of the same
// record file, so that file still receives the lots in the order they were
// typed. The list is rewritten atomically at every change and read back at start.
//
// One writer: the save worker owns the list; nothing here takes a lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace pending_saves {

namespace fs = std::filesystem;

inline constexpr std::string_view ARQUIVO = "salvamentos_pendentes.json";

// Pauses between the attempts of one write: the first attempt, then one after
// each pause (the store itself tries ten times within a second per attempt).
inline constexpr int ESPERAS_MS[] = {500, 1500};

// Stale record ids (also a row that no longer holds the record that was
// opened): an update of such an id must not be tried again.
bool indice_obsoleto(std::string_view mensagem);

// Runs `tentativa` until it succeeds, once more after each pause, while
// `repetir` allows it for the failure seen. Answers the last result.
OpResult com_tentativas(const std::function<OpResult()>& tentativa, std::span<const int> esperas_ms,
                        const std::function<bool(const OpResult&)>& repetir = {});

// "salvamentos_pendentes.json" of the company data folder.
fs::path caminho_padrao(const config::CompanyArg& company_id = std::nullopt);

struct Pendente {
    Json registro;
    std::string linha;  // the grid row that shows it ("" when none does)
};

// The record file a record goes to, as a key: records of one file keep their
// order, records of different files do not wait for each other.
std::string arquivo_do_registro(const Json& registro);

class SalvamentosPendentes {
public:
    using Escritor = std::function<OpResult(Json& registro)>;

    explicit SalvamentosPendentes(fs::path arquivo);

    // Reads the list written by an earlier run. A file that does not hold a list
    // of records is moved aside to "<name>.bad" (nothing it holds is deleted).
    void carregar();

    bool vazio() const { return itens_.empty(); }
    std::size_t tamanho() const { return itens_.size(); }
    const std::deque<Pendente>& itens() const { return itens_; }
    const fs::path& arquivo() const { return arquivo_; }

    // Gives every record that has no grid row yet the row `nomear` names.
    void nomear_linhas(const std::function<std::string(const Json& registro)>& nomear);

    // Appends a record at the end and rewrites the file.
    void adicionar(Pendente p);

    // Whether a record of that record file (arquivo_do_registro) is waiting.
    bool aguardando(const std::string& arquivo) const;

    // Writes the records from the first on, one attempt each. A record that
    // fails holds back every later record of its file, so no record passes an
    // earlier one of the same file. Every record written leaves the list (and
    // the file) at once. Answers the ones written; `falha` gets the last failure.
    std::deque<Pendente> reenviar(const Escritor& escrever, OpResult* falha = nullptr);

    // The last rewrite of the file failed (the list then lives in memory only).
    bool falha_ao_gravar() const { return falha_ao_gravar_; }

private:
    void gravar();

    fs::path arquivo_;
    std::deque<Pendente> itens_;
    bool falha_ao_gravar_ = false;
};

}  // namespace pending_saves
