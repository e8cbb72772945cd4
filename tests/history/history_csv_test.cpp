// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryCsv.h"
#include "history/HistoryStore.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

// A field is quoted when it holds a comma, a quote, CR, LF, or a space at either end; inner quotes
// are doubled, and non-ASCII text passes untouched.
TEST(HistoryCsv, FieldsAreQuotedAsRfc4180Says)
{
    const std::vector<std::pair<QString, QString>> table = {
        {"Gate", "Gate"},
        {"", ""},
        {"Gate, north", "\"Gate, north\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" padded ", "\" padded \""},
        {QString::fromUtf8("Brána č. 1"), QString::fromUtf8("Brána č. 1")},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(history::CsvField(in), out) << in.toStdString();
}

// What a spreadsheet would run as a formula is written as text (a leading apostrophe), quoted as any field.
TEST(HistoryCsv, AFieldThatAFormulaWouldBeginIsWrittenAsText)
{
    // A first character of =, +, -, @, tab or CR gets an apostrophe, then ordinary quoting applies
    // to the result: "\r=1" becomes quoted because of its CR, and the HYPERLINK text because of
    // its quotes.
    const std::vector<std::pair<QString, QString>> table = {
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        // Only the first character counts.
        {"Gate=1", "Gate=1"},
        {"a-b", "a-b"},
        {" =1", "\" =1\""},
        {"'=1", "'=1"},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(history::CsvField(in), out) << in.toStdString();
    // Every column of a row goes through the rule, the station's name and another workstation's too.
    HistoryEvent e = history::NewEvent(history::kIncomingCall, "=1+2", "answered", "@desk",
                                       QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));
    e.snapshot = "-x.JPG";
    // Splitting on LF leaves each line's CR at its end; lines[0] is the header.
    const QList<QByteArray> lines = history::HistoryCsv({e}).split('\n');
    ASSERT_GE(lines.size(), 2);
    // Columns after the time: station, event, outcome, duration, workstation, snapshot, then an
    // empty recording.
    EXPECT_TRUE(lines[1].contains(",'=1+2,incoming_call,answered,0,'@desk,'-x.JPG,\r")) << lines[1].data();
}

TEST(HistoryCsv, TimeIsLocalWithItsOffset)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(1'781'359'509'000); // some moment
    const QString text = history::CsvTime(t);
    // Seconds precision and a numeric ±HH:MM offset are expected; neither "Z" nor milliseconds are
    // allowed.
    EXPECT_TRUE(
        text.contains(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}[+-]\\d{2}:\\d{2}$")))
        << text.toStdString();
    // The text names the same moment.
    EXPECT_EQ(QDateTime::fromString(text, Qt::ISODate).toMSecsSinceEpoch(), t.toMSecsSinceEpoch());
}

TEST(HistoryCsv, DatesOfTheOptions)
{
    // An empty text is valid and leaves the date null, meaning no bound; only strict yyyy-MM-dd of
    // a real date is accepted, and a rejected text must leave the output null.
    const std::vector<std::tuple<QString, bool, QDate>> table = {
        {"", true, QDate()},
        {"2026-12-13", true, QDate(2026, 12, 13)},
        {"2026-02-30", false, QDate()},
        {"2026-1-3", false, QDate()},
        {"13.12.2026", false, QDate()},
        {"2026-12-13x", false, QDate()},
    };
    for (const auto& [text, ok, date] : table) {
        QDate parsed;
        EXPECT_EQ(history::ParseCsvDate(text, &parsed), ok) << text.toStdString();
        EXPECT_EQ(parsed, date);
    }
}

TEST(HistoryCsv, ExportWritesOldestFirstWithinTheDates)
{
    QTemporaryDir dir;
    const QString db = dir.filePath(TSqliteHistory::FileName());
    const QString out = dir.filePath("out.csv");
    QString error;
    // No history yet: the header alone.
    ASSERT_TRUE(history::ExportHistoryCsv(db, out, {}, {}, &error)) << error.toStdString();
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(history::kCsvHeader) + "\r\n");
    f.close();

    {
        // The store is destroyed at the end of this block, before the export opens the database.
        auto store = TSqliteHistory::OpenForWriting(db, {});
        ASSERT_TRUE(store);
        const QDate days[] = {QDate(2026, 12, 11), QDate(2026, 12, 12), QDate(2026, 12, 13)};
        for (const QDate& d : days) {
            // 23:59:58 sits at the very end of its day, to test that the upper bound takes the
            // whole day.
            HistoryEvent e = history::NewEvent(history::kIncomingCall, "Gate, north", "answered", "desk",
                                               QDateTime(d, QTime(23, 59, 58)));
            // The day number becomes the duration, so a row's 12 identifies the call of the 12th.
            e.durationS = d.day();
            e.recording = "/r/a \"b\".AVI";
            ASSERT_TRUE(store->Insert(e, &error));
        }
        // Inserted out of order: the export is ordered by time.
        HistoryEvent early = history::NewEvent(history::kSnapshot, "Back", "saved", "desk",
                                               QDateTime(QDate(2026, 12, 12), QTime(0, 0, 0)));
        early.snapshot = "/s/x.JPG";
        ASSERT_TRUE(store->Insert(early, &error));
    }
    int rows = 0;
    // From and to both the 12th: the snapshot at 00:00:00 and the call at 23:59:58 fall inside,
    // while the 11th and 13th fall outside, so two rows.
    ASSERT_TRUE(history::ExportHistoryCsv(db, out, QDate(2026, 12, 12), QDate(2026, 12, 12), &error, &rows));
    EXPECT_EQ(rows, 2);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The last record ends in CR LF, so splitting on LF leaves one empty element after it.
    ASSERT_EQ(lines.size(), 4); // header, 2 rows, nothing after the last CR LF
    EXPECT_EQ(lines[0], QByteArray(history::kCsvHeader) + "\r");
    EXPECT_TRUE(lines[1].startsWith("2026-12-12T00:00:00")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(",Back,snapshot,saved,0,desk,/s/x.JPG,\r")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("2026-12-12T23:59:58"));
    // The call has no snapshot (empty column), and its recording path is quoted with its inner
    // quotes doubled.
    EXPECT_TRUE(
        lines[2].endsWith(",\"Gate, north\",incoming_call,answered,12,desk,,\"/r/a \"\"b\"\".AVI\"\r"))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[3].isEmpty());
}

TEST(HistoryCsv, AFileThatCannotBeWrittenIsAnError)
{
    QTemporaryDir dir;
    QString error;
    // The database does not exist and the output's folder does not either; the error is expected
    // to name the write.
    EXPECT_FALSE(history::ExportHistoryCsv(dir.filePath("none.sqlite"), dir.filePath("no/such/dir/out.csv"),
                                           {}, {}, &error));
    EXPECT_TRUE(error.contains("cannot write")) << error.toStdString();
}
