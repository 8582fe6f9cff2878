/*
 * Shows records in a Qt table whose rows are addressed by a text id instead of a position. The
 * model keeps the rows in a vector beside a hash index from id to position; a change that shifts
 * positions marks the index dirty, and the next look-up by id rebuilds it. Colours and fonts come
 * from tags: a row names its tags, and the order of the model's tag list decides which style wins.
 * The view turns ids into rows for selection, focus and scrolling, and follows the model's signals
 * to stretch rows with the spanning tag over all columns.
 */
#include "ui/grid/record_grid.hpp"

#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSize>

#include <algorithm>
#include <unordered_set>

namespace ui {

// ---- model ----

void RecordGridModel::IdIndex::reserve(std::size_t n) {
    // The size is a power of two, so a bit mask can wrap the probe, and at least twice n, so a
    // probe always meets a free slot. For n = 100 the loop stops at 256.
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    // -1 marks a free slot; other values are positions in the row vector.
    slots_.assign(size, -1);
    count_ = 0;
}

// Slots hold positions, not ids, so each one is placed again by the id of its row; the rows must
// not have shifted since. reserve sets the count to zero and the inserts count it up again.
void RecordGridModel::IdIndex::grow(const std::vector<GridRow>& rows, std::size_t n) {
    std::vector<int> old = std::move(slots_);
    reserve(n);
    for (int r : old)
        if (r >= 0) insert(rows, r);
}

// Row r must already be in the vector, since its id is read from there. The probe starts at the
// slot of the hash and steps by one, wrapping at the end. False means an earlier row has the same
// id, and that row keeps its entry.
bool RecordGridModel::IdIndex::insert(const std::vector<GridRow>& rows, int r) {
    // Keeps the table at most half full. With 16 slots the eighth id still fits (2 * 8 = 16),
    // while the ninth (18 > 16) grows it to 32. A table without slots gets its first 16 here.
    if (2 * (count_ + 1) > slots_.size()) grow(rows, std::max<std::size_t>(2 * count_, 8));
    const std::string& iid = rows[static_cast<std::size_t>(r)].iid;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = first_slot(iid);; i = (i + 1) & mask) {
        const int at = slots_[i];
        if (at < 0) {
            slots_[i] = r;
            ++count_;
            return true;
        }
        if (rows[static_cast<std::size_t>(at)].iid == iid) return false;
    }
}

int RecordGridModel::IdIndex::find(const std::vector<GridRow>& rows, std::string_view iid) const {
    // Without slots the mask would wrap round to the largest size_t and the first probe would read
    // outside the vector.
    if (slots_.empty()) return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = first_slot(iid);; i = (i + 1) & mask) {
        const int at = slots_[i];
        // A free slot proves the id absent, because single ids are never taken out of the table; a
        // removal rebuilds it whole.
        if (at < 0) return -1;
        if (rows[static_cast<std::size_t>(at)].iid == iid) return at;
    }
}

RecordGridModel::RecordGridModel(std::vector<std::string> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {
    // Headings start as the column names; set_heading changes only the shown text, and look-ups go
    // on using the name.
    headings_.reserve(columns_.size());
    for (const auto& c : columns_) headings_.push_back(QString::fromStdString(c));
}

int RecordGridModel::column_index(const std::string& column) const {
    auto it = std::find(columns_.begin(), columns_.end(), column);
    return it == columns_.end() ? -1 : static_cast<int>(it - columns_.begin());
}

void RecordGridModel::set_heading(const std::string& column, const QString& text) {
    const int c = column_index(column);
    if (c < 0) return;
    headings_[static_cast<std::size_t>(c)] = text;
    emit headerDataChanged(Qt::Horizontal, c, c);
}

QString RecordGridModel::heading(const std::string& column) const {
    const int c = column_index(column);
    return c < 0 ? QString() : headings_[static_cast<std::size_t>(c)];
}

void RecordGridModel::set_row_height(int px) {
    if (px <= 0 || px == row_height_) return;
    // The layout signals make the view lay its rows out again, and it then asks for the new height
    // through SizeHintRole.
    layoutAboutToBeChanged();
    row_height_ = px;
    layoutChanged();
}

void RecordGridModel::clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    index_.clear();
    index_dirty_ = false;
    endResetModel();
}

