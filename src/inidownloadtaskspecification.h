#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// First step of every run: fetches the product ini in its LZMA2 container and
// its signature, unpacks it and verifies it. Files an earlier run of the same
// version left in the download directory are tried first; a failed
// verification starts again with fresh downloads.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // Failed verifications tolerated; the next one fails the task. Each one
    // downloads both files again, and a file server that serves a bad
    // signature a few times in a row will not serve a good one next.
    static constexpr int MaxVerifyFailures = 3;

    // Fixed caps, since these files arrive before anything could be verified.
    // A product ini line holds two SHA-512 digests in hexadecimal and a path,
    // about 350 bytes; 16 MiB are some 45,000 lines, several times the files
    // and patches of any release. Hexadecimal digests compress to about half,
    // so the container of the largest acceptable text is below 8 MiB.
    static constexpr qint64 MaxContainerSize = 8 * 1024 * 1024;
    static constexpr qint64 MaxTextSize = 16 * 1024 * 1024;
    // The raw RSA signature of the 1024-bit key: exactly this long.
    static constexpr qint64 SignatureSize = 128;

    // Neither the manager nor the configuration is owned.
    IniDownloadTaskSpecification(QNetworkAccessManager* accessManager,
                                 Configuration* configuration, QObject* parent, qreal weight);

    void execute() override;
    void reset() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager* p_AccessManager;
    Configuration* configuration;
    int verifyCount = 0;
};

#endif // INIDOWNLOADTASKSPECIFICATION_H
