// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/HistoryWindow.h"

#include "base/SafeFile.h"
#include "base/WorkerThreads.h"
#include "history/EvidenceExport.h"
#include "history/HistoryCsv.h"
#include "history/HistoryModel.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The "no date" value of both date edits: it is their minimum, and a QDateEdit shows its special
// value text ("-") when its date equals the minimum. ApplyFilter leaves since or until unset for
// it, SaveLayout stores it as an empty string, and RestoreFilters falls back to it for a stored
// date that does not parse. Choosing that day itself therefore means no bound.
const QDate kNoDate(2000, 1, 1);
// The stored event values offered in the event box. Each item's data is the raw value and its text
// comes from model_->EventText, so the filter and the saved layout keep these values in any
// language.
const char* const kEvents[] = {"incoming_call", "outgoing_call", "lock_opened", "snapshot"};
// The stored outcome values for the outcome box, handled like kEvents: the value is the item's
// data, and the model's OutcomeText gives the shown text.
const char* const kOutcomes[] = {"answered",           "declined", "unanswered", "gave_up",
                                 "answered_elsewhere", "lock1",    "lock2",      "saved"};

// Builds one bound of the date filter starting at kNoDate, so a fresh window filters on no date
// until the operator picks one or RestoreFilters sets a stored one.
QDateEdit* dateEdit(QWidget* parent, const char* name)
{
    auto* e = new QDateEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setCalendarPopup(true);
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    e->setMinimumDate(kNoDate);
    e->setSpecialValueText(QStringLiteral("-"));
    e->setDate(kNoDate);
    return e;
}

} // namespace