void RecordGridModel::set_rows(std::vector<GridRow> rows) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(rows.size());
    // The id index doubles as the filter of repeated ids.
    index_.clear();
    index_.reserve(rows.size());
    for (auto& r : rows) {
        // The row goes in before its id is tested because the index reads the id from the vector;
        // a refused row is taken off again. The first of repeated ids wins: ids a, b, a leave two
        // rows.
        rows_.push_back(std::move(r));
        if (!index_.insert(rows_, static_cast<int>(rows_.size() - 1))) rows_.pop_back();
    }
    index_dirty_ = false;
    endResetModel();
}

bool RecordGridModel::append(GridRow row) { return insert(size(), std::move(row)); }

bool RecordGridModel::insert(int position, GridRow row) {
    // The index maps an id to one row, so a repeated id is refused before any signal is sent.
    if (exists(row.iid)) return false;
    // Must come before beginInsertRows, which needs the real position: in a grid of 5 rows, -1
    // becomes 0 and 99 becomes 5, an append.
    position = std::clamp(position, 0, size());
    beginInsertRows(QModelIndex(), position, position);
    rows_.insert(rows_.begin() + position, std::move(row));
    // The new row is already counted, so this is true for an append, which moves no other row and
    // lets the index be extended. An insert at 2 of 5 rows pushes rows 2 to 4 down by one and
    // makes their stored positions wrong.
    if (position == size() - 1 && !index_dirty_) {
        index_.insert(rows_, position);
    } else {
        mark_index_dirty();
    }
    endInsertRows();
    return true;
}

bool RecordGridModel::remove(const std::string& iid) {
    const int r = row_of(iid);
    if (r < 0) return false;
    beginRemoveRows(QModelIndex(), r, r);
    rows_.erase(rows_.begin() + r);
    // The rows below moved up by one. The mark is set before endRemoveRows because its listeners
    // may already look up ids.
    mark_index_dirty();
    endRemoveRows();
    return true;
}

bool RecordGridModel::set_values(const std::string& iid, std::vector<std::string> values) {
    const int r = row_of(iid);
    if (r < 0) return false;
    rows_[static_cast<std::size_t>(r)].values = std::move(values);
    // Neither the id nor the position changed, so the index stays valid.
    emit dataChanged(index(r, 0), index(r, columnCount() - 1));
    return true;
}

bool RecordGridModel::set_tags(const std::string& iid, std::vector<std::string> tags) {
    const int r = row_of(iid);
    if (r < 0) return false;
    rows_[static_cast<std::size_t>(r)].tags = std::move(tags);
    // This one-row signal also makes RecordGrid check the row's span again, so new tags can add or
    // take away the spanning.
    emit dataChanged(index(r, 0), index(r, columnCount() - 1));
    return true;
}

int RecordGridModel::row_of(const std::string& iid) const {
    // The rebuild passes over all rows, and happens only on the first look-up after positions
    // shifted.
    if (index_dirty_) {
        index_.clear();
        index_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) index_.insert(rows_, static_cast<int>(i));
        index_dirty_ = false;
    }
    return index_.find(rows_, iid);
}

// The pointer leads into the row vector and lasts only until rows are inserted, removed or
// replaced.
const GridRow* RecordGridModel::find(const std::string& iid) const {
    const int r = row_of(iid);
    return r < 0 ? nullptr : &rows_[static_cast<std::size_t>(r)];
}

std::vector<std::string> RecordGridModel::iids() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& r : rows_) out.push_back(r.iid);
    return out;
}

void RecordGridModel::configure_tag(const std::string& tag, const TagStyle& style) {
    for (auto& [name, s] : tags_) {
        if (name == tag) {
            // A known tag keeps its place in the list and so its precedence; a new one goes last
            // and yields to all the others.
            s = style;
            if (!rows_.empty()) emit dataChanged(index(0, 0), index(size() - 1, columnCount() - 1));
            return;
        }
    }
    tags_.emplace_back(tag, style);
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(size() - 1, columnCount() - 1));
}

void RecordGridModel::configure_tag_above(const std::string& tag, const TagStyle& style, const std::string& below) {
    const bool known = std::any_of(tags_.begin(), tags_.end(), [&](const auto& t) { return t.first == tag; });
    if (known) {
        configure_tag(tag, style);
        return;
    }
    // The new tag lands just before `below` and wins over it: b above c turns a, c into a, b, c.
    // If `below` is unknown the search gives the end, and the tag goes last. A tag already known
    // is not moved.
    auto at = std::find_if(tags_.begin(), tags_.end(), [&](const auto& t) { return t.first == below; });
    tags_.emplace(at, tag, style);
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(size() - 1, columnCount() - 1));
}

