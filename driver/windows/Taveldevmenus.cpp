// Taveldevmenus.cpp - the control window's popup menu as it opens (the motor
// entries by what lies under the point, one "Devices" submenu per board) and
// the board commands of those submenus, with the rename dialog.
#include "Tavelwindow.h"

#include <QAction>
#include <QCursor>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QStyle>
#include <QTreeWidget>

#include "hwrename.h"
#include "motor.h"
#include "msetup.h"

namespace {

// A menu caption shown as it stands: '&' marks no accelerator.
QString MenuText(const QByteArray &caption)
{
    // Qt reads a lone '&' in a title as an accelerator mark; doubling each one shows it literally,
    // so "A&B" becomes "A&&B" and is shown as "A&B".
    QString s = QString::fromUtf8(caption);
    s.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return s;
}

}   // namespace

using tavel::Alive;

// ---- Device menus --------------------------------------------------------------------------

void TDlgTavel::PopupMenuAt(const QPoint &viewportPos)
{
    // The global point is kept so that PmMenuPopup tests what lies under the right-click, not
    // where the cursor is by the time the menu opens.
    FPopupPoint = LvMotorList->viewport()->mapToGlobal(viewportPos);
    FPopupPointSet = true;
    PmMenu->popup(FPopupPoint);
}

void TDlgTavel::PmMenuPopup(QObject *)
{
    // The stored point serves one opening only; a menu opened some other way falls back to the
    // cursor position.
    const QPoint screen = FPopupPointSet ? FPopupPoint : QCursor::pos();
    FPopupPointSet = false;

    // The list's hit test at the point.
    QWidget *viewport = LvMotorList->viewport();
    const QPoint p = viewport->mapFromGlobal(screen);
    // Only Row and Nowhere change the motor entries; Outside and Icon leave them as the last
    // opening set them.
    enum class Hit { Row, Icon, Nowhere, Outside } hit = Hit::Outside;
    QTreeWidgetItem *row = nullptr;
    if (viewport->rect().contains(p)) {
        row = LvMotorList->itemAt(p);
        if (row == nullptr) {
            hit = Hit::Nowhere;
        } else {
            // The icon area is the first column's cell from its left edge, the icon width plus two
            // margins wide. With a 16 px icon and a focus margin of 2, the margin is 3 and the
            // area is 16 + 6 = 22 px wide.
            const QRect cell = LvMotorList->visualRect(
                LvMotorList->model()->index(LvMotorList->indexOfTopLevelItem(row), 0));
            const int margin = LvMotorList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, LvMotorList) +
                               1;
            const QRect icon(cell.left(), cell.top(), LvMotorList->iconSize().width() + 2 * margin, cell.height());
            hit = !row->icon(0).isNull() && icon.contains(p) ? Hit::Icon : Hit::Row;
        }
    }

    QAction *const motorEntries[] = {PmSetup, PmInitialize, PmReset, PmZero, PmRemove, PmRelease};
    if (hit == Hit::Row) {
        const std::string name = RowName(row);
        unsigned dev = 0, mot = 0;
        // When the row's motor is not found, PmInitialize keeps its earlier state, while the other
        // five entries are still enabled.
        if (_SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0) {
            char type[50] = {};
            const int code = _SM_GetType(dev, mot, type, sizeof type);
            // -1 is the call's failure, not a type: no homing then.
            PmInitialize->setEnabled(code != -1 && (code & kTypeBlock) != 0);
        }
        for (QAction *a : {PmSetup, PmReset, PmZero, PmRemove, PmRelease})
            a->setEnabled(true);
    } else if (hit == Hit::Nowhere) {
        for (QAction *a : motorEntries)
            a->setEnabled(false);
    }

    // One submenu per listed board, in discovery order; the count is asked
    // again before each board.
    for (unsigned i = 0; i < _GetDevicesCount(); ++i) {
        char name[10] = {};
        char serial[64] = {};
        if (!_GetDeviceName(i, name, sizeof name) || !_GetDeviceSernum(i, serial, sizeof serial))
            continue;
        // Submenus are matched by serial (the object name), so a board keeps its submenu when its
        // index or name changes, and only the caption is refreshed. No submenu is removed here,
        // and the enabled states of an existing submenu's entries are not touched again.
        const int k = FindDeviceMenu(serial);
        if (k < 0) {
            AddDeviceMenu(serial, name, _CheckDeviceConnection(i));
        } else if (QMenu *sub = QMenu::menuInAction(PmDev->actions().at(k))) {
            const QByteArray caption(name);
            if (sub->property("Caption").toByteArray() != caption) {
                sub->setProperty("Caption", caption);
                sub->setTitle(MenuText(caption));
            }
        }
    }
}

