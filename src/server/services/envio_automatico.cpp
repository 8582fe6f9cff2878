/*
 * Passes freshly written documents on to the hosted server and to object storage, and launches a
 * company's full storage copy in the background. The document trigger reduces its list to distinct
 * existing files, queues the ones not yet sent when running outside server mode, and then hands
 * the same list to the PDF copy in either mode. Both triggers resolve the company through one
 * helper, for which an empty string means none, and both turn standard exceptions into log
 * warnings.
 */
#include "server/services/envio_automatico.hpp"

#include <pthread.h>

#include <set>
#include <thread>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/r2_sync.hpp"
#include "server/web/structured_logging.hpp"
#include "sync/cloud_link.hpp"

namespace server::envio_automatico {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("envio_automatico");
    return l;
}

// The canonical company of the call, or "" when none resolves.
std::string company_of(const std::optional<std::string>& company_id) {
    // A company that fails to resolve is treated like no company, so callers test for an empty
    // string and need no handler of their own.
    try {
        auto id = config::_resolve_company_id(company_id);
        return id ? company_context::canonical_company_id(*id) : "";
    } catch (const std::exception&) {
        return "";
    }
}

// The existing regular files of the list, each once (by absolute path), in order.
std::vector<fs::path> distinct_existing(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    for (const auto& p : paths) {
        std::error_code ec;
        if (p.empty() || !fs::is_regular_file(p, ec)) continue;
        // The key is absolute and normalised, so "a.pdf" and "./a.pdf" count as one file, while
        // the result keeps the path as first spelled.
        fs::path key = fs::weakly_canonical(fs::absolute(p, ec), ec);
        if (ec) key = p;
        if (seen.insert(key).second) out.push_back(p);
    }
    return out;
}

bool is_pdf(const fs::path& p) { return text::lower(p.extension().string()) == ".pdf"; }

void copy_pdfs_to_storage(const std::vector<fs::path>& files, const std::string& company) {
    std::vector<fs::path> pdfs;
    for (const auto& f : files)
        if (is_pdf(f)) pdfs.push_back(f);
    if (pdfs.empty()) return;
    // Without a company the hosted server would write into a folder of no company.
    if (company.empty() && config::is_server_mode()) return;
    const std::optional<std::string> arg = company.empty() ? std::nullopt : std::optional<std::string>(company);
    if (!config::get_r2_config(arg)) return;
    auto client = r2_sync::_get_r2_client(arg);
    if (!client || !client->client()) return;
    // A folder that cannot be obtained ends the copy here, before one failure per PDF is logged.
    if (!client->get_folder_id(R2_REPORTS_FOLDER, company)) return;
    for (const auto& pdf : pdfs) {
        // The same key as the company's PDF backup: the path below its folder.
        const std::string name = company.empty() ? "" : r2_service::company_report_name(pdf, company);
        if (!client->upload_file(pdf, R2_REPORTS_FOLDER, company, name))
            log().warning("Falha ao enviar PDF ao R2: " + pdf.filename().string());
    }
}

}  // namespace

void _trigger_auto_send_generated_artifacts(const std::vector<fs::path>& paths, double delay,
                                            const std::optional<std::string>& company_id,
                                            const std::vector<fs::path>& already_sent) {
    try {
        const std::vector<fs::path> files = distinct_existing(paths);
        if (!config::is_server_mode()) {
            // Matching is by the path as spelled, not by the canonical key used for duplicates, so
            // callers pass the same spelling in both lists.
            const std::set<fs::path> sent(already_sent.begin(), already_sent.end());
            for (const auto& f : files)
                if (!sent.contains(f)) db_server_sync::enviar_relatorio_para_servidor_async(f);
            db_server_sync::agendar_envio_servidor(delay);
        }
        // Runs after the queueing, so slow or failing storage does not hold back the upload to the
        // hosted server.
        copy_pdfs_to_storage(files, company_of(company_id));
    } catch (const std::exception& e) {
        log().warning(std::string("Envio automático dos documentos falhou: ") + e.what());
    }
}

void _trigger_cloud_sync_for_company(const std::optional<std::string>& company_id) {
    try {
        const std::string company = company_of(company_id);
        if (company.empty() || !company_context::is_safe_company_id(company)) return;
        if (!config::get_r2_config(company)) return;
        // The company is captured by value because the detached thread outlives this call.
        std::thread worker([company] {
            ::pthread_setname_np(::pthread_self(), R2_SYNC_THREAD_NAME);
            r2_sync::_sync_company_to_r2(company);
        });
        worker.detach();
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao disparar sync R2 do backup: ") + e.what());
    }
}

}  // namespace server::envio_automatico
