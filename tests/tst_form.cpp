// The main window's form as the constructor leaves it, before the window is shown.

#include "product.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QSpacerItem>

#include <memory>

// Builds the product's window once and compares its object tree, layouts, geometry, texts and link
// settings with fixed expected values. Two tests are table-driven: a data function lists the rows
// and its partner looks each object up by name. The others read the generated Ui pointers
// directly. They share a single form that must stay hidden, so the keyboard test, which has to
// show a window, makes its own.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void members_data();
    void members();
    void layouts();
    void geometries_data();
    void geometries();
    void window();
    void statusLabel();
    void helpLink();
    void tabReachesHelpLink();

private:
    // Declared before the form, so that even plain member destruction, which runs in reverse
    // order, ends the form first.
    std::unique_ptr<TempLocation> temp;
    std::unique_ptr<Product> form;
};

void TestMainWindow::initTestCase()
{
    temp = std::make_unique<TempLocation>();
    // Set before the form is built, so the script is already in place while the constructor runs.
    temp->setScript("* = exit:1\n");
    form = std::make_unique<Product>();
}

void TestMainWindow::cleanupTestCase()
{
    form.reset();
    temp.reset();
}

void TestMainWindow::members_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");

    QTest::newRow("centralwidget") << "centralwidget" << "QWidget" << "MainWindow";
    QTest::newRow("horizontalLayoutWidget") << "horizontalLayoutWidget" << "QWidget" << "centralwidget";
    // A layout set on a widget becomes that widget's child, while the labels placed in it are
    // children of the widget and not of the layout.
    QTest::newRow("horizontalLayout_2") << "horizontalLayout_2" << "QHBoxLayout" << "horizontalLayoutWidget";
    QTest::newRow("icon_help") << "icon_help" << "QLabel" << "horizontalLayoutWidget";
    QTest::newRow("text_help") << "text_help" << "QLabel" << "horizontalLayoutWidget";
    QTest::newRow("layoutWidget") << "layoutWidget" << "QWidget" << "centralwidget";
    QTest::newRow("horizontalLayout") << "horizontalLayout" << "QHBoxLayout" << "layoutWidget";
    QTest::newRow("text_label") << "text_label" << "QLabel" << "layoutWidget";
    QTest::newRow("icon_label") << "icon_label" << "QLabel" << "layoutWidget";
    QTest::newRow("menubar") << "menubar" << "QMenuBar" << "MainWindow";
}

void TestMainWindow::members()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);

    // Collecting every match, at any depth, makes a duplicated name fail with size 2; findChild
    // would return one of them and hide the other.
    const QList<QObject *> found = form->findChildren<QObject *>(name);
    QCOMPARE(found.size(), 1);
    QCOMPARE(QString(found.first()->metaObject()->className()), className);
    QVERIFY(found.first()->parent());
    QCOMPARE(found.first()->parent()->objectName(), parentName);
}

// The three spacers have no object of their own: their place in the layouts is their parentage.
void TestMainWindow::layouts()
{
    const Ui::MainWindow *ui = form->ui;
    QCOMPARE(ui->horizontalLayoutWidget->layout(), ui->horizontalLayout_2);
    QCOMPARE(ui->layoutWidget->layout(), ui->horizontalLayout);

    // The count comes first because itemAt() returns null past the end, and the lines below
    // dereference it.
    QCOMPARE(ui->horizontalLayout_2->count(), 4);
    // spacerItem() is null for a widget's item and widget() is null for a spacer, so each
    // comparison checks the kind of item as well as its position.
    QCOMPARE(ui->horizontalLayout_2->itemAt(0)->spacerItem(), ui->spacer_help_left);
    QCOMPARE(ui->horizontalLayout_2->itemAt(1)->widget(), ui->icon_help);
    QCOMPARE(ui->horizontalLayout_2->itemAt(2)->widget(), ui->text_help);
    QCOMPARE(ui->horizontalLayout_2->itemAt(3)->spacerItem(), ui->spacer_help_right);

    QCOMPARE(ui->horizontalLayout->count(), 3);
    QCOMPARE(ui->horizontalLayout->itemAt(0)->widget(), ui->text_label);
    QCOMPARE(ui->horizontalLayout->itemAt(1)->spacerItem(), ui->spacer_status);
    QCOMPARE(ui->horizontalLayout->itemAt(2)->widget(), ui->icon_label);

    for (QLayout *layout : { static_cast<QLayout *>(ui->horizontalLayout), static_cast<QLayout *>(ui->horizontalLayout_2) })
        QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));

    // Equal expanding spacers on both sides keep the help link centred; the single one in the
    // status row pushes text and icon to opposite ends.
    for (QSpacerItem *spacer : { ui->spacer_help_left, ui->spacer_help_right, ui->spacer_status }) {
        QCOMPARE(spacer->sizeHint(), QSize(40, 20));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    }
}

