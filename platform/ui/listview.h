#pragma once
// The report-style list view: rows with a caption and sub-items, optional grid lines, and a
// caption the user may edit in place (first column only) unless the list is read-only.
#include <QStringList>
#include <QTreeWidget>

namespace ui {

class TListView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);

    void AddColumn(const QString& caption, int width);
    void SetGridLines(bool on) { gridLines_ = on; viewport()->update(); }
    bool GridLines() const { return gridLines_; }
    // Captions editable in place (the default) or not.
    void SetReadOnly(bool on);
    bool ReadOnly() const { return readOnly_; }

    // Appends a row: caption in the first column, sub-items in the next ones.
    QTreeWidgetItem* AddItem(const QString& caption, const QStringList& subItems = {});
    int Count() const { return topLevelItemCount(); }
    QTreeWidgetItem* Item(int i) const { return topLevelItem(i); }
    // The selected row (the first, in row order), or null.
    QTreeWidgetItem* Selected() const;
    // The row that holds the keyboard focus, selected or not, or null.
    QTreeWidgetItem* ItemFocused() const { return currentItem(); }
    void ClearItems() { clear(); }

signals:
    void DblClick();

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;

private:
    bool gridLines_ = false;
    bool readOnly_ = false;
};

} // namespace ui
