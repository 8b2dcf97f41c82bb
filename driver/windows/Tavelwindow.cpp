// Tavelwindow.cpp - the control window: its form, the 500 ms refresh of the
// motor list, the motor commands of the "Move to..." group and of the popup
// menu, the per-board device submenus with the rename dialog, and the window
// and shut-down exports of the library.
#include "Tavelwindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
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
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <stdexcept>
#include <stdlib.h>

#include "formmetrics.h"
#include "hardware.h"
#include "hwrename.h"
#include "lifetime.h"
#include "motor.h"
#include "msetup.h"

// The one window the exports show and close. It is cleared by the destructor, by CloseForGood, by
// _CloseSetupWin, by the queued close of CloseFromOtherThread and at the application's end, so a
// non-null value is always a live window.
TDlgTavel *_DlgTavel = nullptr;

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
// Only CloseFromOtherThread increases it. A window created after such a shut-down takes the new
// value, so it refreshes normally; only windows created before the increase read as Stopped.
std::atomic<unsigned> OtherThreadCloses{0};

// Item data of a row of LvMotorList (column 0).
constexpr int kSerialRole = Qt::UserRole;      // quintptr: const char* into FSerials
// The raw bytes of the motor name. RowName compares them with the name read from the board byte
// for byte, whatever column 0's decoded text shows.
constexpr int kNameRole = Qt::UserRole + 1;    // QByteArray: the motor name's bytes
// The index into ImageList1 stored by SetImageIndex: 0 red, 1 green, 2 yellow.
// ForEachSelectedMotor treats 0 and a missing value as an unplugged motor.
constexpr int kImageRole = Qt::UserRole + 2;   // int: MotorStateIcon

// Column 0 holds the name; SubItem and SetCell add one to their index, so their k runs from 0
// (Device) to 12 (Auto release).
constexpr int kColumns = 14;

// In column order. The same index picks the width from kColumnWidths.
const char *const kColumnTitles[kColumns] = {
    "Name", "Device", "Address",      "Type",          "Position",      "Destination", "Length",
    "Coef", "Offset", "Acceleration", "Min step time", "Max step time", "Half steps",  "Auto release",
};
// Minimum widths in pixels. FitColumns widens any column whose header or longest content needs
// more.
const int kColumnWidths[kColumns] = {60, 60, 40, 90, 65, 65, 70, 70, 70, 75, 80, 80, 65, 75};

// Shown by every command that needs a selected row and finds none.
constexpr char kSelectMotor[] = "You must select motor from the list!";
constexpr char kError[] = "Error";
// Appended by ForEachSelectedMotor after its phrase and the motor name, so it starts by closing
// that sentence.
constexpr char kUnplugged[] = "!\nDevice is unpluged";
constexpr char kCantReset[] = "Can't reset";
// Shared by PmZeroClick and PmResetClick when the board refuses.
constexpr char kResetRunning[] = "Attempt to reset running motor failed.\rStop the motor before reset please.";

// The error a command lets escape when a text is not a floating point number.
class EConvertError : public std::runtime_error {
public:
    // Dispatch catches it as a std::exception and shows this text in its error box.
    explicit EConvertError(const std::string &text) : std::runtime_error(text) {}
};

using msetup::CLocale;
using msetup::CLocaleScope;
using msetup::OnGuiThread;

// Formats the list cells and the position labels through msetup::FormatG6. Its std::string result
// is read as UTF-8.
QString G6(double v) { return QString::fromStdString(msetup::FormatG6(v)); }

// A 16 x 16 lamp of the given colour.
QIcon Lamp(const QColor &colour)
{
    // The pixmap is cleared to transparent first, so only the disc is drawn on the row's
    // background.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient's centre sits up and to the left of the disc's middle, at (6, 6) with radius 8,
    // so the light spot falls off-centre.
    QRadialGradient g(QPointF(6, 6), 8);
    g.setColorAt(0, colour.lighter(170));
    g.setColorAt(1, colour.darker(130));
    p.setBrush(g);
    p.setPen(QPen(colour.darker(200), 1));
    // Inset by 1.5 so the 1 px pen is centred on pixel centres and stays inside the 16 x 16
    // pixmap: it covers x 1 to 15.
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.end();
    // The same picture on a selected row: the style would tint it otherwise.
    QIcon icon;
    icon.addPixmap(pm, QIcon::Normal);
    icon.addPixmap(pm, QIcon::Selected);
    // ImageList1 holds these in the order red, green, yellow, and SetImageIndex picks from it by
    // index.
    return icon;
}

// Watches the window across a call that may close it: false once the window
// was destroyed or closed for good meanwhile (the caller must return at once).
class Alive {
public:
    // QPointer goes null when the window is destroyed; Retired covers a window closed for good
    // whose deletion is still deferred.
    explicit Alive(TDlgTavel *w) : w_(w) {}
    // True only while the window both exists and is not retired.
    explicit operator bool() const { return w_ && !w_->Retired(); }
    bool operator!() const { return !static_cast<bool>(*this); }

private:
    // Null once the window's QObject is destroyed, so no pointer into freed memory is ever read.
    QPointer<TDlgTavel> w_;
};

// A menu caption shown as it stands: '&' marks no accelerator.
QString MenuText(const QByteArray &caption)
{
    // The caption is stored as bytes and read as UTF-8.
    QString s = QString::fromUtf8(caption);
    // Qt menus show "&&" as one literal ampersand. For example, "A&B" becomes "A&&B" and shows as
    // "A&B".
    s.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return s;
}

// A negative w sizes the label to its text. Otherwise the label gets that width and a height of
// 13, which BuildForm later replaces with the font's line height for the info values.
QLabel *MakeLabel(QWidget *parent, const char *name, const QString &text, int x, int y, int w = -1)
{
    auto *l = new QLabel(text, parent);
    if (name != nullptr)
        l->setObjectName(QString::fromLatin1(name));
    if (w < 0) {
        l->adjustSize();
        l->move(x, y);
    } else {
        // A fixed width, so the value labels line up in one column whatever text they get later.
        l->setGeometry(x, y, w, 13);
    }
    return l;
}

// Buttons are 21 px high. BuildForm later widens them to their text through
// formmetrics::ButtonWidth.
QPushButton *MakeButton(QWidget *parent, const char *name, const char *text, int x, int y, int w)
{
    auto *b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, w, 21);
    // The button does not become the default button when it takes the focus.
    b->setAutoDefault(false);
    return b;
}

}   // namespace

// ---- Number texts --------------------------------------------------------------

QString tavel::DecimalSeparator()
{
    // The default QLocale, the same locale that TextToFloat reads and FloatToStr writes.
    const QString sep = QLocale().decimalPoint();
    // Falls back to "." when the locale gives no separator.
    return sep.isEmpty() ? QStringLiteral(".") : sep;
}