const TagStyle* RecordGridModel::tag_style(const std::string& tag) const {
    for (const auto& [name, s] : tags_)
        if (name == tag) return &s;
    return nullptr;
}

void RecordGridModel::set_spanning_tag(const std::string& tag, int text_column) {
    if (tag == spanning_tag_ && text_column == spanning_column_) return;
    spanning_tag_ = tag;
    spanning_column_ = text_column;
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(size() - 1, columnCount() - 1));
}

bool RecordGridModel::spans(int row) const {
    // An empty spanning tag turns spanning off for all rows.
    if (spanning_tag_.empty() || row < 0 || row >= size()) return false;
    const auto& tags = rows_[static_cast<std::size_t>(row)].tags;
    return std::find(tags.begin(), tags.end(), spanning_tag_) != tags.end();
}

// Rows have no children. The tree view asks this for each row too, and any other answer would make
// the rows look like branches.
int RecordGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

int RecordGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

// Walks the model's tag list, not the row's, so the order in which a row names its tags does not
// matter. A tag whose style leaves the attribute unset is passed over: with a first tag that sets
// only a font and a second that sets a background, the row takes one from each.
template <class Pick>
QVariant RecordGridModel::tag_value(const GridRow& row, Pick pick) const {
    if (row.tags.empty()) return {};
    for (const auto& [name, style] : tags_) {
        if (std::find(row.tags.begin(), row.tags.end(), name) == row.tags.end()) continue;
        if (auto v = pick(style)) return *v;
    }
    return {};
}

QVariant RecordGridModel::data(const QModelIndex& idx, int role) const {
    if (!idx.isValid() || idx.row() >= size() || idx.column() >= columnCount()) return {};
    const GridRow& row = rows_[static_cast<std::size_t>(idx.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: {
            auto c = static_cast<std::size_t>(idx.column());
            // A spanned row shows only its first cell across the whole width, so that cell must
            // carry the text of the spanning column.
            if (c == 0 && spans(idx.row())) c = static_cast<std::size_t>(spanning_column_);
            // A row may have fewer values than there are columns; the cells left over are blank. A
            // negative spanning column becomes a huge index in the cast and ends here too.
            if (c >= row.values.size()) return QString();
            QString text = QString::fromStdString(row.values[c]);
            if (role == Qt::ToolTipRole && text.isEmpty()) return {};
            return text;
        }
        case Qt::TextAlignmentRole: return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        // Only the height matters; widths are set per column on the view.
        case Qt::SizeHintRole: return QSize(0, row_height_);
        case Qt::BackgroundRole:
            return tag_value(row, [](const TagStyle& s) -> std::optional<QVariant> {
                if (s.background) return QVariant::fromValue(*s.background);
                return std::nullopt;
            });
        case Qt::ForegroundRole:
            return tag_value(row, [](const TagStyle& s) -> std::optional<QVariant> {
                if (s.foreground) return QVariant::fromValue(*s.foreground);
                return std::nullopt;
            });
        case Qt::FontRole:
            return tag_value(row, [](const TagStyle& s) -> std::optional<QVariant> {
                if (s.font) return QVariant::fromValue(*s.font);
                return std::nullopt;
            });
        default: return {};
    }
}

QVariant RecordGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) return headings_[static_cast<std::size_t>(section)];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    return {};
}

// ---- view ----

namespace {

// The rows of these ids as one selection, consecutive rows merged into ranges.
QItemSelection rows_selection(const RecordGridModel& model, const std::vector<std::string>& iids) {
    std::vector<int> rows;
    rows.reserve(iids.size());
    for (const auto& iid : iids)
        if (const int r = model.row_of(iid); r >= 0) rows.push_back(r);
    std::sort(rows.begin(), rows.end());
    // A repeated row would break the run test below: in 3, 3, 4 the second 3 is not one more than
    // the first.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QItemSelection selection;
    const int last_col = model.columnCount() - 1;
    // Each turn takes the longest run of consecutive rows: 2, 3, 4, 7 gives the ranges 2 to 4 and
    // 7 to 7.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        selection.select(model.index(rows[i], 0), model.index(rows[j], last_col));
        i = j + 1;
    }
    return selection;
}

}  // namespace

