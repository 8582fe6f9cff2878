#pragma once
// The day's documents drawn at the office web app's request, into the day
// folder of the company's reports folder, then handed to the automatic upload:
//
//     auto a = web_documents::generate("all", body, company, *reports_dir);
//     return Response::json(a.status, a.body);   // {"success", "files", "message", "folder"}
//
// "rastreabilidade", "ficha", "descida", "subida", "resumo_imagem" and "all"
// (which also merges its PDFs into "RELATORIO_COMPLETO_<day>.pdf"). One run per
// company at a time: two runs of one company would write the same file names
// and one would merge the other's half-written files. A run waits for the
// company's turn, then for the process's PDF permit, each at most
// run_wait_seconds(); past that it answers 503 with kBusy.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"

namespace server::reports::web_documents {

namespace fs = std::filesystem;

inline constexpr const char* kCompanyNotIdentified = "Empresa não identificada.";
inline constexpr const char* kNothingWritten = "Nenhum arquivo gerado";
inline constexpr const char* kBusy = "Outra geração de documentos está em andamento. Tente novamente.";
inline constexpr const char* kMergedPrefix = "RELATORIO_COMPLETO_";
inline constexpr double kDelayAutoSend = 0.8;

struct Answer {
    int status = 200;
    Json body;
};

// The general endpoint. `body` is the request's JSON object (anything else
// counts as {}); `reports_dir` the company's reports folder.
Answer generate(const std::string& gen_type, const Json& body, const config::CompanyArg& company,
                const fs::path& reports_dir);

// The pig lift sheet of an edited item list ({"items": [{"curral", "ferro",
// "total", "marca", "observacao"}]}).
Answer generate_subida_custom(const Json& body, const config::CompanyArg& company, const fs::path& reports_dir);

// The longest wait for the company's turn (120 s; tests shorten it, never beyond).
double run_wait_seconds();
void set_run_wait_for_tests(double seconds);

// Where the written files go once a run is done (the automatic upload by default).
using Sender = std::function<void(const std::vector<fs::path>&, double delay, const config::CompanyArg&)>;
void set_sender_for_tests(Sender sender);

}  // namespace server::reports::web_documents
