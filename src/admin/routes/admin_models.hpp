#pragma once
// The operator's model and desktop-release routes under "/api/admin": the
// store's catalogue (list, upload a model folder, preview, delete), the
// desktop executable sent to object storage ("RELEASES/<name>") and the
// release record "desktop_release.json" of the data root, which the desktop
// update information reads. Every route checks the operator credential.
//
// Uploads take larger bodies than the default, but only from a signed-in
// operator: the request head must carry the operator's cookie before the body
// is read. MODEL_UPLOAD_MAX_MB (100) bounds a model folder,
// DESKTOP_UPLOAD_MAX_MB (500) an executable.

#include <cstdint>

#include "server/web/app.hpp"

namespace admin::routes::admin_models {

inline constexpr std::uint64_t kDefaultModelUploadMb = 100;
inline constexpr std::uint64_t kDefaultDesktopUploadMb = 500;

void register_routes(server::App& app);

}  // namespace admin::routes::admin_models
