// Tavelwindow.cpp - the control window and its motor list: the form and its
// event bindings, the rows, the 500 ms refresh of the list and the side panel,
// and the window's close. Its motor commands are in Tavelcommands.cpp, its
// device menus in Taveldevmenus.cpp, the window exports in Tavelexports.cpp.
#include "Tavelwindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "formmetrics.h"
#include "hardware.h"
#include "motor.h"
#include "msetup.h"

namespace {

// Shut-downs from threads other than the window's (CloseFromOtherThread),
// counted. A window stops refreshing once the count differs from the one it
// was created under. The refresh checks that under WindowLock around its
// device-list calls that may open boards (StillRefreshing), and the count is
// raised under the same lock, so once a shut-down has raised it no refresh is
// running and none starts. See the lock order in hardware.h. It guards no
// field (the count is atomic); the analysis checks that it is taken before the
// device list's lock.
kx::Mutex WindowLock ACQUIRED_BEFORE(DeviceListLock);
std::atomic<unsigned> OtherThreadCloses{0};

// Item data of a row of LvMotorList (column 0).
constexpr int kSerialRole = Qt::UserRole;      // quintptr: const char* into FSerials
constexpr int kNameRole = Qt::UserRole + 1;    // QByteArray: the motor name's bytes
constexpr int kImageRole = Qt::UserRole + 2;   // int: MotorStateIcon

constexpr int kColumns = 14;

const char *const kColumnTitles[kColumns] = {
    "Name", "Device", "Address",      "Type",          "Position",      "Destination", "Length",
    "Coef", "Offset", "Acceleration", "Min step time", "Max step time", "Half steps",  "Auto release",
};
const int kColumnWidths[kColumns] = {60, 60, 40, 90, 65, 65, 70, 70, 70, 75, 80, 80, 65, 75};

QString G6(double v) { return QString::fromStdString(msetup::FormatG6(v)); }

// A 16 x 16 lamp of the given colour.
QIcon Lamp(const QColor &colour)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(6, 6), 8);
    g.setColorAt(0, colour.lighter(170));
    g.setColorAt(1, colour.darker(130));
    p.setBrush(g);
    p.setPen(QPen(colour.darker(200), 1));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.end();
    // The same picture on a selected row: the style would tint it otherwise.
    QIcon icon;
    icon.addPixmap(pm, QIcon::Normal);
    icon.addPixmap(pm, QIcon::Selected);
    return icon;
}

QLabel *MakeLabel(QWidget *parent, const char *name, const QString &text, int x, int y, int w = -1)
{
    auto *l = new QLabel(text, parent);
    if (name != nullptr)
        l->setObjectName(QString::fromLatin1(name));
    if (w < 0) {
        l->adjustSize();
        l->move(x, y);
    } else {
        l->setGeometry(x, y, w, 13);
    }
    return l;
}

QPushButton *MakeButton(QWidget *parent, const char *name, const char *text, int x, int y, int w)
{
    auto *b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, w, 21);
    b->setAutoDefault(false);
    return b;
}

}   // namespace

using tavel::Alive;

// ---- Form ------------------------------------------------------------------------