// Returns sscanf's count. It is 1 when the text begins, after white space, with a number; 0 when
// it begins otherwise; EOF when it is empty or blank. EbDestinationChange relies on that third
// case to end its loop. Examples: "12abc" gives 1, "abc" gives 0, "" gives EOF.
int tavel::ScanFloat(const QString &text, float *value)
{
    const QByteArray bytes = text.toUtf8();
    float v = 0.0f;
    int n;
    {
        CLocaleScope c;
        // The scan stops at the first character that cannot continue the number, so trailing text
        // is ignored: "2.5mm" reads 2.5.
        n = std::sscanf(bytes.constData(), "%g", &v);
    }
    // *value changes only on a successful scan, so on failure the caller's starting value stays.
    if (n == 1 && value != nullptr)
        *value = v;
    return n;
}

// Strict parse: optional spaces, an optional sign, digits with at most one locale separator, an
// optional exponent with at least one digit, optional spaces, nothing else. The number is rebuilt
// in C form in buf. With the separator ",", the text " -1,5e3 " gives buf "-1.5e3" and the value
// -1500.
bool tavel::TextToFloat(const QString &text, double *value)
{
    const QString sep = DecimalSeparator();
    const qsizetype n = text.size();
    qsizetype i = 0;
    std::string buf;   // the number in C form
    // The bounds check makes any index past the end count as a non-digit.
    auto digit = [&](qsizetype k) { return k < n && text[k] >= QLatin1Char('0') && text[k] <= QLatin1Char('9'); };
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        buf += static_cast<char>(text[i++].unicode());
    int digits = 0;
    bool separator = false;
    for (;;) {
        if (digit(i)) {
            buf += static_cast<char>(text[i++].unicode());
            ++digits;
        } else if (!separator && QStringView(text).mid(i).startsWith(sep)) {
            // A second separator fails this test and ends the loop. "1.2.3" then stops at the
            // second "." and is rejected below.
            buf += '.';
            separator = true;
            i += sep.size();
        } else {
            break;
        }
    }
    // A text with no digits before the exponent, such as "." or "-", is no number. ",5" counts as
    // one digit and gives 0.5.
    if (digits == 0)
        return false;
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        buf += 'e';
        ++i;
        if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
            buf += static_cast<char>(text[i++].unicode());
        int exponentDigits = 0;
        while (digit(i)) {
            buf += static_cast<char>(text[i++].unicode());
            ++exponentDigits;
        }
        // "1e" or "1e+" is rejected rather than read as 1.
        if (exponentDigits == 0)
            return false;
    }
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    // Anything other than trailing spaces rejects the whole text; for example, "12 m" fails.
    if (i != n)
        return false;
    // buf holds only ASCII in C notation, which strtod_l reads in the C locale whatever the
    // process locale is.
    const double v = strtod_l(buf.c_str(), nullptr, CLocale());
    // For example, "1e400" overflows to infinity and is refused. Underflow to zero or to a
    // subnormal is accepted.
    if (!std::isfinite(v))
        return false;   // beyond the double range
    if (value != nullptr)
        *value = v;
    return true;
}

// Writes up to 15 significant digits in the locale's notation. NaN and infinities get fixed words.
// Exponents are written with an "E", no "+" and no leading zeros: 1.5e-07 becomes "1.5E-7".
QString tavel::FloatToStr(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    char buf[64];
    {
        CLocaleScope c;
        // %.15g switches to exponent form below 0.0001 and at 1e15 and above.
        std::snprintf(buf, sizeof buf, "%.15g", value);
        const char *e = std::strchr(buf, 'e');
        // atoi reads "-05" as -5. Only that decade is redone; smaller numbers keep the exponent
        // form.
        if (e != nullptr && std::atoi(e + 1) == -5) {
            // 0.00001 up to 0.0001 stays in fixed notation: 15 significant digits.
            std::snprintf(buf, sizeof buf, "%.19f", value);
            char *end = buf + std::strlen(buf);
            while (end > buf && end[-1] == '0')
                *--end = '\0';
            // The point goes too when every digit after it was trimmed.
            if (end > buf && end[-1] == '.')
                *--end = '\0';
        }
    }
    std::string s(buf);
    const size_t e = s.find('e');
    if (e != std::string::npos) {
        // "1.5e-07" -> "1.5E-7", "1e+20" -> "1E20"
        std::string mantissa = s.substr(0, e);
        const int exponent = std::atoi(s.c_str() + e + 1);
        // std::to_string drops the "+" and the leading zeros: "1e+20" becomes "1E20".
        s = mantissa + "E" + std::to_string(exponent);
    }
    QString out = QString::fromLatin1(s.c_str());
    const QString sep = DecimalSeparator();
    // At most one "." can appear in the text, and it becomes the locale's separator.
    if (sep != QStringLiteral("."))
        out.replace(QLatin1Char('.'), sep);
    return out;
}

// ---- Form ------------------------------------------------------------------------

TDlgTavel::TDlgTavel(QWidget *Owner) : QWidget(Owner, Qt::Window)
{
    setObjectName(QStringLiteral("DlgTavel"));
    // Closing the window never ends the host application, even when it is the last visible window.
    setAttribute(Qt::WA_QuitOnClose, false);   // closing only hides it
    BuildForm();
    BuildMenu();

    // Event bindings. Every handler runs through the window's event dispatch.
    connect(Timer, &QTimer::timeout, this, [this] { Dispatch([this] { TimerTimer(Timer); }); });
    // With whole-row selection, every cell of a row is in the ranges. Only column 0 is used, so
    // each row is handled once, and deselections are handled before the new selection.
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
    // eventFilter catches left double-clicks on the list's viewport and runs the setup command.
    LvMotorList->viewport()->installEventFilter(this);
    // Not dispatched here: the handler work runs in PmMenuPopup through the menu's aboutToShow
    // signal.
    connect(LvMotorList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) { PopupMenuAt(pos); });
    connect(EbDestination, &QLineEdit::textChanged, this,
            [this] { Dispatch([this] { EbDestinationChange(EbDestination); }); });
    connect(BttnSet, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnSetClick(BttnSet); }); });
    connect(BttnMoveAbs, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnMoveAbsClick(BttnMoveAbs); }); });
    // Shares the handler with Move abs; BttnMoveAbsClick tells the two apart by Sender.
    connect(BttnMoveRel, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnMoveAbsClick(BttnMoveRel); }); });
    connect(BttnStop, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnStopClick(BttnStop); }); });
    // A change of the box's state, by a click or by the program, is its click.
    connect(ChBZero, &QCheckBox::toggled, this, [this] { Dispatch([this] { ChBZeroClick(ChBZero); }); });
    connect(BttnRun, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnRunClick(BttnRun); }); });
    connect(BttnStopAll, &QPushButton::clicked, this, [this] { Dispatch([this] { BttnStopAllClick(BttnStopAll); }); });
    connect(PmMenu, &QMenu::aboutToShow, this, [this] { Dispatch([this] { PmMenuPopup(PmMenu); }); });
    connect(PmRelAll, &QAction::triggered, this, [this] { Dispatch([this] { PmRelAllClick(PmRelAll); }); });
    // The popup's Setup entry runs the same command as a double-click on a row.
    connect(PmSetup, &QAction::triggered, this, [this] { Dispatch([this] { LvMotorListDblClick(PmSetup); }); });
    connect(PmInitialize, &QAction::triggered, this, [this] { Dispatch([this] { PmInitializeClick(PmInitialize); }); });
    // checked is the state Qt has just given the entry. Setting it back keeps the mark as it was,
    // and PmZeroClick then copies the mark onto the box.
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
    // Stopped compares the live count against this value, so only a later CloseFromOtherThread
    // stops this window.
    FCloseCount = OtherThreadCloses.load(std::memory_order_acquire);
    // Runs after BuildForm, because it needs the labels and the edit box.
    ClearInfo();
    // Started last, once every widget exists. The first refresh comes 500 ms later.
    Timer->start();
}

