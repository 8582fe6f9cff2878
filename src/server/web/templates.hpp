#pragma once
// The HTML template renderer of the pages (ctemplate). Every template is
// expanded with HTML auto-escaping: a {{VALUE}} is escaped for its place in
// the page unless the template asks otherwise ({{VALUE:none}}).
//
// Context: a JSON object. Texts and numbers are values; true shows the section
// of that name ({{#NAME}}...{{/NAME}}); an object fills one section; a list
// repeats the section once per item (a plain item is {{value}} inside it).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace ctemplate {
class TemplateCache;
}

namespace server {

class TemplateRenderer {
public:
    // Only the folders that exist are searched, in the order given.
    explicit TemplateRenderer(const std::vector<std::filesystem::path>& folders);
    ~TemplateRenderer();
    TemplateRenderer(const TemplateRenderer&) = delete;
    TemplateRenderer& operator=(const TemplateRenderer&) = delete;

    const std::vector<std::filesystem::path>& folders() const { return folders_; }
    // The file of the first folder that has the template; names are relative
    // and stay inside their folder.
    std::optional<std::filesystem::path> find(std::string_view name) const;
    // The expanded page; nothing when the template is missing or does not parse.
    std::optional<std::string> render(std::string_view name, const Json& context) const;
    // A template given as text, parsed once under its key.
    std::optional<std::string> render_text(std::string_view key, std::string_view text, const Json& context) const;
    // The page as an HTML answer; 500 when it cannot be rendered.
    Response response(std::string_view name, const Json& context, int status = 200) const;

private:
    bool ensure_loaded(const std::string& key, std::string_view text) const;
    std::optional<std::string> expand(const std::string& key, const Json& context) const;

    std::vector<std::filesystem::path> folders_;
    std::unique_ptr<ctemplate::TemplateCache> cache_;
    mutable std::mutex mutex_;
    mutable std::set<std::string> loaded_;
};

// "templates" beside the web server's folder, then "templates" inside it.
std::vector<std::filesystem::path> default_template_folders();

}  // namespace server
