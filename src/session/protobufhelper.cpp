/*
 * Wraps three library-wide Protocol Buffers calls: the version check, routing its log lines
 * through toUpdateLog into the Qt log, and the global shutdown. The handler set by
 * routeLogToUpdateLog stays in place for the rest of the process.
 */
#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <QDebug>
#include <QString>

#include <string>

namespace {

void toUpdateLog(google::protobuf::LogLevel level, const char *filename, int line,
                 const std::string &message)
{
    const QString text = QStringLiteral("libprotobuf %1:%2: %3")
            .arg(QString::fromUtf8(filename ? filename : "?"))
            .arg(line)
            .arg(QString::fromStdString(message));
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        qDebug().noquote() << text;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        qWarning().noquote() << text;
        break;
    default:
        // The library ends the process itself after a fatal line.
        qCritical().noquote() << text;
        break;
    }
}

} // namespace

void ProtobufHelper::verifyVersion()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

void ProtobufHelper::routeLogToUpdateLog()
{
    google::protobuf::SetLogHandler(&toUpdateLog);
}

void ProtobufHelper::shutdown()
{
    google::protobuf::ShutdownProtobufLibrary();
}