// Builds the filter row, the table, the viewer and the two status labels, then wires the timers
// and controls. Stored filters are only read here (RestoreLayout); Open applies them once the
// model has loaded its rows and the station box is filled.
THistoryWindow::THistoryWindow(QString databasePath, TextFn text, LogFn log, QWidget* parent)
    : QWidget(parent, Qt::Window), databasePath_(std::move(databasePath)), text_(std::move(text)),
      log_(std::move(log))
{
    setObjectName(QStringLiteral("HistoryWindow"));
    resize(1000, 640);
    // The default playback clock: a monotonic timer started on its first call, giving nanoseconds
    // / 1000 as microseconds. Playback uses only differences between two readings, so where it
    // starts does not matter. The timer is held by a shared_ptr so the lambda can be copied while
    // every copy reads the same clock.
    PlayClockMicros = [clock = std::make_shared<QElapsedTimer>()] {
        if (!clock->isValid())
            clock->start();
        return clock->nsecsElapsed() / 1000;
    };

    model_ = new THistoryModel(databasePath_, this);
    // Headers and cell texts of the model go through T, so they follow the window's lexicon and
    // Retranslate.
    model_->Text = [this](const QString& key, const QString& english) { return T(key, english); };
    // The model asks for a row's picture here; the answer is always "not yet", and the image
    // arrives later through SetThumbnail.
    model_->Thumbnail = [this](const HistoryEvent& e) { return Thumbnail(e); };
    // Shared with the thumbnail workers, so the queue stays alive while a worker still drains it
    // after the window is gone.
    thumbs_ = std::make_shared<ThumbnailQueue>();

    stationBox_ = new QComboBox(this);
    stationBox_->setObjectName(QStringLiteral("StationBox"));
    eventBox_ = new QComboBox(this);
    eventBox_->setObjectName(QStringLiteral("EventBox"));
    outcomeBox_ = new QComboBox(this);
    outcomeBox_->setObjectName(QStringLiteral("OutcomeBox"));
    sinceLabel_ = new QLabel(this);
    untilLabel_ = new QLabel(this);
    sinceEdit_ = dateEdit(this, "SinceEdit");
    untilEdit_ = dateEdit(this, "UntilEdit");
    findEdit_ = new QLineEdit(this);
    findEdit_->setObjectName(QStringLiteral("FindStation"));
    findEdit_->setClearButtonEnabled(true);
    exportButton_ = new QPushButton(this);
    exportButton_->setObjectName(QStringLiteral("ExportButton"));
    evidenceButton_ = new QPushButton(this);
    evidenceButton_->setObjectName(QStringLiteral("EvidenceButton"));

    auto* filters = new QHBoxLayout;
    filters->addWidget(stationBox_);
    filters->addWidget(findEdit_, 1);
    filters->addWidget(eventBox_);
    filters->addWidget(outcomeBox_);
    filters->addWidget(sinceLabel_);
    filters->addWidget(sinceEdit_);
    filters->addWidget(untilLabel_);
    filters->addWidget(untilEdit_);
    filters->addWidget(exportButton_);
    filters->addWidget(evidenceButton_);

    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("HistoryTable"));
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows at once for the evidence export; the current row is the one shown.
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Each row is as high as a thumbnail plus 4 px, and the height is fixed so rows do not resize
    // as pictures arrive.
    table_->verticalHeader()->setDefaultSectionSize(THistoryModel::kThumbHeight + 4);
    table_->setIconSize(QSize(THistoryModel::kThumbWidth, THistoryModel::kThumbHeight));
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(THistoryModel::kTime, 130);
    table_->setColumnWidth(THistoryModel::kStation, 130);
    table_->setColumnWidth(THistoryModel::kEvent, 120);
    table_->setColumnWidth(THistoryModel::kOutcome, 140);
    table_->setColumnWidth(THistoryModel::kDuration, 60);
    table_->setColumnWidth(THistoryModel::kPicture, THistoryModel::kThumbWidth + 8);
    table_->setColumnWidth(THistoryModel::kWorkstation, 120);
    // OpenRow's default for play is taken here, while the current-row handler below passes false
    // to only show the first picture.
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& i) { OpenRow(i.row()); });
    // A selected row shows its snapshot or its recording's first picture at once; a double click plays.
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    OpenRow(current.row(), false);
            });

    // The viewer.
    picture_ = new QLabel;
    picture_->setObjectName(QStringLiteral("Picture"));
    picture_->setAlignment(Qt::AlignCenter);
    viewArea_ = new QScrollArea(this);
    viewArea_->setWidget(picture_);
    viewArea_->setWidgetResizable(true);
    viewArea_->setMinimumWidth(340);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("ViewerMessage"));
    message_->setWordWrap(true);
    playButton_ = new QPushButton(this);
    playButton_->setObjectName(QStringLiteral("PlayButton"));
    backButton_ = new QPushButton(QStringLiteral("|<"), this);
    backButton_->setObjectName(QStringLiteral("FrameBackButton"));
    forwardButton_ = new QPushButton(QStringLiteral(">|"), this);
    forwardButton_->setObjectName(QStringLiteral("FrameForwardButton"));
    folderButton_ = new QPushButton(this);
    folderButton_->setObjectName(QStringLiteral("ShowInFolderButton"));
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(QStringLiteral("PositionSlider"));
    auto* controls = new QHBoxLayout;
    controls->addWidget(backButton_);
    controls->addWidget(playButton_);
    controls->addWidget(forwardButton_);
    controls->addWidget(slider_, 1);
    controls->addWidget(folderButton_);
    auto* viewer = new QWidget(this);
    auto* viewerLayout = new QVBoxLayout(viewer);
    viewerLayout->setContentsMargins(0, 0, 0, 0);
    viewerLayout->addWidget(viewArea_, 1);
    viewerLayout->addWidget(message_);
    viewerLayout->addLayout(controls);

    auto* split = new QSplitter(this);
    split->setObjectName(QStringLiteral("HistorySplitter"));
    split->addWidget(table_);
    split->addWidget(viewer);
    // On resizing, extra width goes 3 parts to the table and 2 to the viewer; RestoreLayout sets
    // the starting sizes explicitly.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    split_ = split;

    sharedLabel_ = new QLabel(this);
    sharedLabel_->setObjectName(QStringLiteral("SharedHistoryStatus"));
    sharedLabel_->setWordWrap(true);
    // Hidden until SetSharedState produces a non-empty text, which LocalOnly never does.
    sharedLabel_->hide();

    unreadableLabel_ = new QLabel(this);
    unreadableLabel_->setObjectName(QStringLiteral("HistoryUnreadable"));
    unreadableLabel_->setWordWrap(true);
    unreadableLabel_->setStyleSheet(QStringLiteral("color: #b00000;"));
    // Shown by ShowStoreState only while the model cannot read the history; the table is hidden in
    // that case.
    unreadableLabel_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(sharedLabel_);
    layout->addWidget(unreadableLabel_);
    layout->addLayout(filters);
    layout->addWidget(split, 1);

    playTimer_ = new QTimer(this);
    // The timer only prompts Tick to look at the clock; Tick decides the frame from elapsed time,
    // so the timer's own accuracy does not pace playback.
    playTimer_->setTimerType(Qt::PreciseTimer);
    connect(playTimer_, &QTimer::timeout, this, &THistoryWindow::Tick);
    refreshTimer_ = new QTimer(this);
    // Events of other workstations reach the local file within a second (the shared history's worker).
    refreshTimer_->setInterval(1000);
    // Runs only while the window is visible. A changed file refills the boxes, since new stations
    // may appear, and logs the rows. The store state is checked every second even without a
    // change, so the unreadable label follows the file.
    connect(refreshTimer_, &QTimer::timeout, this, [this] {
        if (isVisible() && model_->ReloadIfChanged()) {
            FillFilterBoxes();
            LogRows();
        }
        if (isVisible())
            ShowStoreState();
    });

    connect(playButton_, &QPushButton::clicked, this, &THistoryWindow::TogglePlay);
    connect(backButton_, &QPushButton::clicked, this, [this] { StepFrame(-1); });
    connect(forwardButton_, &QPushButton::clicked, this, [this] { StepFrame(1); });
    connect(folderButton_, &QPushButton::clicked, this, &THistoryWindow::ShowInFolder);
    // updatingSlider_ is set while ShowFrame and ShowOpened move the slider themselves, so only
    // the operator's moves land here. Playback is stopped, the frame is shown, and play resumes
    // from the new frame because TogglePlay takes frame_ as its new start.
    connect(slider_, &QSlider::valueChanged, this, [this](int v) {
        if (updatingSlider_ || !recordingOpen_)
            return;
        const bool wasPlaying = Playing();
        StopPlayback(false);
        ShowFrame(v);
        if (wasPlaying)
            TogglePlay();
    });
    // Every filter control applies at once. FillFilterBoxes and RestoreFilters block these
    // signals, so refilling or restoring does not reload the rows once per control.
    for (QComboBox* box : {stationBox_, eventBox_, outcomeBox_})
        connect(box, &QComboBox::currentIndexChanged, this, &THistoryWindow::ApplyFilter);
    connect(sinceEdit_, &QDateEdit::dateChanged, this, &THistoryWindow::ApplyFilter);
    connect(untilEdit_, &QDateEdit::dateChanged, this, &THistoryWindow::ApplyFilter);
    connect(findEdit_, &QLineEdit::textChanged, this, &THistoryWindow::ApplyFilter);
    // A cancelled dialog returns an empty name and nothing happens. On failure ExportShown has
    // already written the error into message_, which the warning box repeats.
    connect(exportButton_, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getSaveFileName(
            this, T(QStringLiteral("ExportButton"), QStringLiteral("Export CSV...")),
            QStringLiteral("history.csv"), QStringLiteral("CSV (*.csv)"));
        if (!file.isEmpty() && !ExportShown(file))
            QMessageBox::warning(this, windowTitle(), message_->text());
    });
    // A cancelled picker gives an empty folder. ExportEvidence returns at once when an export is
    // still running.
    connect(evidenceButton_, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, T(QStringLiteral("EvidenceFolder"), QStringLiteral("An empty folder for the evidence")));
        if (!folder.isEmpty())
            ExportEvidence(folder);
    });

    // Texts and boxes are filled before RestoreLayout sizes the window. The viewer's controls stay
    // disabled until a row is opened: ShowOpened enables them for a recording, and OpenRow enables
    // the folder button for a row with a file.
    Retranslate();
    RestoreLayout();
    playButton_->setEnabled(false);
    backButton_->setEnabled(false);
    forwardButton_->setEnabled(false);
    folderButton_->setEnabled(false);
    slider_->setEnabled(false);
}