TDlgTavel::TDlgTavel(QWidget *Owner) : QWidget(Owner, Qt::Window)
{
    setObjectName(QStringLiteral("DlgTavel"));
    setAttribute(Qt::WA_QuitOnClose, false);   // closing only hides it
    BuildForm();
    BuildMenu();

    // Event bindings. Every handler runs through the window's event dispatch.
    connect(Timer, &QTimer::timeout, this, [this] { Dispatch([this] { TimerTimer(Timer); }); });
    connect(LvMotorList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected, const QItemSelection &deselected) {
                Dispatch([&] {
                    for (const QModelIndex &ix : deselected.indexes())
                        if (ix.column() == 0)
                            LvMotorListSelectItem(LvMotorList, LvMotorList->topLevelItem(ix.row()), false);
                    for (const QModelIndex &ix : selected.indexes())
                        if (ix.column() == 0)
                            LvMotorListSelectItem(LvMotorList, LvMotorList->topLevelItem(ix.row()), true);
                });
            });
    LvMotorList->viewport()->installEventFilter(this);
    connect(LvMotorList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) { PopupMenuAt(pos); });
    connect(EbDestination, &QLineEdit::textChanged, this,
            [this] { Dispatch([this] { EbDestinationChange(EbDestination); }); });
    connect(BttnSet, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnSetClick(BttnSet); }); });
    connect(BttnMoveAbs, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnMoveAbsClick(BttnMoveAbs); }); });
    connect(BttnMoveRel, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnMoveAbsClick(BttnMoveRel); }); });
    connect(BttnStop, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnStopClick(BttnStop); }); });
    // A change of the box's state, by a click or by the program, is its click.
    connect(ChBZero, &QCheckBox::toggled, this, [this] { Dispatch([this] { ChBZeroClick(ChBZero); }); });
    connect(BttnRun, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnRunClick(BttnRun); }); });
    connect(BttnStopAll, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnStopAllClick(BttnStopAll); }); });
    connect(PmMenu, &QMenu::aboutToShow, this, [this] { Dispatch([this] { PmMenuPopup(PmMenu); }); });
    connect(PmRelAll, &QAction::triggered, this, [this] { Dispatch([this] { PmRelAllClick(PmRelAll); }); });
    connect(PmSetup, &QAction::triggered, this, [this] { Dispatch([this] { LvMotorListDblClick(PmSetup); }); });
    connect(PmInitialize, &QAction::triggered, this, [this] { Dispatch([this] { PmInitializeClick(PmInitialize); }); });
    connect(PmZero, &QAction::triggered, this, [this](bool checked) {
        // A click on the entry leaves its check mark as it was.
        PmZero->setChecked(!checked);
        Dispatch([this] { PmZeroClick(PmZero); });
    });
    connect(PmReset, &QAction::triggered, this, [this] { Dispatch([this] { PmResetClick(PmReset); }); });
    connect(PmRelease, &QAction::triggered, this, [this] { Dispatch([this] { PmReleaseClick(PmRelease); }); });
    connect(PmRemove, &QAction::triggered, this, [this] { Dispatch([this] { PmRemoveClick(PmRemove); }); });

    FClosed = false;
    FInsertIndex = -1;
    FCloseCount = OtherThreadCloses.load(std::memory_order_acquire);
    ClearInfo();
    Timer->start();
}

TDlgTavel::~TDlgTavel()
{
    if (_DlgTavel == this)
        _DlgTavel = nullptr;
    Timer->stop();
    FormDestroy(this);
}