// Deleted either directly by CloseForGood when no handler runs, by deleteLater from the outermost
// Dispatch, or by the application-end routine.
TDlgTavel::~TDlgTavel()
{
    if (_DlgTavel == this)
        _DlgTavel = nullptr;
    Timer->stop();
    // FormDestroy deletes the list before FSerials is cleared, because the rows hold pointers into
    // FSerials.
    FormDestroy(this);
}

void TDlgTavel::BuildForm()
{
    setWindowTitle(QStringLiteral("TRUV - Stepper Motor Control Unit"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    // A first guess at the size. showEvent resizes the window so that its frame, not its client
    // area, measures 941 x 414.
    resize(941, 414);
    setMinimumSize(490, 390);

    // Index 0 is red (motor not found or board not connected), 1 is green (idle), 2 is yellow
    // (running). FitColumns needs this list before it runs.
    ImageList1 = {Lamp(QColor(220, 30, 30)), Lamp(QColor(30, 190, 40)), Lamp(QColor(240, 210, 20))};
    setWindowIcon(ImageList1[1]);

    // Stretch factor 1 lets the list take all width left over by the side panel, which gets a
    // fixed width below.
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
    // At most one row is selected at a time. SelectedRows and the per-row loop still walk every
    // selected row.
    LvMotorList->setSelectionMode(QAbstractItemView::SingleSelection);
    LvMotorList->setSelectionBehavior(QAbstractItemView::SelectRows);
    LvMotorList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LvMotorList->setAllColumnsShowFocus(true);
    LvMotorList->setIconSize(QSize(16, 16));
    // A right-click emits customContextMenuRequested instead of a context-menu event, and
    // PopupMenuAt handles it.
    LvMotorList->setContextMenuPolicy(Qt::CustomContextMenu);
    FitColumns();
    {
        // The selection stays visible when the list loses the focus.
        QPalette pal = LvMotorList->palette();
        // Copies the active highlight colours onto the inactive ones.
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
    // For example, a font height of 15 gives lineH 15 and rowH 18; a height of 12 gives 13 and 16.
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
    // Each entry gives the caption, the value label's object name and the member that receives the
    // value label.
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
    // For example, a widest caption of 110 px gives max(128, 24 + 110 + 6) = 140.
    const int valueX = std::max(128, 24 + captionW + 6);
    // At least 90 px, or the widest of the type names, the number samples, "Unplugged" and the
    // board name sample.
    const int valueW = std::max(
        90, formmetrics::WidestText(fm, formmetrics::MotorTypeNames() + formmetrics::NumberSamples() +
                                            QStringList{QStringLiteral("Unplugged"), formmetrics::BoardNameSample()}));
    int y = 16;
    int n = 1;
    for (const InfoRow &r : rows) {
        // The captions are named Label1 to Label11; the group box's captions continue with Label12
        // and Label13.
        MakeLabel(Panel2, QStringLiteral("Label%1").arg(n++).toLatin1().constData(), QString::fromLatin1(r.caption), 24,
                  y);
        *r.label = MakeLabel(Panel2, r.name, QString::fromLatin1(r.name), valueX, y, valueW);
        (*r.label)->resize(valueW, lineH);
        // With the smallest row height, 16, the eleven rows end at y = 16 + 11 * 16 = 192.
        y += rowH;
    }
    // Four pixels of margin to the right of the values.
    const int infoW = valueX + valueW + 4;

    // "Move to...": three columns (captions and Move abs / position, target
    // edit and Move rel / Zero, Set target and Stop), 7 px apart.
    GroupBox1 = new QGroupBox(QStringLiteral("Move to..."), Panel2);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    QLabel *positionCaption = MakeLabel(GroupBox1, "Label12", QStringLiteral("Position:"), 16, 24);
    // LPos shows the selected motor's position, in bold. LPosReal below it shows the value of
    // _SM_GetRealPosition, and both are refreshed every tick.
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
    // These positions are provisional. The three columns are placed below once the widths are
    // measured.
    BttnSet = MakeButton(GroupBox1, "BttnSet", "Set target", 144, 68, 59);
    BttnMoveAbs = MakeButton(GroupBox1, "BttnMoveAbs", "Move abs", 16, 106, 57);
    BttnMoveRel = MakeButton(GroupBox1, "BttnMoveRel", "Move rel", 80, 106, 57);
    BttnStop = MakeButton(GroupBox1, "BttnStop", "Stop", 144, 106, 57);

    const int moveAbsW = formmetrics::ButtonWidth(BttnMoveAbs, 57);
    // For example, captions 60 px wide and a Move abs button 57 px wide give max(80, 82, 80) = 82.
    const int col2X = std::max(
        {80, 16 + std::max(positionCaption->width(), destinationCaption->width()) + 6, 16 + moveAbsW + 7});
    const int posW = std::max(62, formmetrics::WidestText(LPos->fontMetrics(), formmetrics::NumberSamples()));
    const int editW = formmetrics::EditWidth(EbDestination, formmetrics::NumberSamples(), 57);
    const int moveRelW = formmetrics::ButtonWidth(BttnMoveRel, 57);
    // The third column starts right of the widest item in the second column, plus a 2 px gap for
    // the label and 7 px for the controls.
    const int col3X = std::max({144, col2X + posW + 2, col2X + editW + 7, col2X + moveRelW + 7});
    const int zeroW = formmetrics::CheckBoxWidth(ChBZero, 57);
    const int setW = formmetrics::ButtonWidth(BttnSet, 59);
    const int stopW = formmetrics::ButtonWidth(BttnStop, 57);
    // A 19 px right margin; the group is at least 222 px wide.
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
    // With 16 px rows, 192 + 14 = 206, which equals 348 - 142, so the group box keeps its place at
    // the default font.
    const int groupY = std::max(348 - 142, y + 14);
    GroupBox1->setGeometry(0, groupY, panelW, 142);
    Panel1->setFixedWidth(panelW);
    // Panel2 ends at the group box's bottom edge; the stretch under it in Panel1 pushes the Run
    // All strip to the window's bottom edge.
    Panel2->setFixedSize(panelW, groupY + 142);
    // Tab goes from the edit box through Set target, Move abs, Stop and Move rel to the Zero box.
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
    // Stop All sits at least 20 px right of Run All, in case Run All grew.
    BttnStopAll->setGeometry(std::max(126, BttnRun->geometry().right() + 20), 7,
                             formmetrics::ButtonWidth(BttnStopAll, 75), 21);

    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    // The refresh period. TimerTimer skips ticks while the window is closed.
    Timer->setInterval(500);
}

// The sample row is name, board, "Unplugged", the widest type name, five copies of the widest
// number, "-128", "65535" twice and "Off" twice, one text for each of the 14 columns.
void TDlgTavel::FitColumns()
{
    // A row of the longest texts each column shows, measured as the list
    // measures its rows, then taken away again.
    QStringList sample = {formmetrics::MotorNameSample(), formmetrics::BoardNameSample(), QStringLiteral("Unplugged")};
    const QFontMetrics fm = LvMotorList->fontMetrics();
    QString type;
    // The empty starting text has width 0, so any non-empty name replaces it.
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
    // The lamp is set so that column 0's measured width includes the icon.
    row->setIcon(0, ImageList1[1]);
    LvMotorList->addTopLevelItem(row);
    QAbstractItemView *view = LvMotorList;
    for (int c = 0; c < kColumns; ++c)
        LvMotorList->setColumnWidth(
            c, std::max({kColumnWidths[c], LvMotorList->header()->sectionSizeHint(c), view->sizeHintForColumn(c)}));
    // Deleting the item also takes it out of the list.
    delete row;
}

void TDlgTavel::BuildMenu()
{
    PmMenu = new QMenu(this);
    PmMenu->setObjectName(QStringLiteral("PmMenu"));
    // The device submenus are added into this one by PmMenuPopup, the first time each board is
    // seen.
    PmDev = new QMenu(QStringLiteral("Devices"), PmMenu);
    PmDev->setObjectName(QStringLiteral("PmDev"));
    PmMenu->addMenu(PmDev);
    auto entry = [this](const char *name, const char *caption, const QKeySequence &key, bool enabled) {
        auto *a = new QAction(QString::fromLatin1(caption), PmMenu);
        a->setObjectName(QString::fromLatin1(name));
        if (!key.isEmpty()) {
            a->setShortcut(key);
            // Qt::WidgetShortcut makes the key work only while a widget holding the action has the
            // focus.
            a->setShortcutContext(Qt::WidgetShortcut);
        }
        a->setEnabled(enabled);
        PmMenu->addAction(a);
        // The popup's shortcuts work while the list has the focus.
        LvMotorList->addAction(a);
        return a;
    };
    // Always enabled. The motor entries start disabled, and PmMenuPopup enables them when the menu
    // opens over a row.
    PmRelAll = entry("PmRelAll", "Release all", QKeySequence(), true);
    N1 = PmMenu->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    PmSetup = entry("PmSetup", "Setup", QKeySequence(Qt::CTRL | Qt::Key_S), false);
    PmInitialize = entry("PmInitialize", "Initialize", QKeySequence(Qt::CTRL | Qt::Key_I), false);
    PmZero = entry("PmZero", "Set zero", QKeySequence(Qt::CTRL | Qt::Key_Z), false);
    // The mark mirrors the Zero box; ChBZeroClick and PmZeroClick keep the two in step.
    PmZero->setCheckable(true);
    PmReset = entry("PmReset", "Reset", QKeySequence(Qt::CTRL | Qt::Key_R), false);
    PmRelease = entry("PmRelease", "Release", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R), false);
    PmRemove = entry("PmRemove", "Remove", QKeySequence(Qt::SHIFT | Qt::Key_Delete), false);
}

void TDlgTavel::closeEvent(QCloseEvent *event)
{
    // FormClose only sets FClosed and keeps this value, so closing accepts the event and Qt hides
    // the window without deleting it.
    CloseAction action = CloseAction::caHide;
    FormClose(this, action);
    switch (action) {
    case CloseAction::caNone: event->ignore(); break;
    case CloseAction::caMinimize:
        event->ignore();
        showMinimized();
        break;
    case CloseAction::caHide:
    // caFree is handled like caHide here: accepting the event only hides the window.
    case CloseAction::caFree: event->accept(); break;
    }
}

void TDlgTavel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Runs only on the first show, after which the frame size is known.
    if (FFirstShow) {
        FFirstShow = false;
        // 941 x 414 is the size with the frame, known once the window is shown.
        const QSize frame = frameGeometry().size() - size();
        resize(QSize(941, 414) - frame);
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect r = frameGeometry();
            // Centred on the primary screen's work area.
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
        // Runs the setup command, which may close the window for good before it returns.
        Dispatch([this] { LvMotorListDblClick(LvMotorList); });
        // The window was closed for good while the setup dialog ran: the event
        // must go no further.
        if (!self)
            return true;
    }
    // Otherwise the double-click goes on to the list as usual.
    return QWidget::eventFilter(watched, event);
}

// Handlers may nest: a message box or dialog opened by one handler can deliver another.
// FHandlerDepth counts them so that CloseForGood defers deletion while any handler is on the
// stack.
template <class F> void TDlgTavel::Dispatch(F &&handler)
{
    // A retired window runs no handler at all.
    if (FRetired)
        return;   // closed for good: it only waits for its deletion
    ++FHandlerDepth;
    // window goes null only on deletion, while self also turns false on retirement. Only window
    // tells whether FHandlerDepth may still be touched.
    QPointer<TDlgTavel> window(this);
    Alive self(this);
    try {
        handler();
    } catch (const std::exception &e) {
        // No box is shown on a retired or deleted window.
        if (self)
            KxMessageBox(this, e.what(), kError, MsgIcon::Error);
    } catch (...) {
        if (self)
            KxMessageBox(this, "Unknown error", kError, MsgIcon::Error);
    }
    if (!window)
        return;   // deleted by the end of the application meanwhile
    // The outermost handler of a window closed meanwhile: it goes once the Qt
    // code that emitted the signal or delivered the event has unwound.
    if (--FHandlerDepth == 0 && FRetired)
        deleteLater();
}

// Takes the window out of the exports at once. It then either deletes the window or, while a
// handler runs, retires it until Dispatch deletes it.
void TDlgTavel::CloseForGood()
{
    if (_DlgTavel == this)
        _DlgTavel = nullptr;
    // No handler on the stack, so nothing still refers to the window.
    if (FHandlerDepth == 0) {
        delete this;
        return;
    }
    // A second call while retired changes nothing.
    if (FRetired)
        return;
    FRetired = true;
    // Stops the refresh, and the timer stops too, so no tick follows.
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

// Returns true when the window still exists and is not retired once the box is gone. The per-row
// loops stop on false.
bool TDlgTavel::Report(const std::string &text, const std::string &title, MsgIcon icon)
{
    Alive self(this);
    KxMessageBox(this, text, title, icon);
    return static_cast<bool>(self);
}

// ---- Rows --------------------------------------------------------------------------

std::string TDlgTavel::RowName(const QTreeWidgetItem *row)
{
    // Empty when the row has no name data yet.
    return row->data(0, kNameRole).toByteArray().toStdString();
}

const char *TDlgTavel::RowSerial(const QTreeWidgetItem *row)
{
    // The pointer was stored by RefreshMotorList, pointing into FSerials' string for the row's
    // board.
    const auto p = row->data(0, kSerialRole).value<quintptr>();
    // A row with no serial compares as the empty text.
    return p != 0 ? reinterpret_cast<const char *>(p) : "";
}

int TDlgTavel::ImageIndex(const QTreeWidgetItem *row)
{
    bool ok = false;
    const int v = row->data(0, kImageRole).toInt(&ok);
    // -1 when no index was stored.
    return ok ? v : -1;
}

void TDlgTavel::SetImageIndex(QTreeWidgetItem *row, int index)
{
    row->setData(0, kImageRole, index);
    // An index out of range leaves the row without an icon but is still stored.
    row->setIcon(0, index >= 0 && index < ImageList1.size() ? ImageList1[index] : QIcon());
}

// k 0 is the Device column, k 3 Position, k 4 Destination.
QString TDlgTavel::SubItem(const QTreeWidgetItem *row, int k) { return row->text(k + 1); }

// An unchanged cell is not rewritten on every tick.
void TDlgTavel::SetCell(QTreeWidgetItem *row, int k, const QString &text)
{
    if (row->text(k + 1) != text)
        row->setText(k + 1, text);
}

void TDlgTavel::SetRowName(QTreeWidgetItem *row, const std::string &name)
{
    // Both forms are stored: the bytes for comparison, and the decoded text for display.
    row->setData(0, kNameRole, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
    row->setText(0, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

std::vector<QTreeWidgetItem *> TDlgTavel::SelectedRows() const
{
    std::vector<QTreeWidgetItem *> rows;
    // Walks the rows in list order, so callers that take the first selected row get the topmost
    // one.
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
    // Clears every value label, including the two position labels in the group box.
    for (QLabel *l : {LDev, LAddr, LTyp, LPos, LLen, LCoef, LOff, LAccel, LMin, LMax, LPosReal, LSteps, LFix})
        l->setText(QString());
    // This fires EbDestinationChange; "0" begins with a number, so nothing is cut.
    EbDestination->setText(QStringLiteral("0"));
}

// True once a shut-down from another thread followed this window's creation.
bool TDlgTavel::Stopped() const { return FCloseCount != OtherThreadCloses.load(std::memory_order_acquire); }

// Runs call only while the window is not stopped, under WindowLock. CloseFromOtherThread raises
// the count under the same lock, so it waits for a call in progress and every later check sees the
// new count.
bool TDlgTavel::StillRefreshing(const std::function<void()> &call)
{
    // Released on return, also when call throws.
    kx::LockGuard<kx::Mutex> lock(WindowLock);
    if (Stopped())
        return false;
    call();
    return true;
}

void TDlgTavel::CloseFromOtherThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    // A QCoreApplication without widgets, or no application at all, holds no window. The count is
    // then left as it is.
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
        // From here on, Stopped is true for every window created before this point.
        OtherThreadCloses.fetch_add(1, std::memory_order_acq_rel);
    }
    // Queued to the application object, so the close runs later on the GUI thread.
    QMetaObject::invokeMethod(
        app,
        [] {
            // Checked again on the GUI thread: _ShowSetupWin may meanwhile have replaced the
            // stopped window with a new one, whose count is current, and that one stays open.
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
    // Set while the window is hidden and when it is retired.
    if (FClosed)
        return;
    // The refresh of the device list runs only while the window is not stopped, under WindowLock.
    if (!StillRefreshing([] { (void)_RefreshDevices(); }))
        return;
    RefreshMotorList();
    // After the list, so new rows get their real lamp colour in the same tick.
    UpdateMotorIcons();
}

void TDlgTavel::RefreshMotorList()
{
    Alive self(this);
    unsigned n = 0;
    // Only the count is read under the lock; the per-board calls below run outside it.
    if (!StillRefreshing([&n] { n = _GetDevicesCount(); }))
        return;
    for (unsigned d = 0; d < n; ++d) {
        char serial[64] = {};
        // Both buffers start zeroed, so a failed call leaves an empty text.
        char name[10] = {};
        (void)_GetDeviceSernum(d, serial, sizeof serial);
        (void)_GetDeviceName(d, name, sizeof name);
        const QString boardName = QString::fromUtf8(name);
        // A negative count lists no motors for that board.
        const int c = _SM_GetCount(d);
        for (unsigned m = 0; c > 0 && m < static_cast<unsigned>(c); ++m) {
            SMotorSettings info;
            // A failed _SM_GetInfo leaves zeros: address 0 then shows "Unplugged", and coefficient
            // 0 gives length 0.
            std::memset(&info, 0, sizeof info);
            (void)_SM_GetInfo(d, m, &info);
            // strnlen keeps the name inside the field even without a terminating zero.
            const std::string motorName(info.Name, strnlen(info.Name, sizeof info.Name));

            QTreeWidgetItem *row;
            int index = 0;
            // A row matches only on both board serial and motor name, so motors of the same name
            // on two boards get two rows.
            if (FindMotorItem(serial, motorName, index)) {
                row = LvMotorList->topLevelItem(index);
            } else {
                row = new QTreeWidgetItem();
                // Every cell holds a text from the start, so SubItem gives "" before the first
                // SetCell.
                for (int k = 1; k < kColumns; ++k)
                    row->setText(k, QString());
                // FInsertIndex holds the place of the row deleted after a setup. The reappearing
                // motor goes back there, clamped to the list's length, and the index is used once.
                if (FInsertIndex < 0) {
                    LvMotorList->addTopLevelItem(row);
                } else {
                    LvMotorList->insertTopLevelItem(std::min(FInsertIndex, LvMotorList->topLevelItemCount()), row);
                    FInsertIndex = -1;
                }
                // The string kept here must live as long as the row, which holds its c_str.
                FSerials.emplace_back(serial);
                row->setData(0, kSerialRole,
                             QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(FSerials.back().c_str())));
                SetImageIndex(row, 1);
                // The new row takes the focus and the selection; the selection
                // handler runs now, while its cells are still empty.
                LvMotorList->setCurrentItem(row);
                // The selection handler can run a box that ends the window.
                if (!self)
                    return;
            }

            // A new row has no name data. For a motor with an empty name, RowName already gives
            // "", so without the null test the name would never be stored.
            if (RowName(row) != motorName || row->data(0, kNameRole).isNull())
                SetRowName(row, motorName);

            const double position = _SM_GetPosition(d, m);
            const QString positionText = G6(position);
            SetCell(row, 0, boardName);
            // Address 0 is shown as a motor not plugged in.
            SetCell(row, 1, info.Address == 0 ? QStringLiteral("Unplugged") : QString::number(info.Address));
            SetCell(row, 2, QString::fromLatin1(GetMotorTypeName(info.TypeCode)));
            SetCell(row, 3, positionText);
            // Only the selected row updates the position labels on every tick; the other info
            // labels change on selection only.
            if (row->isSelected()) {
                LPos->setText(positionText);
                LPosReal->setText(G6(_SM_GetRealPosition(d, m)));
            }
            SetCell(row, 4, G6(_SM_GetTarget(d, m)));
            // A coefficient of 0 makes every length read 0, as every position does.
            const double coefficient = info.Coefficient;
            // The length in the motor's units: for example, 2000 / 100 gives 20.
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
    // An empty list returns at once and leaves index as the caller set it.
    if (n == 0)
        return false;
    for (int i = 0; i < n; ++i) {
        const QTreeWidgetItem *row = LvMotorList->topLevelItem(i);
        if (std::strcmp(RowSerial(row), serial) == 0 && RowName(row) == name) {
            index = i;
            return true;
        }
    }
    // On a miss, index is 0.
    index = 0;
    return false;
}

void TDlgTavel::UpdateMotorIcons()
{
    const int n = LvMotorList->topLevelItemCount();
    // The count is read again each round too, so the loop never reads past the current end.
    for (int i = 0; i < n && i < LvMotorList->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = LvMotorList->topLevelItem(i);
        const std::string name = RowName(row);
        unsigned d = 0, m = 0;
        int icon = 0;
        // Red unless the motor is found and its board is connected; then yellow while running,
        // green otherwise.
        if (_SM_GetIndex(&d, &m, name.c_str(), RowSerial(row), -1) > 0 && _CheckDeviceConnection(d))
            icon = _SM_IsRunning(d, m) ? 2 : 1;
        SetImageIndex(row, icon);
    }
}

void TDlgTavel::LvMotorListSelectItem(QObject *, QTreeWidgetItem *Item, bool Selected)
{
    // Deselection changes nothing; the labels keep the last selected row's values.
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
    // The edit box gets the current position. The setText fires EbDestinationChange, which cuts
    // the text if it does not begin with a number.
    EbDestination->setText(SubItem(Item, 3));
}

// The action stays as closeEvent gave it; only the refresh stops.
void TDlgTavel::FormClose(QObject *, CloseAction &) { FClosed = true; }

void TDlgTavel::FormDestroy(QObject *)
{
    // The rows refer to the serial entries: the list goes first.
    if (LvMotorList != nullptr) {
        // Deleting the list would otherwise run this window's selection handler on a
        // half-destroyed window.
        LvMotorList->selectionModel()->disconnect(this);
        // The viewport goes with the list, so no later event reaches the filter.
        LvMotorList->viewport()->removeEventFilter(this);
        delete LvMotorList;
        LvMotorList = nullptr;
    }
    // Only after the list is gone, because the rows point into these strings.
    FSerials.clear();
}

// ---- Motor commands ------------------------------------------------------------------------

// The per-row loop of the motor commands. With no row selected: the one
// message. Otherwise, for each row selected when the command starts: a row
// whose lamp is red gets `unpluggedPhrase` + name + the unplugged text, any
// other row `act`(row, name). A box ends the loop when it ended the window,
// and so does `act` returning false. True when every row was visited.
template <class Act> bool TDlgTavel::ForEachSelectedMotor(const std::string &unpluggedPhrase, Act &&act)
{
    // The rows selected at the start are the ones visited, whatever the handlers change meanwhile.
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, kError);
        return false;
    }
    for (QTreeWidgetItem *row : rows) {
        const std::string name = RowName(row);
        // A red lamp or no lamp at all: a message instead of the command, then the next row if the
        // window still lives.
        if (ImageIndex(row) <= 0) {
            if (!Report(unpluggedPhrase + name + kUnplugged, kError))
                return false;
            continue;
        }
        // act returns false only after a box that ended the window.
        if (!act(row, name))
            return false;
    }
    return true;
}

// Sets each selected motor's destination to the edit box's value.
void TDlgTavel::BttnSetClick(QObject *)
{
    const std::string phrase = "Can't set destination for motor ";
    ForEachSelectedMotor(phrase, [&](QTreeWidgetItem *row, const std::string &name) {
        unsigned dev = 0, mot = 0;
        bool done = false;
        // The row is matched on its name and its board's serial.
        if (_SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0) {
            double value = 0.0;
            const QString text = EbDestination->text();
            // Parsed strictly, per row. A bad text throws out of the whole loop, and Dispatch
            // shows the message, so no further row is set.
            if (!tavel::TextToFloat(text, &value))
                throw EConvertError("'" + text.toStdString() + "' is not a valid floating point value");
            done = _SM_SetDestination(dev, mot, value);
        }
        // Report returns true while the window lives, so a failure moves on to the next row.
        if (!done)
            return Report(phrase + name + "!", kError);
        row->setText(3 + 1, EbDestination->text());
        return true;
    });
}

// Moves each selected motor by name, absolutely or by the given amount.
void TDlgTavel::BttnMoveAbsClick(QObject *Sender)
{
    const bool relative = Sender == BttnMoveRel;
    float value = 0.0f;
    (void)tavel::ScanFloat(EbDestination->text(), &value);
    const std::string phrase = "Can't move with motor ";
    ForEachSelectedMotor(phrase, [&](QTreeWidgetItem *row, const std::string &name) {
        // Addressed by name alone, without the row's board serial.
        if (!_SMN_Move(name.c_str(), static_cast<double>(value), relative, 0))
            return Report(phrase + name + "!", kError);
        // Yellow at once, before the next tick confirms it.
        SetImageIndex(row, 2);
        // Sub-item 4 is the Destination column, which the refresh fills from _SM_GetTarget.
        row->setText(4 + 1, tavel::FloatToStr(_SMN_GetTarget(name.c_str())));
        return true;
    });
}

void TDlgTavel::BttnStopClick(QObject *)
{
    const std::string phrase = "Can't stop motor ";
    ForEachSelectedMotor(phrase, [&](QTreeWidgetItem *row, const std::string &name) {
        unsigned dev = 0, mot = 0;
        const bool done = _SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0 && _SM_Stop(dev, mot);
        // On failure the box is shown and the loop continues while the window lives.
        return done || Report(phrase + name + "!", kError);
    });
}

// Runs on every change of the box, including changes made by PmZeroClick.
void TDlgTavel::ChBZeroClick(QObject *)
{
    const bool visited = ForEachSelectedMotor("Can't reset motor ", [&](QTreeWidgetItem *row, const std::string &name) {
        unsigned dev = 0, mot = 0;
        const bool done = _SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0 && _SM_SetZero(dev, mot);
        // Every refusal is reported as a running motor.
        return done || Report("Motor " + name + " is running!\nStop the motor before reset please.", kCantReset);
    });
    // The popup entry follows the box only when every selected row was visited.
    if (visited)
        PmZero->setChecked(ChBZero->isChecked());
}

void TDlgTavel::BttnRunClick(QObject *)
{
    // All boards are run, whatever the selection.
    const unsigned n = _GetDevicesCount();
    for (unsigned dev = 0; dev < n; ++dev) {
        if (_Run(dev))
            continue;
        char name[10] = {};
        (void)_GetDeviceName(dev, name, sizeof name);
        // Stops after a box that ended the window.
        if (!Report(std::string("Can't move with motors on device ") + name, kError))
            return;
    }
}

void TDlgTavel::BttnStopAllClick(QObject *)
{
    const unsigned n = _GetDevicesCount();
    // The boards' results are not checked, so no box is shown.
    for (unsigned dev = 0; dev < n; ++dev)
        _StopAll(dev);
}

void TDlgTavel::EbDestinationChange(QObject *)
{
    // Set while this handler writes the shortened text back, which fires textChanged again.
    if (FChecking)
        return;   // the shortening below is checked by the loop itself
    QString text = EbDestination->text();
    int removed = 0;
    // Each character that goes is one message: the text is shortened from its
    // end until it begins with a number or is empty or blank.
    while (tavel::ScanFloat(text, nullptr) == 0) {
        qsizetype cut = 1;
        // A surrogate pair is cut as one character, so no half character remains.
        if (text.size() >= 2 && text.back().isLowSurrogate() && text[text.size() - 2].isHighSurrogate())
            cut = 2;
        text.chop(cut);
        ++removed;
    }
    if (removed == 0)
        return;
    FChecking = true;
    // Fires textChanged, which returns at once because FChecking is set.
    EbDestination->setText(text);
    FChecking = false;
    // One message per removed character, ending early if a box ends the window.
    for (int i = 0; i < removed; ++i)
        if (!Report("Value must be number!", "Type error"))
            return;
}

void TDlgTavel::LvMotorListDblClick(QObject *)
{
    // Shared by the double-click and the popup's Setup entry.
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, "Isn't selected item");
        return;
    }
    QTreeWidgetItem *row = rows.front();
    const std::string name = RowName(row);
    Alive self(this);
    // The setup dialog runs inside this call and may end the window.
    const bool done = _SMN_Setup(name.c_str());
    if (!self || !done)
        return;
    // Looked up after the dialog, because the row may have moved meanwhile.
    const int index = LvMotorList->indexOfTopLevelItem(row);
    if (index < 0)
        return;
    // The next refresh adds the motor again at this place, with the settings the dialog left.
    FInsertIndex = index;
    // No row takes the selection over from the deleted one.
    LvMotorList->selectionModel()->clear();
    // With the row gone, the refresh builds the motor's row afresh from the board.
    delete row;
}

// The popup entries' lookup: the selected row's motor by name and board.
// False, after the message when no row is selected, else silently when the
// motor is not found.
bool TDlgTavel::LookupSelected(QTreeWidgetItem **row, unsigned *dev, unsigned *mot)
{
    // A missing selection gets the box; a selected motor not found gets no message.
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, kError);
        return false;
    }
    *row = rows.front();
    const std::string name = RowName(*row);
    // *row is set whenever a row is selected, even when the lookup fails.
    return _SM_GetIndex(dev, mot, name.c_str(), RowSerial(*row), -1) != 0;
}

