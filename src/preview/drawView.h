#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QWidget>

class drawView;

// What the annotation canvas reports to its preview window. Points are in the receiver's
// input space: x 0 to 1280 from the left, y 0 to 720 from the top.
class MouseDelegate {
public:
    virtual ~MouseDelegate() = default;
    virtual void mouseDidTouchDown(drawView* view, QPointF point, qint32 color, qint32 size) = 0;
    virtual void mouseDidMoved(drawView* view, QPointF point) = 0;
    virtual void mouseDidTouchUp(drawView* view, QPointF point) = 0;
    virtual void clearAllAnnotation() = 0;
    virtual void cursorControl() = 0;
    virtual void drawOperator() = 0;
};
// The portrait window's canvas reports through the same operations.
using VerticalMouseDelegate = MouseDelegate;

// The transparent canvas over the preview picture: inks the stroke being drawn, reports every
// press, drag and release, and wipes its ink 3 s after each release.
class drawView : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kLocalClearMs = 3000;
    static constexpr double kInputWidth = 1280.0;
    static constexpr double kInputHeight = 720.0;

    explicit drawView(QWidget* parent = nullptr);

    // The strokes inked locally, in the canvas's own coordinates (origin top left).
    QList<QList<QPointF>> lines;
    // Index into lines of the stroke being drawn; -1 when none (or it has been wiped).
    int nowLine = -1;
    QColor localPenColor = Qt::red;
    QColor color = Qt::red;
    qint32 receiveColor = -65536;
    qint32 receiveLineSize = 3;
    MouseDelegate* mDelegate = nullptr;

    void removeLocalAnnotation();
    // The point in the receiver's input space for a point of this canvas (top-left origin);
    // false for a canvas without area.
    bool reportedPoint(QPointF local, QPointF& reported) const;
    // The width of the ink: the pen size less the platform's usual stroke offset.
    double lineWidth() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void appendToStroke(QPointF local);
};

// The portrait window's canvas: the same behaviour.
class verticalDrawView : public drawView {
    Q_OBJECT
public:
    using drawView::drawView;
};
