#pragma once
// The record grid: a model of the rows shown (each named by its grid row id,
// with one text per column and a list of tags) and the view that shows it.
// Rows are added, replaced and removed by id; tags give rows their colours the
// way the grid's loaders name them ("odd", "even", "em_edicao", a mark colour).
// A tag configured earlier wins over one configured later when both set the
// same property. UI thread only.

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QTreeView>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

struct GridRow {
    std::string iid;
    std::vector<std::string> values;  // in column order; missing cells show empty
    std::vector<std::string> tags;
};

struct TagStyle {
    std::optional<QColor> background;
    std::optional<QColor> foreground;
    std::optional<QFont> font;
};

class RecordGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit RecordGridModel(std::vector<std::string> columns, QObject* parent = nullptr);

    const std::vector<std::string>& columns() const { return columns_; }
    int column_index(const std::string& column) const;  // -1 when unknown
    void set_heading(const std::string& column, const QString& text);
    QString heading(const std::string& column) const;
    void set_row_height(int px);
    int row_height() const { return row_height_; }

    // Rows. Ids are unique: adding an id that is present answers false.
    void clear();
    void set_rows(std::vector<GridRow> rows);  // one reset; rows with a repeated id are dropped
    bool append(GridRow row);
    bool insert(int position, GridRow row);  // position clamped to [0, size]
    bool remove(const std::string& iid);
    bool set_values(const std::string& iid, std::vector<std::string> values);
    bool set_tags(const std::string& iid, std::vector<std::string> tags);

    int size() const { return static_cast<int>(rows_.size()); }
    bool exists(const std::string& iid) const { return row_of(iid) >= 0; }
    int row_of(const std::string& iid) const;  // -1 when absent
    const GridRow* find(const std::string& iid) const;
    const GridRow& at(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    std::vector<std::string> iids() const;

    // Creates the tag or changes its style in place (its priority stays).
    void configure_tag(const std::string& tag, const TagStyle& style);
    // The same, a new tag taking its priority just above `below` (at the end
    // when `below` is not configured), so it wins over `below` and what follows.
    void configure_tag_above(const std::string& tag, const TagStyle& style, const std::string& below);
    const TagStyle* tag_style(const std::string& tag) const;
    // Rows carrying `tag` show the text of `text_column` across the whole row
    // (a header such as a city's); their cells stay as they are.
    void set_spanning_tag(const std::string& tag, int text_column);
    bool spans(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void mark_index_dirty() { index_dirty_ = true; }
    template <class Pick>
    QVariant tag_value(const GridRow& row, Pick pick) const;

    std::vector<std::string> columns_;
    std::vector<QString> headings_;
    // The id index: row positions in an open-addressing table hashed by the
    // rows' own ids, so a load neither copies an id nor allocates a node per row.
    class IdIndex {
    public:
        void clear() { slots_.clear(), count_ = 0; }
        void reserve(std::size_t n);
        // False (nothing added) when a row with the same id is indexed already.
        bool insert(const std::vector<GridRow>& rows, int r);
        int find(const std::vector<GridRow>& rows, std::string_view iid) const;  // -1 when absent

    private:
        std::size_t first_slot(std::string_view iid) const {
            return std::hash<std::string_view>{}(iid) & (slots_.size() - 1);
        }
        void grow(const std::vector<GridRow>& rows, std::size_t n);
        std::vector<int> slots_;  // -1: empty; size a power of two, at most half full
        std::size_t count_ = 0;
    };

    std::vector<GridRow> rows_;
    mutable IdIndex index_;
    mutable bool index_dirty_ = false;
    std::vector<std::pair<std::string, TagStyle>> tags_;
    std::string spanning_tag_;
    int spanning_column_ = 0;
    int row_height_ = 30;
};

class RecordGrid : public QTreeView {
    Q_OBJECT
public:
    explicit RecordGrid(std::vector<std::string> columns, QWidget* parent = nullptr);

    RecordGridModel* grid_model() const { return model_; }

    int column_index(const std::string& column) const { return model_->column_index(column); }
    void set_column_width(const std::string& column, int px);
    int column_width(const std::string& column) const;  // -1 when unknown
    // The columns shown, in column order; the others are hidden.
    std::vector<std::string> displayed_columns() const;
    void set_displayed_columns(const std::vector<std::string>& columns);

    std::vector<std::string> selected_iids() const;  // in grid order
    void select_iids(const std::vector<std::string>& iids);  // replaces the selection
    void add_to_selection(const std::vector<std::string>& iids);       // keeps the rest selected
    void remove_from_selection(const std::vector<std::string>& iids);  // keeps the rest selected
    bool is_selected(const std::string& iid) const;
    // Makes the row the current (focus) row without changing the selection.
    void set_focus_row(const std::string& iid);
    void clear_row_selection();
    void see(const std::string& iid);
    std::string iid_at(const QPoint& viewport_pos) const;  // "" when no row there

private:
    void apply_spans(int first, int last, bool clear_others);

    RecordGridModel* model_;
};

}  // namespace ui
