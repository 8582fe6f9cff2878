#pragma once
// The brand register by city, "ferros_cidade.json" in the program folder: the
// window "Relação Cidades e Ferros" with its tree of cities and brands, and the
// single-brand operations (add, rename, move, delete) with their dialogs.
//
// Every write goes through ferros_cidade::atualizar (store/registers), the one
// locked read-modify-write of the register and its mirror; a failed write is
// told to the user in the operation's error box and its dialog stays open.
// After a write the register is sent to the hosted server in the background.

#include <QPointer>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>

#include "core/text/json_utils.hpp"

class QDialog;
class QTreeWidget;
class QWidget;

namespace ui {

class MainWindow;

std::filesystem::path get_json_path(MainWindow& w);
// Creates the register as an empty list when it is missing (logged on failure).
void ensure_json_exists(MainWindow& w);
// Writes `data` as the whole register, rewrites the mirror and starts the
// upload; false (logged) on failure.
bool salvar_dados_json_ferros(MainWindow& w, const Json& data);
// Rewrites the mirror from the register (logged on failure).
void sync_to_csv(MainWindow& w);

// ---- the single-brand operations; `top` is the dialog closed on success ----

// Adds the comma-separated brands to the city: true when saved, false on an
// error, nothing when no brand was given.
std::optional<bool> salvar_novo_ferro(MainWindow& w, const std::string& cidade, const std::string& ferro_input,
                                      QTreeWidget* tree, QWidget* top);
void salvar_edicao_ferro(MainWindow& w, const std::string& ferro_antigo, const std::string& novo_ferro,
                         const std::string& cidade, QTreeWidget* tree, QWidget* top);
void salvar_alteracao_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_antiga,
                            const std::string& nova_cidade, QTreeWidget* tree, QWidget* top);
void excluir_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade, QTreeWidget* tree, QWidget* top);

// ---- dialogs ----

// "Adicionar Novo Ferro": stays open; after a save the brand entry is cleared
// and focused while the city stays.
QDialog* abrir_adicionar_ferro(MainWindow& w, QTreeWidget* tree, QWidget* parent_window);
// A double-click in the tree: a brand row opens its actions.
void on_ferro_list_click(MainWindow& w, QTreeWidget* tree);
// "Gerenciar Ferro {ferro}", "Editar Ferro {ferro}", "Mover Ferro {ferro}".
QDialog* abrir_acao_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_atual, QTreeWidget* tree);
QDialog* abrir_editar_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_atual,
                            QTreeWidget* tree);
QDialog* abrir_editar_cidade_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_atual,
                                   QTreeWidget* tree);

// ---- the window ----

// Clears `tree` and fills it from the register under both filters. The file is
// parsed again only when it changed since the last load.
void carregar_dados_tree_ferros(MainWindow& w, QTreeWidget* tree, const std::string& filtro_cidade = "",
                                const std::string& filtro_ferro = "");
// Opens "Relação Cidades e Ferros" (the launcher "🏙️  FERROS / CIDADES").
void abrir_janela_ferros_cidades(MainWindow& w);
// The register window, when open (for the windows opened from it).
QDialog* janela_ferros_cidades(MainWindow& w);
// A popup of `parent` (the root window when null) titled `title`, sized by
// "WIDTHxHEIGHT" (650x650 when it does not parse), at the parent's top-left
// corner kept on the screen, shown, raised and focused.
QDialog* _open_overlapping_window(MainWindow& w, QWidget* parent, const QString& title,
                                  const std::string& size = "650x650");

// No button of `janela` is pressed by Return: a window's entries say what
// Return does (the brand entry saves once), so a Return that closes a message
// box, or one typed in a filter, never presses a button a second time.
void _sem_botao_padrao(QWidget* janela);

}  // namespace ui