// Only when visible: hideEvent has already saved the layout of a hidden window.
THistoryWindow::~THistoryWindow()
{
    if (isVisible())
        SaveLayout();
}

// One layout file per data folder, so each history file's window keeps its own geometry and
// filters.
QString THistoryWindow::LayoutFile() const
{
    // Beside the history file, in the program's data folder.
    return QFileInfo(databasePath_).absolutePath() + QStringLiteral("/QELPanelHistoryWindow.ini");
}

// Computes a first size from the column widths, then lets stored geometry and splitter state
// override it. For example, columns summing to 900 px, a 17 px scroll bar and a 1 px frame give a
// table of 900 + 17 + 2 + 4 = 923 px, and a window 923 + 420 + handle + 24 px wide and 700 px
// high.
void THistoryWindow::RestoreLayout()
{
    // The first size shows every column and the viewer beside them.
    int columns = 0;
    for (int c = 0; c < THistoryModel::kColumns; ++c)
        columns += table_->columnWidth(c);
    const int tableWidth =
        columns + table_->verticalScrollBar()->sizeHint().width() + 2 * table_->frameWidth() + 4;
    const int viewerWidth = 420;
    resize(tableWidth + viewerWidth + split_->handleWidth() + 24, 700);
    split_->setSizes({tableWidth, viewerWidth});

    const QSettings stored(LayoutFile(), QSettings::IniFormat);
    if (stored.contains(QStringLiteral("geometry")))
        restoreGeometry(stored.value(QStringLiteral("geometry")).toByteArray());
    if (stored.contains(QStringLiteral("splitter")))
        split_->restoreState(stored.value(QStringLiteral("splitter")).toByteArray());
    // Filters are only remembered here. The boxes are not filled yet, so RestoreFilters applies
    // them after Open has loaded the rows.
    storedFilters_.clear();
    for (const char* key : {"station", "event", "outcome", "find", "since", "until"})
        if (stored.contains(QStringLiteral("filters/") + QLatin1String(key)))
            storedFilters_.insert(QLatin1String(key),
                                  stored.value(QStringLiteral("filters/") + QLatin1String(key)));
}

// Applies the stored filters once: exchange empties storedFilters_, so later Opens keep the
// operator's current filters. Signals are blocked while the controls are set, and the single
// ApplyFilter at the end does the one reload.
void THistoryWindow::RestoreFilters()
{
    if (storedFilters_.isEmpty())
        return;
    const QVariantMap f = std::exchange(storedFilters_, {});
    const QSignalBlocker a(stationBox_), b(eventBox_), c(outcomeBox_), d(findEdit_), e(sinceEdit_),
        g(untilEdit_);
    // A stored value with no item, such as a station no longer in the history, leaves that box at
    // its current item.
    auto select = [](QComboBox* box, const QVariant& value) {
        const int i = box->findData(value.toString());
        if (i >= 0)
            box->setCurrentIndex(i);
    };
    select(stationBox_, f.value(QStringLiteral("station")));
    select(eventBox_, f.value(QStringLiteral("event")));
    select(outcomeBox_, f.value(QStringLiteral("outcome")));
    findEdit_->setText(f.value(QStringLiteral("find")).toString());
    // An empty or unparsable stored date becomes kNoDate, meaning no bound.
    for (auto [edit, key] : {std::pair{sinceEdit_, "since"}, std::pair{untilEdit_, "until"}}) {
        const QDate date = QDate::fromString(f.value(QLatin1String(key)).toString(), Qt::ISODate);
        edit->setDate(date.isValid() ? date : kNoDate);
    }
    ApplyFilter();
}

// The "all" items carry an empty value, so "all" is stored as an empty string, as is a kNoDate
// bound. sync writes the file at once, so status() reports a failed write here, not later.
void THistoryWindow::SaveLayout() const
{
    QSettings stored(LayoutFile(), QSettings::IniFormat);
    stored.setValue(QStringLiteral("geometry"), saveGeometry());
    stored.setValue(QStringLiteral("splitter"), split_->saveState());
    stored.setValue(QStringLiteral("filters/station"), stationBox_->currentData().toString());
    stored.setValue(QStringLiteral("filters/event"), eventBox_->currentData().toString());
    stored.setValue(QStringLiteral("filters/outcome"), outcomeBox_->currentData().toString());
    stored.setValue(QStringLiteral("filters/find"), findEdit_->text());
    stored.setValue(QStringLiteral("filters/since"),
                    sinceEdit_->date() == kNoDate ? QString() : sinceEdit_->date().toString(Qt::ISODate));
    stored.setValue(QStringLiteral("filters/until"),
                    untilEdit_->date() == kNoDate ? QString() : untilEdit_->date().toString(Qt::ISODate));
    stored.sync();
    if (stored.status() != QSettings::NoError && log_)
        log_(QStringLiteral("HISTORY: ERROR cannot keep the window's layout in \"%1\"").arg(LayoutFile()));
}