void TestMainWindow::geometries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");

    // Positions are relative to the parent. The status row is centred, 60 + 480 + 60 = 600, and
    // ends at 230, where the 20 pixel help row begins.
    QTest::newRow("horizontalLayoutWidget") << "horizontalLayoutWidget" << QRect(0, 230, 600, 20);
    QTest::newRow("layoutWidget") << "layoutWidget" << QRect(60, 0, 480, 230);
    QTest::newRow("menubar") << "menubar" << QRect(0, 0, 600, 32);
}

void TestMainWindow::geometries()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);

    const QWidget *widget = form->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
}

void TestMainWindow::window()
{
    QCOMPARE(form->size(), QSize(600, 268));
    QCOMPARE(form->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(form->windowTitle(), QStringLiteral("Тернил.Интернет v5.0.1"));
    QVERIFY(!form->windowIcon().isNull());
    QCOMPARE(form->menuBar(), form->ui->menubar);
    QVERIFY(form->ui->menubar->actions().isEmpty());
    // Holds only while no other test shows the shared form.
    QVERIFY(!form->isVisible());
}

void TestMainWindow::statusLabel()
{
    QCOMPARE(form->ui->text_label->styleSheet(),
             QStringLiteral("font-family: Roboto; font-size: 20px; font-weight: 500; line-height: 24px; text-align: left;"));
}

void TestMainWindow::helpLink()
{
    const Ui::MainWindow *ui = form->ui;
    // A label without a picture gives a 0 by 0 pixmap, so a missing image fails here too.
    QCOMPARE(ui->icon_help->pixmap(Qt::ReturnByValue).size(), QSize(16, 16));
    QCOMPARE(ui->icon_help->toolTip(), QString());

    const QString address = QStringLiteral("https://support.ternil.ru/hc/ru/articles/4413442277138");
    QCOMPARE(ui->text_help->toolTip(), address);
    QCOMPARE(ui->text_help->text(),
             QStringLiteral("<a style='font-family: Noto Sans; font-size: 14px; font-weight: 600; line-height: 22px; "
                            "text-align: left; color: #0986E2; text-decoration: none;' "
                            "href='https://support.ternil.ru/hc/ru/articles/4413442277138'>Помощь в подключении</a>"));
    QCOMPARE(ui->text_help->textFormat(), Qt::RichText);
    // 13 is 1 + 4 + 8: text selectable by mouse, links usable by mouse, links usable by keyboard.
    QCOMPARE(int(ui->text_help->textInteractionFlags()), 13);
    QVERIFY(ui->text_help->openExternalLinks());
    QCOMPARE(ui->text_help->focusPolicy(), Qt::StrongFocus);
}

// The link is the window's only stop for the keyboard: one Tab must land on it.
void TestMainWindow::tabReachesHelpLink()
{
    Product window;
    window.show();
    QApplication::setActiveWindow(&window);
    // Keyboard focus belongs to the active window, so Tab is sent only once activation has
    // arrived.
    QVERIFY(QTest::qWaitForWindowActive(&window));

    QTest::keyClick(&window, Qt::Key_Tab);
    QTRY_COMPARE(QApplication::focusWidget(), window.ui->text_help);
}

// Widgets need a QApplication, which this macro creates and the guiless one does not.
QTEST_MAIN(TestMainWindow)
#include "tst_form.moc"
