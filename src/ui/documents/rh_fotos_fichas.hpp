#pragma once
// Corral-sheet photos: which of a brand's occurrence photos print on the sheet
// of one observation key, kept in `imagens_fichas_curral` and in
// "imagens_fichas_curral.json".
//
// The picker opens at once with the photos already on disk and adds the ones
// the hosted server still had as they arrive; the folder listing, the downloads
// and the thumbnails all run on worker threads.

#include <QPointer>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/op_result.hpp"

class QDialog;
class QLabel;
class QWidget;

namespace ui {

class MainWindow;

inline constexpr int MINIATURA_SELETOR_PX = 120;

// The key's attached photos that still exist, in stored order.
std::vector<std::filesystem::path> _get_imagens_by_key(const MainWindow& w, const std::string& obs_key);
// Writes the whole map to its file; a failure is logged and answered.
OpResult _save_imagens_fichas_curral_file(MainWindow& w);
// Brings the brand's photos up to date and opens the picker for the key (or the
// "Sem fotos" box); `depois` runs when the picker saved.
void _maybe_attach_images(MainWindow& w, const std::string& ferro, const std::string& obs_key,
                          const std::string& curral = "", const std::string& sexo = "", QWidget* parent = nullptr,
                          std::function<void()> depois = {});
// The modal photo picker; answers it so that photos can be added while it is open.
QDialog* _abrir_seletor_fotos_ficha(MainWindow& w, const std::string& obs_key, const std::string& titulo,
                                    const std::vector<std::filesystem::path>& fotos, QWidget* parent = nullptr,
                                    std::function<void()> depois = {});
// Adds a photo row to an open picker (once per path).
void adicionar_foto_ao_seletor(MainWindow& w, QDialog* seletor, const std::filesystem::path& foto);
// Marks the picker's downloads as finished (its status line goes).
void concluir_downloads_do_seletor(QDialog* seletor);
// Fills the label with a thumbnail that fits in size x size, decoded off the UI thread.
void carregar_miniatura(MainWindow& w, QLabel* label, const std::filesystem::path& foto, int size);

}  // namespace ui