void TDlgTavel::BuildForm()
{
    setWindowTitle(QStringLiteral("TRUV - Stepper Motor Control Unit"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    resize(941, 414);
    setMinimumSize(490, 390);

    ImageList1 = {Lamp(QColor(220, 30, 30)), Lamp(QColor(30, 190, 40)), Lamp(QColor(240, 210, 20))};
    setWindowIcon(ImageList1[1]);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    LvMotorList = new QTreeWidget(this);
    LvMotorList->setObjectName(QStringLiteral("LvMotorList"));
    LvMotorList->resize(711, 380);
    LvMotorList->setColumnCount(kColumns);
    QStringList titles;
    for (const char *t : kColumnTitles)
        titles << QString::fromLatin1(t);
    LvMotorList->setHeaderLabels(titles);
    LvMotorList->setRootIsDecorated(false);
    LvMotorList->setItemsExpandable(false);
    LvMotorList->setUniformRowHeights(true);
    LvMotorList->setSelectionMode(QAbstractItemView::SingleSelection);
    LvMotorList->setSelectionBehavior(QAbstractItemView::SelectRows);
    LvMotorList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LvMotorList->setAllColumnsShowFocus(true);
    LvMotorList->setIconSize(QSize(16, 16));
    LvMotorList->setContextMenuPolicy(Qt::CustomContextMenu);
    FitColumns();
    {
        // The selection stays visible when the list loses the focus.
        QPalette pal = LvMotorList->palette();
        pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     pal.color(QPalette::Active, QPalette::HighlightedText));
        LvMotorList->setPalette(pal);
    }
    layout->addWidget(LvMotorList, 1);

    // The side panel. Its pixel positions hold while the texts fit at the
    // window's font; where they don't, values go right of the widest caption,
    // and controls and the panel grow to the longest text they show.
    const QFontMetrics fm = fontMetrics();
    const int lineH = std::max(13, fm.height());
    const int rowH = std::max(16, lineH + 3);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    layout->addWidget(Panel1);
    auto *side = new QVBoxLayout(Panel1);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);

    Panel2 = new QFrame(Panel1);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    side->addWidget(Panel2);
    side->addStretch(1);

    // The info labels: captions at x 24, values at x 128, one row every 16 px.
    struct InfoRow {
        const char *caption;
        const char *name;
        QLabel **label;
    };
    const InfoRow rows[] = {
        {"Device:", "LDev", &LDev},
        {"Address:", "LAddr", &LAddr},
        {"Type motor:", "LTyp", &LTyp},
        {"Lenght:", "LLen", &LLen},
        {"Coef", "LCoef", &LCoef},
        {"Offset:", "LOff", &LOff},
        {"Acceleration lenght:", "LAccel", &LAccel},
        {"Min step time:", "LMin", &LMin},
        {"Max step time:", "LMax", &LMax},
        {"Half steps:", "LSteps", &LSteps},
        {"Auto release:", "LFix", &LFix},
    };
    int captionW = 0;
    for (const InfoRow &r : rows)
        captionW = std::max(captionW, fm.horizontalAdvance(QString::fromLatin1(r.caption)));
    const int valueX = std::max(128, 24 + captionW + 6);
    const int valueW = std::max(
        90, formmetrics::WidestText(fm, formmetrics::MotorTypeNames() + formmetrics::NumberSamples() +
                                            QStringList{QStringLiteral("Unplugged"), formmetrics::BoardNameSample()}));
    int y = 16;
    int n = 1;
    for (const InfoRow &r : rows) {
        MakeLabel(Panel2, QStringLiteral("Label%1").arg(n++).toLatin1().constData(), QString::fromLatin1(r.caption), 24,
                  y);
        *r.label = MakeLabel(Panel2, r.name, QString::fromLatin1(r.name), valueX, y, valueW);
        (*r.label)->resize(valueW, lineH);
        y += rowH;
    }
    const int infoW = valueX + valueW + 4;

    // "Move to...": three columns (captions and Move abs / position, target
    // edit and Move rel / Zero, Set target and Stop), 7 px apart.
    GroupBox1 = new QGroupBox(QStringLiteral("Move to..."), Panel2);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    QLabel *positionCaption = MakeLabel(GroupBox1, "Label12", QStringLiteral("Position:"), 16, 24);
    LPos = MakeLabel(GroupBox1, "LPos", QStringLiteral("LPos"), 80, 24, 62);
    QFont bold = LPos->font();
    bold.setBold(true);
    LPos->setFont(bold);
    LPosReal = MakeLabel(GroupBox1, "LPosReal", QStringLiteral("LPosReal"), 80, 40, 62);
    Panel3 = new QFrame(GroupBox1);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    ChBZero = new QCheckBox(QStringLiteral("Zero"), Panel3);
    ChBZero->setObjectName(QStringLiteral("ChBZero"));
    QLabel *destinationCaption = MakeLabel(GroupBox1, "Label13", QStringLiteral("Destination:"), 16, 76);
    EbDestination = new QLineEdit(QStringLiteral("0"), GroupBox1);
    EbDestination->setObjectName(QStringLiteral("EbDestination"));
    EbDestination->resize(57, 21);
    BttnSet = MakeButton(GroupBox1, "BttnSet", "Set target", 144, 68, 59);
    BttnMoveAbs = MakeButton(GroupBox1, "BttnMoveAbs", "Move abs", 16, 106, 57);
    BttnMoveRel = MakeButton(GroupBox1, "BttnMoveRel", "Move rel", 80, 106, 57);
    BttnStop = MakeButton(GroupBox1, "BttnStop", "Stop", 144, 106, 57);

    const int moveAbsW = formmetrics::ButtonWidth(BttnMoveAbs, 57);
    const int col2X = std::max(
        {80, 16 + std::max(positionCaption->width(), destinationCaption->width()) + 6, 16 + moveAbsW + 7});
    const int posW = std::max(62, formmetrics::WidestText(LPos->fontMetrics(), formmetrics::NumberSamples()));
    const int editW = formmetrics::EditWidth(EbDestination, formmetrics::NumberSamples(), 57);
    const int moveRelW = formmetrics::ButtonWidth(BttnMoveRel, 57);
    const int col3X = std::max({144, col2X + posW + 2, col2X + editW + 7, col2X + moveRelW + 7});
    const int zeroW = formmetrics::CheckBoxWidth(ChBZero, 57);
    const int setW = formmetrics::ButtonWidth(BttnSet, 59);
    const int stopW = formmetrics::ButtonWidth(BttnStop, 57);
    const int groupW = std::max(222, col3X + std::max({zeroW, setW, stopW}) + 19);
    BttnMoveAbs->resize(moveAbsW, 21);
    LPos->setGeometry(col2X, 24, posW, lineH);
    LPosReal->setGeometry(col2X, 40, posW, lineH);
    EbDestination->move(col2X, 68);
    EbDestination->resize(editW, 21);
    BttnMoveRel->setGeometry(col2X, 106, moveRelW, 21);
    Panel3->setGeometry(col3X, 24, zeroW, 17);
    ChBZero->setGeometry(0, 0, zeroW, 17);
    BttnSet->setGeometry(col3X, 68, setW, 21);
    BttnStop->setGeometry(col3X, 106, stopW, 21);

    const int panelW = std::max(infoW, groupW);
    const int groupY = std::max(348 - 142, y + 14);
    GroupBox1->setGeometry(0, groupY, panelW, 142);
    Panel1->setFixedWidth(panelW);
    Panel2->setFixedSize(panelW, groupY + 142);
    setTabOrder(EbDestination, BttnSet);
    setTabOrder(BttnSet, BttnMoveAbs);
    setTabOrder(BttnMoveAbs, BttnStop);
    setTabOrder(BttnStop, BttnMoveRel);
    setTabOrder(BttnMoveRel, ChBZero);

    // Run All / Stop All, kept at the bottom edge.
    auto *bottom = new QWidget(Panel1);
    bottom->setFixedSize(panelW, 32);
    side->addWidget(bottom);
    BttnRun = MakeButton(bottom, "BttnRun", "Run All", 32, 7, 75);
    BttnStopAll = MakeButton(bottom, "BttnStopAll", "Stop All", 126, 7, 75);
    BttnRun->resize(formmetrics::ButtonWidth(BttnRun, 75), 21);
    BttnStopAll->setGeometry(std::max(126, BttnRun->geometry().right() + 20), 7,
                             formmetrics::ButtonWidth(BttnStopAll, 75), 21);

    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    Timer->setInterval(500);
}

