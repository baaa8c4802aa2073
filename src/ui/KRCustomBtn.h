#pragma once

#include <QColor>
#include <QPainterPath>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

// A button drawn entirely by the application: a background (colour or tiled image, any corner
// rounded), a title with its own font, colour, alignment and underline or strike-through, a
// pressed look while held, and an action sent to a target on a release inside. The pages use
// it as a link-style text button.
class KRCustomBtn : public QWidget {
    Q_OBJECT
public:
    // Corners of rectCorners, as seen on screen.
    enum Corner : qint64 { TopLeft = 1, TopRight = 2, BottomLeft = 4, BottomRight = 8, AllCorners = -1 };
    // textUnderLineStyle values.
    enum LineStyle : qint64 { NoLine = 0, SingleUnderline = 1, DoubleUnderline = 2, SingleStrike = 3, DoubleStrike = 4 };

    explicit KRCustomBtn(QWidget* parent = nullptr);
    ~KRCustomBtn() override;

    QString defaultTitle() const { return defaultTitle_; }
    void setDefaultTitle(const QString& title);
    QString selectedTitle() const { return selectedTitle_; }
    void setSelectedTitle(const QString& title);
    // Unset fonts (nullopt) fall back as drawing says.
    std::optional<QFont> defaultFont() const { return defaultFont_; }
    void setDefaultFont(const std::optional<QFont>& font);
    std::optional<QFont> selectedFont() const { return selectedFont_; }
    void setSelectedFont(const std::optional<QFont>& font);
    // The font the title is laid out and drawn in now (the pressed or the default one). What
    // its font leaves unset, the family as a rule, is the widget's own font of the moment, so
    // a language switch that changes the interface font reaches the title too.
    QFont titleFont() const;
    QColor defaultTitleColor() const { return defaultTitleColor_; }
    void setDefaultTitleColor(const QColor& color);
    QColor selectedTitleColor() const { return selectedTitleColor_; }
    void setSelectedTitleColor(const QColor& color);
    QColor defaultBackgroundColor() const { return defaultBackgroundColor_; }
    void setDefaultBackgroundColor(const QColor& color);
    QColor selectedBackgroundColor() const { return selectedBackgroundColor_; }
    void setSelectedBackgroundColor(const QColor& color);
    QImage defaultBackgroundImage() const { return defaultBackgroundImage_; }
    void setDefaultBackgroundImage(const QImage& image);
    QImage selectedBackgroundImage() const { return selectedBackgroundImage_; }
    void setSelectedBackgroundImage(const QImage& image);
    // 0 left, 1 centre, any other value right.
    qint64 textAlignment() const { return textAlignment_; }
    void setTextAlignment(qint64 alignment);
    qint64 textUnderLineStyle() const { return textUnderLineStyle_; }
    void setTextUnderLineStyle(qint64 style);
    double radius() const { return radius_; }
    void setRadius(double radius);
    // 0 square, -1 all rounded, else a mask of Corner values.
    qint64 rectCorners() const { return rectCorners_; }
    void setRectCorners(qint64 corners);
    bool isHandCursor() const { return isHandCursor_; }
    void setIsHandCursor(bool hand) { isHandCursor_ = hand; }
    bool mouseDown() const { return mouseDown_; }
    void setMouseDown(bool down);

    // The action: a method of target taking the button (KRCustomBtn*) or nothing, invoked by
    // name on a click. A target without such a method receives nothing.
    QObject* target() const { return target_; }
    void setTarget(QObject* target) { target_ = target; }
    QByteArray action() const { return action_; }
    void setAction(const QByteArray& methodName) { action_ = methodName; }

    // Marks the whole button for repainting while it is inside another view.
    void setNeedsDisplay();
    // How often a repaint was asked for (tests check that equal values ask for none).
    int displayRequests() const { return displayRequests_; }

    // The values drawing uses now (after the pressed state's and the fill-ins' rules).
    struct Look {
        QString title;
        QFont font;
        QColor titleColor;
        QColor background;  // transparent when none
        QImage backgroundImage;
    };
    Look currentLook() const;
    // Where the title is drawn, in widget coordinates.
    QRectF titleRect() const;
    // The background outline for rect, with the rounded corners of rectCorners.
    QPainterPath backgroundPath(const QRectF& rect) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString defaultTitle_, selectedTitle_;
    std::optional<QFont> defaultFont_, selectedFont_;
    QColor defaultTitleColor_, selectedTitleColor_;
    QColor defaultBackgroundColor_, selectedBackgroundColor_;
    QImage defaultBackgroundImage_, selectedBackgroundImage_;
    qint64 textAlignment_ = 0;
    qint64 textUnderLineStyle_ = 0;
    double radius_ = 0;
    qint64 rectCorners_ = 0;
    bool isHandCursor_ = false;
    bool mouseDown_ = false;
    QPointer<QObject> target_;
    QByteArray action_;
    int displayRequests_ = 0;
};
