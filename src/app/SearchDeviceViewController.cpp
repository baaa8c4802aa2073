/*
 * Presents the start page: the current network, the search state, connection tips and a field for
 * an address or PIN. The page builds the widgets and switches between two looks, searching and no
 * network, which share the same title and tip labels. Entry is left to three helpers: AddressField
 * handles focus and suggestions, ConnectFlow decides what an entry does, and ConnectPagePresenter
 * links the flow back to the page. Key, mouse and button events are passed on to them, while
 * notifications refresh the texts on a language or location permission change.
 */
#include "app/SearchDeviceViewController.h"

#include "app/AddressField.h"
#include "app/ConnectPageParts.h"
#include "app/ConnectPagePresenter.h"
#include "app/LogFolderClicks.h"
#include "app/PinOrIpFormatter.h"
#include "app/SearchHintWin.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/Window.h"
#include "ui/AppStyle.h"
#include "ui/ButtonExpand.h"
#include "ui/PageSettingsMenu.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

using namespace ConnectPageParts;


SearchDeviceViewController::SearchDeviceViewController(ConnectFlowOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), clicks_(new LogFolderClicks) {
    setObjectName("SearchDeviceViewController");
    // The widgets come before the observers, whose handlers write straight into the labels.
    searchDevice_initViewLabel();
    searchDevice_initListen();
}

SearchDeviceViewController::~SearchDeviceViewController() {
    // The observers capture this, so they go first. The flow was built on a reference to the
    // presenter and is therefore destroyed before it. The click counter is a plain owned pointer
    // and needs the explicit delete.
    NotificationCenter::defaultCenter().removeObserver(this);
    flow_.reset();
    presenter_.reset();
    delete clicks_;
}