void TDlgTavel::FitColumns()
{
    // A row of the longest texts each column shows, measured as the list
    // measures its rows, then taken away again.
    QStringList sample = {formmetrics::MotorNameSample(), formmetrics::BoardNameSample(), QStringLiteral("Unplugged")};
    const QFontMetrics fm = LvMotorList->fontMetrics();
    QString type;
    for (const QString &t : formmetrics::MotorTypeNames())
        if (fm.horizontalAdvance(t) > fm.horizontalAdvance(type))
            type = t;
    QString number;
    for (const QString &t : formmetrics::NumberSamples())
        if (fm.horizontalAdvance(t) > fm.horizontalAdvance(number))
            number = t;
    sample << type;
    for (int k = 0; k < 5; ++k)
        sample << number;
    sample << QStringLiteral("-128") << QStringLiteral("65535") << QStringLiteral("65535") << QStringLiteral("Off")
           << QStringLiteral("Off");
    auto *row = new QTreeWidgetItem(sample);
    row->setIcon(0, ImageList1[1]);
    LvMotorList->addTopLevelItem(row);
    QAbstractItemView *view = LvMotorList;
    for (int c = 0; c < kColumns; ++c)
        LvMotorList->setColumnWidth(
            c, std::max({kColumnWidths[c], LvMotorList->header()->sectionSizeHint(c), view->sizeHintForColumn(c)}));
    delete row;
}

