#pragma once

#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QRectF>

// An entry field with its own background and caret colours, its text centred vertically.
class CustomTextFieldCell : public QLineEdit {
    Q_OBJECT
public:
    explicit CustomTextFieldCell(QWidget* parent = nullptr);

    QColor insertionPointColor() const { return insertionPointColor_; }
    void setInsertionPointColor(const QColor& color);
    QColor viewBackgroundColor() const { return viewBackgroundColor_; }
    void setViewBackgroundColor(const QColor& color);

    // frame inset vertically by floor(height / 2 - (ascent - descent)), where descent counts
    // below the baseline as a negative number, as font metrics of the layouts do.
    static QRectF adjustedFrameToVerticallyCenterText(const QRectF& frame, const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColors();
    QColor insertionPointColor_;
    QColor viewBackgroundColor_;
};