void TDlgTavel::PmInitializeClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    // Runs only on a motor that was found.
    if (!_SM_Initialize(dev, mot))
        Report("Can't initialize motor!", kError);
}

void TDlgTavel::PmZeroClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    // Every refusal is reported as a reset of a running motor.
    if (!_SM_SetZero(dev, mot)) {
        Report(kResetRunning, kCantReset, MsgIcon::None);
        return;
    }
    // When box and entry differ, the box changes and runs its own click.
    ChBZero->setChecked(PmZero->isChecked());
}

void TDlgTavel::PmResetClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    if (!_SM_Reset(dev, mot))
        Report(kResetRunning, kCantReset, MsgIcon::None);
}

void TDlgTavel::PmRemoveClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    // The row goes first; a refused removal brings it back at the end.
    // No row takes the selection over from the deleted one.
    LvMotorList->selectionModel()->clear();
    delete row;
    // On refusal the motor is still on the board, so the next refresh lists it again at the end.
    if (!_SM_Remove(dev, mot))
        Report("Can't remove selected motor!", kError);
}

void TDlgTavel::PmReleaseClick(QObject *)
{
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, kError);
        return;
    }
    const std::string name = RowName(rows.front());
    // Addressed by name alone; the lamp is not checked first.
    if (!_SMN_Release(name.c_str()))
        Report("Can't release selected motor!", kError);
}