void TDlgTavel::BuildMenu()
{
    PmMenu = new QMenu(this);
    PmMenu->setObjectName(QStringLiteral("PmMenu"));
    PmDev = new QMenu(QStringLiteral("Devices"), PmMenu);
    PmDev->setObjectName(QStringLiteral("PmDev"));
    PmMenu->addMenu(PmDev);
    auto entry = [this](const char *name, const char *caption, const QKeySequence &key, bool enabled) {
        auto *a = new QAction(QString::fromLatin1(caption), PmMenu);
        a->setObjectName(QString::fromLatin1(name));
        if (!key.isEmpty()) {
            a->setShortcut(key);
            a->setShortcutContext(Qt::WidgetShortcut);
        }
        a->setEnabled(enabled);
        PmMenu->addAction(a);
        // The popup's shortcuts work while the list has the focus.
        LvMotorList->addAction(a);
        return a;
    };
    PmRelAll = entry("PmRelAll", "Release all", QKeySequence(), true);
    N1 = PmMenu->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    PmSetup = entry("PmSetup", "Setup", QKeySequence(Qt::CTRL | Qt::Key_S), false);
    PmInitialize = entry("PmInitialize", "Initialize", QKeySequence(Qt::CTRL | Qt::Key_I), false);
    PmZero = entry("PmZero", "Set zero", QKeySequence(Qt::CTRL | Qt::Key_Z), false);
    PmZero->setCheckable(true);
    PmReset = entry("PmReset", "Reset", QKeySequence(Qt::CTRL | Qt::Key_R), false);
    PmRelease = entry("PmRelease", "Release", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R), false);
    PmRemove = entry("PmRemove", "Remove", QKeySequence(Qt::SHIFT | Qt::Key_Delete), false);
}

void TDlgTavel::closeEvent(QCloseEvent *event)
{
    CloseAction action = CloseAction::caHide;
    FormClose(this, action);
    switch (action) {
    case CloseAction::caNone: event->ignore(); break;
    case CloseAction::caMinimize:
        event->ignore();
        showMinimized();
        break;
    case CloseAction::caHide:
    case CloseAction::caFree: event->accept(); break;
    }
}

void TDlgTavel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (FFirstShow) {
        FFirstShow = false;
        // 941 x 414 is the size with the frame, known once the window is shown.
        const QSize frame = frameGeometry().size() - size();
        resize(QSize(941, 414) - frame);
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect r = frameGeometry();
            r.moveCenter(screen->availableGeometry().center());
            move(r.topLeft());
        }
    }
    // Shown again after the user closed it: the refresh resumes.
    FClosed = false;
}

bool TDlgTavel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == LvMotorList->viewport() && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        Alive self(this);
        Dispatch([this] { LvMotorListDblClick(LvMotorList); });
        // The window was closed for good while the setup dialog ran: the event
        // must go no further.
        if (!self)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TDlgTavel::CloseForGood()
{
    if (_DlgTavel == this)
        _DlgTavel = nullptr;
    if (FHandlerDepth == 0) {
        delete this;
        return;
    }
    if (FRetired)
        return;
    FRetired = true;
    FClosed = true;
    Timer->stop();
    hide();
    // Its open boxes and dialogs return from their loops, its menus close.
    for (QDialog *d : findChildren<QDialog *>())
        if (d->isVisible())
            d->reject();
    for (QMenu *m : findChildren<QMenu *>())
        if (m->isVisible())
            m->hide();
}

bool TDlgTavel::Report(const std::string &text, const std::string &title, MsgIcon icon)
{
    Alive self(this);
    KxMessageBox(this, text, title, icon);
    return static_cast<bool>(self);
}

// ---- Rows --------------------------------------------------------------------------

std::string TDlgTavel::RowName(const QTreeWidgetItem *row)
{
    return row->data(0, kNameRole).toByteArray().toStdString();
}

const char *TDlgTavel::RowSerial(const QTreeWidgetItem *row)
{
    const auto p = row->data(0, kSerialRole).value<quintptr>();
    return p != 0 ? reinterpret_cast<const char *>(p) : "";
}

int TDlgTavel::ImageIndex(const QTreeWidgetItem *row)
{
    bool ok = false;
    const int v = row->data(0, kImageRole).toInt(&ok);
    return ok ? v : -1;
}

void TDlgTavel::SetImageIndex(QTreeWidgetItem *row, int index)
{
    row->setData(0, kImageRole, index);
    row->setIcon(0, index >= 0 && index < ImageList1.size() ? ImageList1[index] : QIcon());
}

