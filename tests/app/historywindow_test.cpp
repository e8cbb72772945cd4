#include "app/HistoryWindow.h"
#include "history/HistoryCsv.h"
#include "history/HistoryModel.h"
#include "video/AVICreator.h"

#include "tests/common/TestSupport.h"

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSlider>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct WindowFixture
{
    QTemporaryDir dir;
    QString db = dir.filePath(TSqliteHistory::FileName());
    QStringList log;

    HistoryEvent add(const QString& event, const QString& outcome, qint64 ms, const QString& recording = {})
    {
        auto store = TSqliteHistory::OpenForWriting(db, {});
        HistoryEvent e =
            history::NewEvent(event, "Gate", outcome, "desk", QDateTime::fromMSecsSinceEpoch(ms));
        e.recording = recording;
        QString error;
        EXPECT_TRUE(store->Insert(e, &error)) << error.toStdString();
        return e;
    }
    std::unique_ptr<THistoryWindow> window()
    {
        return std::make_unique<THistoryWindow>(db, THistoryWindow::TextFn{},
                                                [this](const QString& l) { log << l; });
    }
};

QString classicRecording(const QString& folder, int frames)
{
    auto writer = TAVICreator::Create();
    for (int i = 0; i < frames; ++i) {
        QImage img(320, 240, QImage::Format_RGB32);
        img.fill(QColor(i * 20 % 255, 80, 160));
        QByteArray jpeg;
        QBuffer b(&jpeg);
        b.open(QIODevice::WriteOnly);
        img.save(&b, "JPG");
        writer->AVICollection.Append(jpeg, i * 166667);
    }
    writer->AVIDirectory = folder;
    writer->GuardName = "Gate";
    writer->Execute();
    return writer->FileName();
}

} // namespace

TEST(HistoryWindow, ExportsTheRowsTheFiltersLetThrough)
{
    WindowFixture f;
    f.add(history::kIncomingCall, "answered", 1'000'000);
    f.add(history::kLockOpened, "lock1", 2'000'000);
    f.add(history::kIncomingCall, "declined", 3'000'000);
    auto w = f.window();
    w->Open();
    EXPECT_EQ(w->Model()->rowCount(), 3);
    auto* events = w->findChild<QComboBox*>("EventBox");
    ASSERT_TRUE(events);
    events->setCurrentIndex(events->findData(history::kIncomingCall));
    EXPECT_EQ(w->Model()->rowCount(), 2);
    const QString out = f.dir.filePath("shown.csv");
    ASSERT_TRUE(w->ExportShown(out));
    HistoryFilter calls;
    calls.event = history::kIncomingCall;
    const QByteArray expected =
        history::HistoryCsv(TSqliteHistory::OpenForReading(f.db, nullptr)->OldestFirst(calls));
    EXPECT_EQ(testsupport::ReadFile(out), expected);
    EXPECT_EQ(expected.count('\n'), 3);
    EXPECT_FALSE(w->ExportShown(f.dir.filePath("no/such/folder/x.csv")));
    EXPECT_TRUE(f.log.last().startsWith("HISTORY: ERROR export")) << f.log.last().toStdString();
}

TEST(HistoryWindow, PlaysARecordingAtItsSpeedAndSaysWhenTheFileIsGone)
{
    WindowFixture f;
    const QString avi = classicRecording(f.dir.path(), 12);
    ASSERT_TRUE(QFile::exists(avi));
    f.add(history::kIncomingCall, "answered", 1'000'000, avi);
    f.add(history::kIncomingCall, "answered", 2'000'000, f.dir.filePath("gone.AVI"));
    auto w = f.window();
    w->Open();
    ASSERT_EQ(w->Model()->rowCount(), 2);

    w->OpenRow(0); // the newest: its file is gone
    EXPECT_FALSE(w->Playing());
    EXPECT_TRUE(w->findChild<QLabel*>("ViewerMessage")->text().startsWith("The file is gone:"));

    QElapsedTimer t;
    t.start();
    w->OpenRow(1);
    ASSERT_TRUE(w->Playing());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !w->Playing(); }, 10000));
    // 12 frames at 6 per second: two seconds, every frame drawn once (the first also when opened).
    EXPECT_GE(t.elapsed(), 1800);
    EXPECT_LE(t.elapsed(), 4000);
    EXPECT_EQ(w->FramesDrawn(), 13);
    // Frame steps stay within the recording.
    w->StepFrame(1);
    w->StepFrame(-100);
    EXPECT_EQ(w->findChild<QSlider*>("PositionSlider")->value(), 0);
    EXPECT_TRUE(f.log.filter(QRegularExpression("^HISTORY: played .*: 12 frames drawn in")).size() == 1)
        << f.log.join('\n').toStdString();
}