void TDlgTavel::PmRelAllClick(QObject *)
{
    if (!_SM_ReleaseAll())
        Report("Can't release some motor!", kError);
}

// ---- Device menus --------------------------------------------------------------------------

void TDlgTavel::PopupMenuAt(const QPoint &viewportPos)
{
    // The menu's handler hit-tests the point where the menu was asked for, not wherever the cursor
    // is by then.
    FPopupPoint = LvMotorList->viewport()->mapToGlobal(viewportPos);
    // Used once by PmMenuPopup, which falls back to the cursor position when the flag is not set.
    FPopupPointSet = true;
    PmMenu->popup(FPopupPoint);
}

void TDlgTavel::PmMenuPopup(QObject *)
{
    const QPoint screen = FPopupPointSet ? FPopupPoint : QCursor::pos();
    FPopupPointSet = false;

    // The list's hit test at the point.
    QWidget *viewport = LvMotorList->viewport();
    const QPoint p = viewport->mapFromGlobal(screen);
    enum class Hit { Row, Icon, Nowhere, Outside } hit = Hit::Outside;
    QTreeWidgetItem *row = nullptr;
    // A point outside the viewport leaves every motor entry as it was.
    if (viewport->rect().contains(p)) {
        row = LvMotorList->itemAt(p);
        if (row == nullptr) {
            hit = Hit::Nowhere;
        } else {
            const QRect cell = LvMotorList->visualRect(
                LvMotorList->model()->index(LvMotorList->indexOfTopLevelItem(row), 0));
            // The icon's area is the icon width plus the focus margin and 1 px on each side. For
            // example, a margin of 2 gives 16 + 2 * 3 = 22 px.
            const int margin = LvMotorList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, LvMotorList) +
                               1;
            const QRect icon(cell.left(), cell.top(), LvMotorList->iconSize().width() + 2 * margin, cell.height());
            // A hit on the lamp counts as Icon, which leaves the entries unchanged, as Outside
            // does.
            hit = !row->icon(0).isNull() && icon.contains(p) ? Hit::Icon : Hit::Row;
        }
    }

    QAction *const motorEntries[] = {PmSetup, PmInitialize, PmReset, PmZero, PmRemove, PmRelease};
    if (hit == Hit::Row) {
        const std::string name = RowName(row);
        unsigned dev = 0, mot = 0;
        // When the motor is not found, Initialize keeps its previous state.
        if (_SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0) {
            char type[50] = {};
            const int code = _SM_GetType(dev, mot, type, sizeof type);
            // -1 is the call's failure, not a type: no homing then.
            PmInitialize->setEnabled(code != -1 && (code & kTypeBlock) != 0);
        }
        // Enabled on any row hit, whether or not the lookup found the motor.
        for (QAction *a : {PmSetup, PmReset, PmZero, PmRemove, PmRelease})
            a->setEnabled(true);
    } else if (hit == Hit::Nowhere) {
        for (QAction *a : motorEntries)
            a->setEnabled(false);
    }

    // One submenu per listed board, in discovery order; the count is asked
    // again before each board.
    for (unsigned i = 0; i < _GetDevicesCount(); ++i) {
        // Zeroed so a short read still leaves terminated texts.
        char name[10] = {};
        char serial[64] = {};
        // A board whose name or serial cannot be read gets no submenu and no update.
        if (!_GetDeviceName(i, name, sizeof name) || !_GetDeviceSernum(i, serial, sizeof serial))
            continue;
        // Submenus are keyed by the board serial, stored as their object name; submenus of boards
        // no longer listed are not removed here.
        const int k = FindDeviceMenu(serial);
        if (k < 0) {
            // The entries' enabled states are set from the connection state at creation and are
            // not updated for an existing submenu.
            AddDeviceMenu(serial, name, _CheckDeviceConnection(i));
        } else if (QMenu *sub = QMenu::menuInAction(PmDev->actions().at(k))) {
            const QByteArray caption(name);
            // The title is rebuilt only when the board's name bytes changed.
            if (sub->property("Caption").toByteArray() != caption) {
                sub->setProperty("Caption", caption);
                sub->setTitle(MenuText(caption));
            }
        }
    }
}

