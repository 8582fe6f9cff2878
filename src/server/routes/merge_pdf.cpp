#include "server/routes/merge_pdf.hpp"

namespace server::routes::merge_pdf {

void register_routes(App& app) { (void)app; }

}  // namespace server::routes::merge_pdf
