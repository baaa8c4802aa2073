#include "app/SearchDeviceViewController.h"

#include "app/AddressField.h"
#include "app/ConnectEngineLink.h"
#include "app/ConnectPageParts.h"
#include "app/LogFolderClicks.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/Window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace ConnectPageParts;

namespace {

QString tipsHtml(const QStringList& keys, double grey) {
    const QColor text = QColor::fromRgbF(grey, grey, grey, 0.847);
    QStringList lines;
    for (const QString& key : keys) lines << QStringLiteral("• ") + QVLocalized(key).toHtmlEscaped();
    QString html = lines.join("<br>");
    const QString here = QVLocalized("here").toHtmlEscaped();
    if (const int at = html.indexOf(here); !here.isEmpty() && at >= 0) {
        html.replace(at, here.size(),
                     QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline;\">%3</a>")
                         .arg(downloadPageUrl().toHtmlEscaped(), linkColor().name(), here));
    }
    return QStringLiteral("<div style=\"color:%1; line-height:140%;\">%2</div>").arg(text.name(QColor::HexArgb), html);
}

}  // namespace

SearchDeviceViewController::SearchDeviceViewController(ConnectEngineLink* engine, QWidget* parent)
    : QWidget(parent), engine_(engine), clicks_(new LogFolderClicks) {
    setObjectName("SearchDeviceViewController");
    searchDevice_initViewLabel();
    searchDevice_initListen();
}

SearchDeviceViewController::~SearchDeviceViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    delete clicks_;
}

void SearchDeviceViewController::searchDevice_initViewLabel() {
    makeWhite(this);
    setMinimumSize(kPageWidth, kPageHeight);

    auto* gear = new QToolButton(this);
    gear->setObjectName("searchViewSetButton");
    gear->setIcon(icon("ic_setting_normal"));
    gear->setIconSize(QSize(22, 22));
    gear->setAutoRaise(true);
    searchDev_setButton = gear;

    searchDev_gif = new QLabel(this);
    searchDev_gif->setObjectName("searchDev_gif");
    searchDev_gif->setPixmap(icon("searchDev_gif").pixmap(QSize(160, 120)));
    searchDev_gif->setAlignment(Qt::AlignCenter);

    searchDev_netTipTitle = plainLabel(this, "searchDev_netTipTitle");
    QFont titleFont = searchDev_netTipTitle->font();
    titleFont.setPointSizeF(20);
    titleFont.setBold(true);
    searchDev_netTipTitle->setFont(titleFont);
    searchDev_netTipTitle->setAlignment(Qt::AlignCenter);

    searchDev_currentNet = new QLabel(this);
    searchDev_currentNet->setObjectName("searchDev_currentNet");
    searchDev_currentNet->setPixmap(icon("ic_network").pixmap(QSize(16, 16)));
    searchDev_currentNetTip = plainLabel(this, "searchDev_currentNetTip");
    QPalette grey = searchDev_currentNetTip->palette();
    grey.setColor(QPalette::WindowText, QColor(96, 96, 96));
    searchDev_currentNetTip->setPalette(grey);

    searchDev_NetTipContent = new QLabel(this);
    searchDev_NetTipContent->setObjectName("searchDev_NetTipContent");
    searchDev_NetTipContent->setTextFormat(Qt::RichText);
    searchDev_NetTipContent->setWordWrap(true);
    searchDev_NetTipContent->setOpenExternalLinks(true);
    searchDev_NetTipContent->setFixedWidth(520);

    searchDev_ipOrPinEdit = new QLineEdit(this);
    searchDev_ipOrPinEdit->setObjectName("searchDeviceIpOrPinEdit");
    searchDev_ipOrPinEdit->setFrame(false);
    searchDev_ipOrPinEdit->setFixedSize(260, 30);
    QFont fieldFont = searchDev_ipOrPinEdit->font();
    fieldFont.setPointSizeF(14);
    searchDev_ipOrPinEdit->setFont(fieldFont);
    QPalette black = searchDev_ipOrPinEdit->palette();
    black.setColor(QPalette::Text, Qt::black);
    black.setColor(QPalette::Base, Qt::white);
    searchDev_ipOrPinEdit->setPalette(black);

    searchDev_ipOrPinLine = new QWidget(this);
    searchDev_ipOrPinLine->setObjectName("searchDev_ipOrPinLine");
    searchDev_ipOrPinLine->setFixedSize(300, 1);
    searchDev_ipOrPinLine->setAutoFillBackground(true);
    QPalette line = searchDev_ipOrPinLine->palette();
    line.setColor(QPalette::Window, QColor(200, 204, 206));
    searchDev_ipOrPinLine->setPalette(line);

    auto* connectButton = new QToolButton(this);
    connectButton->setObjectName("searchDev_ipOrPinButton");
    connectButton->setIcon(icon("ic_connect_arrow"));
    connectButton->setIconSize(QSize(30, 30));
    connectButton->setAutoRaise(true);
    searchDev_ipOrPinButton = connectButton;

    searchDev_InputEmptyTip = plainLabel(this, "searchDev_InputEmptyTip");
    QPalette red = searchDev_InputEmptyTip->palette();
    red.setColor(QPalette::WindowText, noNetworkTitleColor());
    searchDev_InputEmptyTip->setPalette(red);
    searchDev_InputEmptyTip->setAlignment(Qt::AlignCenter);
    searchDev_InputEmptyTip->hide();

    searchDev_castGuideButton = new QPushButton(this);
    searchDev_castGuideButton->setObjectName("searchDev_castGuideButton");
    searchDev_castGuideButton->setFlat(true);
    QPalette guide = searchDev_castGuideButton->palette();
    guide.setColor(QPalette::ButtonText, QColor(125, 125, 125));
    searchDev_castGuideButton->setPalette(guide);

    // Layout: gear at the top right, then everything centred in one column.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 24);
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
    auto* net = new QHBoxLayout;
    net->setSpacing(6);
    net->addStretch();
    net->addWidget(searchDev_currentNet);
    net->addWidget(searchDev_currentNetTip);
    net->addStretch();
    column->addLayout(net);
    column->addSpacing(22);
    column->addWidget(searchDev_NetTipContent, 0, Qt::AlignHCenter);
    column->addSpacing(30);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(8);
    fieldRow->addStretch();
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(2);
    fieldColumn->addWidget(searchDev_ipOrPinEdit);
    fieldColumn->addWidget(searchDev_ipOrPinLine);
    fieldRow->addLayout(fieldColumn);
    fieldRow->addWidget(searchDev_ipOrPinButton, 0, Qt::AlignVCenter);
    fieldRow->addStretch();
    column->addLayout(fieldRow);
    column->addSpacing(6);
    column->addWidget(searchDev_InputEmptyTip, 0, Qt::AlignHCenter);
    column->addStretch();
    column->addWidget(searchDev_castGuideButton, 0, Qt::AlignHCenter);

    addressField_ = new AddressField(searchDev_ipOrPinEdit, searchDev_InputEmptyTip,
                                     [this] { return engine_ && engine_->isConnectingWindowVisible(); }, this);
    connect(addressField_, &AddressField::suggestionPicked, this, [this](const DeviceInformation& item) {
        if (engine_) engine_->connectSuggestion(item);
    });
    connect(searchDev_ipOrPinEdit, &QLineEdit::returnPressed, this, &SearchDeviceViewController::packIpOrPinConnect);
    connect(searchDev_ipOrPinButton, &QAbstractButton::clicked, this, &SearchDeviceViewController::packIpOrPinConnect);

    resetUIText();
}