// Returns the position among PmDev's actions of the submenu for that serial, or -1.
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
    // DeviceMenuClick reads the serial back from this name to find the board.
    sub->setObjectName(QString::fromLatin1(serial));
    const QByteArray caption(name);
    sub->setProperty("Caption", caption);
    sub->setTitle(MenuText(caption));
    PmDev->addMenu(sub);
    struct Entry {
        const char *caption;
        int tag;   // -1: separator
    };
    // The tags are what DeviceMenuClick switches on.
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
        // Open is enabled only for a board not connected; every other entry only for a connected
        // one.
        a->setEnabled(e.tag == 0 ? !connected : connected);
        // The lambda passes the entry itself, so the handler finds its submenu and tag through it.
        connect(a, &QAction::triggered, this, [this, a] { Dispatch([this, a] { DeviceMenuClick(a); }); });
        sub->addAction(a);
    }
}

void TDlgTavel::DeviceMenuClick(QObject *Sender)
{
    auto *entry = qobject_cast<QAction *>(Sender);
    if (entry == nullptr)
        return;
    // The entry was created with the submenu as its parent.
    auto *sub = qobject_cast<QMenu *>(entry->parent());
    if (sub == nullptr)
        return;
    const QByteArray serial = sub->objectName().toLatin1();
    // The board is looked up by serial on every click, because its index can change; a board no
    // longer listed is ignored.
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
        Alive self(this);
        // QPointer goes null if the window's deletion takes the dialog with it while exec runs.
        QPointer<TDlgRename> dlg = new TDlgRename(this);
        _DlgRename = dlg;
        dlg->setWindowTitle(QStringLiteral("Rename ") + QString::fromUtf8(sub->property("Caption").toByteArray()));
        // CloseForGood rejects the dialog, so exec returns when the window is closed for good
        // meanwhile.
        const int result = dlg->exec();
        // The name is used only when the window survived, the dialog exists and the user accepted
        // it.
        if (self && dlg && result == QDialog::Accepted) {
            const QByteArray name = dlg->Edit1->text().toUtf8();
            // The board is looked up again: the list may have changed meanwhile.
            const int now = _GetDeviceIndex(serial.constData());
            if (now >= 0)
                (void)_RenameDevice(static_cast<unsigned>(now), name.constData());
        }
        // Deleting a null pointer does nothing, so a dialog already destroyed is not deleted
        // twice.
        delete dlg.data();
        // Cleared after the dialog is gone, so no pointer to it stays behind.
        _DlgRename = nullptr;
        break;
    }
    case 3:
        // The motor added by the setup goes at the end of the list.
        FInsertIndex = -1;
        (void)_SM_Setup(static_cast<unsigned>(dev), -1, nullptr);
        break;
    case 4: (void)_SM_Release(static_cast<unsigned>(dev), 0); break;
    default: break;
    }
}