// Saves on every hide, closing included, so the layout survives even when the window object lives
// on.
void THistoryWindow::hideEvent(QHideEvent* event)
{
    SaveLayout();
    QWidget::hideEvent(event);
}

// Without a lexicon function, the English text is used as given.
QString THistoryWindow::T(const QString& key, const QString& english) const
{
    return text_ ? text_(key, english) : english;
}

// Rebuilds every text of the window in the current language. The header and full-range dataChanged
// signals make the view fetch again the model's texts, which it also takes through T.
// FillFilterBoxes keeps each box's selection by its value, not by its text.
void THistoryWindow::Retranslate()
{
    setWindowTitle(T(QStringLiteral("Caption"), QStringLiteral("History")));
    sinceLabel_->setText(T(QStringLiteral("SinceLabel"), QStringLiteral("From:")));
    untilLabel_->setText(T(QStringLiteral("UntilLabel"), QStringLiteral("To:")));
    findEdit_->setPlaceholderText(T(QStringLiteral("FindStation"), QStringLiteral("Find a station by name")));
    exportButton_->setText(T(QStringLiteral("ExportButton"), QStringLiteral("Export CSV...")));
    evidenceButton_->setText(T(QStringLiteral("EvidenceButton"), QStringLiteral("Export evidence...")));
    evidenceButton_->setToolTip(T(QStringLiteral("EvidenceTip"),
                                  QStringLiteral("Copies the files of the selected rows into an empty folder "
                                                 "with their rows and SHA-256 sums")));
    folderButton_->setText(T(QStringLiteral("ShowInFolderButton"), QStringLiteral("Show in folder")));
    playButton_->setText(Playing() ? T(QStringLiteral("PauseButton"), QStringLiteral("Pause"))
                                   : T(QStringLiteral("PlayButton"), QStringLiteral("Play")));
    FillFilterBoxes();
    SetSharedState(sharedState_, sharedSince_);
    ShowStoreState();
    model_->headerDataChanged(Qt::Horizontal, 0, THistoryModel::kColumns - 1);
    if (model_->rowCount() > 0)
        Q_EMIT model_->dataChanged(model_->index(0, 0),
                                   model_->index(model_->rowCount() - 1, THistoryModel::kColumns - 1));
}

// The state is kept so Retranslate can rebuild the label in another language. Only the Offline
// state colours the label.
void THistoryWindow::SetSharedState(SharedState state, const QDateTime& since)
{
    sharedState_ = state;
    sharedSince_ = since;
    const QString text = SharedStateText();
    sharedLabel_->setText(text);
    sharedLabel_->setVisible(!text.isEmpty());
    sharedLabel_->setStyleSheet(state == SharedState::Offline ? QStringLiteral("color: #b00000;")
                                                              : QString());
}