// The result is an index into PmDev's actions, the one that AddDeviceMenu appended for that
// serial, or -1 when there is none.
int TDlgTavel::FindDeviceMenu(const char *serial)
{
    const QString id = QString::fromLatin1(serial);
    const QList<QAction *> entries = PmDev->actions();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QMenu *sub = QMenu::menuInAction(entries[i]);
        if (sub != nullptr && sub->objectName() == id)
            return static_cast<int>(i);
    }
    return -1;
}

void TDlgTavel::AddDeviceMenu(const char *serial, const char *name, bool connected)
{
    auto *sub = new QMenu(PmDev);
    sub->setObjectName(QString::fromLatin1(serial));
    const QByteArray caption(name);
    sub->setProperty("Caption", caption);
    sub->setTitle(MenuText(caption));
    PmDev->addMenu(sub);
    struct Entry {
        const char *caption;
        int tag;   // -1: separator
    };
    static const Entry entries[] = {
        {"Open", 0},
        {"Close", 1},
        {"-", -1},
        {"Rename...", 2},
        {"-", -1},
        {"Add motor...", 3},
        {"Release all motors", 4},
    };
    for (const Entry &e : entries) {
        if (e.tag < 0) {
            sub->addSeparator();
            continue;
        }
        auto *a = new QAction(QString::fromLatin1(e.caption), sub);
        a->setProperty("Tag", e.tag);
        // Open is enabled only for a disconnected board and the other entries only for a connected
        // one; this is set only here, when the submenu is created.
        a->setEnabled(e.tag == 0 ? !connected : connected);
        // Each action is parented to its submenu, so DeviceMenuClick can reach the serial through
        // the action's parent.
        connect(a, &QAction::triggered, this, [this, a] { Dispatch([this, a] { DeviceMenuClick(a); }); });
        sub->addAction(a);
    }
}

void TDlgTavel::DeviceMenuClick(QObject *Sender)
{
    // The board is found again by the submenu's serial on each click, so a list that changed since
    // the menu was built still gives the right index; a serial no longer listed does nothing.
    auto *entry = qobject_cast<QAction *>(Sender);
    if (entry == nullptr)
        return;
    auto *sub = qobject_cast<QMenu *>(entry->parent());
    if (sub == nullptr)
        return;
    const QByteArray serial = sub->objectName().toLatin1();
    const int dev = _GetDeviceIndex(serial.constData());
    if (dev < 0)
        return;
    bool ok = false;
    const int tag = entry->property("Tag").toInt(&ok);
    if (!ok)
        return;
    switch (tag) {
    case 0: (void)_OpenDevice(static_cast<unsigned>(dev)); break;
    case 1: (void)_CloseDevice(static_cast<unsigned>(dev)); break;
    case 2: {
        // exec runs a nested event loop in which the window or the dialog may be destroyed, so
        // both are checked before use; deleting through a cleared QPointer deletes nothing.
        Alive self(this);
        QPointer<TDlgRename> dlg = new TDlgRename(this);
        _DlgRename = dlg;
        dlg->setWindowTitle(QStringLiteral("Rename ") + QString::fromUtf8(sub->property("Caption").toByteArray()));
        const int result = dlg->exec();
        if (self && dlg && result == QDialog::Accepted) {
            const QByteArray name = dlg->Edit1->text().toUtf8();
            // The board is looked up again: the list may have changed meanwhile.
            const int now = _GetDeviceIndex(serial.constData());
            if (now >= 0)
                (void)_RenameDevice(static_cast<unsigned>(now), name.constData());
        }
        delete dlg.data();
        _DlgRename = nullptr;
        break;
    }
    case 3:
        // The motor setup started from this submenu gets -1, whereas the setup from a double click
        // records the removed row's index.
        FInsertIndex = -1;
        (void)_SM_Setup(static_cast<unsigned>(dev), -1, nullptr);
        break;
    case 4: (void)_SM_Release(static_cast<unsigned>(dev), 0); break;
    default: break;
    }
}