void SearchDeviceViewController::searchDevice_initViewLabel() {
    makeWhite(this);
    setMinimumSize(kPageWidth, kPageHeight);

    searchDev_setButton = new ButtonExpand(this);
    searchDev_setButton->setObjectName("searchViewSetButton");
    searchDev_setButton->setButtonExpandDelegate(new PageSettingsMenu(this, QStringLiteral("searchViewSetButton")));

    searchDev_gif = new QLabel(this);
    searchDev_gif->setObjectName("searchDev_gif");
    searchDev_gif->setPixmap(icon("searchDev_gif").pixmap(QSize(160, 120)));
    searchDev_gif->setAlignment(Qt::AlignCenter);

    searchDev_netTipTitle = titleLabel(this, "searchDev_netTipTitle", 20);
    searchDev_netTipTitle->setAlignment(Qt::AlignCenter);

    searchDev_currentNet = new QLabel(this);
    searchDev_currentNet->setObjectName("searchDev_currentNet");
    searchDev_currentNet->setPixmap(icon("ic_network").pixmap(QSize(16, 16)));
    searchDev_currentNetTip = plainLabel(this, "searchDev_currentNetTip");

    searchDev_NetTipContent = new QLabel(this);
    searchDev_NetTipContent->setObjectName("searchDev_NetTipContent");
    searchDev_NetTipContent->setTextFormat(Qt::RichText);
    searchDev_NetTipContent->setWordWrap(true);
    searchDev_NetTipContent->setOpenExternalLinks(true);
    // setTips reads this width back through minimumWidth() to work out the height of the wrapped
    // text, so it has to be set before the first resetUIText.
    searchDev_NetTipContent->setFixedWidth(520);

    const AddressRow address = addressRow(this, "searchDeviceIpOrPinEdit", "searchDev_ipOrPinLine", "searchDev_ipOrPinButton",
                                          "searchDev_InputEmptyTip");
    // The parts are kept singly because setFieldRowVisible switches the field, line and button,
    // while the empty-input tip follows its own rules.
    searchDev_ipOrPinEdit = address.field;
    searchDev_ipOrPinLine = address.line;
    searchDev_ipOrPinButton = address.button;
    searchDev_InputEmptyTip = address.emptyTip;

    searchDev_castGuideButton = new QPushButton(this);
    searchDev_castGuideButton->setObjectName("searchDev_castGuideButton");
    searchDev_castGuideButton->setFlat(true);
    QPalette guide = searchDev_castGuideButton->palette();
    guide.setColor(QPalette::ButtonText, QColor(125, 125, 125));
    searchDev_castGuideButton->setPalette(guide);
    // It has no guide to open here: a button that does nothing is not shown.
    searchDev_castGuideButton->hide();

    // Layout: gear at the top right, then everything centred in one column.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 24);
    // No automatic spacing: the gaps between the rows are exactly the addSpacing values below.
    column->setSpacing(0);
    auto* top = new QHBoxLayout;
    top->addStretch();
    top->addWidget(searchDev_setButton);
    column->addLayout(top);
    column->addSpacing(8);
    column->addWidget(searchDev_gif, 0, Qt::AlignHCenter);
    column->addSpacing(18);
    column->addWidget(searchDev_netTipTitle, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    column->addLayout(networkLine(searchDev_currentNet, searchDev_currentNetTip));
    column->addSpacing(22);
    column->addWidget(searchDev_NetTipContent, 0, Qt::AlignHCenter);
    column->addSpacing(30);
    column->addLayout(address.layout);
    column->addSpacing(6);
    column->addWidget(searchDev_InputEmptyTip, 0, Qt::AlignHCenter);
    // Takes up the spare height, so the content stays at the top when the window grows.
    column->addStretch();
    column->addWidget(searchDev_castGuideButton, 0, Qt::AlignHCenter);

    auto* formatter = new PinOrIpFormatter(this);
    // The limit starts at 0, with which the formatter refuses any non-empty text. The 15 set here
    // just holds the longest dotted IPv4 address: four groups of three digits and three points, 4
    // * 3 + 3.
    formatter->setInputMaxLength(PinOrIpFormatter::kMaxLength);
    formatter->attachTo(searchDev_ipOrPinEdit);
    // The field reports back through the search_ methods further down. They use addressField_ and
    // flow_, which are created next, so both must exist before the page handles input.
    searchDev_ipOrPinEdit->setTextFieldExpandDelegate(this);
    addressField_ = new AddressField(searchDev_ipOrPinEdit, searchDev_InputEmptyTip,
                                     &ConnectPagePresenter::connectingWindowVisible, this);

    // Presenter and flow need each other, so they are joined in steps: the presenter takes the
    // finished address field, the flow takes the presenter by reference, and setFlow then closes
    // the circle.
    presenter_ = std::make_unique<ConnectPagePresenter>(this, searchDev_ipOrPinEdit, addressField_, searchDev_InputEmptyTip);
    flow_ = std::make_unique<ConnectFlow>(ConnectPageProfile::startPage(), *presenter_, options_);
    presenter_->setFlow(flow_.get());
    connect(addressField_, &AddressField::suggestionPicked, this,
            [this](const DeviceInformation& item) { flow_->suggestionPicked(item); });
    connect(searchDev_ipOrPinButton, &QAbstractButton::clicked, this, &SearchDeviceViewController::ipOrPinButtonClickAction);

    // Comes last, as it writes into the widgets created above and chooses the first look of the
    // page.
    resetUIText();
}

void SearchDeviceViewController::searchDevice_initListen() {
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, "searchDev_connectTipWindowIsClose", [](const Notification&) {});
    nc.addObserver(this, "locationAuthorizeChanged", [this](const Notification&) { locationAuthorizeChanged(); });
    nc.addObserver(this, kLanguageChangedNoti, [this](const Notification&) { resetUIText(); });
}

QString SearchDeviceViewController::currentNetworkLine() {
    // Nothing is put between the translated label and the network name, so a separating space has
    // to be part of the translation.
    return QVLocalized("SearchDevice_CurrentNetTip") + QuorviGlobal::getCurrentSSID();
}

void SearchDeviceViewController::resetUIText() {
    // Passing false leaves the field row and its text alone, so a language change in the middle of
    // typing does not wipe the entry.
    if (QuorviGlobal::isConnectWIFI()) {
        showSearchingState(false);
    } else {
        showNoWifiState(false);
    }
    searchDev_castGuideButton->setText(QVLocalized("SearchDevice_CastGuideButton"));
    searchDev_ipOrPinEdit->setPlaceholderText(QVLocalized("SearchDevice_IPOrPinEdit"));
    searchDev_InputEmptyTip->setText(QVLocalized("InputEmptyTipContext"));
}

// Builds three bullets with the address line and two without it, then refits the label height to
// the new text.
void SearchDeviceViewController::setTips(bool withAddressLine) {
    QStringList lines{QVLocalized("SearchDevice_Tips_Line1")};
    // Without a network the address field is hidden: no line sends the user to it.
    if (withAddressLine) lines << QVLocalized("SearchDevice_Tips_Line2");
    lines << QVLocalized("SearchDevice_Tips_Line3");
    searchDev_NetTipContent->setText(bulletedTipText(lines, QVLocalized("here"), QString::fromLatin1(kSoftwareDownloadPage),
                                                     QColor::fromRgbF(0.376, 0.376, 0.376, 0.847)));
    // Tips that wrap (longer languages) need their full height: the centred item does not ask for it.
    searchDev_NetTipContent->setMinimumHeight(searchDev_NetTipContent->heightForWidth(searchDev_NetTipContent->minimumWidth()));
}

