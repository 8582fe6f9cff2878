#pragma once
// Running a script model: its Python script is loaded into the program's
// embedded interpreter and its `executar` is called with the records, the
// company mapping and the output folder; it writes the documents and answers
// their paths. (Part of the model store's interface, hence namespace model_store.)
//
// The script contract, as the script sees it:
//     def executar(dados_csv, empresa, caminho_saida[, imagens_por_ferro][, observacoes_por_ferro]):
//         return [paths written]          # or one path, or None
// - dados_csv: list of dict (column -> text), one per record; "_ORIGINAL_IDX"
//   (the row's index in its file) is an int when it reads as one.
// - empresa: dict with "nome", "header" (dict), "header_modelo" (dict or None),
//   "company_id" (text or None), "observacoes_descida" (text),
//   "observacoes_descida_cor" (text or None) and, only for the model whose key is "descida"
//   in any letter case and only when the caller gives one, "reorder_callback".
// - caminho_saida: text, an existing folder.
// - imagens_por_ferro / observacoes_por_ferro: passed only when `executar`
//   declares a parameter of exactly that name (a **kwargs parameter does not
//   count); None when the caller gave none.
// - reorder_callback(cities, totals=None, weekday_key=None, first_dt=None)
//   answers None (cancelled), a list of cities, or a dict with "cities",
//   "ferro_orders" and "ferro_moved". It blocks the script until the C++
//   callback returns, with the interpreter lock released meanwhile; an error of
//   the callback reaches the script as RuntimeError.
//
// Threading: execute_model runs synchronously on the caller's thread, which must
// be a worker thread: on the UI thread registered with
// python_runtime::set_ui_thread it refuses to run (a script may block on
// reorder_callback, which waits for the UI thread). Runs on several threads at
// once are safe: each takes the interpreter lock for its Python work and loads
// its own fresh copy of the script; they share only the folders they write to.
//
// Safety: only a model covered by the program's manifest or by its download
// record runs (model_store::verify_model_files); the script's bytes are read
// once, checked, and those same bytes are compiled and run. The script runs
// inside the program with its rights; it is not isolated further.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/text/json_utils.hpp"
#include "documents/slaughter_order/reorder.hpp"

namespace model_store {

namespace fs = std::filesystem;

// What a script hands to reorder_callback, turned into JSON (values that are
// not JSON, such as dates, as their Python text), and the callback itself: the
// slaughter order's own types, under the names the model code uses.
using ReorderRequest = descida::ReorderRequest;
using ReorderCallback = descida::ReorderCallback;

// The company mapping handed to the model as `empresa`.
struct Empresa {
    std::string nome;                       // the model's display name
    Json header = Json::object();           // effective printed header for this model
    Json header_modelo = Json::object();    // the model's own override (null or {} when none)
    std::optional<std::string> company_id;  // the current company, None when there is none
    ReorderCallback reorder_callback;       // passed only to the "descida" model
    // The day's slaughter-order observation and its colour (None when none),
    // as "observacoes_descida" and "observacoes_descida_cor".
    std::string observacoes_descida;
    std::optional<std::string> observacoes_descida_cor;
};

struct ModelRunInput {
    Records dados_csv;
    Empresa empresa;
    std::optional<fs::path> caminho_saida;      // default: "modelos_scripts" (see execute_model)
    std::optional<std::string> company_id;
    bool baixar = true;
    std::optional<Json> imagens_por_ferro;      // {obs key: [photo paths]}
    std::optional<Json> observacoes_por_ferro;  // {obs key: text}
};

struct ModelRunResult {
    bool ok = false;
    std::string message;             // the failure, in Portuguese ("" on success)
    std::vector<std::string> paths;  // what `executar` answered: one path becomes one entry; empties dropped
    // False when `executar` answered nothing at all (None, an empty text or an
    // empty sequence), as opposed to entries that were all empty.
    bool answered = false;
};

// Runs the model `folder` (its key):
// - an invalid key fails with "Modelo invalido";
// - an installed model (its folder in the local models folder) runs;
// - with baixar false it fails with "Modelo '<key>' não está baixado. Baixe e
//   integre na Central de Modelos." and nothing goes out on the network;
// - otherwise the hosted server's package is installed (download_package) and
//   run; when the server cannot deliver, the model runs straight from the
//   catalogue in storage as "modelo_dinamico", only when the published record
//   lists "modelo.json" and the script with the digests of the bytes read, else
//   "Modelo '<key>' sem SHA-256 publicado que confira; não executado." (the
//   script is written into the output folder; nothing is installed).
// The script is "arquivo_script" of "modelo.json", else "modelo.py", inside the
// model folder, else the first ".py" file of the folder in name order; none fails
// with "Script '<name>' nao encontrado no modelo local". The output folder is
// caminho_saida, else "modelos_scripts" in the data folder of company_id, else in
// the program folder; it is created. A missing `executar` fails with
// "O script nao define a funcao 'executar'"; an error of the script fails with
// its text and is logged. Never throws.
ModelRunResult execute_model(const std::string& folder, const ModelRunInput& input = {});

}  // namespace model_store