// ---- Exports ------------------------------------------------------------------------------------

namespace {

// The window must go before the Qt application object does: a window left
// behind would outlive its application and be shown again by a later one.
bool appEndRoutineSet = false;

// Runs as a Qt post routine while the application object is destroyed. It deletes the current
// window and every retired window whose deferred deletion was never reached.
void DeleteWindowAtAppEnd()
{
    // Reset first, so a later application gets its own routine from _ShowSetupWin.
    appEndRoutineSet = false;
    TDlgTavel *w = _DlgTavel;
    _DlgTavel = nullptr;
    delete w;
    // A window closed inside its handler whose deletion was not reached.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<TDlgTavel *>(top); t != nullptr && t->Retired())
            delete t;
}

// A library unloaded while the application lives leaves no routine behind
// (a step of the library's unload, added with the first routine).
bool unloadStepAdded = false;

// The application would otherwise call into a library that is already unloaded.
void ForgetAppEndRoutine()
{
    if (appEndRoutineSet)
        qRemovePostRoutine(DeleteWindowAtAppEnd);
    appEndRoutineSet = false;
}

}   // namespace

// The window goes first. On the GUI thread it is deleted or retired; from another thread the
// raised count stops its refresh before the devices close.
void ExitLibrary()
{
    _CloseSetupWin();
    _CloseAllDevices();
}

