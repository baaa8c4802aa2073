#pragma once

#include "ui/WindowController.h"

class AnswerCountdown;
class ConnectManage;
class FlatButton;
class QFrame;
class QLabel;

// Confirm-button identifier of the receiver's invitation to mirror.
inline constexpr const char* kCastServerInviteCastId = "cast_serverInviteCast";
inline constexpr const char* kConfirmInviteCastNotification = "confirmInviteCast";
inline constexpr const char* kCancelInviteCastNotification = "cancelInviteCast";

// The shared two-button question of the session pages. With the invitation identifier on its
// confirm button the answer goes to the receiver (1 accept, 0 decline) and is posted; any other
// identifier only closes. Closing from the title bar answers nothing: an invitation then goes
// unanswered until the page's wait for it ends.
class MasterControlRequestWindowController : public WindowController {
    Q_OBJECT
public:
    static MasterControlRequestWindowController& sharedInteractionTipWindow();

    // moderator: the channel the answer goes to (the shared one when null).
    explicit MasterControlRequestWindowController(ConnectManage* moderator = nullptr, QWidget* parent = nullptr);

    QFrame* masterConReq_horizontalLine = nullptr;
    QLabel* masterConReq_multiText = nullptr;
    FlatButton* masterConReq_cancelButton = nullptr;
    FlatButton* masterConReq_confirmButton = nullptr;

    void masterConReq_cancelButtonClickAction();
    void masterConReq_confirmButtonClickAction();

    // The seconds left until the question answers itself, shown on its cancel button.
    AnswerCountdown* answerCountdown() const { return countdown_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Sends and posts the answer when the question is the invitation.
    void answer(qint32 value, const char* notification);

    ConnectManage* moderator_;
    AnswerCountdown* countdown_;
};