QString TDlgTavel::SubItem(const QTreeWidgetItem *row, int k) { return row->text(k + 1); }

void TDlgTavel::SetCell(QTreeWidgetItem *row, int k, const QString &text)
{
    if (row->text(k + 1) != text)
        row->setText(k + 1, text);
}

void TDlgTavel::SetRowName(QTreeWidgetItem *row, const std::string &name)
{
    row->setData(0, kNameRole, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
    row->setText(0, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

std::vector<QTreeWidgetItem *> TDlgTavel::SelectedRows() const
{
    std::vector<QTreeWidgetItem *> rows;
    const int n = LvMotorList->topLevelItemCount();
    for (int i = 0; i < n; ++i) {
        QTreeWidgetItem *row = LvMotorList->topLevelItem(i);
        if (row->isSelected())
            rows.push_back(row);
    }
    return rows;
}

// ---- Refresh ---------------------------------------------------------------------------

void TDlgTavel::ClearInfo()
{
    for (QLabel *l : {LDev, LAddr, LTyp, LPos, LLen, LCoef, LOff, LAccel, LMin, LMax, LPosReal, LSteps, LFix})
        l->setText(QString());
    EbDestination->setText(QStringLiteral("0"));
}

bool TDlgTavel::Stopped() const { return FCloseCount != OtherThreadCloses.load(std::memory_order_acquire); }

bool TDlgTavel::StillRefreshing(const std::function<void()> &call)
{
    kx::LockGuard<kx::Mutex> lock(WindowLock);
    if (Stopped())
        return false;
    call();
    return true;
}

void TDlgTavel::CloseFromOtherThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (qobject_cast<QApplication *>(app) == nullptr)
        return;   // no application, no window
    {
        std::unique_lock<kx::Mutex> lock(WindowLock, std::defer_lock);
        // A host handler inside a tick doesn't wait for a refresh in progress:
        // that refresh may be starting the tick and so waiting for this thread.
        if (OnTickThread())
            (void)lock.try_lock();
        else
            lock.lock();
        OtherThreadCloses.fetch_add(1, std::memory_order_acq_rel);
    }
    QMetaObject::invokeMethod(
        app,
        [] {
            if (_DlgTavel != nullptr && _DlgTavel->Stopped()) {
                TDlgTavel *w = _DlgTavel;
                _DlgTavel = nullptr;
                w->CloseForGood();
            }
        },
        Qt::QueuedConnection);
}

void TDlgTavel::TimerTimer(QObject *)
{
    if (FClosed)
        return;
    if (!StillRefreshing([] { (void)_RefreshDevices(); }))
        return;
    RefreshMotorList();
    UpdateMotorIcons();
}

void TDlgTavel::RefreshMotorList()
{
    Alive self(this);
    unsigned n = 0;
    if (!StillRefreshing([&n] { n = _GetDevicesCount(); }))
        return;
    for (unsigned d = 0; d < n; ++d) {
        char serial[64] = {};
        char name[10] = {};
        (void)_GetDeviceSernum(d, serial, sizeof serial);
        (void)_GetDeviceName(d, name, sizeof name);
        const QString boardName = QString::fromUtf8(name);
        const int c = _SM_GetCount(d);
        for (unsigned m = 0; c > 0 && m < static_cast<unsigned>(c); ++m) {
            SMotorSettings info;
            std::memset(&info, 0, sizeof info);
            (void)_SM_GetInfo(d, m, &info);
            const std::string motorName(info.Name, strnlen(info.Name, sizeof info.Name));

            QTreeWidgetItem *row;
            int index = 0;
            if (FindMotorItem(serial, motorName, index)) {
                row = LvMotorList->topLevelItem(index);
            } else {
                row = new QTreeWidgetItem();
                for (int k = 1; k < kColumns; ++k)
                    row->setText(k, QString());
                if (FInsertIndex < 0) {
                    LvMotorList->addTopLevelItem(row);
                } else {
                    LvMotorList->insertTopLevelItem(std::min(FInsertIndex, LvMotorList->topLevelItemCount()), row);
                    FInsertIndex = -1;
                }
                FSerials.emplace_back(serial);
                row->setData(0, kSerialRole,
                             QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(FSerials.back().c_str())));
                SetImageIndex(row, 1);
                // The new row takes the focus and the selection; the selection
                // handler runs now, while its cells are still empty.
                LvMotorList->setCurrentItem(row);
                if (!self)
                    return;
            }

            if (RowName(row) != motorName || row->data(0, kNameRole).isNull())
                SetRowName(row, motorName);

            const double position = _SM_GetPosition(d, m);
            const QString positionText = G6(position);
            SetCell(row, 0, boardName);
            SetCell(row, 1, info.Address == 0 ? QStringLiteral("Unplugged") : QString::number(info.Address));
            SetCell(row, 2, QString::fromLatin1(GetMotorTypeName(info.TypeCode)));
            SetCell(row, 3, positionText);
            if (row->isSelected()) {
                LPos->setText(positionText);
                LPosReal->setText(G6(_SM_GetRealPosition(d, m)));
            }
            SetCell(row, 4, G6(_SM_GetTarget(d, m)));
            // A coefficient of 0 makes every length read 0, as every position does.
            const double coefficient = info.Coefficient;
            SetCell(row, 5, G6(coefficient == 0.0 ? 0.0 : static_cast<double>(info.TravelLength) / coefficient));
            SetCell(row, 6, G6(coefficient));
            SetCell(row, 7, G6(info.StartPosition));
            SetCell(row, 8, QString::number(info.AccelLength));
            SetCell(row, 9, QString::number(info.MinStepTime));
            SetCell(row, 10, QString::number(info.MaxStepTime));
            SetCell(row, 11, info.HalfSteps != 0 ? QStringLiteral("On") : QStringLiteral("Off"));
            SetCell(row, 12, info.AutoRelease != 0 ? QStringLiteral("On") : QStringLiteral("Off"));
        }
    }
}

bool TDlgTavel::FindMotorItem(const char *serial, const std::string &name, int &index)
{
    const int n = LvMotorList->topLevelItemCount();
    if (n == 0)
        return false;
    for (int i = 0; i < n; ++i) {
        const QTreeWidgetItem *row = LvMotorList->topLevelItem(i);
        if (std::strcmp(RowSerial(row), serial) == 0 && RowName(row) == name) {
            index = i;
            return true;
        }
    }
    index = 0;
    return false;
}

void TDlgTavel::UpdateMotorIcons()
{
    const int n = LvMotorList->topLevelItemCount();
    for (int i = 0; i < n && i < LvMotorList->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = LvMotorList->topLevelItem(i);
        const std::string name = RowName(row);
        unsigned d = 0, m = 0;
        int icon = 0;
        if (_SM_GetIndex(&d, &m, name.c_str(), RowSerial(row), -1) > 0 && _CheckDeviceConnection(d))
            icon = _SM_IsRunning(d, m) ? 2 : 1;
        SetImageIndex(row, icon);
    }
}

void TDlgTavel::LvMotorListSelectItem(QObject *, QTreeWidgetItem *Item, bool Selected)
{
    if (!Selected || Item == nullptr)
        return;
    LDev->setText(SubItem(Item, 0));
    LAddr->setText(SubItem(Item, 1));
    LTyp->setText(SubItem(Item, 2));
    LPos->setText(SubItem(Item, 3));
    LLen->setText(SubItem(Item, 5));
    LCoef->setText(SubItem(Item, 6));
    LOff->setText(SubItem(Item, 7));
    LAccel->setText(SubItem(Item, 8));
    LMin->setText(SubItem(Item, 9));
    LMax->setText(SubItem(Item, 10));
    LSteps->setText(SubItem(Item, 11));
    LFix->setText(SubItem(Item, 12));
    EbDestination->setText(SubItem(Item, 3));
}

void TDlgTavel::FormClose(QObject *, CloseAction &) { FClosed = true; }

void TDlgTavel::FormDestroy(QObject *)
{
    // The rows refer to the serial entries: the list goes first.
    if (LvMotorList != nullptr) {
        LvMotorList->selectionModel()->disconnect(this);
        LvMotorList->viewport()->removeEventFilter(this);
        delete LvMotorList;
        LvMotorList = nullptr;
    }
    FSerials.clear();
}