// Rewrites the text without changing its visibility: in the no-network look the line stays hidden.
void SearchDeviceViewController::locationAuthorizeChanged() { searchDev_currentNetTip->setText(currentNetworkLine()); }

void SearchDeviceViewController::showSearchingState(bool withField) {
    // Once the first round has ended, this title stays "No room found" whenever the searching look
    // returns, after a network loss too.
    searchDev_netTipTitle->setText(QVLocalized(firstRoundEnded_ ? "No room found" : "SearchDevice_Searching"));
    QPalette p = searchDev_netTipTitle->palette();
    // The no-network look colours the same label differently, so each look has to set its own
    // colour along with the text.
    p.setColor(QPalette::WindowText, searchingTitleColor());
    searchDev_netTipTitle->setPalette(p);
    searchDev_currentNetTip->setText(currentNetworkLine());
    searchDev_currentNetTip->show();
    searchDev_currentNet->show();
    setTips(true);
    // Brings the row back after showNoWifiState(true) hid it; with false the row keeps its present
    // visibility.
    if (withField) setFieldRowVisible(true);
}

void SearchDeviceViewController::firstDiscoveryRoundEnded() {
    // Later rounds end here, so the title switches once and further calls cost nothing.
    if (firstRoundEnded_) return;
    // Set before the refresh below, because showSearchingState reads it to choose the title.
    firstRoundEnded_ = true;
    // Only the searching title changes: the no-network title stays as it is.
    if (searchDev_netTipTitle->text() == QVLocalized("SearchDevice_Searching")) showSearchingState(false);
}

void SearchDeviceViewController::showNoWifiState(bool withField) {
    searchDev_currentNetTip->hide();
    searchDev_currentNet->hide();
    searchDev_netTipTitle->setText(QVLocalized("NoWifi"));
    QPalette p = searchDev_netTipTitle->palette();
    p.setColor(QPalette::WindowText, noNetworkTitleColor());
    searchDev_netTipTitle->setPalette(p);
    // Drops the second tip line, leaving two bullets.
    setTips(false);
    // With true the entry is abandoned as well. The empty-input tip is hidden separately because
    // it is not part of the row, and it does not come back when the row is shown again.
    if (withField) {
        setFieldRowVisible(false);
        searchDev_InputEmptyTip->hide();
        addressField_->clear();
    }
}

void SearchDeviceViewController::setFieldRowVisible(bool visible) {
    searchDev_ipOrPinEdit->setVisible(visible);
    searchDev_ipOrPinLine->setVisible(visible);
    searchDev_ipOrPinButton->setVisible(visible);
}

void SearchDeviceViewController::search_becomeFirstResponderOperator() { addressField_->becomeFirstResponder(); }

void SearchDeviceViewController::search_TextFieldMouseDownOperator(const QMouseEvent&) { addressField_->fieldClicked(); }

// The key code is passed on unfiltered; the flow decides what it means.
void SearchDeviceViewController::search_EnterKeyIsUpOperator(quint16 keyCode) { flow_->enterKeyIsUpOperator(keyCode); }

void SearchDeviceViewController::search_resignFirstResponderOperator() { addressField_->resignFirstResponder(); }

// Starts the same flow object that receives the field's key releases, so entry by button and by
// keyboard share one state.
void SearchDeviceViewController::ipOrPinButtonClickAction() { flow_->packIpOrPinConnect(); }

void SearchDeviceViewController::hideEmptyTipAndClearField() {
    searchDev_InputEmptyTip->hide();
    addressField_->clear();
}

// The tip sits 6 pixels below the row, and the open suggestions are closed as it appears.
void SearchDeviceViewController::showEmptyInputTip() {
    searchDev_InputEmptyTip->show();
    addressField_->closeSuggestions();
}

void SearchDeviceViewController::mousePressEvent(QMouseEvent* event) {
    // The counter sees the press before the focus changes. The focus is then taken from whichever
    // widget of the window holds it, not just from the address field.
    clicks_->mouseDown(event);
    // A click on the page ends the editing of the field.
    if (QWidget* focused = window()->focusWidget()) focused->clearFocus();
    // QWidget's own handler ignores the press, so it travels on to the parent widget.
    QWidget::mousePressEvent(event);
}
