#pragma once

#include "platform/NotificationCenter.h"
#include "platform/WindowShowing.h"
#include "preview/H264Decoder.h"
#include "preview/ImageLoader.h"
#include "preview/PreviewFeed.h"
#include "preview/TextFieldInput.h"
#include "preview/drawView.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class MasterControlWarnWindowController;
class PreviewVideoView;
class QLabel;
class QToolBar;
class QToolButton;
class QAction;

inline constexpr const char* kMirrorModeBecomeOnlyViewNotification = "mirrorModeBecomeOnlyView";
inline constexpr const char* kCloseToolBoxWindowNotification = "closeToolBoxWindow";

// The area the receiver's screen is stretched over; its pointer events drive the receiver.
class PreviewContentView : public QWidget {
    Q_OBJECT
public:
    explicit PreviewContentView(QWidget* parent = nullptr);
    std::function<void(QMouseEvent*)> onPress, onRelease, onMove;
    std::function<void(bool entered)> onEnterLeave;
    std::function<void()> onResized;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// The receiver's screen in a landscape window (receivers turned 0 or 180 degrees): the picture
// from the decoder or the snapshot poller, a toolbar gated by the moderator, the pointer and the
// keyboard sent back as touch, key and text commands, and the annotation canvas. Main thread.
// A closed window is not reused; it deletes itself once its close timers have run.
class HostPreviewWindowController : public QWidget,
                                    public H264DecoderDelegate,
                                    public NSPreviewImageDelegate,
                                    public MouseDelegate,
                                    public TextFieldInputOperator {
    Q_OBJECT
public:
    static constexpr qint64 kMoveSpacingMs = 15;
    static constexpr qint64 kIfpWindowWillCloseDelayMs = 100;
    static constexpr qint64 kDestroyDecoderDelayMs = 300;
    static constexpr double kInputWidth = 1280.0;
    static constexpr double kInputHeight = 720.0;

    explicit HostPreviewWindowController(std::shared_ptr<PreviewFeed> feed = PreviewFeed::shared(),
                                         QWidget* parent = nullptr);
    ~HostPreviewWindowController() override;

    // --- feed ------------------------------------------------------------------------------
    void startPreview(const QString& hostIp, qint64 type);
    // 1 start, 0 stop; other values do nothing.
    void sendTvMirrorCommand(qint64 command);
    void closeWindowAction() { close(); }

    // H264DecoderDelegate
    void h264Decoder(const DecodedPicture& picture) override;
    void detectFirstFrameResult(qint64 result) override;
    // Any thread.
    void exitPreview() override;
    // NSPreviewImageDelegate
    void onImageCaptured(const QByteArray& jpeg) override;

    // --- toolbar -----------------------------------------------------------------------------
    void sendTVBackMsg();
    void sendTVHomeMsg();
    void sendTVPenMsg();
    void sendTVDeleteMsg();
    void btnTVAudioClickAction();
    void fullScreenAction();
    // how: a preview button's refusal answers the user's click; the receiver's end of the
    // preview, or its moderator's switch to view only, comes unasked.
    void creatWarnWindow(const QString& text, const QString& buttonTittle, const QString& buttonIdentify,
                         Showing how);

    // --- input back-channel (points in the content view, top-left origin) --------------------
    void mouseDown(QPointF point);
    void mouseUp(QPointF point);
    void rightMouseUp(QPointF point);
    void mouseMoved(QPointF point);
    void sendMsgToHost(const QByteArray& text, qint64 tag);
    void sendKeyEventMsg(qint64 keyCode);
    void controlTextDidChange();
    void normal_inputKey(qint16 keyCode) override;
    // The content view point in the receiver's input space; false for a view without area.
    bool inputSpacePoint(QPointF point, qint64& x, qint64& y) const;

    // --- annotation (MouseDelegate) -------------------------------------------------------------
    void mouseDidTouchDown(drawView* view, QPointF point, qint32 color, qint32 size) override;
    void mouseDidMoved(drawView* view, QPointF point) override;
    void mouseDidTouchUp(drawView* view, QPointF point) override;
    void clearAllAnnotation() override;
    void cursorControl() override;
    void drawOperator() override;
    void mirrorModeBecomeOnlyView();

    // --- state ---------------------------------------------------------------------------------
    bool isPortrait() const { return portrait_; }
    bool isStreamMode() const { return streamMode_; }
    bool isClosed() const { return closed_; }
    QString mHostIP;
    bool isAllowControl = false;
    bool isAnnotation = false;
    bool isBeingManipulated = false;
    qint64 curTime = 0;
    qint64 KEYCODE_BACK = 0;
    qint64 KEYCODE_HOME = 0;

    QToolBar* toolbar = nullptr;
    QToolButton* btnTVBack = nullptr;
    QToolButton* btnTVHome = nullptr;
    QToolButton* btnTVPen = nullptr;
    QToolButton* btnTVDelete = nullptr;
    QToolButton* btnTVAudio = nullptr;
    QToolButton* btnFullScreen = nullptr;
    drawView* annotationView = nullptr;
    PreviewContentView* contentView = nullptr;
    PreviewVideoView* videoLayer = nullptr;
    QLabel* loadingTipTextField = nullptr;
    TextFieldInput* input_touch_textField = nullptr;
    QPointer<MasterControlWarnWindowController> masterControlWarnWindowController;

    // The toolbar's items in order (the layout's seven, less those removed at load).
    QList<QAction*> toolbarItems() const;
    // The receiver screen's aspect the content view keeps (width / height).
    double pictureAspect() const { return aspect_; }
    PreviewSource* snapshotLoader() const { return loader_.get(); }
    PreviewSource* reverseCastServer() const { return qvReverseCastServer_.get(); }

    // Whether the pointer is over this window now (the pointer-outside check); tests replace it.
    std::function<bool()> pointerIsOverWindow;
    // A closed window deletes itself after its last timer unless this is cleared (tests own theirs).
    bool deleteAfterClose = true;

    // Preview windows open now (a closing one has left).
    static int openWindowCount();

protected:
    struct Portrait {};
    HostPreviewWindowController(Portrait, std::shared_ptr<PreviewFeed> feed, QWidget* parent);

    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void windowDidLoad();
    void buildToolbar();
    void setupVideoLayer();
    void unSetupViedoLayer();
    void windowWillClose();
    void closeAll();
    void stopPreview();
    void setAnnotation(bool on);
    void refreshGatedButtons();
    void layoutContent();
    void stopWhenMouseOut();
    void sendTouch(int action, QPointF point);
    // The moderator's gate of Back, Home, Pen and Delete: true when the button's own action runs.
    bool passModeratorGate(const char* forbidIdentifier);

    std::shared_ptr<PreviewFeed> feed_;
    const bool portrait_;
    bool streamMode_ = false;
    bool closed_ = false;
    double aspect_ = 16.0 / 9.0;
    QWidget* stage_ = nullptr;
    std::unique_ptr<PreviewSource> loader_;
    std::unique_ptr<PreviewSource> qvReverseCastServer_;
    ObserverScope observers_{this};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The portrait twin, for receivers turned 90 or 270 degrees: sized from the screen, no
// reverse-cast client, and hover moves are sent too.
class VerticalHostPreviewWindowController : public HostPreviewWindowController {
    Q_OBJECT
public:
    explicit VerticalHostPreviewWindowController(std::shared_ptr<PreviewFeed> feed = PreviewFeed::shared(),
                                                 QWidget* parent = nullptr);
    // The portrait window's size for a screen of that height with a menu bar of that height.
    static QSize portraitSize(int screenHeight, int menuBarHeight);
};
