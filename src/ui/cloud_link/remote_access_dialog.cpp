// The remote-access dialog (see remote_access_dialog.hpp).

#include "ui/cloud_link/remote_access_dialog.hpp"

#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/main_window.hpp"

namespace ui {

void exibir_conexao_remota(MainWindow&) { cloud_link_calls::record("exibir_conexao_remota"); }

}  // namespace ui