// LocalOnly gives an empty text, which hides the label. Offline names the time since which the
// shared history has been unreachable.
QString THistoryWindow::SharedStateText() const
{
    switch (sharedState_) {
    case SharedState::LocalOnly:
        return {};
    case SharedState::Online:
        return T(QStringLiteral("SharedOnline"),
                 QStringLiteral("Shared history: the events of every workstation."));
    case SharedState::Offline:
        return T(QStringLiteral("SharedOffline"),
                 QStringLiteral("The shared history cannot be reached since %1: events are kept on this "
                                "workstation and sent when it is back."))
            .arg(sharedSince_.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    }
    return {};
}

// Refills the three boxes: the station box from the model's current stations, and the other two
// from the fixed value lists.
void THistoryWindow::FillFilterBoxes()
{
    // The current value is kept by its data. If it is no longer listed, findData gives -1, so
    // max(0, -1) falls back to the "all" item at index 0. Signals are blocked, so refilling does
    // not reapply the filter.
    auto fill = [](QComboBox* box, const QString& all, const QList<std::pair<QString, QString>>& items) {
        const QString current = box->currentData().toString();
        const QSignalBlocker block(box);
        box->clear();
        box->addItem(all, QString());
        for (const auto& [text, value] : items)
            box->addItem(text, value);
        box->setCurrentIndex(std::max(0, box->findData(current)));
    };
    QList<std::pair<QString, QString>> stations, events, outcomes;
    for (const QString& s : model_->Stations())
        stations.append({s, s});
    for (const char* e : kEvents)
        events.append({model_->EventText(QString::fromLatin1(e)), QString::fromLatin1(e)});
    for (const char* o : kOutcomes)
        outcomes.append({model_->OutcomeText(QString::fromLatin1(o)), QString::fromLatin1(o)});
    fill(stationBox_, T(QStringLiteral("AllStations"), QStringLiteral("All stations")), stations);
    fill(eventBox_, T(QStringLiteral("AllEvents"), QStringLiteral("All events")), events);
    fill(outcomeBox_, T(QStringLiteral("AllOutcomes"), QStringLiteral("All outcomes")), outcomes);
}

// Builds the model's filter from the controls. The "all" items give empty values, and kNoDate
// bounds are left unset. The find text is trimmed, so surrounding spaces do not narrow the search.
void THistoryWindow::ApplyFilter()
{
    HistoryFilter f;
    f.station = stationBox_->currentData().toString();
    f.event = eventBox_->currentData().toString();
    f.outcome = outcomeBox_->currentData().toString();
    f.stationText = findEdit_->text().trimmed();
    if (sinceEdit_->date() != kNoDate)
        f.since = sinceEdit_->date();
    if (untilEdit_->date() != kNoDate)
        f.until = untilEdit_->date();
    model_->SetFilter(f);
    ShowStoreState();
}

// The text is set on every call so it follows Retranslate. The log line is written only when
// readability changes (unreadableShown_), so the one-second refresh does not repeat it.
void THistoryWindow::ShowStoreState()
{
    const bool unreadable = model_->Unreadable();
    unreadableLabel_->setText(T(QStringLiteral("HistoryUnreadable"),
                                QStringLiteral("The history cannot be read now; its events are kept and "
                                               "shown here as soon as it can be read again.")));
    unreadableLabel_->setVisible(unreadable);
    table_->setVisible(!unreadable);
    if (unreadable != unreadableShown_ && log_)
        log_(unreadable ? QStringLiteral("HISTORY: window: the history cannot be read now (%1)")
                              .arg(model_->LastError())
                        : QStringLiteral("HISTORY: window: the history can be read again"));
    unreadableShown_ = unreadable;
}

// The order matters: the rows are reloaded first, so the station box can list their stations and
// RestoreFilters can find stored values among the items. Only then does the refresh timer start.
// The window is also un-minimized and brought to the front.
void THistoryWindow::Open()
{
    model_->Reload();
    FillFilterBoxes();
    ShowStoreState();
    RestoreFilters();
    refreshTimer_->start();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    // Once the window has its size and its rows their places.
    QTimer::singleShot(300, this, &THistoryWindow::LogRows);
}

// Logs the event and outcome of up to 10 leading rows, plus the geometry of the table, its first
// row and the find field, in window coordinates. Nothing is done without a log function.
void THistoryWindow::LogRows()
{
    if (!log_)
        return;
    QStringList firstRows;
    for (int i = 0; i < std::min(model_->rowCount(), 10); ++i) {
        const HistoryEvent& e = model_->Event(i);
        firstRows << e.event + QLatin1Char('/') + e.outcome;
    }
    // Where the rows are (window coordinates of the first row's middle, row height) for tools that click.
    const QRect first = table_->visualRect(model_->index(0, THistoryModel::kTime));
    const QPoint middle = table_->viewport()->mapTo(this, first.center());
    // Whether the table shows every column without scrolling sideways, and where the find field is.
    int columns = 0;
    for (int c = 0; c < THistoryModel::kColumns; ++c)
        columns += table_->columnWidth(c);
    const QPoint find = findEdit_->mapTo(this, findEdit_->rect().center());
    log_(QStringLiteral("HISTORY: window %1x%2, columns %3 px in a table %4 px wide%5, find field at %6,%7")
             .arg(width())
             .arg(height())
             .arg(columns)
             .arg(table_->viewport()->width())
             .arg(table_->horizontalScrollBar()->maximum() == 0 ? QStringLiteral(": every column in view")
                                                                : QStringLiteral(": scrolls sideways"))
             .arg(find.x())
             .arg(find.y()));
    log_(QStringLiteral("HISTORY: window lists %1 rows: %2 (first row at %3,%4, %5 px each)")
             .arg(model_->rowCount())
             .arg(firstRows.join(' '))
             .arg(middle.x())
             .arg(middle.y())
             .arg(table_->verticalHeader()->defaultSectionSize()));
}

// Writes the rows that AllMatching returns for the current filter as CSV, through TSafeFile with
// mode 0600 (owner read and write only). Open, Write and Commit stop at the first failure, whose
// text is shown in the viewer's message and logged. Returns false on failure so the caller can
// warn.
bool THistoryWindow::ExportShown(const QString& file)
{
    QString error;
    const QList<HistoryEvent> rows = model_->AllMatching(&error);
    if (error.isEmpty()) {
        const QByteArray csv = history::HistoryCsv(rows);
        TSafeFile out(TSafeFile::Options{.mode = 0600});
        if (out.Open(file) && out.Write(csv) && out.Commit()) {
            if (log_)
                log_(QStringLiteral("HISTORY: %1 rows exported to \"%2\"").arg(rows.size()).arg(file));
            return true;
        }
        error = out.ErrorText();
    }
    ShowMessage(T(QStringLiteral("ExportFailed"), QStringLiteral("The export failed:")) + QLatin1Char(' ') +
                error);
    if (log_)
        log_(QStringLiteral("HISTORY: ERROR export to \"%1\": %2").arg(file, error));
    return false;
}

// Copies the files of the selected rows on a worker, one export at a time. Rows are sorted by
// time; the sort is stable, so rows with equal times keep their selection order. Returns true once
// the worker is started, not when it is done; ShowEvidenceExported later re-enables the button.
bool THistoryWindow::ExportEvidence(const QString& folder)
{
    if (exportingEvidence_)
        return false;
    QList<HistoryEvent> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        rows << model_->Event(index.row());
    if (rows.isEmpty()) {
        ShowMessage(T(QStringLiteral("EvidenceNoRows"),
                      QStringLiteral("Select the rows whose files are to be exported first.")));
        if (log_)
            log_(QStringLiteral("HISTORY: evidence export: no row selected"));
        return false;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const HistoryEvent& a, const HistoryEvent& b) { return a.time < b.time; });
    exportingEvidence_ = true;
    evidenceButton_->setEnabled(false);
    ShowMessage(T(QStringLiteral("EvidenceExporting"), QStringLiteral("Exporting the evidence to:")) +
                QLatin1Char(' ') + folder);
    // Reads and copies every file: on a worker, whatever their size or the share they are on.
    QPointer<THistoryWindow> self(this);
    StartWorkerThread(
        [self, rows, folder] {
            QStringList notes;
            const evidence::Outcome outcome =
                evidence::Export(rows, folder, [&notes](const QString& line) { notes << line; });
            // Each file's state is counted here on the worker, so only the counts, the notes and
            // the error cross to the GUI thread.
            int changed = 0, missing = 0;
            for (const evidence::FileResult& f : outcome.files) {
                changed += f.state == evidence::FileState::Changed;
                missing += f.state == evidence::FileState::Missing;
            }
            // Posted to the application object with a QPointer guard, so a window that is gone by
            // then ignores the result.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, folder, count = int(rows.size()), notes, changed, missing, error = outcome.error] {
                    if (self)
                        self->ShowEvidenceExported(folder, count, notes, changed, missing, error);
                },
                Qt::QueuedConnection);
        },
        [] {}, "history-files");
    return true;
}