extern "C" {

KX_EXPORT void _ShowSetupWin(void)
{
    kx::CancelDeferral noCancel;
    try {
        // Off the GUI thread the call does nothing.
        if (!OnGuiThread())
            return;
        // A stopped window whose queued close has not run yet is closed now and replaced.
        if (_DlgTavel != nullptr && _DlgTavel->Stopped()) {
            // Shut down from another thread; its own close is still on its way.
            TDlgTavel *old = _DlgTavel;
            _DlgTavel = nullptr;
            old->CloseForGood();
        }
        if (_DlgTavel == nullptr) {
            // Created without a parent, as a top-level window.
            _DlgTavel = new TDlgTavel(nullptr);
            if (!appEndRoutineSet) {
                // Added once per application: DeleteWindowAtAppEnd resets the flag when it runs.
                qAddPostRoutine(DeleteWindowAtAppEnd);
                appEndRoutineSet = true;
                // AtLibraryUnload's result is kept, so a failed registration is tried again with
                // the next routine.
                if (!unloadStepAdded)
                    unloadStepAdded = AtLibraryUnload(ForgetAppEndRoutine);
            }
        }
        TDlgTavel *w = _DlgTavel;
        // A minimised window is restored before it is shown and brought to the front.
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
        w->raise();
        w->activateWindow();
    } catch (...) {
    }
}

// False off the GUI thread, whatever the window's state.
KX_EXPORT bool _IsSetupWinOpened(void) { return OnGuiThread() && _DlgTavel != nullptr; }

KX_EXPORT bool _IsSetupWinVisible(void) { return OnGuiThread() && _DlgTavel != nullptr && _DlgTavel->isVisible(); }

KX_EXPORT void _CloseSetupWin(void)
{
    kx::CancelDeferral noCancel;
    try {
        // From another thread, the window is only flagged and its close is queued to the GUI
        // thread.
        if (!OnGuiThread()) {
            TDlgTavel::CloseFromOtherThread();
            return;
        }
        // Cleared before CloseForGood, so the exports see no window even while its deletion is
        // deferred.
        TDlgTavel *w = _DlgTavel;
        _DlgTavel = nullptr;
        if (w != nullptr)
            w->CloseForGood();
    } catch (...) {
    }
}

// Exceptions from the shut-down end here and do not cross the C interface.
KX_EXPORT void KxExit(void)
{
    kx::CancelDeferral noCancel;
    try {
        ExitLibrary();
    } catch (...) {
    }
}

}   // extern "C"
