// The engine's first error on the calling thread, so that a failure of a pack
// or patch can name its reason even while other threads use the engine.
#ifndef QC3PUBLISH_ENGINEERRORS_H
#define QC3PUBLISH_ENGINEERRORS_H

#include <qclog/log.h>

#include <QString>

namespace publish {

// A log sink of the engine. Register one before any thread calls the engine:
// the engine's log takes no lock of its own.
class EngineErrors : public qclog::LogBase
{
public:
    void Output(const std::string& message, int level, const std::string& channel, uint64_t id,
                const std::string& timestamp, const std::string& line) override;

    // Forgets what the calling thread's earlier engine calls logged.
    static void clear();
    // ": reason" when the engine logged an error on the calling thread since
    // the last clear(), else empty.
    static QString reason();
};

} // namespace publish

#endif // QC3PUBLISH_ENGINEERRORS_H
