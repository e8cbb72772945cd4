// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/HistoryDesk.h"
#include "history/HistoryEvent.h"
#include "history/RecordingReader.h"
#include "history/ViewableFile.h"

#include <QDateTime>
#include <QImage>
#include <QVariantMap>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QSplitter;
class QTableView;
class QTimer;
class THistoryModel;

// The history window: every event newest first with its filters, the CSV export of the rows shown, the
// evidence export of the rows selected (history/EvidenceExport.h, on a worker), and a viewer that plays a
// row's recording at its true speed (play/pause, position, frame steps) or shows its snapshot at full size.
// Reads the history file read-only; new events appear within a few seconds. A row's file is opened, and the
// small pictures of the rows are made, on workers (group "history-files") and only when the file is a regular
// file inside the folders FileFolders names (history::CheckViewableFile): a FIFO, a device, a file elsewhere
// or a hung share never holds the GUI thread. The same worker hashes the opened row's files against the
// hashes kept when they were written and the window says which of them changed since.
class THistoryWindow : public QWidget
{
    Q_OBJECT
public:
    using TextFn = std::function<QString(const QString& key, const QString& english)>;
    using LogFn = std::function<void(const QString&)>;

    THistoryWindow(QString databasePath, TextFn text, LogFn log, QWidget* parent = nullptr);
    ~THistoryWindow() override;

    // The shared history (HistoryDatabase): not used, reachable, or not reachable since a time. A line
    // above the table says which, while one is set.
    using SharedState = THistoryDesk::SharedState;
    void SetSharedState(SharedState state, const QDateTime& since);
    QString SharedStateText() const;

    // Shows, raises and reads the newest events.
    void Open();
    // Puts every text into the current language.
    void Retranslate();
    // Writes the rows the filters let through (oldest first) to a CSV file; false (logged) on failure.
    bool ExportShown(const QString& file);
    // Exports the selected rows' files with history.csv and SHA256SUMS into folder (new or empty) on a
    // worker; the outcome is in the message line and the log. False (said there) when nothing was started:
    // no row selected, or an export still running.
    bool ExportEvidence(const QString& folder);
    bool ExportingEvidence() const { return exportingEvidence_; }
    // Plays the row's recording (play false: shows its first picture), or shows its snapshot.
    void OpenRow(int row, bool play = true);
    // The folders whose files the window opens (the recording and snapshot folders); none: no file opens.
    std::function<QStringList()> FileFolders;

    THistoryModel* Model() const { return model_; }
    QTableView* Table() const { return table_; }
    int FramesDrawn() const { return framesDrawn_; }
    bool Playing() const;
    void TogglePlay();
    void StepFrame(int delta);
    // Shows the frame due now (the play timer calls it; a test may too).
    void Tick();
    // The monotonic clock playback keeps time by, in microseconds; a test sets its own.
    std::function<qint64()> PlayClockMicros;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    // The window's size, the splitter and the filters are kept in the data folder from one opening (and one
    // run) to the next; the first size shows every column.
    QString LayoutFile() const;
    void RestoreLayout();
    void RestoreFilters();
    void SaveLayout() const;
    QSplitter* split_ = nullptr;
    QVariantMap storedFilters_; // applied once the filter boxes are filled
    void ApplyFilter();
    void FillFilterBoxes();
    void ShowFrame(int index);
    void StopPlayback(bool finished);
    void ShowMessage(const QString& text);
    QString T(const QString& key, const QString& english) const;
    struct OpenedFile
    {
        history::FileCheck check = history::FileCheck::Gone;
        QString resolved;
        QString error;
        QImage image;                             // a snapshot
        std::shared_ptr<TRecordingReader> reader; // a recording
    };
    void ShowOpened(const OpenedFile& opened);
    // The opened row's files whose content is not the one written (evidence::Check on the worker).
    static QStringList ChangedFiles(const HistoryEvent& e, const QStringList& folders);
    void ShowChanged(const QStringList& changed);
    void ShowEvidenceExported(const QString& folder, int rows, const QStringList& notes, int changed,
                              int missing, const QString& error);
    // The rows' small pictures, asked for by the view and made by one worker at a time.
    struct ThumbnailQueue
    {
        struct Job
        {
            HistoryEvent event;
            QStringList folders;
        };
        std::mutex mutex;
        std::deque<Job> jobs;
        std::set<QString> asked;
        bool working = false;
        // True when the caller is to start the worker that drains the queue.
        bool Request(const HistoryEvent& e, const QStringList& folders);
        std::optional<Job> Next();
    };
    std::optional<QImage> Thumbnail(const HistoryEvent& e);
    static QImage MakeThumbnail(const HistoryEvent& e, const QStringList& folders);
    void ShowInFolder();
    void LogRows();
    // Shows or hides the line that says the history cannot be read now (and the table while it is so).
    void ShowStoreState();

    QString databasePath_;
    TextFn text_;
    LogFn log_;
    THistoryModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QComboBox* stationBox_ = nullptr;
    QComboBox* eventBox_ = nullptr;
    QComboBox* outcomeBox_ = nullptr;
    QDateEdit* sinceEdit_ = nullptr;
    QDateEdit* untilEdit_ = nullptr;
    QLineEdit* findEdit_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QPushButton* evidenceButton_ = nullptr;
    bool exportingEvidence_ = false;
    QLabel* sinceLabel_ = nullptr;
    QLabel* untilLabel_ = nullptr;
    QScrollArea* viewArea_ = nullptr;
    QLabel* picture_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* forwardButton_ = nullptr;
    QPushButton* folderButton_ = nullptr;
    QSlider* slider_ = nullptr;
    QTimer* playTimer_ = nullptr;
    QTimer* refreshTimer_ = nullptr;
    QLabel* sharedLabel_ = nullptr;
    QLabel* unreadableLabel_ = nullptr;
    bool unreadableShown_ = false;
    SharedState sharedState_ = SharedState::LocalOnly;
    QDateTime sharedSince_;

    std::shared_ptr<TRecordingReader> reader_;
    std::shared_ptr<ThumbnailQueue> thumbs_;
    quint64 openTicket_ = 0;
    bool playWhenOpened_ = true; // the row opened last plays (double click) or shows its first picture
    QString openFile_;           // the recording or snapshot shown
    bool recordingOpen_ = false;
    int frame_ = 0;
    int playStartFrame_ = 0;
    qint64 playStartMicros_ = 0;
    int framesDrawn_ = 0;
    int framesDrawnThisRun_ = 0;
    bool updatingSlider_ = false;
};
