#pragma once

#include <QLabel>
#include <QRectF>

// A text label whose wrapped text stands centred vertically in its bounds; text taller than
// the bounds starts at the top and is cut to them. It always wraps by word.
class VerticalTextFieldCell : public QLabel {
    Q_OBJECT
public:
    explicit VerticalTextFieldCell(QWidget* parent = nullptr);

    // Wrapping stays on whatever is asked.
    void setWraps(bool) { setWordWrap(true); }
    // Where the text is drawn in bounds: bounds' x and width, centred height.
    QRectF titleRectForBounds(const QRectF& bounds) const;
    // Drawn in white (on a highlighted row's emphasised background).
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return highlighted_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool highlighted_ = false;
};
