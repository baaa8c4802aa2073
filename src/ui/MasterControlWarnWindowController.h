#pragma once

#include "platform/NotificationCenter.h"
#include "ui/PressedKeys.h"
#include "ui/WindowController.h"

#include <QEventLoop>
#include <QPointer>

class FlatButton;
class QFrame;
class QLabel;

// Button identifiers of the moderator requests the connected page is waiting on; the warning
// window's button withdraws the request it names.
inline constexpr const char* kCastInitiativeRequestId = "cast_initiativeRequest";
inline constexpr const char* kIfpInitiativeRequestId = "ifp_initiativeRequest";
inline constexpr const char* kCastInitiativeFullScreenId = "cast_initiativeFullScreen";
inline constexpr const char* kFileShareInitiativeRequestId = "fileShare_initiativeRequest";

// What the warning window posts when its request is withdrawn.
inline constexpr const char* kIniativeCancelRequestCastNotification = "iniativeCancelRequestCast";
inline constexpr const char* kIniativeCancelRequestIfpNotification = "iniativeCancelRequestIfp";
inline constexpr const char* kIniativeCancelFullScreenNotification = "iniativeCancelFullScreen";
inline constexpr const char* kIniativeCancelRequestFileShareNotification = "iniativeCancelRequestFileShare";

// The shared one-button tip of the session pages and the connect pages. Callers set the
// message, the button's title and its identifier (the button's objectName); the identifier
// stays after the window closes and is read later as the pending request. The button and Return
// withdraw a pending request; any other identifier only closes. Its title bar's close withdraws
// nothing: the request goes on waiting for the moderator or the page's time-out.
class MasterControlWarnWindowController : public WindowController {
    Q_OBJECT
public:
    static MasterControlWarnWindowController& sharedInteractionTipWindow();

    explicit MasterControlWarnWindowController(QWidget* parent = nullptr);
    ~MasterControlWarnWindowController() override;

    QFrame* masterConWarn_box = nullptr;
    QLabel* masterConWarn_multiText = nullptr;
    FlatButton* masterConWarn_button = nullptr;

    void masterConWarn_buttonClickAction();
    // The button's answer: the withdrawal notice of its identifier, then the window closes.
    void enterConfirmButtonClickAction();
    // Ends a modal run (runModal); any window closing calls it.
    void stopModalAction();

    // Shows the window (unless shown already) and returns once a window of the application has
    // closed (the connect pages' blocking tips).
    void runModal();
    bool isRunningModal() const { return modalLoop_ != nullptr; }

    // The notification a button identifier withdraws with; null for any other identifier.
    static const char* withdrawalNotificationFor(const QString& identifier);

    // Makes this window the one presentWarnWindow shows.
    static void installAsWarnWindowPresenter();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void postWithdrawal();

    PressedKeys pressed_{this};
    QPointer<QEventLoop> modalLoop_;
    ObserverScope observers_{this};
};
