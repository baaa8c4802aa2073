#pragma once

#include <QColor>
#include <QImage>
#include <QOpenGLWidget>
#include <QWidget>
#include <functional>

// The picture of a preview window: the newest picture drawn over the whole view (the window
// keeps the view at the picture's aspect). Drawn through OpenGL where a GPU renders it, else
// painted on the raster; either way the picture is never queued: a new one replaces the last.
class PreviewVideoView {
public:
    virtual ~PreviewVideoView() = default;
    virtual QWidget* widget() = 0;
    // Shows the picture at the next paint (the view is repainted once per display refresh at most).
    virtual void setPicture(const QImage& picture) = 0;
    virtual void clearPicture() = 0;
    virtual bool hasPicture() const = 0;
    virtual bool usesOpenGL() const = 0;
    // Told after each paint that showed a picture (the latency benchmark listens).
    void setPaintObserver(std::function<void()> observer) { paintObserver_ = std::move(observer); }

    // A view for parent: OpenGL where a GPU renders and a context can be made, else raster.
    static PreviewVideoView* create(QWidget* parent);
    static bool openGLAvailable();
    // The view before the first picture: the window's own light background.
    static const QColor kEmptyColor;

protected:
    // Draws the picture stretched over rect; the empty colour where there is none.
    static void paintPicture(QPainter& painter, const QRect& rect, const QImage& picture);
    std::function<void()> paintObserver_;
};

class RasterPreviewVideoView final : public QWidget, public PreviewVideoView {
    Q_OBJECT
public:
    explicit RasterPreviewVideoView(QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    void setPicture(const QImage& picture) override;
    void clearPicture() override;
    bool hasPicture() const override { return !picture_.isNull(); }
    bool usesOpenGL() const override { return false; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture_;
    QImage scaled_;  // the picture at the view's size
};

class GLPreviewVideoView final : public QOpenGLWidget, public PreviewVideoView {
    Q_OBJECT
public:
    explicit GLPreviewVideoView(QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    void setPicture(const QImage& picture) override;
    void clearPicture() override;
    bool hasPicture() const override { return !picture_.isNull(); }
    bool usesOpenGL() const override { return true; }

protected:
    void paintGL() override;

private:
    QImage picture_;
};
