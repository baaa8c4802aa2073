#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <map>
#include <memory>

class Timer;

// Where a button's image stands beside its title (the values layouts store).
enum class ImagePosition : int {
    NoImage = 0,
    ImageOnly = 1,
    ImageLeft = 2,
    ImageRight = 3,
    ImageBelow = 4,
    ImageAbove = 5,
    ImageOverlaps = 6,
    ImageLeading = 7,
    ImageTrailing = 8,
};

// The application's flat button: border, background, image tint and title colour each have a
// normal and a highlighted value (state 1 shows the highlighted ones), changed with an
// animation on the injected clock. It lays out its image and title itself and handles presses
// itself: a press shows the highlighted colours, a release inside sends clicked(), a press
// dragged out is cancelled. A button that is not momentary toggles its state with each click.
//
// Whether the pointer is over a flat button is one flag shared by all of them, kept from the
// pointer's crossings and from the presses that land on a button.
class FlatButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit FlatButton(QWidget* parent = nullptr);
    ~FlatButton() override;

    // Origins from the button's top-left corner: the button's own layers run top-down, which is
    // why "below" puts the image under the title.
    struct Layout {
        bool hasImage = false;
        bool hasTitle = false;
        QPointF imageOrigin;
        QPointF titleOrigin;
    };
    // The image and title origins for a W x H button with an iw x ih image and a tw x th title.
    static Layout layoutFor(int imagePosition, bool hug, double W, double H, double iw, double ih,
                            double tw, double th, double spacing);

    // --- state ----------------------------------------------------------------------------
    int state() const { return state_; }
    void setState(int state);
    bool momentary() const { return momentary_; }
    void setMomentary(bool momentary);
    // A press that started on the button is in progress.
    bool isMouseDown() const { return mouseDown_; }

    // --- look -------------------------------------------------------------------------------
    double onAnimateDuration() const { return onAnimateDuration_; }
    void setOnAnimateDuration(double seconds) { onAnimateDuration_ = seconds; }
    double offAnimateDuration() const { return offAnimateDuration_; }
    void setOffAnimateDuration(double seconds) { offAnimateDuration_ = seconds; }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double width);
    double spacing() const { return spacing_; }
    void setSpacing(double spacing);

    QColor borderNormalColor() const { return borderNormalColor_; }
    void setBorderNormalColor(const QColor& c);
    QColor borderHighlightColor() const { return borderHighlightColor_; }
    void setBorderHighlightColor(const QColor& c);
    QColor backgroundNormalColor() const { return backgroundNormalColor_; }
    void setBackgroundNormalColor(const QColor& c);
    QColor backgroundHighlightColor() const { return backgroundHighlightColor_; }
    void setBackgroundHighlightColor(const QColor& c);
    QColor imageNormalColor() const { return imageNormalColor_; }
    void setImageNormalColor(const QColor& c);
    QColor imageHighlightColor() const { return imageHighlightColor_; }
    void setImageHighlightColor(const QColor& c);
    QColor titleNormalColor() const { return titleNormalColor_; }
    void setTitleNormalColor(const QColor& c);
    QColor titleHighlightColor() const { return titleHighlightColor_; }
    void setTitleHighlightColor(const QColor& c);

    // --- content and layout ----------------------------------------------------------------
    QString title() const { return text(); }
    void setTitle(const QString& title);
    void setFont(const QFont& font);
    // The image's shape is shown, filled with the current image colour. Loads SVGs at their size.
    void setImage(const QImage& image);
    void setImage(const QString& resourcePath);
    QImage image() const { return image_; }
    int imagePosition() const { return imagePosition_; }
    void setImagePosition(int position);
    bool imageHugsTitle() const { return hug_; }
    void setImageHugsTitle(bool hug);
    // Moves and resizes the button; only the title is laid out again.
    void setFrame(const QRect& frame);

    // Where the image and the title are drawn, in widget coordinates; empty when not shown.
    QRectF imageFrame() const { return imageFrame_; }
    QRectF titleFrame() const { return titleFrame_; }

    // --- colours as shown -------------------------------------------------------------------
    enum class ColorKey { Border, Background, Image, Title };
    // The colour painted now (mid-animation: between its start and its target).
    QColor presentColor(ColorKey key) const;
    // Whether a colour change is still running for that key.
    bool isAnimating(ColorKey key) const;

    // 1.0, or 0.5 for a button that was disabled when it first appeared.
    double alphaValue() const { return alpha_; }

    // Room for the image and title with the spacing and a margin on each side.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Clicks the button as a full press and release would (keyboard activation).
    void performClick();

    // Whether Return presses this button while it holds the focus without the ring. The window
    // that owns the keys says so: where another button is its default, Return is that one's.
    void setTakesUnringedReturn(bool takes) { takesUnringedReturn_ = takes; }

    // Whether the pointer is over a flat button, as all of them see it.
    static bool pointerInsideFlatButton();
    static void setPointerInsideFlatButton(bool inside);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    struct Animation {
        QColor from;
        QColor to;
        qint64 startMs = 0;
        qint64 durationMs = 0;
    };
    void setupImageLayer();
    void setupTitleLayer();
    void animateColorWithState(int state);
    void animateLayer(ColorKey key, const QColor& color, double duration);
    void removeAllAnimations();
    void pointerEntered();
    void pointerExited();
    void flipState();
    void tick();
    Layout currentLayout(QSizeF* imageSize, QSizeF* titleSize) const;

    int state_ = 0;
    bool momentary_ = false;
    bool mouseDown_ = false;
    bool alphaTaken_ = false;
    double alpha_ = 1.0;
    bool inSetFrame_ = false;
    bool pointerOver_ = false;
    bool keyboardFocus_ = false;
    bool takesUnringedReturn_ = true;
    QString layoutText_;
    QFont layoutFont_;
    double onAnimateDuration_ = 0;
    double offAnimateDuration_ = 0;
    double cornerRadius_ = 0;
    double borderWidth_ = 0;
    double spacing_ = 0;
    QColor borderNormalColor_, borderHighlightColor_;
    QColor backgroundNormalColor_, backgroundHighlightColor_;
    QColor imageNormalColor_, imageHighlightColor_;
    QColor titleNormalColor_, titleHighlightColor_;
    QImage image_;
    int imagePosition_ = int(ImagePosition::NoImage);
    bool hug_ = false;
    QRectF imageFrame_;
    QRectF titleFrame_;
    std::map<ColorKey, QColor> shown_;
    std::map<ColorKey, Animation> animations_;
    std::unique_ptr<Timer> frameTimer_;
};
