/*
 * Finds a template in the given folders, parses it into a ctemplate cache and expands it with the
 * values of a JSON context. render keys the cache by path, modification time and size, render_text
 * by a name from the caller, and both end in expand, which needs its key loaded first. loaded_
 * records the keys the cache already holds; mutex_ guards it together with the parsing, while
 * expansion runs outside the lock.
 */
#include "server/web/templates.hpp"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <sys/stat.h>

#include "server/web/server_config.hpp"

namespace server {

namespace {

constexpr std::string_view kAutoEscape = "{{%AUTOESCAPE context=\"HTML\"}}";

std::string scalar_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// Walks the context recursively. A sub-dictionary falls back on its parent's values in ctemplate,
// so a repeated section can also use names set outside it. False, null and an empty list add
// nothing, which leaves their section hidden.
void fill(ctemplate::TemplateDictionary* dict, const Json& context) {
    if (!context.is_object()) return;
    for (auto it = context.begin(); it != context.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (v.is_boolean()) {
            if (v.get<bool>()) dict->ShowSection(key);
        } else if (v.is_object()) {
            fill(dict->AddSectionDictionary(key), v);
        } else if (v.is_array()) {
            for (const auto& item : v) {
                auto* sub = dict->AddSectionDictionary(key);
                // For {"tags": ["a", "b"]} the section "tags" is added twice, with value "a" and
                // then "b". A list within a list is no object either and becomes its JSON text.
                if (item.is_object()) fill(sub, item);
                else sub->SetValue("value", scalar_text(item));
            }
        } else if (!v.is_null()) {
            dict->SetValue(key, scalar_text(v));
        }
    }
}

// Puts HTML auto-escaping on a template that does not choose its own context.
std::string with_auto_escape(std::string_view text) {
    // Blanks are skipped for the test alone; the template itself goes on with its leading text
    // intact.
    std::string_view head = text;
    while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r' || head.front() == '\t'))
        head.remove_prefix(1);
    if (head.starts_with("{{%AUTOESCAPE")) return std::string(text);
    return std::string(kAutoEscape) + std::string(text);
}

}  // namespace

TemplateRenderer::TemplateRenderer(const std::vector<std::filesystem::path>& folders)
    : cache_(std::make_unique<ctemplate::TemplateCache>()) {
    // The error code overload keeps a folder that cannot be examined from throwing; it is left out
    // like a missing one.
    std::error_code ec;
    for (const auto& f : folders)
        if (std::filesystem::is_directory(f, ec)) folders_.push_back(f);
}

TemplateRenderer::~TemplateRenderer() = default;

std::optional<std::filesystem::path> TemplateRenderer::find(std::string_view name) const {
    for (const auto& folder : folders_) {
        auto p = resolve_inside(folder, name);
        std::error_code ec;
        if (p && std::filesystem::is_regular_file(*p, ec)) return p;
    }
    return std::nullopt;
}

bool TemplateRenderer::ensure_loaded(const std::string& key, std::string_view text) const {
    std::lock_guard lock(mutex_);
    // The check, the parse and the insert share one lock, so two threads cannot both parse a key.
    // A known key returns before the text is looked at: another text under the same key would
    // still expand the first one.
    if (loaded_.count(key)) return true;
    const std::string source = with_auto_escape(text);
    if (!cache_->StringToTemplateCache(key, source, ctemplate::DO_NOT_STRIP)) return false;
    loaded_.insert(key);
    return true;
}

std::optional<std::string> TemplateRenderer::expand(const std::string& key, const Json& context) const {
    // Each call fills a dictionary of its own, so pages rendered at the same time share the parsed
    // template but no values.
    ctemplate::TemplateDictionary dict("page");
    fill(&dict, context);
    std::string out;
    if (!cache_->ExpandWithData(key, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) return std::nullopt;
    return out;
}

std::optional<std::string> TemplateRenderer::render(std::string_view name, const Json& context) const {
    auto file = find(name);
    if (!file) return std::nullopt;
    // The stat comes before the read: a file changed in between is parsed under its older key, and
    // the next call sees the new time or size and makes another key.
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) return std::nullopt;
    // A changed file gets a new key, so an edited template is picked up.
    const std::string key = file->string() + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
    {
        std::lock_guard lock(mutex_);
        // Takes the same steps as ensure_loaded, but reads the file inside them, so that a known
        // key costs no file read.
        if (!loaded_.count(key)) {
            auto text = json_utils::read_text(*file);
            if (!text) return std::nullopt;
            const std::string source = with_auto_escape(*text);
            if (!cache_->StringToTemplateCache(key, source, ctemplate::DO_NOT_STRIP)) return std::nullopt;
            loaded_.insert(key);
        }
    }
    return expand(key, context);
}

std::optional<std::string> TemplateRenderer::render_text(std::string_view key, std::string_view text,
                                                         const Json& context) const {
    const std::string k = "text:" + std::string(key);
    if (!ensure_loaded(k, text)) return std::nullopt;
    return expand(k, context);
}

Response TemplateRenderer::response(std::string_view name, const Json& context, int status) const {
    auto page = render(name, context);
    if (!page) return Response::text(500, "Internal Server Error");
    return Response::html(status, std::move(*page));
}

std::vector<std::filesystem::path> default_template_folders() {
    const auto dir = server_config::current_dir();
    return {dir.parent_path() / "templates", dir / "templates"};
}

}  // namespace server