// Ends the busy state first, so the button is usable again on every outcome. It then shows either
// the error, or the row count with the changed and missing counts when there are any. The worker's
// notes are logged line by line.
void THistoryWindow::ShowEvidenceExported(const QString& folder, int rows, const QStringList& notes,
                                          int changed, int missing, const QString& error)
{
    exportingEvidence_ = false;
    evidenceButton_->setEnabled(true);
    if (!error.isEmpty()) {
        ShowMessage(T(QStringLiteral("ExportFailed"), QStringLiteral("The export failed:")) +
                    QLatin1Char(' ') + error);
        if (log_)
            log_(QStringLiteral("HISTORY: ERROR evidence export to \"%1\": %2").arg(folder, error));
        return;
    }
    QString text = T(QStringLiteral("EvidenceExported"), QStringLiteral("The evidence of %1 rows is in %2."))
                       .arg(rows)
                       .arg(folder);
    if (changed + missing > 0)
        text += QLatin1Char(' ') + T(QStringLiteral("EvidenceFaults"),
                                     QStringLiteral("%1 files changed since they were recorded, %2 missing: "
                                                    "they are listed in CHANGED.txt and MISSING.txt."))
                                       .arg(changed)
                                       .arg(missing);
    ShowMessage(text);
    if (!log_)
        return;
    for (const QString& note : notes)
        log_(QStringLiteral("HISTORY: evidence: ") + note);
    log_(QStringLiteral("HISTORY: evidence of %1 rows exported to \"%2\": %3 changed, %4 missing")
             .arg(rows)
             .arg(folder)
             .arg(changed)
             .arg(missing));
}

// Request returns true only when it queued a new id while no worker was draining the queue; only
// then is a worker started, and it takes every queued job in turn. The answer is always nullopt:
// each finished image is posted to SetThumbnail.
std::optional<QImage> THistoryWindow::Thumbnail(const HistoryEvent& e)
{
    // Made on a worker, one at a time, checked like an opened file; the row is redrawn when it is there.
    if (!thumbs_->Request(e, FileFolders ? FileFolders() : QStringList()))
        return std::nullopt;
    QPointer<THistoryWindow> self(this);
    StartWorkerThread(
        [self, thumbs = thumbs_] {
            while (auto job = thumbs->Next()) {
                const QImage image = MakeThumbnail(job->event, job->folders);
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, thumbs, id = job->event.id, image] {
                        {
                            // Asked again should the model's cache let it go.
                            std::lock_guard lock(thumbs->mutex);
                            thumbs->asked.erase(id);
                        }
                        if (self)
                            self->model_->SetThumbnail(id, image);
                    },
                    Qt::QueuedConnection);
            }
        },
        [] {}, "history-files");
    return std::nullopt;
}

// Prefers the snapshot and falls back to the first frame of the recording; a deleted or not
// viewable file is skipped. setScaledSize has the reader scale while decoding. For example, if the
// thumbnail box were 160x120, a 1920x1080 snapshot would be read at 160x90. With no usable picture
// the image is null.
QImage THistoryWindow::MakeThumbnail(const HistoryEvent& e, const QStringList& folders)
{
    const QSize size(THistoryModel::kThumbWidth, THistoryModel::kThumbHeight);
    QString path;
    if (!e.snapshot.isEmpty() && !e.snapshotDeleted &&
        history::CheckViewableFile(e.snapshot, folders, &path) == history::FileCheck::Ok) {
        QImageReader reader(path);
        const QSize full = reader.size();
        if (full.isValid())
            reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatio));
        const QImage img = reader.read();
        if (!img.isNull())
            return img;
    }
    if (!e.recording.isEmpty() && !e.recordingDeleted &&
        history::CheckViewableFile(e.recording, folders, &path) == history::FileCheck::Ok) {
        TRecordingReader reader;
        QString error;
        if (reader.Open(path, &error))
            return reader.Frame(0).scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return {};
}

// Runs under the mutex shared with Next. An id already asked for is not queued twice. While a
// worker is working, the job only joins its queue, and false means no new worker is needed.
bool THistoryWindow::ThumbnailQueue::Request(const HistoryEvent& e, const QStringList& folders)
{
    std::lock_guard lock(mutex);
    if (asked.contains(e.id))
        return false;
    asked.insert(e.id);
    jobs.push_back({e, folders});
    if (working)
        return false;
    working = true;
    return true;
}

// working is cleared under the same lock that finds the queue empty. A Request after that
// therefore sees working false and starts a worker, so no queued job is left without one.
std::optional<THistoryWindow::ThumbnailQueue::Job> THistoryWindow::ThumbnailQueue::Next()
{
    std::lock_guard lock(mutex);
    if (jobs.empty()) {
        working = false;
        return std::nullopt;
    }
    Job job = std::move(jobs.front());
    jobs.pop_front();
    return job;
}

void THistoryWindow::ShowMessage(const QString& text)
{
    message_->setText(text);
}

