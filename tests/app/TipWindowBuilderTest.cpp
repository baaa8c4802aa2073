#include "support/WidgetEvents.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"
#include "ui/WindowController.h"

#include <QLayout>
#include <QStringList>
#include <gtest/gtest.h>
#include <string>

namespace {

struct ButtonCase {
    const char* name;
    QList<TipButtonRole> roles;  // in the description's order; buttons are titled "b0", "b1", ...
    const char* row;             // the row, leading side first
};

std::string titles(const QList<QWidget*>& widgets) {
    QStringList out;
    for (QWidget* w : widgets) out << static_cast<FlatButton*>(w)->title();
    return out.join(',').toStdString();
}

// The flat buttons in the order Tab visits them, from the window on.
std::string tabOrder(QWidget* window) {
    QStringList out;
    for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain()) {
        if (auto* b = qobject_cast<FlatButton*>(w)) out << b->title();
    }
    return out.join(',').toStdString();
}

class CountedWindow : public WindowController {
public:
    static inline int made = 0;
    static inline int destroyed = 0;
    CountedWindow() : WindowController(QStringLiteral("CountedWindow")) { ++made; }
    ~CountedWindow() override { ++destroyed; }
};

}  // namespace

// The answer keeps the row's trailing place whatever order a window lists its buttons in, while
// Tab (and so the focus a window opens with) follows the listing; each button runs its own action
// in its role's look.
TEST(TipWindowBuilder, RowPutsTheWaysOutBeforeTheAnswersAndTabFollowsTheListing) {
    using R = TipButtonRole;
    const ButtonCase cases[] = {
        {"answer listed first", {R::Primary, R::Secondary}, "b1,b0"},
        {"way out listed first", {R::Secondary, R::Primary}, "b0,b1"},
        {"answer between two ways out", {R::Secondary, R::Primary, R::Secondary}, "b0,b2,b1"},
        {"one answer", {R::Primary}, "b0"},
    };
    for (const ButtonCase& c : cases) {
        WindowController window(QStringLiteral("BuilderProbe"));
        QList<FlatButton*> made(c.roles.size(), nullptr);
        QStringList clicks;
        TipWindowDescription d;
        for (int i = 0; i < c.roles.size(); ++i) {
            const QString title = QStringLiteral("b%1").arg(i);
            d.buttons.append({&made[i], c.roles[i], [&clicks, title] { clicks << title; }});
        }
        const TipWindowParts parts = buildTipWindow(&window, d);
        QStringList listed;
        for (int i = 0; i < made.size(); ++i) {
            ASSERT_NE(made[i], nullptr) << c.name;
            made[i]->setTitle(QStringLiteral("b%1").arg(i));
            listed << made[i]->title();
            const QColor fill = c.roles[i] == R::Primary ? AppStyle::accentColor() : QColor(Qt::white);
            EXPECT_EQ(made[i]->backgroundNormalColor(), fill) << c.name << " b" << i;
        }
        EXPECT_EQ(titles(parts.buttons), c.row) << c.name;
        EXPECT_EQ(tabOrder(&window), listed.join(',').toStdString()) << c.name;

        window.show();
        for (FlatButton* b : made) {
            WidgetEvents::enter(b, {5, 5});
            WidgetEvents::click(b);
        }
        EXPECT_EQ(clicks.join(',').toStdString(), listed.join(',').toStdString()) << c.name;
        delete parts.body;
    }
}

// A shared window is made once, on first use, and survives being closed: the next use gets the
// same window, as it was left.
TEST(TipWindowBuilder, SharedWindowIsMadeOnceAndOutlivesItsClose) {
    const int madeBefore = CountedWindow::made;
    CountedWindow& first = sharedTipWindow<CountedWindow>();
    EXPECT_EQ(CountedWindow::made, madeBefore + 1);
    first.setWindowTitle(QStringLiteral("left as it was"));
    first.showWindow();
    first.close();
    EXPECT_FALSE(first.isVisible());

    CountedWindow& again = sharedTipWindow<CountedWindow>();
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(CountedWindow::made, madeBefore + 1);
    EXPECT_EQ(CountedWindow::destroyed, 0);
    EXPECT_EQ(again.windowTitle(), QStringLiteral("left as it was"));
}
