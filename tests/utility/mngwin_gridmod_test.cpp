// mngwin_gridmod_test.cpp - the utility's window with the table library
// stand-in itself (libgridmod.so, its window and its writes of the table
// file): "Open", "Remove", the in-place rename and a double click act on the
// table whose row the user picked, also after a removal or a hand-edited file
// left gaps among the table numbers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "gridmod.h"
#include "kinetrax.h"
#include "mngwin.h"
#include "simbus.h"

namespace {

class UtilGridmod : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        old = QDir::currentPath();
        QDir::setCurrent(dir.path());
        QDir().mkpath("configs");
        simbus::Reset();
    }
    void TearDown() override
    {
        _CloseTableWin();
        delete w;
        KxExit();
        QDir::setCurrent(old);
    }
    static void WriteTables(const std::string &text)
    {
        std::ofstream out("configs/gridmod.ini", std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string Tables()
    {
        std::ifstream in("configs/gridmod.ini", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The window shown, its timer stopped: the tests reload by its handler.
    void Make()
    {
        w = new TDlgUtil;
        w->RTimer->stop();
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    QStringList Rows() const
    {
        QStringList rows;
        for (int i = 0; i < w->LvTables->topLevelItemCount(); ++i)
            rows << w->LvTables->topLevelItem(i)->text(0);
        return rows;
    }
    int Row(const QString &text) const
    {
        for (int i = 0; i < w->LvTables->topLevelItemCount(); ++i)
            if (w->LvTables->topLevelItem(i)->text(0) == text)
                return i;
        return -1;
    }
    void Select(int row) { w->LvTables->setCurrentItem(w->LvTables->topLevelItem(row)); }
    // Renames the row in place as the user does: F2, the new text, Enter.
    void RenameInPlace(int row, const QString &text)
    {
        Select(row);
        w->LvTables->setFocus();
        QTest::keyClick(w->LvTables, Qt::Key_F2);
        auto *editor = w->LvTables->viewport()->findChild<QLineEdit *>();
        ASSERT_NE(editor, nullptr);
        editor->setText(text);
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
    }
    void DoubleClick(int row)
    {
        QRect r = w->LvTables->visualItemRect(w->LvTables->topLevelItem(row));
        QTest::mouseDClick(w->LvTables->viewport(), Qt::LeftButton, {}, r.center());
    }
    // The table window of the library: the section it shows and the name field.
    static QWidget *TableWindow()
    {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == "TableWin" && top->isVisible())
                return top;
        return nullptr;
    }
    static QString Shown()
    {
        QWidget *t = TableWindow();
        return t ? t->findChild<QLabel *>("LTable")->text() + " " + t->findChild<QLineEdit *>("EbName")->text()
                 : QString("(no table window)");
    }

    QTemporaryDir dir;
    QString old;
    TDlgUtil *w = nullptr;
};

#define EXPECT_QEQ(a, b) EXPECT_EQ((a).join(" | ").toStdString(), (b).join(" | ").toStdString())

// The demo's tables; "Third" is added, "Right table" removed, then "Third" is
// renamed in place, opened and removed.
TEST_F(UtilGridmod, GapLeftByARemoval)
{
    const std::string head = "; Tables of the ordomat demo\n";
    WriteTables(head + "[table_00]\nname=Left table\n[table_01]\nname=Right table\n");
    Make();
    w->mmAddTable->trigger();
    QWidget *table = TableWindow();
    ASSERT_NE(table, nullptr);
    table->findChild<QLineEdit *>("EbName")->setText("Third");
    QTest::mouseClick(table->findChild<QPushButton *>("BttnSave"), Qt::LeftButton);
    w->RTimerTimer();
    EXPECT_QEQ(Rows(), QStringList({"Left table", "Right table", "Third"}));
    EXPECT_EQ(w->RowTableNumber(2), 2);

    Select(Row("Right table"));
    w->pmRemove->trigger();
    w->RTimerTimer();
    EXPECT_EQ(Tables(), head + "[table_00]\nname=Left table\n[table_02]\nname=Third\n");
    EXPECT_QEQ(Rows(), QStringList({"Left table", "Third"}));

    RenameInPlace(Row("Third"), "Third renamed");
    EXPECT_EQ(Tables(), head + "[table_00]\nname=Left table\n[table_02]\nname=Third renamed\n");
    w->RTimerTimer();
    EXPECT_QEQ(Rows(), QStringList({"Left table", "Third renamed"}));
    // Where a person can look at it: the test's build folder.
    EXPECT_TRUE(w->grab().save(KX_SCREENSHOT_DIR "/table_list_gap.png"));

    // "Open" and a double click on the row show the one table.
    _CloseTableWin();
    Select(1);
    w->pmOpen->trigger();
    EXPECT_EQ(Shown().toStdString(), "table_02 Third renamed");
    _CloseTableWin();
    DoubleClick(1);
    EXPECT_EQ(Shown().toStdString(), "table_02 Third renamed");

    Select(1);
    w->pmRemove->trigger();
    EXPECT_EQ(Tables(), head + "[table_00]\nname=Left table\n");
    w->RTimerTimer();
    EXPECT_QEQ(Rows(), QStringList({"Left table"}));
}

// A hand-written file whose second table is table_05.
TEST_F(UtilGridmod, HandWrittenFileWithAGap)
{
    WriteTables("[table_00]\nname=A\n[table_05]\nname=B\n");
    Make();
    Select(1);
    w->pmOpen->trigger();
    EXPECT_EQ(Shown().toStdString(), "table_05 B");
    _CloseTableWin();
    DoubleClick(1);
    EXPECT_EQ(Shown().toStdString(), "table_05 B");

    RenameInPlace(1, "Bee");
    EXPECT_EQ(Tables(), "[table_00]\nname=A\n[table_05]\nname=Bee\n");
    EXPECT_EQ(Shown().toStdString(), "table_05 Bee");

    Select(1);
    w->pmRemove->trigger();
    EXPECT_EQ(Tables(), "[table_00]\nname=A\n");
    EXPECT_QEQ(Rows(), QStringList({"A"}));
}

}   // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
