#pragma once

#include <QByteArray>

#include <array>
#include <mutex>
#include <optional>

// The pictures of one call recording, handed from the video client to the AVI writer. Each buffer holds
// one picture exactly as the video client cut it from the stream: the JPEG data and the 15-byte trailer.
// The buffers are immutable and shared: copying the collection copies references, and whoever holds a
// copy keeps its pictures, whatever the video client does afterwards.
struct TAVICollection
{
    static constexpr int Capacity = 100;
    std::array<QByteArray, Capacity> AVIStream;
    int Count = 0;
};

// The recording state of one video client (AVIRecord, AVIFull, AVICollection), shared between its worker,
// which offers every good picture, and the panel on the GUI thread, which starts and stops recordings.
class TFrameRecorder
{
public:
    // The panel's recording start: Count 0, all buffers emptied, AVIFull false, AVIRecord true.
    void Begin();

    // Keeps the picture when recording and not yet full; the 100th picture sets AVIFull.
    bool Offer(const QByteArray& picture);

    // The panel's recording stop. Only when recording and at least one picture was kept: AVIRecord is
    // cleared and the collection returned. Otherwise nothing changes (recording goes on).
    std::optional<TAVICollection> Take();

    bool AVIRecord() const;
    bool AVIFull() const;
    int Count() const;

private:
    mutable std::mutex mutex_;
    TAVICollection collection_;
    bool record_ = false;
    bool full_ = false;
};
