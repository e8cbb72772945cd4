#pragma once

#include <QObject>
#include <QTimer>

namespace doorsim {

class Station;

// Plays a visitor about every minute: the call rings, is taken, lock 1 opens, the door opens and
// closes, the call ends.
class DemoScript : public QObject
{
    Q_OBJECT
public:
    explicit DemoScript(Station& station, QObject* parent = nullptr);

    static constexpr int kCycleSeconds = 60;

private:
    void step();

    Station& station_;
    QTimer timer_;
    int second_ = 0;
};

} // namespace doorsim