void SearchDeviceViewController::searchDevice_initListen() {
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, "searchDev_connectTipWindowIsClose", [](const Notification&) {});
    nc.addObserver(this, "locationAuthorizeChanged", [this](const Notification&) { locationAuthorizeChanged(); });
    nc.addObserver(this, kLanguageChangedNoti, [this](const Notification&) { resetUIText(); });
}

QString SearchDeviceViewController::currentNetworkLine() {
    return QVLocalized("SearchDevice_CurrentNetTip") + QuorviGlobal::getCurrentSSID();
}

void SearchDeviceViewController::resetUIText() {
    if (QuorviGlobal::isConnectWIFI()) {
        showSearchingState(false);
    } else {
        showNoWifiState(false);
    }
    searchDev_NetTipContent->setText(
        tipsHtml({"SearchDevice_Tips_Line1", "SearchDevice_Tips_Line2", "SearchDevice_Tips_Line3"}, 0.376));
    searchDev_castGuideButton->setText(QVLocalized("SearchDevice_CastGuideButton"));
    searchDev_ipOrPinEdit->setPlaceholderText(QVLocalized("SearchDevice_IPOrPinEdit"));
    searchDev_InputEmptyTip->setText(QVLocalized("InputEmptyTipContext"));
}

void SearchDeviceViewController::locationAuthorizeChanged() { searchDev_currentNetTip->setText(currentNetworkLine()); }

void SearchDeviceViewController::showSearchingState(bool withField) {
    searchDev_netTipTitle->setText(QVLocalized("No room found"));
    QPalette p = searchDev_netTipTitle->palette();
    p.setColor(QPalette::WindowText, searchingTitleColor());
    searchDev_netTipTitle->setPalette(p);
    searchDev_currentNetTip->setText(currentNetworkLine());
    searchDev_currentNetTip->show();
    searchDev_currentNet->show();
    if (withField) setFieldRowVisible(true);
}

void SearchDeviceViewController::showNoWifiState(bool withField) {
    searchDev_currentNetTip->hide();
    searchDev_currentNet->hide();
    searchDev_netTipTitle->setText(QVLocalized("NoWifi"));
    QPalette p = searchDev_netTipTitle->palette();
    p.setColor(QPalette::WindowText, noNetworkTitleColor());
    searchDev_netTipTitle->setPalette(p);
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

void SearchDeviceViewController::packIpOrPinConnect() {
    if (engine_) engine_->connectTypedText(searchDev_ipOrPinEdit->text());
}

void SearchDeviceViewController::hideEmptyTipAndClearField() {
    searchDev_InputEmptyTip->hide();
    addressField_->clear();
}

void SearchDeviceViewController::showEmptyInputTip() {
    searchDev_InputEmptyTip->show();
    addressField_->closeSuggestions();
}

void SearchDeviceViewController::mousePressEvent(QMouseEvent* event) {
    clicks_->mouseDown(event);
    // A click on the page ends the editing of the field.
    if (QWidget* focused = window()->focusWidget()) focused->clearFocus();
    QWidget::mousePressEvent(event);
}
