#pragma once

#include <QWidget>

class AddressField;
class ConnectEngineLink;
class QLabel;
class QLineEdit;
class QPushButton;
class QAbstractButton;
class QMouseEvent;

// The start page: shown when no receiver is listed. It tells why ("No room found" with the
// network's name, or "NoWifi"), gives three tips, and offers the address/PIN field, whose
// accepted receiver it hands to the device-list page.
class SearchDeviceViewController : public QWidget {
    Q_OBJECT
public:
    // engine runs this page's connect attempts; it may be set later (setConnectEngine).
    explicit SearchDeviceViewController(ConnectEngineLink* engine = nullptr, QWidget* parent = nullptr);
    ~SearchDeviceViewController() override;

    void setConnectEngine(ConnectEngineLink* engine) { engine_ = engine; }

    // Texts and the network state; also on "languageChangedNoti".
    void resetUIText();
    // "locationAuthorizeChanged": the network line again.
    void locationAuthorizeChanged();
    // The two states the device-list page writes on switching here. withField also shows
    // (searching) or hides (no network) the field, its line, its button and the empty-input tip.
    void showSearchingState(bool withField);
    void showNoWifiState(bool withField);
    // The current-network line: the key's text followed directly by the network name.
    static QString currentNetworkLine();

    // The field (Return or the connect button): the engine's typed-text entry.
    void packIpOrPinConnect();
    // Hides the empty-input tip and empties the field (the device-list page's resets).
    void hideEmptyTipAndClearField();
    void showEmptyInputTip();

    AddressField* addressField() const { return addressField_; }

    // Outlets, for the device-list page and tests.
    QLabel* searchDev_gif = nullptr;
    QLabel* searchDev_netTipTitle = nullptr;
    QLabel* searchDev_NetTipContent = nullptr;
    QLabel* searchDev_currentNetTip = nullptr;
    QLabel* searchDev_currentNet = nullptr;
    QPushButton* searchDev_castGuideButton = nullptr;
    QLineEdit* searchDev_ipOrPinEdit = nullptr;
    QAbstractButton* searchDev_ipOrPinButton = nullptr;
    QWidget* searchDev_ipOrPinLine = nullptr;
    QLabel* searchDev_InputEmptyTip = nullptr;
    QAbstractButton* searchDev_setButton = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void searchDevice_initViewLabel();
    void searchDevice_initListen();
    void setFieldRowVisible(bool visible);

    ConnectEngineLink* engine_;
    AddressField* addressField_ = nullptr;
    class LogFolderClicks* clicks_;
};
