// SPDX-License-Identifier: GPL-3.0-or-later
// The visitor history with 100,000 events: the history window's first page (the model opened and the
// rows of one screen read), scrolling to the last row (every page fetched as the view asks), and what an
// event costs: the caller's hand-over to the writer, and the writer's own time per stored event.
// Targets: first page 200 ms, scrolling to the end 500 ms.
#include "base/WorkerThreads.h"
#include "history/HistoryModel.h"
#include "history/HistoryWriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kRows = 100000;
constexpr int kScreenRows = 15;

QTemporaryDir& Folder()
{
    static QTemporaryDir dir;
    return dir;
}

QString DatabasePath()
{
    return Folder().filePath(TSqliteHistory::FileName());
}

// 100,000 events of four stations over a year, written once (in one transaction: making them is not
// what is measured).
void MakeHistory()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    auto store = TSqliteHistory::OpenForWriting(DatabasePath(), {});
    QSqlDatabase db = QSqlDatabase::database(store->ConnectionName());
    db.transaction();
    const QString stations[] = {"Gate", "Back door", "Garage", "Reception"};
    const QString events[] = {history::kIncomingCall, history::kIncomingCall, history::kLockOpened,
                              history::kSnapshot};
    const QString outcomes[] = {"answered", "declined", "lock1", "saved"};
    const qint64 start = QDateTime(QDate(2026, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
    QString error;
    for (int i = 0; i < kRows; ++i) {
        HistoryEvent e = history::NewEvent(events[i % 4], stations[i % 4], outcomes[i % 4], "Desk A",
                                           QDateTime::fromMSecsSinceEpoch(start + qint64(i) * 315'000));
        e.durationS = i % 4 == 0 ? 30 : 0;
        if (i % 4 == 3)
            e.snapshot =
                QStringLiteral("/home/desk/Documents/QELPanel/Snapshot/ Gate _2026-01-01 00-00-00.JPG");
        store->Insert(e, &error);
    }
    db.commit();
}

// What a view shows of the first screen: every column of its rows.
void ReadScreen(THistoryModel& model, int firstRow)
{
    for (int r = firstRow; r < std::min(model.rowCount(), firstRow + kScreenRows); ++r)
        for (int c = 0; c < THistoryModel::kColumns; ++c)
            benchmark::DoNotOptimize(model.data(model.index(r, c)));
}

void BM_HistoryFirstPage(benchmark::State& state)
{
    MakeHistory();
    for (auto _ : state) {
        THistoryModel model(DatabasePath());
        ReadScreen(model, 0);
        benchmark::DoNotOptimize(model.rowCount());
    }
}
BENCHMARK(BM_HistoryFirstPage)->Unit(benchmark::kMillisecond);

void BM_HistoryScrollToEnd(benchmark::State& state)
{
    MakeHistory();
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<THistoryModel>(DatabasePath());
        ReadScreen(*model, 0);
        state.ResumeTiming();
        while (model->canFetchMore({}))
            model->fetchMore({});
        ReadScreen(*model, model->rowCount() - kScreenRows);
        if (model->rowCount() != kRows)
            state.SkipWithError("not every row was reached");
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HistoryScrollToEnd)->Unit(benchmark::kMillisecond);

void BM_HistoryFilteredByStationText(benchmark::State& state)
{
    MakeHistory();
    THistoryModel model(DatabasePath());
    HistoryFilter f;
    f.stationText = QStringLiteral("arag");
    for (auto _ : state) {
        model.SetFilter(f);
        ReadScreen(model, 0);
    }
}
BENCHMARK(BM_HistoryFilteredByStationText)->Unit(benchmark::kMillisecond);

// The caller's side of an event (the GUI thread's): handing it to the writer.
void BM_HistoryInsertHandOver(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    auto writer =
        THistoryWriter::Start([path](QString*) { return TSqliteHistory::OpenForWriting(path, {}); }, {});
    const HistoryEvent e = history::NewEvent(history::kLockOpened, "Gate", "lock1", "Desk A");
    qint64 n = 0;
    for (auto _ : state) {
        HistoryEvent copy = e;
        copy.id = QString::number(++n);
        writer->Insert(copy);
    }
    // The writer then stores them; its time per event is the next benchmark's subject.
    while (writer->Pending() > 0)
        QThread::msleep(10);
    StopAndJoinWorkers("history");
}
BENCHMARK(BM_HistoryInsertHandOver)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The writer's own time per stored event (one committed transaction each, WAL, synchronous NORMAL).
void BM_HistoryWriterPerInsert(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        const QString path = dir.filePath(TSqliteHistory::FileName());
        auto writer =
            THistoryWriter::Start([path](QString*) { return TSqliteHistory::OpenForWriting(path, {}); }, {});
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 1000; ++i)
            writer->Insert(history::NewEvent(history::kLockOpened, "Gate", "lock1", "Desk A"));
        while (writer->Written() < 1000)
            QThread::usleep(200);
        state.counters["worker_us_per_insert"] = writer->MeanWriteMicros();
        state.counters["inserts_per_s"] = 1000.0 / (double(t.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        StopAndJoinWorkers("history");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HistoryWriterPerInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopAndJoinAllWorkers();
    return 0;
}