// Ignores rows out of range. It clears the viewer and disables the controls before the
// asynchronous open. A recording is preferred over a snapshot. Each open takes a new ticket, so
// the results of an earlier, slower open are dropped when they arrive after a later one.
void THistoryWindow::OpenRow(int row, bool play)
{
    if (row < 0 || row >= model_->rowCount())
        return;
    StopPlayback(false);
    const HistoryEvent e = model_->Event(row);
    recordingOpen_ = false;
    picture_->clear();
    ShowMessage({});
    for (QWidget* w : std::initializer_list<QWidget*>{playButton_, backButton_, forwardButton_, slider_})
        w->setEnabled(false);
    message_->setStyleSheet(QString());
    const QString file = !e.recording.isEmpty() ? e.recording : e.snapshot;
    openFile_ = file;
    folderButton_->setEnabled(!file.isEmpty());
    if (file.isEmpty()) {
        ShowMessage(T(QStringLiteral("NoFile"), QStringLiteral("This event has no picture or recording.")));
        return;
    }
    // Checked and opened on a worker: a FIFO, a device or a hung share never holds the GUI thread.
    ShowMessage(T(QStringLiteral("Opening"), QStringLiteral("Opening...")) + QLatin1Char(' ') + file);
    const quint64 ticket = ++openTicket_;
    playWhenOpened_ = play;
    const bool isRecording = !e.recording.isEmpty();
    const QStringList folders = FileFolders ? FileFolders() : QStringList();
    QPointer<THistoryWindow> self(this);
    StartWorkerThread(
        [self, ticket, file, isRecording, folders, e] {
            // Holds the check, the resolved path and either the decoded snapshot or the opened
            // reader. It is shared so the posted lambda carries it without copying the image.
            auto opened = std::make_shared<OpenedFile>();
            opened->check = history::CheckViewableFile(file, folders, &opened->resolved);
            if (opened->check == history::FileCheck::Ok) {
                if (isRecording) {
                    auto reader = std::make_shared<TRecordingReader>();
                    if (reader->Open(opened->resolved, &opened->error))
                        opened->reader = reader;
                } else {
                    opened->image = QImage(opened->resolved);
                }
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, ticket, opened] {
                    if (self && ticket == self->openTicket_)
                        self->ShowOpened(*opened);
                },
                Qt::QueuedConnection);
            // After the picture: hashing a long recording takes longer than showing its first frame.
            const QStringList changed = ChangedFiles(e, folders);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, ticket, changed] {
                    if (self && ticket == self->openTicket_)
                        self->ShowChanged(changed);
                },
                Qt::QueuedConnection);
        },
        [] {}, "history-files");
}

// Returns the row paths whose files no longer match their stored SHA-256 sums. Files with no
// stored sum, marked deleted, or failing the viewable check are skipped, so a missing file is not
// listed here.
QStringList THistoryWindow::ChangedFiles(const HistoryEvent& e, const QStringList& folders)
{
    // Only files the window may open, and only against a hash kept when the file was written.
    QStringList changed;
    // Binds references to the event's own fields, which live as long as e, so nothing is copied.
    const struct
    {
        const QString& path;
        const QString& sha256;
        bool deleted;
    } files[] = {{e.recording, e.recordingSha256, e.recordingDeleted},
                 {e.snapshot, e.snapshotSha256, e.snapshotDeleted}};
    for (const auto& f : files) {
        QString resolved;
        if (f.path.isEmpty() || f.sha256.isEmpty() || f.deleted ||
            history::CheckViewableFile(f.path, folders, &resolved) != history::FileCheck::Ok)
            continue;
        if (evidence::Check(resolved, f.sha256) == evidence::FileState::Changed)
            changed << f.path;
    }
    return changed;
}

// Appends one line per changed file to the current message and colours the whole message.
// ShowOpened's outcome is kept above those lines.
void THistoryWindow::ShowChanged(const QStringList& changed)
{
    if (changed.isEmpty())
        return;
    QString text = message_->text();
    for (const QString& file : changed) {
        text += QLatin1Char('\n') +
                T(QStringLiteral("ChangedSinceRecorded"), QStringLiteral("Changed since it was recorded:")) +
                QLatin1Char(' ') + file;
        if (log_)
            log_(QStringLiteral("HISTORY: \"%1\" changed since it was recorded").arg(file));
    }
    ShowMessage(text);
    message_->setStyleSheet(QStringLiteral("color: #b00000;"));
}

// Handles, in order: a failed check, a snapshot (no reader and no error), a recording that failed
// to open, and an open recording. openFile_ is the row's stored path, which the messages name
// rather than the resolved one.
void THistoryWindow::ShowOpened(const OpenedFile& opened)
{
    const QString& file = openFile_;
    switch (opened.check) {
    case history::FileCheck::Ok:
        break;
    case history::FileCheck::Gone:
        ShowMessage(T(QStringLiteral("FileGone"), QStringLiteral("The file is gone:")) + QLatin1Char(' ') +
                    file);
        if (log_)
            log_(QStringLiteral("HISTORY: \"%1\" is gone").arg(file));
        return;
    case history::FileCheck::NotAFile:
    case history::FileCheck::OutsideFolders:
        ShowMessage(T(QStringLiteral("NotOpened"),
                      QStringLiteral("Not opened: only files in the recording and snapshot folders are "
                                     "shown:")) +
                    QLatin1Char(' ') + file);
        if (log_)
            log_(QStringLiteral("HISTORY: ERROR not opened \"%1\": %2")
                     .arg(file, opened.check == history::FileCheck::NotAFile
                                    ? QStringLiteral("not a regular file")
                                    : QStringLiteral("outside the recording and snapshot folders")));
        return;
    }
    // A snapshot gives an image and no reader. A null image means the file exists but could not be
    // decoded.
    if (!opened.reader && opened.error.isEmpty()) {
        // A snapshot at its full size (the view scrolls when it is larger).
        const QImage& img = opened.image;
        if (img.isNull()) {
            ShowMessage(T(QStringLiteral("CannotRead"), QStringLiteral("The file cannot be read:")) +
                        QLatin1Char(' ') + file);
            return;
        }
        // Not resizable, so the label keeps the image's full size and the scroll area scrolls.
        viewArea_->setWidgetResizable(false);
        picture_->setPixmap(QPixmap::fromImage(img));
        picture_->resize(img.size());
        ShowMessage(file);
        if (log_)
            log_(QStringLiteral("HISTORY: snapshot \"%1\" shown at %2x%3")
                     .arg(file)
                     .arg(img.width())
                     .arg(img.height()));
        return;
    }
    if (!opened.reader) {
        ShowMessage(T(QStringLiteral("CannotRead"), QStringLiteral("The file cannot be read:")) +
                    QLatin1Char(' ') + file + QStringLiteral(" (") + opened.error + QLatin1Char(')'));
        if (log_)
            log_(QStringLiteral("HISTORY: ERROR cannot play \"%1\": %2").arg(file, opened.error));
        return;
    }
    reader_ = opened.reader;
    recordingOpen_ = true;
    // Resizable again, since frames are shown within the view.
    viewArea_->setWidgetResizable(true);
    // The slider is moved under the guard, so its valueChanged handler does not treat this as a
    // seek.
    updatingSlider_ = true;
    slider_->setRange(0, reader_->FrameCount() - 1);
    slider_->setValue(0);
    updatingSlider_ = false;
    for (QWidget* w : std::initializer_list<QWidget*>{playButton_, backButton_, forwardButton_, slider_})
        w->setEnabled(true);
    ShowMessage(file);
    ShowFrame(0);
    if (playWhenOpened_)
        TogglePlay();
    else if (log_)
        log_(QStringLiteral("HISTORY: first picture of \"%1\" shown").arg(file));
}

