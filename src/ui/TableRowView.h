#pragma once

#include <QRectF>
#include <QWidget>
#include <vector>

// A row of the receiver and history lists: a grey separator line along its bottom, and the
// first row (index 0) one along its top as well.
class TableRowView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kSeparatorHeight = 1.5;

    explicit TableRowView(qint64 rowIndex, QWidget* parent = nullptr);
    qint64 rowIndex() const { return rowIndex_; }

    // The separator lines of a row of the given size, in widget coordinates.
    virtual std::vector<QRectF> separatorRects(const QSizeF& size) const;
    static QColor separatorColor();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 rowIndex_;
};

// A row of the cast-more list: only the line along its bottom.
class SelectTableRowView : public TableRowView {
    Q_OBJECT
public:
    explicit SelectTableRowView(qint64 rowIndex, QWidget* parent = nullptr);
    std::vector<QRectF> separatorRects(const QSizeF& size) const override;
};
