// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The pictures of one call recording, handed from the video client to the AVI writer. Each buffer holds
// one picture exactly as the video client cut it from the stream: the JPEG data and the 15-byte trailer.
// The buffers are immutable and shared: copying the collection copies references, and whoever holds a
// copy keeps its pictures, whatever the video client does afterwards.
struct TAVICollection
{
    // Pictures in a classic-format recording (RecordFormat 0).
    static constexpr int Capacity = 100;
    std::vector<QByteArray> AVIStream;
    // When each picture arrived, in microseconds of a steady clock (one per picture).
    std::vector<qint64> ArrivalUs;
    int Count = 0;

    void Append(const QByteArray& picture, qint64 arrivalUs);
};

class TAviRecordingFile;

// The recording state of one video client (AVIRecord, AVIFull, AVICollection), shared between its worker,
// which offers every good picture, and the panel on the GUI thread, which starts and stops recordings.
class TFrameRecorder
{
public:
    // A recording keeps at most this many bytes of pictures (a station sending very large pictures would
    // otherwise hold 100 of them in memory).
    static constexpr qsizetype ByteBudget = 64 * 1024 * 1024;

    enum class OfferResult
    {
        Kept,
        NotKept,      // not recording, or the recording is full
        BudgetReached // refused for the byte budget; said once per recording
    };

    // The panel's recording start: Count 0, all buffers emptied, AVIFull false, AVIRecord true. The
    // recording keeps at most countCap pictures (0: no count limit, only the byte budget).
    void Begin(int countCap = TAVICollection::Capacity);

    // Begins a recording written to its file as the pictures arrive (RecordFormat 1): every picture offered
    // goes to file instead of the collection, with no byte budget. A recording still running is finished
    // first (Begin does the same).
    void BeginToFile(std::shared_ptr<TAviRecordingFile> file);
    // The panel's stop of a recording begun with BeginToFile (and still running): AVIRecord is cleared and
    // the recording returned, to be finished by its taker, also when it has taken nothing (a recording
    // written to a file never outlives its call). Otherwise null.
    std::shared_ptr<TAviRecordingFile> TakeFile();

    // A recording to a file still held at the end (the video client has gone) is finished, unattached.
    ~TFrameRecorder();
    TFrameRecorder() = default;
    TFrameRecorder(const TFrameRecorder&) = delete;
    TFrameRecorder& operator=(const TFrameRecorder&) = delete;

    // Keeps the picture, with its arrival time (now, or arrivalUs of the steady clock), when recording, not
    // yet full and within the byte budget; the picture that reaches the count cap sets AVIFull. Pictures
    // past the budget are refused: the first refusal of a recording says BudgetReached.
    OfferResult Offer(const QByteArray& picture);
    OfferResult Offer(const QByteArray& picture, qint64 arrivalUs);

    // The panel's recording stop. Only when recording into the collection and at least one picture was
    // kept: AVIRecord is cleared and the collection returned. Otherwise nothing changes (recording goes on).
    std::optional<TAVICollection> Take();

    bool AVIRecord() const;
    bool AVIFull() const;
    int Count() const;

    // Microseconds of the steady clock that arrival times are taken from.
    static qint64 NowUs();

private:
    mutable std::mutex mutex_;
    TAVICollection collection_;
    int countCap_ = TAVICollection::Capacity;
    bool record_ = false;
    bool full_ = false;
    bool overBudget_ = false;
    qsizetype bytes_ = 0;
    std::shared_ptr<TAviRecordingFile> file_;
};
