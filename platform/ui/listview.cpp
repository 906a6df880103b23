/*
 * A single-selection flat list built on QTreeWidget. Columns are added one at a time with
 * AddColumn and rows with AddItem. The view's own Delegate draws grid lines and allows editing
 * only in the first column, and only while the view is not read-only. A double-click goes to the
 * base handler first and is then announced through DblClick.
 */
#include "listview.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace ui {

namespace {

// Draws the grid and refuses editors outside the first column.
class Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(TListView* view) : QStyledItemDelegate(view), view_(view) {}

    void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& idx) const override
    {
        QStyledItemDelegate::paint(p, opt, idx);
        // Each cell draws its bottom and right edges, so neighbouring cells together form a full
        // grid.
        if (!view_->GridLines()) return;
        p->save();
        p->setPen(opt.palette.color(QPalette::Mid));
        p->drawLine(opt.rect.bottomLeft(), opt.rect.bottomRight());
        p->drawLine(opt.rect.topRight(), opt.rect.bottomRight());
        p->restore();
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& opt, const QModelIndex& idx) const override
    {
        // Returning no editor is what stops editing in other columns and in a read-only view,
        // although AddItem flags every row as editable.
        if (idx.column() != 0 || view_->ReadOnly()) return nullptr;
        return QStyledItemDelegate::createEditor(parent, opt, idx);
    }

private:
    TListView* view_;
};

} // namespace

TListView::TListView(QWidget* parent) : QTreeWidget(parent)
{
    // The view starts with no columns, so the first AddColumn makes column 0.
    setColumnCount(0);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new Delegate(this));
    // Editing starts by clicking a row that is already selected, or by pressing the platform's
    // edit key.
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
}

void TListView::AddColumn(const QString& caption, int width)
{
    const int n = columnCount();
    setColumnCount(n + 1);
    QTreeWidgetItem* h = headerItem();
    h->setText(n, caption);
    setColumnWidth(n, width);
}

void TListView::SetReadOnly(bool on)
{
    readOnly_ = on;
}

QTreeWidgetItem* TListView::AddItem(const QString& caption, const QStringList& subItems)
{
    auto* item = new QTreeWidgetItem(this);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    item->setText(0, caption);
    for (int i = 0; i < subItems.size(); ++i) item->setText(i + 1, subItems[i]);
    return item;
}

QTreeWidgetItem* TListView::Selected() const
{
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isSelected()) return topLevelItem(i);
    return nullptr;
}

void TListView::focusInEvent(QFocusEvent* e)
{
    // Taking the focus makes no row the focused one: only the user's click or keys do.
    const bool hadCurrent = currentIndex().isValid();
    QTreeWidget::focusInEvent(e);
    // A current row is cleared only when the base handler set it and nothing is selected; NoUpdate
    // leaves the selection unchanged.
    if (!hadCurrent && currentIndex().isValid() && selectionModel()->selectedIndexes().isEmpty())
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void TListView::mouseDoubleClickEvent(QMouseEvent* e)
{
    QTreeWidget::mouseDoubleClickEvent(e);
    emit DblClick();
}

} // namespace ui
