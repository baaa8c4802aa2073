#pragma once

#include "ui/TextFieldExpand.h"
#include "ui/WindowController.h"

#include <QPointer>
#include <functional>

class FlatButton;
class PinFormatter;
class QLabel;

// Posted (object none) when the password window is cancelled: each connect page closes its
// control channel on its own name.
inline constexpr const char* kShowDevEnterPinWindowIsClose = "showDev_enterPinWindowIsClose";
inline constexpr const char* kSearchDevEnterPinWindowIsClose = "searchDev_enterPinWindowIsClose";

// The device-password window: a prompt set by the opening page, a field that hides its text
// (digits and ASCII letters, at most 8 typed), cancel and confirm. Confirm (or Return) hands
// the text to pincodeCB and closes; confirm with nothing entered shows a tip and stays.
class EnterPinWindowController : public WindowController, public TextFieldExpandOperator {
    Q_OBJECT
public:
    static EnterPinWindowController& sharedInteractionTipWindow();
    explicit EnterPinWindowController(QWidget* parent = nullptr);
    ~EnterPinWindowController() override;

    QLabel* enterPin_tipTittle;
    TextFieldExpand* enterPin_pinTextField;
    FlatButton* enterPin_cancelButton;
    FlatButton* enterPin_confirmButton;
    QLabel* enterPin_inputEmptyTip;

    // The last accepted text of the password field.
    QString tmpEditVal;
    // Set by the page that opened the window; called with the entered text.
    std::function<void(const QString&)> pincodeCB;
    PinFormatter* pinFormatter = nullptr;

    void resetUIText();
    // Whether the field holds only code units below 257.
    bool removeChinese() const;
    void controlTextDidChange();
    void confirmCheckPinPack();
    void afterCloseWindowPack();

    void enterPin_confirmButtonClickAction();
    void enterPin_cancelButtonClickAction();
    void inputEnterKeyAction();
    void enterPin_EnterKeyIsUpOperator(quint16 keyCode) override;

private:
    void windowDidLoad();
};