// Checks for the timer itself, so calls made before it is created answer false.
bool THistoryWindow::Playing() const
{
    return playTimer_ && playTimer_->isActive();
}

// Pauses when playing. Otherwise it restarts from frame 0 when at the last frame, and records the
// start frame and clock reading that Tick measures from. The timer fires every half frame, at
// least every 1 ms. For example, 40000 µs frames give 40000 / 1000 / 2 = 20 ms.
void THistoryWindow::TogglePlay()
{
    if (!recordingOpen_)
        return;
    if (Playing()) {
        StopPlayback(false);
        return;
    }
    if (frame_ >= reader_->FrameCount() - 1)
        ShowFrame(0);
    playStartFrame_ = frame_;
    framesDrawnThisRun_ = 0;
    playStartMicros_ = PlayClockMicros();
    ShowFrame(frame_);
    if (log_)
        log_(QStringLiteral("HISTORY: playing \"%1\": %2 frames, %3 ms each, %4")
                 .arg(openFile_)
                 .arg(reader_->FrameCount())
                 .arg(reader_->FrameMicros() / 1000.0)
                 .arg(reader_->Coding()));
    playTimer_->start(int(std::max<qint64>(1, reader_->FrameMicros() / 1000 / 2)));
    playButton_->setText(T(QStringLiteral("PauseButton"), QStringLiteral("Pause")));
}

// Picks the frame from the time elapsed since play began. At or past the end, it shows the last
// frame once if needed and stops as finished. Otherwise it only redraws when the due frame
// changed, so the half-frame ticks do not draw a frame twice.
void THistoryWindow::Tick()
{
    if (!Playing())
        return;
    // The frame due at this moment: a slow machine skips frames rather than stretching the time.
    const qint64 due =
        history::FrameDue(playStartFrame_, PlayClockMicros() - playStartMicros_, reader_->FrameMicros());
    if (due >= reader_->FrameCount()) {
        if (frame_ != reader_->FrameCount() - 1)
            ShowFrame(reader_->FrameCount() - 1);
        StopPlayback(true);
        return;
    }
    if (due != frame_)
        ShowFrame(int(due));
}

// Does nothing when not playing, so OpenRow, StepFrame and the slider can call it freely. The log
// gives the frames drawn in this run and the seconds to two decimals.
void THistoryWindow::StopPlayback(bool finished)
{
    if (!Playing())
        return;
    playTimer_->stop();
    if (log_)
        log_(QStringLiteral("HISTORY: %1 \"%2\": %3 frames drawn in %4 s")
                 .arg(finished ? QStringLiteral("played") : QStringLiteral("paused"), openFile_)
                 .arg(framesDrawnThisRun_)
                 .arg((PlayClockMicros() - playStartMicros_) / 1e6, 0, 'f', 2));
    playButton_->setText(T(QStringLiteral("PlayButton"), QStringLiteral("Play")));
}

// Pauses, then moves within the recording. For example, stepping back at frame 0 clamps to frame 0
// and shows it again.
void THistoryWindow::StepFrame(int delta)
{
    if (!recordingOpen_)
        return;
    StopPlayback(false);
    ShowFrame(std::clamp(frame_ + delta, 0, reader_->FrameCount() - 1));
}

// Counts every drawn frame, both overall and for this run. A frame that cannot be read shows a
// text instead of a picture. The slider follows under updatingSlider_, so its handler does not
// restart playback.
void THistoryWindow::ShowFrame(int index)
{
    frame_ = index;
    const QImage img = reader_->Frame(index);
    if (img.isNull())
        picture_->setText(T(QStringLiteral("BadFrame"), QStringLiteral("(picture missing)")));
    else
        picture_->setPixmap(QPixmap::fromImage(img));
    ++framesDrawn_;
    ++framesDrawnThisRun_;
    updatingSlider_ = true;
    slider_->setValue(index);
    updatingSlider_ = false;
}

// Opens the folder of the row's stored path with the desktop's file manager. A failure is only
// logged.
void THistoryWindow::ShowInFolder()
{
    if (openFile_.isEmpty())
        return;
    const QString folder = QFileInfo(openFile_).absolutePath();
    const bool ok = QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    if (log_)
        log_(QStringLiteral("HISTORY: show in folder \"%1\"%2")
                 .arg(folder, ok ? QString() : QStringLiteral(": ERROR no file manager")));
}