RecordGrid::RecordGrid(std::vector<std::string> columns, QWidget* parent)
    : QTreeView(parent), model_(new RecordGridModel(std::move(columns), this)) {
    // Must precede the connects below. Qt calls slots in the order of connection, so the view
    // handles a reset or an insert itself before the spans are applied to its new rows.
    setModel(model_);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Lets the view measure one row for all, which holds because the model gives the same height
    // for every row.
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    auto* h = header();
    h->setSectionsMovable(false);
    h->setStretchLastSection(false);
    h->setMinimumSectionSize(40);
    h->setDefaultAlignment(Qt::AlignCenter);
    h->setSectionResizeMode(QHeaderView::Interactive);
    // A reset or an insert only adds spans (a reset forgets the old ones); a
    // change of one row's tags may also take its span away.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { apply_spans(0, model_->size() - 1, false); });
    connect(model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { apply_spans(first, last, false); });
    connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        // set_values and set_tags report a single row. The wider signal of configure_tag changes
        // styles and not the tags of rows, so it needs no pass over the spans.
        if (from.row() == to.row()) apply_spans(from.row(), to.row(), true);
    });
}

void RecordGrid::apply_spans(int first, int last, bool clear_others) {
    // An empty grid passes last = -1 and the loop does not run.
    for (int r = std::max(0, first); r <= last && r < model_->size(); ++r) {
        if (model_->spans(r)) setFirstColumnSpanned(r, QModelIndex(), true);
        else if (clear_others && isFirstColumnSpanned(r, QModelIndex())) setFirstColumnSpanned(r, QModelIndex(), false);
    }
}

void RecordGrid::set_column_width(const std::string& column, int px) {
    const int c = column_index(column);
    if (c >= 0) setColumnWidth(c, px);
}

int RecordGrid::column_width(const std::string& column) const {
    const int c = column_index(column);
    return c < 0 ? -1 : columnWidth(c);
}

std::vector<std::string> RecordGrid::displayed_columns() const {
    std::vector<std::string> out;
    const auto& cols = model_->columns();
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (!isColumnHidden(static_cast<int>(i))) out.push_back(cols[i]);
    return out;
}

void RecordGrid::set_displayed_columns(const std::vector<std::string>& columns) {
    const auto& cols = model_->columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
        // Only membership counts: the order of the given list is ignored, as are unknown names,
        // and an empty list hides every column.
        const bool shown = std::find(columns.begin(), columns.end(), cols[i]) != columns.end();
        setColumnHidden(static_cast<int>(i), !shown);
    }
}

std::vector<std::string> RecordGrid::selected_iids() const {
    std::vector<int> rows;
    for (const auto& idx : selectionModel()->selectedRows()) rows.push_back(idx.row());
    // Qt does not promise the selected rows in grid order, so they are sorted to give the ids from
    // top to bottom.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (int r : rows) out.push_back(model_->at(r).iid);
    return out;
}

void RecordGrid::select_iids(const std::vector<std::string>& iids) {
    // One call replaces the whole selection; an empty list, or one with only unknown ids, clears
    // it.
    selectionModel()->select(rows_selection(*model_, iids), QItemSelectionModel::ClearAndSelect);
}


void RecordGrid::add_to_selection(const std::vector<std::string>& iids) {
    const QItemSelection s = rows_selection(*model_, iids);
    if (!s.isEmpty()) selectionModel()->select(s, QItemSelectionModel::Select);
}

void RecordGrid::remove_from_selection(const std::vector<std::string>& iids) {
    const QItemSelection s = rows_selection(*model_, iids);
    if (!s.isEmpty()) selectionModel()->select(s, QItemSelectionModel::Deselect);
}

bool RecordGrid::is_selected(const std::string& iid) const {
    const int r = model_->row_of(iid);
    return r >= 0 && selectionModel()->isRowSelected(r, QModelIndex());
}

void RecordGrid::set_focus_row(const std::string& iid) {
    const int r = model_->row_of(iid);
    // NoUpdate moves the current row, from which the keyboard goes on, and leaves the selection as
    // it is.
    if (r >= 0) selectionModel()->setCurrentIndex(model_->index(r, 0), QItemSelectionModel::NoUpdate);
}

void RecordGrid::clear_row_selection() { selectionModel()->clearSelection(); }

void RecordGrid::see(const std::string& iid) {
    const int r = model_->row_of(iid);
    // The default scroll hint moves the view only as far as needed and not at all when the row is
    // already visible.
    if (r >= 0) scrollTo(model_->index(r, 0));
}

std::string RecordGrid::iid_at(const QPoint& viewport_pos) const {
    // The position is relative to the viewport, which starts below the header. A point under the
    // last row hits nothing and gives an empty id.
    const QModelIndex idx = indexAt(viewport_pos);
    return idx.isValid() ? model_->at(idx.row()).iid : std::string();
}

}  // namespace ui
